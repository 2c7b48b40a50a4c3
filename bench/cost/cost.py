#!/usr/bin/env python3
"""Cost of the daemon in instructions and simulated cache misses, counted by callgrind.

Wall-clock figures on a shared machine move by tens of percent between runs; the
instructions callgrind counts do not, and its cache simulation (a 1 MiB last-level cache,
as on a small board) shows what the tables cost once they no longer fit. This script:

1. builds a Beast stream of --rate frames/s for --aircraft aircraft: the shared recordings
   (../shared/data/modes, Comm-B and ADS-B), re-addressed to that many aircraft with their
   parity mended, as they are (five sixths Comm-B) or with the one recorded squitter track
   repeated over many aircraft until Comm-B replies are two thirds of the stream; or frames
   from skyvane-sim;
2. counts the floor: bench_track_sim decodes and tracks the very same frames in one process,
   counted only inside its loop (--toggle-collect);
3. runs the whole daemon under callgrind, fed the stream over loopback, with the counter on
   only while traffic flows (callgrind_control -i on/off), without readers and with one
   reader each on raw, Beast and BaseStation;
4. prints one table: instructions and last-level misses per frame, the input path
   (net_periodicWork with all it calls) per frame, everything else per second, each against
   the floor; and what the readers cost: the output writers (net_queueOutput with all it
   calls) per frame and the socket sends per frame;
5. counts the tracker merge alone (bench_track_merge: the load of bench_track's
   BM_MergeIntoTable, a fixed --merges merges after one warm pass) at 100, 1,000 and 10,000
   aircraft, and prints instructions, last-level data misses (read + write) and an
   estimated cost per merge, instructions plus misses times --miss-penalty cycles (a
   board's in-order core waits about that long for memory), each against 100 aircraft.

Every host is 127.0.0.1 and every port is picked free. Callgrind runs the daemon about 50
times slower, so the windows are short (--seconds). Profiles stay in --keep DIR when given
(callgrind_annotate --inclusive=yes FILE shows them).

usage: cost.py [--build DIR] [--rate 4500] [--aircraft 300] [--seconds 12] [--readers none,all]
               [--traffic recorded,commb,sim] [--parts traffic,merge] [--merges 30000]
               [--miss-penalty 100] [--keep DIR]
"""
import argparse
import csv
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
DATA = os.path.join(ROOT, "..", "shared", "data", "modes")
sys.path.insert(0, os.path.join(ROOT, "bench", "net"))
import loopback_load as ll  # noqa: E402  (station configuration, readers)

LL_CACHE = "--LL=1048576,16,64"
STATION = (50.0, 10.0)

# --- traffic -----------------------------------------------------------------------------

_CRC_TABLE = []
for _b in range(256):
    _c = _b << 16
    for _ in range(8):
        _c = ((_c << 1) ^ 0xFFF409) if _c & 0x800000 else (_c << 1)
    _CRC_TABLE.append(_c & 0xFFFFFF)


def crc24(data):
    c = 0
    for b in data:
        c = ((c << 8) & 0xFFFFFF) ^ _CRC_TABLE[((c >> 16) ^ b) & 0xFF]
    return c


def readdress(frame, old, new):
    """The frame of another aircraft: same content, same parity residue."""
    f = bytearray(frame)
    df = f[0] >> 3
    if df in (11, 17, 18):  # address in the frame, parity over it
        before = crc24(f[:-3])
        f[1:4] = new.to_bytes(3, "big")
        p = int.from_bytes(f[-3:], "big") ^ before ^ crc24(f[:-3])
    else:  # address overlaid on the parity
        p = int.from_bytes(f[-3:], "big") ^ old ^ new
    f[-3:] = p.to_bytes(3, "big")
    return bytes(f)


