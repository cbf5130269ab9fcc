#!/usr/bin/env bash
# Builds and runs the store benchmarks: store write (synced to disk) vs
# `openssl dgst -sha256` on one file, linking a tree from the store vs
# `cp -al`, and the cost of each way of syncing objects against none. The two
# sides of every pair run alternately and the medians are reported.
# Usage: bench/store_bench.sh [BUILD_DIR] [SIZE_MIB] [FILES] [RUNS]
# Run it through the build lock so nothing competes:
#   flock /tmp/zarn-build.lock bench/store_bench.sh build 512 10000 5
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
size="${2:-512}"
files="${3:-10000}"
runs="${4:-5}"
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" -j2 store_bench >/dev/null
# The work folder sits on the same file system as a user's root would.
work="${TMPDIR:-/tmp}"
openssl version
uptime
"$build/bench/store_bench" "$work" "$size" "$files" "$runs"
