#!/usr/bin/env bash
# Start-up and footprint of velk-cli against a floor: a minimal C++ program built here with
# the system compiler. In one run, round by round side by side: the floor, `velk-cli
# --version`, `status` on IBKR (velk-sim tws) and `status` on DXtrade (velk-sim over TLS,
# its fixed 5 s of waits taken off), each one's wall time as a multiple of the floor's and
# its peak resident set. Aims: --version at most 5 ms and 2x the floor, IBKR status at most
# 10 ms and 4x the floor, DXtrade status at most 20 ms beyond its waits; peak RSS at most
# 8 MB (IBKR) and 12 MB (DXtrade).
# With a second build directory (another checkout's release build), its velk-cli runs in
# the same rounds too, for a before and after.
# Usage: bench/startup.sh [build-dir (default build/release)] [rounds (default 7)]
#        [build-dir to compare with]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
rounds=${2:-7}
other=${3:-}
if [ -z "${VELK_BENCH_INNER:-}" ]; then
  VELK_BENCH_INNER=1 exec scripts/with-keyring.sh "$0" "$build" "$rounds" "$other"
fi

# shellcheck source=scripts/sim-lib.sh
. scripts/sim-lib.sh
velk_scratch velk-bench-startup
printf '#include <cstdio>\nint main() { std::puts("velk"); }\n' >"$work/floor.cpp"
c++ -O2 -o "$work/floor" "$work/floor.cpp"
# Static and tiny: a child's peak RSS counts what its parent had mapped when it forked.
cc -O2 -static -o "$work/spawn" bench/spawn.c

sim="$build/sim/velk-sim"
velk_start_sim_as dx "$sim" --scenario sim/scenarios/demo.toml --tls --ca-out "$work/ca.pem"
base_url=$sim_line
velk_start_sim_as tws "$sim" tws --scenario sim/scenarios/tws_default.toml

velk_bench_configs "$base_url" "$sim_line"

cli="$PWD/$build/cli/velk-cli"
"$cli" status >/dev/null 2>&1  # warm-up; also moves the credentials into the store
"$cli" -c "$ibkr_config" status >/dev/null 2>&1

cases=("floor (minimal C++)=$work/floor" "velk-cli --version=$cli --version"
  "IBKR status=$cli -c $ibkr_config status" "-5000:DXtrade status-5s=$cli status")
if [ -n "$other" ]; then
  before=$(cd "$other" && pwd)/cli/velk-cli
  "$before" status >/dev/null 2>&1
  cases+=("compared: --version=$before --version"
    "compared: IBKR status=$before -c $ibkr_config status"
    "-5000:compared: DXtrade-5s=$before status")
fi
echo "velk-cli start-up, $rounds rounds side by side ($(nproc) cores)"
/usr/bin/python3 bench/spawn_stats.py "$work/spawn" "$rounds" "${cases[@]}"
