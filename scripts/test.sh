#!/usr/bin/env bash
# Fresh machine: install dependencies, build, and run every test; then the
# unit tests again built with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# The desktop interface's packages exactly as the lock file records them
# (with the machine's Node.js 20 and npm); the build then makes the
# interface and ctest runs its tests.
(cd ui && npm ci --no-audit --no-fund --loglevel=error)
scripts/build.sh
ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 300
ZARN_DEMO_SKIP_DEPS=1 scripts/demo.sh  # the README's first command, on the build above
scripts/fuzz.sh 10  # every fuzz target for 10 s (its own clang build in build-fuzz)
scripts/test-windows.sh  # the Windows build (MinGW) and its tests under Wine

# The sanitizer build: its own folder, no benchmarks; the unit tests run
# there (the end-to-end and Wine tests already ran above).
# Unoptimised with line tables only: the sanitizers then compile about five
# times faster than at -O2 -g and still find the same faults.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZARN_SANITIZE=ON -DZARN_BUILD_BENCH=OFF \
  -DZARN_BUILD_UI=OFF "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O0 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O0 -g1 -DNDEBUG" >/dev/null
cmake --build build-asan -j "$(nproc)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -L unit --output-on-failure -j "$(nproc)" --timeout 600
