#!/usr/bin/env bash
# ctest entry: skips (77) only when node is missing; otherwise installs the peer and runs.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
command -v node >/dev/null 2>&1 || { echo "node not available: skipping" >&2; exit 77; }
"$here/setup.sh"
exec node "$here/interop.mjs" "$@"
