# Sourced by the scripts that run velk-sim (the demo and the benchmarks): a scratch directory
# and a simulator process, both gone when the script exits.

# velk_scratch NAME: a new scratch directory in $work, removed on exit with the simulators.
velk_scratch() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  sim_pid=""
  sim_pids=""
  trap velk_cleanup EXIT
}

velk_cleanup() {
  for pid in $sim_pids; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}

# velk_start_sim COMMAND...: starts the simulator with its output in $work/sim.out and
# $work/sim.err, waits up to 10 s for its first line and leaves it in $sim_line.
velk_start_sim() { velk_start_sim_as sim "$@"; }

# velk_start_sim_as TAG COMMAND...: the same with the output in $work/TAG.out and
# $work/TAG.err, so one script can run several simulators.
velk_start_sim_as() {
  local tag=$1
  shift
  "$@" >"$work/$tag.out" 2>"$work/$tag.err" &
  sim_pid=$!
  sim_pids="$sim_pids $sim_pid"
  for _ in $(seq 1 100); do
    [ -s "$work/$tag.out" ] && break
    sleep 0.1
  done
  sim_line=$(head -n 1 "$work/$tag.out")
  if [ -z "$sim_line" ]; then
    echo "velk-sim did not start:" >&2
    cat "$work/$tag.err" >&2
    exit 1
  fi
}

# velk_demo_config BASE_URL: a DXtrade config for the demo user in $HOME. The first run of
# velk-cli moves the user name and password into the Secret Service and rewrites the file.
velk_demo_config() {
  mkdir -p "$HOME/.config/velk"
  cat >"$HOME/.config/velk/config.toml" <<CONF
[broker]
broker_type = "dxtrade"
base_url = "$1"
username = "demo"
password = "demo-password"

[account]
allow_live = false
CONF
}

# velk_bench_configs BASE_URL TWS_LINE: a scratch HOME trusting $work/ca.pem, with the demo
# DXtrade config for BASE_URL, and an IBKR config in $ibkr_config for the TWS simulator whose
# first line is TWS_LINE; no diagnostic lines.
velk_bench_configs() {
  export HOME="$work/home" SSL_CERT_FILE="$work/ca.pem"
  unset VELK_DEBUG
  velk_demo_config "$1"
  ibkr_config="$work/ibkr.toml"
  cat >"$ibkr_config" <<CONF
[broker]
broker_type = "ibkr"
base_url = ""
gateway_address = "$(grep -o '127\.0\.0\.1:[0-9]*' <<<"$2")"
CONF
}