def read_recordings():
    files = []
    for name, hex_col, addr_col in (("sample_data_adsb.csv", 1, 2), ("sample_data_commb_df20.csv", 2, 1),
                                    ("sample_data_commb_df21.csv", 2, 1)):
        with open(os.path.join(DATA, name)) as fh:
            files.append([(bytes.fromhex(r[hex_col]), int(r[addr_col], 16)) for r in csv.reader(fh) if len(r) > 2])
    return files


def spread_adsb(track, frames, block):
    """`frames` frames of the one recorded squitter track, repeated as needed, every
    `block` consecutive ones under an address of their own: many aircraft with positions
    instead of one."""
    out = []
    for k in range(frames):
        frame, addr = track[k % len(track)]
        new = 0x300000 + k // block
        out.append((readdress(frame, addr, new), new))
    return out


def recorded_frames(aircraft, commb_share=None, block=50):
    """The recordings interleaved in their own order, re-addressed onto `aircraft` aircraft:
    the first addresses keep theirs, later ones fold onto them, and when there are fewer
    the whole recording repeats under new addresses. With `commb_share` (two thirds for
    the Comm-B-heavy mix) the squitter recording is repeated and spread over many
    addresses until the Comm-B replies are that share of the stream."""
    files = read_recordings()
    if commb_share is not None:
        commb = len(files[1]) + len(files[2])
        files[0] = spread_adsb(files[0], int(round(commb * (1 - commb_share) / commb_share)), block)
    total = sum(len(f) for f in files)
    mixed, pos = [], [0] * len(files)
    for i in range(total):  # each file at its share of the stream
        k = max(range(len(files)), key=lambda j: (len(files[j]) * (i + 1) / total - pos[j]) if pos[j] < len(files[j])
                else -1e9)
        mixed.append(files[k][pos[k]])
        pos[k] += 1
    order = list(dict.fromkeys(a for _, a in mixed))
    index = {a: i for i, a in enumerate(order)}
    copies = max(1, -(-aircraft // len(order)))
    out = []
    for c in range(copies):
        for frame, addr in mixed:
            i = index[addr] + c * len(order)
            if i >= aircraft:
                i %= aircraft
            new = order[i % len(order)] ^ ((i // len(order)) * 0x010101)
            out.append(readdress(frame, addr, new) if new != addr else frame)
    return out, min(aircraft, len(order) * copies)


def sim_frames(build, aircraft, rate, seconds):
    with tempfile.NamedTemporaryFile(suffix=".hex") as t:
        subprocess.run([os.path.join(build, "bin", "skyvane-sim"), "--aircraft", str(aircraft), "--rate", str(rate),
                        "--seed", "1", "--no-modeac", "--duration", str(seconds), "--write", t.name,
                        "--file-format", "hex"], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return [bytes.fromhex(line.strip()) for line in open(t.name) if line.strip()], aircraft


def beast(frames, rate):
    out = bytearray()
    for i, f in enumerate(frames):
        ts = int(i * 12e6 / rate)
        body = ts.to_bytes(6, "big") + b"\x80" + f
        out += b"\x1a" + (b"3" if len(f) == 14 else b"2") + body.replace(b"\x1a", b"\x1a\x1a")
    return bytes(out)


def split_frames(stream):
    """Byte offsets where each Beast frame starts."""
    starts, i = [], 0
    while i < len(stream):
        starts.append(i)
        i += 2
        while i < len(stream):
            if stream[i] == 0x1A:
                if i + 1 < len(stream) and stream[i + 1] == 0x1A:
                    i += 2
                    continue
                break
            i += 1
    return starts


class Source(threading.Thread):
    """The local decoder the daemon reads from: serves the stream at `rate` frames/s, in
    steps of 10 ms, looping."""

    def __init__(self, stream, rate):
        super().__init__(daemon=True)
        self.stream, self.rate = stream, rate
        self.starts = split_frames(stream)
        self.lsock = socket.socket()
        self.lsock.bind(("127.0.0.1", 0))
        self.lsock.listen(1)
        self.port = self.lsock.getsockname()[1]
        self.sent = 0
        self.flowing = threading.Event()
        self.done = False
        self.start()

    def run(self):
        self.lsock.settimeout(1.0)
        conn = None
        while not self.done and conn is None:
            try:
                conn, _ = self.lsock.accept()
            except socket.timeout:
                pass
        if conn is None:
            return
        self.flowing.set()
        n = len(self.starts)
        t0 = time.monotonic()
        while not self.done:
            due = int((time.monotonic() - t0) * self.rate)
            if due > self.sent:
                a, b = self.sent % n, due % n
                if due - self.sent >= n or b <= a:
                    chunk = self.stream[self.starts[a]:] + self.stream[:self.starts[b]]
                else:
                    chunk = self.stream[self.starts[a]:self.starts[b]]
                try:
                    conn.sendall(chunk)
                except OSError:
                    break
                self.sent = due
            time.sleep(0.01)
        conn.close()


# --- callgrind output ----------------------------------------------------------------------

def read_profile(path, annotate_fn="net_periodicWork(", more=()):
    """Totals per event, calls per function name prefix, inclusive Ir of annotate_fn
    (and, with `more`, a dict of the inclusive Ir of each of those as well)."""
    events, totals, names = [], {}, {}
    calls = {}
    cfn = None
    with open(path, errors="replace") as fh:
        for line in fh:
            if line.startswith("events:"):
                events = line.split()[1:]
            elif line.startswith("totals:"):  # the summary line stays 0 when counting started late
                totals = dict(zip(events, (int(v) for v in line.split()[1:])))
            elif line.startswith("cfn="):
                m = re.match(r"cfn=\((\d+)\)(?: (.*))?", line.strip())
                if m:
                    if m.group(2):
                        names[m.group(1)] = m.group(2)
                    cfn = names.get(m.group(1), "")
            elif line.startswith("fn="):
                m = re.match(r"fn=\((\d+)\)(?: (.*))?", line.strip())
                if m and m.group(2):
                    names[m.group(1)] = m.group(2)
            elif line.startswith("calls=") and cfn is not None:
                calls[cfn] = calls.get(cfn, 0) + int(line.split("=")[1].split()[0])
    out = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--show=Ir", "--threshold=100", "--auto=no", path],
                         capture_output=True, text=True).stdout
    incl = {fn: 0 for fn in (annotate_fn,) + tuple(more)}
    for line in out.splitlines():
        first = line.split()[0].replace(",", "") if line.split() else ""
        if not first.isdigit():  # a source line of a build with -g, or a line without a count
            continue
        for fn in incl:
            if fn in line:
                incl[fn] = max(incl[fn], int(first))
    if more:
        return totals, calls, incl[annotate_fn], incl
    return totals, calls, incl[annotate_fn]


def calls_to(calls, prefix):
    return sum(n for name, n in calls.items() if name.startswith(prefix))


def ll_misses(totals):
    return sum(totals.get(e, 0) for e in ("ILmr", "DLmr", "DLmw"))


# --- runs -------------------------------------------------------------------------------------

def valgrind(out, extra):
    return ["valgrind", "--tool=callgrind", "--cache-sim=yes", LL_CACHE, "--callgrind-out-file=" + out] + extra


def floor(build, stream_file, rate, keep):
    out = os.path.join(keep, "callgrind.floor")
    subprocess.run(valgrind(out, ["--toggle-collect=*runFrames*"]) +
                   [os.path.join(build, "bin", "bench_track_sim"), "--beast", stream_file, "--rate", str(rate),
                    "--repeat", "1"], check=True, capture_output=True)
    totals, calls, _ = read_profile(out)
    frames = calls_to(calls, "modesDecodeMessage(") + calls_to(calls, "modesDecodeModeA(")
    return dict(frames=frames, ir=totals["Ir"] / frames, ll=ll_misses(totals) / frames)


def merge_cost(build, aircraft, merges, keep):
    out = os.path.join(keep, "callgrind.merge-%d" % aircraft)
    subprocess.run(valgrind(out, ["--toggle-collect=*countedMerges*"]) +
                   [os.path.join(build, "bin", "bench_track_merge"), "--aircraft", str(aircraft),
                    "--merges", str(merges)], check=True, capture_output=True)
    totals, _, _ = read_profile(out)
    return dict(ir=totals["Ir"] / merges, ll=(totals.get("DLmr", 0) + totals.get("DLmw", 0)) / merges)


def merge_table(a, keep):
    os.makedirs(keep, exist_ok=True)
    print(f"\ntracker merge: bench_track_merge, {a.merges} merges after a warm pass, 1 MiB LL, "
          f"estimate = instructions + LL data misses x {a.miss_penalty:g} cycles", flush=True)
    print(f"{'aircraft':>9} {'Ir/merge':>9} {'x 100':>6} {'LL miss/merge':>14} {'est. cycles/merge':>18} {'x 100':>6}")
    base = None
    for n in (100, 1000, 10000):
        m = merge_cost(a.build, n, a.merges, keep)
        est = m["ir"] + m["ll"] * a.miss_penalty
        base = base or dict(m, est=est)
        print(f"{n:>9} {m['ir']:>9.0f} {m['ir'] / base['ir']:>6.2f} {m['ll']:>14.2f} {est:>18.0f} "
              f"{est / base['est']:>6.2f}", flush=True)


def wait_port(port, deadline):
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), 0.5).close()
            return True
        except OSError:
            time.sleep(0.2)
    return False


def daemon(build, stream, rate, seconds, readers_on, keep, tag):
    tmp, jdir = ll.make_dirs("skyvane-cost-")
    src = Source(stream, rate)
    ini, ports = ll.write_config(tmp, jdir, src.port)
    with open(ini) as fh:
        text = fh.read().replace("[client]\n", "[client]\nlat=%s\nlon=%s\n" % STATION, 1)
    with open(ini, "w") as fh:
        fh.write(text)
    out = os.path.join(keep, "callgrind.daemon-" + tag)
    null = open(os.devnull, "w")
    proc = subprocess.Popen(valgrind(out, ["--instr-atstart=no"]) +
                            [os.path.join(build, "bin", "skyvane"), "--config", ini], stdout=null, stderr=null)
    readers = []
    try:
        deadline = time.time() + 120
        if not wait_port(ports["sbs_out"], deadline) or not src.flowing.wait(max(1, deadline - time.time())):
            raise RuntimeError("the daemon did not come up under valgrind")
        if readers_on:
            readers = [ll.Reader(ports["raw_out"]), ll.Reader(ports["beast_out"]), ll.Reader(ports["sbs_out"])]
        time.sleep(8)  # the tables fill, the state files are written a few times
        subprocess.run(["callgrind_control", "-i", "on", str(proc.pid)], check=True, capture_output=True)
        t0 = time.monotonic()
        time.sleep(seconds)
        subprocess.run(["callgrind_control", "-i", "off", str(proc.pid)], check=True, capture_output=True)
        wall = time.monotonic() - t0
    finally:
        src.done = True
        for r in readers:
            r.stop = True
        ll.stop(proc)
        ll.remove_dirs(tmp, jdir)
    return daemon_figures(out, wall)


def daemon_figures(out, wall):
    totals, calls, input_ir, incl = read_profile(out, more=("net_queueOutput(",))
    frames = max(1, calls_to(calls, "modesDecodeMessage(") + calls_to(calls, "modesDecodeModeA("))
    # Socket sends of every thread (the readers' output; the link is idle here).
    sends = sum(calls.get(n, 0) for n in ("send", "sendmsg", "sendto", "writev"))
    return dict(frames=frames, wall=wall, ir=totals["Ir"] / frames, ll=ll_misses(totals) / frames,
                input=input_ir / frames, rest=(totals["Ir"] - input_ir) / wall, offered=frames / wall,
                writers=incl["net_queueOutput("] / frames, sends=sends / frames)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--rate", type=float, default=4500)
    ap.add_argument("--aircraft", type=int, default=300)
    ap.add_argument("--seconds", type=float, default=12)
    ap.add_argument("--readers", default="none,all")
    ap.add_argument("--traffic", default="recorded,commb,sim",
                    help="recorded (the shared recordings as they are: five sixths Comm-B), commb (the same "
                         "recordings with the squitters repeated over many aircraft: two thirds Comm-B), sim "
                         "(skyvane-sim); the recorded ones are skipped when the recordings are absent")
    ap.add_argument("--parts", default="traffic,merge",
                    help="traffic (the floor and the daemon), merge (the tracker merge alone), or both")
    ap.add_argument("--merges", type=int, default=30000, help="counted merges per table size")
    ap.add_argument("--miss-penalty", type=float, default=100, help="cycles per LL miss in the estimate")
    ap.add_argument("--keep", default="", help="keep the streams and the profiles in this folder")
    a = ap.parse_args()
    parts = a.parts.split(",")
    keep = a.keep or tempfile.mkdtemp(prefix="skyvane-cost-")
    os.makedirs(keep, exist_ok=True)
    try:
        if "traffic" in parts:
            kinds = [k for k in a.traffic.split(",") if k == "sim" or os.path.isdir(DATA)] or ["sim"]
            for kind in kinds:
                run(a, kind, os.path.join(keep, kind))
        if "merge" in parts:
            merge_table(a, os.path.join(keep, "merge"))
    finally:
        if not a.keep:
            shutil.rmtree(keep, ignore_errors=True)


def run(a, kind, keep):
    os.makedirs(keep, exist_ok=True)
    if kind == "recorded":
        frames, n = recorded_frames(a.aircraft)
        what = f"recorded Comm-B and ADS-B frames re-addressed to {n} aircraft"
    elif kind == "commb":
        frames, n = recorded_frames(a.aircraft, commb_share=2 / 3)
        what = f"recorded frames re-addressed to {n} aircraft, two thirds Comm-B replies"
    else:
        frames, n = sim_frames(a.build, a.aircraft, a.rate, 60)
        what = f"skyvane-sim, {n} aircraft, seed 1"
    stream = beast(frames, a.rate)
    stream_file = os.path.join(keep, "stream.beast")
    with open(stream_file, "wb") as fh:
        fh.write(stream)
    print(f"\ntraffic: {len(frames)} Beast frames ({what}), served at {a.rate:.0f} frames/s, looping", flush=True)
    fl = floor(a.build, stream_file, a.rate, keep)
    print(f"{'run':<22} {'frames':>8} {'Ir/frame':>9} {'x floor':>8} {'LL miss/frame':>14} "
          f"{'input Ir/frame':>15} {'x floor':>8} {'rest M Ir/s':>12} {'writers Ir/frame':>17} {'sends/frame':>12}")
    print(f"{'floor (decode+track)':<22} {fl['frames']:>8} {fl['ir']:>9.0f} {1:>8.2f} {fl['ll']:>14.2f} "
          f"{'':>15} {'':>8} {'':>12}", flush=True)
    for mode in a.readers.split(","):
        d = daemon(a.build, stream, a.rate, a.seconds, mode == "all", keep, mode)
        label = "daemon, " + ("3 readers" if mode == "all" else "no reader")
        print(f"{label:<22} {d['frames']:>8} {d['ir']:>9.0f} {d['ir'] / fl['ir']:>8.2f} {d['ll']:>14.2f} "
              f"{d['input']:>15.0f} {d['input'] / fl['ir']:>8.2f} {d['rest'] / 1e6:>12.1f}"
              f" {d['writers']:>17.0f} {d['sends']:>12.4f}"
              f"   ({d['offered']:.0f} frames/s decoded over {d['wall']:.1f} s)", flush=True)


if __name__ == "__main__":
    main()
