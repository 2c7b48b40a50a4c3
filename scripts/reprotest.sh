#!/usr/bin/env bash
# Builds the Debian packages twice with reprotest and compares them byte for byte:
# the second build runs under another time (faketime, a year ahead), time zone,
# locale, umask, user and group, build path, number of processors (so of parallel
# jobs), plus environment, HOME, PATH, kernel personality and address layout. With
# diffoscope installed a difference is shown file by file.
#
#   sudo scripts/reprotest.sh [--arch armhf|arm64] [--keep]
#     --arch   a board's cross-built packages (needs scripts/setup.sh --arch <arch>
#              --no-build first)
#     --keep   leave the work folder (the exported tree and reprotest's output)
#
# Needs root: the user variation builds as the throw-away user skyvane-reprotest,
# made here when missing. Installs reprotest and faketime when missing. The builds run
# on at most SKYVANE_JOBS processors (default 6): the first on three, the varied one
# on four to that many.
# Not part of CI (scripts/test.sh): two package builds take minutes.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
arch=""
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --arch) arch=${2:?--arch takes armhf or arm64}; shift 2 ;;
    --keep) keep=1; shift ;;
    -h | --help) sed -n '2,17p' "$0"; exit 0 ;;
    *) echo "reprotest.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
case "$arch" in "" | armhf | arm64) ;; *) echo "reprotest.sh: --arch takes armhf or arm64, not '$arch'" >&2; exit 2 ;; esac
[ "$(id -u)" = 0 ] || { echo "reprotest.sh needs root (it builds as another user through sudo)" >&2; exit 2; }
if [ -n "$arch" ] && ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
  echo "reprotest.sh: no $arch cross toolchain here: run scripts/setup.sh --arch $arch --no-build first" >&2
  exit 2
fi
missing=()
for tool in reprotest:reprotest faketime:faketime sudo:sudo taskset:util-linux; do
  command -v "${tool%%:*}" >/dev/null || missing+=("${tool##*:}")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "reprotest.sh: installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${missing[@]}"
fi
user=skyvane-reprotest
if ! id "$user" >/dev/null 2>&1; then
  echo "reprotest.sh: adding the system user $user (the varied build's user)"
  useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$user"
fi

work=$(mktemp -d /var/tmp/skyvane-reprotest.XXXXXX)
chmod 755 "$work"
finish() {
  if [ "$keep" = 1 ]; then echo "reprotest.sh: work folder kept: $work"; else rm -rf "$work"; fi
}
trap finish EXIT

# The tree as committed plus what is new and not ignored, without build folders or
# git metadata (as packaging/build-deb.sh takes it).
mkdir "$work/src"
(cd "$here" && git ls-files -z -co --exclude-standard | grep -zv -E '^(build[^/]*)/' | tar --null -cf - -T -) |
  tar -xf - -C "$work/src"
commit=$(git -C "$here" rev-parse --short HEAD)
dirty=$(git -C "$here" status --porcelain --untracked-files=no | wc -l)
echo "reprotest.sh: commit $commit ($dirty changed tracked files), packages for ${arch:-$(dpkg --print-architecture)}"

# At most SKYVANE_JOBS processors; build-deb.sh runs as many jobs as it is given.
jobs=${SKYVANE_JOBS:-6}
cpus=$(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' |
  awk -F- '{ if (NF == 2) for (i = $1; i <= $2; i++) print i; else print $1 }' | head -n "$jobs" | paste -sd,)
build_cmd="packaging/build-deb.sh ${arch:+--arch $arch} build-deb"
variations="-all,+environment,+build_path,+kernel,+aslr,+num_cpus,+time,+user_group,+home,+locales,+exec_path,+timezone,+umask"
variations="$variations,user_group.available+=$user:$user"
echo "reprotest.sh: reprotest --variations=$variations (processors $cpus)"
# reprotest runs the varied build through "sudo -h localhost", which the sudo of
# Debian 12 refuses outside -l: a sudo that drops the host option comes first in PATH.
mkdir "$work/bin"
printf '#!/bin/sh\nif [ "$1" = -h ] && [ "$2" = localhost ]; then shift 2; fi\nexec /usr/bin/sudo "$@"\n' >"$work/bin/sudo"
chmod 755 "$work/bin/sudo"
# The control build takes three processors, the varied one four to SKYVANE_JOBS.
set +e
(cd "$work" && env -u SKYVANE_JOBS PATH=$work/bin:/usr/sbin:/usr/bin:/sbin:/bin taskset -c "$cpus" reprotest --verbosity 1 \
  --store-dir "$work/out" --min-cpus $((jobs < 3 ? 1 : 3)) \
  --variations="$variations" -c "$build_cmd" src 'build-deb/skyvane_*.deb build-deb/skyvane-tools_*.deb' \
  >"$work/reprotest.log" 2>&1)
rc=$?
set -e
grep -E 'INFO:reprotest.build:.*variation|INFO:reprotest:build "|^Reproduction|^=+|reproducible|differ|Starting build|artifacts' \
  "$work/reprotest.log" | sed 's/^/  /' | tail -40
if [ "$rc" = 0 ]; then
  echo "reprotest.sh: the packages are the same byte for byte:"
  (cd "$work/out" && find . -name '*.deb' -exec sha256sum {} + | sort -k2) | sed 's/^/  /'
else
  tail -60 "$work/reprotest.log"
  echo "reprotest.sh: the packages differ or a build failed (status $rc; reprotest's log: $work/reprotest.log)" >&2
  keep=1
fi
exit "$rc"
