#!/usr/bin/env bash
# Process start of the command line: `zarn --version` against a plain C++
# hello world built by this script with the same compiler and compile flags
# (and the toolchain's default linking), as whole processes.
#
#   bench/startup_bench.sh [build-dir]
#
# The two run alternately (zarn, hello, zarn, hello, ...), so a change in
# machine load hits both alike; each pair gives one time per side. Prints each
# side's median and the median of the per-pair differences and ratios. PAIRS
# (default 400) pairs after WARMUP (default 30). The goal: zarn within 5 ms of
# the hello world.
set -euo pipefail
build=${1:-build}
zarn="$build/cli/zarn"
if [ ! -x "$zarn" ]; then
  echo "no program at $zarn: build it first (ninja -C $build zarn)" >&2
  exit 1
fi
cache="$build/CMakeCache.txt"
cachevar() { sed -n "s/^$1:[A-Z]*=//p" "$cache"; }
cxx=$(cachevar CMAKE_CXX_COMPILER)
type=$(cachevar CMAKE_BUILD_TYPE)
type_upper=$(tr '[:lower:]' '[:upper:]' <<<"${type:-RelWithDebInfo}")
# Word splitting of the flags is intended.
read -r -a cxxflags <<<"$(cachevar CMAKE_CXX_FLAGS) $(cachevar "CMAKE_CXX_FLAGS_$type_upper") -std=c++23"
cc=${CC:-cc}
command -v "$cc" >/dev/null || { echo "no C compiler ($cc) to build the timer" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/hello.cpp" <<'CPP'
#include <iostream>
int main() { std::cout << "hello 0.1.0\n"; }
CPP
"$cxx" "${cxxflags[@]}" "$work/hello.cpp" -o "$work/hello"

# The timer: starts each command with posix_spawn (standard output and error
# on /dev/null), waits, and prints "<command index> <nanoseconds>" per start.
"$cc" -O2 "$(dirname "$0")/timer.c" -o "$work/timer"

echo "compiler: $cxx ${cxxflags[*]}"
needed=$(readelf -d "$zarn" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
echo "zarn needs: $needed"
echo "zarn loads $(ldd "$zarn" | wc -l) objects (ldd), hello $(ldd "$work/hello" | wc -l)"

pairs=${PAIRS:-400}
# A temporary HOME: --version must not depend on what a real root holds.
mkdir -p "$work/home"
HOME="$work/home" "$work/timer" "${WARMUP:-30}" "$pairs" "$(realpath "$zarn")" --version -- "$work/hello" \
  >"$work/times"

python3 - "$work/times" "$pairs" <<'PY'
import statistics, sys
names = ["zarn --version", "hello world"]
t = [[] for _ in names]
for line in open(sys.argv[1]):
    c, ns = line.split()
    t[int(c)].append(int(ns) / 1e6)
print(f"{sys.argv[2]} pairs, alternating (times in ms)")
for i, n in enumerate(names):
    print(f"  {n:15} median {statistics.median(t[i]):.3f}  best {min(t[i]):.3f}")
diffs = [a - b for a, b in zip(t[0], t[1])]
ratios = [a / b for a, b in zip(t[0], t[1])]
diff = statistics.median(diffs)
print(f"  zarn - hello: median difference {diff:+.3f} ms, median ratio {statistics.median(ratios):.2f}")
print(f"zarn over a hello world: {diff:+.3f} ms per start (goal: within 5 ms): "
      + ("met" if diff <= 5 else "not met"))
PY
