#!/usr/bin/env python3
"""Long soak of the whole daemon with everything on at once, sampling its memory.

Runs build/bin/skyvane for --minutes N on a temporary configuration with:
- skyvane-sim as the Beast source (--aircraft, --rate), killed and restarted
  --source-kills times over the run;
- a silent source: a client on the Beast input port that connects and never sends;
- skyvane-feedserver as the aggregator, stopped for 40 s --outages times, and fed a
  control command (--commands in all, MLAT start/stop/restart against a stand-in script,
  settings) at even intervals;
- a fast and a slow (1 KB/s) reader on raw, Beast and BaseStation, a KXLN reader, a
  CAT021 receiver (UDP), the station page and its aircraft file polled every second;
- the UAT intake: a stand-in decoder program the daemon starts, and its JSON port
  sending --uat-aircraft reports a second;
- SIGHUP every --sighup-minutes.
Every 10 s it samples the daemon's anonymous memory (RssAnon of /proc/PID/status and
Anonymous of smaps_rollup), its resident memory, the history ring's size (the history
files' sizes: the ring holds their texts, deflated), descriptors and threads, and at the
end prints the samples' low points per --window minutes and the slope of
(anonymous - share x ring) through them after --warmup minutes, plus the silences of the CAT021
and KXLN streams while the source was up, each with its start and the events this script
injected around it. A silence is timed twice: by this script's clock and by the kernel's
receive stamps (SO_TIMESTAMPNS). Only the second says the daemon was quiet; one the first
alone sees is this script's receiver not being scheduled. --cat021-port and --kxln-port
fix the two ports, e.g. for a packet capture beside the run.

--heaptrack FILE runs the daemon under heaptrack (slow: use a lower --rate).

Every host is 127.0.0.1 and every other port is picked free; only the processes this script
started are signalled, by their pids.

usage: soak.py [--minutes 120] [--aircraft 500] [--rate 20000] [--csv samples.csv]
"""
import argparse
import math
import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "bench", "net"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from common import free_port, proc_status, write_station_config  # noqa: E402
from loopback_load import make_dirs, remove_dirs  # noqa: E402

KEY = "0123456789abcdef0123456789abcdef"

# Linux's SO_TIMESTAMPNS (the kernel's receive time of each datagram or segment, as a
# timespec in a control message); Python's socket module does not name it.
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
TIMESPEC = struct.Struct("@ll")
# And SO_RXQ_OVFL: the datagrams the socket dropped for want of room, so far.
SO_RXQ_OVFL = getattr(socket, "SO_RXQ_OVFL", 40)


def kernel_time(ancdata):
    """The receive time the kernel stamped, from recvmsg's control data, or None."""
    for level, kind, data in ancdata:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(data) >= TIMESPEC.size:
            sec, nsec = TIMESPEC.unpack_from(data)
            return sec + nsec / 1e9
    return None


def socket_drops(ancdata, before):
    """The socket's drop count from recvmsg's control data (the kernel sends it only
    once there were drops), else the count known before."""
    for level, kind, data in ancdata:
        if level == socket.SOL_SOCKET and kind == SO_RXQ_OVFL and len(data) >= 4:
            return struct.unpack_from("@I", data)[0]
    return before


class Gaps:
    """Silences of one stream by two clocks: when this process got to the data, and when
    the kernel received it. A silence only the first sees is this script not being
    scheduled (its threads share a lock and the load's cores), not the daemon."""

    def __init__(self, limit):
        self.limit = limit
        self.last = self.last_k = 0.0
        self.seen = []    # (start, length) by the time this process read the data
        self.kernel = []  # (start, length) by the kernel's receive time stamps
        self.lag = 0.0    # the longest this process took to read what the kernel had

    def note(self, now, first_k, last_k):
        """Data read at now; the kernel received its first and last parts at first_k and
        last_k (None when it gave no stamp)."""
        if self.last and now - self.last > self.limit:
            self.seen.append((self.last, now - self.last))
        self.last = now
        if first_k is not None:
            self.lag = max(self.lag, now - first_k)
            if self.last_k and first_k - self.last_k > self.limit:
                self.kernel.append((self.last_k, first_k - self.last_k))
            self.last_k = last_k


