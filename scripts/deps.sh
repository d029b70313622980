#!/usr/bin/env bash
# Installs the Debian packages that a build needs, and nothing when they are all present.
# Usage: scripts/deps.sh build|run|test|demo|bench|fuzz|windows
#
# `windows` also brings the WebView2 SDK (scripts/webview2-sdk.sh: from NuGet, or from the package
# file that QUELM_WEBVIEW2_NUPKG names), and cross-builds libsodium and libarchive for MinGW-w64
# from Debian's own source packages, once per machine: the installed prefix is kept under
# $QUELM_CACHE (default /var/cache/quelm) in a folder named after both source versions, so that a
# later run, or CI on the same machine, finds it and builds nothing.
set -euo pipefail

build=(cmake ninja-build ccache g++ pkg-config python3 libfmt-dev libboost1.81-dev nlohmann-json3-dev
       libcurl4-openssl-dev libsodium-dev libarchive-dev libcups2-dev qt6-base-dev qt6-webengine-dev
       libpng-dev libfreetype-dev libqrencode-dev fonts-dejavu-core zlib1g-dev)
run=(xvfb xauth)
# cups-daemon: the USB-mode tests start a private cupsd of their own (and setpriv, from the
# essential util-linux, to run it as nobody under root). chromium and iproute2: the JavaScript
# client's browser test, in a network namespace of its own.
test=(libgtest-dev libssl-dev minisign openssl xvfb xauth x11-utils libnss3-tools python3 nodejs
      python3-xlib python3-yaml python3-jsonschema clang-format locales zbar-tools cups-daemon
      chromium iproute2)
demo=(xvfb xauth openssl libnss3-tools python3 nodejs)
bench=(libbenchmark-dev wrk nginx-light python3 minisign openssl curl)
# clang 16 with its libFuzzer and sanitizer runtimes, llvm-symbolizer for the reports, and what
# makes a network namespace with only loopback.
fuzz=(clang-16 libclang-rt-16-dev llvm-16 iproute2 util-linux)
# The cross toolchain, Wine to run what it builds, the installer tools (osslsigncode: the release
# tool's Authenticode signatures), the header-only libraries the sources use, the test peers on the
# Linux side (cups-daemon and curl: the private scheduler whose queues Wine's spooler lists), and
# what building the two libraries takes.
windows=(cmake ninja-build ccache g++-mingw-w64-x86-64-posix mingw-w64-tools libz-mingw-w64-dev
         wine wine64 nsis osslsigncode wixl msitools libfmt-dev libboost1.81-dev nlohmann-json3-dev
         libgtest-dev minisign openssl python3 python3-xlib xvfb xauth autoconf automake libtool make
         dpkg-dev cups-daemon curl)

case "${1:-build}" in
  build) wanted=("${build[@]}") ;;
  run) wanted=("${build[@]}" "${run[@]}") ;;
  test) wanted=("${build[@]}" "${test[@]}") ;;
  demo) wanted=("${build[@]}" "${demo[@]}") ;;
  bench) wanted=("${build[@]}" "${bench[@]}") ;;
  fuzz) wanted=("${build[@]}" "${fuzz[@]}") ;;
  windows) wanted=("${windows[@]}") ;;
  *) echo "usage: $0 build|run|test|demo|bench|fuzz|windows" >&2; exit 2 ;;
esac

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

missing=()
for package in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed'; then
    missing+=("$package")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}" >&2
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi
[ "${1:-build}" = windows ] || exit 0

# --- The web view's SDK, from NuGet and cached like the libraries below --------------------------
"$(dirname "$0")/webview2-sdk.sh"

