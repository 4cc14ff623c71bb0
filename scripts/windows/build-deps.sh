#!/usr/bin/env bash
# Builds the libraries the Windows programs link against as static x86_64-w64-mingw32 archives, from
# Debian's source packages (fetched with apt-get source, nothing else is downloaded), into one prefix:
#   include/  lib/*.a  lib/pkgconfig/*.pc  lib/cmake/ (fmt, GTest)
# zlib, gmp, nettle, libtasn1, GnuTLS, ngtcp2 + its GnuTLS crypto helper, curl (HTTP/HTTPS over GnuTLS),
# libarchive (zlib only), fmt, GoogleTest (from /usr/src/googletest); nlohmann/json and CLI11 headers
# are linked into include/ from the Debian packages.
#
# The prefix is cached under a key made of this script, its patch files, the source package versions
# and the cross compiler; when the prefix for the current key is complete nothing is built. The .pc
# files are relocatable (prefix=${pcfiledir}/../..); use them with
#   PKG_CONFIG_LIBDIR=<prefix>/lib/pkgconfig pkg-config --static ...
#
# Usage: scripts/windows/build-deps.sh [--print-prefix]
#   (no option)     build the prefix if needed; the last line of stdout is its path
#   --print-prefix  print the path of the prefix for the current key; exit 1 if it is not built yet
# Environment:
#   VELTO_WINDOWS_DEPS_CACHE  where prefixes are kept (default ~/.cache/velto/windows-deps)
#   VELTO_WINDOWS_DEPS_WORK   keep the work dir here and resume after the packages already built there
#                             (for working on this script; by default a temporary dir removed on success)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
host=x86_64-w64-mingw32
cc=$host-gcc-posix
cxx=$host-g++-posix
source_packages=(zlib gmp nettle libtasn1-6 gnutls28 ngtcp2 curl libarchive fmtlib)

log() { echo "build-deps: $*" >&2; }
die() { log "$*"; exit 1; }

for tool in "$cc" "$cxx" $host-ar $host-ranlib $host-objdump apt-get dpkg-source cmake pkg-config autoreconf; do
  command -v "$tool" >/dev/null || die "$tool is missing; run scripts/setup.sh"
done
[ -f /usr/src/googletest/CMakeLists.txt ] || die "/usr/src/googletest is missing; run scripts/setup.sh"

# The .dsc names carry the exact versions apt-get source would fetch now.
source_versions() {
  local pkg dsc
  for pkg in "${source_packages[@]}"; do
    dsc=$(apt-get source --print-uris -qq "$pkg" 2>/dev/null | grep -o "[^/']*\.dsc'" | tr -d "'") || true
    [ -n "$dsc" ] || die "apt has no source package $pkg; run scripts/setup.sh (it adds the deb-src entries)"
    echo "$dsc"
  done
}

