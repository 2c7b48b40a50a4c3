#!/usr/bin/env bash
# Sets everything up, writes a demo configuration into a fresh temporary folder and runs
# the daemon on it in the foreground until Ctrl-C. Every host is 127.0.0.1 and every
# port is picked free here; the pid file, state files and log stay in that folder,
# which is removed at the end. Nothing leaves this machine.
#   scripts/demo.sh            set up, build, run
#   SKYVANE_DEMO_KEEP=1 ...    keep the folder afterwards
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

scripts/setup.sh
BIN=${SKYVANE_BUILD_DIR:-build}/bin

DEMO_DIR=$(mktemp -d /tmp/skyvane-demo.XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  if [[ -z "${SKYVANE_DEMO_KEEP:-}" ]]; then rm -rf "$DEMO_DIR"; else echo "demo: kept $DEMO_DIR"; fi
}
trap cleanup EXIT

# A loopback port nobody listens on now (and not handed out before in this run).
USED=" "
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 40000))
    [[ $USED == *" $p "* ]] && continue
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      USED+="$p "
      echo "$p"
      return
    fi
  done
}

SOURCE_PORT=$(free_port)    # the Mode S source the daemon reads (Beast)
FEED_PORT=$(free_port)      # the aggregator's feed server
CONF=$DEMO_DIR/skyvane.ini

write_config() {
  cat >"$CONF" <<CONF
# Demo configuration written by scripts/demo.sh: everything on 127.0.0.1.
[client]
network_mode=true
pid=$DEMO_DIR/skyvane.pid
json_dir=$DEMO_DIR/
log_file=$DEMO_DIR/skyvane.log
dump_closed=true
kxln_port=$(free_port)
lat=52.52
lon=13.40
alt=34
debug_level=${SKYVANE_DEMO_DEBUG:-2}

[server]
a_host=127.0.0.1
a_port=$FEED_PORT

[network]
external_host=127.0.0.1
external_port=$SOURCE_PORT
mode=beast
beast_input_port=$(free_port)
intern_port=$(free_port)
beast_output_port=$(free_port)
raw_output_port=$(free_port)
sbs_output_port=$(free_port)

[asterix]
enabled=0
host=127.0.0.1
port=$(free_port)

[mlat]
autostart_mlat=0
server=127.0.0.1:$(free_port)

[dump978]
dump978_enabled=0
autostart_dump978=0
dump978_port=$(free_port)

[acars]
autostart_acars=0
server=127.0.0.1:$(free_port)

[rtl_power]
rfsurvey_url=https://127.0.0.1:$(free_port)/upload_rtlpower.php
rfsurvey_file=$DEMO_DIR/survey.csv
CONF
}

# Local stand-ins for what the daemon talks to: simulated traffic around the station
# (Beast, as a local decoder would serve it) and a feed server that accepts the station
# and prints a summary of what it receives. Each adds its pid to PIDS so the cleanup
# stops it.
start_standins() {
  "$BIN/skyvane-sim" --port "$SOURCE_PORT" --lat 52.52 --lon 13.40 --aircraft 150 \
    >"$DEMO_DIR/sim.log" 2>&1 &
  PIDS+=($!)
  "$BIN/skyvane-feedserver" --port "$FEED_PORT" --no-frames --summary 10 &
  PIDS+=($!)
  sleep 0.5
}

write_config
start_standins

echo "demo: folder $DEMO_DIR"
echo "demo: Beast source 127.0.0.1:$SOURCE_PORT, feed server 127.0.0.1:$FEED_PORT"
echo "demo: running the daemon; press Ctrl-C to stop"
set +e
"$BIN/skyvane" --config "$CONF"
status=$?
set -e
echo "demo: daemon exited with status $status"
