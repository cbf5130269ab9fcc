#!/usr/bin/env bash
# `zarn list` and `zarn status` as whole processes over a root of real size:
# 200 installed packages (apps/<name>/<version> with install.json, five
# files and `current`) and two buckets of 2,000 manifests each, written
# directly on disk. A third of the packages have a newer manifest, every
# tenth carries a sidecar saying it updated itself.
#
#   bench/list_bench.sh [build-dir]
#
# Peers, run alternately with zarn in the same rounds: `ls -lR` over apps
# for the listing (every folder and file examined once), and
# `grep -rl '"version"'` over apps and both buckets for the status (every
# install record and manifest read once). ROUNDS (default 40) after
# WARMUP (default 5). Goals: list under 50 ms, status under 500 ms.
set -euo pipefail
build=${1:-build}
zarn="$(realpath "$build/cli/zarn")"
[ -x "$zarn" ] || { echo "no program at $zarn: build it first (ninja -C $build zarn)" >&2; exit 1; }
cc=${CC:-cc}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$cc" -O2 "$(dirname "$0")/timer.c" -o "$work/timer"

home="$work/home"
root="$home/.zarn"
python3 - "$root" <<'PY'
import json, os, random, sys
root = sys.argv[1]
rng = random.Random(20261215)
def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
def manifest(i, version):
    words = " ".join(f"word{rng.randrange(500)}" for _ in range(20 + rng.randrange(60)))
    return {"version": version, "description": words, "homepage": f"https://example.invalid/p{i}",
            "license": "MIT",
            "architecture": {"64bit": {"url": f"https://example.invalid/p{i}-x64.zip", "hash": "a" * 64},
                             "32bit": {"url": f"https://example.invalid/p{i}-x86.zip", "hash": "b" * 64}},
            "bin": [f"bin/p{i}.exe"], "checkver": "github",
            "autoupdate": {"url": "https://example.invalid/$version"}}
installed = {}
for b in range(2):
    for i in range(2000):
        name = f"p{b}-{i}"
        base = f"{rng.randrange(10)}.{rng.randrange(20)}"
        newer = i % 3 == 0
        m = manifest(i, base + (".1" if newer else ".0"))
        write(f"{root}/buckets/bucket{b}/bucket/{name}.json", json.dumps(m, indent=2))
        if i < 100:
            installed[name] = (f"bucket{b}", manifest(i, base + ".0"))
for name, (bucket, m) in installed.items():
    v = m["version"]
    d = f"{root}/apps/{name}/{v}"
    write(f"{d}/install.json", json.dumps({"version": v, "bucket": bucket, "manifest": m}, indent=2))
    for f in range(5):
        write(f"{d}/file{f}.txt", "x" * 100)
    write(f"{d}/bin/p.exe", "MZ not really")
    if int(name.split("-")[1]) % 10 == 0:
        major, minor = v.split(".")[:2]
        write(f"{d}/tbb_version.json", json.dumps({"version": f"{major}.{minor}.5"}))
    os.symlink(v, f"{root}/apps/{name}/current")
PY

# The first start creates the store shards and the cache index.
HOME="$home" "$zarn" list >/dev/null
listed=$(HOME="$home" "$zarn" --json list | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')
status=$(HOME="$home" "$zarn" --json status | python3 -c \
  'import json,sys; s=json.load(sys.stdin); print(len(s["updates"]), len(s["externallyUpdated"]), len(s["broken"]))')
echo "fixture: $listed packages listed; status: updates, externally updated, broken = $status"

rounds=${ROUNDS:-40}
warm=${WARMUP:-5}
HOME="$home" "$work/timer" "$warm" "$rounds" "$zarn" list -- "$(command -v ls)" -lR "$root/apps" >"$work/list"
HOME="$home" "$work/timer" "$warm" "$rounds" "$zarn" status -- "$(command -v grep)" -rl '"version"' "$root/apps" "$root/buckets" \
  >"$work/status"

python3 - "$work/list" "$work/status" <<'PY'
import statistics, sys
def load(path):
    t = [[], []]
    for line in open(path):
        c, ns = line.split()
        t[int(c)].append(int(ns) / 1e6)
    return t
for path, names, goal in [(sys.argv[1], ["zarn list", "ls -lR apps"], 50),
                          (sys.argv[2], ["zarn status", "grep -rl buckets"], 500)]:
    t = load(path)
    ratios = [a / b for a, b in zip(t[0], t[1])]
    for i, n in enumerate(names):
        print(f"  {n:17} median {statistics.median(t[i]):8.2f} ms  best {min(t[i]):8.2f} ms")
    med = statistics.median(t[0])
    print(f"  {names[0]} / {names[1]}: median ratio {statistics.median(ratios):.2f}x; "
          f"goal under {goal} ms: " + ("met" if med < goal else "not met"))
PY
