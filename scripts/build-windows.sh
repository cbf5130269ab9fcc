#!/usr/bin/env bash
# Builds zarn for 64-bit Windows with MinGW-w64 into build-windows/: the
# Windows libraries first (scripts/win-deps.sh, only on first use), then the
# programs and the unit tests, which run under Wine (scripts/test-windows.sh).
# Extra arguments go to the build tool (for example a target name).
# With ZARN_BUILD_LOCK set, compiles wait on that lock file.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
BUILD="${ZARN_WIN_BUILD_DIR:-$ROOT/build-windows}"
export ZARN_WIN_DEPS_DIR="${ZARN_WIN_DEPS_DIR:-$BUILD/deps}"
scripts/win-deps.sh
# No debug information: with it every statically linked test program is a
# few hundred megabytes to write, link and load under Wine, and no test
# needs it. The optimisation level stays that of the Linux build.
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-toolchain.cmake" -DZARN_WIN_DEPS="$ZARN_WIN_DEPS_DIR/prefix" \
    -DZARN_BUILD_BENCH=OFF >/dev/null
fi
if [ -n "${ZARN_BUILD_LOCK:-}" ]; then
  flock "$ZARN_BUILD_LOCK" cmake --build "$BUILD" -j "$(nproc)" -- "$@"
else
  cmake --build "$BUILD" -j "$(nproc)" -- "$@"
fi
