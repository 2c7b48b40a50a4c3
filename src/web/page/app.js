// The station page: polls the daemon's data endpoints once a second and redraws the
// cards, the aircraft table, the scope, the coverage plot and the two charts. Nothing
// is loaded from anywhere but this station.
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

const state = { status: null, aircraft: [], now: 0, coverage: null, history: null, sortKey: "dist", sortAsc: true };
const D2R = Math.PI / 180;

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

async function getJson(path) {
  const r = await fetch(path, { cache: "no-store" });
  if (r.status === 503) return null;  // not written yet
  if (!r.ok) throw new Error(path + ": HTTP " + r.status);
  return r.json();
}

function rows() {
  const pos = stationPos();
  return state.aircraft.map((a) => {
    const row = {
      hex: a.hex, flight: (a.flight || "").trim(), squawk: a.squawk || "",
      alt: a.alt_baro === "ground" ? 0 : (a.alt_baro ?? a.alt_geom ?? null), ground: a.alt_baro === "ground",
      gs: a.gs ?? null, track: a.track ?? null, messages: a.messages ?? 0, seen: a.seen ?? null,
      lat: a.lat, lon: a.lon, dist: null, bearing: null,
    };
    if (pos && a.lat !== undefined && a.lon !== undefined) {
      row.dist = distanceKm(pos.lat, pos.lon, a.lat, a.lon);
      row.bearing = bearingDeg(pos.lat, pos.lon, a.lat, a.lon);
    }
    return row;
  });
}

function renderCards() {
  const s = state.status;
  if (!s) return;
  text("serial", s.sn ? "· " + s.sn : "");
  const pos = stationPos();
  const up = s.start_time ? "up " + duration(Date.now() / 1000 - s.start_time) : "";
  text("station", [pos ? pos.lat.toFixed(4) + ", " + pos.lon.toFixed(4) : "position not set", up].filter(Boolean).join(" · "));
  text("version", "Skyvane " + (s.version || "") + (s.build_date ? " (build " + s.build_date + ")" : ""));
  const lastUpload = s.last_upload ? duration(Date.now() / 1000 - s.last_upload) + " ago" : "nothing uploaded yet";
  if (s.connected === 1) { text("link-state", "connected"); card("card-link", "ok"); }
  else if (s.link_up === 1) { text("link-state", "authenticating"); card("card-link", "warn"); }
  else { text("link-state", s.last_reply === 5 ? "key refused" : "down"); card("card-link", "fail"); }
  text("link-detail", "last upload " + lastUpload + (s.packets_1min !== undefined ? " · " + s.packets_1min + " packets/min" : ""));
  const mode = { local: "local decoder", network: "external host", serial: "serial dongle" }[s.source_mode] || "source";
  const silent = s.source_connected === 1 && s.received_1min === 0 && s.window_s >= 10;
  text("source-state", s.source_connected === 0 ? "not connected" : silent ? "silent" : "connected");
  card("card-source", s.source_connected === 0 ? "fail" : silent ? "warn" : "ok");
  text("source-detail", mode);
  if (s.window_s > 0) {
    text("rate", (s.received_1min / s.window_s).toFixed(1) + " /s");
    text("rate-detail", s.accepted_1min + " accepted, " + s.rejected_1min + " rejected in " + Math.round(s.window_s) + " s");
  }
}

function renderTable() {
  const data = rows();
  text("count", String(data.length));
  text("count-detail", data.filter((r) => r.lat !== undefined).length + " with positions");
  const k = state.sortKey, dir = state.sortAsc ? 1 : -1;
  data.sort((a, b) => {
    const x = a[k], y = b[k];
    if (x === null || x === undefined || x === "") return 1;
    if (y === null || y === undefined || y === "") return -1;
    return (x < y ? -1 : x > y ? 1 : 0) * dir;
  });
  const body = document.querySelector("#aircraft tbody");
  const fmt = (v, d) => (v === null || v === undefined ? "" : typeof v === "number" ? v.toFixed(d) : v);
  const html = [];
  for (const r of data) {
    html.push("<tr><td>" + r.hex + "</td><td>" + escapeHtml(r.flight) + "</td><td>" + escapeHtml(r.squawk) +
      "</td><td class=num>" + (r.ground ? "ground" : fmt(r.alt, 0)) + "</td><td class=num>" + fmt(r.gs, 0) +
      "</td><td class=num>" + fmt(r.track, 0) + "</td><td class=num>" + fmt(r.dist, 1) + "</td><td class=num>" +
      fmt(r.bearing, 0) + "</td><td class=num>" + r.messages + "</td><td class=num>" + fmt(r.seen, 1) + "</td></tr>");
  }
  body.innerHTML = html.join("");
  document.querySelectorAll("#aircraft th").forEach((th) => {
    th.classList.toggle("sorted", th.dataset.key === k);
    th.classList.toggle("asc", th.dataset.key === k && state.sortAsc);
  });
}
function escapeHtml(s) {
  return String(s).replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" }[c]));
}

