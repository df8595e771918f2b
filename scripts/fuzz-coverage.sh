#!/usr/bin/env bash
# Line coverage of the decoders by the committed fuzz corpora: builds the replay mains with
# clang's source-based coverage, replays every corpus, merges the profiles and reports the
# decoder sources only.
# Usage: scripts/fuzz-coverage.sh   (build in build/coverage; VELK_COVERAGE_BUILD_DIR overrides)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELK_COVERAGE_BUILD_DIR:-$root/build/coverage}
flags="-fprofile-instr-generate -fcoverage-mapping"

# What reads outside input, by target. http.cpp is left out: what remains there is the
# socket side; its URL and body rules sit in url.cpp and content_coding.cpp.
decoders=(
  core/src/dxtrade/types.cpp            # push: Atmosphere frames and envelopes
  core/src/dxtrade/messages_account.cpp # push: message bodies
  core/src/dxtrade/messages_market.cpp
  core/src/dxtrade/messages_short_locate.cpp
  core/src/types.cpp                    # push, answers: trading records, the JSON reader
  core/src/dxtrade/instrument_answers.cpp # answers: symbol search, instrument details
  tws/src/wire.cpp                      # tws: framing and field codec
  tws/src/messages.cpp                  # tws: message layouts
  core/src/config_toml.cpp              # config
  core/src/dxtrade/auth_answers.cpp     # cookies, login
  core/src/dxtrade/url.cpp              # redirect
  core/src/dxtrade/content_coding.cpp   # body
)

targets=()
for src in "$root"/fuzz/fuzz_*.cpp; do targets+=("$(basename "$src" .cpp)"); done

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
  -DVELK_LIBFUZZER=OFF -DVELK_BUILD_TESTS=OFF -DVELK_BUILD_BENCH=OFF >/dev/null
ninja -C "$build" -j2 "${targets[@]}"

profiles=$build/profiles
rm -rf "$profiles"
mkdir -p "$profiles"
objects=()
for t in "${targets[@]}"; do
  LLVM_PROFILE_FILE="$profiles/$t.profraw" "$build/fuzz/$t" "$root/fuzz/corpus/${t#fuzz_}" \
    >/dev/null
  objects+=(-object "$build/fuzz/$t")
done
llvm-profdata merge -sparse "$profiles"/*.profraw -o "$profiles/all.profdata"

# llvm-cov's own file filter misses paths compiled relative to the build directory (as
# ccache's base directory makes them), so the report is cut down here.
pattern=$(printf '%s|' "${decoders[@]}")
llvm-cov report "${objects[@]:1}" -instr-profile="$profiles/all.profdata" \
  -show-region-summary=false -show-branch-summary=false 2>/dev/null |
  grep -E "^(Filename|---)|^(${pattern%|}) "
