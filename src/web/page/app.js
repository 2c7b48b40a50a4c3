// The station page: polls the daemon's data endpoints once a second and redraws the
// cards, the aircraft table, the scope, the coverage plot and the charts. Nothing is
// loaded from anywhere but this station.
"use strict";

const errors = [];
function reportError(text) {
  errors.push(text);
  const el = document.getElementById("errors");
  el.hidden = false;
  el.textContent = errors.join("\n");
}
window.addEventListener("error", (e) => reportError("error: " + e.message));
window.addEventListener("unhandledrejection", (e) => reportError("rejection: " + e.reason));

const state = {
  status: null, aircraft: [], now: 0, coverage: null, history: null, range: null, hints: null,
  sortKey: "dist", sortAsc: true, selected: null, hover: null, zoomKm: 0,
  trails: new Map(),  // hex -> [[lat, lon, t], ...], the last few minutes
  live: [],           // [t, messages/s] from the page's own samples
  livePositions: [],  // [t, positions decoded/s over the status file's last minute]
  lastSample: null,
  staleSince: 0,      // ms: the last answer before the daemon stopped answering (0 while it answers)
  lastAnswer: 0,      // ms: the daemon's last answer
  tableOrder: null,   // the rows' order while the pointer is over the table
};
const D2R = Math.PI / 180;
// "tap" on a touch screen, "click" with a mouse.
const POINT = window.matchMedia && window.matchMedia("(pointer: coarse)").matches ? "tap" : "click";
const TRAIL_S = 180, LIVE_S = 300, RINGS_KM = [50, 100, 200, 400];

function distanceKm(lat1, lon1, lat2, lon2) {
  const p1 = lat1 * D2R, p2 = lat2 * D2R, dp = p2 - p1, dl = (lon2 - lon1) * D2R;
  const a = Math.sin(dp / 2) ** 2 + Math.cos(p1) * Math.cos(p2) * Math.sin(dl / 2) ** 2;
  return 6371 * 2 * Math.atan2(Math.sqrt(a), Math.sqrt(1 - a));
}
function bearingDeg(lat1, lon1, lat2, lon2) {
  const p1 = lat1 * D2R, p2 = lat2 * D2R, dl = (lon2 - lon1) * D2R;
  const y = Math.sin(dl) * Math.cos(p2), x = Math.cos(p1) * Math.sin(p2) - Math.sin(p1) * Math.cos(p2) * Math.cos(dl);
  return (Math.atan2(y, x) / D2R + 360) % 360;
}
function duration(s) {
  s = Math.max(0, Math.floor(s));
  if (s < 120) return s + " s";
  if (s < 7200) return Math.floor(s / 60) + " min";
  if (s < 172800) return Math.floor(s / 3600) + " h " + String(Math.floor((s % 3600) / 60)).padStart(2, "0") + " min";
  return Math.floor(s / 86400) + " days " + Math.floor((s % 86400) / 3600) + " h";
}
function plural(n, one, many) { return n + " " + (n === 1 ? one : many); }
function stationPos() {
  const s = state.status;
  return s && (s.lat || s.lon) ? { lat: s.lat, lon: s.lon } : null;
}
function text(id, value) { document.getElementById(id).textContent = value; }
function card(id, level) {
  const el = document.getElementById(id);
  el.classList.remove("ok", "warn", "fail");
  if (level) el.classList.add(level);
}
function escapeHtml(s) {
  return String(s).replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" }[c]));
}

// "no-cache": the browser asks each time but sends the tag of what it holds, so an
// unchanged history or coverage comes back as a bodiless 304. A daemon that does not
// answer within 5 s (stopped, frozen) counts as unreachable.
const FETCH_TIMEOUT_MS = 5000;
class FetchError extends Error {}
async function getJson(path) {
  const ctl = new AbortController(), timer = setTimeout(() => ctl.abort(), FETCH_TIMEOUT_MS);
  try {
    const r = await fetch(path, { cache: "no-cache", signal: ctl.signal });
    if (r.status === 503) return null;  // not written yet
    if (!r.ok) throw new FetchError(path + ": HTTP " + r.status);
    return await r.json();
  } catch (e) {
    if (e instanceof FetchError) throw e;
    throw new FetchError(ctl.signal.aborted ? path + ": no answer in " + FETCH_TIMEOUT_MS / 1000 + " s" : path + ": " + e.message);
  } finally {
    clearTimeout(timer);
  }
}

// Colour by altitude: orange low, through green and blue, to violet at 40,000 ft and above.
function altColour(r) {
  if (r.ground) return "#8ba0b4";
  if (r.alt === null || r.alt === undefined) return "#c8d2dc";
  const f = Math.max(0, Math.min(1, r.alt / 40000));
  return "hsl(" + Math.round(30 + f * 270) + ",90%," + Math.round(55 + f * 10) + "%)";
}

