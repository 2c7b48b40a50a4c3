#!/usr/bin/env python3
"""Whole-process load measurement of the daemon.

Feeds skyvane over loopback from skyvane-replay (a Beast source at a fixed message
rate, looping the recorded sample), keeps one client on each output (raw, Beast
cooked, Beast verbatim, BaseStation) reading everything, and reports the daemon's
CPU time per message and its resident memory. Every host is 127.0.0.1 and every
port is picked free by this script.

usage: loopback_load.py [--build DIR] [--rates 20000,100000] [--seconds 20]
"""
import argparse
import os
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SAMPLE = os.path.join(ROOT, "..", "shared", "data", "modes", "sample_data_adsb.csv")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


class Reader(threading.Thread):
    """A local tool on one output: reads and counts everything."""

    def __init__(self, port, hello=b""):
        super().__init__(daemon=True)
        self.port, self.hello, self.drops = port, hello, 0
        self.connect()
        self.bytes = 0
        self.stop = False
        self.start()

    def connect(self):
        port, hello = self.port, self.hello
        deadline = time.time() + 5
        while True:
            try:
                # A roomy receive buffer, as a real tool would use: the daemon writes
                # each 100 ms pass's output in one burst and drops a client that cannot
                # take a whole flush.
                self.sock = socket.socket()
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
                self.sock.connect(("127.0.0.1", port))
                break
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.05)
        if hello:
            self.sock.sendall(hello)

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
                # Dropped by the daemon's flush rule: come back, as a real tool would.
                self.drops += 1
                self.sock.close()
                try:
                    self.connect()
                except OSError:
                    break  # the daemon is gone
                continue
            self.bytes += len(data)


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
            
    return 0


def tracked_messages(json_dir):
    """Messages handed to the tracker so far, from the aircraft state file."""
    import json
    for _ in range(50):
        try:
            with open(os.path.join(json_dir, "skyvane_aircraft.json")) as f:
                return json.load(f)["messages"]
        except (OSError, ValueError, KeyError):
            time.sleep(0.05)
    return 0


def measure(build, rate, seconds):
    tmp = tempfile.mkdtemp(prefix="skyvane-load-")
    os.mkdir(os.path.join(tmp, "json"))
    src = free_port()
    ports = {k: free_port() for k in ("kxln", "feed", "beast_in", "raw_in", "beast_out", "raw_out", "sbs_out", "asterix", "uat")}
    ini = os.path.join(tmp, "skyvane.ini")
    with open(ini, "w") as f:
        f.write(f"""[client]
key=
pid={tmp}/skyvane.pid
json_dir={tmp}/json
network_mode=true
dump_closed=true
kxln_port={ports['kxln']}
[server]
a_host=127.0.0.1
a_port={ports['feed']}
[network]
external_host=127.0.0.1
external_port={src}
mode=beast
beast_input_port={ports['beast_in']}
intern_port={ports['raw_in']}
beast_output_port={ports['beast_out']}
raw_output_port={ports['raw_out']}
sbs_output_port={ports['sbs_out']}
[asterix]
enabled=0
host=127.0.0.1
port={ports['asterix']}
[mlat]
autostart_mlat=0
[dump978]
dump978_port={ports['uat']}
""")
    null = open(os.devnull, "w")
    daemon = subprocess.Popen([os.path.join(build, "bin", "skyvane"), "--config", ini], stdout=null, stderr=null)
    try:
        readers = [Reader(ports["raw_out"]), Reader(ports["sbs_out"]), Reader(ports["beast_out"]),
                   Reader(ports["beast_out"], b"\x1a1V")]
        replay = subprocess.Popen([os.path.join(build, "bin", "skyvane-replay"), "--file", SAMPLE, "--format", "beast",
                                   "--port", str(src), "--rate", str(rate), "--loop", "--once"], stdout=null, stderr=null)
        try:
            time.sleep(5)  # connect (up to 3 s) and warm up
            hz = os.sysconf("SC_CLK_TCK")
            jdir = os.path.join(tmp, "json")
            m0, out0, d0 = tracked_messages(jdir), [r.bytes for r in readers], [r.drops for r in readers]
            t0, c0 = time.time(), cpu_ticks(daemon.pid)
            if os.environ.get("SKYVANE_PERF"):  # optional profile of the daemon meanwhile
                subprocess.Popen(["perf", "record", "-g", "-o", os.environ["SKYVANE_PERF"], "-p", str(daemon.pid),
                                  "--", "sleep", str(seconds)], stdout=null, stderr=null)
            time.sleep(seconds)
            t1, c1 = time.time(), cpu_ticks(daemon.pid)
            m1, out1, d1 = tracked_messages(jdir), [r.bytes for r in readers], [r.drops for r in readers]
            rss = rss_kb(daemon.pid)
        finally:
            replay.send_signal(signal.SIGTERM)
            replay.wait(10)
        for r in readers:
            r.stop = True
        # The state file is written once a second, so the count can lag by up to a second
        # at either end; over the measuring window that evens out.
        msgs = m1 - m0
        cpu = (c1 - c0) / hz
        wall = t1 - t0
        rates = ", ".join(f"{n} {(b1 - b0) / wall / 1e6:.2f} MB/s ({e1 - e0} drops)"
                          for n, b0, b1, e0, e1 in zip(("raw", "sbs", "beast", "verbatim"), out0, out1, d0, d1))
        print(f"rate {rate:>7}/s: {msgs / wall:9.0f} msg/s decoded, CPU {100.0 * cpu / wall:5.1f} % of one core, "
              f"{1e6 * cpu / max(msgs, 1):6.2f} us/msg, RSS {rss / 1024.0:5.1f} MiB; outputs: {rates}")
    finally:
        daemon.send_signal(signal.SIGTERM)
        try:
            daemon.wait(10)
        except subprocess.TimeoutExpired:
            daemon.kill()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--rates", default="20000,100000")
    ap.add_argument("--seconds", type=float, default=20)
    a = ap.parse_args()
    if not os.path.exists(SAMPLE):
        sys.exit("recorded sample not found: " + SAMPLE)
    for rate in a.rates.split(","):
        measure(a.build, int(rate), a.seconds)


if __name__ == "__main__":
    main()
