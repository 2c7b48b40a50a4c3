#!/usr/bin/env bash
# Builds the Debian packages (skyvane and skyvane-tools) from this source tree without
# touching it: the tracked and new files are copied into OUTDIR/src, dpkg-buildpackage
# runs there, and the .deb files land in OUTDIR.
#   packaging/build-deb.sh [OUTDIR]      (default: build-deb/)
# SKYVANE_JOBS sets the parallel jobs (default: all cores).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$here/build-deb}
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
dpkg-buildpackage -b -us -uc
ls -1 "$out"/*.deb
