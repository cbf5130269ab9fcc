#!/usr/bin/env bash
# Builds and runs the store benchmarks: store write vs `openssl dgst -sha256`
# on one file, and linking a tree from the store vs `cp -al`.
# Usage: bench/store_bench.sh [BUILD_DIR] [SIZE_MIB] [FILES]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
size="${2:-512}"
files="${3:-10000}"
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" -j2 store_bench >/dev/null
# The work folder sits on the same file system as a user's root would.
work="${TMPDIR:-/tmp}"
openssl version
"$build/bench/store_bench" "$work" "$size" "$files"