function prepare(canvas) {
  const ctx = canvas.getContext("2d");
  ctx.clearRect(0, 0, canvas.width, canvas.height);
  return ctx;
}
function niceStep(max) {
  const raw = max / 4, p = Math.pow(10, Math.floor(Math.log10(raw)));
  for (const m of [1, 2, 2.5, 5, 10]) if (m * p >= raw) return m * p;
  return 10 * p;
}
function drawRings(ctx, cx, cy, radius, maxKm) {
  const step = niceStep(maxKm);
  ctx.strokeStyle = "#2c3b4b"; ctx.fillStyle = "#8ba0b4"; ctx.font = "12px sans-serif"; ctx.lineWidth = 1;
  for (let km = step; km <= maxKm + 1e-6; km += step) {
    const r = (km / maxKm) * radius;
    ctx.beginPath(); ctx.arc(cx, cy, r, 0, 2 * Math.PI); ctx.stroke();
    ctx.fillText(km + " km", cx + 3, cy - r + 12);
  }
  ctx.beginPath(); ctx.moveTo(cx - radius, cy); ctx.lineTo(cx + radius, cy); ctx.moveTo(cx, cy - radius); ctx.lineTo(cx, cy + radius); ctx.stroke();
  ctx.fillText("N", cx - 4, cy - radius - 2);
}
function polar(cx, cy, radius, maxKm, bearing, km) {
  const r = (km / maxKm) * radius, a = bearing * D2R;
  return [cx + r * Math.sin(a), cy - r * Math.cos(a)];
}

function drawScope() {
  const canvas = document.getElementById("scope"), ctx = prepare(canvas);
  const cx = canvas.width / 2, cy = canvas.height / 2 + 6, radius = canvas.width / 2 - 20;
  const placed = rows().filter((r) => r.dist !== null);
  const maxKm = Math.max(50, ...placed.map((r) => r.dist)) * 1.05;
  drawRings(ctx, cx, cy, radius, maxKm);
  ctx.fillStyle = "#4aa3ff"; ctx.beginPath(); ctx.arc(cx, cy, 4, 0, 2 * Math.PI); ctx.fill();
  ctx.font = "11px sans-serif";
  for (const r of placed) {
    const [x, y] = polar(cx, cy, radius, maxKm, r.bearing, r.dist);
    ctx.fillStyle = r.ground ? "#8ba0b4" : "#3fbf7f";
    ctx.beginPath(); ctx.arc(x, y, 3.5, 0, 2 * Math.PI); ctx.fill();
    ctx.fillStyle = "#dbe6f0"; ctx.fillText(r.flight || r.hex, x + 5, y - 4);
  }
  canvas.dataset.drawn = String(placed.length);
}

function drawCoverage() {
  const canvas = document.getElementById("coverage"), ctx = prepare(canvas);
  const cx = canvas.width / 2, cy = canvas.height / 2 + 6, radius = canvas.width / 2 - 20;
  const sectors = (state.coverage && state.coverage.sectors) || [];
  const known = sectors.filter(Boolean);
  const maxKm = Math.max(50, ...known.map((s) => s.distance_km)) * 1.05;
  drawRings(ctx, cx, cy, radius, maxKm);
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

function drawChart(id, points, unit) {
  const canvas = document.getElementById(id), ctx = prepare(canvas);
  const left = 44, bottom = canvas.height - 22, top = 10, right = canvas.width - 8;
  ctx.strokeStyle = "#2c3b4b"; ctx.fillStyle = "#8ba0b4"; ctx.font = "11px sans-serif";
  const now = Date.now() / 1000, from = now - 7200;
  const maxV = Math.max(1, ...points.map((p) => p[1]));
  const step = niceStep(maxV);
  for (let v = 0; v <= maxV * 1.0001 + step; v += step) {
    const y = bottom - (v / (maxV * 1.1)) * (bottom - top);
    if (y < top) break;
    ctx.beginPath(); ctx.moveTo(left, y); ctx.lineTo(right, y); ctx.stroke();
    ctx.fillText(String(Math.round(v * 10) / 10), 2, y + 4);
  }
  for (let m = 0; m <= 120; m += 30) {
    const x = left + ((m * 60) / 7200) * (right - left);
    ctx.fillText(m === 120 ? "now" : "-" + (120 - m) + " min", x - 16, canvas.height - 6);
  }
  if (points.length) {
    ctx.strokeStyle = "#4aa3ff"; ctx.lineWidth = 2; ctx.beginPath();
    points.forEach(([t, v], i) => {
      const x = left + ((t - from) / 7200) * (right - left), y = bottom - (v / (maxV * 1.1)) * (bottom - top);
      if (i === 0) ctx.moveTo(x, y); else ctx.lineTo(x, y);
    });
    ctx.stroke(); ctx.lineWidth = 1;
  } else {
    ctx.fillText("the first minute is still being counted" + (unit ? "" : ""), left + 10, (top + bottom) / 2);
  }
  canvas.dataset.drawn = String(points.length);
}

function drawCharts() {
  const minutes = (state.history && state.history.minutes) || [];
  drawChart("rate-chart", minutes.map((m) => [m.t, m.messages / 60]), "/s");
  drawChart("count-chart", minutes.map((m) => [m.t, m.aircraft]), "");
}

let tick = 0;
async function refresh() {
  try {
    const [status, aircraft] = await Promise.all([getJson("data/status.json"), getJson("data/aircraft.json")]);
    if (status) state.status = status;
    if (aircraft) { state.aircraft = aircraft.aircraft || []; state.now = aircraft.now; }
    if (tick % 10 === 0) {
      const [coverage, history] = await Promise.all([getJson("data/coverage.json"), getJson("data/history.json")]);
      state.coverage = coverage; state.history = history;
      drawCoverage(); drawCharts();
    }
    renderCards(); renderTable(); drawScope();
    document.body.dataset.updated = String(Date.now());
  } catch (e) {
    text("station", "cannot reach the daemon: " + e.message);
  }
  tick++;
}

document.querySelectorAll("#aircraft th").forEach((th) =>
  th.addEventListener("click", () => {
    if (state.sortKey === th.dataset.key) state.sortAsc = !state.sortAsc;
    else { state.sortKey = th.dataset.key; state.sortAsc = true; }
    renderTable();
  }));
refresh();
setInterval(refresh, 1000);
