#!/usr/bin/env bash
# What a shim costs: a trivial program started directly and through the shim
# runner (its own process replaced by the target), measured with hyperfine.
#
#   bench/shim_bench.sh [build-dir] [target-program]
#
# Prints hyperfine's comparison and the mean overhead in milliseconds.
set -euo pipefail
build=${1:-build}
target=${2:-/bin/true}
runner="$build/shim/shim"
if [ ! -x "$runner" ]; then
  echo "no runner at $runner: build it first (ninja -C $build shim)" >&2
  exit 1
fi
command -v hyperfine >/dev/null || { echo "hyperfine is not installed (apt-get install hyperfine)" >&2; exit 1; }

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/.zarn/shims" "$home/.zarn/shims-meta"
cp "$runner" "$home/.zarn/shims/bench"
# One leading argument, as most installed shims have.
printf '{\n  "name": "bench",\n  "command": "%s",\n  "args": [\n    "--x"\n  ],\n  "path": "%s"\n}' \
  "$target" "$target" >"$home/.zarn/shims-meta/bench.json"

export HOME="$home"
hyperfine -N --warmup 100 --runs "${RUNS:-3000}" --export-json "$home/result.json" \
  -n direct "$target --x" -n shim "$home/.zarn/shims/bench"

python3 - "$home/result.json" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
d, s = r["direct"], r["shim"]
print(f"shim overhead: {(s['mean'] - d['mean']) * 1000:.3f} ms per start "
      f"(direct {d['mean'] * 1000:.3f} ms, through the shim {s['mean'] * 1000:.3f} ms; "
      f"medians {d['median'] * 1000:.3f} / {s['median'] * 1000:.3f} ms)")
PY
