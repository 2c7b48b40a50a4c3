#!/usr/bin/env bash
# Sets everything up, writes a demo configuration into a fresh temporary folder and runs
# the daemon on it until Ctrl-C (or --duration). Every host is 127.0.0.1 and every
# port is picked free here; the pid file, state files and log stay in that folder,
# which is removed at the end. Nothing leaves this machine.
#   scripts/demo.sh            set up, build, run: the simulator as the receiver, the
#                              feed-server stand-in as the aggregator, the daemon between
#                              them in network Beast mode; a status line every 5 s
#   scripts/demo.sh --duration 60 --aircraft 100
#                              stop by itself after 60 s; fly 100 aircraft (default 150)
#   SKYVANE_DEMO_KEEP=1 ...    keep the folder afterwards
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

DURATION=0
DEMO_AIRCRAFT=${SKYVANE_DEMO_AIRCRAFT:-150}
while (($#)); do
  case $1 in
    --duration) DURATION=${2:?--duration needs seconds}; shift 2 ;;
    --aircraft) DEMO_AIRCRAFT=${2:?--aircraft needs a number}; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d'; exit 0 ;;
    *) echo "demo: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done
if ! [[ $DURATION =~ ^[0-9]+$ && $DEMO_AIRCRAFT =~ ^[0-9]+$ ]]; then
  echo "demo: --duration and --aircraft take whole numbers" >&2
  exit 2
fi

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
WEB_PORT=$(free_port)       # the station page
CONF=$DEMO_DIR/skyvane.ini
# A fresh random sharing key for every run: the stand-in accepts any key, so the feed
# starts at once instead of after the key-creation round and the next 61 s cycle.
DEMO_KEY=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')

write_config() {
  cat >"$CONF" <<CONF
# Demo configuration written by scripts/demo.sh: everything on 127.0.0.1.
[client]
key=$DEMO_KEY
network_mode=true
pid=$DEMO_DIR/skyvane.pid
json_dir=$DEMO_DIR/
log_file=$DEMO_DIR/skyvane.log
dump_closed=true
kxln_closed=true
kxln_port=$(free_port)
lat=52.52
lon=13.40
alt=34
debug_level=${SKYVANE_DEMO_DEBUG:-1}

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

[web]
port=$WEB_PORT
bind=127.0.0.1
CONF
}

# Local stand-ins for what the daemon talks to: simulated traffic around the station
# (Beast, as a local decoder would serve it; it writes the fleet's true state at the
# end) and a feed server that accepts the station, prints every frame it receives and a
# summary every 5 s. Each adds its pid to PIDS so the cleanup stops it.
start_standins() {
  "$BIN/skyvane-feedserver" --port "$FEED_PORT" --summary 5 >"$DEMO_DIR/feedserver.out" 2>&1 &
  FEED_PID=$!
  PIDS+=("$FEED_PID")
  "$BIN/skyvane-sim" --port "$SOURCE_PORT" --aircraft "$DEMO_AIRCRAFT" --lat 52.52 --lon 13.40 \
    --truth "$DEMO_DIR/truth.jsonl" >"$DEMO_DIR/sim.log" 2>&1 &
  SIM_PID=$!
  PIDS+=("$SIM_PID")
  local i
  for i in $(seq 100); do
    if [[ -s $DEMO_DIR/sim.log ]] && grep -q '^listening' "$DEMO_DIR/feedserver.out" 2>/dev/null; then return; fi
    sleep 0.1
  done
  echo "demo: the simulator or the feed server did not start (see $DEMO_DIR)" >&2
  exit 1
}

# One status line: what the feed server received, next to what the daemon tracks and
# what the simulator flies.
report() {
  local sum tracked messages
  sum=$({ grep '^summary ' "$DEMO_DIR/feedserver.out" 2>/dev/null || true; } | tail -1 | sed 's/ by_field=.*//; s/^summary //')
  tracked=$({ grep -o '"hex"' "$DEMO_DIR/skyvane_aircraft.json" 2>/dev/null || true; } | wc -l)
  messages=$({ sed -n 's/^ *"messages" : \([0-9]*\).*/\1/p' "$DEMO_DIR/skyvane_aircraft.json" 2>/dev/null || true; } | head -1)
  printf 'demo: %3ds  simulator: %s aircraft | daemon: %s tracked, %s messages | aggregator: %s\n' \
    $((SECONDS - START)) "$DEMO_AIRCRAFT" "$tracked" "${messages:-0}" "${sum:-nothing yet}"
}

