#!/usr/bin/env bash
# The main job on a fresh machine: install what is missing, build velk-cli and velk-sim,
# start the simulator with the demo scenario over TLS, store the demo credentials through
# the normal config path (in a private Secret Service session), and print the four reports.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${VELK_DEMO_INNER:-}" ]; then
  scripts/install-deps.sh
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$(nproc)" --target velk-cli velk-sim
  VELK_DEMO_INNER=1 exec scripts/with-keyring.sh "$0" "$@"
fi

bin=build/release
work=$(mktemp -d "${TMPDIR:-/tmp}/velk-demo.XXXXXX")
sim_pid=""
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$bin/sim/velk-sim" --scenario demo --tls --ca-out "$work/ca.pem" >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
for _ in $(seq 1 100); do
  [ -s "$work/sim.out" ] && break
  sleep 0.1
done
base_url=$(head -n 1 "$work/sim.out")
if [ -z "$base_url" ]; then
  echo "velk-sim did not start:" >&2
  cat "$work/sim.err" >&2
  exit 1
fi
export SSL_CERT_FILE="$work/ca.pem"

# The first run moves the user name and password from the file into the Secret Service
# and rewrites the file without them.
mkdir -p "$HOME/.config/velk"
cat >"$HOME/.config/velk/config.toml" <<CONF
[broker]
broker_type = "dxtrade"
base_url = "$base_url"
username = "demo"
password = "demo-password"

[account]
allow_live = false
CONF

for report in status positions orders accounts; do
  echo "\$ velk-cli $report"
  "$bin/cli/velk-cli" "$report"
  echo
done
