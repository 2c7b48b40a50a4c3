#!/usr/bin/env python3
"""Opens the station page in headless Chromium at a given viewport, as a phone or a
desktop would show it, and reports what a person would see there as one JSON line.

Talks to Chromium over --remote-debugging-pipe (no port is opened). Steps:
  - emulate the viewport (width x height CSS pixels, touch when --mobile);
  - load the page, wait until it has drawn the scope;
  - measure the widest element against the viewport;
  - optionally tap the scope where an aircraft's symbol is and read the details panel;
  - optionally click a row of the table and see where its details show;
  - optionally count what the page transfers per second, as Chromium counts it (the
    resource timing's transferSize: headers and the body as it travelled, so gzipped
    when it was; a 304 counts its headers);
  - optionally watch the page's stale mark: prints {"loaded": true} once the page has
    drawn, then one line per change of document.body.dataset.stale, while the caller
    stops and starts the daemon;
  - optionally save a screenshot.

usage: page_probe.py CHROMIUM URL --width 390 --height 844 [--mobile] [--tap] [--row]
                     [--transfer SECONDS] [--watch-stale SECONDS]
                     [--screenshot FILE] [--seconds 6]
Only 127.0.0.1 URLs are accepted.
"""
import argparse
import base64
import json
import os
import subprocess
import sys
import tempfile
import time
import urllib.parse


