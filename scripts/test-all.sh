#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the debug build, then the
# ASan+UBSan build. Tests run inside a private Secret Service session (with-keyring.sh).
# VELK_PRESETS overrides the list of presets, e.g. VELK_PRESETS="debug tsan".
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

presets=${VELK_PRESETS:-"debug asan"}
# Sanitizer suppressions for OpenSSL internals (see the files); children inherit them.
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
jobs=$(nproc)
status=0
for preset in $presets; do
  echo "=== build: $preset"
  cmake --preset "$preset" -DVELK_WERROR="${VELK_WERROR:-ON}" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== test: $preset"
  scripts/with-keyring.sh ctest --preset "$preset" -j "$jobs" || status=1
done
exit $status
