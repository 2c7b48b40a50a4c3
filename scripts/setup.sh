#!/usr/bin/env bash
# Installs the Debian packages Skyvane needs (only those that are missing) and
# builds the project into build/ (Release). Safe to run again at any time.
#   scripts/setup.sh              install + release build
#   scripts/setup.sh --no-build   install only
# SKYVANE_BUILD_DIR picks the build folder (default build/), SKYVANE_JOBS the number of
# parallel jobs (default: all cores).
set -euo pipefail

cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake pkg-config
  libglib2.0-dev
  libprotobuf-dev protobuf-compiler
  libjansson-dev
  libcurl4-openssl-dev
  libssl-dev
  libgtest-dev libgmock-dev
  libbenchmark-dev
  openssl
  debhelper
  dpkg-dev
  lintian
  systemd
  tshark
  util-linux
  mount
  chromium
  python3
  clang-14
  llvm-14
  libclang-rt-14-dev
  linux-perf
)
# Tools only the checks use, installed without what they recommend (prometheus would
# otherwise bring a node exporter service along): promtool checks the metrics.
LEAN_PACKAGES=(
  prometheus
)

is_installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
missing=()
for p in "${PACKAGES[@]}"; do
  if ! is_installed "$p"; then missing+=("$p"); fi
done
lean_missing=()
for p in "${LEAN_PACKAGES[@]}"; do
  if ! is_installed "$p"; then lean_missing+=("$p"); fi
done

if ((${#missing[@]} + ${#lean_missing[@]})); then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  echo "setup: installing ${missing[*]} ${lean_missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # tshark asks whether ordinary users may capture; the tests need no capture rights.
  if [[ " ${missing[*]} " == *" tshark "* ]]; then
    echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections
  fi
  $SUDO apt-get update
  if ((${#missing[@]})); then $SUDO apt-get install -y "${missing[@]}"; fi
  if ((${#lean_missing[@]})); then $SUDO apt-get install -y --no-install-recommends "${lean_missing[@]}"; fi
fi

if [[ "${1:-}" == "--no-build" ]]; then exit 0; fi

BUILD_DIR=${SKYVANE_BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release ${SKYVANE_CMAKE_ARGS:-}
cmake --build "$BUILD_DIR" -j "${SKYVANE_JOBS:-$(nproc)}"
