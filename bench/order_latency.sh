#!/usr/bin/env bash
# How soon an order leaves: the time from the start of `velk-cli buy` to the order request
# arriving at the simulator (its request log stamps each request on arrival), on DXtrade
# (velk-sim over TLS) and on IBKR (velk-sim tws), next to the wall time of `velk-cli status`
# on the same simulators in the same run. Aims: DXtrade under 300 ms, IBKR under 30 ms.
# Also shown: the time from the run's first request (login page; TWS handshake) to the order,
# i.e. the part spent talking to the broker, and the floor of starting velk-cli at all.
# Usage: bench/order_latency.sh [build-dir (default build/release)] [runs (default 10)]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
runs=${2:-10}
if [ -z "${VELK_BENCH_INNER:-}" ]; then
  VELK_BENCH_INNER=1 exec scripts/with-keyring.sh "$0" "$build" "$runs"
fi

# shellcheck source=scripts/sim-lib.sh
. scripts/sim-lib.sh
velk_scratch velk-bench-order
sim="$build/sim/velk-sim"
velk_start_sim_as dx "$sim" --scenario sim/scenarios/demo.toml --tls --ca-out "$work/ca.pem" \
  --record "$work/dx.jsonl"
base_url=$sim_line
velk_start_sim_as tws "$sim" tws --scenario sim/scenarios/tws_default.toml \
  --request-log "$work/tws.jsonl"

velk_bench_configs "$base_url" "$sim_line"
dx_config="$HOME/.config/velk/config.toml"

cli="$build/cli/velk-cli"
"$cli" status >/dev/null 2>&1  # warm-up; also moves the credentials into the store
"$cli" -c "$ibkr_config" status >/dev/null 2>&1

# arrival LOG SKIP: for the log entries after the first SKIP lines (one run's), the arrival
# time (ms since the epoch) of the order request, then of the first request of the run.
arrival() {
  /usr/bin/python3 - "$1" "$2" <<'PY'
import json, sys
first = order = None
with open(sys.argv[1]) as log:
    for number, line in enumerate(log):
        if number < int(sys.argv[2]):
            continue
        entry = json.loads(line)
        if entry.get("event", "request") not in ("request", "ws_upgrade"):
            continue
        if first is None:
            first = entry["time_ms"]
        if entry.get("target") == "/api/orders/single" or entry.get("msg_id") == 3:
            order = entry["time_ms"]
print(order, first)
PY
}

# run_case NAME CONFIG LOG: `runs` buys (start to arrival, first request to arrival, start to
# exit) and `runs` statuses (start to exit), in ms, into $work/NAME.*.
run_case() {
  local name=$1 config=$2 log=$3
  for i in $(seq 1 "$runs"); do
    skip=$(wc -l <"$log")
    start=$(date +%s%N)
    "$cli" -c "$config" buy AAPL 1 >/dev/null 2>"$work/err"
    end=$(date +%s%N)
    read -r order first < <(arrival "$log" "$skip")
    echo $(( order - start / 1000000 )) >>"$work/$name.arrival"
    echo $(( order - first )) >>"$work/$name.wire"
    echo $(( (end - start) / 1000000 )) >>"$work/$name.buy"
    start=$(date +%s%N)
    "$cli" -c "$config" status >/dev/null 2>"$work/err"
    end=$(date +%s%N)
    echo $(( (end - start) / 1000000 )) >>"$work/$name.status"
  done
}

# The floor under every figure: starting the process and loading its libraries, no connection.
for i in $(seq 1 "$runs"); do
  start=$(date +%s%N)
  "$cli" --version >/dev/null
  end=$(date +%s%N)
  echo $(( (end - start) / 1000000 )) >>"$work/version"
done

run_case dxtrade "$dx_config" "$work/dx.jsonl"
run_case ibkr "$ibkr_config" "$work/tws.jsonl"

stats() {
  sort -n "$1" -o "$1"
  printf '%s / %s / %s' "$(head -n 1 "$1")" "$(sed -n "$(( ($(wc -l <"$1") + 1) / 2 ))p" "$1")" \
    "$(tail -n 1 "$1")"
}
echo "velk-cli buy and status, $runs runs each; min / median / max in ms"
echo "process start and library loading alone (velk-cli --version): $(stats "$work/version")"
printf '%-8s  %-20s  %-20s  %-18s  %s\n' broker "buy: start to order" "buy: first request" \
  "buy: whole run" "status: whole run"
printf '%-8s  %-20s  %-20s  %-18s  %s\n' "" "arrival" "to order arrival" "" ""
for name in dxtrade ibkr; do
  printf '%-8s  %-20s  %-20s  %-18s  %s\n' "$name" "$(stats "$work/$name.arrival")" \
    "$(stats "$work/$name.wire")" "$(stats "$work/$name.buy")" "$(stats "$work/$name.status")"
done
