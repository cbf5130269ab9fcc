#!/bin/sh
# The long reliability runs: SIGKILL at random moments of zarn install,
# update and uninstall (KILLS per operation, default 50), then several
# programs at once against one root (SECONDS_CONCURRENT, default 240).
# Uses the test binary of a configured build (BUILD, default ./build); the
# seed of each run is printed, and ZARN_RELIABILITY_SEED repeats one.
#   scripts/kill-harness.sh [--kills N] [--seconds S] [--workers W]
set -eu
BUILD=${BUILD:-build}
KILLS=50
SECS=240
WORKERS=4
while [ $# -gt 0 ]; do
  case "$1" in
    --kills) KILLS=$2; shift 2 ;;
    --seconds) SECS=$2; shift 2 ;;
    --workers) WORKERS=$2; shift 2 ;;
    *) echo "usage: $0 [--kills N] [--seconds S] [--workers W]" >&2; exit 2 ;;
  esac
done
BIN="$BUILD/tests/reliability/reliability_e2e_test"
[ -x "$BIN" ] || { echo "$BIN missing: build reliability_e2e_test first" >&2; exit 1; }
start=$(date +%s)
ZARN_KILLS=$KILLS "$BIN" --gtest_filter='Kill.*'
mid=$(date +%s)
ZARN_CONCURRENCY_SECONDS=$SECS ZARN_CONCURRENCY_WORKERS=$WORKERS "$BIN" --gtest_filter='Concurrency.*'
end=$(date +%s)
echo "kill-harness: kills $((mid - start)) s, concurrency $((end - mid)) s"