# At the end: the last position and altitude the aggregator received for each aircraft
# against the simulator's true state (plain awk, no extra packages).
compare_with_truth() {
  [[ -s $DEMO_DIR/truth.jsonl ]] || return 0
  awk '
    function num(s, key,   i, rest) {
      i = index(s, key); if (i == 0) return ""
      rest = substr(s, i + length(key)); sub(/^[ :"]+/, "", rest)
      if (match(rest, /^-?[0-9][0-9.e+-]*/) == 0) return ""
      return substr(rest, 1, RLENGTH) + 0
    }
    function str(s, key,   i, rest) {
      i = index(s, "\"" key "\":\""); if (i == 0) return ""
      rest = substr(s, i + length(key) + 4); return substr(rest, 1, index(rest, "\"") - 1)
    }
    FNR == NR {
      h = str($0, "hex"); kind[h] = str($0, "kind"); total++
      tlat[h] = num($0, "\"lat\""); tlon[h] = num($0, "\"lon\""); talt[h] = num($0, "\"altitude\"")
      ground[h] = index($0, "\"on_ground\":true") > 0
      next
    }
    /type=4 FlightPacket/ {
      n = split($0, parts, "fdata {")
      for (k = 2; k <= n; k++) {
        p = parts[k]; a = sprintf("%06x", num(p, "addr")); seen[a] = 1
        if (index(p, "latitude:")) { rlat[a] = num(p, "latitude"); rlon[a] = num(p, "longitude") }
        if (index(p, " altitude:")) ralt[a] = num(p, " altitude:")
      }
    }
    END {
      for (h in kind) {
        if (kind[h] != "adsb") continue
        adsb++; if (!(h in seen)) continue; got++
        if (h in rlat) {
          pos++; dy = (rlat[h] - tlat[h]) * 111.2; dx = (rlon[h] - tlon[h]) * 111.2 * cos(tlat[h] * 3.14159265 / 180)
          d = sqrt(dx * dx + dy * dy); sum += d; if (d > worst) worst = d; if (d < 3) near++
        }
        if ((h in ralt) && !ground[h]) { altn++; e = ralt[h] - talt[h]; if (e < 0) e = -e; if (e <= 200) altok++ }
      }
      printf "demo: the simulator flew %d aircraft, %d with ADS-B; the aggregator heard from %d of those\n", total, adsb, got
      if (pos) printf "demo: last position received vs. truth: %d aircraft, %.2f km off on average, %.2f km at worst, %d within 3 km\n", pos, sum / pos, worst, near
      if (altn) printf "demo: last altitude received vs. truth: %d of %d airborne aircraft within 200 ft\n", altok, altn
    }' "$DEMO_DIR/truth.jsonl" "$DEMO_DIR/feedserver.out"
}

# Stops one of our own processes by its pid and waits for it.
stop_pid() {
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null
}

write_config
start_standins

echo "demo: folder $DEMO_DIR"
echo "demo: skyvane-sim (Beast, 127.0.0.1:$SOURCE_PORT) -> skyvane -> skyvane-feedserver (127.0.0.1:$FEED_PORT)"
echo "demo: station page http://127.0.0.1:$WEB_PORT/ (metrics: http://127.0.0.1:$WEB_PORT/metrics)"
"$BIN/skyvane" --config "$CONF" >"$DEMO_DIR/daemon.out" 2>"$DEMO_DIR/daemon.err" &
DAEMON_PID=$!
PIDS=("$DAEMON_PID" "${PIDS[@]}")  # the cleanup stops the daemon first
START=$SECONDS
STOP=0
trap 'STOP=1' INT TERM
if ((DURATION > 0)); then
  echo "demo: running for $DURATION s (Ctrl-C stops it earlier); the daemon's log is $DEMO_DIR/skyvane.log"
else
  echo "demo: running; press Ctrl-C to stop; the daemon's log is $DEMO_DIR/skyvane.log"
fi
while ((STOP == 0)); do
  sleep 5 &
  wait $! 2>/dev/null || true
  if ! kill -0 "$DAEMON_PID" 2>/dev/null; then
    echo "demo: the daemon ended by itself; its last words:" >&2
    tail -5 "$DEMO_DIR/daemon.err" >&2
    break
  fi
  ((STOP == 0)) && report
  if ((DURATION > 0 && SECONDS - START >= DURATION)); then break; fi
done
trap - INT TERM

echo "demo: stopping"
set +e
kill -TERM "$DAEMON_PID" 2>/dev/null
wait "$DAEMON_PID" 2>/dev/null
status=$?
set -e
stop_pid "$SIM_PID" || true   # writes the true state of the fleet
stop_pid "$FEED_PID" || true  # prints its last summary
PIDS=()
report
compare_with_truth
echo "demo: daemon exited with status $status"
exit "$status"
