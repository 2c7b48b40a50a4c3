#!/bin/sh
# Starts the daemon in the container. The configuration is /etc/skyvane/skyvane.ini:
# mounted by the owner (read-only is fine), or the package's sample; the usual
# settings may come from the environment instead:
#   SKYVANE_KEY                   the sharing key
#   SKYVANE_LAT, SKYVANE_LON      the station position (decimal degrees)
#   SKYVANE_SOURCE_HOST, SKYVANE_SOURCE_PORT, SKYVANE_SOURCE_PROTOCOL (beast or raw)
#                                 the decoder to read (network mode)
#   SKYVANE_SERVER_HOST, SKYVANE_SERVER_PORT   the feed server ([server] a_host, a_port)
# When one is set, the daemon runs on a copy made at each start,
# /var/lib/skyvane/skyvane.ini: the file with those settings written in (so a
# mounted file is never rewritten, and the environment wins at every start).
# Console lines go to standard output. Arguments are passed on to the daemon;
# `skyvane-container --status` (the health check) asks the daemon in use.
set -eu
conf=/etc/skyvane/skyvane.ini
work=/var/lib/skyvane/skyvane.ini
exec 2>&1

if [ "${1:-}" = --status ]; then
  shift
  if [ -f "$work" ]; then conf=$work; fi
  exec skyvane --config "$conf" --status "$@"
fi

# key=value in [section], replacing the line (or its commented-out default), else
# added at the section's end; rewritten through a file beside it, keeping the mode.
set_ini() {
  awk -v sec="[$1]" -v key="$2" -v val="$3" '
    function flush() { if (insec && !done) { print key "=" val; done = 1 } }
    /^\[/ { flush(); insec = ($0 == sec) }
    insec && !done && ($0 ~ "^#?" key "=") { print key "=" val; done = 1; next }
    { print }
    END { flush(); if (!done) { print sec; print key "=" val } }
  ' "$conf" >"$conf.container" && cat "$conf.container" >"$conf" && rm -f "$conf.container"
}

rm -f "$work"
if env | grep -q -E '^SKYVANE_(KEY|LAT|LON|SOURCE_HOST|SOURCE_PORT|SOURCE_PROTOCOL|SERVER_HOST|SERVER_PORT)=.'; then
  (umask 077 && cat "$conf" >"$work")
  conf=$work
fi
if [ -n "${SKYVANE_KEY:-}" ]; then skyvane --config "$conf" --setkey "$SKYVANE_KEY" --no-start; fi
if [ -n "${SKYVANE_LAT:-}" ]; then set_ini client lat "$SKYVANE_LAT"; fi
if [ -n "${SKYVANE_LON:-}" ]; then set_ini client lon "$SKYVANE_LON"; fi
# A function, so that its set -- leaves the container's arguments alone.
set_source() {
  set -- --set-network-mode on
  [ -z "${SKYVANE_SOURCE_HOST:-}" ] || set -- "$@" --set-network-host "$SKYVANE_SOURCE_HOST"
  [ -z "${SKYVANE_SOURCE_PORT:-}" ] || set -- "$@" --set-network-port "$SKYVANE_SOURCE_PORT"
  [ -z "${SKYVANE_SOURCE_PROTOCOL:-}" ] || set -- "$@" --set-network-protocol "$SKYVANE_SOURCE_PROTOCOL"
  skyvane --config "$conf" "$@" --no-start
}
if [ -n "${SKYVANE_SOURCE_HOST:-}${SKYVANE_SOURCE_PORT:-}${SKYVANE_SOURCE_PROTOCOL:-}" ]; then set_source; fi
if [ -n "${SKYVANE_SERVER_HOST:-}" ]; then set_ini server a_host "$SKYVANE_SERVER_HOST"; fi
if [ -n "${SKYVANE_SERVER_PORT:-}" ]; then set_ini server a_port "$SKYVANE_SERVER_PORT"; fi

exec skyvane --config "$conf" "$@"
