#!/usr/bin/env bash
# Builds the Debian packages (skyvane and skyvane-tools) from this source tree without
# touching it: the tracked and new files are copied into OUTDIR/src, dpkg-buildpackage
# runs there, and the .deb files land in OUTDIR.
#   packaging/build-deb.sh [OUTDIR]      (default: build-deb/)
#   packaging/build-deb.sh --arch armhf|arm64 [OUTDIR]   cross-builds the board's packages
#                                        (default: build-deb-<arch>/; needs
#                                        scripts/setup.sh --arch <arch> --no-build first)
# SKYVANE_JOBS sets the parallel jobs (default: all cores).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
host_arch=""
if [[ "${1:-}" == "--arch" ]]; then
  host_arch=${2:?--arch takes armhf or arm64}
  shift 2
  case "$host_arch" in
    armhf | arm64) ;;
    *) echo "build-deb: --arch takes armhf or arm64, not '$host_arch'" >&2; exit 2 ;;
  esac
fi
out=${1:-$here/build-deb${host_arch:+-$host_arch}}
mkdir -p "$out"
out=$(cd "$out" && pwd)
rm -rf "$out/src"
mkdir -p "$out/src"

cd "$here"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z -co --exclude-standard | grep -zv -E '^(build[^/]*)/' |
    tar --null -cf - -T - | tar -xf - -C "$out/src"
else
  tar --exclude='./build*' -cf - . | tar -xf - -C "$out/src"
fi

cd "$out/src"
export DEB_BUILD_OPTIONS="nocheck parallel=${SKYVANE_JOBS:-$(nproc)}"
if [[ -n "$host_arch" ]]; then
  # The nocheck profile as well as the option: no test runs at package build time.
  dpkg-buildpackage --host-arch "$host_arch" -Pnocheck -b -us -uc
else
  dpkg-buildpackage -b -us -uc
fi
ls -1 "$out"/*.deb
