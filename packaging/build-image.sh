#!/usr/bin/env bash
# Builds the container image localhost/skyvane:<package version> with podman from
# packaging/container/Containerfile, on a Debian 12 base made here (debootstrap, then
# podman import), so no registry is needed; --base takes another base instead (on a
# machine with a registry: docker.io/library/debian:bookworm-slim, apt fetches the
# dependencies).
#
#   sudo packaging/build-image.sh [--debs DIR] [--base IMAGE] [--test]
#     --debs DIR   the amd64 skyvane package in DIR (default: built with
#                  packaging/build-deb.sh into build-deb/)
#     --base IMAGE build FROM this image, with apt-get update (default: the local base)
#     --test       then run the image on the host network, fed by skyvane-sim and
#                  reporting to skyvane-feedserver, both on 127.0.0.1: aircraft must
#                  reach the server, the health check must be healthy, then turn
#                  unhealthy once the source stops
#
# The base is made once with debootstrap from the archive apt uses here, holding what
# the package needs, and cached in SKYVANE_IMAGE_CACHE (default /var/cache/skyvane-image).
# Needs root; installs podman and debootstrap when missing. Not part of CI.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cache=${SKYVANE_IMAGE_CACHE:-/var/cache/skyvane-image}
debs=""
base_image=""
do_test=0
while [ $# -gt 0 ]; do
  case "$1" in
    --debs) debs=$(cd "${2:?--debs takes a folder}" && pwd); shift 2 ;;
    --base) base_image=${2:?--base takes an image}; shift 2 ;;
    --test) do_test=1; shift ;;
    -h | --help) sed -n '2,19p' "$0"; exit 0 ;;
    *) echo "build-image: unknown option $1" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" = 0 ] || { echo "build-image.sh needs root (debootstrap, podman)" >&2; exit 2; }
missing=()
for tool in podman:podman debootstrap:debootstrap /usr/bin/python3:python3; do
  command -v "${tool%%:*}" >/dev/null || missing+=("${tool##*:}")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "build-image: installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y "${missing[@]}" >/dev/null
fi
if ! podman info >/dev/null 2>"$cache.podman-info.err"; then
  echo "build-image: podman does not run here:" >&2
  cat "$cache.podman-info.err" >&2
  exit 1
fi
rm -f "$cache.podman-info.err"
mkdir -p "$cache"

# ---- The package ---------------------------------------------------------------------
if [ -z "$debs" ]; then
  debs=$here/build-deb
  echo "build-image: building the packages (packaging/build-deb.sh $debs)"
  "$here/packaging/build-deb.sh" "$debs" >"$cache/build.log" 2>&1 || { tail -30 "$cache/build.log"; exit 1; }
fi
deb=$(ls -1 "$debs"/skyvane_*_amd64.deb 2>/dev/null | tail -1)
[ -n "$deb" ] || { echo "build-image: no skyvane_*_amd64.deb in $debs" >&2; exit 1; }
version=$(dpkg-deb -f "$deb" Version)
image=localhost/skyvane:$version

