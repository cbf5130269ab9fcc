#!/usr/bin/env bash
# Fresh machine: install dependencies, build, and show zarn's main job on a
# small local example, without the internet: a bucket in a git repository,
# payloads made here and served by a loopback web server this script starts
# and stops, and a temporary HOME. Two packages are installed (one pulls in
# a dependency), run through their shims, listed, a third from the example
# bucket comes in two archives, one is updated to a newer version published
# into the bucket, and everything is uninstalled.
# Nothing outside the temporary folder is touched.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "${ZARN_DEMO_SKIP_DEPS:-}" = 1 ] || scripts/install-deps.sh
[ "${ZARN_DEMO_SKIP_DEPS:-}" = 1 ] || scripts/build.sh
zarn_bin="$(realpath build/cli/zarn)"

demo="$(mktemp -d "${TMPDIR:-/tmp}/zarn-demo.XXXXXX")"
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  rm -rf "$demo"
}
trap cleanup EXIT
mkdir -p "$demo/www" "$demo/bucket/bucket" "$demo/home" "$demo/payload"

# Each step is shown as a user would type it.
zarn() {
  printf '\n$ zarn %s\n' "$*"
  "$zarn_bin" "$@"
}
say() { printf '\n# %s\n' "$*"; }

# A zip in www/ holding the files given as name=content pairs.
make_zip() {
  local zip="$1" dir="$demo/payload/${1%.zip}"
  shift
  mkdir -p "$dir"
  for pair in "$@"; do
    printf '%s' "${pair#*=}" >"$dir/${pair%%=*}"
    case "${pair%%=*}" in *.sh) chmod +x "$dir/${pair%%=*}" ;; esac
  done
  (cd "$dir" && 7zz a -tzip "$demo/www/$zip" . >/dev/null)
}
sha() { sha256sum "$demo/www/$1" | cut -d' ' -f1; }

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
base="http://127.0.0.1:$port"

# The payloads: a greeting library, a command that uses it, and a banner tool.
make_zip libgreet-1.0.zip "greeting.txt=Hello"
make_zip hello-1.0.zip "hello.sh=#!/bin/sh
echo \"\$(cat \"\$HOME/.zarn/apps/libgreet/current/greeting.txt\"), \${1:-world}! (hello 1.0)\"
"
make_zip hello-2.0.zip "hello.sh=#!/bin/sh
echo \"\$(cat \"\$HOME/.zarn/apps/libgreet/current/greeting.txt\"), \${1:-world}! (hello 2.0)\"
"
make_zip banner-1.0.zip "banner.sh=#!/bin/sh
echo \"*** \$* ***\"
"
# pairtool, from the example bucket: its command and its word list come in
# two archives, and the command's path is written the Windows way.
mkdir -p "$demo/payload/pairtool-bin/pairtool-1.0/bin/x64" "$demo/payload/pairtool-data/share"
printf '#!/bin/sh\necho "pairtool pairs: $(cat "$HOME/.zarn/apps/pairtool/current/share/words.txt")"\n' \
  >"$demo/payload/pairtool-bin/pairtool-1.0/bin/x64/pairtool.sh"
chmod +x "$demo/payload/pairtool-bin/pairtool-1.0/bin/x64/pairtool.sh"
printf 'salt+pepper' >"$demo/payload/pairtool-data/share/words.txt"
(cd "$demo/payload/pairtool-bin" && 7zz a -tzip "$demo/www/pairtool-1.0-bin.zip" . >/dev/null)
(cd "$demo/payload/pairtool-data" && 7zz a -tzip "$demo/www/pairtool-1.0-data.zip" . >/dev/null)

python3 -m http.server "$port" --bind 127.0.0.1 --directory "$demo/www" >/dev/null 2>&1 &
server=$!
for _ in $(seq 50); do curl -sf -o /dev/null "$base/libgreet-1.0.zip" && break; sleep 0.1; done

manifest() {  # name version description extra-json
  cat >"$demo/bucket/bucket/$1.json" <<JSON
{
  "version": "$2",
  "description": "$3",
  "url": "$base/$1-$2.zip",
  "hash": "$(sha "$1-$2.zip")"$4
}
JSON
}
commit() {
  git -C "$demo/bucket" -c user.name=demo -c user.email=demo@localhost add -A
  git -C "$demo/bucket" -c user.name=demo -c user.email=demo@localhost commit -qm "$1"
}
manifest libgreet 1.0 "Greetings for hello" ""
manifest hello 1.0 "Says hello" ', "depends": ["demo/libgreet"], "bin": [["hello.sh", "hello"]]'
manifest banner 1.0 "Prints a banner" ', "bin": [["banner.sh", "banner"]]'
# The example manifest as it is, its downloads pointed at this server.
python3 - "examples/bucket/bucket/pairtool.json" "$demo/bucket/bucket/pairtool.json" "$base" \
  "$(sha pairtool-1.0-bin.zip)" "$(sha pairtool-1.0-data.zip)" <<'PY'
import json, sys
src, dst, base, bin_hash, data_hash = sys.argv[1:]
m = json.load(open(src))
m["url"] = [f"{base}/pairtool-1.0-bin.zip", f"{base}/pairtool-1.0-data.zip"]
m["hash"] = [bin_hash, data_hash]
json.dump(m, open(dst, "w"), indent=4)
PY
git -C "$demo/bucket" init -q -b main
commit "hello, libgreet, banner and pairtool 1.0"

export HOME="$demo/home"
"$zarn_bin" manifest check "$demo/bucket/bucket" >/dev/null
say "A bucket is a git repository of manifests; this one lives in $demo/bucket."
zarn bucket add demo "$demo/bucket"
zarn search hello
zarn install demo/hello demo/banner
say "Installed commands are shims in ~/.zarn/shims."
printf '\n$ hello zarn\n'
"$HOME/.zarn/shims/hello" zarn
printf '\n$ banner installed by zarn\n'
"$HOME/.zarn/shims/banner" installed by zarn
zarn list

say "pairtool unpacks both of its archives; its command comes from the 64bit block."
zarn install demo/pairtool
printf '\n$ pairtool\n'
"$HOME/.zarn/shims/pairtool"

say "The bucket gains hello 2.0."
manifest hello 2.0 "Says hello" ', "depends": ["demo/libgreet"], "bin": [["hello.sh", "hello"]]'
commit "hello 2.0"
zarn update hello --bucket-refresh
printf '\n$ hello zarn\n'
"$HOME/.zarn/shims/hello" zarn
zarn versions hello
say "Uninstalling the active version falls back to the one kept beside it."
zarn uninstall hello
zarn list
zarn uninstall hello banner libgreet pairtool
zarn list
printf '\nDemo finished: zarn installed, ran, updated and removed packages from a local bucket.\n'
