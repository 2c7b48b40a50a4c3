#!/usr/bin/env bash
# The station owner's first hour in a real systemd: boots a minimal Debian 12 in
# systemd-nspawn (no network but loopback), installs the packages built from this tree
# and checks, step by step, what the owner meets: the unconfigured service waiting
# without a restart loop, `skyvane --status` naming what is missing, the setters run
# with sudo keeping the file the service's, aircraft from a simulator reaching the
# feed-server stand-in (both on 127.0.0.1 inside the container), a clean journal, an
# upgrade over a link the package did not make, and the purge.
#
#   scripts/system-test.sh [--debs DIR] [--keep]
#     --debs DIR  use the skyvane and skyvane-tools packages in DIR (default: build them
#                 with packaging/build-deb.sh into build-deb/)
#     --keep      leave the container's root folder for a look afterwards
#
# Needs root. The Debian root is made once with debootstrap from the archive apt uses
# here and cached in SKYVANE_SYSTEM_TEST_CACHE (default /var/cache/skyvane-system-test);
# later runs copy it and take about a minute. Not part of CI (scripts/test.sh).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
cache=${SKYVANE_SYSTEM_TEST_CACHE:-/var/cache/skyvane-system-test}
debs=""
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --debs) debs=$(cd "$2" && pwd); shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,17p' "$0"; exit 0 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" = 0 ] || { echo "system-test.sh needs root (debootstrap, systemd-nspawn)" >&2; exit 2; }

for tool in debootstrap:debootstrap systemd-nspawn:systemd-container nsenter:util-linux; do
  if ! command -v "${tool%%:*}" >/dev/null; then
    apt-get install -y "${tool##*:}" >/dev/null
  fi
done

