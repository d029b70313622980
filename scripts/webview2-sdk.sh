#!/usr/bin/env bash
# Brings the WebView2 SDK, which exists only as the NuGet package Microsoft.Web.WebView2, at one
# pinned version, and keeps what the Windows build takes from it once per machine, under
# $QUELM_CACHE (default /var/cache/quelm):
#   webview2/sdk/include/WebView2.h       the COM declarations of the web view
#   webview2/sdk/x64/WebView2Loader.dll   the loader, shipped beside the executable
#   webview2/sdk/LICENSE.txt              the package's licence, which goes along with the DLL
#   webview2/sdk/VERSION                  the version below
#   webview2/sdk/microsoft.web.webview2.<version>.nupkg   the package file itself, to copy to a
#                                         machine that cannot fetch it
# `sdk` points at the folder of the pinned version: a run that finds that folder complete does
# nothing and needs no network. Nothing of the package is kept in the repository.
#
# The package file comes from QUELM_WEBVIEW2_NUPKG when that names one (downloaded by hand: Debian
# has no .NET, and its Mono-based nuget is too old for the registry), and otherwise from the .NET
# SDK's own NuGet client. Either way it must match the pinned SHA-512, and it is unpacked by the
# same code, so both give the same folder. Called by scripts/deps.sh windows.
set -euo pipefail

version=1.0.4314.35
# SHA-512 of the package file as first fetched: the registry serves a copy of NuGet's, and a
# different file under the same version is refused rather than built into the program.
sha512=70e6a256a3f7066407327c46a59cc034cdb6b545e0c9cae2b322478c818dcc868cb26f225e3ecac7e71e620f916d8c09b734f4d3da9f7054e872f54b63e7a433
package_name="microsoft.web.webview2.$version.nupkg"

cache="${QUELM_CACHE:-/var/cache/quelm}/webview2"
folder="$cache/$version"
if [ -f "$folder/.complete" ] && [ -f "$folder/$package_name" ]; then
  ln -sfn "$folder" "$cache/sdk"
  exit 0
fi
given="${QUELM_WEBVIEW2_NUPKG:-}"
if [ -z "$given" ] && ! command -v dotnet >/dev/null; then
  cat >&2 <<MESSAGE
$0: the WebView2 SDK comes only as the NuGet package Microsoft.Web.WebView2, and Debian has no
client that can fetch it. Either install the .NET SDK (package dotnet-sdk-8.0 from Microsoft's
repository for Debian 12) so that \`dotnet\` is on PATH, or download $package_name
(version $version in the NuGet gallery, "Download package") and set
QUELM_WEBVIEW2_NUPKG=/path/to/$package_name.
MESSAGE
  exit 1
fi
if [ -n "$given" ] && [ ! -f "$given" ]; then
  echo "$0: QUELM_WEBVIEW2_NUPKG names $given, which is not a file" >&2
  exit 1
fi

work="$(mktemp -d)"
staging=""
trap 'rm -rf "$work" ${staging:+"$staging"}' EXIT
package="$work/$package_name"
if [ -n "$given" ]; then
  echo "Taking the WebView2 SDK $version from $given into $folder" >&2
  cp "$given" "$package"
else
  echo "Fetching the WebView2 SDK $version into $folder" >&2
  # A project that builds nothing and only names the download. PackageDownload takes the package
  # as it is, without resolving dependencies or touching any project's assets; the target
  # framework is the one the installed .NET SDK brings, so that no other framework needs fetching.
  framework="net$(dotnet --version | cut -d. -f1).0"
  cat >"$work/fetch.csproj" <<PROJECT
<Project Sdk="Microsoft.NET.Sdk">
  <PropertyGroup>
    <TargetFramework>$framework</TargetFramework>
  </PropertyGroup>
  <ItemGroup>
    <PackageDownload Include="Microsoft.Web.WebView2" Version="[$version]" />
  </ItemGroup>
</Project>
PROJECT
  DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1 \
    dotnet restore "$work/fetch.csproj" --packages "$work/packages" --verbosity quiet >&2
  cp "$work/packages/microsoft.web.webview2/$version/$package_name" "$package"
fi

actual="$(sha512sum "$package" | cut -d' ' -f1)"
if [ "$actual" != "$sha512" ]; then
  cat >&2 <<MESSAGE
$0: ${given:-Microsoft.Web.WebView2 $version as served} is not the pinned package file
  pinned SHA-512: $sha512
  its SHA-512:    $actual
MESSAGE
  exit 1
fi

# Only a file that passed the check above touches the cache.
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
if ! mkdir -p "$cache" 2>/dev/null || [ ! -w "$cache" ]; then
  $sudo mkdir -p "$cache"
  $sudo chown "$(id -u):$(id -g)" "$cache"
fi
if [ -f "$folder/.complete" ]; then
  # A folder unpacked before the package file was kept beside it: add the file, by a rename so
  # that a build reading the folder meanwhile never sees half of it.
  cp "$package" "$folder/.$package_name.partial"
  mv -f "$folder/.$package_name.partial" "$folder/$package_name"
  ln -sfn "$folder" "$cache/sdk"
  exit 0
fi

staging="$(mktemp -d "$cache/.$version.XXXXXX")"
# Only the three members the build takes, each to a path of our own: nothing in the archive
# chooses where a file lands.
python3 - "$package" "$staging" <<'PYTHON'
import pathlib, sys, zipfile

package, staging = sys.argv[1], pathlib.Path(sys.argv[2])
members = {
    "build/native/include/WebView2.h": "include/WebView2.h",
    "build/native/x64/WebView2Loader.dll": "x64/WebView2Loader.dll",
    "LICENSE.txt": "LICENSE.txt",
}
with zipfile.ZipFile(package) as archive:
    for member, destination in members.items():
        target = staging / destination
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(archive.read(member))
PYTHON
cp "$package" "$staging/"
echo "$version" >"$staging/VERSION"
touch "$staging/.complete"
chmod -R a+rX,go-w "$staging"
# Another build that brought the same version at the same time may have got there first: its
# folder is as good as this one.
mv -T "$staging" "$folder" 2>/dev/null || [ -f "$folder/.complete" ]
ln -sfn "$folder" "$cache/sdk"
