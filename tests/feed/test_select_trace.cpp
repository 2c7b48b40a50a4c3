// The selector over a long random walk of simulated time: many aircraft whose fields
// come and go, change, sit on the thresholds of the force and eligibility rules, with
// the wall clock stepping forwards and back. Every pass's upload and KXLN items, CAT021
// values, kept state and trace lines (at the highest level) are written out and
// digested per aircraft; the digests were taken from the selector as it was written
// before its rules became a table, so any change in what it sends or says shows here.
//
// SKYVANE_SELECT_TRACE=FILE writes the whole trace to FILE, to see where two builds differ.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "feed/select.h"
#include "log/log.h"

namespace {

constexpr uint64_t kNow = 1700000000000ull;  // tracker clock, ms
constexpr uint64_t kSec = 1700000000ull;     // wall clock, s
constexpr int kAircraft = 48;
constexpr int kPasses = 160;

// splitmix64: the same numbers on every platform and library.
struct Rng {
    uint64_t s;
    uint64_t next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    unsigned below(unsigned n) { return static_cast<unsigned>(next() % n); }
    bool chance(unsigned percent) { return below(100) < percent; }
    template <class T>
    T pick(std::initializer_list<T> xs) {
        return xs.begin()[below(static_cast<unsigned>(xs.size()))];
    }
};

void put(std::string& o, const char* n, bool v) { o += n, o += v ? "=1 " : "=0 "; }
void put(std::string& o, const char* n, double v) {
    char b[64];
    std::snprintf(b, sizeof b, "=%a ", v);
    o += n, o += b;
}
void put(std::string& o, const char* n, float v) { put(o, n, static_cast<double>(v)); }
void put(std::string& o, const char* n, const char (&v)[9]) {
    o += n, o += "='";
    o.append(v, strnlen(v, 9));
    o += "' ";
}
template <class T>
void put(std::string& o, const char* n, T v) {
    o += n, o += '=', o += std::to_string(v), o += ' ';
}

#define SKYVANE_ITEM_FIELDS(X)                                                                                     \
    X(kind) X(timestamp) X(has_addr) X(addr) X(has_callsign) X(callsign) X(has_altitude) X(altitude)               \
    X(has_altitude_geo) X(altitude_geo) X(has_position) X(latitude) X(longitude) X(has_heading) X(heading)         \
    X(has_gnd_speed) X(gnd_speed) X(has_ias) X(ias) X(has_vert_rate) X(vert_rate) X(has_squawk) X(squawk)          \
    X(has_airborne) X(airborne) X(has_is_mlat) X(is_mlat) X(has_is_978) X(is_978) X(has_nav_altitude_fms)          \
    X(nav_altitude_fms) X(has_nav_altitude_mcp) X(nav_altitude_mcp) X(has_nav_qnh) X(nav_qnh) X(has_nav_heading)   \
    X(nav_heading) X(has_nav_altitude_src) X(nav_altitude_src) X(nav_altitude_src_mask) X(nav_modes_autopilot)     \
    X(nav_modes_vnav) X(nav_modes_alt_hold) X(nav_modes_approach) X(nav_modes_lnav) X(nav_modes_tcas)              \
    X(has_wind_dir) X(wind_dir) X(has_wind_speed) X(wind_speed) X(has_temperature) X(temperature) X(has_pos_nic)   \
    X(pos_nic) X(has_nic_baro) X(nic_baro) X(has_nac_p) X(nac_p) X(has_nac_v) X(nac_v) X(has_sil) X(sil)           \
    X(has_sil_type) X(sil_type) X(has_gnd_speed_full) X(gnd_speed_full) X(has_vert_rate_full) X(vert_rate_full)    \
    X(has_ias_full) X(ias_full) X(has_heading_full) X(heading_full) X(has_tas) X(tas) X(has_track) X(track)        \
    X(has_true_heading) X(true_heading) X(has_adsb_version) X(adsb_version) X(has_adsr_version) X(adsr_version)    \
    X(has_tisb_version) X(tisb_version) X(has_mrar_wind_speed) X(mrar_wind_speed) X(has_mrar_wind_dir)             \
    X(mrar_wind_dir) X(has_mrar_pressure) X(mrar_pressure) X(has_mrar_temperature) X(mrar_temperature)             \
    X(has_mrar_turbulence) X(mrar_turbulence) X(has_mrar_humidity) X(mrar_humidity) X(has_roll) X(roll)

#define SKYVANE_KEPT_FIELDS(X)                                                                                     \
    X(callsign) X(callsign_time) X(airborne) X(airborne_time) X(alt_geom) X(alt_geom_time) X(alt_baro)              \
    X(alt_baro_time) X(pos_nic) X(pos_nic_time) X(mag_heading) X(mag_heading_time) X(gs) X(gs_time) X(geom_rate)   \
    X(geom_rate_time) X(baro_rate) X(baro_rate_time) X(squawk) X(squawk_time) X(ias) X(ias_time) X(nav_modes)      \
    X(nav_modes_time) X(nav_altitude_fms) X(nav_altitude_fms_time) X(nav_altitude_mcp) X(nav_altitude_mcp_time)    \
    X(nav_qnh) X(nav_qnh_time) X(nic_baro) X(nic_baro_time) X(nac_p) X(nac_p_time) X(nac_v) X(nac_v_time) X(sil)   \
    X(sil_time) X(tas) X(tas_time) X(track) X(track_time) X(true_heading) X(true_heading_time) X(roll)             \
    X(roll_time) X(temperature) X(temperature_time) X(wind_dir) X(wind_speed) X(wind_time) X(mrar_wind_speed)      \
    X(mrar_wind_time) X(mrar_pressure) X(mrar_pressure_time) X(mrar_temperature) X(mrar_temperature_time)          \
    X(mrar_humidity) X(mrar_humidity_time) X(mrar_turbulence) X(mrar_turbulence_time) X(adsb_version)              \
    X(adsb_version_time) X(adsr_version) X(adsr_version_time) X(tisb_version) X(tisb_version_time)

#define SKYVANE_CAT021_FIELDS(X)                                                                                   \
    X(has_address) X(address) X(has_callsign) X(callsign) X(has_alt_geom) X(alt_geom) X(has_alt_baro) X(alt_baro)   \
    X(has_position) X(lat) X(lon) X(has_mag_heading) X(mag_heading) X(has_tas) X(tas)

std::string dumpItem(const FlightItem& i) {
    std::string o;
#define X(f) put(o, #f, i.f);
    SKYVANE_ITEM_FIELDS(X)
#undef X
    return o;
}

std::string dumpKept(const EmittedState& e) {
    std::string o;
#define X(f) put(o, #f, e.f);
    SKYVANE_KEPT_FIELDS(X)
#undef X
    return o;
}

std::string dumpCat021(const Cat021Values& c) {
    std::string o;
#define X(f) put(o, #f, c.f);
    SKYVANE_CAT021_FIELDS(X)
#undef X
    return o;
}

uint64_t fnv1a(const std::string& s, uint64_t h = 0xCBF29CE484222325ull) {
    for (unsigned char c : s) h = (h ^ c) * 0x100000001B3ull;
    return h;
}

DataValidity* validities(Aircraft& a, size_t i) {
    DataValidity* v[] = {&a.callsign_valid,   &a.alt_baro_valid,     &a.alt_geom_valid,         &a.gs_valid,
                         &a.ias_valid,        &a.tas_valid,          &a.mach_valid,             &a.track_valid,
                         &a.roll_valid,       &a.mag_heading_valid,  &a.true_heading_valid,     &a.baro_rate_valid,
                         &a.geom_rate_valid,  &a.squawk_valid,       &a.airground_valid,        &a.nav_qnh_valid,
                         &a.nav_altitude_mcp_valid, &a.nav_altitude_fms_valid, &a.nav_altitude_src_valid,
                         &a.nav_heading_valid, &a.nav_modes_valid,   &a.position_valid,         &a.nic_baro_valid,
                         &a.nac_p_valid,      &a.nac_v_valid,        &a.sil_valid,              &a.wind_valid,
                         &a.pressure_valid,   &a.temperature_valid,  &a.turbulence_valid,       &a.humidity_valid,
                         &a.track_rate_valid, &a.emergency_valid,    &a.gva_valid,              &a.sda_valid};
    return i < sizeof v / sizeof v[0] ? v[i] : nullptr;
}

// A field's validity in one of the states the rules tell apart. A calm aircraft keeps
// nearly every field fresh, so the rules that need many of them at once (the derived
// weather) run often.
void shake(Rng& r, DataValidity& v, uint64_t now, bool calm) {
    const unsigned k = calm && r.chance(96) ? 8 : r.below(100);
    if (k < 8) return;  // as it was: it ages
    v.source = r.chance(12) ? DS_MLAT : r.pick({DS_MODE_S, DS_MODE_S_CHECKED, DS_ADSB, DS_TISB, DS_ADSR, DS_ADSB});
    uint64_t age = 0;
    if (k < 60) age = 0;
    else if (k < 64) age = 3000;
    else if (k < 68) age = 3001;
    else if (k < 78) age = 10000;
    else if (k < 86) age = 1000;  // recent, then made to expire below
    else {
        v = DataValidity{};
        return;
    }
    v.updated = now - age;
    v.stale = v.updated + 60000;
    v.expires = k >= 78 && k < 86 ? now : v.updated + 70000;
}

template <class T>
T walkValue(Rng& r, T current, std::initializer_list<T> edges, T lo, T hi, T step) {
    const unsigned k = r.below(100);
    if (k < 55) return current;
    if (k < 75) return static_cast<T>(current + (r.chance(50) ? step : -step));
    if (k < 90) return r.pick(edges);
    return static_cast<T>(lo + static_cast<T>(r.below(static_cast<unsigned>(hi - lo) + 1)));
}

float walkFloat(Rng& r, float current, std::initializer_list<float> edges, float lo, float hi) {
    const unsigned k = r.below(100);
    if (k < 55) return current;
    if (k < 70) return current + (r.chance(50) ? 0.1f : -0.05f);
    if (k < 80) return current + static_cast<float>(r.below(40)) - 20.0f;
    if (k < 90) return r.pick(edges);
    return lo + (hi - lo) * static_cast<float>(r.below(10001)) / 10000.0f;
}

void mutate(Rng& r, Aircraft& a, uint64_t now, bool calm) {
    for (size_t i = 0; DataValidity* v = validities(a, i); ++i) shake(r, *v, now, calm);
    if (calm && r.chance(70)) return;
    if (r.chance(10)) std::strcpy(a.callsign, r.pick({"EIN123  ", "EIN124  ", "RYR1AB  ", "DLH7    ", "ABCDEFGH"}));
    a.alt_baro = walkValue(r, a.alt_baro, {0, 2999, 3000, 3001, 9999, 10000, 10001, -100}, -1200, 45000, 25);
    a.alt_geom = walkValue(r, a.alt_geom, {0, 3000, 3001, 10000, 10001, 250}, -1200, 45000, 25);
    a.gs = walkFloat(r, a.gs, {49.9f, 50.0f, 50.1f, 0.0f, 12.0f}, 0, 650);
    a.ias = walkValue(r, a.ias, {269u, 270u, 279u, 280u, 0u}, 0u, 500u, 1u);
    a.tas = walkValue(r, a.tas, {460u, 2000u, 0u, 459u}, 0u, 600u, 1u);
    a.mach = walkFloat(r, a.mach, {0.78f, 0.0f, 0.5f}, 0.1f, 0.95f);
    a.track = walkFloat(r, a.track, {0.0f, 359.9f, 92.5f}, 0, 360);
    a.roll = walkFloat(r, a.roll, {0.0f, -1.5f, 30.0f}, -40, 40);
    a.mag_heading = walkFloat(r, a.mag_heading, {0.0f, 95.3f, 359.95f}, 0, 360);
    a.true_heading = walkFloat(r, a.true_heading, {0.0f, 93.1f}, 0, 360);
    a.baro_rate = walkValue(r, a.baro_rate, {999, 1000, 1001, -3000, 0, 64, 69, 70, -9}, -5000, 5000, 5);
    a.geom_rate = walkValue(r, a.geom_rate, {999, 1000, 1500, -3000, 0, 64, 69, 70, -9}, -5000, 5000, 5);
    a.squawk = walkValue(r, a.squawk, {0x7700u, 0x2345u, 0x1200u}, 0u, 0x7777u, 1u);
    a.airground = r.chance(20) ? r.pick({AIRGROUND_INVALID, AIRGROUND_GROUND, AIRGROUND_AIRBORNE, AIRGROUND_UNCERTAIN})
                               : a.airground;
    a.nav_qnh = walkFloat(r, a.nav_qnh, {1013.2f, 1013.25f, 1020.0f}, 950, 1050);
    a.nav_altitude_mcp = walkValue(r, a.nav_altitude_mcp, {999, 1000, 35008, 0}, 0, 45000, 8);
    a.nav_altitude_fms = walkValue(r, a.nav_altitude_fms, {999, 1000, 35000, 0}, 0, 45000, 8);
    if (r.chance(15))
        a.nav_altitude_src = r.pick({NAV_ALT_INVALID, NAV_ALT_UNKNOWN, NAV_ALT_AIRCRAFT, NAV_ALT_MCP, NAV_ALT_FMS});
    a.nav_heading = walkFloat(r, a.nav_heading, {0.0f, 0.7f, 1.2f, -0.5f}, 0, 360);
    if (r.chance(15)) a.nav_modes = r.below(64);
    a.lat = r.chance(30) ? a.lat + 0.001 * static_cast<double>(r.below(5)) : a.lat;
    a.lon = r.chance(30) ? a.lon - 0.001 * static_cast<double>(r.below(5)) : a.lon;
    a.pos_nic = walkValue(r, a.pos_nic, {0u, 8u, 11u}, 0u, 11u, 1u);
    a.nic_baro = r.chance(10) ? r.below(2) : a.nic_baro;
    a.nac_p = walkValue(r, a.nac_p, {0u, 9u, 11u}, 0u, 11u, 1u);
    a.nac_v = walkValue(r, a.nac_v, {0u, 1u, 4u}, 0u, 4u, 1u);
    a.sil = walkValue(r, a.sil, {0u, 3u}, 0u, 3u, 1u);
    if (r.chance(10)) a.sil_type = r.pick({modes::SIL_INVALID, modes::SIL_UNKNOWN, modes::SIL_PER_SAMPLE, modes::SIL_PER_HOUR});
    a.wind_speed = walkFloat(r, a.wind_speed, {0.0f, 42.0f}, 0, 150);
    a.wind_dir = walkFloat(r, a.wind_dir, {0.0f, 270.0f}, 0, 360);
    a.pressure = walkFloat(r, a.pressure, {238.0f, 1013.0f}, 100, 1050);
    a.temperature = walkFloat(r, a.temperature, {-52.5f, 15.0f}, -80, 40);
    a.humidity = walkFloat(r, a.humidity, {0.0f, 12.5f}, 0, 100);
    if (r.chance(10))
        a.turbulence = r.pick({modes::HAZARD_NIL, modes::HAZARD_LIGHT, modes::HAZARD_MODERATE, modes::HAZARD_SEVERE});
    if (r.chance(6)) a.adsb_version = static_cast<int>(r.below(4)) - 1;
    if (r.chance(6)) a.adsr_version = static_cast<int>(r.below(4)) - 1;
    if (r.chance(6)) a.tisb_version = static_cast<int>(r.below(4)) - 1;
}

Aircraft start(Rng& r, int k) {
    Aircraft a;
    a.addr = (r.chance(15) ? 0x1000000u : 0u) | (0x400000u + static_cast<uint32_t>(k) * 0x111u);
    std::strcpy(a.callsign, "EIN123  ");
    a.alt_baro = static_cast<int>(r.below(40000));
    a.alt_geom = a.alt_baro + 400;
    a.gs = 450.0f;
    a.ias = 270;
    a.tas = 460;
    a.mach = 0.78f;
    a.track = 92.5f;
    a.mag_heading = 95.3f;
    a.true_heading = 93.1f;
    a.geom_rate = 64;
    a.squawk = 0x2345;
    a.airground = AIRGROUND_AIRBORNE;
    a.nav_qnh = 1013.2f;
    a.nav_altitude_mcp = 35008;
    a.nav_altitude_fms = 35000;
    a.nav_altitude_src = NAV_ALT_MCP;
    a.nav_heading = 94.9f;
    a.nav_modes = NAV_MODE_AUTOPILOT | NAV_MODE_LNAV;
    a.lat = 53.35 - 0.2 * k;
    a.lon = -6.26 + 0.3 * k;
    a.pos_nic = 8;
    a.nac_p = 9;
    a.sil = 3;
    a.sil_type = modes::SIL_PER_HOUR;
    a.wind_speed = 42.0f;
    a.wind_dir = 270.0f;
    a.pressure = 238.0f;
    a.temperature = -52.5f;
    a.humidity = 12.5f;
    a.adsb_version = 2;
    return a;
}

// The wall clock between passes: mostly the 3 s of the thread, sometimes a pause or an
// outage the length of an interval, sometimes a step back (the daemon sets the clock).
uint64_t nextWall(Rng& r, uint64_t sec) {
    const unsigned k = r.below(100);
    if (k < 70) return sec + 3;
    if (k < 76) return sec + r.below(3);
    if (k < 90) return sec + r.pick({57u, 59u, 60u, 61u, 119u, 120u, 121u, 179u, 180u, 181u});
    if (k < 95) return sec - r.pick({1u, 30u, 200u, 3600u});
    return sec + 1000 + r.below(5000);
}

struct Walk {
    std::vector<uint64_t> digests;  // one per aircraft
    std::string trace;              // everything, when asked for
};

Walk walk(int level, bool keepTrace) {
    const int saved = log_debugLevel();
    log_setDebugLevel(level);
    Walk w;
    for (int k = 0; k < kAircraft; ++k) {
        Rng r{0x5EEDull * 1000003ull + static_cast<uint64_t>(k)};
        Aircraft a = start(r, k);
        SelectorSettings settings;
        settings.use_gnss = r.chance(75) ? 1 : 0;
        uint64_t now = kNow, sec = kSec;
        std::string items;
        if (level > 0) testing::internal::CaptureStdout();
        for (int pass = 0; pass < kPasses; ++pass) {
            mutate(r, a, now, k % 4 == 0);
            SelectClock c;
            c.now = now;
            c.sec = sec;
            c.wall_ms = sec * 1000 + r.below(1000);
            c.year = 2024.5 + 0.001 * pass;
            FlightItem up, kx;
            Cat021Values cv;
            const bool queued = velmor_selectAircraft(a, c, settings, up, kx, r.chance(80) ? &cv : nullptr);
            items += "pass " + std::to_string(pass) + (queued ? " queued\n up " : " -\n up ") + dumpItem(up) +
                     "\n kx " + dumpItem(kx) + "\n cat021 " + dumpCat021(cv) + "\n kept " +
                     dumpKept(a.emitted_state) + "\n";
            const uint64_t next = nextWall(r, sec);
            now += (next > sec ? next - sec : 3) * 1000;
            sec = next;
        }
        std::string lines;
        if (level > 0) {
            std::fflush(stdout);
            lines = testing::internal::GetCapturedStdout();
        }
        w.digests.push_back(fnv1a(lines, fnv1a(items)));
        if (keepTrace) w.trace += "=== aircraft " + std::to_string(k) + "\n" + items + "--- lines\n" + lines;
    }
    log_setDebugLevel(saved);
    return w;
}

void writeTraceIfAsked(const Walk& w, const char* suffix) {
    if (const char* path = std::getenv("SKYVANE_SELECT_TRACE")) {
        std::ofstream(std::string(path) + suffix) << w.trace;
    }
}

std::string hex(uint64_t v) {
    char b[24];
    std::snprintf(b, sizeof b, "0x%016" PRIx64 "ull", v);
    return b;
}

void expectDigests(const Walk& w, const std::vector<uint64_t>& expected) {
    std::string all;
    for (size_t k = 0; k < w.digests.size(); ++k) {
        all += hex(w.digests[k]) + ",";
        if (k < expected.size()) {
            EXPECT_EQ(w.digests[k], expected[k]) << "aircraft " << k << " (SKYVANE_SELECT_TRACE=FILE shows its passes)";
        }
    }
    EXPECT_EQ(w.digests.size(), expected.size());
    if (::testing::Test::HasFailure()) std::printf("digests now: %s\n", all.c_str());
}

// Items, CAT021 values, kept state and every trace line at level 12.
const std::vector<uint64_t> kTraceDigests = {
    0x16bd198a81bed8c4ull, 0xb0bc954dfe07f6cbull, 0x44554a0bc135df71ull, 0x63cf7bc2954d4dd8ull,
    0xef4f0ea3af6904f4ull, 0x94df466a8d0d8f7aull, 0xccd94734099e09abull, 0x8ecc7107fdd1dfbcull,
    0xe1a18bc22fe582afull, 0x79330349ae6df96full, 0x430ef2f5a9c0dc83ull, 0x1fcccce209259834ull,
    0xd62b857c16c26bdcull, 0x022e341a5c1b5091ull, 0xbf3fb897ab8a0c8cull, 0x35e5e53b1add65aaull,
    0x18812fe86e031b65ull, 0x8cb84d217d4b410aull, 0x9695a574e2030681ull, 0x3476c78acfa39593ull,
    0xedb5384ce4310c18ull, 0x45a4978b6a5741ccull, 0xb2c8fecc43b49c48ull, 0xe85a49aea34d1238ull,
    0x7b111b2b72d84f48ull, 0x9a5b8c90408df5b4ull, 0x36e7008a763ca671ull, 0xb89c8f089a821e1dull,
    0xf4bc7d7c850835b3ull, 0x8be482af232c7894ull, 0x2d2d0394eb3deb95ull, 0x979931e550b1a3a4ull,
    0xec224c371f5d9162ull, 0xde83cf12fb90889aull, 0xd750623206706308ull, 0x6c47c004abcca287ull,
    0xac03e17fa0cebec7ull, 0x9f015176ff8cbfb4ull, 0x7fa634a67045d88full, 0xdc4919d9bae86647ull,
    0xba420cd1f288d84eull, 0xa841df869d0c864bull, 0x5b535f591c730093ull, 0xbbb6ea5d04b364faull,
    0xcb674d03fedf1fc9ull, 0x7e27e476c985c8bcull, 0x5a27de71b155dc9dull, 0x28de3afbb0cfc564ull,
};

// The same walk with the trace off, as a station runs (and as the instruction count
// of the selector is taken: callgrind --toggle-collect=velmor_selectAircraft*).
const std::vector<uint64_t> kItemDigests = {
    0x94564ffd39ec7da9ull, 0x26c97c3a371ef8dfull, 0x78fe55a49aee04d1ull, 0x54552deb566c4518ull,
    0xa79c5f59d27418f8ull, 0x17835559dcee9c7dull, 0xde345643c4dd5373ull, 0xb20a9c263422af38ull,
    0xc6a575c4c211d7d6ull, 0x0043dfc8e1736f44ull, 0x3b0cef4fc994de69ull, 0x595f3415fe025045ull,
    0x9421ed25ebf16c6dull, 0xdc0c26249554c19bull, 0xd9ab494cc2a01f03ull, 0x9174cb6fd5b0cb8full,
    0xf5cc8eb4bc0d9771ull, 0x097bcd38e8950d27ull, 0x9f49122cef208a90ull, 0x038286522c62bd70ull,
    0xf72c9fcae8a7b585ull, 0x599715f274857fe9ull, 0x9ec37d0a00745dacull, 0xdc892b14efcbcf80ull,
    0xda30226615997ff3ull, 0x063bfa6f315d37d9ull, 0x3961906a52ac0094ull, 0x892f48f057de36c5ull,
    0xb10cadd3cbdf3177ull, 0x5f4a8cdba5a9b0acull, 0x13b832776e87033dull, 0x70fa6dd965fe5402ull,
    0xa01492727d6e765dull, 0x4ae762f351186c41ull, 0x0b0e9879a84bcc5dull, 0x6fab16c501d92f52ull,
    0x08b4e510b104a093ull, 0xb13545f1d8220754ull, 0x89f73a7fdf51b9a1ull, 0x87a0dd62d35e798bull,
    0xba54e395b44aae30ull, 0xc3bef916ae7356b8ull, 0x02faf4e1cec02809ull, 0x111c1d20ee740427ull,
    0xbb460ce294620959ull, 0x6441e89386c0d6faull, 0xf84f0d57f7ddadd7ull, 0x53cf5802b14c6d01ull,
};

TEST(SelectTrace, ItemsStateAndLinesOverALongWalkAreUnchanged) {
    const bool keep = std::getenv("SKYVANE_SELECT_TRACE") != nullptr;
    const Walk w = walk(12, keep);
    writeTraceIfAsked(w, ".lines");
    expectDigests(w, kTraceDigests);
}

TEST(SelectTrace, ItemsWithTheTraceOffAreUnchanged) {
    const bool keep = std::getenv("SKYVANE_SELECT_TRACE") != nullptr;
    const Walk w = walk(0, keep);
    writeTraceIfAsked(w, ".items");
    expectDigests(w, kItemDigests);
}

}  // namespace
