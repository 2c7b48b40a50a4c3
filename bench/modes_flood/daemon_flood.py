#!/usr/bin/env python3
"""Whole-process memory of the daemon under a flood of distinct addresses.

Starts skyvane in network mode (external raw host) on a temporary configuration,
serves it one DF11 all-call reply from each of N distinct addresses over loopback (raw
lines at a fixed rate), and reports the daemon's resident memory (VmRSS, VmHWM) and
the lines it logged about full tables. Every host is 127.0.0.1, every port picked free.

usage: daemon_flood.py [--binary build/bin/skyvane] [--count 1000000] [--rate 50000]
"""
import argparse
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import common  # noqa: E402  (ports, /proc figures, station configuration)


def crc(data):
    r = 0
    for b in data:
        r ^= b << 16
        for _ in range(8):
            r = ((r << 1) ^ 0xFFF409) if r & 0x800000 else (r << 1)
            r &= 0xFFFFFF
    return r


def lines(count):
    out = bytearray()
    for i in range(count):
        a = 0x100000 + i
        head = bytes([0x5D, a >> 16 & 255, a >> 8 & 255, a & 255])
        p = crc(head)
        out += b"*" + (head + bytes([p >> 16, p >> 8 & 255, p & 255])).hex().upper().encode() + b";\n"
    return bytes(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.path.join(ROOT, "build", "bin", "skyvane"))
    ap.add_argument("--count", type=int, default=1000000)
    ap.add_argument("--rate", type=int, default=50000)
    a = ap.parse_args()
    data = lines(a.count)
    per_line = len(data) // a.count

    tmp = tempfile.mkdtemp(prefix="skyvane-flood-")
    os.mkdir(os.path.join(tmp, "json"))
    src = socket.socket()
    src.bind(("127.0.0.1", 0))
    src.listen(1)
    ini = os.path.join(tmp, "skyvane.ini")
    common.write_station_config(ini, tmp, f"{tmp}/json", src.getsockname()[1], mode="raw")
    err_path = os.path.join(tmp, "stderr.txt")
    err = open(err_path, "w")
    null = open(os.devnull, "w")
    daemon = subprocess.Popen([a.binary, "--config", ini], stdout=null, stderr=err)
    try:
        src.settimeout(10)
        conn, _ = src.accept()
        time.sleep(1)
        base = common.proc_status(daemon.pid, "VmRSS:")
        chunk = per_line * (a.rate // 10)
        t0 = time.time()
        for k, off in enumerate(range(0, len(data), chunk)):
            conn.sendall(data[off:off + chunk])
            delay = t0 + (k + 1) * 0.1 - time.time()
            if delay > 0:
                time.sleep(delay)
        time.sleep(3)  # let the last passes and one selector round run
        rss, hwm = common.proc_status(daemon.pid, "VmRSS:"), common.proc_status(daemon.pid, "VmHWM:")
        conn.close()
    finally:
        daemon.send_signal(signal.SIGTERM)
        try:
            daemon.wait(15)
        except subprocess.TimeoutExpired:
            daemon.kill()
        err.close()
    with open(err_path, errors="replace") as f:
        text = f.read().splitlines()
    icao = sum("ICAO hash table full" in l for l in text)
    table = sum("Aircraft table full" in l for l in text)
    print(f"{a.count} distinct addresses at {a.rate}/s: VmRSS {base / 1024:.1f} MiB before, "
          f"{rss / 1024:.1f} MiB after, peak {hwm / 1024:.1f} MiB; stderr lines: {len(text)} "
          f"({icao} 'ICAO hash table full', {table} 'Aircraft table full')")


if __name__ == "__main__":
    main()