class Reader(threading.Thread):
    """A local tool on one TCP output. rate=0 reads everything; otherwise it reads about
    rate bytes per second through a small receive buffer, so the daemon's backlog for it
    fills until the daemon drops it; it then comes back, as a real tool would."""

    def __init__(self, port, hello=b"", rate=0, events=None, name="", piece=1 << 20):
        super().__init__(daemon=True)
        self.port, self.hello, self.rate, self.piece = port, hello, rate, piece
        self.drops = self.bytes = 0
        self.gaps = Gaps(5)
        self.stop = False
        self.sock = None
        self.events, self.name = events, name

    def connect(self):
        deadline = time.time() + 10
        while not self.stop:
            try:
                s = socket.socket()
                if self.rate:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
                s.connect(("127.0.0.1", self.port))
                if self.hello:
                    s.sendall(self.hello)
                self.sock = s
                return True
            except OSError:
                s.close()
                if time.time() > deadline:
                    return False
                time.sleep(0.2)
        return False

    def run(self):
        if not self.connect():
            return
        while not self.stop:
            r, _, _ = select.select([self.sock], [], [], 0.1)
            if not r:
                continue
            # The kernel stamps a read with its newest segment's arrival: with small pieces
            # the first read after a stall shows when data really came in again.
            first_k = last_k = None
            data = b""
            try:
                while True:
                    piece, anc, _, _ = self.sock.recvmsg(max(self.rate // 10, 1) if self.rate else self.piece, 64)
                    k = kernel_time(anc)
                    if k is not None:
                        first_k = k if first_k is None else first_k
                        last_k = k
                    data += piece
                    if self.rate or not piece or len(data) >= 1 << 20 \
                            or not select.select([self.sock], [], [], 0)[0]:
                        break
            except OSError:
                pass
            if not data:
                self.drops += 1
                if self.events is not None:
                    self.events.append((time.time(), self.name + " reader dropped"))
                self.sock.close()
                if not self.connect():
                    return
                continue
            self.gaps.note(time.time(), first_k, last_k)
            self.bytes += len(data)
            if self.rate:
                time.sleep(0.1)
        self.sock.close()


def wait_readable(thread, sock):
    """True once sock can be read (or accepted from); False once the thread is told to stop."""
    while not thread.stop:
        if select.select([sock], [], [], 0.2)[0]:
            return True
    return False


def write_standin(path, note_starts=False):
    """A companion program stand-in: runs until SIGTERM; with note_starts it appends a
    line to PATH.starts each time it is started."""
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + ("echo start >> '%s.starts'\n" % path if note_starts else "")
                + "trap 'kill $!; exit 0' TERM\nsleep 3600 &\nwait\n")
    os.chmod(path, 0o755)


class Datagrams(threading.Thread):
    """The CAT021 receiver: counts datagrams and notes silences over 4 s, by its own
    clock and by the kernel's receive stamps."""

    def __init__(self, port=0):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.sock.setsockopt(socket.SOL_SOCKET, SO_RXQ_OVFL, 1)
        # A stall of this script should not cost datagrams (a lost pass would look like a
        # silence by the kernel's stamps too); the drops are counted should it happen.
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.sock.bind(("127.0.0.1", port))
        self.port = self.sock.getsockname()[1]
        self.count = self.dropped = 0
        self.gaps = Gaps(4)
        self.stop = False

    def run(self):
        while wait_readable(self, self.sock):
            _, anc, _, _ = self.sock.recvmsg(65536, 128)
            k = kernel_time(anc)
            self.dropped = socket_drops(anc, self.dropped)
            self.gaps.note(time.time(), k, k)
            self.count += 1


class UatReports(threading.Thread):
    """The UAT decoder's JSON port: the daemon's reader connects here (and again after a
    restart of the decoder); each connection gets one report a second for each of
    `aircraft` aircraft, moving slowly, as the decoder program would send them."""

    def __init__(self, aircraft):
        super().__init__(daemon=True)
        self.aircraft = aircraft
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.sent = self.connections = 0
        self.stop = False

    def run(self):
        while wait_readable(self, self.sock):
            c, _ = self.sock.accept()
            self.connections += 1
            try:
                while not self.stop:
                    t = time.time()
                    lines = []
                    for i in range(self.aircraft):
                        lat = 50.0 + 0.5 * math.sin(t / 600 + i)
                        lon = 10.0 + 0.5 * math.cos(t / 600 + i)
                        lines.append('{"address":"%06x","position":{"lat":%.5f,"lon":%.5f},"ground_speed":%d,'
                                     '"true_track":%.1f,"vertical_velocity_barometric":%d}'
                                     % (0xa10000 + i, lat, lon, 90 + i, (i * 37) % 360, (i % 5 - 2) * 64))
                    c.sendall(("\n".join(lines) + "\n").encode())
                    self.sent += len(lines)
                    time.sleep(1)
            except OSError:
                pass
            finally:
                c.close()


def ring_bytes(jdir):
    total = 0
    for n in os.listdir(jdir):
        if n.startswith("skyvane_history_") and n.endswith(".json"):
            try:
                total += os.path.getsize(os.path.join(jdir, n))
            except OSError:
                pass
    return total


def count_dir(path):
    try:
        return len(os.listdir(path))
    except OSError:
        return 0


def find_daemon(root, deadline):
    """The pid of the skyvane process under root (heaptrack starts it as a child)."""
    while time.time() < deadline:
        todo = [root]
        while todo:
            p = todo.pop()
            try:
                if open("/proc/%d/comm" % p).read().strip() == "skyvane":
                    return p
                for t in os.listdir("/proc/%d/task" % p):
                    todo += [int(c) for c in open("/proc/%d/task/%s/children" % (p, t)).read().split()]
            except OSError:
                pass
        time.sleep(0.1)
    return None


def stop_proc(p, timeout=10):
    if p is None or p.poll() is not None:
        return p.returncode if p else None
    p.send_signal(signal.SIGTERM)
    try:
        return p.wait(timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        return p.wait()


def write_config(tmp, jdir, src_port, feed_port, cat021_port, kxln_port, mlat_cmd, uat_cmd, uat_port):
    ini = os.path.join(tmp, "skyvane.ini")
    web = free_port()
    client = {"key": KEY, "log_file": f"{tmp}/skyvane.log", "lat": "50.0", "lon": "10.0"}
    if kxln_port:
        client["kxln_port"] = kxln_port
    ports = write_station_config(ini, tmp, jdir, src_port, overrides={
        "client": client,
        "server": {"a_port": feed_port},
        "asterix": {"enabled": "1", "port": cat021_port, "specs_folder": f"{ROOT}/src/outputs/specs"},
        "mlat": {"mlat_cmd": mlat_cmd, "server": f"127.0.0.1:{free_port()}"},
        "dump978": ({"dump978_enabled": "1", "autostart_dump978": "1", "dump978_cmd": uat_cmd,
                     "dump978_port": uat_port, "dump978_soapy_params": "--sdr driver=stand-in"}
                    if uat_port else {"dump978_enabled": "0", "autostart_dump978": "0"}),
        "acars": {"autostart_acars": "0", "server": f"127.0.0.1:{free_port()}"},
        "rtl_power": {"rfsurvey_url": f"https://127.0.0.1:{free_port()}/upload_rtlpower.php",
                      "rfsurvey_file": f"{tmp}/survey.csv"},
        "web": {"port": web},
    })
    ports["web"] = web
    if kxln_port:
        ports["kxln"] = kxln_port
    return ini, ports


# Commands cycled through over the run: companion operations against the stand-in,
# and settings the daemon writes into its file.
COMMANDS = [
    "control type: SET_LOCATION altitude: 120",  # MLAT needs the altitude to start
    "control type: START_MLAT",
    "control type: SET_ADAPTIVE_BURST value: \"1\"",
    "control type: RESTART_MLAT",
    "control type: SET_ADAPTIVE_RANGE value: \"0\"",
    "control type: STOP_MLAT",
    "control type: CTR_OTHER",
]


def slope_mb_per_hour(points):
    """Least-squares slope through (seconds, kB) points, in MB per hour."""
    if len(points) < 2:
        return float("nan")
    n = len(points)
    mx = sum(p[0] for p in points) / n
    my = sum(p[1] for p in points) / n
    sxx = sum((p[0] - mx) ** 2 for p in points)
    if sxx == 0:
        return float("nan")
    sxy = sum((p[0] - mx) * (p[1] - my) for p in points)
    return sxy / sxx * 3600 / 1024


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--minutes", type=float, default=120)
    ap.add_argument("--aircraft", type=int, default=500)
    ap.add_argument("--rate", type=int, default=20000)
    ap.add_argument("--source-kills", type=int, default=5)
    ap.add_argument("--outages", type=int, default=4)
    ap.add_argument("--commands", type=int, default=19)
    ap.add_argument("--sighup-minutes", type=float, default=10)
    ap.add_argument("--warmup", type=float, default=5, help="minutes left out of the slope")
    ap.add_argument("--window", type=float, default=5, help="minutes per low point")
    ap.add_argument("--ring-copies", type=float, default=0.14,
                    help="what the process holds of the ring, as a share of the history files' size: 0.14 "
                         "with the slots deflated (bench_state: 36 of 263 kB a snapshot at 500 aircraft), "
                         "1 for a tree that kept the texts as they are, 2 while the station page also kept "
                         "its own copy of every history text")
    ap.add_argument("--csv", default="", help="write every sample here")
    ap.add_argument("--heaptrack", default="", help="run the daemon under heaptrack, output to this file")
    ap.add_argument("--keep", action="store_true", help="keep the work folder (log, configuration)")
    ap.add_argument("--cat021-port", type=int, default=0,
                    help="UDP port of the CAT021 receiver (default: a free one), e.g. for a packet capture")
    ap.add_argument("--kxln-port", type=int, default=0, help="the daemon's KXLN port (default: a free one)")
    ap.add_argument("--uat-aircraft", type=int, default=30,
                    help="aircraft in the UAT decoder stand-in's reports, one each a second (0: no UAT intake)")
    a = ap.parse_args()
    bindir = os.path.join(a.build, "bin")
    total = a.minutes * 60
    tmp, jdir = make_dirs("skyvane-soak-")
    null = open(os.devnull, "w")
    started = []  # every process this script started, stopped at the end by pid

    mlat = os.path.join(tmp, "mlat.sh")
    write_standin(mlat, note_starts=True)
    # The UAT decoder the daemon starts: it only has to run; its reports come from
    # UatReports on the port the daemon's reader connects to.
    uat_cmd = os.path.join(tmp, "uat.sh")
    write_standin(uat_cmd)
    uat = UatReports(a.uat_aircraft) if a.uat_aircraft else None
    if uat:
        uat.start()
    src_port, feed_port = free_port(), free_port()
    cat021 = Datagrams(a.cat021_port)
    cat021.start()
    ini, ports = write_config(tmp, jdir, src_port, feed_port, cat021.port, a.kxln_port, mlat, uat_cmd,
                              uat.port if uat else 0)
    print(f"ports: cat021 udp {cat021.port}, kxln tcp {ports['kxln']}, page {ports['web']}, "
          f"source {src_port}, feed {feed_port}", flush=True)
    events = []  # (time, what) this script did to the daemon, for the silences' report

    def start_sim():
        p = subprocess.Popen([os.path.join(bindir, "skyvane-sim"), "--aircraft", str(a.aircraft), "--rate",
                              str(a.rate), "--seed", "1", "--port", str(src_port)], stdout=null, stderr=null)
        started.append(p)
        return p

    def start_feed():
        p = subprocess.Popen([os.path.join(bindir, "skyvane-feedserver"), "--port", str(feed_port), "--key", KEY,
                              "--sn", "SV0000000001", "--no-frames", "--commands", "-"], stdin=subprocess.PIPE,
                             stdout=null, stderr=null)
        started.append(p)
        # The station ignores commands that reach it before its key was accepted (and
        # every later one on that connection): hold them until it is in.
        p.stdin.write(b"wait-client\nsleep 3000\n")
        p.stdin.flush()
        return p

    sim, feed = start_sim(), start_feed()
    time.sleep(0.5)
    argv = [os.path.join(bindir, "skyvane"), "--config", ini]
    if a.heaptrack:
        argv = ["heaptrack", "-o", a.heaptrack] + argv
    daemon = subprocess.Popen(argv, stdout=null, stderr=null)
    started.append(daemon)
    pid = daemon.pid
    if a.heaptrack:  # the daemon runs as a child of heaptrack's script
        pid = find_daemon(pid, time.time() + 10) or pid
    readers = {}
    try:
        time.sleep(3)
        for name, port, hello in (("raw", ports["raw_out"], b""), ("beast", ports["beast_out"], b""),
                                  ("sbs", ports["sbs_out"], b"")):
            readers[name + " fast"] = Reader(port, hello)
            readers[name + " slow"] = Reader(port, hello, rate=1024, events=events, name=name + " slow")
        readers["kxln"] = Reader(ports["kxln"], piece=4096)
        for r in readers.values():
            r.start()
        silent = socket.create_connection(("127.0.0.1", ports["beast_in"]))

        t0 = time.time()
        print(f"run starts at {time.strftime('%H:%M:%S', time.localtime(t0))}.{int(t0 % 1 * 1000):03d} "
              f"(epoch {t0:.3f})", flush=True)
        kill_at = [t0 + total * (i + 0.5) / a.source_kills for i in range(a.source_kills)]
        outage_at = [t0 + total * (i + 0.7) / a.outages for i in range(a.outages)]
        cmd_at = [t0 + total * (i + 0.3) / a.commands for i in range(a.commands)]
        next_hup = t0 + a.sighup_minutes * 60
        next_sample = t0
        next_poll = t0
        feed_back = sim_back = None
        source_down = []  # (from, to) the source was away
        samples = []
        csv = open(a.csv, "w") if a.csv else None
        if csv:
            csv.write("seconds,rss_anon_kb,smaps_anon_kb,rss_kb,ring_kb,anon_less_ring_kb,fds,threads\n")
        page_errors = 0
        ci = 0
        while time.time() < t0 + total and daemon.poll() is None:
            now = time.time()
            if kill_at and now >= kill_at[0]:
                kill_at.pop(0)
                stop_proc(sim)
                events.append((now, "source killed"))
                sim_back = now + 15
                source_down.append((now, sim_back + 5))
            if sim_back and now >= sim_back:
                sim, sim_back = start_sim(), None
                events.append((now, "source restarted"))
            if outage_at and now >= outage_at[0]:
                outage_at.pop(0)
                stop_proc(feed)
                events.append((now, "feed server stopped"))
                feed_back = now + 40
            if feed_back and now >= feed_back:
                feed, feed_back = start_feed(), None
                events.append((now, "feed server back"))
            if cmd_at and now >= cmd_at[0] and not feed_back:
                cmd_at.pop(0)
                try:
                    feed.stdin.write((COMMANDS[ci % len(COMMANDS)] + "\n").encode())
                    feed.stdin.flush()
                    ci += 1
                    events.append((now, "command " + COMMANDS[(ci - 1) % len(COMMANDS)].split("type: ")[1]))
                except OSError:
                    pass
            if now >= next_hup:
                os.kill(pid, signal.SIGHUP)
                events.append((now, "SIGHUP"))
                next_hup += a.sighup_minutes * 60
            if now >= next_poll:
                for path in ("/", "/data/aircraft.json"):
                    try:
                        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (ports["web"], path), timeout=5) as r:
                            r.read()
                    except OSError:
                        page_errors += 1
                next_poll += 1
            if now >= next_sample:
                s = (now - t0, proc_status(pid, "RssAnon:"), proc_status(pid, "Anonymous:", "smaps_rollup"),
                     proc_status(pid, "VmRSS:"), ring_bytes(jdir) // 1024, count_dir("/proc/%d/fd" % pid),
                     count_dir("/proc/%d/task" % pid))
                samples.append(s)
                if csv:
                    csv.write("%.0f,%d,%d,%d,%d,%d,%d,%d\n" % (s[0], s[1], s[2], s[3], s[4], s[1] - s[4], s[5], s[6]))
                    csv.flush()
                print("%6.0f s  anon %6.1f MB  ring %5.1f MB  anon-ring %6.1f MB  rss %6.1f MB  fds %3d  threads %2d"
                      % (s[0], s[1] / 1024, s[4] / 1024, (s[1] - s[4]) / 1024, s[3] / 1024, s[5], s[6]), flush=True)
                next_sample += 10
            time.sleep(0.05)
        alive = daemon.poll() is None
        silent.close()
    finally:
        for r in readers.values():
            r.stop = True
        cat021.stop = True
        if uat:
            uat.stop = True
        for p in reversed(started):
            if p is daemon:
                continue
            stop_proc(p)
        if pid != daemon.pid and daemon.poll() is None:
            os.kill(pid, signal.SIGTERM)  # heaptrack's script waits for it
        code = stop_proc(daemon, 60)
        for r in readers.values():
            r.join(2)

    # Low points per window after warm-up, and the slope through them.
    lows = []
    w = a.window * 60
    for s in samples:
        if s[0] < a.warmup * 60:
            continue
        k = int((s[0] - a.warmup * 60) // w)
        v = s[1] - a.ring_copies * s[4]
        if len(lows) <= k:
            lows.extend([None] * (k + 1 - len(lows)))
        if lows[k] is None or v < lows[k][1]:
            lows[k] = (s[0], v, s[1], s[4])
    lows = [x for x in lows if x]
    print()
    print(f"{a.minutes:g} min, {a.aircraft} aircraft at {a.rate}/s; daemon {'ran to the end' if alive else 'DIED'}, "
          f"exit {code}")
    print("low points (anonymous less %g x the ring), one per %g min:" % (a.ring_copies, a.window))
    for t, v, anon, ring in lows:
        print(f"  {t / 60:6.1f} min  {v / 1024:6.1f} MB  (anonymous {anon / 1024:6.1f}, ring {ring / 1024:5.1f})")
    if samples:
        late = [s for s in samples if s[0] >= a.warmup * 60] or samples
        print(f"slope of the low points: {slope_mb_per_hour([(t, v) for t, v, _, _ in lows]):+.2f} MB/hour; "
              f"highest anonymous less ring after warm-up {max(s[1] - a.ring_copies * s[4] for s in late) / 1024:.1f} MB; "
              f"resident {samples[0][3] / 1024:.1f} -> {samples[-1][3] / 1024:.1f} MB; "
              f"fds {min(s[5] for s in late)}-{max(s[5] for s in late)}, "
              f"threads {min(s[6] for s in late)}-{max(s[6] for s in late)}")

    def up_gaps(gaps):
        return [(t, g) for t, g in gaps if not any(a0 - 5 <= t <= b0 for a0, b0 in source_down)]

    def near(t, g):
        """The injected events closest before the silence and within it or just after."""
        before = [e for e in events if e[0] <= t][-2:]
        during = [e for e in events if t < e[0] <= t + g + 5]
        return "; ".join(f"{what} at {e - t0:+.1f} s" for e, what in before + during) or "no event"

    def report(name, limit, gaps):
        print(f"{name}: read at most {gaps.lag * 1000:.0f} ms after the kernel received it")
        for clock, found in (("this script's clock", gaps.seen), ("kernel receive stamps", gaps.kernel)):
            up = up_gaps(found)
            print(f"{name} silences over {limit} s with the source up, by {clock}: " + ("none" if not up else ""))
            for t, g in up:
                print(f"  {g:5.1f} s from {t - t0:7.1f} s ({(t - t0) / 60:.1f} min); near: {near(t, g)}")

    print(f"CAT021: {cat021.count} datagrams, {cat021.dropped} dropped by the receiving socket")
    report("CAT021", 4, cat021.gaps)
    report("KXLN", 5, readers["kxln"].gaps)
    try:
        starts = len(open(mlat + ".starts").read().split())
    except OSError:
        starts = 0
    print(f"control commands sent: {ci}; MLAT stand-in started {starts} times")
    if uat:
        print(f"UAT: {uat.sent} reports sent over {uat.connections} connection(s) of the daemon's reader")
    print("readers: " + ", ".join(f"{n} {r.bytes / 1e6:.1f} MB ({r.drops} drops)" for n, r in readers.items())
          + f"; page errors {page_errors}")
    if a.keep:
        print("work folder kept:", tmp)
    else:
        remove_dirs(tmp)
    remove_dirs(jdir)


if __name__ == "__main__":
    main()