# --- The cross-built libraries -------------------------------------------------------------------
cache="${QUELM_CACHE:-/var/cache/quelm}/mingw-w64"
source_version() {
  apt-cache showsrc "$1" 2>/dev/null | awk '/^Version:/ {print $2}' | sort -V | tail -1
}
ensure_source_entries() {
  # apt-get source needs deb-src entries: the machine's own Debian sources again, as deb-src.
  # Container images list them in deb822 form in debian.sources; a Debian installed by its
  # installer or by debootstrap has one-line entries in sources.list instead. Only those two: a
  # third-party repository (.NET's, say) serves no sources, and apt-get update would fail on it.
  local deb822=/etc/apt/sources.list.d/debian.sources
  if [ -z "$(source_version libsodium)" ]; then
    if [ -f "$deb822" ]; then
      local list=/etc/apt/sources.list.d/quelm-deb-src.sources
      [ -f "$list" ] || sed -e 's/^Types: deb$/Types: deb-src/' "$deb822" |
        $sudo tee "$list" >/dev/null
    else
      local list=/etc/apt/sources.list.d/quelm-deb-src.list
      [ -f "$list" ] || sed -n -e 's/^deb /deb-src /p' /etc/apt/sources.list |
        $sudo tee "$list" >/dev/null
    fi
    $sudo apt-get update -qq
  fi
}
ensure_source_entries
sodium_version="$(source_version libsodium)"
archive_version="$(source_version libarchive)"
prefix="$cache/libsodium-${sodium_version}_libarchive-${archive_version}"
if [ -f "$prefix/.complete" ]; then
  ln -sfn "$prefix" "$cache/prefix"
  exit 0
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
here="$(cd "$(dirname "$0")/.." && pwd)"
echo "Cross-building libsodium $sodium_version and libarchive $archive_version into $prefix" >&2
$sudo mkdir -p "$prefix"
$sudo chown "$(id -u):$(id -g)" "$prefix"
# The build's output goes to a log that is shown only when a step fails, so that a failure says why.
log="$work/cross-build.log"
set +e
(
  set -e
  cd "$work"
  apt-get source -qq --download-only "libsodium=$sodium_version" "libarchive=$archive_version"
  dpkg-source -x --no-check libsodium_*.dsc sodium
  dpkg-source -x --no-check libarchive_*.dsc archive

  # Debian's tarball of libsodium has no configure script.
  cd "$work/sodium"
  ./autogen.sh -s
  ./configure -q --host=x86_64-w64-mingw32 --prefix="$prefix" --disable-shared --enable-static \
    CC=x86_64-w64-mingw32-gcc-posix
  make -s -j"$(nproc)"
  make -s install

  # Only the static library, with every optional codec, crypto back end and tool switched off: the
  # updater reads ZIP archives (deflate through MinGW's zlib) and nothing else. Two answers are
  # given in advance: whether zlib needs ZLIB_WINAPI would be found by running a test program,
  # which a cross build cannot (CMake crashes on it), and a regex library serves only the tools.
  cmake -S "$work/archive" -B "$work/archive-build" -G Ninja -Wno-dev \
    -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DZLIB_LIBRARY=/usr/x86_64-w64-mingw32/lib/libz.a \
    -DZLIB_INCLUDE_DIR=/usr/x86_64-w64-mingw32/include \
    -DZLIB_WINAPI_WITH_LIB=/usr/x86_64-w64-mingw32/lib/libz.a -DZLIB_WINAPI=0 \
    -DPOSIX_REGEX_LIB=NONE \
    -DENABLE_OPENSSL=OFF -DENABLE_MBEDTLS=OFF -DENABLE_NETTLE=OFF -DENABLE_LIBXML2=OFF \
    -DENABLE_EXPAT=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_LZ4=OFF -DENABLE_BZip2=OFF \
    -DENABLE_LIBB2=OFF -DENABLE_LZO=OFF -DENABLE_ICONV=OFF -DENABLE_CNG=OFF -DENABLE_TAR=OFF \
    -DENABLE_CPIO=OFF -DENABLE_CAT=OFF -DENABLE_TEST=OFF -DENABLE_ACL=OFF -DENABLE_XATTR=OFF \
    -DENABLE_WERROR=OFF
  cmake --build "$work/archive-build" --target archive_static
  mkdir -p "$prefix/include" "$prefix/lib"
  cp "$work/archive/libarchive/archive.h" "$work/archive/libarchive/archive_entry.h" \
    "$prefix/include/"
  cp "$work/archive-build/libarchive/libarchive_static.a" "$prefix/lib/libarchive.a"
) >"$log" 2>&1
status=$?
set -e
if [ "$status" -ne 0 ]; then
  echo "The cross-build failed (exit $status); its output:" >&2
  cat "$log" >&2
  exit "$status"
fi
touch "$prefix/.complete"
ln -sfn "$prefix" "$cache/prefix"
