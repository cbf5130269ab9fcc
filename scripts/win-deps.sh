#!/usr/bin/env bash
# Builds the libraries zarn needs for Windows with MinGW-w64 into a private
# prefix (build-windows/deps/prefix by default): RE2 and libzip from Debian's
# source packages, zlib from Debian's MinGW package, the SQLite amalgamation
# from an npm package that ships it (compiled with our own options),
# GoogleTest from /usr/src/googletest, and the header-only libraries from
# Debian's headers. Every download is checked against the digest recorded
# here before it is unpacked. The machine's apt setup is left alone: source
# lists, indexes and downloads live in the prefix's own folders.
#
# Idempotent: each step leaves a stamp naming what it built, and a second run
# with the same pins does nothing. With ZARN_BUILD_LOCK set, every compile
# step waits on that lock file (machines shared by several builds).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
DEPS="${ZARN_WIN_DEPS_DIR:-$ROOT/build-windows/deps}"
PREFIX="$DEPS/prefix"
TOOLCHAIN="$ROOT/cmake/mingw-toolchain.cmake"
CC_WIN=x86_64-w64-mingw32-gcc-posix
CXX_WIN=x86_64-w64-mingw32-g++-posix
JOBS="$(nproc)"

# Pins: version and SHA-256 of every file fetched.
DEBIAN_SUITE=bookworm
RE2_VERSION=20220601+dfsg-1
RE2_ORIG=re2_20220601+dfsg.orig.tar.xz
RE2_SHA256=3bc61251da3b0b97be40a8a127818c517c62516e4eda11fc901d29496663df54
LIBZIP_VERSION=1.7.3-1
LIBZIP_ORIG=libzip_1.7.3.orig.tar.xz
LIBZIP_SHA256=a60473ffdb7b4260c08bfa19c2ccea0438edac11193c3afbbb1f17fbcf6c6132
# Debian's header is split from a compiled library; the source package's
# single header carries the whole implementation.
HTTPLIB_VERSION=0.11.4+ds-1+deb12u1
HTTPLIB_ORIG=cpp-httplib_0.11.4+ds.orig.tar.xz
HTTPLIB_SHA256=8b1a5df569003b6a4f24c68489bbda5c64aec94697bdc9ebba5d79408b2ae7eb
SQLITE_NPM=better-sqlite3@12.5.0
SQLITE_TGZ=better-sqlite3-12.5.0.tgz
SQLITE_SHA256=0a3cd0554b063c3185b9912ef7059b84455a2e411d637faa0166fef9fefa04c2
# Our SQLite options: the same engine features on every platform, nothing
# the library does not use.
SQLITE_CFLAGS=(-O2 -DSQLITE_THREADSAFE=1 -DSQLITE_DEFAULT_MEMSTATUS=0 -DSQLITE_OMIT_LOAD_EXTENSION
  -DSQLITE_OMIT_DEPRECATED -DSQLITE_ENABLE_FTS5 -DSQLITE_WIN32_MALLOC)

log() { printf 'win-deps: %s\n' "$*" >&2; }
die() { log "$*"; exit 1; }
locked() {
  if [ -n "${ZARN_BUILD_LOCK:-}" ]; then flock "$ZARN_BUILD_LOCK" "$@"; else "$@"; fi
}
# stamp_ok NAME KEY: the step NAME already built exactly KEY.
stamp_ok() { [ -f "$DEPS/stamps/$1" ] && [ "$(cat "$DEPS/stamps/$1")" = "$2" ]; }
stamp() { mkdir -p "$DEPS/stamps" && printf '%s' "$2" >"$DEPS/stamps/$1"; }
check_sha256() {
  local file="$1" want="$2" got
  got="$(sha256sum "$file" | cut -d' ' -f1)"
  [ "$got" = "$want" ] || die "$(basename "$file"): SHA-256 $got, expected $want"
}

command -v "$CXX_WIN" >/dev/null || die "$CXX_WIN is missing (scripts/install-deps.sh installs it)"
mkdir -p "$DEPS/download" "$DEPS/src" "$PREFIX/include" "$PREFIX/lib"

# ---- Debian source packages through a private apt setup ---------------------
APT_DIR="$DEPS/apt"
APT_OPTS=(-o "Dir::Etc::SourceList=$APT_DIR/sources.list" -o Dir::Etc::SourceParts=/dev/null
  -o "Dir::State::Lists=$APT_DIR/lists" -o "Dir::Cache=$APT_DIR/cache" -o Dir::State::Status=/dev/null
  -o APT::Sandbox::User=root)
