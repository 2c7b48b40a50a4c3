#!/usr/bin/env python3
"""CPU cost of the station page to the daemon, and what an open page transfers.

Runs skyvane fed by skyvane-sim (a simulated fleet around the station, Beast over
loopback) and measures the daemon's CPU time over a window twice: with nobody looking,
and with one open page, played by a client that fetches what the page fetches (status
and aircraft list every second, coverage, history and range every ten seconds, the
hints once), asking for gzip as browsers do, plus a Prometheus scrape every 15 s.
Prints both as a share of one core and their difference.

With Chromium installed it then opens the real page headless for another window
(tests/web/page_probe.py --transfer) and prints the page's transfer per second as
Chromium counts it (headers and bodies as they travelled), with the daemon's CPU
meanwhile. Every host is 127.0.0.1 and every port is picked free by this script.

usage: page_cost.py [--build DIR] [--aircraft 300] [--seconds 60] [--warmup 5]
                    [--chromium PATH | --no-chromium]
"""
import argparse
import json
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
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import common  # noqa: E402  (ports, /proc figures, station configuration)


def fetch(url):
    """Bytes of the body as they travelled (gzipped when the daemon gzips)."""
    req = urllib.request.Request(url, headers={"Accept-Encoding": "gzip"})
    with urllib.request.urlopen(req, timeout=5) as r:
        return len(r.read())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--aircraft", type=int, default=300)
    ap.add_argument("--seconds", type=int, default=60)
    ap.add_argument("--warmup", type=int, default=5, help="seconds of fleet before the first window")
    ap.add_argument("--chromium", default=shutil.which("chromium") or shutil.which("chromium-browser") or "")
    ap.add_argument("--no-chromium", action="store_true")
    args = ap.parse_args()
    bindir = os.path.join(args.build, "bin")
    work = tempfile.mkdtemp(prefix="skyvane-page-")
    procs = []
    try:
        src, web = common.free_port(), common.free_port()
        sim = subprocess.Popen([os.path.join(bindir, "skyvane-sim"), "--port", str(src), "--aircraft",
                                str(args.aircraft), "--lat", "52.5", "--lon", "13.4"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        procs.append(sim)
        sim.stdout.readline()
        conf = os.path.join(work, "skyvane.ini")
        common.write_station_config(conf, work, f"{work}/", src, overrides={
            "client": {"key": None, "lat": "52.5", "lon": "13.4"},
            "mlat": None,
            "dump978": {"dump978_enabled": "0"},
            "web": {"port": web, "bind": "127.0.0.1"},
        })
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
        time.sleep(args.warmup)

        def window(with_page):
            c0, t0 = common.cpu_seconds(daemon.pid), time.monotonic()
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
            return 100.0 * (common.cpu_seconds(daemon.pid) - c0) / (time.monotonic() - t0), fetched

        idle, _ = window(False)
        page, fetched = window(True)
        print(f"fleet {args.aircraft} aircraft, window {args.seconds} s, daemon RSS {common.rss_kb(daemon.pid) / 1024:.1f} MiB")
        print(f"daemon CPU without a page: {idle:.2f} % of a core")
        print(f"daemon CPU with one page:  {page:.2f} % of a core ({fetched / args.seconds / 1024:.1f} KiB/s served)")
        print(f"cost of the page:          {page - idle:.2f} % of a core")
        if args.chromium and not args.no_chromium:
            c0, t0 = common.cpu_seconds(daemon.pid), time.monotonic()
            probe = subprocess.run([sys.executable, os.path.join(ROOT, "tests", "web", "page_probe.py"), args.chromium,
                                    base + "/", "--seconds", "3", "--transfer", str(args.seconds)],
                                   capture_output=True, text=True, timeout=args.seconds + 120)
            cpu = 100.0 * (common.cpu_seconds(daemon.pid) - c0) / (time.monotonic() - t0)
            if probe.returncode != 0:
                print("Chromium probe failed:", probe.stderr[-2000:])
            else:
                t = json.loads(probe.stdout)["transfer"]
                parts = ", ".join(f"{p} {b / t['seconds'] / 1024:.1f}" for p, b in sorted(t["byPath"].items()))
                print(f"Chromium, one open page:   {t['bytesPerSecond'] / 1024:.1f} KiB/s transferred "
                      f"({t['requests']} requests in {t['seconds']:.0f} s; KiB/s by path: {parts}); "
                      f"daemon CPU {cpu:.2f} % of a core")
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
