#!/usr/bin/env bash
# How soon an order leaves: the time from the start of `velk-cli buy` to the order request
# arriving at the simulator (its request log stamps each request on arrival), on DXtrade
# (velk-sim over TLS) and on IBKR (velk-sim tws), next to the wall time of `velk-cli status`
# on the same simulators in the same run. Aims: DXtrade under 300 ms, IBKR under 30 ms.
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
address=$(grep -o '127\.0\.0\.1:[0-9]*' <<<"$sim_line")

export HOME="$work/home" SSL_CERT_FILE="$work/ca.pem"
unset VELK_DEBUG
velk_demo_config "$base_url"
dx_config="$HOME/.config/velk/config.toml"
ibkr_config="$work/ibkr.toml"
cat >"$ibkr_config" <<CONF
[broker]
broker_type = "ibkr"
base_url = ""
gateway_address = "$address"
CONF

cli="$build/cli/velk-cli"
"$cli" status >/dev/null 2>&1  # warm-up; also moves the credentials into the store
"$cli" -c "$ibkr_config" status >/dev/null 2>&1

# last_arrival LOG: the arrival time (ms since the epoch) of the last order request in LOG.
last_arrival() {
  /usr/bin/python3 - "$1" <<'PY'
import json, sys
last = None
for line in open(sys.argv[1]):
    entry = json.loads(line)
    if entry.get("target") == "/api/orders/single" or entry.get("msg_id") == 3:
        last = entry["time_ms"]
print(last)
PY
}

# run_case NAME CONFIG LOG: `runs` buys (start to arrival, start to exit) and `runs`
# statuses (start to exit), in ms, into $work/NAME.*.
run_case() {
  local name=$1 config=$2 log=$3
  for i in $(seq 1 "$runs"); do
    start=$(date +%s%N)
    "$cli" -c "$config" buy AAPL 1 >/dev/null 2>"$work/err"
    end=$(date +%s%N)
    arrival=$(last_arrival "$log")
    echo $(( arrival - start / 1000000 )) >>"$work/$name.arrival"
    echo $(( (end - start) / 1000000 )) >>"$work/$name.buy"
    start=$(date +%s%N)
    "$cli" -c "$config" status >/dev/null 2>"$work/err"
    end=$(date +%s%N)
    echo $(( (end - start) / 1000000 )) >>"$work/$name.status"
  done
}

run_case dxtrade "$dx_config" "$work/dx.jsonl"
run_case ibkr "$ibkr_config" "$work/tws.jsonl"

stats() {
  sort -n "$1" -o "$1"
  printf '%s / %s / %s' "$(head -n 1 "$1")" "$(sed -n "$(( ($(wc -l <"$1") + 1) / 2 ))p" "$1")" \
    "$(tail -n 1 "$1")"
}
echo "velk-cli buy and status, $runs runs each; min / median / max in ms"
printf '%-8s  %-26s  %-22s  %s\n' broker "buy: start to order arrival" "buy: whole run" \
  "status: whole run"
for name in dxtrade ibkr; do
  printf '%-8s  %-26s  %-22s  %s\n' "$name" "$(stats "$work/$name.arrival")" \
    "$(stats "$work/$name.buy")" "$(stats "$work/$name.status")"
done