function rows() {
  const pos = stationPos();
  return state.aircraft.map((a) => {
    const row = {
      hex: a.hex, flight: (a.flight || "").trim(), squawk: a.squawk || "",
      alt: a.alt_baro === "ground" ? 0 : (a.alt_baro ?? a.alt_geom ?? null), ground: a.alt_baro === "ground",
      gs: a.gs ?? null, track: a.track ?? a.true_heading ?? a.mag_heading ?? null, messages: a.messages ?? 0,
      seen: a.seen ?? null, rssi: a.rssi ?? null, rate: a.baro_rate ?? a.geom_rate ?? null,
      lat: a.lat, lon: a.lon, seenPos: a.seen_pos, dist: null, bearing: null, src: a,
    };
    if (pos && a.lat !== undefined && a.lon !== undefined) {
      row.dist = distanceKm(pos.lat, pos.lon, a.lat, a.lon);
      row.bearing = bearingDeg(pos.lat, pos.lon, a.lat, a.lon);
    }
    return row;
  });
}

// Where a position came from, as the aircraft list says.
function positionSource(a) {
  if (a.lat === undefined) return "no position";
  if (Array.isArray(a.mlat) && a.mlat.includes("lat")) return "multilateration";
  if (Array.isArray(a.tisb) && a.tisb.includes("lat")) return "TIS-B";
  if (a.type && String(a.type).startsWith("adsr")) return "ADS-R";
  return "ADS-B";
}

// ---- Cards --------------------------------------------------------------------------

const LINK_WORDS = { up: "connected", authenticating: "authenticating", key_refused: "key refused",
  version_refused: "version refused", unreachable: "server unreachable",
  tls_name: "TLS: certificate not for this name", tls_ca: "TLS: certificate's CA not trusted",
  tls_pin: "TLS: key does not match tls_pin", not_tls: "TLS: server does not speak TLS",
  tls_timeout: "TLS: no handshake", tls_refused: "TLS: session refused",
  no_answer: "server not answering" };

function linkReason(s) {
  if (s.link_reason) return s.link_reason;
  // A daemon that does not say: the status command's reading of the same figures.
  if (s.connected === 1) return "up";
  if (s.last_reply === 5) return "key_refused";
  if (s.last_reply === 9) return "version_refused";
  return s.link_up === 1 ? "authenticating" : "unreachable";
}

// The status file counts over the last minute, or over the seconds since the start in
// the first minute: a count of 9 s is said as such, not as a rate per minute.
function packetsText(n, windowS) {
  if (!(windowS < 59.5)) return plural(n, "packet", "packets") + "/min";
  return plural(n, "packet", "packets") + " in " + Math.round(windowS || 0) + " s";
}

function renderCards(data) {
  const s = state.status;
  if (!s) return;
  text("serial", s.sn ? "· " + s.sn : "");
  const pos = stationPos();
  const up = s.start_time ? "up " + duration(Date.now() / 1000 - s.start_time) : "";
  text("station", [pos ? pos.lat.toFixed(4) + ", " + pos.lon.toFixed(4) : "position not set", up].filter(Boolean).join(" · "));
  // The package version is the one the owner's package manager compares.
  const release = s.package_version || s.version;
  const version = "Skyvane " + (release || "") + (s.build_date ? " (build " + s.build_date + ")" : "");
  text("version", version);
  text("header-version", release ? "v" + release : "");

  const reason = linkReason(s);
  const hints = state.hints || {};
  let hint = reason === "up" ? "" : ((hints.link || {})[reason] || "");
  let level = reason === "up" ? "ok" : reason === "authenticating" ? "warn" : "fail";
  const withPos = data.filter((r) => r.lat !== undefined).length;
  if (!hint && !pos) { hint = hints.station_position || ""; level = "warn"; }
  else if (!hint && data.length > 0 && withPos === 0 && s.window_s >= 10) { hint = hints.aircraft_position || ""; level = "warn"; }
  // Uploads still go into the socket: only the missing acknowledgements show it.
  if (reason === "up" && s.link_not_taking_data === 1) { hint = "the feed server is not taking data"; level = "warn"; }
  text("link-state", LINK_WORDS[reason] || reason);
  card("card-link", level);
  const hintEl = document.getElementById("link-hint");
  hintEl.hidden = !hint;
  hintEl.textContent = hint;
  const lastUpload = s.last_upload ? "last upload " + duration(Date.now() / 1000 - s.last_upload) + " ago" : "nothing uploaded yet";
  text("link-detail", lastUpload + (s.packets_1min !== undefined ? " · " + packetsText(s.packets_1min, s.window_s) : ""));

  const mode = { local: "local decoder", network: "external host", serial: "serial dongle" }[s.source_mode] || "source";
  const silent = s.source_connected === 1 && s.received_1min === 0 && s.window_s >= 10;
  text("source-state", s.source_connected === 0 ? "not connected" : silent ? "silent" : "connected");
  card("card-source", s.source_connected === 0 ? "fail" : silent ? "warn" : "ok");
  text("source-detail", mode + (s.last_frame ? " · last message " + duration(Date.now() / 1000 - s.last_frame) + " ago" : ""));
  const sourceHints = hints.source || {};
  const sourceHint = s.source_connected === 0 ? sourceHints.not_connected || "" : silent ? sourceHints.silent || "" : "";
  const sourceHintEl = document.getElementById("source-hint");
  sourceHintEl.hidden = !sourceHint;
  sourceHintEl.textContent = sourceHint;
  if (s.window_s > 0) {
    text("rate", (s.received_1min / s.window_s).toFixed(1) + " /s");
    text("rate-detail", s.accepted_1min + " accepted, " + s.rejected_1min + " rejected in " + Math.round(s.window_s) + " s");
  }
  text("count", String(data.length));
  text("count-detail", withPos + " with positions");
}

