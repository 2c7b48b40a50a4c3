#!/usr/bin/env bash
# A station and a feed server on a network of their own, with real faults between them.
#
# Three network namespaces per run, named NAME-st (the station), NAME-md (the path) and
# NAME-sv (the feed server); veth pairs join the ends to a bridge in the path. Addresses
# come from the loopback range only (route_localnet): the station is 127.77.0.1, the
# server 127.77.0.2, and nothing routes anywhere else. Faults are made in the path:
# nftables drops whole directions or a share of the packets; for delay and jitter the two
# halves of the path are joined through a vde_switch hub and wirefilter (this kernel has
# no netem), which delays both directions.
#
#   netfault.sh check                 says why the harness cannot run here (exit 77), or nothing
#   netfault.sh up NAME [DELAY JITTER]  builds the network; DELAY and JITTER in ms, each way
#   netfault.sh fault NAME none|dead|server-silent|loss PCT
#                                     dead: every packet dropped; server-silent: only the
#                                     server's direction; loss: PCT % each way, at random
#   netfault.sh down NAME             ends the path's helpers and removes the namespaces
#
# NAME must be unique to the run (the tests use their process id), at most 10 characters.
set -euo pipefail

STATION=127.77.0.1
SERVER=127.77.0.2

need() {
  if [[ $(id -u) -ne 0 ]]; then echo "network namespaces need root"; return 1; fi
  local t
  for t in ip nft vde_switch wirefilter; do
    if ! command -v "$t" >/dev/null 2>&1; then
      echo "$t is missing (Debian: iproute2, nftables, vde-switch, vde-wirefilter; scripts/setup.sh installs them)"
      return 1
    fi
  done
  if ! ip netns add "svnfck$$" 2>/dev/null; then echo "cannot create a network namespace here"; return 1; fi
  ip netns del "svnfck$$"
  if [[ ! -c /dev/net/tun ]]; then echo "/dev/net/tun is missing"; return 1; fi
}

ns_end() {  # namespace interface address
  local ns=$1 dev=$2 addr=$3
  ip netns exec "$ns" sysctl -qw net.ipv4.conf.all.route_localnet=1 net.ipv4.conf.default.route_localnet=1
  ip -n "$ns" link set lo up
  # Only 127.0.0.1 stays this host's own: the rest of the range goes out on the link.
  ip -n "$ns" route del local 127.0.0.0/8 dev lo table local
  ip -n "$ns" addr add "$addr/24" dev "$dev"
  ip netns exec "$ns" sysctl -qw "net.ipv4.conf.$dev.route_localnet=1"
  ip -n "$ns" link set "$dev" up
}

up() {
  local name=$1 delay=${2:-} jitter=${3:-0}
  local st=$name-st md=$name-md sv=$name-sv
  ip netns add "$st"
  ip netns add "$md"
  ip netns add "$sv"
  ip link add s0 netns "$st" type veth peer name ms netns "$md"
  ip link add f0 netns "$sv" type veth peer name mf netns "$md"
  ns_end "$st" s0 "$STATION"
  ns_end "$sv" f0 "$SERVER"
  # The path itself holds no address: it must not answer for either end.
  if [[ -z "$delay" ]]; then
    ip -n "$md" link add br0 type bridge
    ip -n "$md" link set ms master br0
    ip -n "$md" link set mf master br0
    ip -n "$md" link set br0 up
  else
    local dir=/run/skyvane-netfault/$name
    mkdir -p "$dir"
    ip -n "$md" tuntap add ta mode tap
    ip -n "$md" tuntap add tb mode tap
    ip -n "$md" link add brs type bridge
    ip -n "$md" link add brf type bridge
    ip -n "$md" link set ms master brs
    ip -n "$md" link set ta master brs
    ip -n "$md" link set mf master brf
    ip -n "$md" link set tb master brf
    local l
    for l in ta tb brs brf; do ip -n "$md" link set "$l" up; done
    ip netns exec "$md" vde_switch --daemon --hub --tap ta --sock "$dir/switch" </dev/null >"$dir/switch.log" 2>&1
    # wirefilter ends when its standard input does: a sleep keeps it open. It is never run
    # through dpipe, which damages packets.
    ip netns exec "$md" setsid -f sh -c "sleep infinity | wirefilter -v $dir/switch:tap://tb -d $delay+$jitter" \
      </dev/null >"$dir/wirefilter.log" 2>&1
  fi
  ip -n "$md" link set ms up
  ip -n "$md" link set mf up
  ip netns exec "$md" nft -f - <<NFT
table bridge netfault {
  chain path {
    type filter hook forward priority 0; policy accept;
  }
}
NFT
  # Wait until the path carries packets (the hub and the filter take a moment to start).
  local i
  for i in $(seq 1 100); do
    if ip netns exec "$st" bash -c "exec 3<>/dev/tcp/$SERVER/9" 2>/dev/null; then break; fi
    if ip -n "$st" neigh show "$SERVER" | grep -q lladdr; then break; fi
    sleep 0.1
  done
}

fault() {
  local md=$1-md mode=$2 pct=${3:-0}
  local rules
  case "$mode" in
    none) rules="" ;;
    dead) rules="add rule bridge netfault path drop" ;;
    server-silent) rules="add rule bridge netfault path iifname \"mf\" drop" ;;
    loss)
      rules="add rule bridge netfault path iifname \"ms\" numgen random mod 100 < $pct drop
add rule bridge netfault path iifname \"mf\" numgen random mod 100 < $pct drop"
      ;;
    *) echo "netfault: unknown fault $mode" >&2; exit 2 ;;
  esac
  ip netns exec "$md" nft -f - <<NFT
flush chain bridge netfault path
$rules
NFT
}

down() {
  local name=$1 ns p
  for ns in "$name-st" "$name-md" "$name-sv"; do
    [[ -e /run/netns/$ns ]] || continue
    # Only what this run started lives in its namespaces.
    for p in $(ip netns pids "$ns"); do kill "$p" 2>/dev/null || true; done
  done
  sleep 0.2
  for ns in "$name-st" "$name-md" "$name-sv"; do
    [[ -e /run/netns/$ns ]] || continue
    for p in $(ip netns pids "$ns"); do kill -9 "$p" 2>/dev/null || true; done
    ip netns del "$ns" || true
  done
  rm -rf "/run/skyvane-netfault/$name"
}

cmd=${1:-}
case "$cmd" in
  check) if ! why=$(need); then echo "$why"; exit 77; fi ;;
  up) shift; up "$@" ;;
  fault) shift; fault "$@" ;;
  down) shift; down "$@" ;;
  *) sed -n '2,17p' "$0" >&2; exit 2 ;;
esac
