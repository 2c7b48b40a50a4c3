#!/usr/bin/env bash
# What a cross build for a board needs, installed from Debian (only what is missing):
# the cross toolchain, the target's development packages beside the host's (multiarch),
# and user-mode emulation so the built programs and tests run on this machine.
#   scripts/setup-cross.sh armhf|arm64      (called by scripts/setup.sh --arch)
set -euo pipefail
ARCH=${1:?usage: setup-cross.sh armhf|arm64}
case "$ARCH" in
  armhf) QEMU_HANDLER=qemu-arm ;;
  arm64) QEMU_HANDLER=qemu-aarch64 ;;
  *) echo "setup: --arch takes armhf or arm64, not '$ARCH'" >&2; exit 2 ;;
esac

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# Every library the project links, for the target; protoc and the rest of the build
# tools stay the host's.
TARGET_LIBS=(
  libglib2.0-dev libprotobuf-dev libjansson-dev zlib1g-dev libcurl4-openssl-dev libssl-dev
  libgtest-dev libgmock-dev
)
HOST_PACKAGES=(crossbuild-essential-"$ARCH" qemu-user-static binfmt-support)

is_installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
missing=()
for p in "${HOST_PACKAGES[@]}"; do is_installed "$p" || missing+=("$p"); done
for p in "${TARGET_LIBS[@]}"; do is_installed "$p:$ARCH" || missing+=("$p:$ARCH"); done

if ((${#missing[@]})); then
  if ! dpkg --print-foreign-architectures | grep -qx "$ARCH"; then
    echo "setup: adding the $ARCH architecture to dpkg"
    $SUDO dpkg --add-architecture "$ARCH"
  fi
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update
  # Other builds may hold the dpkg lock for a while on a shared machine.
  $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y "${missing[@]}"
fi

# The kernel runs foreign binaries through binfmt_misc; containers often start without
# it mounted, and the handlers stay disabled until asked.
if [[ ! -e /proc/sys/fs/binfmt_misc/register ]]; then
  echo "setup: mounting binfmt_misc on /proc/sys/fs/binfmt_misc (user-mode emulation of $ARCH programs)"
  $SUDO mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
fi
if [[ ! -e /proc/sys/fs/binfmt_misc/$QEMU_HANDLER ]]; then
  echo "setup: enabling the $QEMU_HANDLER binfmt handler"
  $SUDO update-binfmts --enable "$QEMU_HANDLER"
fi