cache_key() {
  {
    shopt -s nullglob
    sha256sum "$here/build-deps.sh" "$here"/*.patch | cut -d' ' -f1
    source_versions
    dpkg-query -W -f='${Package} ${Version}\n' libgtest-dev googletest gcc-mingw-w64-x86-64-posix \
      g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
  } | sha256sum | cut -c1-16
}

cache=${VELTO_WINDOWS_DEPS_CACHE:-$HOME/.cache/velto/windows-deps}
key=$(cache_key)
final=$cache/$key
stamp=.velto-deps-complete

if [ "${1:-}" = --print-prefix ]; then
  [ -f "$final/$stamp" ] || die "no Windows dependency prefix for key $key yet; run $0"
  echo "$final"
  exit 0
fi
[ $# = 0 ] || die "usage: $0 [--print-prefix]"

if [ -f "$final/$stamp" ]; then
  log "up to date"
  echo "$final"
  exit 0
fi

mkdir -p "$cache"
if [ -n "${VELTO_WINDOWS_DEPS_WORK:-}" ]; then
  work=$VELTO_WINDOWS_DEPS_WORK
  mkdir -p "$work"
else
  work=$(mktemp -d "$cache/.work.XXXXXX")
fi
work=$(cd "$work" && pwd)
chmod 755 "$work" # apt-get source hands the download to the _apt user
prefix=$work/prefix
mkdir -p "$work/src" "$work/done" "$work/logs" "$work/bin" "$prefix/lib/pkgconfig" "$prefix/include"
log "building in $work (logs in $work/logs)"

# pkg-config that sees only the prefix, always with the static link lines; under the cross tool name
# too, which configure scripts look for first.
cat > "$work/bin/pkg-config" <<EOF
#!/bin/sh
PKG_CONFIG_LIBDIR='$prefix/lib/pkgconfig' PKG_CONFIG_PATH= exec /usr/bin/pkg-config --static "\$@"
EOF
chmod +x "$work/bin/pkg-config"
ln -sf pkg-config "$work/bin/$host-pkg-config"

cat > "$work/toolchain.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $cc)
set(CMAKE_CXX_COMPILER $cxx)
set(CMAKE_RC_COMPILER $host-windres)
set(CMAKE_FIND_ROOT_PATH $prefix /usr/$host)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(PKG_CONFIG_EXECUTABLE $work/bin/pkg-config)
EOF

export CC=$cc CXX=$cxx AR=$host-ar RANLIB=$host-ranlib NM=$host-nm STRIP=$host-strip
export RC=$host-windres WINDRES=$host-windres
export PATH=$work/bin:$PATH
export PKG_CONFIG=$work/bin/pkg-config PKGCONFIG=$work/bin/pkg-config PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig PKG_CONFIG_PATH=
export CPPFLAGS="-I$prefix/include" LDFLAGS="-L$prefix/lib" CFLAGS="-O2" CXXFLAGS="-O2"
unset PKG_CONFIG_SYSROOT_DIR
configure_flags=(--host=$host --build="$(gcc -dumpmachine)" --prefix="$prefix" --disable-shared --enable-static)
cmake_flags=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF)

# Unpacks a source package (Debian patches applied) and changes into it.
unpack() {
  local pkg=$1
  rm -rf "$work/src/$pkg"
  mkdir -p "$work/src/$pkg"
  cd "$work/src/$pkg"
  apt-get source -q "$pkg"
  cd "$(find . -mindepth 1 -maxdepth 1 -type d | head -n1)"
}

cmake_build() {
  local src=$1
  shift
  cmake -S "$src" -B build-windows "${cmake_flags[@]}" "$@"
  ninja -C build-windows -j2
  ninja -C build-windows install
}

# The prefix moves into the cache when it is done: every .pc file finds the prefix from its own place,
# and libtool archives, which name absolute paths, are dropped (the .a files and .pc files suffice).
make_relocatable() {
  local pc
  for pc in "$prefix"/lib/pkgconfig/*.pc; do
    sed -i -e "s|$prefix|\${prefix}|g" -e 's|^prefix=.*|prefix=${pcfiledir}/../..|' "$pc"
    grep -q '^prefix=' "$pc" || sed -i '1i prefix=${pcfiledir}/../..' "$pc"
  done
  rm -f "$prefix"/lib/*.la
}

build_zlib() {
  unpack zlib
  CHOST=$host ./configure --static --prefix="$prefix"
  make -j2 libz.a
  make install
}

build_gmp() {
  unpack gmp
  autoreconf -fi # Debian's patch drops the manual from the Makefile.am
  ./configure "${configure_flags[@]}"
  make -j2
  make install
}

build_nettle() {
  unpack nettle
  ./configure "${configure_flags[@]}" --disable-documentation --disable-openssl --libdir="$prefix/lib"
  make -j2 all-here
  make install-headers install-static install-pkgconfig
}

build_libtasn1() {
  unpack libtasn1-6
  ./configure "${configure_flags[@]}" --disable-doc --disable-valgrind-tests
  make -j2 -C lib
  make -C lib install
}

build_gnutls() {
  unpack gnutls28
  # Debian's patches touch configure.ac and the gnulib makefiles; it regenerates them the same way.
  GTKDOCIZE=true autoreconf -fi
  ./configure "${configure_flags[@]}" --disable-doc --disable-manpages --disable-tools --disable-tests \
    --disable-full-test-suite --disable-cxx --disable-guile --disable-libdane --disable-nls \
    --without-p11-kit --without-idn --with-included-unistring --without-tpm --without-tpm2 \
    --without-zlib --without-brotli --without-zstd --disable-fuzzer-target --disable-gcc-warnings
  make -j2 -C gl
  make -j2 -C lib
  make -C lib install
  # A static library has no DLL to import its data symbols from.
  sed -i 's/^# define _SYM_EXPORT __declspec(dllimport)$/# define _SYM_EXPORT/' "$prefix/include/gnutls/gnutls.h"
  grep -q dllimport "$prefix/include/gnutls/gnutls.h" && die "gnutls.h still imports its symbols from a DLL"
  return 0
}

build_ngtcp2() {
  unpack ngtcp2
  cmake_build . -DENABLE_GNUTLS=ON -DENABLE_OPENSSL=OFF -DENABLE_SHARED_LIB=OFF -DENABLE_STATIC_LIB=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_CUnit=ON -DCMAKE_DISABLE_FIND_PACKAGE_Libev=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_Libnghttp3=ON -DCMAKE_DISABLE_FIND_PACKAGE_Jemalloc=ON
  # Plain library names, and the headers need to know the library is not a DLL.
  local lib
  for lib in ngtcp2 ngtcp2_crypto_gnutls; do
    mv "$prefix/lib/lib${lib}_static.a" "$prefix/lib/lib$lib.a"
    sed -i 's|^Cflags: -I${includedir}$|Cflags: -I${includedir} -DNGTCP2_STATICLIB|' "$prefix/lib/pkgconfig/lib$lib.pc"
  done
  echo "Requires.private: libngtcp2 gnutls" >> "$prefix/lib/pkgconfig/libngtcp2_crypto_gnutls.pc"
}

build_curl() {
  unpack curl
  # Debian renames the library for its GnuTLS and NSS flavours; this prefix has the one plain libcurl.
  patch -R -p1 < debian/patches/99_nss.patch
  patch -R -p1 < debian/patches/90_gnutls.patch
  autoreconf -fi
  ./configure "${configure_flags[@]}" --with-gnutls --with-zlib="$prefix" --with-ca-fallback \
    --without-ca-bundle --without-ca-path --disable-manual --disable-docs \
    --disable-ldap --disable-ldaps --disable-rtsp --disable-dict --disable-telnet --disable-tftp \
    --disable-pop3 --disable-imap --disable-smb --disable-smtp --disable-gopher --disable-mqtt \
    --disable-ftp --disable-file --disable-ntlm --disable-ntlm-wb \
    --without-libssh2 --without-libssh --without-wolfssh --without-libidn2 --without-libpsl \
    --without-brotli --without-zstd --without-nghttp2 --without-ngtcp2 --without-nghttp3 \
    --without-quiche --without-msh3 --without-librtmp --without-libgsasl --without-gssapi --without-hyper
  make -j2 -C lib
  make -C lib install
  make -C include install
  make install-pkgconfigDATA
  grep -q 'CURL_STATICLIB' "$prefix/lib/pkgconfig/libcurl.pc" || die "libcurl.pc lacks -DCURL_STATICLIB"
}

build_libarchive() {
  unpack libarchive
  autoreconf -fi # Debian's patches touch configure.ac and Makefile.am
  ./configure "${configure_flags[@]}" --disable-bsdtar --disable-bsdcpio --disable-bsdcat --disable-acl \
    --disable-xattr --without-bz2lib --without-libb2 --without-iconv --without-lz4 --without-zstd \
    --without-lzma --without-lzo2 --without-cng --without-mbedtls --without-nettle --without-openssl \
    --without-xml2 --without-expat
  make -j2 libarchive.la
  make install-libLTLIBRARIES install-includeHEADERS install-pkgconfigDATA
  # The headers mark every function dllimport unless told the library is static.
  sed -i 's|^Cflags: -I${includedir}$|Cflags: -I${includedir} -DLIBARCHIVE_STATIC|' "$prefix/lib/pkgconfig/libarchive.pc"
}

build_fmt() {
  unpack fmtlib
  cmake_build . -DFMT_DOC=OFF -DFMT_TEST=OFF -DFMT_INSTALL=ON
}

build_googletest() {
  mkdir -p "$work/src/googletest"
  cd "$work/src/googletest"
  cmake_build /usr/src/googletest -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
}

link_header_only() {
  local dir
  for dir in nlohmann CLI; do
    [ -d "/usr/include/$dir" ] || die "/usr/include/$dir is missing; run scripts/setup.sh"
    ln -sfn "/usr/include/$dir" "$prefix/include/$dir"
  done
}

# Runs a command with its output in a log. In the background, because set -e does not act inside a
# function that is called as the condition of an if.
run_logged() {
  local what=$1 log=$2
  shift 2
  "$@" > "$log" 2>&1 &
  if ! wait $!; then
    tail -n 30 "$log" >&2
    die "$what failed (full log: $log; the work dir $work is kept)"
  fi
}

# A step done before in a kept work dir is skipped.
step() {
  local name=$1
  [ -f "$work/done/$name" ] && return 0
  log "$name"
  run_logged "building $name" "$work/logs/$name.log" "build_$name"
  make_relocatable
  touch "$work/done/$name"
}

start=$SECONDS
for name in zlib gmp nettle libtasn1 gnutls ngtcp2 curl libarchive fmt googletest; do
  step "$name"
done
link_header_only
# Manuals and debug sections are of no use to the programs linked against the prefix.
rm -rf "$prefix/share" "$prefix/bin"
$host-strip --strip-debug "$prefix"/lib/*.a

# A program using every library links statically and needs nothing but Windows' own DLLs.
check_link() {
  local dir=$work/check
  mkdir -p "$dir"
  cat > "$dir/check.cpp" <<'EOF'
#include <archive.h>
#include <curl/curl.h>
#include <fmt/core.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <zlib.h>
#include <cstdio>

int main() {
  if (gnutls_global_init() != 0) return 1;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return 2;
  curl_easy_cleanup(curl);
  archive* reader = archive_read_new();
  if (reader == nullptr) return 3;
  archive_read_free(reader);
  // Referenced, not called: the QUIC client and its TLS hookup must resolve from the archives.
  volatile auto client_new = &ngtcp2_conn_client_new_versioned;
  volatile auto tls_hookup = &ngtcp2_crypto_gnutls_configure_client_session;
  if (client_new == nullptr || tls_hookup == nullptr) return 4;
  std::puts(fmt::format("gnutls {} curl {} zlib {} {}", gnutls_check_version(nullptr),
                        curl_version_info(CURLVERSION_NOW)->version, zlibVersion(),
                        gnutls_free != nullptr ? "ok" : "no free").c_str());
  gnutls_global_deinit();
  return 0;
}
EOF
  local pcs="gnutls libngtcp2 libngtcp2_crypto_gnutls libcurl libarchive fmt zlib"
  # shellcheck disable=SC2046,SC2086
  "$cxx" -std=c++23 -O1 -static $("$work/bin/pkg-config" --cflags $pcs) "$dir/check.cpp" -o "$dir/check.exe" \
    $("$work/bin/pkg-config" --libs $pcs)
  local dlls
  dlls=$($host-objdump -p "$dir/check.exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
  echo "$dlls" | grep -vE '^(kernel32|advapi32|bcrypt|crypt32|ncrypt|ws2_32|user32|msvcrt|ucrtbase|shell32|ole32|iphlpapi|secur32|wldap32|normaliz|api-ms-win-[a-z0-9-]+)\.dll$' \
    && die "the check program needs DLLs that are not part of Windows (above)"
  cat > "$dir/check_test.cpp" <<'EOF'
#include <gmock/gmock.h>
#include <gtest/gtest.h>

TEST(Prefix, MatchersWork) { EXPECT_THAT(std::string("velto"), testing::StartsWith("vel")); }
EOF
  # shellcheck disable=SC2046
  "$cxx" -std=c++23 -O1 -static $("$work/bin/pkg-config" --cflags gmock_main) "$dir/check_test.cpp" \
    -o "$dir/check_test.exe" $("$work/bin/pkg-config" --libs gmock_main)
  if command -v wine >/dev/null; then
    export WINEDEBUG=-all WINEPREFIX=$work/wine
    wine "$dir/check_test.exe" 2>/dev/null | grep -q 'PASSED.*1 test' || die "check_test.exe did not pass under wine"
    wine "$dir/check.exe" 2>/dev/null
  fi
}
run_logged "the link check" "$work/logs/check.log" check_link
log "link check: $(tail -n1 "$work/logs/check.log")"

# Published by a rename so that a prefix under its key is always whole.
touch "$prefix/$stamp"
if [ -n "${VELTO_WINDOWS_DEPS_WORK:-}" ]; then
  cp -a "$prefix" "$final.tmp.$$"
else
  mv "$prefix" "$final.tmp.$$"
fi
rm -rf "$final"
mv "$final.tmp.$$" "$final"
[ -n "${VELTO_WINDOWS_DEPS_WORK:-}" ] || rm -rf "$work"
log "built in $((SECONDS - start)) s"
echo "$final"
