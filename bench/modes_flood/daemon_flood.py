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
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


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


def status(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1])
    return 0


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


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
    ports = {k: free_port() for k in ("kxln", "feed", "beast_in", "raw_in", "beast_out", "raw_out", "sbs_out",
                                      "asterix", "uat")}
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
external_port={src.getsockname()[1]}
mode=raw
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
    err_path = os.path.join(tmp, "stderr.txt")
    err = open(err_path, "w")
    null = open(os.devnull, "w")
    daemon = subprocess.Popen([a.binary, "--config", ini], stdout=null, stderr=err)
    try:
        src.settimeout(10)
        conn, _ = src.accept()
        time.sleep(1)
        base = status(daemon.pid, "VmRSS:")
        chunk = per_line * (a.rate // 10)
        t0 = time.time()
        for k, off in enumerate(range(0, len(data), chunk)):
            conn.sendall(data[off:off + chunk])
            delay = t0 + (k + 1) * 0.1 - time.time()
            if delay > 0:
                time.sleep(delay)
        time.sleep(3)  # let the last passes and one selector round run
        rss, hwm = status(daemon.pid, "VmRSS:"), status(daemon.pid, "VmHWM:")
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