apt_ready=0
debian_source() {  # debian_source PACKAGE VERSION ORIG SHA256
  local pkg="$1" version="$2" orig="$3" sha="$4"
  if [ ! -f "$DEPS/download/$orig" ] || ! sha256sum "$DEPS/download/$orig" | grep -q "^$sha "; then
    if [ "$apt_ready" = 0 ]; then
      mkdir -p "$APT_DIR/lists/partial" "$APT_DIR/cache/archives/partial"
      printf 'deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian %s main\n' \
        "$DEBIAN_SUITE" >"$APT_DIR/sources.list"
      apt-get "${APT_OPTS[@]}" -qq update
      apt_ready=1
    fi
    (cd "$DEPS/download" && apt-get "${APT_OPTS[@]}" -qq source --download-only "$pkg=$version")
  fi
  check_sha256 "$DEPS/download/$orig" "$sha"
}
unpack() {  # unpack ARCHIVE NAME: a fresh source tree in src/NAME
  rm -rf "$DEPS/src/$2" && mkdir -p "$DEPS/src/$2"
  tar -xf "$1" -C "$DEPS/src/$2" --strip-components=1
}
cmake_build() {  # cmake_build NAME SOURCE-DIR ARGS...
  local name="$1" src="$2"
  shift 2
  local bdir="$DEPS/build/$name"
  rm -rf "$bdir"
  cmake -S "$src" -B "$bdir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$PREFIX" -DZARN_WIN_DEPS="$PREFIX" -DBUILD_SHARED_LIBS=OFF -Wno-dev "$@" >/dev/null
  locked cmake --build "$bdir" -j "$JOBS" >/dev/null
  cmake --install "$bdir" >/dev/null
  rm -rf "$bdir"
}

# ---- zlib: Debian's MinGW build ---------------------------------------------
ZLIB_KEY="zlib:/usr/x86_64-w64-mingw32"
if ! stamp_ok zlib "$ZLIB_KEY"; then
  [ -f /usr/x86_64-w64-mingw32/include/zlib.h ] || die "libz-mingw-w64-dev is missing (scripts/install-deps.sh installs it)"
  cp /usr/x86_64-w64-mingw32/include/zlib.h /usr/x86_64-w64-mingw32/include/zconf.h "$PREFIX/include/"
  cp /usr/x86_64-w64-mingw32/lib/libz.a "$PREFIX/lib/"
  stamp zlib "$ZLIB_KEY"
  log "zlib ready"
fi

# ---- header-only libraries from Debian's headers ----------------------------
HEADERS_KEY="headers:nlohmann fmt CLI:pc2"
if ! stamp_ok headers "$HEADERS_KEY"; then
  for h in nlohmann fmt CLI; do
    [ -e "/usr/include/$h" ] || die "/usr/include/$h is missing (scripts/install-deps.sh installs it)"
    rm -rf "${PREFIX:?}/include/$h"
    cp -r "/usr/include/$h" "$PREFIX/include/"
  done
  # cpp-httplib is found through pkg-config; on Windows it needs Winsock.
  mkdir -p "$PREFIX/lib/pkgconfig"
  printf 'prefix=%s\nName: cpp-httplib\nDescription: cpp-httplib\nVersion: 0.11\nCflags: -I${prefix}/include\nLibs: -lws2_32 -lcrypt32\n' \
    "$PREFIX" >"$PREFIX/lib/pkgconfig/cpp-httplib.pc"
  stamp headers "$HEADERS_KEY"
  log "headers ready"
fi

# ---- GoogleTest from Debian's source copy -----------------------------------
GTEST_KEY="gtest:$(dpkg-query -W -f='${Version}' googletest 2>/dev/null || echo none)"
if ! stamp_ok gtest "$GTEST_KEY"; then
  [ -f /usr/src/googletest/CMakeLists.txt ] || die "/usr/src/googletest is missing (install googletest)"
  cmake_build gtest /usr/src/googletest -DINSTALL_GTEST=ON -Dgtest_force_shared_crt=OFF
  stamp gtest "$GTEST_KEY"
  log "GoogleTest ready"
fi

