#!/usr/bin/env bash
# Start-up of the desktop program as the interface meets it, over
# `zarnkit-desktop --serve` on a root with two buckets of 2,000 manifests:
# time from the program's start to "engine-ready", to "search-index-ready",
# and to the first data (GetStats answered when asked at "engine-ready"), and
# the resident memory once it is idle. The peer is `rg -l version` over the
# same bucket folders (every manifest read once), run after each round;
# ratios are taken round by round.
#
#   bench/desktop_bench.sh [build-dir] [rounds]
set -euo pipefail
build=${1:-build}
rounds=${2:-9}
prog="$build/desktop/zarnkit-desktop"
if [ ! -x "$prog" ]; then
  echo "no program at $prog: build it first (ninja -C $build zarnkit-desktop)" >&2
  exit 1
fi
command -v rg >/dev/null || { echo "rg (ripgrep) is needed as the peer" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$(realpath "$prog")" "$work" "$rounds" <<'PY'
import http.client, json, os, socket, statistics, subprocess, sys, time

prog, work, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
home = os.path.join(work, "home")
buckets = os.path.join(home, ".zarn", "buckets")
for b in range(2):
    d = os.path.join(buckets, f"b{b}", "bucket")
    os.makedirs(d)
    for i in range(2000):
        doc = {"version": f"1.{i}", "description": f"package {i} of bucket {b}",
               "homepage": "https://example.invalid/", "license": "MIT",
               "url": f"https://example.invalid/p{i}.zip", "hash": "a" * 64, "bin": f"p{i}.exe"}
        with open(os.path.join(d, f"pkg{i}.json"), "w") as f:
            json.dump(doc, f, indent=2)

def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0

def call(port, token, method, args):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    c.request("POST", f"/call/{method}", json.dumps(args),
              {"Authorization": f"Bearer {token}", "Content-Type": "application/json"})
    r = c.getresponse()
    body = json.loads(r.read())
    c.close()
    if r.status != 200:
        raise RuntimeError(f"{method}: {body}")
    return body["result"]

def one_round():
    env = dict(os.environ, HOME=home)
    t0 = time.monotonic()
    p = subprocess.Popen([prog, "--serve"], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        address = p.stdout.readline().decode().strip()
        port = int(address.split(":")[2].split("/")[0])
        token = address.split("token=")[1]
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(f"GET /events?token={token} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
        got, times, buf = set(), {}, b""
        while "search-index-ready" not in got:
            chunk = s.recv(65536)
            if not chunk:
                raise RuntimeError("event stream closed")
            buf += chunk
            for name in ("engine-ready", "search-index-ready"):
                if name not in got and f"event: {name}\n".encode() in buf:
                    got.add(name)
                    times[name] = time.monotonic() - t0
                    if name == "engine-ready":
                        call(port, token, "GetStats", [{}])
                        times["first data"] = time.monotonic() - t0
        time.sleep(1.0)  # idle: background start-up work has ended
        times["rss"] = rss_kib(p.pid) / 1024.0
        s.close()
        return times
    finally:
        p.terminate()
        p.wait()

def rg():
    t0 = time.monotonic()
    subprocess.run(["rg", "-l", "version", buckets], stdout=subprocess.DEVNULL, check=True)
    return time.monotonic() - t0

one_round(); rg()  # warm the page cache and the program's own caches
results = []
for _ in range(rounds):
    r = one_round()
    r["rg"] = rg()
    results.append(r)

def med(key, scale=1000.0):
    return statistics.median(r[key] * scale for r in results)

print(f"rounds: {rounds}; load: {os.getloadavg()[0]:.1f}")
print(f"engine-ready        {med('engine-ready'):8.1f} ms")
print(f"first data          {med('first data'):8.1f} ms   (goal < 300 ms)")
print(f"search-index-ready  {med('search-index-ready'):8.1f} ms")
print(f"rg -l over buckets  {med('rg'):8.1f} ms")
ratio = statistics.median(r["search-index-ready"] / r["rg"] for r in results)
print(f"index ready / rg    {ratio:8.2f}x (median of the rounds' ratios)")
print(f"idle resident       {statistics.median(r['rss'] for r in results):8.1f} MiB (goal < 60 MB)")
PY
