#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under ASan+UBSan and runs one or all of them for a
# number of executions, each on a scratch copy of its committed corpus, one after another.
# Usage: scripts/fuzz.sh [TARGET|all] [RUNS=1000000] [extra libFuzzer flags...]
#   TARGET is a fuzz/fuzz_TARGET.cpp: push, tws, config, cookies, login, redirect, body,
#   answers.
# Build in build/fuzz (VELK_FUZZ_BUILD_DIR overrides). Findings (crash-*, leak-*, oom-*,
# timeout-*) land in build/fuzz/findings/TARGET/, which each run empties first; the log
# beside it. VELK_FUZZ_KEEP=DIR keeps each grown corpus in DIR/TARGET, to be minimised
# into the committed one with -merge=1. Exits 1 when any run found something.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
which=${1:-all}
runs=${2:-1000000}
shift $(($# < 2 ? $# : 2))
build=${VELK_FUZZ_BUILD_DIR:-$root/build/fuzz}
sanitize="-fsanitize=address,undefined -fno-sanitize-recover=undefined"

targets=()
for src in "$root"/fuzz/fuzz_*.cpp; do
  name=$(basename "$src" .cpp)
  name=${name#fuzz_}
  if [[ $which == all || $which == "$name" ]]; then targets+=("$name"); fi
done
if ((${#targets[@]} == 0)); then
  echo "no fuzz target named '$which'" >&2
  exit 2
fi

# fuzzer-no-link instruments the libraries too, so libFuzzer sees the decoders' branches
# and not only the target's own.
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS="-O2 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link $sanitize" \
  -DCMAKE_EXE_LINKER_FLAGS="$sanitize" \
  -DVELK_LIBFUZZER=ON -DVELK_BUILD_TESTS=OFF -DVELK_BUILD_BENCH=OFF >/dev/null
ninja -C "$build" -j2 "${targets[@]/#/fuzz_}"

stat_of() { sed -n "s/^stat::$1: *//p" "$2" | tail -n 1; }

failed=0
for t in "${targets[@]}"; do
  findings=$build/findings/$t
  log=$build/findings/$t.log
  rm -rf "$findings"
  mkdir -p "$findings"
  if [[ -n ${VELK_FUZZ_KEEP:-} ]]; then
    work=$VELK_FUZZ_KEEP/$t
    mkdir -p "$work"
  else
    work=$(mktemp -d)
  fi
  cp -r "$root/fuzz/corpus/$t/." "$work/"
  started=$SECONDS
  status=0
  # libFuzzer's default input size: 4 KB, or the largest input of the corpus. Enough for a
  # compressed body to pass its bound many times over; the push unit tests cover 10 MB frames.
  nice -n 10 "$build/fuzz/fuzz_$t" -runs="$runs" -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings/" "$@" "$work" >"$log" 2>&1 || status=$?
  [[ -n ${VELK_FUZZ_KEEP:-} ]] || rm -rf "$work"
  found=$(find "$findings" -type f | wc -l)
  printf '%-9s executions %s  exec/s %s  new inputs %s  seconds %d  findings %d\n' "$t" \
    "$(stat_of number_of_executed_units "$log")" "$(stat_of average_exec_per_sec "$log")" \
    "$(stat_of new_units_added "$log")" $((SECONDS - started)) "$found"
  if ((status != 0 || found > 0)); then
    failed=1
    echo "  exit status $status; see $log and $findings/" >&2
    grep -m 3 -E 'ERROR: |runtime error|SUMMARY' "$log" | sed 's/^/  /' >&2 || true
  fi
done
exit "$failed"