// ---- Table and selection ------------------------------------------------------------

function renderTable(data) {
  const k = state.sortKey, dir = state.sortAsc ? 1 : -1;
  let sorted = data.slice().sort((a, b) => {
    const x = a[k], y = b[k];
    if (x === null || x === undefined || x === "") return 1;
    if (y === null || y === undefined || y === "") return -1;
    return (x < y ? -1 : x > y ? 1 : 0) * dir;
  });
  // While the pointer is over the table the rows keep their places (new aircraft go
  // last), so the row under it stays the one about to be clicked.
  if (state.tableOrder) {
    const at = new Map(state.tableOrder.map((hex, i) => [hex, i]));
    sorted = sorted.map((r, i) => [at.has(r.hex) ? at.get(r.hex) : state.tableOrder.length + i, r])
      .sort((a, b) => a[0] - b[0]).map((p) => p[1]);
  }
  state.shownOrder = sorted.map((r) => r.hex);
  const body = document.querySelector("#aircraft tbody");
  const fmt = (v, d) => (v === null || v === undefined ? "" : typeof v === "number" ? v.toFixed(d) : v);
  const html = [];
  for (const r of sorted) {
    const hex = escapeHtml(r.hex);
    html.push("<tr data-hex=\"" + hex + "\"" + (r.hex === state.selected ? " class=\"selected\"" : "") + "><td>" + hex +
      "</td><td>" + escapeHtml(r.flight) + "</td><td>" + escapeHtml(r.squawk) +
      "</td><td class=num>" + (r.ground ? "ground" : fmt(r.alt, 0)) + "</td><td class=num>" + fmt(r.gs, 0) +
      "</td><td class=num>" + fmt(r.track, 0) + "</td><td class=num>" + fmt(r.dist, 1) + "</td><td class=num>" +
      fmt(r.bearing, 0) + "</td><td class=num>" + fmt(r.rssi, 1) + "</td><td class=num>" + r.messages +
      "</td><td class=num>" + fmt(r.seen, 1) + "</td></tr>");
    // The selected aircraft's details open under its row, where the owner is looking.
    if (r.hex === state.selected)
      html.push("<tr class=\"row-details\"><td colspan=\"11\"><dl id=\"row-details\">" + detailsHtml(r) + "</dl></td></tr>");
  }
  body.innerHTML = html.join("");
  document.querySelectorAll("#aircraft th").forEach((th) => {
    th.classList.toggle("sorted", th.dataset.key === k);
    th.classList.toggle("asc", th.dataset.key === k && state.sortAsc);
  });
}

function renderDetails(data) {
  const el = document.getElementById("details");
  const r = data.find((x) => x.hex === state.selected);
  el.closest("figure").classList.toggle("empty", !r);
  if (!r) {
    if (el.dataset.selected !== "") {
      el.dataset.selected = "";
      el.innerHTML = "<dt>&nbsp;</dt><dd>" + POINT + " an aircraft in the scope or the table</dd>";
    }
    return;
  }
  el.dataset.selected = r.hex;
  el.innerHTML = detailsHtml(r);
}

function detailsHtml(r) {
  const f = (v, d, unit) => (v === null || v === undefined ? "–" : (typeof v === "number" ? v.toFixed(d) : v) + (unit || ""));
  const items = [
    ["Address", r.hex], ["Callsign", r.flight || "–"], ["Squawk", r.squawk || "–"],
    ["Altitude", r.ground ? "ground" : f(r.alt, 0, " ft")], ["Speed", f(r.gs, 0, " kt")], ["Track", f(r.track, 0, "°")],
    ["Vertical rate", f(r.rate, 0, " ft/min")],
    ["Position", r.lat !== undefined ? r.lat.toFixed(4) + ", " + r.lon.toFixed(4) +
      (r.dist !== null ? " (" + r.dist.toFixed(1) + " km, " + r.bearing.toFixed(0) + "°)" : "") : "–"],
    ["Signal", f(r.rssi, 1, " dBFS")], ["Messages", String(r.messages)], ["Seen", f(r.seen, 1, " s ago")],
    ["Position from", positionSource(r.src) + (r.seenPos !== undefined ? ", " + r.seenPos.toFixed(1) + " s ago" : "")],
  ];
  return items.map(([k, v]) => "<dt>" + k + "</dt><dd data-field=\"" + k.toLowerCase().replace(/ /g, "-") + "\">" +
    escapeHtml(v) + "</dd>").join("");
}