failures=0
step() { printf '\n== %s\n' "$*"; }
pass() { printf 'PASS  %s\n' "$*"; }
fail() { printf 'FAIL  %s\n' "$*"; failures=$((failures + 1)); }
check() {  # check "what" command...
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

# ---- Packages ------------------------------------------------------------------------
mkdir -p "$cache"
if [ -z "$debs" ]; then
  step "building the packages (packaging/build-deb.sh)"
  debs=$here/build-deb
  SKYVANE_JOBS=${SKYVANE_JOBS:-6} "$here/packaging/build-deb.sh" "$debs" >"$cache/build.log" 2>&1 ||
    { tail -40 "$cache/build.log"; exit 1; }
fi
daemon_deb=$(ls -1 "$debs"/skyvane_*.deb | tail -1)
tools_deb=$(ls -1 "$debs"/skyvane-tools_*.deb | tail -1)
echo "packages: $(basename "$daemon_deb") $(basename "$tools_deb")"

# What the packages need, so that the root holds it before the container, which has
# no network, installs them. "a (>= 1) | b, c" -> "a c".
deps_of() {
  dpkg-deb -f "$1" Depends | tr ',' '\n' | sed -e 's/|.*//' -e 's/(.*)//' -e 's/ //g' -e '/^\$/d' -e '/^$/d'
}
needed=$( (deps_of "$daemon_deb"; deps_of "$tools_deb") | grep -v '^skyvane' | sort -u | tr '\n' ' ')

# ---- The Debian root -----------------------------------------------------------------
base=$cache/bookworm
mirror=$( (cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null || true) |
  grep -E '^(URIs:|deb )' | grep -o -E 'https?://[^ ]*/debian/?( |$)' | head -1 | tr -d ' ' || true)
mirror=${mirror:-http://deb.debian.org/debian}
if [ ! -x "$base/usr/lib/systemd/systemd" ]; then
  step "debootstrap bookworm from $mirror into $base (once)"
  rm -rf "$base.tmp"
  debootstrap --variant=minbase --include="systemd,systemd-sysv,dbus,sudo,${needed// /,}" \
    bookworm "$base.tmp" "$mirror" >"$cache/debootstrap.log" 2>&1 ||
    { tail -20 "$cache/debootstrap.log"; exit 1; }
  mv "$base.tmp" "$base"
fi
missing=""
for p in $needed sudo dbus; do
  chroot "$base" dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing="$missing $p"
done
if [ -n "$missing" ]; then
  step "adding to the cached root:$missing"
  cp /etc/resolv.conf "$base/etc/resolv.conf"
  chroot "$base" apt-get update -q >/dev/null
  chroot "$base" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q $missing >/dev/null
  chroot "$base" apt-get clean
fi

# ---- The container -------------------------------------------------------------------
run=$cache/run-$$
machine=skyvane-test-$$
nspawn_pid=""
cleanup() {
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    kill "$nspawn_pid" 2>/dev/null || true  # nspawn powers the container off
    for _ in $(seq 1 100); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.2; done
  fi
  if [ "$keep" = 1 ]; then
    echo "container root kept in $run, its logs in $cache/*-$$.log"
  else
    rm -rf "$run" "$cache"/*-$$.log
  fi
}
trap cleanup EXIT

step "booting Debian 12 in systemd-nspawn (--private-network: loopback only)"
cp -a "$base" "$run"
mkdir -p "$run/debs"
cp "$daemon_deb" "$tools_deb" "$run/debs/"
# The container's PID 1 is found through nspawn's child; the host needs no machined.
# No CAP_SYS_TIME (nspawn's default, said here too): the container shares this
# machine's clock, and the clock correction must never reach it.
systemd-nspawn -q -D "$run" --boot --private-network --register=no --keep-unit --drop-capability=CAP_SYS_TIME \
  --machine="$machine" >"$cache/console-$$.log" 2>&1 </dev/null &
nspawn_pid=$!
leader=""
for _ in $(seq 1 100); do
  leader=$(pgrep -P "$nspawn_pid" | head -1 || true)
  [ -n "$leader" ] && break
  sleep 0.1
done
[ -n "$leader" ] || { cat "$cache/console-$$.log"; echo "the container did not start" >&2; exit 1; }

# From here every step reports through check: a failing command must not end the walk.
set +e +o pipefail

# Runs a shell command inside the container as root (the owner's "sudo").
inside() {
  nsenter -t "$leader" -a /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    /bin/sh -c "$*"
}
state=""
for _ in $(seq 1 120); do  # the manager answers once its bus is up
  state=$(inside 'systemctl is-system-running --wait' 2>/dev/null || true)
  case "$state" in running|degraded) break ;; esac
  sleep 0.5
done
echo "system state: $state"
check "the container booted (running or degraded)" [ "$state" = running -o "$state" = degraded ]
check "no network but loopback" test "$(inside 'ls /sys/class/net')" = lo
# The board's network card, without a way out: the feed link identifies a station
# without a CPU serial by a MAC address. A veth pair with both ends in the container,
# a documentation address and no route (this machine's ip, in the container's
# network namespace only).
nsenter -t "$leader" -n sh -c 'ip link add sv0 type veth peer name sv1 && ip link set sv1 up &&
  ip link set sv0 up && ip addr add 192.0.2.1/32 dev sv0'
check "no route out of the container" test -z "$(nsenter -t "$leader" -n ip route show default)"

# ---- Install -------------------------------------------------------------------------
step "apt install ./skyvane_*.deb ./skyvane-tools_*.deb (no network: the dependencies are in the root)"
if inside "DEBIAN_FRONTEND=noninteractive apt-get install -y /debs/$(basename "$daemon_deb") /debs/$(basename "$tools_deb")" \
  >"$cache/install-$$.log" 2>&1; then
  pass "the packages install"
else
  fail "the packages install"
  tail -30 "$cache/install-$$.log"
fi
grep -E '^(Setting up|skyvane:|Created symlink)' "$cache/install-$$.log" || true
inside 'ls -l /etc/skyvane.ini; stat -c "%n %U:%G %a" /etc/skyvane /etc/skyvane/skyvane.ini' || true

# ---- Unconfigured --------------------------------------------------------------------
step "unconfigured: the service waits, no restart loop (watching 25 s)"
sleep 25
active=$(inside 'systemctl is-active skyvane' || true)
restarts=$(inside 'systemctl show -p NRestarts --value skyvane')
echo "is-active: $active, NRestarts: $restarts"
inside 'journalctl -u skyvane -o cat --no-pager' | sed 's/^/  journal: /' | tail -20
check "the service stays active unconfigured" [ "$active" = active ]
check "no restart" [ "$restarts" = 0 ]
lines=$(inside 'journalctl -u skyvane -o cat --no-pager -p warning _PID=$(systemctl show -p MainPID --value skyvane)' || true)
check "one journal line at warning or above names what is missing" \
  test "$(printf '%s\n' "$lines" | grep -c -E 'dumpkx_cmd|network_mode|external_host|not configured')" -ge 1

step "skyvane --status names the gap"
status_out=$(inside 'skyvane --status 2>&1' || true)
printf '%s\n' "$status_out" | sed 's/^/  /'
check "--status names the decoder program or the setter" \
  grep -q -E 'dumpkx_cmd|--set-network-mode' <<<"$status_out"

# ---- Setters -------------------------------------------------------------------------
sim_port=40005
feed_port=43755
key=0123456789abcdef0123456789abcdef
step "sudo setters keep the file the service's"
inside "skyvane --setkey $key --no-start" 2>&1 | sed 's/^/  /' || true
inside "skyvane --set-network-mode on --set-network-protocol beast --set-network-host 127.0.0.1 --set-network-port $sim_port --no-start" 2>&1 | sed 's/^/  /' || true
owner=$(inside 'stat -c "%U:%G %a" /etc/skyvane/skyvane.ini')
echo "after the setters: /etc/skyvane/skyvane.ini $owner"
check "owner and mode kept (skyvane:skyvane 600)" [ "$owner" = "skyvane:skyvane 600" ]
check "/etc/skyvane.ini is still the link" inside 'test -L /etc/skyvane.ini'
check "the key is in the file" inside "grep -q '^key=$key' /etc/skyvane/skyvane.ini"

# The feed server and the position have no setter: edited as an editor would (the file
# is written in place, so it keeps its owner).
inside "sed -e 's/^lat=.*/lat=52.1/' -e 's/^lon=.*/lon=5.1/' -e 's/^#a_host=.*/a_host=127.0.0.1/' \
  -e 's/^a_port=.*/a_port=$feed_port/' /etc/skyvane/skyvane.ini > /root/edited && cat /root/edited > /etc/skyvane/skyvane.ini"
inside 'grep -E "^(lat|lon|a_host|a_port|network_mode|external_host|external_port|mode|json_dir)=" /etc/skyvane/skyvane.ini' | sed 's/^/  /'

# ---- Feeding ---------------------------------------------------------------------------
step "simulator and feed-server stand-in on 127.0.0.1, then systemctl reload"
inside "systemd-run --unit=sim --quiet skyvane-sim --port $sim_port --aircraft 20 --lat 52.1 --lon 5.1"
# Without --time-offset the stand-in's time is this machine's: no clock correction.
inside "systemd-run --unit=feedserver --quiet skyvane-feedserver --port $feed_port --summary 5 --no-frames"
sleep 1
if inside 'systemctl reload skyvane'; then
  pass "systemctl reload"
else
  fail "systemctl reload"
  inside 'systemctl restart skyvane'
fi
seen=""
for _ in $(seq 1 45); do
  seen=$(inside 'journalctl -u feedserver -o cat --no-pager | grep "^summary" | tail -1' || true)
  if printf '%s' "$seen" | grep -q -E 'aircraft=[1-9]'; then break; fi
  sleep 2
done
echo "feed server: $seen"
check "aircraft reach the feed server" grep -q -E 'aircraft=[1-9]' <<<"$seen"
inside 'journalctl -u skyvane -o cat --no-pager' | grep -E 'Data source|Feed link|Key accepted|Connection|SIGHUP' | sed 's/^/  journal: /'
check "the feed link is up, with its address" inside 'journalctl -u skyvane -o cat --no-pager | grep -q "Feed link to 127.0.0.1:'$feed_port' is up."'
check "the source is connected, with its address" inside 'journalctl -u skyvane -o cat --no-pager | grep -q "Data source 127.0.0.1:'$sim_port' connected."'
inside 'ls -l /run/skyvane/' | sed 's/^/  /'
check "state files in /run/skyvane" inside 'test -s /run/skyvane/skyvane_aircraft.json'
check "no state file in /dev/shm" inside '! ls /dev/shm/skyvane_* >/dev/null 2>&1'

step "source and feed link lost and back: logged once each, when it happens"
# Waits up to $2 seconds for a journal line of the daemon holding $1.
journal_says() {
  for _ in $(seq 1 $(($2 * 2))); do
    inside 'journalctl -u skyvane -o cat --no-pager' | grep -q -F -- "$1" && return 0
    sleep 0.5
  done
  return 1
}
inside 'systemctl stop sim'
check "source lost, within 5 s" journal_says "Data source 127.0.0.1:$sim_port lost (connection closed)" 5
inside "systemd-run --unit=sim2 --quiet skyvane-sim --port $sim_port --aircraft 20 --lat 52.1 --lon 5.1"
check "source back, within 10 s" journal_says "Data source 127.0.0.1:$sim_port is back." 10
inside 'systemctl stop feedserver'
check "feed link lost, within 5 s" journal_says "Feed link to 127.0.0.1:$feed_port lost (closed by the server)." 5
inside 'journalctl -u skyvane -o cat --no-pager' | grep -E 'Data source|Feed link' | sed 's/^/  journal: /'

step "skyvane --status, configured"
inside 'skyvane --status 2>&1' | sed 's/^/  /' || true

# ---- Journal -------------------------------------------------------------------------
step "a clean journal"
journal=$cache/journal-$$.txt
inside 'journalctl -u skyvane -o cat --no-pager _COMM=skyvane' >"$journal"
lacks() { ! grep -q -E -- "$1" "$journal"; }
echo "$(wc -l <"$journal") lines from the daemon"
check "no colour codes" lacks $'\x1b'
check "no blank lines" lacks '^[[:space:]]*$'
check "no priority prefix left in the text (journald took them)" lacks '^<[0-7]>'
check "no time stamp of the daemon's own" lacks '^\[[0-9]{4}-[0-9]{2}-[0-9]{2} '
rm -f "$journal"
priorities=$(inside 'journalctl -u skyvane -o json --no-pager' | grep -o '"PRIORITY":"[0-7]"' | sort | uniq -c | tr '\n' ' ')
echo "records by priority: $priorities"
check "more than one priority in use" test "$(wc -w <<<"$priorities")" -ge 4
inside 'journalctl -u skyvane -p warning -o cat --no-pager' | sed 's/^/  -p warning: /' | tail -10

# ---- Upgrade over a link the package did not make --------------------------------------
step "reinstall with a dangling link at /etc/skyvane/skyvane.ini"
inside 'mv /etc/skyvane/skyvane.ini /root/skyvane.ini.kept && ln -s /nonexistent/skyvane.ini /etc/skyvane/skyvane.ini'
if inside 'DEBIAN_FRONTEND=noninteractive dpkg -i /debs/skyvane_*.deb' >"$cache/reinstall-$$.log" 2>&1; then
  pass "the upgrade succeeds"
else
  fail "the upgrade succeeds"
fi
grep -E 'skyvane:' "$cache/reinstall-$$.log" | sed 's/^/  /' || true
check "the link is left as it was" test "$(inside 'readlink /etc/skyvane/skyvane.ini')" = /nonexistent/skyvane.ini
check "nothing written through it" inside '! test -e /nonexistent'
inside 'rm /etc/skyvane/skyvane.ini && mv /root/skyvane.ini.kept /etc/skyvane/skyvane.ini'

# ---- Purge ---------------------------------------------------------------------------
step "apt purge"
inside 'systemctl stop sim2' || true
inside 'DEBIAN_FRONTEND=noninteractive apt-get purge -y skyvane skyvane-tools' >"$cache/purge-$$.log" 2>&1 ||
  { fail "purge"; tail -20 "$cache/purge-$$.log"; }
grep -E '^(Removing|Purging)' "$cache/purge-$$.log" | sed 's/^/  /' || true
check "configuration and link gone" inside '! test -e /etc/skyvane && ! test -L /etc/skyvane.ini'
check "unit gone" inside '! test -e /lib/systemd/system/skyvane.service'
check "no skyvane process left" inside '! grep -qx skyvane /proc/[0-9]*/comm'

step "result"
if [ "$failures" = 0 ]; then echo "all checks passed"; else echo "$failures check(s) failed"; fi
[ "$failures" = 0 ]
