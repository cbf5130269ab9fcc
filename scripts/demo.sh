#!/usr/bin/env bash
# Fresh machine: install dependencies, build, and do zarn's main job on a
# small local example: a bucket in a git repository, a package served by a
# loopback web server, installed into a temporary HOME and run through its
# shim. Nothing outside the temporary folder is touched.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "${ZARN_DEMO_SKIP_DEPS:-}" = 1 ] || scripts/install-deps.sh
[ "${ZARN_DEMO_SKIP_DEPS:-}" = 1 ] || scripts/build.sh
zarn="$(realpath build/cli/zarn)"
"$zarn" manifest check examples/bucket

demo="$(mktemp -d "${TMPDIR:-/tmp}/zarn-demo.XXXXXX")"
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  rm -rf "$demo"
}
trap cleanup EXIT

# The package: a zip holding one command.
mkdir -p "$demo/payload/hello-1.0" "$demo/www" "$demo/bucket/bucket" "$demo/home"
printf '#!/bin/sh\necho "Hello from an app zarn installed (args: $*)"\n' >"$demo/payload/hello-1.0/hello.sh"
chmod +x "$demo/payload/hello-1.0/hello.sh"
(cd "$demo/payload" && 7zz a -tzip "$demo/www/hello-1.0.zip" hello-1.0 >/dev/null)

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$demo/www" >/dev/null 2>&1 &
server=$!
for _ in $(seq 50); do curl -sf -o /dev/null "http://127.0.0.1:$port/hello-1.0.zip" && break; sleep 0.1; done

# The bucket: a git repository with one manifest.
cat >"$demo/bucket/bucket/hello.json" <<JSON
{
  "version": "1.0",
  "description": "Says hello",
  "url": "http://127.0.0.1:$port/hello-1.0.zip",
  "hash": "$(sha256sum "$demo/www/hello-1.0.zip" | cut -d' ' -f1)",
  "extract_dir": "hello-1.0",
  "bin": [["hello.sh", "hello"]]
}
JSON
git -C "$demo/bucket" init -q -b main
git -C "$demo/bucket" -c user.name=demo -c user.email=demo@localhost add -A
git -C "$demo/bucket" -c user.name=demo -c user.email=demo@localhost commit -qm "hello 1.0"

export HOME="$demo/home"
set -x
"$zarn" bucket add demo "$demo/bucket"
"$zarn" search hello
"$zarn" install demo/hello
"$HOME/.zarn/shims/hello" world
"$zarn" install demo/hello
"$zarn" cache list
