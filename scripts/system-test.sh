#!/usr/bin/env bash
# The station owner's first hour in a real systemd: boots a minimal Debian 12 in
# systemd-nspawn (no network but loopback), installs the packages built from this tree
# and checks, step by step, what the owner meets: the unconfigured service waiting
# without a restart loop, `skyvane --status` naming what is missing, the setters run
# with sudo keeping the file the service's, aircraft from a simulator reaching the
# feed-server stand-in (both on 127.0.0.1 inside the container), a clean journal; then
# the months after: TLS refusals named as such (a plain server, a wrong pin), the
# owner's own restarts never stopping the station, a start limit named by --status,
# a configuration left root's handed back by an upgrade, an upgrade over a link the
# package did not make, the purge; the signed apt repository served on 127.0.0.1
# (install, a newer version offered and upgraded to, an altered index refused); and an
# upgrade from the previous release.
#
#   scripts/system-test.sh [--debs DIR] [--previous REF | --previous-debs DIR] [--keep]
#     --debs DIR  use the skyvane and skyvane-tools packages in DIR (default: build them
#                 with packaging/build-deb.sh into build-deb/)
#     --previous REF       build the previous release's packages from the git commit REF
#                          and upgrade from them at the end
#     --previous-debs DIR  the previous release's packages, already built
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
previous_ref=""
previous_debs=""
while [ $# -gt 0 ]; do
  case "$1" in
    --debs) debs=$(cd "$2" && pwd); shift 2 ;;
    --previous) previous_ref=$2; shift 2 ;;
    --previous-debs) previous_debs=$(cd "$2" && pwd); shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,26p' "$0"; exit 0 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" = 0 ] || { echo "system-test.sh needs root (debootstrap, systemd-nspawn)" >&2; exit 2; }

for tool in debootstrap:debootstrap systemd-nspawn:systemd-container nsenter:util-linux \
  apt-ftparchive:apt-utils gpg:gnupg xz:xz-utils /usr/bin/python3:python3; do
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
# The previous release, built from its own tree with its own packaging script.
if [ -n "$previous_ref" ] && [ -z "$previous_debs" ]; then
  step "building the previous release's packages from $previous_ref"
  prev_tree=$cache/previous-$(git -C "$here" rev-parse --short "$previous_ref")
  rm -rf "$prev_tree"
  mkdir -p "$prev_tree/src"
  git -C "$here" archive "$previous_ref" | tar -xf - -C "$prev_tree/src"
  SKYVANE_JOBS=${SKYVANE_JOBS:-6} "$prev_tree/src/packaging/build-deb.sh" "$prev_tree/debs" >"$cache/build-previous.log" 2>&1 ||
    { tail -40 "$cache/build-previous.log"; exit 1; }
  previous_debs=$prev_tree/debs
fi
prev_daemon_deb=""
prev_tools_deb=""
if [ -n "$previous_debs" ]; then
  prev_daemon_deb=$(ls -1 "$previous_debs"/skyvane_*.deb | tail -1)
  prev_tools_deb=$(ls -1 "$previous_debs"/skyvane-tools_*.deb | tail -1)
  echo "previous release: $(basename "$prev_daemon_deb") $(basename "$prev_tools_deb")"
fi

