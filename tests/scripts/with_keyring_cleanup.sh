#!/usr/bin/env bash
# with-keyring.sh leaves nothing behind: not its temporary HOME (which holds a keyring with
# whatever the command stored) and not the keyring daemon, whether the command succeeds,
# fails, or the session is interrupted. The command's exit status comes through.
set -uo pipefail
script="$1/scripts/with-keyring.sh"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/velk-keyring-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0

fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# Daemons whose HOME lies under the scratch directory.
leftover_daemons() {
  local comm name pid
  for comm in /proc/[0-9]*/comm; do
    name=""
    read -r name 2>/dev/null <"$comm" || continue
    [ "$name" = gnome-keyring-d ] || continue
    pid=${comm#/proc/}
    pid=${pid%/comm}
    tr '\0' '\n' 2>/dev/null <"/proc/$pid/environ" | grep -q "^HOME=$scratch/" && echo "$pid"
  done
}

check_clean() {
  local left
  left=$(ls -A "$scratch")
  [ -z "$left" ] || fail "$1: left behind in TMPDIR: $left"
  left=$(leftover_daemons)
  [ -z "$left" ] || fail "$1: keyring daemon still running: $left"
}

store='printf pw | secret-tool store --label=t service velk account password && secret-tool lookup service velk account password'

# Success: the stored secret reads back inside, and everything is gone after.
out=$(TMPDIR="$scratch" "$script" sh -c "$store")
status=$?
[ "$status" -eq 0 ] || fail "success run exited $status"
[ "$out" = pw ] || fail "secret did not read back: '$out'"
check_clean "success"

# Failure: the command's status comes through.
TMPDIR="$scratch" "$script" sh -c "$store >/dev/null; exit 7"
status=$?
[ "$status" -eq 7 ] || fail "failing run exited $status, not 7"
check_clean "failure"

# Interrupted, as Ctrl-C at a terminal does it: SIGINT to the whole process group.
# A background job ignores SIGINT; the session gets it back, as a terminal's job has it.
TMPDIR="$scratch" python3 -c 'import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.setsid()
os.execvp(sys.argv[1], sys.argv[1:])' "$script" sh -c "$store >/dev/null; sleep 30" &
leader=$!
for _ in $(seq 1 100); do
  [ -n "$(ls -A "$scratch")" ] && [ -n "$(leftover_daemons)" ] && break
  sleep 0.1
done
sleep 0.5
kill -INT -- "-$leader" 2>/dev/null
wait "$leader" 2>/dev/null
sleep 0.2
check_clean "interrupted"

if [ "$failures" -eq 0 ]; then echo "3 passed, 0 failed"; else exit 1; fi