class Browser:
    def __init__(self, chromium, profile):
        r_parent, w_child = os.pipe()  # browser -> us (its fd 4)
        r_child, w_parent = os.pipe()  # us -> browser (its fd 3)
        args = [chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-default-apps", "--disable-extensions", "--mute-audio",
                "--remote-debugging-pipe", "--user-data-dir=" + profile, "about:blank"]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")

        def fds():
            os.dup2(r_child, 3)
            os.dup2(w_child, 4)

        self.proc = subprocess.Popen(args, pass_fds=(3, 4), preexec_fn=fds, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        os.close(r_child)
        os.close(w_child)
        self.inp = os.fdopen(r_parent, "rb", buffering=0)
        self.out = os.fdopen(w_parent, "wb", buffering=0)
        self.buf = b""
        self.next_id = 0
        self.events = []

    def _read_message(self):
        while b"\0" not in self.buf:
            chunk = self.inp.read(65536)
            if not chunk:
                raise RuntimeError("Chromium closed the pipe")
            self.buf += chunk
        msg, self.buf = self.buf.split(b"\0", 1)
        return json.loads(msg)

    def call(self, method, params=None, session=None):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        self.out.write(json.dumps(msg).encode() + b"\0")
        while True:
            m = self._read_message()
            if m.get("id") == self.next_id:
                if "error" in m:
                    raise RuntimeError(method + ": " + json.dumps(m["error"]))
                return m.get("result", {})
            self.events.append(m)

    def close(self):
        try:
            self.call("Browser.close")
        except Exception:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def evaluate(b, session, expression):
    r = b.call("Runtime.evaluate", {"expression": expression, "returnByValue": True, "awaitPromise": True}, session)
    return r.get("result", {}).get("value")


# The widest box on the page, the viewport, and what the page marked itself.
MEASURE = """(() => {
  let right = 0, widest = "";
  for (const el of document.querySelectorAll("body *")) {
    // Whatever sits in a box that scrolls sideways is allowed to be wide.
    if (el.closest(".table-wrap") && !el.classList.contains("table-wrap")) continue;
    const r = el.getBoundingClientRect();
    if (r.width > 0 && r.right > right) { right = r.right; widest = el.tagName + (el.id ? "#" + el.id : ""); }
  }
  const wrap = document.querySelector(".table-wrap");
  const td = document.querySelectorAll("#aircraft tbody tr:first-child td");
  return {
    viewport: window.innerWidth, scrollWidth: document.documentElement.scrollWidth, right, widest,
    tableScrolls: wrap ? wrap.scrollWidth > wrap.clientWidth : false,
    stickyColumns: [...td].slice(0, 3).map((t) => getComputedStyle(t).position),
    scopeDrawn: Number(document.getElementById("scope").dataset.drawn || 0),
    scopeTop: document.getElementById("scope").getBoundingClientRect().top,
    cardsTop: document.querySelector(".cards").getBoundingClientRect().top,
    cardsBottom: document.querySelector(".cards").getBoundingClientRect().bottom,
    viewHeight: window.innerHeight,
    errors: document.getElementById("errors").textContent,
  };
})()"""

# Where one aircraft's symbol is on the screen, from the scope's own hit list.
FIND = """(() => {
  const c = document.getElementById("scope"), r = c.getBoundingClientRect();
  const hits = scopeHits.filter(([x, y]) => x > 20 && y > 20 && x < r.width - 20 && y < r.height - 20);
  // The one farthest from any other symbol, so the tap cannot mean another aircraft.
  let best = null, room = 0;
  for (const [x, y, hex] of hits) {
    let near = Infinity;
    for (const [ox, oy, oh] of hits) if (oh !== hex) near = Math.min(near, (ox - x) ** 2 + (oy - y) ** 2);
    if (near > room) { room = near; best = { x: r.left + x, y: r.top + y, hex, room: Math.sqrt(near) }; }
  }
  return best;
})()"""

DETAILS = """(() => {
  const d = document.getElementById("details");
  const f = {};
  for (const dd of d.querySelectorAll("dd[data-field]")) f[dd.dataset.field] = dd.textContent;
  const row = document.querySelector("#aircraft tbody tr.selected");
  return { selected: d.dataset.selected, fields: f, row: row ? row.dataset.hex : null,
           cardsTop: document.querySelector(".cards").getBoundingClientRect().top,
           cardsBottom: document.querySelector(".cards").getBoundingClientRect().bottom,
           errors: document.getElementById("errors").textContent };
})()"""

# A row of the table in the middle of the screen, where a click will land.
ROW = """(() => {
  const tr = document.querySelectorAll("#aircraft tbody tr[data-hex]")[3];
  if (!tr) return null;
  tr.scrollIntoView({ block: "center" });
  const r = tr.querySelector("td:nth-child(4)").getBoundingClientRect();
  return { x: r.left + r.width / 2, y: r.top + r.height / 2, hex: tr.dataset.hex };
})()"""

# Where the selected row's details are, against the viewport.
ROW_DETAILS = """(() => {
  const dl = document.getElementById("row-details");
  const sel = document.querySelector("#aircraft tbody tr.selected");
  if (!dl) return { shown: false, selected: sel ? sel.dataset.hex : null };
  const r = dl.getBoundingClientRect();
  const f = {};
  for (const dd of dl.querySelectorAll("dd[data-field]")) f[dd.dataset.field] = dd.textContent;
  return { shown: true, top: r.top, bottom: r.bottom, viewHeight: window.innerHeight, fields: f,
           selected: sel ? sel.dataset.hex : null };
})()"""

# Bytes the page's requests transferred since the mark, and over how long.
TRANSFER_MARK = """(() => { performance.setResourceTimingBufferSize(100000); performance.clearResourceTimings();
  window.__mark = performance.now(); return window.__mark; })()"""
TRANSFER = """(() => {
  let bytes = 0, body = 0, n = 0;
  const byPath = {};
  for (const e of performance.getEntriesByType("resource")) {
    if (e.startTime < window.__mark) continue;
    bytes += e.transferSize; body += e.encodedBodySize; n++;
    const p = new URL(e.name).pathname;
    byPath[p] = (byPath[p] || 0) + e.transferSize;
  }
  return { bytes, body, requests: n, seconds: (performance.now() - window.__mark) / 1000, byPath };
})()"""

STALE = """(() => ({ stale: document.body.dataset.stale || "",
  banner: document.getElementById("stale").hidden ? "" : document.getElementById("stale").textContent,
  cardOpacity: Number(getComputedStyle(document.querySelector(".card")).opacity),
  scopeOpacity: Number(getComputedStyle(document.getElementById("scope")).opacity) }))()"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("chromium")
    ap.add_argument("url")
    ap.add_argument("--width", type=int, default=1366)
    ap.add_argument("--height", type=int, default=900)
    ap.add_argument("--mobile", action="store_true")
    ap.add_argument("--tap", action="store_true")
    ap.add_argument("--row", action="store_true")
    ap.add_argument("--transfer", type=float, default=0)
    ap.add_argument("--watch-stale", type=float, default=0)
    ap.add_argument("--screenshot")
    ap.add_argument("--seconds", type=float, default=6)
    a = ap.parse_args()
    if urllib.parse.urlparse(a.url).hostname != "127.0.0.1":
        sys.exit("page_probe: only 127.0.0.1 is allowed")

    with tempfile.TemporaryDirectory() as profile:
        b = Browser(a.chromium, profile)
        try:
            target = b.call("Target.createTarget", {"url": "about:blank"})["targetId"]
            s = b.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
            b.call("Emulation.setDeviceMetricsOverride",
                   {"width": a.width, "height": a.height, "deviceScaleFactor": 2 if a.mobile else 1,
                    "mobile": a.mobile}, s)
            if a.mobile:
                b.call("Emulation.setTouchEmulationEnabled", {"enabled": True, "maxTouchPoints": 1}, s)
            b.call("Page.enable", {}, s)
            b.call("Page.navigate", {"url": a.url}, s)
            # Until the scope shows the fleet (20 s at most), then the seconds asked for.
            deadline = time.time() + 20
            while time.time() < deadline:
                time.sleep(0.25)
                drawn = evaluate(b, s, "Number((document.getElementById('scope') || {dataset: {}}).dataset.drawn || 0)")
                if drawn and drawn > 5:
                    break
            time.sleep(a.seconds)
            if a.watch_stale:
                print(json.dumps({"loaded": True}), flush=True)
                last, end = None, time.time() + a.watch_stale
                while time.time() < end:
                    seen = evaluate(b, s, STALE)
                    if seen["stale"] != last:
                        last = seen["stale"]
                        seen["t"] = time.time()
                        print(json.dumps(seen), flush=True)
                    time.sleep(0.2)
            report = evaluate(b, s, MEASURE)
            if a.transfer:
                evaluate(b, s, TRANSFER_MARK)
                end = time.time() + a.transfer
                # Short calls meanwhile, so Chromium's messages never pile up in the pipe.
                while time.time() < end:
                    time.sleep(0.5)
                    evaluate(b, s, "1")
                t = evaluate(b, s, TRANSFER)
                t["bytesPerSecond"] = t["bytes"] / t["seconds"] if t["seconds"] > 0 else 0
                report["transfer"] = t
            if a.tap:
                spot = evaluate(b, s, FIND)
                report["tapped"] = spot
                if spot:
                    if a.mobile:
                        for kind in ("touchStart", "touchEnd"):
                            pts = [{"x": spot["x"], "y": spot["y"]}] if kind == "touchStart" else []
                            b.call("Input.dispatchTouchEvent", {"type": kind, "touchPoints": pts}, s)
                    else:
                        for kind in ("mousePressed", "mouseReleased"):
                            b.call("Input.dispatchMouseEvent", {"type": kind, "x": spot["x"], "y": spot["y"],
                                                                "button": "left", "clickCount": 1}, s)
                    time.sleep(0.5)
                    report["details"] = evaluate(b, s, DETAILS)
            if a.row:
                spot = evaluate(b, s, ROW)
                report["row"] = spot
                if spot:
                    time.sleep(0.3)
                    for kind in ("mousePressed", "mouseReleased"):
                        b.call("Input.dispatchMouseEvent", {"type": kind, "x": spot["x"], "y": spot["y"],
                                                            "button": "left", "clickCount": 1}, s)
                    time.sleep(1.5)
                    report["rowDetails"] = evaluate(b, s, ROW_DETAILS)
            if a.screenshot:
                shot = b.call("Page.captureScreenshot", {"format": "png", "captureBeyondViewport": False}, s)
                with open(a.screenshot, "wb") as f:
                    f.write(base64.b64decode(shot["data"]))
            print(json.dumps(report))
        finally:
            b.close()


if __name__ == "__main__":
    main()