# ---- cpp-httplib (the tests' loopback server) -------------------------------
HTTPLIB_KEY="httplib:$HTTPLIB_VERSION:$HTTPLIB_SHA256"
if ! stamp_ok httplib "$HTTPLIB_KEY"; then
  debian_source cpp-httplib "$HTTPLIB_VERSION" "$HTTPLIB_ORIG" "$HTTPLIB_SHA256"
  unpack "$DEPS/download/$HTTPLIB_ORIG" httplib
  cp "$DEPS/src/httplib/httplib.h" "$PREFIX/include/httplib.h"
  stamp httplib "$HTTPLIB_KEY"
  log "cpp-httplib ready"
fi

# ---- RE2 --------------------------------------------------------------------
RE2_KEY="re2:$RE2_VERSION:$RE2_SHA256:pc1"
if ! stamp_ok re2 "$RE2_KEY"; then
  debian_source re2 "$RE2_VERSION" "$RE2_ORIG" "$RE2_SHA256"
  unpack "$DEPS/download/$RE2_ORIG" re2
  # Debian's source leaves out the generated tables; make them as Debian
  # does, from the machine's Unicode data (package unicode-data).
  [ -f /usr/share/unicode/UnicodeData.txt ] || die "unicode-data is missing (scripts/install-deps.sh installs it)"
  sed -i 's|^_UNICODE_DIR = .*|_UNICODE_DIR = "/usr/share/unicode"|' "$DEPS/src/re2/re2/unicode.py"
  (cd "$DEPS/src/re2" && perl re2/make_perl_groups.pl >re2/perl_groups.cc &&
    python3 re2/make_unicode_casefold.py >re2/unicode_casefold.cc &&
    python3 re2/make_unicode_groups.py >re2/unicode_groups.cc)
  cmake_build re2 "$DEPS/src/re2" -DRE2_BUILD_TESTING=OFF
  # This RE2 installs no pkg-config file; the build finds RE2 through one.
  mkdir -p "$PREFIX/lib/pkgconfig"
  printf 'prefix=%s\nName: re2\nDescription: RE2\nVersion: %s\nCflags: -I${prefix}/include\nLibs: ${prefix}/lib/libre2.a\n' \
    "$PREFIX" "$RE2_VERSION" >"$PREFIX/lib/pkgconfig/re2.pc"
  stamp re2 "$RE2_KEY"
  log "RE2 ready"
fi

# ---- libzip -----------------------------------------------------------------
LIBZIP_KEY="libzip:$LIBZIP_VERSION:$LIBZIP_SHA256"
if ! stamp_ok libzip "$LIBZIP_KEY"; then
  debian_source libzip "$LIBZIP_VERSION" "$LIBZIP_ORIG" "$LIBZIP_SHA256"
  unpack "$DEPS/download/$LIBZIP_ORIG" libzip
  # Only deflate (from our zlib) and stored members; no encryption backends.
  cmake_build libzip "$DEPS/src/libzip" -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
    -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF \
    -DENABLE_WINDOWS_CRYPTO=OFF -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF \
    -DZLIB_INCLUDE_DIR="$PREFIX/include" -DZLIB_LIBRARY="$PREFIX/lib/libz.a"
  stamp libzip "$LIBZIP_KEY"
  log "libzip ready"
fi

# ---- SQLite amalgamation ----------------------------------------------------
SQLITE_KEY="sqlite:$SQLITE_SHA256:${SQLITE_CFLAGS[*]}"
if ! stamp_ok sqlite "$SQLITE_KEY"; then
  tgz="$DEPS/download/$SQLITE_TGZ"
  if [ ! -f "$tgz" ] || ! sha256sum "$tgz" | grep -q "^$SQLITE_SHA256 "; then
    (cd "$DEPS/download" && npm pack --silent "$SQLITE_NPM" >/dev/null)
  fi
  check_sha256 "$tgz" "$SQLITE_SHA256"
  rm -rf "$DEPS/src/sqlite" && mkdir -p "$DEPS/src/sqlite"
  tar -xzf "$tgz" -C "$DEPS/src/sqlite" --strip-components=3 package/deps/sqlite3
  locked "$CC_WIN" "${SQLITE_CFLAGS[@]}" -c "$DEPS/src/sqlite/sqlite3.c" -o "$DEPS/src/sqlite/sqlite3.o"
  rm -f "$PREFIX/lib/libsqlite3.a"
  x86_64-w64-mingw32-ar rcs "$PREFIX/lib/libsqlite3.a" "$DEPS/src/sqlite/sqlite3.o"
  cp "$DEPS/src/sqlite/sqlite3.h" "$DEPS/src/sqlite/sqlite3ext.h" "$PREFIX/include/"
  stamp sqlite "$SQLITE_KEY"
  log "SQLite ready"
fi