# What the packages need, so that the root holds it before the container, which has
# no network, installs them (recommended ones too: apt installs those as well).
# "a (>= 1) | b, c" -> "a c".
deps_of() {
  (dpkg-deb -f "$1" Depends; echo ","; dpkg-deb -f "$1" Recommends) |
    tr ',' '\n' | sed -e 's/|.*//' -e 's/(.*)//' -e 's/ //g' -e '/^\$/d' -e '/^$/d'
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
web_pid=""
cleanup() {
  if [ -n "$web_pid" ]; then kill "$web_pid" 2>/dev/null || true; fi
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
mkdir -p "$run/debs" "$run/debs-previous"
cp "$daemon_deb" "$tools_deb" "$run/debs/"
[ -z "$prev_daemon_deb" ] || cp "$prev_daemon_deb" "$prev_tools_deb" "$run/debs-previous/"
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

# ---- TLS refusals ---------------------------------------------------------------------
# Sets key=value in the [server] section, as an editor would (in place: the file keeps
# its owner).
set_server() {
  inside "sed -e '/^\\[server\\]/,/^\\[/{s|^#\\?$1=.*|$1=$2|}' /etc/skyvane/skyvane.ini > /root/edited &&
    cat /root/edited > /etc/skyvane/skyvane.ini"
}
# Waits up to $2 seconds for `skyvane --status` to print a line matching the extended
# regular expression $1; prints the feed link's lines of the last output.
status_says() {
  local out=""
  for _ in $(seq 1 "$2"); do
    out=$(inside 'skyvane --status 2>&1' || true)
    grep -q -E -- "$1" <<<"$out" && break
    sleep 1
  done
  printf '%s\n' "$out" | grep -A1 'feed link' | sed 's/^/  /'
  grep -q -E -- "$1" <<<"$out"
}
warned() {  # a line holding $1 at warning priority or above since the last restart
  inside "journalctl -u skyvane -p warning -o cat --no-pager --since '$tls_since'" | grep -q -F -- "$1"
}

step "tls=true against a plain server"
inside "systemd-run --unit=plain --quiet skyvane-feedserver --port $feed_port --no-frames"
set_server tls true
tls_since=$(inside 'date "+%Y-%m-%d %H:%M:%S"')
inside 'systemctl restart skyvane'
check "--status names the TLS refusal (not_tls or tls_timeout), not an unreachable server" \
  status_says '\((not_tls|tls_timeout)\)' 25
inside "journalctl -u skyvane -p warning -o cat --no-pager --since '$tls_since'" | sed 's/^/  -p warning: /' | tail -4
check "the cause is in the journal at warning priority" warned "is it serving TLS? (tls=true in [server])"
inside 'systemctl stop plain'

step "tls=true against a TLS server, with a wrong tls_pin"
tls_dir=$cache/tls-$$
mkdir -p "$tls_dir"
(
  cd "$tls_dir"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem -days 2 \
    -subj /CN=skyvane-system-test-ca 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >server.ext
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr \
    -subj /CN=127.0.0.1 2>/dev/null
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -set_serial 2 -days 2 -extfile server.ext \
    -out server.pem 2>/dev/null
)
mkdir -p "$run/root/tls"
cp "$tls_dir/server.pem" "$tls_dir/server.key" "$run/root/tls/"
# The CA file the owner keeps beside the configuration (the service cannot read /root).
cp "$tls_dir/ca.pem" "$run/etc/skyvane/feed-ca.pem"
inside 'chown skyvane:skyvane /etc/skyvane/feed-ca.pem'
good_pin=$(openssl x509 -in "$tls_dir/server.pem" -pubkey -noout | openssl pkey -pubin -outform der | sha256sum | cut -c1-64)
rm -rf "$tls_dir"
inside "systemd-run --unit=tlsserver --quiet skyvane-feedserver --port $feed_port --no-frames --tls-cert /root/tls/server.pem --tls-key /root/tls/server.key"
set_server tls_ca /etc/skyvane/feed-ca.pem
set_server tls_pin "$(printf '0%.0s' $(seq 1 64))"
tls_since=$(inside 'date "+%Y-%m-%d %H:%M:%S"')
inside 'systemctl restart skyvane'
check "--status names the pin (tls_pin)" status_says 'does not match tls_pin \(tls_pin\)' 25
inside "journalctl -u skyvane -o cat --no-pager --since '$tls_since'" | grep -E '^TLS' | sed 's/^/  journal: /' | tail -4
check "the pin refusal is at warning priority, with the server's pin" \
  warned "TLS: the feed server's public key does not match tls_pin in [server] (its pin is $good_pin)."
check "protocol, cipher and pin at info, without a debug level" \
  inside "journalctl -u skyvane -p info -o cat --no-pager --since '$tls_since' | grep -q 'TLS: protocol TLSv1.3, cipher .*, the feed server.s public key pin is $good_pin.'"
step "the right pin: the link comes up over TLS"
set_server tls_pin "$good_pin"
inside 'systemctl restart skyvane'
check "the feed link is up over TLS" journal_says "TLS: the feed server's public key matches tls_pin." 25
inside 'systemctl stop tlsserver'
set_server tls false
set_server tls_pin ""

# ---- The owner's restarts --------------------------------------------------------------
step "eight restarts in a minute: the station stays"
for i in 1 2 3 4 5 6 7 8; do
  inside 'systemctl restart skyvane' || echo "  restart $i refused"
  sleep 5
done
active=$(inside 'systemctl is-active skyvane' || true)
result=$(inside 'systemctl show -p Result --value skyvane')
echo "after 8 restarts: is-active: $active, Result: $result"
check "still active after eight restarts in a minute" [ "$active" = active ]
check "no start-limit-hit" [ "$result" != start-limit-hit ]

step "a start limit from a drop-in: --status names start-limit-hit"
inside 'mkdir -p /etc/systemd/system/skyvane.service.d &&
  printf "[Unit]\nStartLimitIntervalSec=120\nStartLimitBurst=2\n" > /etc/systemd/system/skyvane.service.d/limit.conf &&
  systemctl daemon-reload'
for i in 1 2 3; do inside 'systemctl restart skyvane' 2>&1 | sed 's/^/  /'; done
echo "Result: $(inside 'systemctl show -p Result --value skyvane')"
limit_status=$(inside 'skyvane --status 2>&1' || true)
printf '%s\n' "$limit_status" | sed 's/^/  /'
check "--status names start-limit-hit" grep -q 'start-limit-hit' <<<"$limit_status"
check "--status gives reset-failed" grep -q 'sudo systemctl reset-failed skyvane' <<<"$limit_status"
inside 'rm -r /etc/systemd/system/skyvane.service.d && systemctl daemon-reload && systemctl reset-failed skyvane &&
  systemctl start skyvane'
check "back after reset-failed" inside 'systemctl is-active -q skyvane'

# ---- A configuration left root's ---------------------------------------------------------
step "a configuration left root's by an older release's setters, then an upgrade"
inside 'chown root:root /etc/skyvane/skyvane.ini && systemctl restart skyvane'
sleep 3
inside 'journalctl -u skyvane -o cat --no-pager -n 3' | sed 's/^/  journal: /'
root_status=$(inside 'skyvane --status 2>&1' || true)
printf '%s\n' "$root_status" | sed -n '1,3p' | sed 's/^/  /'
check "--status says the service user cannot read it" grep -q 'cannot be read by the service user skyvane' <<<"$root_status"
inside 'DEBIAN_FRONTEND=noninteractive dpkg -i /debs/skyvane_*.deb' >"$cache/handback-$$.log" 2>&1
grep -E 'skyvane:' "$cache/handback-$$.log" | sed 's/^/  /'
check "the upgrade says it handed the file back" grep -q 'handed back to skyvane, mode 0600' "$cache/handback-$$.log"
owner=$(inside 'stat -c "%U:%G %a" /etc/skyvane/skyvane.ini')
echo "after the upgrade: /etc/skyvane/skyvane.ini $owner"
check "skyvane:skyvane 600 again" [ "$owner" = "skyvane:skyvane 600" ]
sleep 3
check "the service runs again" inside 'systemctl is-active -q skyvane'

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
grep -E '^(Removing|Purging)|skyvane:' "$cache/purge-$$.log" | sed 's/^/  /' || true
check "configuration and link gone" inside '! test -e /etc/skyvane/skyvane.ini && ! test -L /etc/skyvane.ini'
ca_left() {
  grep -q "left in /etc/skyvane (not the package's): feed-ca.pem" "$cache/purge-$$.log" &&
    inside 'test -f /etc/skyvane/feed-ca.pem'
}
check "the owner's CA file is left, and named" ca_left
inside 'rm -r /etc/skyvane'
check "unit gone" inside '! test -e /lib/systemd/system/skyvane.service'
check "no skyvane process left" inside '! grep -qx skyvane /proc/[0-9]*/comm'

# ---- The signed apt repository ---------------------------------------------------------
# The owner's way: the repository (packaging/build-repo.sh, a throw-away key) served by
# a static web server on the container's 127.0.0.1 (this machine's python in the
# container's network namespace: the minimal root has none), `apt update` verifying it,
# `apt install skyvane`; then a newer version added to the repository and the upgrade
# apt offers; then an index altered after signing.
repo_version=$(dpkg-deb -f "$daemon_deb" Version)
newer_version=$repo_version+systemtest1
step "a signed repository on 127.0.0.1 inside the container: apt install skyvane ($repo_version)"
repo=$run/srv/skyvane
repo_key=$cache/repo-key-$$
repo_log=$cache/repo-$$.log
if "$here/packaging/build-repo.sh" --test-key "$repo_key" --arch "$(dpkg-deb -f "$daemon_deb" Architecture)" \
  --debs "$debs" "$repo" >"$repo_log" 2>&1; then
  pass "build-repo.sh lays out and signs the repository"
else
  fail "build-repo.sh lays out and signs the repository"
  tail -20 "$repo_log"
fi
sed 's/^/  /' "$repo_log"
repo_port=48080
nsenter -t "$leader" -n /usr/bin/python3 -m http.server "$repo_port" --bind 127.0.0.1 --directory "$repo" \
  >"$cache/web-$$.log" 2>&1 &
web_pid=$!
for _ in $(seq 1 50); do nsenter -t "$leader" -n bash -c "exec 3<>/dev/tcp/127.0.0.1/$repo_port" 2>/dev/null && break; sleep 0.1; done
# The container's only source is this repository (its Debian archive is out of reach).
inside ': > /etc/apt/sources.list'
install -m 644 "$repo/skyvane-archive-keyring.gpg" "$run/usr/share/keyrings/skyvane-archive-keyring.gpg"
echo "deb [signed-by=/usr/share/keyrings/skyvane-archive-keyring.gpg] http://127.0.0.1:$repo_port bookworm main" \
  >"$run/etc/apt/sources.list.d/skyvane.list"
sed 's/^/  sources: /' "$run/etc/apt/sources.list.d/skyvane.list"
inside 'apt-get update' >"$cache/update-$$.log" 2>&1
update_rc=$?
sed 's/^/  /' "$cache/update-$$.log"
check "apt update verifies the repository" [ "$update_rc" = 0 ]
check "no warning from apt update (signed, strong hashes)" bash -c "! grep -q '^W:' '$cache/update-$$.log'"
inside 'DEBIAN_FRONTEND=noninteractive apt-get install -y skyvane skyvane-tools' >"$cache/repo-install-$$.log" 2>&1
check "apt install skyvane from the repository" [ $? = 0 ]
grep -E '^(Get:|Setting up skyvane)' "$cache/repo-install-$$.log" | sed 's/^/  /'
check "installed from the repository at $repo_version" \
  test "$(inside "dpkg-query -W -f='\${Version}' skyvane")" = "$repo_version"

# Configured as an owner would, so the upgrade has something to keep.
inside "skyvane --setkey $key --no-start" >/dev/null 2>&1
inside "sed -e 's/^lat=.*/lat=52.1/' -e 's/^lon=.*/lon=5.1/' /etc/skyvane/skyvane.ini > /root/edited && cat /root/edited > /etc/skyvane/skyvane.ini"
inside 'systemctl restart skyvane'
sleep 2
conf_before=$(inside 'sha256sum < /etc/skyvane/skyvane.ini')
owner_before=$(inside 'stat -c "%U:%G %a" /etc/skyvane/skyvane.ini')
pid_before=$(inside 'systemctl show -p MainPID --value skyvane')

step "a newer version ($newer_version) added to the repository: apt list --upgradable, apt upgrade"
# The same programs under a newer version, repacked as a release would bring them.
newer=$cache/newer-$$
rm -rf "$newer"
mkdir -p "$newer"
for d in "$daemon_deb" "$tools_deb"; do
  rm -rf "$newer/x"
  dpkg-deb -R "$d" "$newer/x"
  sed -i -e "s/^Version: .*/Version: $newer_version/" -e "s/(= $repo_version)/(= $newer_version)/g" "$newer/x/DEBIAN/control"
  dpkg-deb -b "$newer/x" "$newer/" >/dev/null
done
rm -rf "$newer/x"
"$here/packaging/build-repo.sh" --test-key "$repo_key" --arch "$(dpkg-deb -f "$daemon_deb" Architecture)" \
  --debs "$newer" "$repo" >"$repo_log" 2>&1 || { tail -20 "$repo_log"; }
sed 's/^/  /' "$repo_log"
inside 'apt-get update' >"$cache/update-$$.log" 2>&1
check "apt update verifies the re-signed repository" [ $? = 0 ]
upgradable=$(inside 'apt list --upgradable 2>/dev/null')
printf '%s\n' "$upgradable" | sed 's/^/  /'
check "apt list --upgradable offers skyvane $newer_version" grep -q "^skyvane/bookworm $newer_version .*upgradable from: $repo_version" <<<"$upgradable"
upgrade_since=$(inside 'date "+%Y-%m-%d %H:%M:%S"')
sleep 1
inside 'DEBIAN_FRONTEND=noninteractive apt-get upgrade -y' >"$cache/repo-upgrade-$$.log" 2>&1
check "apt upgrade" [ $? = 0 ]
grep -E '^(Get:|Unpacking|Setting up) skyvane|^Get:|skyvane:' "$cache/repo-upgrade-$$.log" | sed 's/^/  /'
check "apt upgrade installed $newer_version" \
  test "$(inside "dpkg-query -W -f='\${Version}' skyvane")" = "$newer_version"
check "the configuration is kept byte for byte" test "$(inside 'sha256sum < /etc/skyvane/skyvane.ini')" = "$conf_before"
check "its owner and mode are kept ($owner_before)" test "$(inside 'stat -c "%U:%G %a" /etc/skyvane/skyvane.ini')" = "$owner_before"
sleep 2
manager=$(inside "journalctl _PID=1 -o cat --no-pager --since '$upgrade_since'")
starts=$(grep -c '^Started skyvane.service' <<<"$manager")
stops=$(grep -c '^Stopped skyvane.service' <<<"$manager")
pid_after=$(inside 'systemctl show -p MainPID --value skyvane')
echo "since the upgrade: $starts start(s), $stops stop line(s); main pid $pid_before -> $pid_after"
check "the service restarted once" [ "$starts" = 1 ]
check "it runs a new process" [ "$pid_after" != "$pid_before" -a "$pid_after" != 0 ]
check "the service is active" inside 'systemctl is-active -q skyvane'

step "an index altered after signing: apt refuses the repository"
index=$repo/dists/bookworm/main/binary-$(dpkg-deb -f "$daemon_deb" Architecture)/Packages
# A version of the same length, so only the hashes tell; recompressed as a mirror would.
sed -i "s/^Version: $newer_version/Version: 9${newer_version#?}/" "$index"
gzip -9nc "$index" >"$index.gz"
xz -9c "$index" >"$index.xz"
# apt fetches an index only when InRelease changed: the station here meets the altered
# repository afresh, as one that adds it now would.
inside 'rm -f /var/lib/apt/lists/127.0.0.1[:_]*'
inside 'apt-get update' >"$cache/update-$$.log" 2>&1
update_rc=$?
grep -E '^(E:|Err:)|mismatch|unexpected size' "$cache/update-$$.log" | head -4 | sed 's/^/  /'
check "apt update fails" [ "$update_rc" != 0 ]
check "apt names the hash or size mismatch" grep -q -E 'Hash Sum mismatch|File has unexpected size' "$cache/update-$$.log"
not_offered() { ! inside 'apt list --upgradable 2>/dev/null' | grep -q '^skyvane/.* 9'; }
check "the altered version is not offered" not_offered
kill "$web_pid" 2>/dev/null
wait "$web_pid" 2>/dev/null
web_pid=""
GNUPGHOME=$repo_key gpgconf --kill gpg-agent 2>/dev/null
rm -rf "$repo_key" "$newer" "$repo_log"
inside 'DEBIAN_FRONTEND=noninteractive apt-get purge -y skyvane skyvane-tools' >/dev/null 2>&1
inside 'rm -rf /etc/skyvane /etc/apt/sources.list.d/skyvane.list'

# ---- Upgrade from the previous release -----------------------------------------------
new_version=$(dpkg-deb -f "$daemon_deb" Version)
if [ -n "$prev_daemon_deb" ]; then
  old_version=$(dpkg-deb -f "$prev_daemon_deb" Version)
  step "the previous release ($old_version), configured, then upgraded to $new_version"
  inside "DEBIAN_FRONTEND=noninteractive apt-get install -y /debs-previous/$(basename "$prev_daemon_deb") /debs-previous/$(basename "$prev_tools_deb")" \
    >"$cache/previous-$$.log" 2>&1 || { fail "the previous release installs"; tail -20 "$cache/previous-$$.log"; }
  inside "skyvane --setkey $key --no-start" >/dev/null 2>&1
  key_before=$(inside 'grep "^key=" /etc/skyvane/skyvane.ini')
  inside "DEBIAN_FRONTEND=noninteractive apt-get install -y /debs/$(basename "$daemon_deb") /debs/$(basename "$tools_deb")" \
    >"$cache/upgrade-$$.log" 2>&1 || { fail "the upgrade installs"; tail -20 "$cache/upgrade-$$.log"; }
  grep -E '^(Preparing|Unpacking|Setting up) skyvane|skyvane:' "$cache/upgrade-$$.log" | sed 's/^/  /'
  check "apt unpacks $new_version over $old_version" grep -q "Unpacking skyvane ($new_version) over ($old_version)" "$cache/upgrade-$$.log"
  check "the key is kept" test "$(inside 'grep "^key=" /etc/skyvane/skyvane.ini')" = "$key_before"
  inside 'skyvane --status 2>&1' | grep -E 'daemon' | sed 's/^/  /'
  inside 'DEBIAN_FRONTEND=noninteractive apt-get purge -y skyvane skyvane-tools' >/dev/null 2>&1
else
  old_version=$(dpkg-parsechangelog -l "$here/debian/changelog" -o 1 -c 1 -S Version 2>/dev/null || true)
  step "the version an upgrade installs, against the changelog's previous entry ($old_version)"
fi
check "$new_version is newer than $old_version" dpkg --compare-versions "$new_version" gt "$old_version"

step "result"
if [ "$failures" = 0 ]; then echo "all checks passed"; else echo "$failures check(s) failed"; fi
[ "$failures" = 0 ]
