#!/usr/bin/env bash
# The canary scan finds a planted secret wherever it lies, and lets through only the
# recorded login request.
set -uo pipefail
scan="$(dirname "$0")/canary_scan.py"
secret="planted-secret-K4V8"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/velk-canary-check.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
failures=0

expect() {  # expect STATUS NAME: runs the scan over $tmp/case
  local want=$1 name=$2 got
  python3 "$scan" "$tmp/case" "$secret" >"$tmp/out" 2>&1
  got=$?
  if [ "$got" != "$want" ]; then
    echo "FAIL: $name: status $got, expected $want"
    cat "$tmp/out"
    failures=$((failures + 1))
  fi
}

fresh() { rm -rf "$tmp/case"; mkdir -p "$tmp/case/runs" "$tmp/case/scratch/a/home"; }

fresh
printf 'Connecting to https://127.0.0.1:1...\nConnection failed: nope\n' >"$tmp/case/runs/1.log"
expect 0 "nothing planted"

fresh
printf 'line one\nDebug: password=%s\n' "$secret" >"$tmp/case/scratch/a/home/velk-debug.log"
expect 1 "planted in a nested log"
grep -q "velk-debug.log:2: $secret" "$tmp/out" || { echo "FAIL: the finding names no file and line"; failures=$((failures + 1)); }

fresh
printf '[broker]\npassword = "%s"\n' "$secret" >"$tmp/case/scratch/a/config.toml"
expect 1 "planted in a rewritten config"

fresh
{
  printf '{"event":"request","conn":1,"method":"GET","target":"/","body":""}\n'
  printf '{"event":"request","conn":1,"method":"POST","target":"/api/auth/login","body":"{\\"password\\":\\"%s\\"}"}\n' "$secret"
} >"$tmp/case/scratch/a/record.jsonl"
expect 0 "the recorded login request"

fresh
{
  printf '{"event":"request","conn":1,"method":"POST","target":"/api/auth/login","body":"{}"}\n'
  printf '{"event":"request","conn":1,"method":"POST","target":"/api/orders/single","body":"%s"}\n' "$secret"
} >"$tmp/case/scratch/a/record.jsonl"
expect 1 "another recorded request"

fresh
printf '{"event":"request","conn":1,"method":"POST","target":"/api/auth/login","body":"%s"}\n' "$secret" >"$tmp/case/scratch/a/record.txt"
expect 1 "a login-like line outside a recording"

[ "$failures" -eq 0 ] && echo "canary scan check passed"
exit $((failures > 0))
