#!/usr/bin/env python3
"""Whole-process load measurement of the daemon.

Feeds skyvane over loopback from skyvane-sim (a Beast source at a fixed message rate
for a simulated fleet) and measures the daemon's CPU time per decoded message twice,
with no client on the outputs and with one client on each output (raw, Beast cooked,
Beast verbatim, BaseStation) reading everything. In the same run bench_track_sim
decodes and tracks the same simulated traffic in one process without sockets, which
gives the floor the daemon is compared with: each line prints the whole-process cost,
the decode-and-track cost of the same traffic and their ratio. Machines that are busy
with other work move the absolute figures; the ratio within one run moves less, and
repeating the run (--repeat) shows the noise.

--idle S measures the daemon with a connected source that sends nothing: CPU share and
the wake-ups per second of every thread.

Every host is 127.0.0.1 and every port is picked free by this script.

usage: loopback_load.py [--build DIR] [--rates 20000,100000] [--seconds 20] [--aircraft 300]
                        [--readers none,all] [--repeat N] [--idle S] [--perf FILE]
"""
import argparse
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import common  # noqa: E402  (ports, /proc figures, station configuration)


class Reader(threading.Thread):
    """A local tool on one output: reads and counts everything."""

    def __init__(self, port, hello=b"", rcvbuf=0):
        super().__init__(daemon=True)
        self.port, self.hello, self.rcvbuf, self.drops = port, hello, rcvbuf, 0
        self.connect()
        self.bytes = 0
        self.stop = False
        self.start()

    def connect(self):
        deadline = time.time() + 5
        while True:
            try:
                self.sock = socket.socket()
                if self.rcvbuf:
                    self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.rcvbuf)
                self.sock.connect(("127.0.0.1", self.port))
                break
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.05)
        if self.hello:
            self.sock.sendall(self.hello)

    def run(self):
        while not self.stop:
            r, _, _ = select.select([self.sock], [], [], 0.1)
            if not r:
                continue
            try:
                data = self.sock.recv(1 << 20)
            except OSError:
                data = b""
            if not data:
                # Dropped by the daemon: come back, as a real tool would.
                self.drops += 1
                self.sock.close()
                try:
                    self.connect()
                except OSError:
                    break  # the daemon is gone
                continue
            self.bytes += len(data)


