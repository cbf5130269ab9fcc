#!/usr/bin/env bash
# Builds and runs the search benchmarks over a generated bucket: index build,
# query latency, and `zarn search google` as a cold process against
# `rg -i -l google` over the same folder (needs ripgrep), the same with the
# snapshot rebuilt by every zarn run, and `zarn info` against `zarn search`.
# Usage: bench/search_bench.sh [BUILD_DIR] [MANIFESTS]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
count="${2:-5000}"
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" -j2 search_bench zarn >/dev/null
# Not `rg --version | head -1`: head exits early, rg dies of SIGPIPE and
# pipefail fails the script.
rg_version=$(rg --version)
echo "${rg_version%%$'\n'*}"
"$build/bench/search_bench" "$build/cli/zarn" "${TMPDIR:-/tmp}" "$count"
