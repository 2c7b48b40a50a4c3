#!/usr/bin/env python3
"""CPU cost of the station page to the daemon.

Runs skyvane fed by skyvane-sim (a simulated fleet around the station, Beast over
loopback) and measures the daemon's CPU time over a window twice: with nobody looking,
and with one open page, played by a client that fetches what the page fetches (status
and aircraft list every second, coverage, history and range every ten seconds, the
hints once) plus a
Prometheus scrape every 15 s. Prints both as a share of one core and their difference.
Every host is 127.0.0.1 and every port is picked free by this script.

usage: page_cost.py [--build DIR] [--aircraft 300] [--seconds 60]
"""
import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / tick


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def fetch(url):
    with urllib.request.urlopen(url, timeout=5) as r:
        return len(r.read())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--aircraft", type=int, default=300)
    ap.add_argument("--seconds", type=int, default=60)
    args = ap.parse_args()
    bindir = os.path.join(args.build, "bin")
    work = tempfile.mkdtemp(prefix="skyvane-page-")
    procs = []
    try:
        src, web = free_port(), free_port()
        sim = subprocess.Popen([os.path.join(bindir, "skyvane-sim"), "--port", str(src), "--aircraft",
                                str(args.aircraft), "--lat", "52.5", "--lon", "13.4"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        procs.append(sim)
        sim.stdout.readline()
        ports = {k: free_port() for k in ["kxln", "server", "bi", "ri", "bo", "ro", "so", "ast", "uat"]}
        conf = os.path.join(work, "skyvane.ini")
        with open(conf, "w") as f:
            f.write(f"""[client]
network_mode=true
pid={work}/skyvane.pid
json_dir={work}/
dump_closed=true
kxln_port={ports['kxln']}
lat=52.5
lon=13.4
[server]
a_host=127.0.0.1
a_port={ports['server']}
[network]
external_host=127.0.0.1
external_port={src}
mode=beast
beast_input_port={ports['bi']}
intern_port={ports['ri']}
beast_output_port={ports['bo']}
raw_output_port={ports['ro']}
sbs_output_port={ports['so']}
[asterix]
enabled=0
host=127.0.0.1
port={ports['ast']}
[dump978]
dump978_enabled=0
dump978_port={ports['uat']}
[web]
port={web}
bind=127.0.0.1
""")
        daemon = subprocess.Popen([os.path.join(bindir, "skyvane"), "--config", conf],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(daemon)
        base = f"http://127.0.0.1:{web}"
        deadline = time.time() + 20
        while True:
            try:
                fetch(base + "/data/aircraft.json")
                break
            except Exception:
                if time.time() > deadline:
                    sys.exit("the daemon's page did not come up")
                time.sleep(0.2)
        time.sleep(5)

        def window(with_page):
            c0, t0 = cpu_seconds(daemon.pid), time.monotonic()
            n, fetched = 0, 0
            while time.monotonic() - t0 < args.seconds:
                if with_page:
                    fetched += fetch(base + "/data/status.json") + fetch(base + "/data/aircraft.json")
                    if n % 10 == 0:
                        fetched += fetch(base + "/data/coverage.json") + fetch(base + "/data/history.json")
                        fetched += fetch(base + "/data/range.json")
                    if n == 0:
                        fetched += fetch(base + "/data/hints.json")
                    if n % 15 == 0:
                        fetched += fetch(base + "/metrics")
                n += 1
                time.sleep(max(0.0, t0 + n - time.monotonic()))
            return 100.0 * (cpu_seconds(daemon.pid) - c0) / (time.monotonic() - t0), fetched

        idle, _ = window(False)
        page, fetched = window(True)
        print(f"fleet {args.aircraft} aircraft, window {args.seconds} s, daemon RSS {rss_mib(daemon.pid):.1f} MiB")
        print(f"daemon CPU without a page: {idle:.2f} % of a core")
        print(f"daemon CPU with one page:  {page:.2f} % of a core ({fetched / args.seconds / 1024:.1f} KiB/s served)")
        print(f"cost of the page:          {page - idle:.2f} % of a core")
    finally:
        for p in reversed(procs):
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
