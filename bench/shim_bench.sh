#!/usr/bin/env bash
# What a shim costs: a trivial program started directly, through a minimal
# static exec wrapper (the floor for any program that reads nothing and
# replaces itself with the target) and through the shim runner.
#
#   bench/shim_bench.sh [build-dir] [target-program]
#
# The three commands run in turn (direct, wrapper, shim, direct, ...), so a
# change in machine load hits all three alike; each round gives one time per
# command. Prints each command's median and, for each pair, the median of the
# per-round differences and ratios. RUNS (default 3000) rounds after WARMUP
# (default 100). The goal: the shim within 0.2 ms of the wrapper.
set -euo pipefail
build=${1:-build}
target=${2:-/bin/true}
runner="$build/shim/shim"
if [ ! -x "$runner" ]; then
  echo "no runner at $runner: build it first (ninja -C $build shim)" >&2
  exit 1
fi
cc=${CC:-cc}
command -v "$cc" >/dev/null || { echo "no C compiler ($cc) to build the wrapper and the timer" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
home="$work/home"
mkdir -p "$home/.zarn/shims" "$home/.zarn/shims-meta"
cp "$runner" "$home/.zarn/shims/bench"
# One leading argument, as most installed shims have.
printf '{\n  "name": "bench",\n  "command": "%s",\n  "args": [\n    "--x"\n  ],\n  "path": "%s"\n}' \
  "$target" "$target" >"$home/.zarn/shims-meta/bench.json"

# The minimal wrapper: the same leading argument, no file read, no parsing.
cat >"$work/wrapper.c" <<'C'
#include <unistd.h>
int main(int argc, char** argv) {
  char* args[argc + 2];
  args[0] = TARGET;
  args[1] = "--x";
  for (int i = 1; i < argc; ++i) args[i + 1] = argv[i];
  args[argc + 1] = 0;
  execv(TARGET, args);
  return 127;
}
C
"$cc" -O2 -static -s -DTARGET="\"$target\"" "$work/wrapper.c" -o "$work/wrapper"

# The timer: starts each command with posix_spawn (standard output and error
# on /dev/null), waits, and prints "<command index> <nanoseconds>" per start.
"$cc" -O2 "$(dirname "$0")/timer.c" -o "$work/timer"

runs=${RUNS:-3000}
HOME="$home" "$work/timer" "${WARMUP:-100}" "$runs" \
  "$target" --x -- "$work/wrapper" -- "$home/.zarn/shims/bench" >"$work/times"

python3 - "$work/times" "$runs" <<'PY'
import statistics, sys
names = ["direct", "wrapper", "shim"]
t = [[] for _ in names]
for line in open(sys.argv[1]):
    c, ns = line.split()
    t[int(c)].append(int(ns) / 1e6)
print(f"{sys.argv[2]} rounds, commands alternating (times in ms)")
for i, n in enumerate(names):
    print(f"  {n:8} median {statistics.median(t[i]):.3f}")
for a, b in [(2, 1), (2, 0), (1, 0)]:
    diff = statistics.median(x - y for x, y in zip(t[a], t[b]))
    ratio = statistics.median(x / y for x, y in zip(t[a], t[b]))
    print(f"  {names[a]} - {names[b]}: median difference {diff:+.3f} ms, median ratio {ratio:.3f}")
diff = statistics.median(x - y for x, y in zip(t[2], t[1]))
print(f"shim over the wrapper: {diff:+.3f} ms per start (goal: within 0.2 ms): "
      + ("met" if diff <= 0.2 else "not met"))
PY
