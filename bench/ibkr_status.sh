#!/usr/bin/env bash
# Cost of one `velk-cli status` on IBKR against the TWS simulator: wall time of the whole
# process (connect, handshake, managed accounts, three snapshots, two subscriptions, report)
# and its peak resident memory. The IBKR road has no fixed waits, so nothing is subtracted.
# Usage: bench/ibkr_status.sh [build-dir (default build/release)] [runs (default 20)]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
runs=${2:-20}

# shellcheck source=scripts/sim-lib.sh
. scripts/sim-lib.sh
velk_scratch velk-bench-ibkr
velk_start_sim "$build/sim/velk-sim" tws --scenario sim/scenarios/tws_default.toml --port 0
address=$(grep -o '127\.0\.0\.1:[0-9]*' <<<"$sim_line")
[ -n "$address" ] || { cat "$work/sim.err" >&2; exit 1; }

export HOME="$work/home"
unset VELK_DEBUG
mkdir -p "$HOME/.config/velk"
cat >"$HOME/.config/velk/config.toml" <<CONF
[broker]
broker_type = "ibkr"
base_url = ""
gateway_address = "$address"
CONF

cli="$build/cli/velk-cli"
"$cli" status >/dev/null 2>&1  # warm-up (page cache, simulator threads)

for i in $(seq 1 "$runs"); do
  start=$(date +%s%N)
  /usr/bin/time -f "%M" -o "$work/rss.$i" "$cli" status >/dev/null 2>"$work/err.$i"
  end=$(date +%s%N)
  echo $(( (end - start) / 1000 )) >>"$work/wall"
  tail -n 1 "$work/rss.$i" >>"$work/rss"
done

sort -n "$work/wall" -o "$work/wall"
sort -n "$work/rss" -o "$work/rss"
median() { sed -n "$(( ($(wc -l <"$1") + 1) / 2 ))p" "$1"; }
ms() { awk '{ printf "%.1f", $1 / 1000 }' <<<"$1"; }
echo "velk-cli status (IBKR), $runs runs against velk-sim tws at $address"
echo "wall time (ms): min $(ms "$(head -n 1 "$work/wall")") median $(ms "$(median "$work/wall")")" \
  "max $(ms "$(tail -n 1 "$work/wall")")"
echo "peak RSS (KB): min $(head -n 1 "$work/rss") median $(median "$work/rss")" \
  "max $(tail -n 1 "$work/rss")"
