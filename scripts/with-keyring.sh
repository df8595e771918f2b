#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked gnome-keyring, so the
# Secret Service is real but nothing touches the user's own keyring. HOME and XDG dirs
# point into a temporary directory that is removed afterwards.
set -euo pipefail
if [ $# -eq 0 ]; then
  echo "usage: $0 command [args...]" >&2
  exit 2
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/velk-keyring.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
export VELK_REAL_HOME="${HOME:-}"
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/home/.local/share" XDG_CONFIG_HOME="$tmp/home/.config"
export XDG_RUNTIME_DIR="$tmp/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

inner='printf "%s" "velk-test-keyring" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 && exec "$@"'
exec dbus-run-session -- sh -c "$inner" sh "$@" 2> >(grep -v "Failed to set fd limit" >&2)