function select(hex) {
  state.selected = state.selected === hex ? null : hex;
  redrawNow();
}

// ---- Scope --------------------------------------------------------------------------

// Sizes the canvas to the pixels it covers, so text stays readable on a phone and sharp
// on a dense screen; returns the context and the size in CSS pixels.
function prepare(canvas, heightOf) {
  const dpr = window.devicePixelRatio || 1;
  const w = Math.max(200, Math.round(canvas.clientWidth || canvas.width)), h = Math.round(heightOf(w));
  if (canvas.width !== Math.round(w * dpr) || canvas.height !== Math.round(h * dpr)) {
    canvas.width = Math.round(w * dpr); canvas.height = Math.round(h * dpr);
  }
  const ctx = canvas.getContext("2d");
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  ctx.clearRect(0, 0, w, h);
  return [ctx, w, h];
}
const square = (w) => w;
const chartHeight = (w) => Math.max(150, Math.min(240, w * 0.34));
function polar(cx, cy, radius, maxKm, bearing, km) {
  const r = (km / maxKm) * radius, a = bearing * D2R;
  return [cx + r * Math.sin(a), cy - r * Math.cos(a)];
}
function niceStep(max) {
  const raw = max / 4, p = Math.pow(10, Math.floor(Math.log10(raw)));
  for (const m of [1, 2, 2.5, 5, 10]) if (m * p >= raw) return m * p;
  return 10 * p;
}
// Draws the rings and, unless the caller draws them later over what it adds
// (drawRingLabels), their labels; returns the labels: [text, x, y, box].
function drawRings(ctx, cx, cy, radius, maxKm, rings, labelsLater) {
  ctx.strokeStyle = "#2c3b4b"; ctx.fillStyle = "#8ba0b4"; ctx.font = "11px sans-serif"; ctx.lineWidth = 1;
  const labels = [];
  for (const km of rings) {
    if (km > maxKm + 1e-6) continue;
    const r = (km / maxKm) * radius, label = km + " km", w = ctx.measureText(label).width;
    ctx.beginPath(); ctx.arc(cx, cy, r, 0, 2 * Math.PI); ctx.stroke();
    // On the ring, to the lower right of the station, where the axes leave room.
    const a = 135 * D2R, x = cx + r * Math.sin(a) + 3, y = cy - r * Math.cos(a) + 12;
    labels.push([label, x, y, [x - 1, y - 11, x + w + 1, y + 2]]);
  }
  ctx.beginPath(); ctx.moveTo(cx - radius, cy); ctx.lineTo(cx + radius, cy); ctx.moveTo(cx, cy - radius); ctx.lineTo(cx, cy + radius); ctx.stroke();
  labels.push(["N", cx - 4, cy - radius - 2, [cx - 6, cy - radius - 14, cx + 8, cy - radius]]);
  if (!labelsLater) drawRingLabels(ctx, labels);
  return labels;
}
// The rings' labels on a patch of the background, so they read over tracks and symbols.
function drawRingLabels(ctx, labels) {
  ctx.font = "11px sans-serif";
  for (const [label, x, y, b] of labels) {
    ctx.fillStyle = "rgba(22,33,45,0.85)"; ctx.fillRect(b[0], b[1], b[2] - b[0], b[3] - b[1]);
    ctx.fillStyle = "#8ba0b4"; ctx.fillText(label, x, y);
  }
}
function scopeRange(placed) {
  if (state.zoomKm) return state.zoomKm;
  // Just beyond the farthest aircraft, in steps of 50 km.
  const far = placed.length ? Math.max(...placed.map((r) => r.dist)) : 0;
  return Math.max(50, Math.ceil((far * 1.04) / 50) * 50);
}
function ringsFor(maxKm) {
  const rings = RINGS_KM.filter((km) => km <= maxKm);
  if (maxKm - (rings[rings.length - 1] || 0) > maxKm * 0.15) rings.push(maxKm);
  // Beyond the fixed rings (or inside the smallest) a few even steps.
  if (rings.length < 2) for (let km = niceStep(maxKm); km <= maxKm + 1e-6; km += niceStep(maxKm)) rings.push(km);
  return [...new Set(rings)].sort((a, b) => a - b);
}

