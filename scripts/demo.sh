#!/usr/bin/env bash
# The main job on a fresh machine: install what is missing, build velk-cli and velk-sim,
# start the simulator with the demo scenario over TLS, store the demo credentials through
# the normal config path (in a private Secret Service session), and print the four reports.
# `scripts/demo.sh tui` opens the trading screen on the demo's paper account instead.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${VELK_DEMO_INNER:-}" ]; then
  scripts/install-deps.sh
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$(nproc)" --target velk-cli velk-sim
  VELK_DEMO_INNER=1 exec scripts/with-keyring.sh "$0" "$@"
fi

# shellcheck source=scripts/sim-lib.sh
. scripts/sim-lib.sh
bin=build/release
velk_scratch velk-demo
velk_start_sim "$bin/sim/velk-sim" --scenario demo --tls --ca-out "$work/ca.pem"
export SSL_CERT_FILE="$work/ca.pem"
velk_demo_config "$sim_line"

if [ "${1:-}" = tui ]; then
  "$bin/cli/velk-cli" tui
  exit
fi

for report in status positions orders accounts; do
  echo "\$ velk-cli $report"
  "$bin/cli/velk-cli" "$report"
  echo
done
