#!/usr/bin/env bash
# Builds the libFuzzer targets (clang 19, AddressSanitizer and UBSan) in
# build-fuzz and runs each one for SECONDS (default 600), then prints per
# target the executions, the coverage (cov: edges, ft: features) and whether
# it crashed. Exits non-zero when any target crashed; the crashing inputs are
# under build-fuzz/run/<target>/artifacts.
#
#   scripts/fuzz.sh [SECONDS]
#   FUZZ_JOBS=2       targets run side by side (default 1)
#   FUZZ_TARGETS="manifest zipcd"   a subset (default all)
#   ZARN_BUILD_LOCK=/tmp/zarn-build.lock   compile under this lock file
#   FUZZ_NO_BUILD=1   run the targets as built (another run going on)
#
# Seeds: fuzz/corpus/<target> (small files kept in the repository) and
# build-fuzz/seeds/<target>, made at run time from the examples bucket and
# from archives and programs written by scripts/fuzz-seeds.py. Each target's
# growing corpus stays in build-fuzz/run/<target>/corpus between runs.
set -euo pipefail
cd "$(dirname "$0")/.."
SECS=${1:-600}
JOBS=${FUZZ_JOBS:-1}
ALL="manifest hashfile zipcd zipingest zipindex listing config device regfile pkgref pe snapshot"
read -r -a TARGETS <<<"${FUZZ_TARGETS:-$ALL}"
BUILD=build-fuzz

if [ ! -f "$BUILD/build.ninja" ]; then
  # -O1 and line tables only: the usual fuzzing build, and a quicker compile.
  CC=clang-19 CXX=clang++-19 cmake -S . -B "$BUILD" -G Ninja -DZARN_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" >/dev/null
fi
if [ -z "${FUZZ_NO_BUILD:-}" ]; then
  ${ZARN_BUILD_LOCK:+flock "$ZARN_BUILD_LOCK"} cmake --build "$BUILD" --target fuzz_all -- -j "$(nproc)" >/dev/null
fi

python3 scripts/fuzz-seeds.py "$BUILD/seeds"

dict_of() {
  case "$1" in
    manifest | config | device | zipindex) echo fuzz/dict/json.dict ;;
    zipcd | zipingest) echo fuzz/dict/zip.dict ;;
    pe) echo fuzz/dict/pe.dict ;;
    regfile) echo fuzz/dict/regfile.dict ;;
    listing) echo fuzz/dict/listing.dict ;;
    pkgref) echo fuzz/dict/pkgref.dict ;;
  esac
}

run_one() {
  local t=$1 dir="$BUILD/run/$1" dict
  mkdir -p "$dir/corpus" "$dir/artifacts"
  rm -f "$dir/artifacts"/*
  dict=$(dict_of "$t")
  local seeds=()
  for s in "fuzz/corpus/$t" "$BUILD/seeds/$t"; do [ -d "$s" ] && seeds+=("$s"); done
  set +e
  "$BUILD/fuzz/${t}_fuzz" -max_total_time="$SECS" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$dir/artifacts/" ${dict:+-dict="$dict"} "$dir/corpus" "${seeds[@]}" >"$dir/log" 2>&1
  echo $? >"$dir/rc"
  set -e
}

running=0
for t in "${TARGETS[@]}"; do
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$JOBS" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

failed=0
printf '%-10s %12s %8s %8s %10s  %s\n' target executions cov ft exec/s result
for t in "${TARGETS[@]}"; do
  dir="$BUILD/run/$t"
  execs=$(sed -n 's/^stat::number_of_executed_units: //p' "$dir/log" | tail -1)
  done_line=$(grep -E '^#[0-9]+[[:space:]]+(DONE|INITED|pulse|NEW|REDUCE)' "$dir/log" | tail -1)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$done_line")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$done_line")
  rate=$(sed -n 's/^stat::average_exec_per_sec: //p' "$dir/log" | tail -1)
  result=ok
  if [ "$(cat "$dir/rc")" != 0 ] || compgen -G "$dir/artifacts/*" >/dev/null; then
    result="CRASH: $(ls "$dir/artifacts" | tr '\n' ' ')(see $dir/log)"
    failed=1
  fi
  printf '%-10s %12s %8s %8s %10s  %s\n' "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}" "${rate:-?}" "$result"
done
if [ "$failed" != 0 ]; then
  for t in "${TARGETS[@]}"; do
    if [ "$(cat "$BUILD/run/$t/rc")" != 0 ]; then
      grep -m3 -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error)' "$BUILD/run/$t/log" | sed "s/^/$t: /" || true
    fi
  done
  exit 1
fi
