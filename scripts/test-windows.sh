#!/usr/bin/env bash
# Builds the Windows configuration (scripts/build-windows.sh) and runs its
# unit tests under Wine, in a private Wine prefix inside the build folder
# with one wineserver kept alive for the whole run (a fresh server per test
# program would cost seconds each).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${ZARN_WIN_BUILD_DIR:-$PWD/build-windows}"
scripts/build-windows.sh
export WINEPREFIX="$BUILD/wine"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
# Wine starts no window here.
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$WINEPREFIX"
# (A server already running for this prefix is used as it is.)
wineserver -p </dev/null >/dev/null 2>&1 || true
# Stop the server when the run ends, however it ends.
trap 'wineserver -k 2>/dev/null || true' EXIT
# The first start sets the prefix up (a minute on a cold one).
wine cmd /c exit </dev/null >/dev/null 2>&1 || true
# One test program per core: much of a run is waiting (loopback servers,
# time limits), and one wineserver serves both.
ctest --test-dir "$BUILD" --output-on-failure --timeout 600 -j "$(nproc)" "$@"
