#!/usr/bin/env bash
# Installs the Debian packages Skyvane needs (only those that are missing) and
# builds the project into build/ (Release). Safe to run again at any time.
#   scripts/setup.sh              install + release build
#   scripts/setup.sh --no-build   install only
#   scripts/setup.sh --arch armhf|arm64 [--no-build]
#                                 also the cross toolchain, the target's libraries and
#                                 user-mode emulation; Release cross build into build-<arch>/
# SKYVANE_BUILD_DIR picks the build folder (default build/), SKYVANE_JOBS the number of
# parallel jobs (default: all cores).
set -euo pipefail

cd "$(dirname "$0")/.."

ARCH=""
NO_BUILD=""
while (($#)); do
  case "$1" in
    --no-build) NO_BUILD=1 ;;
    --arch)
      ARCH=${2:-}
      shift
      ;;
    --arch=*) ARCH=${1#--arch=} ;;
    *) echo "setup: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
case "$ARCH" in
  "" | armhf | arm64) ;;
  *) echo "setup: --arch takes armhf or arm64, not '$ARCH'" >&2; exit 2 ;;
esac

PACKAGES=(
  build-essential cmake pkg-config
  libglib2.0-dev
  libprotobuf-dev protobuf-compiler
  libjansson-dev
  zlib1g-dev
  libcurl4-openssl-dev
  libssl-dev
  libgtest-dev libgmock-dev
  libbenchmark-dev
  openssl
  socat
  debhelper
  dpkg-dev
  apt-utils
  gnupg
  xz-utils
  lintian
  file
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
  # the network-fault tests (tests/netfault): namespaces, drops and loss, delay and jitter
  iproute2
  nftables
  vde-switch
  vde-wirefilter
)
# Tools only the checks use, installed without what they recommend (prometheus would
# otherwise bring a node exporter service along): promtool checks the metrics and
# runs the alert rules' unit tests (packaging/skyvane-alerts.test.yml).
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

if [[ -n "$ARCH" ]]; then
  scripts/setup-cross.sh "$ARCH"
fi

if [[ -n "$NO_BUILD" ]]; then exit 0; fi

if [[ -n "$ARCH" ]]; then
  BUILD_DIR=${SKYVANE_BUILD_DIR:-build-$ARCH}
  # Benchmarks measure the build machine, not the board: the cross tree leaves them out.
  # shellcheck disable=SC2086
  cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-$ARCH.cmake \
        -DSKYVANE_BUILD_BENCH=OFF ${SKYVANE_CMAKE_ARGS:-}
  cmake --build "$BUILD_DIR" -j "${SKYVANE_JOBS:-$(nproc)}" ${SKYVANE_BUILD_TARGET:+--target $SKYVANE_BUILD_TARGET}
  exit 0
fi

BUILD_DIR=${SKYVANE_BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release ${SKYVANE_CMAKE_ARGS:-}
cmake --build "$BUILD_DIR" -j "${SKYVANE_JOBS:-$(nproc)}"
