#!/usr/bin/env bash
# Installs the Debian 12 packages velk needs to build, test and run. Safe to run again.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build pkg-config ca-certificates
  # libraries the product links
  libssl-dev libboost1.81-dev zlib1g-dev libbrotli-dev libzstd-dev libsecret-1-dev
  libhowardhinnant-date-dev libcli11-dev libtomlplusplus-dev nlohmann-json3-dev libfmt-dev tzdata
  libicu-dev libncurses-dev
  # tests and benchmarks: Secret Service in a private D-Bus session, GoogleTest, Benchmark
  gnome-keyring dbus libsecret-tools libgtest-dev libgmock-dev libbenchmark-dev
  # the terminal screen's end-to-end tests drive a real terminal
  tmux
  # independent peers for the simulator checks; clang and lld for the sanitizer and libFuzzer builds
  curl python3 python3-aiohttp python3-websockets python3-jsonschema clang libclang-rt-14-dev lld
  # llvm-profdata and llvm-cov for the fuzz corpora's coverage report
  llvm
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js for the interop tests: Debian's package unless the machine already has one.
command -v node >/dev/null 2>&1 || missing+=(nodejs npm)

if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