def thread_switches(pid):
    """Context switches per thread (each wake-up of a sleeping thread is one)."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            n = 0
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        n += int(line.split()[1])
            out[int(tid)] = n
        except OSError:
            pass
    return out


def tracked_messages(json_dir):
    """Messages handed to the tracker so far, from the aircraft state file."""
    for _ in range(50):
        try:
            with open(os.path.join(json_dir, "skyvane_aircraft.json")) as f:
                return json.load(f)["messages"]
        except (OSError, ValueError, KeyError):
            time.sleep(0.05)
    return 0


def make_dirs(prefix):
    """A work folder, and the state-file folder on tmpfs as the daemon's default json_dir
    ("/dev/shm/") is, so that writing them costs what it costs on a station."""
    tmp = tempfile.mkdtemp(prefix=prefix)
    shm = "/dev/shm" if os.path.isdir("/dev/shm") else None
    jdir = tempfile.mkdtemp(prefix=prefix, dir=shm)
    return tmp, jdir


def remove_dirs(*dirs):
    for d in dirs:
        shutil.rmtree(d, ignore_errors=True)


def write_config(tmp, jdir, src):
    ini = os.path.join(tmp, "skyvane.ini")
    return ini, common.write_station_config(ini, tmp, jdir, src)


def start_daemon(build, ini):
    null = open(os.devnull, "w")
    return subprocess.Popen([os.path.join(build, "bin", "skyvane"), "--config", ini], stdout=null, stderr=null)


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def reference(build, rate, seconds, aircraft):
    """Decode-and-track cost per message of the same simulated traffic, in one process."""
    out = subprocess.run([os.path.join(build, "bin", "bench_track_sim"), "--aircraft", str(aircraft), "--rate",
                          str(rate), "--seconds", str(seconds), "--repeat", "3"],
                         check=True, capture_output=True, text=True).stdout.split()
    kv = dict(zip(out[0::2], out[1::2]))
    return float(kv["decode_track_us_per_msg"])


def measure(build, rate, seconds, aircraft, readers_on, rcvbuf, perf):
    tmp, jdir = make_dirs("skyvane-load-")
    src = common.free_port()
    ini, ports = write_config(tmp, jdir, src)
    null = open(os.devnull, "w")
    sim = subprocess.Popen([os.path.join(build, "bin", "skyvane-sim"), "--aircraft", str(aircraft), "--rate",
                            str(rate), "--seed", "1", "--port", str(src)], stdout=null, stderr=null)
    time.sleep(0.3)  # listening
    daemon = start_daemon(build, ini)
    try:
        readers = []
        if readers_on:
            readers = [Reader(ports["raw_out"], rcvbuf=rcvbuf), Reader(ports["sbs_out"], rcvbuf=rcvbuf),
                       Reader(ports["beast_out"], rcvbuf=rcvbuf), Reader(ports["beast_out"], b"\x1a1V", rcvbuf)]
        try:
            time.sleep(5)  # connect (up to 3 s) and warm up
            m0, out0, d0 = tracked_messages(jdir), [r.bytes for r in readers], [r.drops for r in readers]
            t0, c0 = time.time(), common.cpu_seconds(daemon.pid)
            prof = None
            if perf:  # optional profile of the daemon meanwhile
                prof = subprocess.Popen(["perf", "record", "-g", "-o", perf, "-p", str(daemon.pid), "--", "sleep",
                                         str(seconds)], stdout=null, stderr=null)
            time.sleep(seconds)
            t1, c1 = time.time(), common.cpu_seconds(daemon.pid)
            m1, out1, d1 = tracked_messages(jdir), [r.bytes for r in readers], [r.drops for r in readers]
            rss = common.rss_kb(daemon.pid)
            if prof:
                prof.wait()
        finally:
            stop(sim)
        for r in readers:
            r.stop = True
        # The state file is written once a second, so the count can lag by up to a second
        # at either end; over the measuring window that evens out.
        msgs = m1 - m0
        cpu = c1 - c0
        wall = t1 - t0
        outs = ""
        if readers:
            outs = "; outputs: " + ", ".join(
                f"{n} {(b1 - b0) / wall / 1e6:.2f} MB/s ({e1 - e0} drops)"
                for n, b0, b1, e0, e1 in zip(("raw", "sbs", "beast", "verbatim"), out0, out1, d0, d1))
        return msgs / wall, 100.0 * cpu / wall, 1e6 * cpu / max(msgs, 1), rss / 1024.0, outs
    finally:
        stop(daemon)
        remove_dirs(tmp, jdir)


def idle(build, seconds):
    """A source that connects and stays silent: CPU share and wake-ups per thread."""
    tmp, jdir = make_dirs("skyvane-idle-")
    lsock = socket.socket()
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(4)
    ini, _ = write_config(tmp, jdir, lsock.getsockname()[1])
    daemon = start_daemon(build, ini)
    conns = []
    stop_accept = False

    def accept():
        lsock.settimeout(0.5)
        while not stop_accept:
            try:
                conns.append(lsock.accept()[0])
            except OSError:
                pass

    acc = threading.Thread(target=accept, daemon=True)
    acc.start()
    try:
        time.sleep(5)
        s0, t0, c0 = thread_switches(daemon.pid), time.time(), common.cpu_seconds(daemon.pid)
        time.sleep(seconds)
        s1, t1, c1 = thread_switches(daemon.pid), time.time(), common.cpu_seconds(daemon.pid)
        wall = t1 - t0
        print(f"idle: CPU {100.0 * (c1 - c0) / wall:.3f} % of one core over {wall:.0f} s")
        for tid in sorted(s1):
            if tid in s0:
                try:
                    with open("/proc/%d/task/%d/comm" % (daemon.pid, tid)) as f:
                        name = f.read().strip()
                except OSError:
                    name = "?"
                try:
                    with open("/proc/%d/task/%d/wchan" % (daemon.pid, tid)) as f:
                        wchan = f.read().strip()
                except OSError:
                    wchan = "?"
                print(f"  thread {tid} ({name}, waits in {wchan}): {(s1[tid] - s0[tid]) / wall:6.1f} wake-ups/s")
    finally:
        stop_accept = True
        stop(daemon)
        for c in conns:
            c.close()
        lsock.close()
        remove_dirs(tmp, jdir)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--rates", default="20000,100000")
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--aircraft", type=int, default=300)
    ap.add_argument("--readers", default="none,all", help="none, all or both (none,all)")
    ap.add_argument("--rcvbuf", type=int, default=0, help="SO_RCVBUF of the readers (0: system default)")
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--idle", type=float, default=0, help="only measure idle for this many seconds")
    ap.add_argument("--perf", default=os.environ.get("SKYVANE_PERF", ""), help="perf record output file")
    a = ap.parse_args()
    if a.idle:
        idle(a.build, a.idle)
        return
    for _ in range(a.repeat):
        for rate in (int(r) for r in a.rates.split(",")):
            ref = reference(a.build, rate, a.seconds, a.aircraft)
            for mode in a.readers.split(","):
                got, share, per, rss, outs = measure(a.build, rate, a.seconds, a.aircraft, mode == "all", a.rcvbuf,
                                                     a.perf)
                print(f"rate {rate:>7}/s, {a.aircraft} aircraft, readers {mode:4}: {got:8.0f} msg/s, "
                      f"CPU {share:5.1f} % of one core, whole process {per:5.3f} us/msg, "
                      f"decode+track {ref:5.3f} us/msg, ratio {per / ref:5.2f}, RSS {rss:5.1f} MiB{outs}",
                      flush=True)


if __name__ == "__main__":
    main()
