#!/usr/bin/env python3
"""Resident memory of the daemon by mapping (from /proc/PID/smaps) under simulated traffic.

Starts skyvane-sim (--rate frames/s for --aircraft aircraft) and the daemon fed by it,
waits --seconds, then prints the total RSS and the largest mappings (shared libraries
by file, heap, anonymous). Every host is 127.0.0.1 and every port is picked free.
"""
import argparse
import collections
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import common  # noqa: E402
import loopback_load as L  # noqa: E402


def rss_by_mapping(pid):
    per = collections.Counter()
    cur = "[anon]"
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            fields = line.split()
            if "-" in fields[0] and not fields[0].endswith(":"):  # a mapping's header line
                cur = os.path.basename(fields[5]) if len(fields) > 5 else "[anon]"
            elif fields[0] == "Rss:":
                per[cur] += int(fields[1])
    return per


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(L.ROOT, "build"))
    ap.add_argument("--rate", type=int, default=4500)
    ap.add_argument("--aircraft", type=int, default=300)
    ap.add_argument("--seconds", type=float, default=15)
    ap.add_argument("--top", type=int, default=20)
    a = ap.parse_args()
    tmp, jdir = L.make_dirs("skyvane-rss-")
    src = common.free_port()
    ini, _ = L.write_config(tmp, jdir, src)
    null = open(os.devnull, "w")
    sim = subprocess.Popen([os.path.join(a.build, "bin", "skyvane-sim"), "--aircraft", str(a.aircraft), "--rate",
                            str(a.rate), "--seed", "1", "--port", str(src)], stdout=null, stderr=null)
    time.sleep(0.3)  # listening
    daemon = L.start_daemon(a.build, ini)
    try:
        time.sleep(a.seconds)
        per = rss_by_mapping(daemon.pid)
        print(f"RSS {sum(per.values()) / 1024:.1f} MiB after {a.seconds:g} s, {a.aircraft} aircraft, "
              f"{a.rate} frames/s ({L.tracked_messages(jdir)} messages tracked)")
        for name, kb in per.most_common(a.top):
            print(f"{kb:7d} kB  {name}")
    finally:
        L.stop(sim)
        L.stop(daemon)
        L.remove_dirs(tmp, jdir)


if __name__ == "__main__":
    main()