let scopeHits = [];  // [x, y, hex] of the last drawing, for taps and hovering
function drawScope(data) {
  const canvas = document.getElementById("scope"), [ctx, W, H] = prepare(canvas, square);
  const cx = W / 2, cy = H / 2 + 6, radius = Math.min(W, H) / 2 - 22;
  const placed = data.filter((r) => r.dist !== null);
  const maxKm = scopeRange(placed);
  const ringLabels = drawRings(ctx, cx, cy, radius, maxKm, ringsFor(maxKm), true);
  const ringBoxes = ringLabels.map((l) => l[3]);
  // Nothing is drawn beyond the outer ring: not over the "N", not off the scale.
  ctx.save();
  ctx.beginPath(); ctx.arc(cx, cy, radius + 1, 0, 2 * Math.PI); ctx.clip();
  const pos = stationPos();
  const nowS = Date.now() / 1000;
  const shown = [];
  // Trails first, under every symbol.
  ctx.lineWidth = 1.5;
  for (const r of placed) {
    const trail = state.trails.get(r.hex);
    if (!pos || !trail || trail.length < 2) continue;
    ctx.strokeStyle = altColour(r); ctx.globalAlpha = r.hex === state.selected ? 0.9 : 0.35;
    ctx.beginPath();
    trail.forEach(([la, lo], i) => {
      const [x, y] = polar(cx, cy, radius, maxKm, bearingDeg(pos.lat, pos.lon, la, lo), distanceKm(pos.lat, pos.lon, la, lo));
      if (i === 0) ctx.moveTo(x, y); else ctx.lineTo(x, y);
    });
    ctx.stroke();
  }
  ctx.globalAlpha = 1;
  scopeHits = [];
  for (const r of placed) {
    if (r.dist > maxKm) continue;
    const [x, y] = polar(cx, cy, radius, maxKm, r.bearing, r.dist);
    scopeHits.push([x, y, r.hex]);
    shown.push({ r, x, y });
    ctx.fillStyle = altColour(r);
    ctx.globalAlpha = r.seen !== null && r.seen > 30 ? 0.5 : 1;
    if (r.track !== null && !r.ground) {
      // A small arrowhead pointing along the track.
      const a = r.track * D2R, s = Math.sin(a), c = Math.cos(a);
      const pt = (fx, fy) => [x + fx * c - fy * s, y + fx * s + fy * c];
      ctx.beginPath();
      const p1 = pt(0, -7), p2 = pt(4.5, 5), p3 = pt(0, 2.5), p4 = pt(-4.5, 5);
      ctx.moveTo(...p1); ctx.lineTo(...p2); ctx.lineTo(...p3); ctx.lineTo(...p4); ctx.closePath(); ctx.fill();
    } else {
      ctx.beginPath(); ctx.arc(x, y, 3.5, 0, 2 * Math.PI); ctx.fill();
    }
    ctx.globalAlpha = 1;
    if (r.hex === state.selected) {
      ctx.strokeStyle = "#ffffff"; ctx.lineWidth = 1.5;
      ctx.beginPath(); ctx.arc(x, y, 10, 0, 2 * Math.PI); ctx.stroke();
    }
  }
  ctx.restore();
  drawRingLabels(ctx, ringLabels);
  // Labels: the selected and hovered aircraft first, then the nearest to the station; a
  // label that would overlap another label, a symbol or the station, or leave the
  // scope, is left out (it shows on hover and tap).
  ctx.font = "11px sans-serif";
  const boxes = [[cx - 9, cy - 9, cx + 9, cy + 9]];
  for (const s of shown) boxes.push([s.x - 5, s.y - 5, s.x + 5, s.y + 5]);
  boxes.push(...ringBoxes);
  const overlaps = (b, skipSymbolAt) => boxes.some((o, i) =>
    !(i === skipSymbolAt) && b[0] < o[2] && b[2] > o[0] && b[1] < o[3] && b[3] > o[1]);
  const order = shown.map((s, i) => ({ s, i })).sort((a, b) => {
    const pa = a.s.r.hex === state.selected ? 0 : a.s.r.hex === state.hover ? 1 : 2;
    const pb = b.s.r.hex === state.selected ? 0 : b.s.r.hex === state.hover ? 1 : 2;
    return pa - pb || a.s.r.dist - b.s.r.dist;
  });
  let labelled = 0;
  for (const { s, i } of order) {
    const label = s.r.flight || s.r.hex;
    const w = ctx.measureText(label).width, h = 11;
    const forced = s.r.hex === state.selected || s.r.hex === state.hover;
    const spots = [[8, -4], [-8 - w, -4], [-w / 2, -10], [-w / 2, 14 + 2]];
    let put = null;
    for (const [dx, dy] of spots) {
      const b = [s.x + dx - 1, s.y + dy - h, s.x + dx + w + 1, s.y + dy + 2];
      if (b[0] < 2 || b[1] < 2 || b[2] > W - 2 || b[3] > H - 2) continue;
      if (!forced && overlaps(b, i + 1)) continue;
      put = [dx, dy, b];
      break;
    }
    if (!put && forced) put = [8, -4, null];
    if (!put) continue;
    if (put[2]) boxes.push(put[2]);
    ctx.fillStyle = forced ? "#ffffff" : "#dbe6f0";
    ctx.fillText(label, s.x + put[0], s.y + put[1]);
    labelled++;
  }
  // The station on top of everything.
  ctx.fillStyle = "#0f1720"; ctx.beginPath(); ctx.arc(cx, cy, 7, 0, 2 * Math.PI); ctx.fill();
  ctx.fillStyle = "#4aa3ff"; ctx.strokeStyle = "#ffffff"; ctx.lineWidth = 1.5;
  ctx.beginPath(); ctx.rect(cx - 4.5, cy - 4.5, 9, 9); ctx.fill(); ctx.stroke();
  canvas.dataset.drawn = String(shown.length);
  canvas.dataset.labels = String(labelled);
  canvas.dataset.rangeKm = String(maxKm);
}

