#!/usr/bin/env bash
# zarn install as whole processes against peers, in the same run:
#   big zip (FILES small files) from a loopback nginx:
#       zarn install (fresh root)          vs  curl -o + 7zz x of the same file
#   the same package again from the store (version folder removed, so the
#   cache entry is relinked, nothing downloaded):
#       zarn install                       vs  cp -al of the installed tree
#   a small package (one file in a zip), cold:
#       zarn install (fresh root)          vs  curl -o + 7zz x
# Alternating pairs; prints each pair's median times and the median ratio.
# Usage: bench/install_bench.sh [BUILD_DIR] [FILES] [RUNS]
# Run it through the build lock so nothing competes:
#   flock /tmp/zarn-build.lock bench/install_bench.sh build 10000 7
# Needs: nginx-light, curl, 7zip, git (Debian packages).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
files="${2:-10000}"
runs="${3:-5}"
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" -j2 zarn shim >/dev/null
zarn="$(realpath "$build/cli/zarn")"

work="$(mktemp -d "${TMPDIR:-/tmp}/zarn-instbench.XXXXXX")"
nginx_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# ---- payloads --------------------------------------------------------------------
mkdir -p "$work/www" "$work/tmp" "$work/src/big" "$work/src/small"
python3 - "$work/src/big" "$files" <<'PY'
import os, random, sys
root, n = sys.argv[1], int(sys.argv[2])
random.seed(7)
words = [''.join(random.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(8)) for _ in range(500)]
for i in range(n):
    d = os.path.join(root, f"pkg/dir{i // 100:03d}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"file{i:05d}.txt"), "w") as f:
        f.write(' '.join(random.choice(words) for _ in range(random.randint(50, 400))))
PY
printf '#!/bin/sh\necho small\n' >"$work/src/small/small.sh"
chmod +x "$work/src/small/small.sh"
(cd "$work/src/big" && 7zz a -tzip -mx=5 "$work/www/big.zip" pkg >/dev/null)
(cd "$work/src/small" && 7zz a -tzip "$work/www/small.zip" small.sh >/dev/null)
chmod -R a+rX "$work"

# ---- server ----------------------------------------------------------------------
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
  server { listen 127.0.0.1:$port; root $work/www; }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!
for _ in $(seq 50); do curl -sf -o /dev/null -r 0-0 "http://127.0.0.1:$port/big.zip" && break; sleep 0.1; done

# ---- bucket and a root that knows it ------------------------------------------------
export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=b GIT_AUTHOR_EMAIL=b@b GIT_COMMITTER_NAME=b GIT_COMMITTER_EMAIL=b@b
mkdir -p "$work/bucket/bucket"
big_hash="$(sha256sum "$work/www/big.zip" | cut -d' ' -f1)"
small_hash="$(sha256sum "$work/www/small.zip" | cut -d' ' -f1)"
cat >"$work/bucket/bucket/big.json" <<JSON
{"version": "1.0", "url": "http://127.0.0.1:$port/big.zip", "hash": "$big_hash", "extract_dir": "pkg"}
JSON
cat >"$work/bucket/bucket/small.json" <<JSON
{"version": "1.0", "url": "http://127.0.0.1:$port/small.zip", "hash": "$small_hash", "bin": "small.sh"}
JSON
git -C "$work/bucket" init -q -b main && git -C "$work/bucket" add -A && git -C "$work/bucket" commit -qm bench
mkdir -p "$work/template"
HOME="$work/template" "$zarn" bucket add main "$work/bucket" >/dev/null 2>&1
HOME="$work/template" "$zarn" search small >/dev/null 2>&1  # the catalog snapshot, as a used root has it

now() { date +%s.%N; }
elapsed() { python3 -c "print(f'{$2 - $1:.4f}')"; }
median() { tr ' ' '\n' | sed '/^$/d' | sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
fresh_home() { rm -rf "$work/home"; cp -a "$work/template" "$work/home"; sync; }

zarn_install() {  # package
  local t0 t1
  t0=$(now)
  HOME="$work/home" "$zarn" install "$1" >/dev/null 2>"$work/zarn.err" || { cat "$work/zarn.err" >&2; exit 1; }
  t1=$(now)
  elapsed "$t0" "$t1"
}
curl_7z() {  # file
  rm -rf "$work/peer"
  mkdir -p "$work/peer"
  local t0 t1
  t0=$(now)
  curl -s -o "$work/peer/$1" "http://127.0.0.1:$port/$1"
  7zz x -y -o"$work/peer/out" "$work/peer/$1" >/dev/null
  t1=$(now)
  elapsed "$t0" "$t1"
}

pairs() {  # label, ours-fn, peer-fn (each prints seconds)
  local label="$1" ours="$2" peer="$3" a=() b=() r=()
  for _ in $(seq "$runs"); do
    local x y
    x="$($ours)"
    y="$($peer)"
    a+=("$x")
    b+=("$y")
    r+=("$(python3 -c "print(f'{$x / $y:.3f}')")")
  done
  printf '%-44s zarn %7.1f ms   peer %7.1f ms   ratio %.2fx\n' "$label" \
    "$(python3 -c "print($(echo "${a[@]}" | median) * 1000)")" \
    "$(python3 -c "print($(echo "${b[@]}" | median) * 1000)")" \
    "$(echo "${r[@]}" | median)"
}

big_first() { fresh_home; zarn_install big; }
big_peer() { curl_7z big.zip; }
big_again() {
  # The version folder and its `current` go; the cache entry and the store stay.
  rm -rf "$work/home/.zarn/apps/big"
  sync
  zarn_install big
}
cp_al() {
  rm -rf "$work/copy"
  local t0 t1
  t0=$(now)
  cp -al "$work/installed" "$work/copy"
  t1=$(now)
  elapsed "$t0" "$t1"
}
small_first() { fresh_home; zarn_install small; }
small_peer() { curl_7z small.zip; }

echo "files in the big zip: $files; zip size: $(du -h "$work/www/big.zip" | cut -f1); runs: $runs"
pairs "install ${files}-file zip / curl -o + 7zz x" big_first big_peer
# A root with the big package installed, for the store reinstall.
fresh_home
zarn_install big >/dev/null
cp -a "$work/home/.zarn/apps/big/1.0" "$work/installed"
pairs "reinstall from the store / cp -al" big_again cp_al
pairs "cold install, small zip / curl -o + 7zz x" small_first small_peer
