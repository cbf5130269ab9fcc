#!/usr/bin/env bash
# Installs the Debian 12 packages zarn builds and tests with (idempotent).
set -euo pipefail
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git python3
  # the tests build .gz, .xz and .bz2 downloads with these
  gzip xz-utils bzip2
  libcurl4-openssl-dev libsqlite3-dev nlohmann-json3-dev libssl-dev libre2-dev
  libfmt-dev libspdlog-dev libcli11-dev libcpp-httplib-dev libzip-dev zlib1g-dev libarchive-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  7zip msitools wixl innoextract g++-mingw-w64-x86-64 wine wine64 python3-pyftpdlib
  # the desktop window, and the display and screenshot tool its test uses
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xauth x11-utils imagemagick
  # the interface's browser tests drive Debian's Chromium
  chromium
  # the Windows build (scripts/win-deps.sh)
  libz-mingw-w64-dev googletest unicode-data python3-six
  # benchmarks compare against these peers
  hyperfine ripgrep aria2 nginx-light curl openssl
  # the fuzz targets (scripts/fuzz.sh): clang with libFuzzer and its sanitizer runtimes
  clang-19 libfuzzer-19-dev libclang-rt-19-dev
)
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${PACKAGES[@]}"
