#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the ones in which threads of our own
# run (label `threads`) in the ThreadSanitizer build, which builds only those, and all of them
# in the ASan+UBSan build. Tests run inside a private Secret Service session (with-keyring.sh).
#
# The tests mostly wait on sockets and timers, so they run several at a time per core, and the
# ThreadSanitizer tests run while the ASan+UBSan build compiles at a lower priority.
# VELK_PRESETS runs other presets one after the other instead, e.g. VELK_PRESETS="debug release".
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

# Sanitizer suppressions for OpenSSL and GLib internals (see the files); children inherit them.
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
jobs=$(nproc)
test_jobs=$((jobs * 2))
say() { echo "=== $* ($(date -u +%T))"; }

build() {
  cmake --preset "$1" -DVELK_WERROR="${VELK_WERROR:-ON}" >/dev/null
  cmake --build --preset "$1" -j "$jobs"
}
run_tests() {
  scripts/with-keyring.sh ctest --preset "$1" -j "$test_jobs"
}

status=0
if [[ -n "${VELK_PRESETS:-}" ]]; then
  for preset in $VELK_PRESETS; do
    say "build: $preset"; build "$preset"
    say "test: $preset"; run_tests "$preset" || status=1
  done
  say done
  exit $status
fi

say "build: tsan"
build tsan
say "test: tsan, while asan builds"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
run_tests tsan >"$log" 2>&1 &
tsan_pid=$!
say "build: asan"
asan_built=1
(renice -n 10 -p "$BASHPID" >/dev/null && build asan) || asan_built=0
tsan_status=0
wait "$tsan_pid" || tsan_status=1
say "test: tsan ended"
cat "$log"
[[ $tsan_status -eq 0 ]] || status=1
if [[ $asan_built -eq 1 ]]; then
  say "test: asan"
  run_tests asan || status=1
else
  status=1
fi
say done
exit $status
