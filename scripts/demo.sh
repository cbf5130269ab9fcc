#!/usr/bin/env bash
# Fresh machine: install dependencies, build, and run zarn on the example bucket.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
build/cli/zarn manifest check examples/bucket
