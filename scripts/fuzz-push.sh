#!/usr/bin/env bash
# Fuzzes the push decoder with libFuzzer under ASan+UBSan for a bounded time.
# Usage: scripts/fuzz-push.sh [seconds=60] [extra libFuzzer flags...]
# Builds with clang in build/push-fuzz (override with VELK_FUZZ_BUILD_DIR). New inputs go to a
# scratch directory, not the committed seed corpus; crashes land in the current directory.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
build=${VELK_FUZZ_BUILD_DIR:-$root/build/push-fuzz}
sanitize="-fsanitize=address,undefined -fno-sanitize-recover=undefined"

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS="-O1 -g -fno-omit-frame-pointer $sanitize" \
  -DCMAKE_EXE_LINKER_FLAGS="$sanitize" \
  -DVELK_LIBFUZZER=ON -DVELK_BUILD_TESTS=OFF -DVELK_BUILD_BENCH=OFF >/dev/null
ninja -C "$build" -j2 fuzz_push

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# Inputs up to 64 KB (the unit tests cover 10 MB frames); memory beyond 2 GB is a failure.
"$build/fuzz/fuzz_push" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 \
  -print_final_stats=1 "$@" "$scratch" "$root/fuzz/corpus/push"
