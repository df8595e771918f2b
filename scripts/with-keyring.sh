#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked gnome-keyring, so the
# Secret Service is real but nothing touches the user's own keyring. HOME and XDG dirs
# point into a temporary directory that is removed on every way out: the keyring in it
# holds whatever credentials the command stored.
set -euo pipefail
if [ $# -eq 0 ]; then
  echo "usage: $0 command [args...]" >&2
  exit 2
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/velk-keyring.XXXXXX")
cleanup() {
  # gnome-keyring-daemon outlives the bus it served: end ours, known by the HOME it got.
  local comm name pid
  for comm in /proc/[0-9]*/comm; do
    name=""
    read -r name 2>/dev/null <"$comm" || continue
    [ "$name" = gnome-keyring-d ] || continue
    pid=${comm#/proc/}
    pid=${pid%/comm}
    if tr '\0' '\n' 2>/dev/null <"/proc/$pid/environ" | grep -qxF "HOME=$tmp/home"; then
      kill "$pid" 2>/dev/null || true
    fi
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
# A signal ends the script through the same clean-up (bash runs it once the command is done).
for sig in INT TERM HUP; do
  # shellcheck disable=SC2064
  trap "trap - $sig EXIT; cleanup; kill -$sig \$\$" "$sig"
done

export VELK_REAL_HOME="${HOME:-}"
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/home/.local/share" XDG_CONFIG_HOME="$tmp/home/.config"
export XDG_RUNTIME_DIR="$tmp/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

inner='printf "%s" "velk-test-keyring" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 && exec "$@"'
# Run as a child, not with exec: exec would drop the trap and leave the keyring behind.
status=0
dbus-run-session -- sh -c "$inner" sh "$@" 2> >(grep -v "Failed to set fd limit" >&2) || status=$?
exit "$status"
