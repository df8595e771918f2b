#!/usr/bin/env bash
# Cost of one `velk-cli status` on DXtrade against velk-sim over TLS: wall time minus the
# fixed waits of connect (3 s collection after the account list, 2 s after the account
# switch), and peak resident memory.
# Usage: bench/dxtrade_connect.sh [build-dir (default build/release)] [runs (default 10)]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
runs=${2:-10}
if [ -z "${VELK_BENCH_INNER:-}" ]; then
  VELK_BENCH_INNER=1 exec scripts/with-keyring.sh "$0" "$build" "$runs"
fi

# shellcheck source=scripts/sim-lib.sh
. scripts/sim-lib.sh
velk_scratch velk-bench
velk_start_sim "$build/sim/velk-sim" --scenario sim/scenarios/demo.toml --tls \
  --ca-out "$work/ca.pem"
base_url=$sim_line

export HOME="$work/home" SSL_CERT_FILE="$work/ca.pem"
unset VELK_DEBUG
velk_demo_config "$base_url"

cli="$build/cli/velk-cli"
"$cli" status >/dev/null 2>&1  # warm-up; also moves the credentials into the store

fixed_ms=5000
for i in $(seq 1 "$runs"); do
  start=$(date +%s%N)
  /usr/bin/time -f "%M" -o "$work/rss.$i" "$cli" status >/dev/null 2>"$work/err.$i"
  end=$(date +%s%N)
  echo $(( (end - start) / 1000000 - fixed_ms )) >>"$work/overhead"
  tail -n 1 "$work/rss.$i" >>"$work/rss"
done

sort -n "$work/overhead" -o "$work/overhead"
sort -n "$work/rss" -o "$work/rss"
median() { sed -n "$(( ($(wc -l <"$1") + 1) / 2 ))p" "$1"; }
echo "velk-cli status, $runs runs against $base_url"
echo "overhead beyond the fixed 5 s (ms): min $(head -n 1 "$work/overhead")" \
  "median $(median "$work/overhead") max $(tail -n 1 "$work/overhead")"
echo "peak RSS (KB): min $(head -n 1 "$work/rss") median $(median "$work/rss")" \
  "max $(tail -n 1 "$work/rss")"