# ---- The base ------------------------------------------------------------------------
apt_update=1
if [ -z "$base_image" ]; then
  base_image=localhost/skyvane-base:bookworm
  apt_update=0
  needed=$( (dpkg-deb -f "$deb" Depends) | tr ',' '\n' | sed -e 's/|.*//' -e 's/(.*)//' -e 's/ //g' -e '/^$/d' | sort -u | paste -sd,)
  stamp=$cache/base.packages
  if ! podman image exists "$base_image" || [ "$(cat "$stamp" 2>/dev/null)" != "$needed,ca-certificates" ]; then
    mirror=$( (cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null || true) |
      grep -E '^(URIs:|deb )' | grep -o -E 'https?://[^ ]*/debian/?( |$)' | head -1 | tr -d ' ' || true)
    mirror=${mirror:-http://deb.debian.org/debian}
    root=$cache/bookworm
    if [ ! -x "$root/usr/bin/apt-get" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$needed,ca-certificates" ]; then
      echo "build-image: debootstrap bookworm from $mirror (minbase + $needed,ca-certificates)"
      rm -rf "$root" "$root.tmp"
      debootstrap --variant=minbase --include="$needed,ca-certificates" bookworm "$root.tmp" "$mirror" \
        >"$cache/debootstrap.log" 2>&1 || { tail -20 "$cache/debootstrap.log"; exit 1; }
      chroot "$root.tmp" apt-get clean
      rm -rf "$root.tmp"/var/lib/apt/lists/* "$root.tmp"/var/log/*.log "$root.tmp"/var/cache/debconf/*-old
      mv "$root.tmp" "$root"
    fi
    echo "build-image: podman import $root as $base_image"
    tar --numeric-owner -C "$root" -cf - . | podman import --change 'CMD ["/bin/bash"]' - "$base_image" >/dev/null
    echo "$needed,ca-certificates" >"$stamp"
  fi
fi

# ---- How podman runs containers here ---------------------------------------------------
# The defaults first; a machine whose cgroups are mixed (v1 controllers beside a v2
# tree that has some too, which crun refuses) or that denies raising resource limits
# (no CAP_SYS_RESOURCE, as in a container) gets runc and limits at or below its own.
podman_opts=()
limit_opts=()
probe() { podman "${podman_opts[@]}" run --rm --network=none "${limit_opts[@]}" "$base_image" true >"$cache/probe.log" 2>&1; }
if ! probe; then
  sed 's/^/build-image: podman run (defaults): /' "$cache/probe.log"
  if ! command -v runc >/dev/null; then
    echo "build-image: installing runc"
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends runc >/dev/null
  fi
  nofile=$(ulimit -Hn)
  [ "$nofile" = unlimited ] || [ "$nofile" -gt 16384 ] && nofile=16384
  podman_opts=(--runtime runc)
  limit_opts=(--ulimit "nofile=$nofile:$nofile" --ulimit nproc=8192:8192)
  probe || { cat "$cache/probe.log" >&2; echo "build-image: podman cannot run a container here" >&2; exit 1; }
  echo "build-image: running containers with ${podman_opts[*]} ${limit_opts[*]}"
fi

# ---- The image -----------------------------------------------------------------------
ctx=$(mktemp -d)
trap 'rm -rf "$ctx"' EXIT
mkdir "$ctx/debs"
cp "$deb" "$ctx/debs/"
cp "$here/packaging/container/entrypoint.sh" "$ctx/"
echo "build-image: podman build $image FROM $base_image"
# Without the network when the base holds everything: nothing leaves this machine.
net=()
[ "$apt_update" = 1 ] || net=(--network=none)
podman "${podman_opts[@]}" build --format docker "${net[@]}" "${limit_opts[@]}" --build-arg BASE="$base_image" --build-arg APT_UPDATE="$apt_update" \
  -t "$image" -f "$here/packaging/container/Containerfile" "$ctx" >"$cache/podman-build.log" 2>&1 ||
  { tail -30 "$cache/podman-build.log"; exit 1; }
podman tag "$image" localhost/skyvane:latest
podman image ls --format '{{.Repository}}:{{.Tag}} {{.Size}}' localhost/skyvane | sed 's/^/build-image: /'
[ "$do_test" = 1 ] || exit 0

# ---- The test ------------------------------------------------------------------------
# From here every step reports through check: a failing command must not end the run.
set +e +o pipefail
failures=0
pass() { printf 'PASS  %s\n' "$*"; }
fail() { printf 'FAIL  %s\n' "$*"; failures=$((failures + 1)); }
check() { local what=$1; shift; if "$@"; then pass "$what"; else fail "$what"; fi; }
tools_deb=$(ls -1 "$debs"/skyvane-tools_*_amd64.deb | tail -1)
tools=$ctx/tools
dpkg-deb -x "$tools_deb" "$tools"
# Ports of this run, free on 127.0.0.1 (the container shares this machine's network).
free_port() { /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
sim_port=$(free_port)
feed_port=$(free_port)
name=skyvane-image-test-$$
sim_pid=""
feed_pid=""
finish() {
  podman rm -f "$name" >/dev/null 2>&1 || true
  for p in $sim_pid $feed_pid; do kill "$p" 2>/dev/null || true; done
  rm -rf "$ctx"
}
trap finish EXIT
# The owner's file, mounted read-only: the package's sample with every local service
# on 127.0.0.1 and on ports of this run (the container shares this machine's network);
# the usual settings come from the environment.
set_ini() {
  awk -v sec="[$1]" -v key="$2" -v val="$3" '
    function flush() { if (insec && !done) { print key "=" val; done = 1 } }
    /^\[/ { flush(); insec = ($0 == sec) }
    insec && !done && ($0 ~ "^#?" key "=") { print key "=" val; done = 1; next }
    { print }
    END { flush(); if (!done) { print sec; print key "=" val } }
  ' "$ini" >"$ini.new" && mv "$ini.new" "$ini"
}
dpkg-deb -x "$deb" "$ctx/pkg"
ini=$ctx/skyvane.ini
cp "$ctx/pkg/usr/share/skyvane/skyvane.ini.sample" "$ini"
set_ini client dump_closed true
set_ini client kxln_closed true
set_ini client kxln_port "$(free_port)"
for k in beast_input_port intern_port beast_output_port raw_output_port sbs_output_port; do
  set_ini network "$k" "$(free_port)"
done
set_ini web bind 127.0.0.1
set_ini web port "$(free_port)"
set_ini asterix enabled false
set_ini asterix host 127.0.0.1
chmod 644 "$ini"
"$tools/usr/bin/skyvane-sim" --port "$sim_port" --aircraft 20 --lat 52.1 --lon 5.1 >"$ctx/sim.log" 2>&1 &
sim_pid=$!
"$tools/usr/bin/skyvane-feedserver" --port "$feed_port" --summary 5 --no-frames >"$ctx/feed.log" 2>&1 &
feed_pid=$!
sleep 1
# Without systemd podman cannot time the health check itself: the test runs it, as the
# timer would (podman healthcheck run), and reads the state podman keeps.
health_opt=""
[ -d /run/systemd/system ] || health_opt=--health-interval=disable
echo
echo "== podman run --network=host $image (source 127.0.0.1:$sim_port, feed server 127.0.0.1:$feed_port)"
podman "${podman_opts[@]}" run -d --name "$name" --network=host "${limit_opts[@]}" -v "$ini:/etc/skyvane/skyvane.ini:ro" \
  -e SKYVANE_KEY=0123456789abcdef0123456789abcdef -e SKYVANE_LAT=52.1 -e SKYVANE_LON=5.1 \
  -e SKYVANE_SOURCE_HOST=127.0.0.1 -e SKYVANE_SOURCE_PORT="$sim_port" -e SKYVANE_SOURCE_PROTOCOL=beast \
  -e SKYVANE_SERVER_HOST=127.0.0.1 -e SKYVANE_SERVER_PORT="$feed_port" \
  $health_opt "$image" >/dev/null
seen=""
for _ in $(seq 1 45); do
  seen=$(grep '^summary' "$ctx/feed.log" | tail -1 || true)
  grep -q -E 'aircraft=[1-9]' <<<"$seen" && break
  sleep 2
done
echo "feed server: $seen"
check "aircraft reach the feed server" grep -q -E 'aircraft=[1-9]' <<<"$seen"
podman logs "$name" >"$ctx/stdout.log" 2>"$ctx/stderr.log"
head -14 "$ctx/stdout.log" | sed 's/^/  stdout: /'
grep 'Feed link to 127.0.0.1' "$ctx/stdout.log" | head -2 | sed 's/^/  stdout: /'
check "console lines on standard output" grep -q "Feed link to 127.0.0.1:$feed_port is up." "$ctx/stdout.log"
check "nothing on standard error" test ! -s "$ctx/stderr.log"
check "the daemon runs as skyvane" test "$(podman exec "$name" sh -c 'ps -o user= -p 1 2>/dev/null || stat -c %U /proc/1')" = skyvane
caps=$(podman exec "$name" sh -c "grep -E '^Cap(Eff|Prm|Amb)' /proc/1/status")
printf '%s\n' "$caps" | sed 's/^/  /'
check "no capability" test -z "$(grep -v -E ':\s0+$' <<<"$caps")"
health() { podman healthcheck run "$name" >/dev/null 2>&1; podman inspect --format '{{.State.Health.Status}}' "$name" 2>/dev/null || podman inspect --format '{{.State.Healthcheck.Status}}' "$name"; }
h=$(health)
podman exec "$name" skyvane-container --status 2>&1 | sed 's/^/  /'
echo "health: $h"
check "healthy while fed" [ "$h" = healthy ]
echo
echo "== the source stops"
kill "$sim_pid"
wait "$sim_pid" 2>/dev/null || true
sim_pid=""
h=""
stopped=$(date +%s)
runs=0
for _ in $(seq 1 30); do
  h=$(health)
  runs=$((runs + 1))
  [ "$h" = unhealthy ] && break
  sleep 2
done
echo "unhealthy after $runs health check run(s), $(($(date +%s) - stopped)) s after the source stopped"
podman exec "$name" skyvane-container --status 2>&1 | grep -E 'source' | sed 's/^/  /'
echo "health: $h"
check "unhealthy once the source stopped" [ "$h" = unhealthy ]
echo
if [ "$failures" = 0 ]; then echo "all checks passed"; else echo "$failures check(s) failed"; fi
[ "$failures" = 0 ]
