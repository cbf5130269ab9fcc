#!/usr/bin/env bash
# Downloads a 200 MiB file from a loopback nginx, in the same run:
#   single stream:  download_bench (one connection)   vs  curl -o
#   throttled:      download_bench (8 ranged conns)   vs  aria2c -x8 -s8
# with every connection limited to RATE by nginx's limit_rate.
# Usage: bench/download_bench.sh [BUILD_DIR] [SIZE_MIB] [RATE] [RUNS]
# Run it through the build lock so nothing competes:
#   flock /tmp/zarn-build.lock bench/download_bench.sh build 200 20m 9
# Needs: nginx-light, curl, aria2 (Debian packages).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
size="${2:-200}"
rate="${3:-20m}"
runs="${4:-5}"
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" -j2 download_bench >/dev/null
bench="$build/bench/download_bench"

work="$(mktemp -d "${TMPDIR:-/tmp}/zarn-dlbench.XXXXXX")"
nginx_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www" "$work/tmp" "$work/out" "$work/store"
head -c "$((size * 1024 * 1024))" /dev/urandom >"$work/www/big.bin"
chmod -R a+rX "$work"  # nginx workers run as an unprivileged user when started by root
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
cat >"$work/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
    location /slow/ { alias $work/www/; limit_rate $rate; }
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!
for _ in $(seq 50); do curl -sf -o /dev/null -r 0-0 "http://127.0.0.1:$port/big.bin" && break; sleep 0.1; done

fast="http://127.0.0.1:$port/big.bin"
slow="http://127.0.0.1:$port/slow/big.bin"
want="$(sha256sum "$work/www/big.bin" | cut -d' ' -f1)"

now() { date +%s.%N; }
elapsed() { python3 -c "print(f'{$2 - $1:.3f}')"; }
median() { tr ' ' '\n' | sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

# Each tool writes a new file every run; the store object is removed so the
# downloader really downloads (the shard folders stay, as in a real root).
ours() {  # mode url
  rm -rf "$work/store/${want:0:2}/${want:2}" "$work/store/.partial"
  local t0 t1 out
  t0=$(now)
  out="$("$bench" "$work/store" "$2" "$1" 8)"
  t1=$(now)
  [ "${out%% *}" = "$want" ] || { echo "wrong hash from download_bench: $out" >&2; exit 1; }
  elapsed "$t0" "$t1"
}
curl_o() {
  rm -f "$work/out/curl.bin"
  local t0 t1
  t0=$(now)
  curl -s -o "$work/out/curl.bin" "$1"
  t1=$(now)
  elapsed "$t0" "$t1"
}
aria() {
  rm -f "$work/out/aria.bin"
  local t0 t1
  t0=$(now)
  aria2c -q -x8 -s8 --allow-overwrite=true --auto-file-renaming=false -d "$work/out" -o aria.bin "$1"
  t1=$(now)
  elapsed "$t0" "$t1"
}

echo "file: $size MiB, per-connection limit for the throttled runs: $rate, $runs runs each (median)"
uptime
curl --version | head -1
aria2c --version | head -1
nginx -v 2>&1

# The two sides of each pair run alternately (zarn, peer, zarn, peer, ...),
# so a machine that gets busier or quieter over the runs favours neither;
# dirty pages of the previous run are written out before each timed run, so
# neither pays for the other's writeback. Each pair's speed ratio is taken
# run by run and the median of those is reported with the medians.
ratio() { python3 -c "print(f'{$1 / $2:.2f}')"; }
s_ours=() s_curl=() t_ours=() t_aria=() s_ratio=() t_ratio=()
for i in $(seq "$runs"); do
  sync; s_ours+=("$(ours single "$fast")")
  sync; s_curl+=("$(curl_o "$fast")")
  sync; t_ours+=("$(ours parallel "$slow")")
  sync; t_aria+=("$(aria "$slow")")
  s_ratio+=("$(ratio "${s_curl[-1]}" "${s_ours[-1]}")")
  t_ratio+=("$(ratio "${t_aria[-1]}" "${t_ours[-1]}")")
  echo "run $i: single ${s_ours[-1]}s vs curl ${s_curl[-1]}s (${s_ratio[-1]}); throttled ${t_ours[-1]}s vs aria2c ${t_aria[-1]}s (${t_ratio[-1]})"
done
ms_ours=$(echo "${s_ours[@]}" | median)
ms_curl=$(echo "${s_curl[@]}" | median)
mt_ours=$(echo "${t_ours[@]}" | median)
mt_aria=$(echo "${t_aria[@]}" | median)
mr_s=$(echo "${s_ratio[@]}" | median)
mr_t=$(echo "${t_ratio[@]}" | median)
mbps() { python3 -c "print(f'{$size / $1:.0f} MiB/s')"; }
echo
echo "single stream : zarn $ms_ours s ($(mbps "$ms_ours")), curl -o $ms_curl s ($(mbps "$ms_curl")); zarn speed / curl speed, median of $runs pairs = $mr_s (pairs: ${s_ratio[*]})"
echo "throttled x8  : zarn $mt_ours s ($(mbps "$mt_ours")), aria2c $mt_aria s ($(mbps "$mt_aria")); zarn speed / aria2c speed, median of $runs pairs = $mr_t (pairs: ${t_ratio[*]})"