function scopeHit(ev) {
  const canvas = document.getElementById("scope"), rect = canvas.getBoundingClientRect();
  const x = ev.clientX - rect.left, y = ev.clientY - rect.top;
  let best = null, bestD = 18 * 18;
  for (const [hx, hy, hex] of scopeHits) {
    const d = (hx - x) ** 2 + (hy - y) ** 2;
    if (d < bestD) { bestD = d; best = hex; }
  }
  return best;
}

// ---- Charts -------------------------------------------------------------------------

// A line chart over [from, to] (seconds); a single point is drawn as a dot.
function drawSeries(id, points, from, to, opts) {
  const canvas = document.getElementById(id), [ctx, W, H] = prepare(canvas, chartHeight);
  const left = 44, bottom = H - 22, top = 10, right = W - 8;
  ctx.strokeStyle = "#2c3b4b"; ctx.fillStyle = "#8ba0b4"; ctx.font = "11px sans-serif"; ctx.lineWidth = 1;
  const maxV = Math.max(opts.min || 1, ...points.map((p) => p[1]));
  const step = niceStep(maxV), top10 = maxV * 1.1;
  for (let v = 0; v <= top10; v += step) {
    const y = bottom - (v / top10) * (bottom - top);
    ctx.beginPath(); ctx.moveTo(left, y); ctx.lineTo(right, y); ctx.stroke();
    ctx.fillText(String(Math.round(v * 10) / 10), 2, y + 4);
  }
  const span = to - from;
  for (let i = 0; i <= 4; i++) {
    const ago = span * (1 - i / 4), x = left + (i / 4) * (right - left);
    ctx.fillText(i === 4 ? "now" : "-" + (ago >= 120 ? Math.round(ago / 60) + " min" : Math.round(ago) + " s"), Math.min(x - 16, right - 40), H - 6);
  }
  const X = (t) => left + ((t - from) / span) * (right - left), Y = (v) => bottom - (v / top10) * (bottom - top);
  const visible = points.filter((p) => p[0] >= from - 1);
  if (visible.length) {
    ctx.strokeStyle = opts.colour || "#4aa3ff"; ctx.fillStyle = opts.colour || "#4aa3ff"; ctx.lineWidth = 2;
    ctx.beginPath();
    visible.forEach(([t, v], i) => { if (i === 0) ctx.moveTo(X(t), Y(v)); else ctx.lineTo(X(t), Y(v)); });
    ctx.stroke();
    if (visible.length < 30) for (const [t, v] of visible) { ctx.beginPath(); ctx.arc(X(t), Y(v), 3, 0, 2 * Math.PI); ctx.fill(); }
  } else {
    ctx.fillText(opts.empty || "no data yet", left + 10, (top + bottom) / 2);
  }
  canvas.dataset.drawn = String(visible.length);
}

// The history's axis grows with what there is (at least 5 min) up to two hours, so a
// young history is not a sliver at the right edge.
function historySpan(points, now) {
  if (!points.length) return 300;
  return Math.min(7200, Math.max(300, (now - points[0][0] + 60) * 1.1));
}

function drawBars(id, bars, labels, opts) {
  const canvas = document.getElementById(id), [ctx, W, H] = prepare(canvas, chartHeight);
  const left = 44, bottom = H - 22, top = 10, right = W - 8;
  ctx.strokeStyle = "#2c3b4b"; ctx.fillStyle = "#8ba0b4"; ctx.font = "11px sans-serif"; ctx.lineWidth = 1;
  const maxV = Math.max(1, ...bars), top10 = maxV * 1.1, step = niceStep(maxV);
  for (let v = 0; v <= top10; v += step) {
    const y = bottom - (v / top10) * (bottom - top);
    ctx.beginPath(); ctx.moveTo(left, y); ctx.lineTo(right, y); ctx.stroke();
    ctx.fillText(String(Math.round(v * 10) / 10), 2, y + 4);
  }
  const n = Math.max(1, bars.length), w = (right - left) / n;
  bars.forEach((v, i) => {
    ctx.fillStyle = opts.colour || "#4aa3ff";
    const h = (v / top10) * (bottom - top);
    ctx.fillRect(left + i * w + 1, bottom - h, Math.max(1, w - 2), h);
  });
  ctx.fillStyle = "#8ba0b4";
  const every = Math.max(1, Math.ceil(n / 6));
  labels.forEach((l, i) => { if (i % every === 0) ctx.fillText(l, left + i * w, H - 6); });
  if (!bars.some((v) => v > 0)) ctx.fillText(opts.empty || "no data yet", left + 10, (top + bottom) / 2);
  canvas.dataset.drawn = String(bars.filter((v) => v > 0).length);
}

