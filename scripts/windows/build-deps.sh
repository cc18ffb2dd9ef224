#!/usr/bin/env bash
# Builds the Windows program's libraries as static MinGW-w64 libraries from
# Debian's source packages (apt-get source, Debian's patches applied) into PREFIX:
#   nghttp2   CMake build of the library alone (no tools), static; its clock is
#             GetTickCount64 (with winpthreads' clock_gettime found as well, 1.52
#             leaves its fallback undefined)
#   curl      CMake build: Schannel for TLS with the Windows certificate store (no
#             CA file of the build machine), HTTP(S) only, HTTP/2 through nghttp2
#             (offered by ALPN where Schannel can), no other optional libraries
#   Crypto++  its own GNUmakefile-cross, target "static"
#   pugixml   the single source file
#   xxHash    the single source file
#   zstd      its library's C sources (compression and decompression), the
#             portable C decoder in place of the x86-64 assembly, zstd's own
#             xxHash under its namespace so it never meets the one above
# Usage: build-deps.sh PREFIX SOURCE_PACKAGE=VERSION...
# The prefix appears only when everything built; a failure leaves nothing behind.
set -euo pipefail
prefix="$1"; shift
root="$(cd "$(dirname "$0")/../.." && pwd)"
mingw=x86_64-w64-mingw32
jobs="$(nproc)"

work="$(mktemp -d)"
# A staging folder of this build's own: nothing another build does can remove
# or fill it, and a build that dies leaves only its own folder to tidy.
stage="$(mktemp -d "$prefix.partial-XXXXXX")"
trap 'rm -rf "$work" "$stage"' EXIT
mkdir -p "$stage/include" "$stage/lib"
cd "$work"
# apt fetches as the unprivileged _apt user when it can write here.
chmod 755 "$work"
apt-get source -qq "$@" >/dev/null

echo "-- nghttp2"
cmake -S nghttp2-*/ -B nghttp2-build -G "Unix Makefiles" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$stage" \
  -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF \
  -DENABLE_APP=OFF -DENABLE_HPACK_TOOLS=OFF -DENABLE_EXAMPLES=OFF -DENABLE_PYTHON_BINDINGS=OFF \
  -DHAVE_CLOCK_GETTIME=0 \
  >nghttp2-configure.log
make -C nghttp2-build -j"$jobs" install >nghttp2-build.log

echo "-- curl"
cmake -S curl-*/ -B curl-build -G "Unix Makefiles" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$stage" \
  -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
  -DENABLE_MANUAL=OFF -DPICKY_COMPILER=OFF \
  -DHTTP_ONLY=ON -DCURL_ENABLE_SSL=ON -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF \
  -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DCURL_DISABLE_ALTSVC=ON -DCURL_DISABLE_HSTS=ON \
  -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF \
  -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
  -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DENABLE_UNIX_SOCKETS=OFF \
  -DUSE_NGHTTP2=ON -DNGHTTP2_INCLUDE_DIR="$stage/include" -DNGHTTP2_LIBRARY="$stage/lib/libnghttp2.a" \
  -DCMAKE_C_FLAGS=-DNGHTTP2_STATICLIB \
  >curl-configure.log
make -C curl-build -j"$jobs" install >curl-build.log

echo "-- Crypto++"
(cd libcrypto++-*/ &&
  make -f GNUmakefile-cross -j"$jobs" CXX=$mingw-g++-posix AR=$mingw-ar RANLIB=$mingw-ranlib \
    CPPFLAGS=-DNDEBUG CXXFLAGS="-O2 -pipe" static >../cryptopp-build.log &&
  mkdir -p "$stage/include/cryptopp" && cp ./*.h "$stage/include/cryptopp/" && cp libcryptopp.a "$stage/lib/")

echo "-- pugixml"
(cd pugixml-*/ &&
  $mingw-g++-posix -std=c++17 -O2 -c src/pugixml.cpp -o pugixml.o &&
  $mingw-ar rcs "$stage/lib/libpugixml.a" pugixml.o &&
  cp src/pugixml.hpp src/pugiconfig.hpp "$stage/include/")

echo "-- xxHash"
(cd xxhash-*/ &&
  $mingw-gcc-posix -O2 -c xxhash.c -o xxhash.o &&
  $mingw-ar rcs "$stage/lib/libxxhash.a" xxhash.o &&
  cp xxhash.h "$stage/include/")

echo "-- zstd"
(cd libzstd-*/lib &&
  for c in common/*.c compress/*.c decompress/*.c; do
    $mingw-gcc-posix -O2 -DZSTD_DISABLE_ASM -DXXH_NAMESPACE=ZSTD_ -DZSTD_LEGACY_SUPPORT=0 -I. -Icommon \
      -c "$c" -o "${c//\//_}.o"
  done &&
  $mingw-ar rcs "$stage/lib/libzstd.a" ./*.o &&
  cp zstd.h zstd_errors.h zdict.h "$stage/include/")

printf '%s\n' "$@" >"$stage/VERSIONS"
chmod 755 "$stage"
rm -rf "$prefix"
mv "$stage" "$prefix"
