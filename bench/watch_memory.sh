#!/usr/bin/env bash
# `velk-cli --json watch` under a quote flood: velk-sim (DXtrade) pushing N quotes a second,
# and the TWS simulator with its tick stream, for D seconds each. Reports the documents
# written per second, the CPU time per quote pushed, and the resident set sampled every
# second (at 10 s, at the end, the peak and the growth between the two). Memory should stay
# flat. A second DXtrade pass reads the output slowly (a consumer slower than the quotes),
# which must not make it grow either: quotes are kept per symbol, the latest only.
# Usage: bench/watch_memory.sh [build-dir (default build/release)] [seconds (default 100)]
#        [quotes per second (default 10000)]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
seconds=${2:-100}
rate=${3:-10000}
if [ -z "${VELK_BENCH_INNER:-}" ]; then
  VELK_BENCH_INNER=1 exec scripts/with-keyring.sh "$0" "$build" "$seconds" "$rate"
fi

# shellcheck source=scripts/sim-lib.sh
. scripts/sim-lib.sh
velk_scratch velk-bench-watch
sim="$build/sim/velk-sim"
cli="$build/cli/velk-cli"
velk_start_sim_as dx "$sim" --scenario sim/scenarios/demo.toml --tls --ca-out "$work/ca.pem" \
  --quotes-per-second "$rate"
base_url=$sim_line
# Seven tick messages a round per symbol, three symbols: about `rate` ticks a second in all.
velk_start_sim_as tws "$sim" tws --scenario sim/scenarios/tws_default.toml \
  --ticks-per-second "$(( rate / 21 > 0 ? rate / 21 : 1 ))"

velk_bench_configs "$base_url" "$sim_line"
"$cli" status >/dev/null 2>&1  # moves the credentials into the store

# run NAME READER ARGS...: watch for $seconds with its output piped into READER, sampling
# its RSS (kB) and CPU ticks once a second into $work/NAME.samples.
run() {
  local name=$1 reader=$2
  shift 2
  "$cli" "$@" --json watch --for "$seconds" --symbols AAPL,MSFT,TSLA 2>"$work/$name.err" \
    | $reader >"$work/$name.out" &
  local pipeline=$!
  local pid=""
  for _ in $(seq 1 50); do
    pid=$(pgrep -n -f -- "$cli .*--json watch" || true)
    [ -n "$pid" ] && break
    sleep 0.1
  done
  : >"$work/$name.samples"
  while [ -n "$pid" ] && [ -r "/proc/$pid/status" ]; do
    rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null || true)
    ticks=$(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null || true)
    [ -n "$rss" ] && echo "$rss $ticks" >>"$work/$name.samples"
    sleep 1
  done
  wait "$pipeline" || true
  if [ -s "$work/$name.err" ]; then sed 's/^/  stderr: /' "$work/$name.err" | head -n 5; fi
  /usr/bin/python3 - "$name" "$work/$name.samples" "$work/$name.out" "$seconds" "$rate" \
    "$(getconf CLK_TCK)" <<'PY'
import sys
name, samples, out, seconds, rate, hz = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4]), float(sys.argv[5]), float(sys.argv[6])
rows = [l.split() for l in open(samples) if len(l.split()) == 2]
if not rows:
    print(f"{name}: no samples"); sys.exit()
rss = [int(r[0]) for r in rows]
cpu = int(rows[-1][1]) / hz
lines = sum(1 for _ in open(out, errors="replace"))
at10 = rss[min(9, len(rss) - 1)]
print(f"{name}: {lines / seconds:,.0f} documents/s written, CPU {cpu:.1f} s "
      f"({cpu / (rate * seconds) * 1e6:.2f} us per quote pushed at {rate:,.0f}/s), "
      f"RSS at 10 s {at10} kB, at the end {rss[-1]} kB, peak {max(rss)} kB, "
      f"growth 10 s -> end {rss[-1] - at10:+d} kB")
PY
}

slow_reader() { while IFS= read -r line; do printf '%s\n' "$line"; sleep 0.005; done; }

run dxtrade cat
run dxtrade-slow-reader slow_reader
run ibkr cat -c "$ibkr_config"