function drawCharts(data) {
  const now = Date.now() / 1000;
  // The live window grows from one minute to five, so the first seconds fill a visible part.
  const liveSpan = state.live.length ? Math.min(LIVE_S, Math.max(60, (now - state.live[0][0]) * 1.2)) : 60;
  drawSeries("live-chart", state.live, now - liveSpan, now, { empty: "counting the first seconds" });
  const minutes = (state.history && state.history.minutes) || [];
  const rate = minutes.map((m) => [m.t, m.messages / 60]);
  const span = historySpan(rate, now);
  const first = "first minute still open: see the live chart";
  drawSeries("rate-chart", rate, now - span, now, { empty: first });
  drawSeries("count-chart", minutes.map((m) => [m.t, m.aircraft]), now - span, now, { empty: first });
  // Positions decoded per second, one meaning throughout: over the status file's last
  // minute every second until two minutes of history have closed, then per minute.
  const decoded = minutes.filter((m) => m.decoded !== undefined).map((m) => [m.t, m.decoded / 60]);
  if (decoded.length >= 2) drawSeries("positions-chart", decoded, now - span, now, { colour: "#3fbf7f" });
  else drawSeries("positions-chart", state.livePositions, now - liveSpan, now, { colour: "#3fbf7f", empty: "counting the first seconds" });
  const slots = (state.range && state.range.slots) || [];
  drawBars("range-chart", slots.map((s) => s.max_km), slots.map((s) => new Date(s.t * 1000).toTimeString().slice(0, 5)),
    { colour: "#e0b030", empty: "no position yet" });
  // Signal: aircraft heard in the last minute, 3 dB bins from -36 to 0 dBFS.
  const bins = new Array(12).fill(0);
  for (const r of data) if (r.rssi !== null && r.seen !== null && r.seen < 60) bins[Math.max(0, Math.min(11, Math.floor((r.rssi + 36) / 3)))]++;
  drawBars("signal-chart", bins, bins.map((_, i) => String(-36 + i * 3)), { colour: "#b07cff", empty: "no aircraft heard yet" });
}

function drawCoverage() {
  const canvas = document.getElementById("coverage"), [ctx, W] = prepare(canvas, square);
  const cx = W / 2, cy = W / 2 + 6, radius = W / 2 - 20;
  const sectors = (state.coverage && state.coverage.sectors) || [];
  const known = sectors.filter(Boolean);
  const maxKm = Math.max(50, ...known.map((s) => s.distance_km)) * 1.05;
  const step = niceStep(maxKm), rings = [];
  for (let km = step; km <= maxKm + 1e-6; km += step) rings.push(km);
  drawRings(ctx, cx, cy, radius, maxKm, rings);
  if (known.length) {
    ctx.beginPath();
    sectors.forEach((s, i) => {
      const km = s ? s.distance_km : 0;
      const [x1, y1] = polar(cx, cy, radius, maxKm, i * 10, km), [x2, y2] = polar(cx, cy, radius, maxKm, i * 10 + 10, km);
      if (i === 0) ctx.moveTo(x1, y1); else ctx.lineTo(x1, y1);
      ctx.lineTo(x2, y2);
    });
    ctx.closePath();
    ctx.fillStyle = "rgba(74,163,255,0.25)"; ctx.strokeStyle = "#4aa3ff"; ctx.fill(); ctx.stroke();
  }
  canvas.dataset.drawn = String(known.length);
}

// ---- Sampling -----------------------------------------------------------------------

// The live message rate from consecutive aircraft lists (their message total), and the
// aircraft's trails.
function sample(list, now) {
  const t = list.now || Date.now() / 1000;
  const positions = new Map();
  for (const a of list.aircraft || []) if (a.lat !== undefined) positions.set(a.hex, [a.lat, a.lon]);
  const prev = state.lastSample;
  if (prev && t > prev.t) {
    const msgs = list.messages >= prev.messages ? (list.messages - prev.messages) / (t - prev.t) : 0;
    state.live.push([now, msgs]);
    while (state.live.length && state.live[0][0] < now - LIVE_S) state.live.shift();
  }
  if (!prev || t > prev.t) state.lastSample = { t, messages: list.messages || 0, positions };
  for (const [hex, p] of positions) {
    let trail = state.trails.get(hex);
    if (!trail) state.trails.set(hex, (trail = []));
    const last = trail[trail.length - 1];
    if (!last || last[0] !== p[0] || last[1] !== p[1]) trail.push([p[0], p[1], now]);
    while (trail.length && trail[0][2] < now - TRAIL_S) trail.shift();
    if (trail.length > 90) trail.splice(0, trail.length - 90);
  }
  for (const [hex, trail] of state.trails)
    if (!positions.has(hex) && (!trail.length || trail[trail.length - 1][2] < now - TRAIL_S)) state.trails.delete(hex);
}

// ---- Refresh ------------------------------------------------------------------------

