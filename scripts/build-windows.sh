#!/usr/bin/env bash
# Cross-builds build-windows/updater.exe with MinGW-w64.
#   scripts/build-windows.sh [-DNAME=VALUE ...]   (options pass on to CMake)
# The libraries come from Debian's source packages, built once per machine into a
# cache outside the clone, keyed by their versions and the build recipe.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
packages=(nghttp2 curl libcrypto++ pugixml xxhash libzstd)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

# Waits for another apt run (a second developer, an unattended upgrade) that
# holds the package manager's lock.
scripts/install-packages.sh scripts/packages/windows.txt

has_deb_src() {
  grep -qsE '^[[:space:]]*(deb-src[[:space:]]|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources
}
if ! has_deb_src; then
  suite="$(. /etc/os-release && echo "$VERSION_CODENAME")"
  echo "Adding Debian source lines for $suite"
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    # The machine's own mirrors, suites and keyring, for source packages.
    sed -e 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
      "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/corvane-deb-src.sources >/dev/null
  else
    echo "deb-src http://deb.debian.org/debian $suite main" |
      "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/corvane-deb-src.list >/dev/null
  fi
  "${sudo_cmd[@]}" apt-get update -qq
fi

source_version() {
  apt-cache showsrc --only-source "$1" 2>/dev/null | awk '/^Version:/ {print $2}' | sort -V | tail -n 1
}
pins=()
for pkg in "${packages[@]}"; do
  version="$(source_version "$pkg")"
  if [ -z "$version" ]; then
    "${sudo_cmd[@]}" apt-get update -qq
    version="$(source_version "$pkg")"
  fi
  [ -n "$version" ] || { echo "no source package $pkg" >&2; exit 1; }
  pins+=("$pkg=$version")
done

recipe_hash="$( { printf '%s\n' "${pins[@]}"; cat scripts/windows/build-deps.sh cmake/toolchain-mingw64.cmake;
                 x86_64-w64-mingw32-g++-posix --version | head -n 1; } | sha256sum | cut -c1-16)"
cache_root="${XDG_CACHE_HOME:-$HOME/.cache}/corvane-updater"
deps="$cache_root/mingw-deps-$recipe_hash"
mkdir -p "$cache_root"
# One builder per cache entry: a second clone (or a work tree and a clone) that
# starts while the libraries are being built waits here, then finds them built.
# The lock is held on its own file descriptor for the rest of this script; the
# kernel drops it when the script ends, however it ends.
exec {deps_lock}>"$deps.lock"
if ! flock -n "$deps_lock"; then
  echo "Waiting for another build of $deps"
  flock "$deps_lock"
fi
if [ -f "$deps/VERSIONS" ]; then
  echo "Windows libraries: $deps (cached)"
else
  echo "Building the Windows libraries into $deps (${pins[*]})"
  start=$SECONDS
  scripts/windows/build-deps.sh "$deps" "${pins[@]}"
  echo "Windows libraries built in $((SECONDS - start)) s"
fi
flock -u "$deps_lock"

# The tests' loopback server: cpp-httplib's header-only form from its source
# package (Debian's binary package splits it into a Linux library).
httplib_version="$(source_version cpp-httplib)"
[ -n "$httplib_version" ] || { echo "no source package cpp-httplib" >&2; exit 1; }
httplib_dir="$cache_root/cpp-httplib-$httplib_version"
if [ ! -f "$httplib_dir/httplib.h" ]; then
  fetch="$(mktemp -d)"
  chmod 755 "$fetch"
  (cd "$fetch" && apt-get source -qq "cpp-httplib=$httplib_version" >/dev/null)
  mkdir -p "$httplib_dir"
  cp "$fetch"/cpp-httplib-*/httplib.h "$httplib_dir/"
  rm -rf "$fetch"
fi

cmake -S . -B build-windows \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DUPDATER_DEPS_PREFIX="$deps" \
  -DUPDATER_TEST_HTTPLIB_DIR="$httplib_dir" \
  "$@"
cmake --build build-windows -j"$(nproc)"
echo "Built $root/build-windows/updater.exe"
