#!/usr/bin/env bash
# `velk-cli tui` measured in a real terminal (tmux) against the simulators, in one run:
#  1. key to order: the program's own time from a key arriving to the order request handed
#     to the connection, and to the broker's answer, from its "[tui]" debug-log lines; K
#     presses of the default Shift+! (a LIMIT BUY of 1) on each broker's paper account;
#  2. idle: the share of a core used over S seconds while nothing changes (DXtrade with
#     quotes standing still), at the default refresh of 100 ms;
#  3. a quote flood: velk-sim pushing R quotes a second for S seconds: redraws a second
#     (the refresh allows 10), the share of a core, and the time from a key arriving to
#     the screen showing what it did ("?" opens and closes the help, twice a second); next
#     to it, `velk-cli watch --symbols` on the same stream (the same live session and quotes,
#     printed as lines instead of a screen), so receiving the quotes shows apart.
# Usage: bench/tui.sh [build-dir (default build/release)] [keys (default 50)]
#        [seconds (default 10)] [quotes per second (default 10000)]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
keys=${2:-50}
seconds=${3:-10}
rate=${4:-10000}
if [ -z "${VELK_BENCH_INNER:-}" ]; then
  VELK_BENCH_INNER=1 exec scripts/with-keyring.sh "$0" "$build" "$keys" "$seconds" "$rate"
fi

# shellcheck source=scripts/sim-lib.sh
. scripts/sim-lib.sh
velk_scratch velk-bench-tui
sim="$build/sim/velk-sim"
cli="$(cd "$build/cli" && pwd)/velk-cli"
sed 's/^interval_ms = .*/interval_ms = 0/' sim/scenarios/demo.toml >"$work/still.toml"
velk_start_sim_as dx "$sim" --scenario "$work/still.toml" --tls --ca-out "$work/ca.pem"
dx_url=$sim_line
velk_start_sim_as flood "$sim" --scenario sim/scenarios/demo.toml --tls --ca-out "$work/ca2.pem" \
  --quotes-per-second "$rate"
flood_url=$sim_line
# Both DXtrade simulators must be trusted: one bundle of both CAs.
cat "$work/ca2.pem" >>"$work/ca.pem"
velk_start_sim_as tws "$sim" tws --scenario sim/scenarios/tws_default.toml --ticks-per-second 0

velk_bench_configs "$dx_url" "$sim_line"
"$cli" status >/dev/null 2>&1  # moves the credentials into the store
sed "s|$dx_url|$flood_url|" "$HOME/.config/velk/config.toml" >"$work/flood.toml"
cp "$HOME/.config/velk/config.toml" "$work/dx.toml"
[ "$ibkr_config" = "$work/ibkr.toml" ] || cp "$ibkr_config" "$work/ibkr.toml"
# with_log NAME: $work/NAME.toml writes the screen's lines to $work/NAME.log.
with_log() {
  local file="$work/$1.toml" line="debug_log = \"$work/$1.log\""
  if grep -q '^\[tui\]' "$file"; then
    sed -i "/^\[tui\]/a $line" "$file"
  else
    printf '\n[tui]\n%s\n' "$line" >>"$file"
  fi
}
for name in dx flood ibkr; do with_log "$name"; done


tmux_() { tmux -S "$work/tmux.sock" -f /dev/null "$@"; }
# The tmux server goes with the simulators, also when a step fails.
trap 'tmux_ kill-server 2>/dev/null || true; velk_cleanup' EXIT
screen_() { tmux_ capture-pane -p -t velk; }
# start CONFIG: velk-cli tui in a 120x40 pane; waits for the quotes; leaves the pid in $pid.
start() {
  # The pane stays after velk-cli ends, so what it said is there to show.
  # The server keeps the descriptors it starts with: none of this script's.
  tmux_ new-session -d -s velk -x 120 -y 40 "exec '$cli' -c '$1' tui" \; \
    set-option -t velk remain-on-exit on </dev/null >/dev/null 2>&1
  pid=$(tmux_ display -p -t velk '#{pane_pid}')
  for _ in $(seq 1 200); do
    screen_ | grep -q 'WATCHLIST' && screen_ | grep -Eq '^ *>? *AAPL +[0-9]' && return 0
    sleep 0.05
  done
  echo "the screen did not come up:" >&2
  screen_ >&2
  exit 1
}
stop() {
  tmux_ send-keys -t velk q
  for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  tmux_ kill-server 2>/dev/null || true
}
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# cpu SECONDS: the share of a core velk-cli used over SECONDS, in percent.
cpu() {
  local before after
  before=$(ticks "$pid")
  sleep "$1"
  after=$(ticks "$pid")
  python3 -c "print(f'{($after - $before) / $(getconf CLK_TCK) / $1 * 100:.2f}')"
}

stats() {
  python3 - "$@" <<'PY'
import re, statistics, sys
label, path, pattern = sys.argv[1:4]
values = [float(m.group(1)) for line in open(path) for m in [re.search(pattern, line)] if m]
if not values:
    print(f"  {label}: no samples"); sys.exit()
values.sort()
p95 = values[min(len(values) - 1, int(len(values) * 0.95))]
print(f"  {label}: n={len(values)} min {values[0]:.3f} median {statistics.median(values):.3f} "
      f"p95 {p95:.3f} max {values[-1]:.3f} ms")
PY
}

echo "== key to order (K=$keys presses of Shift+! each)"
for broker in dx ibkr; do
  start "$work/$broker.toml"
  for _ in $(seq 1 "$keys"); do tmux_ send-keys -t velk '!'; sleep 0.1; done
  sleep 1
  stop
  stats "$broker key to request" "$work/$broker.log" 'handed to the connection ([0-9.]+) ms'
  stats "$broker key to answer " "$work/$broker.log" 'answered ([0-9.]+) ms'
  echo "  $broker orders sent: $(grep -c '\] Sent ' "$work/$broker.log" || true);" \
    "refused or failed: $(grep -cE 'nothing was sent|failed' "$work/$broker.log" || true)"
done

echo "== idle, DXtrade, quotes still, refresh 100 ms ($seconds s)"
: >"$work/dx.log"
start "$work/dx.toml"
sleep 2
echo "  CPU: $(cpu "$seconds") % of a core"
stop
grep -o '[0-9]* redraws in [0-9.]* s' "$work/dx.log" | sed 's/^/  /'

echo "== $rate quotes/s ($seconds s)"
start "$work/flood.toml"
sleep 2
(for _ in $(seq 1 $((seconds * 2))); do tmux_ send-keys -t velk '?'; sleep 0.5; done) &
presser=$!
share=$(cpu "$seconds")
wait "$presser"
stop
echo "  CPU: $share % of a core"
python3 - "$work/flood.log" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
m = re.findall(r"(\d+) redraws in ([0-9.]+) s", text)
if m:
    n, s = m[-1]
    print(f"  redraws: {n} in {s} s, {int(n) / float(s):.1f} a second")
PY
stats "key to screen" "$work/flood.log" 'key on the screen ([0-9.]+) ms'
# The screen's symbols, so the same quotes are subscribed and folded; watch also formats a line
# for each quote it takes (into /dev/null).
"$cli" -c "$work/flood.toml" watch --for $((seconds + 4)) --symbols AAPL,MSFT,TSLA >/dev/null 2>&1 &
watcher=$!
sleep 2
pid=$(pgrep -n -f -- "$cli -c $work/flood.toml watch")
echo "  velk-cli watch on the same stream: $(cpu "$seconds") % of a core"
wait "$watcher" || true