function redrawNow() {
  const data = rows();
  renderCards(data); renderTable(data); renderDetails(data); drawScope(data); drawCharts(data);
  const doc = document.documentElement;
  document.body.dataset.scrollWidth = String(doc.scrollWidth);
  document.body.dataset.viewWidth = String(window.innerWidth);
}

// A page the daemon no longer answers says so at once: the body is marked stale
// (data-stale="true"), the cards and the scope dimmed, and a line says since when.
// The first answer again clears it.
function markStale(why) {
  if (!state.staleSince) state.staleSince = state.lastAnswer || Date.now();
  document.body.dataset.stale = "true";
  const since = new Date(state.staleSince);
  const el = document.getElementById("stale");
  el.hidden = false;
  el.textContent = "Cannot reach the daemon since " + since.toTimeString().slice(0, 8) + " (" +
    duration((Date.now() - state.staleSince) / 1000) + "): the figures below are from then. " + why;
}
function clearStale() {
  if (!state.staleSince && document.body.dataset.stale === undefined) return;
  state.staleSince = 0;
  delete document.body.dataset.stale;
  document.getElementById("stale").hidden = true;
}

let tick = 0, inFlight = false;
async function refresh() {
  // One refresh at a time: a daemon slow to answer must not pile requests up.
  if (inFlight) return;
  inFlight = true;
  try { await refreshOnce(); } finally { inFlight = false; }
}
async function refreshOnce() {
  let status, aircraft;
  try {
    [status, aircraft] = await Promise.all([getJson("data/status.json"), getJson("data/aircraft.json")]);
  } catch (e) {
    markStale(e.message);
    text("station", "cannot reach the daemon");
    tick++;
    return;
  }
  clearStale();
  state.lastAnswer = Date.now();
  try {
    if (status) {
      state.status = status;
      // Positions decoded per second as the metrics count them, over the status file's
      // window (the last minute, or the seconds since the start).
      if (status.positions_1min !== undefined && status.window_s > 0) {
        state.livePositions.push([Date.now() / 1000, status.positions_1min / status.window_s]);
        while (state.livePositions.length && state.livePositions[0][0] < Date.now() / 1000 - LIVE_S) state.livePositions.shift();
      }
    }
    const now = Date.now() / 1000;
    if (aircraft) { state.aircraft = aircraft.aircraft || []; state.now = aircraft.now; sample(aircraft, now); }
    if (!state.hints) state.hints = await getJson("data/hints.json");
    if (tick % 10 === 0) {
      const [coverage, history, range] = await Promise.all([getJson("data/coverage.json"), getJson("data/history.json"), getJson("data/range.json")]);
      state.coverage = coverage; state.history = history; state.range = range;
      drawCoverage();
    }
    redrawNow();
    document.body.dataset.updated = String(Date.now());
  } catch (e) {
    if (!(e instanceof FetchError)) throw e;
    markStale(e.message);
    text("station", "cannot reach the daemon");
  } finally {
    tick++;
  }
}

document.querySelectorAll("#aircraft th").forEach((th) =>
  th.addEventListener("click", () => {
    if (state.sortKey === th.dataset.key) state.sortAsc = !state.sortAsc;
    else { state.sortKey = th.dataset.key; state.sortAsc = true; }
    // A new order asked for: sorted now, then held while the pointer stays.
    const held = state.tableOrder !== null;
    state.tableOrder = null;
    redrawNow();
    if (held) state.tableOrder = state.shownOrder;
  }));
const table = document.getElementById("aircraft");
table.addEventListener("mouseenter", () => { state.tableOrder = state.shownOrder || null; });
table.addEventListener("mouseleave", () => { state.tableOrder = null; renderTable(rows()); });
document.querySelector("#aircraft tbody").addEventListener("click", (ev) => {
  const tr = ev.target.closest("tr");
  if (tr && tr.dataset.hex) select(tr.dataset.hex);
});
const scopeCanvas = document.getElementById("scope");
scopeCanvas.addEventListener("click", (ev) => { const hex = scopeHit(ev); if (hex) select(hex); });
scopeCanvas.addEventListener("mousemove", (ev) => {
  const hex = scopeHit(ev);
  if (hex !== state.hover) { state.hover = hex; drawScope(rows()); }
});
scopeCanvas.addEventListener("mouseleave", () => { state.hover = null; drawScope(rows()); });
document.querySelectorAll("#zoom button").forEach((b) =>
  b.addEventListener("click", () => {
    state.zoomKm = Number(b.dataset.km);
    document.querySelectorAll("#zoom button").forEach((o) => o.classList.toggle("on", o === b));
    drawScope(rows());
  }));
document.querySelector("#details dd").textContent = POINT + " an aircraft in the scope or the table";
// "#select=hex" opens the page with that aircraft selected.
const wanted = /select=([0-9a-f~]{6,7})/i.exec(location.hash);
if (wanted) state.selected = wanted[1].toLowerCase();
refresh();
setInterval(refresh, 1000);
