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

#include "select/select.h"
#include "log/log.h"

namespace {

// Drives velmor_selectAircraft directly, without decoder, table or queues, and reduces all it
// returns, keeps and prints to one hash per aircraft. walk() builds an aircraft from its own seed,
// then alternates mutate() with a selector call and appends each result as text. The passes must
// run in order, since the selector's kept state lives in the Aircraft and carries over. Each
// random draw is part of the expected result: adding, removing or moving one shifts the later
// values and changes the digests.
constexpr uint64_t kNow = 1700000000000ull;  // tracker clock, ms
// The same instant as kNow, in seconds. The two clocks start together and part when the wall clock
// stands still or steps back.
constexpr uint64_t kSec = 1700000000ull;     // wall clock, s
// Must match the number of entries in both digest tables, which expectDigests checks.
constexpr int kAircraft = 48;
constexpr int kPasses = 160;

// splitmix64: the same numbers on every platform and library.
struct Rng {
    uint64_t s;
    uint64_t next() {
        // The state moves by a fixed step and the result is mixed from it. Unsigned overflow wraps
        // by definition, so the sequence is the same everywhere.
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Gives 0 to n - 1, and n must not be 0.
    unsigned below(unsigned n) { return static_cast<unsigned>(next() % n); }
    // Takes one draw whatever the percentage: 0 is never true and 100 always is.
    bool chance(unsigned percent) { return below(100) < percent; }
    // The list must not be empty. A value written twice is twice as likely.
    template <class T>
    T pick(std::initializer_list<T> xs) {
        return xs.begin()[below(static_cast<unsigned>(xs.size()))];
    }
};

void put(std::string& o, const char* n, bool v) { o += n, o += v ? "=1 " : "=0 "; }
// %a prints the exact binary value, so a difference in the last bit changes the digest, where a
// rounded decimal could hide it.
void put(std::string& o, const char* n, double v) {
    char b[64];
    std::snprintf(b, sizeof b, "=%a ", v);
    o += n, o += b;
}
void put(std::string& o, const char* n, float v) { put(o, n, static_cast<double>(v)); }
// Takes nine-byte character arrays. strnlen stops at the array's end, so a text that fills it
// without a terminator is not read past.
void put(std::string& o, const char* n, const char (&v)[9]) {
    o += n, o += "='";
    o.append(v, strnlen(v, 9));
    o += "' ";
}
// Takes the types without an overload of their own: integers, and plain enums, which are promoted
// and print as their number.
template <class T>
void put(std::string& o, const char* n, T v) {
    o += n, o += '=', o += std::to_string(v), o += ' ';
}

// The names and their order go into the text, so adding, renaming or moving one changes the
// digests. A field left out of the list is not checked.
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

// What the selector remembers between passes: the values last sent and their times. A wrong entry
// here may not show in the items until many passes later.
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
// Each name in the list becomes a call such as put(o, "kind", i.kind), and the type of the field
// picks the overload. X is undefined afterwards so the next dump can give it another meaning.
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

// Taking the start value as a parameter lets calls be chained: fnv1a(b, fnv1a(a)) equals the hash
// of a followed by b. The bytes are read as unsigned char, so values from 0x80 up are not
// sign-extended before the xor.
uint64_t fnv1a(const std::string& s, uint64_t h = 0xCBF29CE484222325ull) {
    for (unsigned char c : s) h = (h ^ c) * 0x100000001B3ull;
    return h;
}

// Gives the i-th validity, or null past the end, which stops the loop in mutate(). The order
// decides which random draws each field gets, so a new entry changes the walk even when added
// last.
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
    // 8 falls in the band for a fresh field, so a calm aircraft refreshes a field 96 times in 100
    // and otherwise draws like the rest. The extra draw is made for calm aircraft only.
    const unsigned k = calm && r.chance(96) ? 8 : r.below(100);
    if (k < 8) return;  // as it was: it ages
    // 12 in 100 come from DS_MLAT. DS_ADSB is listed twice and so has two chances in six among the
    // others.
    v.source = r.chance(12) ? DS_MLAT : r.pick({DS_MODE_S, DS_MODE_S_CHECKED, DS_ADSB, DS_TISB, DS_ADSR, DS_ADSB});
    uint64_t age = 0;
    // Out of 100, 8 stay as they are, 52 are fresh, 4 are 3000 ms old, 4 are 3001, 10 are 10000, 8
    // expire now and 14 are cleared. The ages 3000 and 3001 tell < from <= at three seconds.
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
    // For k = 70 the update lies 10 s back, so the field turns stale in 50 s and expires in 60 s.
    v.stale = v.updated + 60000;
    // The band from 78 to 85 was updated a second ago but expires exactly at now, which tests the
    // boundary of the expiry rule itself.
    v.expires = k >= 78 && k < 86 ? now : v.updated + 70000;
}

// Out of 100 draws, 55 keep the value, 20 move it by one step, 15 take an edge and 10 take any
// value from lo to hi. The edges are not held to the range: tas can jump to 2000 although its hi
// is 600.
template <class T>
T walkValue(Rng& r, T current, std::initializer_list<T> edges, T lo, T hi, T step) {
    const unsigned k = r.below(100);
    if (k < 55) return current;
    if (k < 75) {
        // For an unsigned T, adding -step wraps round to a subtraction. Stepping ias down from 0
        // gives 4294967295, which is above 500, so it stays at 0. A value already outside the
        // range, such as tas at 2000, also stays until another branch is drawn.
        const T moved = static_cast<T>(current + (r.chance(50) ? step : -step));
        return moved < lo || moved > hi ? current : moved;  // an unsigned value never wraps
    }
    if (k < 90) return r.pick(edges);
    // The + 1 makes hi reachable: -1200 to 45000 draws from 46201 values.
    return static_cast<T>(lo + static_cast<T>(r.below(static_cast<unsigned>(hi - lo) + 1)));
}

// The small moves are not held to lo and hi, so a track of 0.0 can become -0.05. Only the last
// branch keeps to the range.
float walkFloat(Rng& r, float current, std::initializer_list<float> edges, float lo, float hi) {
    const unsigned k = r.below(100);
    if (k < 55) return current;
    if (k < 70) return current + (r.chance(50) ? 0.1f : -0.05f);
    if (k < 80) return current + static_cast<float>(r.below(40)) - 20.0f;
    if (k < 90) return r.pick(edges);
    // 10001 steps include both ends: for a roll from -40 to 40, a draw of 5000 gives 0.
    return lo + (hi - lo) * static_cast<float>(r.below(10001)) / 10000.0f;
}

void mutate(Rng& r, Aircraft& a, uint64_t now, bool calm) {
    // The validities change before the values, and on each pass. A calm aircraft then mostly stops
    // at the next line, so its fields are fresh but their values unchanged.
    for (size_t i = 0; DataValidity* v = validities(a, i); ++i) shake(r, *v, now, calm);
    if (calm && r.chance(70)) return;
    // Each of these is eight characters long, padded with spaces, so strcpy writes nine bytes with
    // the terminator.
    if (r.chance(10)) std::strcpy(a.callsign, r.pick({"EIN123  ", "EIN124  ", "RYR1AB  ", "DLH7    ", "ABCDEFGH"}));
    a.alt_baro = walkValue(r, a.alt_baro, {0, 2999, 3000, 3001, 9999, 10000, 10001, -100}, -1200, 45000, 25);
    a.alt_geom = walkValue(r, a.alt_geom, {0, 3000, 3001, 10000, 10001, 250}, -1200, 45000, 25);
    a.gs = walkFloat(r, a.gs, {49.9f, 50.0f, 50.1f, 0.0f, 12.0f}, 0, 650);
    // The edges, limits and step must all have the type of the field, or T cannot be deduced. That
    // is why they carry a u here.
    a.ias = walkValue(r, a.ias, {269u, 270u, 279u, 280u, 0u}, 0u, 500u, 1u);
    a.tas = walkValue(r, a.tas, {460u, 2000u, 0u, 459u}, 0u, 600u, 1u);
    a.mach = walkFloat(r, a.mach, {0.78f, 0.0f, 0.5f}, 0.1f, 0.95f);
    a.track = walkFloat(r, a.track, {0.0f, 359.9f, 92.5f}, 0, 360);
    a.roll = walkFloat(r, a.roll, {0.0f, -1.5f, 30.0f}, -40, 40);
    a.mag_heading = walkFloat(r, a.mag_heading, {0.0f, 95.3f, 359.95f}, 0, 360);
    a.true_heading = walkFloat(r, a.true_heading, {0.0f, 93.1f}, 0, 360);
    a.baro_rate = walkValue(r, a.baro_rate, {999, 1000, 1001, -3000, 0, 64, 69, 70, -9}, -5000, 5000, 5);
    a.geom_rate = walkValue(r, a.geom_rate, {999, 1000, 1500, -3000, 0, 64, 69, 70, -9}, -5000, 5000, 5);
    // The steps and draws are plain binary, so digits above 7 occur too: 0x2347 can move on to
    // 0x2348.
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
    // Moves by 0 to 0.004 degree and only one way, latitude up and longitude down.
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
    // The three versions run from -1 to 2, each drawn separately, so an aircraft can hold several
    // at once.
    if (r.chance(6)) a.adsb_version = static_cast<int>(r.below(4)) - 1;
    if (r.chance(6)) a.adsr_version = static_cast<int>(r.below(4)) - 1;
    if (r.chance(6)) a.tisb_version = static_cast<int>(r.below(4)) - 1;
}

Aircraft start(Rng& r, int k) {
    Aircraft a;
    // Aircraft 2 gets 0x400222. About 15 in 100 also have bit 24 set, as in 0x1400222, which lies
    // above the 24 bits of a plain address.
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
    // The aircraft are spread out along a line: number 47 starts at 43.95, 7.84, so all positions
    // are valid.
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
    // Out of 100 draws, 70 add 3 s, 6 add 0 to 2 s, 14 jump to within a second or so of one, two
    // or three minutes, 5 step back and 5 leap ahead by 1000 to 5999 s. A gain of 0 repeats the
    // same second.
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

// The draws do not depend on level, so both tests see the same walk and differ only in whether the
// trace lines join the hash.
Walk walk(int level, bool keepTrace) {
    const int saved = log_debugLevel();
    log_setDebugLevel(level);
    // The digests hold the lines in the journal's form: no time stamp of our own.
    log_setConsoleStyle(LogConsoleStyle::Journal);
    Walk w;
    for (int k = 0; k < kAircraft; ++k) {
        // A seed per aircraft keeps the walks apart, so a change in how one behaves leaves the
        // digests of the others alone.
        Rng r{0x5EEDull * 1000003ull + static_cast<uint64_t>(k)};
        Aircraft a = start(r, k);
        SelectorSettings settings;
        settings.use_gnss = r.chance(75) ? 1 : 0;
        uint64_t now = kNow, sec = kSec;
        std::string items;
        // Only one capture can be open at a time, so each aircraft opens its own and closes it
        // after its last pass. At level 0 nothing is captured and lines stays empty.
        if (level > 0) testing::internal::CaptureStdout();
        for (int pass = 0; pass < kPasses; ++pass) {
            // Every fourth aircraft is calm, 12 of the 48.
            mutate(r, a, now, k % 4 == 0);
            SelectClock c;
            c.now = now;
            c.sec = sec;
            c.wall_ms = sec * 1000 + r.below(1000);
            c.year = 2024.5 + 0.001 * pass;
            // The outputs are new on each pass, so anything the selector does not fill shows its
            // default value. Only the aircraft and its settings carry over.
            FlightItem up, kx;
            Cat021Values cv;
            // About one call in five passes no CAT021 output, so the selector must also work
            // without one. The dump then shows an untouched cv.
            const bool queued = velmor_selectAircraft(a, c, settings, up, kx, r.chance(80) ? &cv : nullptr);
            // The items are written out even when nothing was queued, so whatever the selector
            // filled in before it declined counts too.
            items += "pass " + std::to_string(pass) + (queued ? " queued\n up " : " -\n up ") + dumpItem(up) +
                     "\n kx " + dumpItem(kx) + "\n cat021 " + dumpCat021(cv) + "\n kept " +
                     dumpKept(a.emitted_state) + "\n";
            const uint64_t next = nextWall(r, sec);
            // The tracker clock never goes back. A wall step of 60 s adds 60000 ms, while a step
            // back or no step adds 3000 ms.
            now += (next > sec ? next - sec : 3) * 1000;
            sec = next;
        }
        std::string lines;
        if (level > 0) {
            // Pushes out what stdio still buffers, or the last lines would be missing from the
            // captured text.
            std::fflush(stdout);
            lines = testing::internal::GetCapturedStdout();
        }
        // Equals the hash of items followed by lines. With no lines it is the hash of the items
        // alone.
        w.digests.push_back(fnv1a(lines, fnv1a(items)));
        if (keepTrace) w.trace += "=== aircraft " + std::to_string(k) + "\n" + items + "--- lines\n" + lines;
    }
    log_setDebugLevel(saved);
    log_setConsoleStyle(LogConsoleStyle::Auto);
    return w;
}

// The suffix keeps the two tests from overwriting each other's file.
void writeTraceIfAsked(const Walk& w, const char* suffix) {
    if (const char* path = std::getenv("SKYVANE_SELECT_TRACE")) {
        std::ofstream(std::string(path) + suffix) << w.trace;
    }
}

// Prints a digest in the form of the tables below, with leading zeros. Its 21 characters and the
// terminator fit the buffer.
std::string hex(uint64_t v) {
    char b[24];
    std::snprintf(b, sizeof b, "0x%016" PRIx64 "ull", v);
    return b;
}

void expectDigests(const Walk& w, const std::vector<uint64_t>& expected) {
    std::string all;
    for (size_t k = 0; k < w.digests.size(); ++k) {
        all += hex(w.digests[k]) + ",";
        // Compares only as far as the table goes, so a shorter table is not read past its end. The
        // size check after the loop reports the difference.
        if (k < expected.size()) {
            EXPECT_EQ(w.digests[k], expected[k]) << "aircraft " << k << " (SKYVANE_SELECT_TRACE=FILE shows its passes)";
        }
    }
    EXPECT_EQ(w.digests.size(), expected.size());
    // Prints the whole list in one line when something differs, ready to compare with the table.
    if (::testing::Test::HasFailure()) std::printf("digests now: %s\n", all.c_str());
}

// Items, CAT021 values, kept state and every trace line at level 12.
const std::vector<uint64_t> kTraceDigests = {
    0x10bd2004fb309d46ull, 0xd68056853ca59bc0ull, 0x728a776a0dcdd6c3ull, 0x5a7558cb2936ca22ull,
    0x2bb18a7d51991ddeull, 0xe761d658422bd522ull, 0x65549e923bc70104ull, 0x1fecfb6295b3b802ull,
    0xa3a9bbd5511adc81ull, 0x845cb6ce5d1d9b7bull, 0x3048fd97c658aa64ull, 0x6b725f0c01e87477ull,
    0x10c2094fcfcc7239ull, 0xbf7cd74e1a3c661cull, 0xb14b65becc7f9189ull, 0x4cde90937cad9c88ull,
    0x6a9b8ae4ae7ae8e8ull, 0x2a9b7f4357f7d776ull, 0x9dfe83b1d8ebeaddull, 0xcfba0f3936628edeull,
    0x62f92a78abe4e953ull, 0xf22c60ddb5e40e1cull, 0xf1738d74e2c45b75ull, 0x6a3312b7916926adull,
    0x62ac6c68e506a31eull, 0x937ed31c6812c1c7ull, 0x24a6037e5ec033e6ull, 0x33b5c17ccd3af82cull,
    0x370c58bc8df1ed1eull, 0xa6c608550d79289bull, 0xa561cf056e9106b1ull, 0x1fd1c0a09edc76a7ull,
    0x86c9e3a2d695857eull, 0xa9fd4ead1e32ae3aull, 0xd31893ba11c7e2caull, 0x8453f567274a13f0ull,
    0x5e937e3fd5db45aeull, 0xe69b8c6228a19cc2ull, 0xe9e5d6e8a73f6409ull, 0x60f63f5f0604ee2cull,
    0x8c623d6e15f47e41ull, 0x8f4ca2c0f07c65cbull, 0xc86d0424973061faull, 0x06876dc265e80e27ull,
    0xce079627d7d378e5ull, 0x4628d7b3ae06e42eull, 0x73a1b0ee1dba8407ull, 0x80470a0189de0382ull,
};

// The same walk with the trace off, as a station runs (and as the instruction count
// of the selector is taken: callgrind --toggle-collect=velmor_selectAircraft*).
const std::vector<uint64_t> kItemDigests = {
    0x150fc2580b8951dcull, 0xf3095afb03e7638aull, 0x495f7f5e01b6e158ull, 0x88f71a25321fe187ull,
    0x2db68bfdf73a41d8ull, 0x166c050e1a4aaaa9ull, 0xd0f030dbf715aca0ull, 0xd712abbba0dd19adull,
    0x25bcebc4c1b2d08bull, 0xb2ec6e7714d83d60ull, 0xcc5a770b017c78e1ull, 0x6d11f068bd5b61e7ull,
    0x7711a7bd8bdfd3ecull, 0xffb150b4462faf07ull, 0xb68e12ed034885e8ull, 0x4a0facfff294445full,
    0xa125fedb45dce686ull, 0x47e7b28e2869fb35ull, 0xe49a3137fcca49c8ull, 0x6e0878a884581e9dull,
    0x13bbd2ed2f8fa988ull, 0x131851053033713bull, 0xae8dcd51b5105147ull, 0x8f9dfd01ddbf489bull,
    0x0c03e3fc38637b29ull, 0xc6574c51d81b4cb7ull, 0xb62bad47b4b0d3faull, 0x6971be000a0a1bf4ull,
    0x0ab6409f9860b4e1ull, 0xe35373a7e14d0afbull, 0xd4bf67cce8700f9aull, 0x911e80d029ffbe21ull,
    0x11adbf0084d1f9e8ull, 0x5aabb66c9f86a4d4ull, 0xe217c2db7f5c0967ull, 0xd3974270353691cdull,
    0x8cebbe4ccaeeffc7ull, 0x0acb665926c84af1ull, 0x687ef5dc51fbe8d2ull, 0xe11348e794f4d658ull,
    0xbd320f90e0d34635ull, 0x5427ee09bfd0500cull, 0x291eb6b16b321f46ull, 0x8ceeb29f5d95705cull,
    0xc7acafd64682b285ull, 0x8ffc0c654f9e91fcull, 0x13cdf2f551796455ull, 0xc53b2bdf5fb2f9c4ull,
};

TEST(SelectTrace, ItemsStateAndLinesOverALongWalkAreUnchanged) {
    const bool keep = std::getenv("SKYVANE_SELECT_TRACE") != nullptr;
    // Level 12 makes the selector write all its trace lines, and these then count in the digest.
    const Walk w = walk(12, keep);
    // Comes before the comparison, so the file is there to look at when the digests differ.
    writeTraceIfAsked(w, ".lines");
    expectDigests(w, kTraceDigests);
}

TEST(SelectTrace, ItemsWithTheTraceOffAreUnchanged) {
    const bool keep = std::getenv("SKYVANE_SELECT_TRACE") != nullptr;
    // At level 0 the digest covers the items, CAT021 values and kept state only. If this test
    // passes while the other fails, just the wording or order of the lines has changed.
    const Walk w = walk(0, keep);
    writeTraceIfAsked(w, ".items");
    expectDigests(w, kItemDigests);
}

}  // namespace
