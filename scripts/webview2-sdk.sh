#!/usr/bin/env bash
# Fetches the WebView2 SDK, which exists only as the NuGet package Microsoft.Web.WebView2, at one
# pinned version with the .NET SDK's own NuGet client, and keeps what the Windows build takes from
# it once per machine, under $QUELM_CACHE (default /var/cache/quelm):
#   webview2/sdk/include/WebView2.h       the COM declarations of the web view
#   webview2/sdk/x64/WebView2Loader.dll   the loader, shipped beside the executable
#   webview2/sdk/LICENSE.txt              the package's licence, which goes along with the DLL
#   webview2/sdk/VERSION                  the version below
# `sdk` points at the folder of the pinned version: a run that finds that folder complete does
# nothing and needs no network. Nothing of the package is kept in the repository.
# Called by scripts/deps.sh windows.
set -euo pipefail

version=1.0.4314.35
# SHA-512 of the package file as first fetched: the registry serves a copy of NuGet's, and a
# different file under the same version is refused rather than built into the program.
sha512=70e6a256a3f7066407327c46a59cc034cdb6b545e0c9cae2b322478c818dcc868cb26f225e3ecac7e71e620f916d8c09b734f4d3da9f7054e872f54b63e7a433

cache="${QUELM_CACHE:-/var/cache/quelm}/webview2"
folder="$cache/$version"
if [ -f "$folder/.complete" ]; then
  ln -sfn "$folder" "$cache/sdk"
  exit 0
fi
if ! command -v dotnet >/dev/null; then
  echo "$0: fetching the WebView2 SDK needs the .NET SDK (dotnet) on PATH" >&2
  exit 1
fi

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo mkdir -p "$cache"
$sudo chown "$(id -u):$(id -g)" "$cache"

work="$(mktemp -d)"
staging="$(mktemp -d "$cache/.$version.XXXXXX")"
trap 'rm -rf "$work" "$staging"' EXIT
echo "Fetching the WebView2 SDK $version into $folder" >&2

# A project that builds nothing and only names the download. PackageDownload takes the package as
# it is, without resolving dependencies or touching any project's assets; the target framework is
# the one the installed .NET SDK brings, so that no other framework needs fetching.
framework="net$(dotnet --version | cut -d. -f1).0"
cat >"$work/fetch.csproj" <<EOF
<Project Sdk="Microsoft.NET.Sdk">
  <PropertyGroup>
    <TargetFramework>$framework</TargetFramework>
  </PropertyGroup>
  <ItemGroup>
    <PackageDownload Include="Microsoft.Web.WebView2" Version="[$version]" />
  </ItemGroup>
</Project>
EOF
DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1 \
  dotnet restore "$work/fetch.csproj" --packages "$work/packages" --verbosity quiet >&2

package="$work/packages/microsoft.web.webview2/$version"
if ! echo "$sha512  $package/microsoft.web.webview2.$version.nupkg" |
  sha512sum --check --quiet --strict - >/dev/null 2>&1; then
  echo "$0: Microsoft.Web.WebView2 $version as served does not match its pinned SHA-512" >&2
  exit 1
fi
mkdir -p "$staging/include" "$staging/x64"
cp "$package/build/native/include/WebView2.h" "$staging/include/"
cp "$package/build/native/x64/WebView2Loader.dll" "$staging/x64/"
cp "$package/LICENSE.txt" "$staging/"
echo "$version" >"$staging/VERSION"
touch "$staging/.complete"
chmod -R a+rX,go-w "$staging"
# Another build that fetched the same version at the same time may have got there first: its
# folder is as good as this one.
mv -T "$staging" "$folder" 2>/dev/null || [ -f "$folder/.complete" ]
ln -sfn "$folder" "$cache/sdk"
