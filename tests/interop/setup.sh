#!/usr/bin/env bash
# Installs @stoqey/ib (pinned by package-lock.json) next to this script. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")"
command -v npm >/dev/null 2>&1 || { echo "npm not found" >&2; exit 1; }
[ -d node_modules/@stoqey/ib ] || npm ci --no-audit --no-fund --loglevel=error
