#!/usr/bin/env bash
# Our TWS client (bench_tws) and @stoqey/ib run the same snapshot sequence (connect, managed
# accounts, positions, open orders, account summary, disconnect) against one `velk-sim tws`,
# alternating round by round, and the mean time per sequence of each is compared.
#   bench/tws_vs_node.sh <build dir> [iterations per round = 100] [rounds = 3]
# The build dir needs velk-sim and bench_tws (ideally a Release build).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:?usage: $0 <build dir> [iterations] [rounds]}"
iters="${2:-100}"
rounds="${3:-3}"
sim_bin="$build/sim/velk-sim"
bench_bin="$build/bench/bench_tws"
for f in "$sim_bin" "$bench_bin"; do [ -x "$f" ] || { echo "missing $f" >&2; exit 1; }; done
command -v node >/dev/null 2>&1 || { echo "node is required" >&2; exit 1; }
"$root/tests/interop/setup.sh"

work="$(mktemp -d)"
sim_pid=""
cleanup() { [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
"$sim_bin" tws --scenario "$root/sim/scenarios/tws_default.toml" >"$work/sim.out" 2>&1 &
sim_pid=$!
port=""
for _ in $(seq 100); do
  port="$(sed -n 's/.*127\.0\.0\.1:\([0-9][0-9]*\).*/\1/p' "$work/sim.out" | head -n1)"
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "simulator did not start: $(cat "$work/sim.out")" >&2; exit 1; }

json_field() { node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>{const j=JSON.parse(s);console.log(eval("j."+process.argv[1]))})' "$1"; }

# @stoqey/ib paces requests at 40/s by default; the unpaced run shows its decoding and event
# handling alone.
ours=()
paced=()
unpaced=()
for r in $(seq "$rounds"); do
  o="$(VELK_TWS_PORT="$port" VELK_TWS_ITERATIONS="$iters" "$bench_bin" \
        --benchmark_filter='^BM_TwsSnapshotSequence' --benchmark_format=json 2>/dev/null |
       json_field 'benchmarks[0].real_time')"
  p="$(node "$root/tests/interop/bench_stoqey.mjs" "$port" "$iters" $((10000 + 2 * r * iters)) |
       json_field 'mean_ms')"
  u="$(node "$root/tests/interop/bench_stoqey.mjs" "$port" "$iters" \
         $((10000 + (2 * r + 1) * iters)) 100000 | json_field 'mean_ms')"
  printf 'round %d: velk %.3f ms, @stoqey/ib %.3f ms (default pacing), %.3f ms (unpaced)\n' \
    "$r" "$o" "$p" "$u"
  ours+=("$o")
  paced+=("$p")
  unpaced+=("$u")
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
mo="$(median "${ours[@]}")"
mp="$(median "${paced[@]}")"
mu="$(median "${unpaced[@]}")"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a / b}'; }
printf 'median of %d rounds x %d sequences (mean ms per sequence):\n' "$rounds" "$iters"
printf '  velk %.3f | @stoqey/ib default pacing %.3f (ratio %s) | unpaced %.3f (ratio %s)\n' \
  "$mo" "$mp" "$(ratio "$mo" "$mp")" "$mu" "$(ratio "$mo" "$mu")"
