/*
 * Walks the tracker's aircraft, decides which values are due, and queues them as two items per
 * aircraft, one for the uploader and one for the KXLN channel. A pass fixes the clocks, then for
 * one aircraft after another judges the address and runs the table of rules in order; the rules
 * share a Pass, and what was last sent is remembered in the aircraft's own emitted_state. The
 * address comes first because it sets the force flag the rules read, and the derived weather comes
 * after the rules whose results it reads. Selection runs under the tracker's read guard, while
 * trace output, queueing and the CAT021 call wait until the guard is released.
 */
#include "select/select.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <vector>

#include "config/config.h"
#include "select/weather.h"
#include "log/log.h"
#include "util/stop.h"

namespace {

constexpr const char* kTag = "velmor_prepareData";
// Bit 24, the first bit above a 24-bit address: 0x1ABCDEF has it set, 0xABCDEF does not.
constexpr uint32_t kNonIcao = 0x1000000;

// Every trace line is one line of output.
#define SLOG(level, fmt, ...) log_debug(kTag, level, fmt "\n" __VA_OPT__(, ) __VA_ARGS__)

inline bool hasSource(const DataValidity& v) { return v.source != DS_INVALID; }

// At least `interval` seconds since the value was sent. Unsigned: a clock stepped back
// makes the field due at once rather than silent until the clock catches up.
inline bool intervalPassed(uint64_t sec, uint64_t sent, uint64_t interval) { return sec - sent > interval - 1; }

// Used for trace lines of fields that are not yet due, where the difference is below the interval,
// so the narrowing to int loses nothing.
inline int elapsed(uint64_t sec, uint64_t sent) { return static_cast<int>(sec - sent); }

// The mutex guards only the function object. A pass copies it out under the lock and calls the
// copy without it, so a slow output does not block the setter.
struct Cat021Hook {
    std::mutex mutex;
    Cat021Output output;
};

Cat021Hook& cat021Hook() {
    static Cat021Hook h;
    return h;
}

uint64_t systemWallMs() {
    using namespace std::chrono;
    // The wall clock serves timestamps and send intervals and may jump. Recency and expiry are
    // judged against the tracker's own clock instead, so the two must not be mixed.
    return static_cast<uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// Looks at the sources alone, not at age or expiry, and one match is enough. A new field that
// multilateration can supply has to be added to this list to be seen.
bool anyMlat(const Aircraft& a) {
    const DataValidity* v[] = {&a.callsign_valid,    &a.alt_baro_valid,     &a.alt_geom_valid,
                               &a.gs_valid,          &a.ias_valid,          &a.tas_valid,
                               &a.mach_valid,        &a.track_valid,        &a.track_rate_valid,
                               &a.roll_valid,        &a.mag_heading_valid,  &a.true_heading_valid,
                               &a.baro_rate_valid,   &a.geom_rate_valid,    &a.squawk_valid,
                               &a.emergency_valid,   &a.nav_qnh_valid,      &a.nav_altitude_mcp_valid,
                               &a.nav_altitude_fms_valid, &a.nav_heading_valid, &a.nav_modes_valid,
                               &a.position_valid,    &a.nic_baro_valid,     &a.nac_p_valid,
                               &a.nac_v_valid,       &a.sil_valid,          &a.gva_valid,
                               &a.sda_valid};
    for (const DataValidity* p : v)
        if (p->source == DS_MLAT) return true;
    return false;
}

// One aircraft's pass: what every rule reads and writes.
struct Pass {
    Aircraft& a;
    // Refers to the aircraft's emitted_state, so what a rule stores here is what the next pass
    // compares with. The two items and the CAT021 values, in contrast, start blank for each
    // aircraft.
    EmittedState& es;
    const SelectClock& clock;
    const SelectorSettings& settings;
    FlightItem& up;
    FlightItem& kx;
    Cat021Values& cv;
    const uint32_t addr;
    // A source better than a Mode S reply says the aircraft is on the ground.
    const bool ground;
    // Set by judgeAddress before the first rule runs; the rules only read it, and only those
    // marked Force::Counts act on it.
    bool force_send = false;
    // Rules only ever raise this. A rule that fills a field without raising it lets the field
    // travel along but does not cause an item by itself.
    bool send_item = false;

    // Accepts a value until its validity expires, even if it was last heard longer ago than the
    // recency window.
    bool valid(const DataValidity& v) const { return hasSource(v) && select_isUnexpired(v, clock.now); }
    // Asks only that the value was heard within the last three seconds. It does not look at
    // expiry, so rules that need both checks ask for both.
    bool recent(const DataValidity& v) const { return hasSource(v) && select_isRecent(v, clock.now); }
    bool unexpired(const DataValidity& v) const { return select_isUnexpired(v, clock.now); }
    bool passed(uint64_t sent, unsigned interval) const { return intervalPassed(clock.sec, sent, interval); }
    int since(uint64_t sent) const { return elapsed(clock.sec, sent); }
};

bool onGround(const Aircraft& a, uint64_t now) {
    // The comparison is strict, so a ground state known only from a Mode S reply does not count.
    // Recency is not asked for: the state holds until it expires.
    return a.airground_valid.source > DS_MODE_S && select_isUnexpired(a.airground_valid, now) &&
           a.airground == AIRGROUND_GROUND;
}

enum class Force : bool { Ignored, Counts };  // whether a forced aircraft resends the field

// The common rule: a field is sent when its value, in the form it is kept in, changed,
// when `interval` seconds passed since it was last sent, or (Force::Counts) when the
// aircraft is forced. Sending keeps the value and the time first.
template <class T, class When, class Value, class Send, class Same>
struct KeptRule {
    const char* field;  // what it fills in the upload item
    // In seconds, and at least 1 because of how intervalPassed subtracts.
    unsigned interval;
    Force force;
    // Pointers to members let one function serve all kept fields while the values themselves live
    // with each aircraft. Two rules that name the same member share their memory, as the ground
    // rule and markAirborne do on purpose.
    T EmittedState::*kept;
    uint64_t EmittedState::*sentAt;
    When when;    // bool(Pass&): looked at in this pass; notes its CAT021 value, due or not
    Value value;  // T(const Pass&): the value in its kept form
    Send send;    // void(Pass&): the items, the line, and whether it queues the aircraft
    Same same;    // void(const Pass&, int interval): the line for a value not due
};
// Spelled out for compilers without deduction from aggregate initialisation (clang 14,
// which builds the fuzz targets).
template <class T, class When, class Value, class Send, class Same>
KeptRule(const char*, unsigned, Force, T EmittedState::*, uint64_t EmittedState::*, When, Value, Send, Same)
    -> KeptRule<T, When, Value, Send, Same>;

// A value that travels on every pass while eligible.
template <class When, class Send>
struct EveryPassRule {
    // A name of "-" marks a rule that only writes a trace line and fills nothing in the items.
    const char* field;
    When when;  // bool(const Pass&)
    Send send;  // void(Pass&)
};
template <class When, class Send>
EveryPassRule(const char*, When, Send) -> EveryPassRule<When, Send>;

// A rule of its own shape: fields judged together.
template <class Run>
struct OwnRule {
    const char* field;
    // This and the force mark only describe the rule to select_fieldRules; running it does not
    // read them. The function behind it holds its own numbers, so both places have to be changed
    // together.
    unsigned interval;
    Force force;
    Run run;  // void(Pass&)
};
template <class Run>
OwnRule(const char*, unsigned, Force, Run) -> OwnRule<Run>;

template <class T, class... F>
void runRule(const KeptRule<T, F...>& r, Pass& p) {
    // An ineligible value leaves the kept value and time untouched, so when it returns it is
    // compared with what was last sent.
    if (!r.when(p)) return;
    const T v = r.value(p);
    // Take ias with an interval of 60, kept as 25 at second 1000. At 1003 a reading of 258 gives
    // 25 again and waits, 262 gives 26 and goes out at once, and an unchanged value goes out at
    // 1060. Because the kept form is compared, its coarseness sets how large a change has to be.
    if (p.passed(p.es.*r.sentAt, r.interval) || v != p.es.*r.kept || (r.force == Force::Counts && p.force_send)) {
        // Stored before send runs because several send functions read the kept value back, such as
        // the vertical rate, ias and turbulence. Calling send first would give them the previous
        // value.
        p.es.*r.kept = v;
        p.es.*r.sentAt = p.clock.sec;
        r.send(p);
    } else {
        r.same(p, static_cast<int>(r.interval));
    }
}

template <class... F>
void runRule(const EveryPassRule<F...>& r, Pass& p) {
    if (r.when(p)) r.send(p);
}

template <class Run>
void runRule(const OwnRule<Run>& r, Pass& p) {
    r.run(p);
}

// For rules that write no line when their value is not due.
constexpr auto kSilent = [](const Pass&, int) {};

// The plain float fields: recent, resent on change or interval, one upload field.
template <DataValidity Aircraft::*valid, float Aircraft::*value, bool FlightItem::*has, double FlightItem::*out>
constexpr auto floatRule(const char* field, unsigned interval, float EmittedState::*kept,
                         uint64_t EmittedState::*sentAt, const char* name, const char* shown) {
    // The aircraft and item members are template arguments and need no capture; kept is an
    // ordinary parameter, so the last lambda must capture it to print the old value. Floats are
    // compared exactly, so the smallest change in the value counts as a change.
    return KeptRule{field, interval, Force::Ignored, kept, sentAt,
                    [](const Pass& p) { return p.recent(p.a.*valid); },
                    [](const Pass& p) { return p.a.*value; },
                    [name](Pass& p) {
                        p.up.*has = true;
                        p.up.*out = p.a.*value;
                        SLOG(2, "[%06X] Sending %s...%.2f", p.addr, name, static_cast<double>(p.a.*value));
                        p.send_item = true;
                    },
                    [name, shown, kept](const Pass& p, int interval) {
                        SLOG(2,
                             "[%06X] %s is the same for less than %d seconds, will NOT send anything (b->%s: %.2f, "
                             "emitted_%s: %.2f).",
                             p.addr, name, interval, shown, static_cast<double>(p.a.*value), shown,
                             static_cast<double>(p.es.*kept));
                    }};
}

// The versions: no validity, -1 while none is known.
template <int Aircraft::*value, bool FlightItem::*has, int32_t FlightItem::*out>
constexpr auto versionRule(const char* field, int EmittedState::*kept, uint64_t EmittedState::*sentAt,
                           const char* name, const char* shown) {
    // With no validity to expire, a known version is repeated every 180 seconds for as long as the
    // record holds it, even if the aircraft sends nothing new.
    return KeptRule{field, 180, Force::Ignored, kept, sentAt,
                    [](const Pass& p) { return p.a.*value != -1; },
                    [](const Pass& p) { return p.a.*value; },
                    [name](Pass& p) {
                        p.up.*has = true;
                        p.up.*out = p.a.*value;
                        SLOG(2, "[%06X] Sending %s Version...%d", p.addr, name, p.a.*value);
                        p.send_item = true;
                    },
                    [name, shown, kept](const Pass& p, int interval) {
                        SLOG(2,
                             "[%06X] %s Version is the same for less than %d seconds, will NOT send anything "
                             "(b->%s_version: %d, emitted_%s_version: %d).",
                             p.addr, name, interval, shown, p.a.*value, shown, p.es.*kept);
                    }};
}

// Accuracy and integrity: valid, forced along, no line.
template <DataValidity Aircraft::*valid, unsigned Aircraft::*value, bool FlightItem::*has, class Out>
constexpr auto integrityRule(const char* field, int EmittedState::*kept, uint64_t EmittedState::*sentAt,
                             Out FlightItem::*out) {
    // Uses valid rather than recent, so a figure heard ten seconds ago still goes out if it has
    // not expired. For a forced aircraft that means on every pass.
    return KeptRule{field, 180, Force::Counts, kept, sentAt,
                    [](const Pass& p) { return p.valid(p.a.*valid); },
                    [](const Pass& p) { return static_cast<int>(p.a.*value); },
                    [out](Pass& p) {
                        p.up.*has = true;
                        // A bool field in the item learns only whether the value is non-zero; the
                        // other types take the number. The test is made at compile time, so one
                        // rule serves both kinds.
                        if constexpr (std::is_same_v<Out, bool>)
                            p.up.*out = p.a.*value != 0;
                        else
                            p.up.*out = p.a.*value;
                        p.send_item = true;
                    },
                    kSilent};
}

// The vertical rate: geometric when allowed and valid, else barometric; a geometric
// rate that is valid but not recent sends no rate at all.
bool geomRateChosen(const Pass& p) { return p.settings.use_gnss == 1 && p.valid(p.a.geom_rate_valid); }

template <int Aircraft::*rate, class When>
constexpr auto rateRule(int EmittedState::*kept, uint64_t EmittedState::*sentAt, const char* name, When when) {
    // The rate is compared in tens, cut toward zero: 1234 and 1239 both give 123 and count as
    // unchanged, 1240 gives 124 and is sent. Rates from -9 to 9 all give 0. The upload item still
    // gets the full figure.
    return KeptRule{"vert_rate_full", 60, Force::Counts, kept, sentAt, when,
                    [](const Pass& p) { return p.a.*rate / 10; },
                    [name, kept](Pass& p) {
                        p.up.has_vert_rate_full = true;
                        p.up.vert_rate_full = p.a.*rate;
                        p.kx.has_vert_rate = true;
                        // The tens just stored by runRule, so a rate of 1234 reaches the KXLN item
                        // as 123.
                        p.kx.vert_rate = p.es.*kept;
                        SLOG(2, "[%06X] Sending vertical rate %s...%d", p.addr, name, p.a.*rate);
                        p.send_item = true;
                    },
                    [name, kept](const Pass& p, int interval) {
                        SLOG(2,
                             "[%06X] %s_rate is the same for less than %d seconds, will NOT send anything "
                             "(b->%s_rate: %d, emitted_%s_rate: %d).",
                             p.addr, name, interval, name, p.a.*rate, name, p.es.*kept);
                    }};
}

// A sent altitude above 0 also says the aircraft is airborne (every 180 s, on a change,
// or when forced).
void markAirborne(Pass& p, int altitude) {
    // Shares its kept state with the ground rule, which stores 0, so the first altitude after
    // take-off differs from it and is announced at once. The two cannot both act in one pass
    // because the altitude rules refuse an aircraft on the ground. An altitude of 0 or below says
    // nothing either way.
    if (altitude > 0 && (p.es.airborne != 1 || p.passed(p.es.airborne_time, 180) || p.force_send)) {
        p.es.airborne = 1;
        p.es.airborne_time = p.clock.sec;
        p.up.has_airborne = p.kx.has_airborne = true;
        p.up.airborne = p.kx.airborne = true;
    }
}

// The altitudes of an aircraft not on the ground (the geometric one only with use_gnss),
// fresh and valid; each sent above 0 also says the aircraft is airborne.
template <int Aircraft::*value, DataValidity Aircraft::*valid, bool FlightItem::*has, int32_t FlightItem::*out,
          bool Cat021Values::*cat021Has, int Cat021Values::*cat021Value>
constexpr auto altitudeRule(const char* field, int EmittedState::*kept, uint64_t EmittedState::*sentAt,
                            const char* sentLine, const char* sameLine, bool needsGnss) {
    return KeptRule{field, 60, Force::Counts, kept, sentAt,
                    [needsGnss](Pass& p) {
                        // Both checks are needed: valid allows old values that have not expired,
                        // and recent allows expired ones. The geometric altitude also needs
                        // use_gnss to be exactly 1.
                        if (p.ground || (needsGnss && p.settings.use_gnss != 1) || !p.valid(p.a.*valid) ||
                            !select_isRecent(p.a.*valid, p.clock.now))
                            return false;
                        // Noted before the interval is judged, so a CAT021 record carries the
                        // current altitude even when the items leave it out as unchanged.
                        p.cv.*cat021Has = true;
                        p.cv.*cat021Value = p.a.*value;
                        return true;
                    },
                    [](const Pass& p) { return p.a.*value; },
                    [sentLine](Pass& p) {
                        p.up.*has = p.kx.*has = true;
                        // Unlike speed, heading and vertical rate, the altitude goes to the KXLN
                        // item in full and not in tens.
                        p.up.*out = p.kx.*out = p.a.*value;
                        // The format is a parameter here, and SLOG can only extend a literal. The
                        // strings passed in therefore end with their own newline.
                        log_debug(kTag, 2, sentLine, p.addr, p.a.*value);
                        p.send_item = true;
                        // Runs only when the altitude itself is sent, so the airborne mark can be
                        // renewed no more often than an altitude goes out.
                        markAirborne(p, p.a.*value);
                    },
                    [sameLine, sentAt](const Pass& p, int interval) {
                        log_debug(kTag, 2, sameLine, p.addr, interval, p.since(p.es.*sentAt));
                    }};
}

// Callsign: travels with the item, never queues it by itself.
void callsignRule(Pass& p) {
    const Aircraft& a = p.a;
    EmittedState& es = p.es;
    if (p.recent(a.callsign_valid)) {
        // At most eight characters are compared, stopping at a terminator, so bytes behind the end
        // of a short callsign cannot make it look changed.
        if (p.passed(es.callsign_time, 60) || std::strncmp(a.callsign, es.callsign, 8) != 0 || p.force_send) {
            // Cleared first so that a shorter callsign leaves nothing of a longer one: after
            // "AB123456", "XY12" must not read "XY123456". strnlen keeps the read within eight
            // bytes even without a terminator.
            std::memset(es.callsign, 0, sizeof es.callsign);
            std::memcpy(es.callsign, a.callsign, strnlen(a.callsign, 8));
            es.callsign_time = p.clock.sec;
            // The copies here take their length from the destination, so the callsign arrays of
            // the items and of Cat021Values must not be larger than the one in EmittedState.
            std::memcpy(p.up.callsign, es.callsign, sizeof p.up.callsign);
            std::memcpy(p.kx.callsign, es.callsign, sizeof p.kx.callsign);
            p.up.has_callsign = p.kx.has_callsign = true;
            // Set only when the callsign is due, so unlike the altitudes a CAT021 record lacks it
            // in the passes between.
            p.cv.has_callsign = true;
            std::memcpy(p.cv.callsign, es.callsign, sizeof p.cv.callsign);
        } else {
            SLOG(2, "[%06X] Callsign is the same for less than %d seconds, will NOT send anything (%d).", p.addr, 60,
                 p.since(es.callsign_time));
        }
    }
    // Printed on every pass, whether or not the callsign was recent or sent.
    SLOG(2, "[%06X] Callsign: '%s'.", p.addr, a.callsign);
}

// Air temperature and wind derived from what the aircraft says about itself; the wind
// needs the altitude, position and heading sent in this very pass.
void derivedWeatherRule(Pass& p) {
    const Aircraft& a = p.a;
    EmittedState& es = p.es;
    const uint32_t addr = p.addr;
    const bool machOk = p.valid(a.mach_valid), iasOk = p.valid(a.ias_valid), altOk = p.valid(a.alt_baro_valid),
               tasOk = p.valid(a.tas_valid);
    // All four inputs go into the temperature, so one that is missing or expired ends the rule;
    // the wind is then not tried either.
    if (!(machOk && iasOk && altOk && tasOk)) {
        SLOG(3,
             "[%06X] missing parameters for temperature calculation: mach_valid: %d; ias_valid: %d; "
             "altitude_baro_valid: %d; tas_valid: %d",
             addr, machOk, iasOk, altOk, tasOk);
        return;
    }
    // Asks what this pass has put into the upload item, not what the aircraft knows. An altitude
    // that is unchanged and not due leaves has_altitude false, and no weather is derived in that
    // pass. This is why the rule must stand after altitude, position and heading in the table.
    if (!(p.up.has_altitude && p.up.has_position && p.up.has_heading_full)) {
        SLOG(3,
             "[%06X] missing parameters for wind calculation: altitude_set: %d; altitude_set: %d; "
             "position_set: %d; heading_set: %d;",
             addr, p.up.has_altitude, p.up.has_altitude_geo, p.up.has_position, p.up.has_heading_full);
        return;
    }
    const float kelvin = weather::airTemperature(a.alt_baro, a.mach, a.ias, a.tas);
    // A result out of range is dropped without touching the kept temperature, and the wind is
    // still derived below.
    if (weather::temperatureInRange(kelvin)) {
        const int16_t c = static_cast<int16_t>(weather::temperatureCelsius(kelvin));
        // Compared in whole degrees, so a drift within one degree waits for the 180 seconds. The
        // force flag plays no part in derived weather.
        if (p.passed(es.temperature_time, 180) || c != es.temperature) {
            es.temperature = c;
            es.temperature_time = p.clock.sec;
            p.up.has_temperature = true;
            p.up.temperature = c;
            SLOG(2, "[%06X] Sending Weather: Air temp: %.3f K (%.3f C); ", addr, static_cast<double>(kelvin),
                 static_cast<double>(kelvin - 273.15f));
            p.send_item = true;
        } else {
            SLOG(2, "[%06X] Weather temperature is the same for less than %d seconds, will NOT send anything.", addr,
                 180);
        }
    }
    // Position comes from the upload item, where the position rule put it earlier in this pass;
    // the gate above guarantees it is there.
    const weather::Wind w = weather::deriveWind(a.alt_baro, p.up.latitude, p.up.longitude, p.clock.year,
                                                a.mag_heading, a.tas, a.gs, a.track);
    const int16_t dir = weather::windDirTens(w);
    const int16_t speed = weather::windSpeedKnots(w);
    // Direction and speed share one timer and go out together: a change in either sends both. They
    // are compared as the integers that are sent, so smaller changes do not cause an item.
    if (p.passed(es.wind_time, 180) || dir != es.wind_dir || speed != es.wind_speed) {
        es.wind_dir = dir;
        es.wind_speed = speed;
        es.wind_time = p.clock.sec;
        p.up.has_wind_dir = p.up.has_wind_speed = true;
        p.up.wind_dir = dir;
        p.up.wind_speed = speed;
        SLOG(2, "[%06X] Sending Weather: wind speed: %.3f m/s; wind angle: %.3f degrees. Components: %.3f,%.3f",
             addr, static_cast<double>(w.speed), static_cast<double>(w.direction), static_cast<double>(w.east),
             static_cast<double>(w.north));
        p.send_item = true;
    } else {
        SLOG(2, "[%06X] Weather is the same for less than %d seconds, will NOT send anything.", addr, 180);
    }
}

// The navigation modes on: one flag and one line each.
struct NavModeBit {
    unsigned bit;
    bool FlightItem::*flag;
    // A full format with its own newline, since it is handed straight to log_debug.
    const char* line;
};
// The nav_modes rule walks this table, so a further mode needs a row here and a flag in
// FlightItem. The row order is the order of the trace lines.
constexpr NavModeBit kNavModeBits[] = {
    {NAV_MODE_AUTOPILOT, &FlightItem::nav_modes_autopilot, "HEX: %06X, AutoPilot: ON\n"},
    {NAV_MODE_VNAV, &FlightItem::nav_modes_vnav, "HEX: %06X, VNAV: ON\n"},
    {NAV_MODE_ALT_HOLD, &FlightItem::nav_modes_alt_hold, "HEX: %06X, AltitudeHold: ON\n"},
    {NAV_MODE_APPROACH, &FlightItem::nav_modes_approach, "HEX: %06X, Aproach: ON\n"},
    {NAV_MODE_LNAV, &FlightItem::nav_modes_lnav, "HEX: %06X, LNAV: ON\n"},
    {NAV_MODE_TCAS, &FlightItem::nav_modes_tcas, "HEX: %06X, TCAS: ON\n"},
};

// Selected altitudes of 1000 ft and more; they travel only with an item queued for
// something else.
template <int Aircraft::*value, DataValidity Aircraft::*valid, bool FlightItem::*has, int32_t FlightItem::*out>
constexpr auto selectedAltitudeRule(const char* field, unsigned EmittedState::*kept, uint64_t EmittedState::*sentAt) {
    // The limit lets 1000 through and stops 999. It also keeps negative numbers out, which makes
    // the cast to unsigned for the kept value harmless.
    return KeptRule{field, 180, Force::Ignored, kept, sentAt,
                    [](const Pass& p) { return p.recent(p.a.*valid) && p.a.*value > 999; },
                    [](const Pass& p) { return static_cast<unsigned>(p.a.*value); },
                    [field, kept](Pass& p) {
                        // Leaves send_item alone, so a new selected altitude does not queue the
                        // aircraft.
                        p.up.*has = true;
                        p.up.*out = p.a.*value;
                        SLOG(2, "[%06X] Sending %s: %u!", p.addr, field, p.es.*kept);
                    },
                    [field](const Pass& p, int interval) {
                        SLOG(2, "[%06X] %s is the same for less than %d seconds, will NOT send anything.", p.addr,
                             field, interval);
                    }};
}

// Every field the selector judges, in the order it judges them (the order of the trace
// lines). Rules that read the upload item (the derived weather) come after the rules
// that fill what they read.
constexpr auto kRules = std::make_tuple(
    OwnRule{"callsign", 60, Force::Counts, [](Pass& p) { callsignRule(p); }},

    // --- ground state, or the altitudes ---
    KeptRule{"airborne", 180, Force::Counts, &EmittedState::airborne, &EmittedState::airborne_time,
             [](const Pass& p) { return p.ground; },
             [](const Pass&) { return uint8_t{0}; },
             [](Pass& p) {
                 // The value is the constant 0, so this is due at once when the kept state is
                 // still 1 from the flight, then every 180 seconds, or on every pass while forced.
                 // An aircraft seen on the ground is forced if its address is a real ICAO one.
                 p.up.has_airborne = p.kx.has_airborne = true;
                 p.up.airborne = p.kx.airborne = false;
                 SLOG(2, "[%06X] ******* Sending Airborne .", p.addr);
                 p.send_item = true;
             },
             [](const Pass& p, int interval) {
                 SLOG(2, "[%06X] Airborne is the same for less than %d seconds, will NOT send anything (%d).", p.addr,
                      interval, p.since(p.es.airborne_time));
             }},
    altitudeRule<&Aircraft::alt_geom, &Aircraft::alt_geom_valid, &FlightItem::has_altitude_geo,
                 &FlightItem::altitude_geo, &Cat021Values::has_alt_geom, &Cat021Values::alt_geom>(
        "altitude_geo", &EmittedState::alt_geom, &EmittedState::alt_geom_time, "[%06X] Sending altitude_geom...%d\n",
        "[%06X] Altitude (geom) is the same for less than %d seconds, will NOT send anything (%d).\n", true),
    altitudeRule<&Aircraft::alt_baro, &Aircraft::alt_baro_valid, &FlightItem::has_altitude, &FlightItem::altitude,
                 &Cat021Values::has_alt_baro, &Cat021Values::alt_baro>(
        "altitude", &EmittedState::alt_baro, &EmittedState::alt_baro_time, "[%06X] Sending altitude_baro...%d\n",
        "[%06X] Altitude (baro) is the same for less than %d seconds, will NOT send anything (%d).\n", false),

    // --- position: sent on every pass while recent ---
    EveryPassRule{"position",
                  [](const Pass& p) { return p.recent(p.a.position_valid) && p.unexpired(p.a.position_valid); },
                  [](Pass& p) {
                      p.up.has_position = p.kx.has_position = true;
                      // The derived weather reads the latitude and longitude back from the upload
                      // item later in this pass.
                      p.up.latitude = p.kx.latitude = p.a.lat;
                      p.up.longitude = p.kx.longitude = p.a.lon;
                      // With no interval to wait for, a recent position alone queues the aircraft
                      // on every pass.
                      p.send_item = true;
                      p.cv.has_position = true;
                      p.cv.lat = p.a.lat;
                      p.cv.lon = p.a.lon;
                  }},
    KeptRule{"pos_nic", 180, Force::Counts, &EmittedState::pos_nic, &EmittedState::pos_nic_time,
             [](const Pass& p) { return p.recent(p.a.position_valid) && p.unexpired(p.a.position_valid); },
             [](const Pass& p) { return p.a.pos_nic; },
             [](Pass& p) {
                 // Does not raise send_item and need not: its condition is the same as that of the
                 // position rule just before, which has already queued the aircraft.
                 p.up.has_pos_nic = true;
                 p.up.pos_nic = p.a.pos_nic;
             },
             kSilent},

    // --- magnetic heading: bookkeeping first, items only while unexpired ---
    KeptRule{"heading_full", 60, Force::Ignored, &EmittedState::mag_heading, &EmittedState::mag_heading_time,
             [](Pass& p) {
                 // Only recency decides whether the rule goes on. The heading is noted for CAT021
                 // here, before its expiry is looked at.
                 if (!p.recent(p.a.mag_heading_valid)) return false;
                 p.cv.has_mag_heading = true;
                 p.cv.mag_heading = p.a.mag_heading;
                 return true;
             },
             [](const Pass& p) { return p.a.mag_heading / 10; },
             [](Pass& p) {
                 // By now the value and time are already kept, so an expired heading restarts the
                 // interval without filling the items.
                 if (!p.unexpired(p.a.mag_heading_valid)) return;
                 p.up.has_heading_full = true;
                 // The upload item gets the full heading and the KXLN item whole tens: 237 becomes
                 // 23.
                 p.up.heading_full = p.a.mag_heading;
                 p.kx.has_heading = true;
                 p.kx.heading = static_cast<int32_t>(p.a.mag_heading / 10);
                 SLOG(2, "[%06X] Sending heading (mag)...%d", p.addr, static_cast<int>(p.a.mag_heading));
                 p.send_item = true;
             },
             [](const Pass& p, int interval) {
                 SLOG(2, "[%06X] Heading (mag) is the same for less than %d seconds, will NOT send anything.", p.addr,
                      interval);
             }},

    // --- weather from what the aircraft says about itself ---
    EveryPassRule{"-",
                  [](const Pass& p) { return p.recent(p.a.temperature_valid) && p.unexpired(p.a.temperature_valid); },
                  [](Pass& p) {
                      // Only a trace line; the value itself is sent by the mrar_temperature rule
                      // further down, on its own interval.
                      SLOG(1, "[%06X] Temperature (MRAR): %.2f", p.addr, static_cast<double>(p.a.temperature));
                  }},
    EveryPassRule{"-", [](const Pass& p) { return p.recent(p.a.wind_valid) && p.unexpired(p.a.wind_valid); },
                  [](Pass& p) {
                      SLOG(1, "[%06X] Wind Dir and Speed (MRAR): '%.2f' - '%.2f'", p.addr,
                           static_cast<double>(p.a.wind_dir), static_cast<double>(p.a.wind_speed));
                  }},
    OwnRule{"temperature, wind_dir", 180, Force::Ignored, [](Pass& p) { derivedWeatherRule(p); }},

    // --- ground speed: bookkeeping first, items only while unexpired ---
    KeptRule{"gnd_speed_full", 60, Force::Counts, &EmittedState::gs, &EmittedState::gs_time,
             [](const Pass& p) { return p.recent(p.a.gs_valid); },
             [](const Pass& p) { return p.a.gs / 10; },
             [](Pass& p) {
                 // As with the heading, the kept speed and time are already updated when this
                 // returns without filling the items.
                 if (!p.unexpired(p.a.gs_valid)) return;
                 p.up.has_gnd_speed_full = true;
                 p.up.gnd_speed_full = p.a.gs;
                 p.kx.has_gnd_speed = true;
                 // Whole tens, fraction cut: 447 becomes 44.
                 p.kx.gnd_speed = static_cast<int32_t>(p.a.gs / 10);
                 SLOG(2, "[%06X] Sending ground speed...%.0f", p.addr, static_cast<double>(p.a.gs));
                 p.send_item = true;
             },
             [](const Pass& p, int interval) {
                 SLOG(2,
                      "[%06X] Gnd_speed is the same for less than %d seconds, will NOT send anything (b->gs: %.0f, "
                      "emitted_gs: %.0f).",
                      p.addr, interval, static_cast<double>(p.a.gs), static_cast<double>(p.es.gs));
             }},

    rateRule<&Aircraft::geom_rate>(&EmittedState::geom_rate, &EmittedState::geom_rate_time, "geom",
                                   [](const Pass& p) {
                                       // The barometric rule asks for the opposite choice, so at
                                       // most one of the two fills the shared rate fields. If the
                                       // geometric rate was heard five seconds ago and has not
                                       // expired, neither passes.
                                       return geomRateChosen(p) && select_isRecent(p.a.geom_rate_valid, p.clock.now);
                                   }),
    rateRule<&Aircraft::baro_rate>(&EmittedState::baro_rate, &EmittedState::baro_rate_time, "baro",
                                   [](const Pass& p) {
                                       return !geomRateChosen(p) && p.valid(p.a.baro_rate_valid) &&
                                              select_isRecent(p.a.baro_rate_valid, p.clock.now);
                                   }),

    KeptRule{"squawk", 120, Force::Ignored, &EmittedState::squawk, &EmittedState::squawk_time,
             [](const Pass& p) { return p.recent(p.a.squawk_valid) && p.unexpired(p.a.squawk_valid); },
             [](const Pass& p) { return p.a.squawk; },
             [](Pass& p) {
                 // The squawk is compared exactly, so a new code goes out in the next pass that
                 // finds it recent and unexpired; the force flag does not matter here.
                 p.up.has_squawk = p.kx.has_squawk = true;
                 p.up.squawk = p.kx.squawk = static_cast<int32_t>(p.a.squawk);
                 SLOG(2, "[%06X] Sending sqawk...%u", p.addr, p.a.squawk);
                 p.send_item = true;
             },
             [](const Pass& p, int interval) {
                 SLOG(2,
                      "[%06X] squawk is the same for less than %d seconds, will NOT send anything (b->squawk: %u, "
                      "emitted_squawk: %u).",
                      p.addr, interval, p.a.squawk, p.es.squawk);
             }},
    KeptRule{"ias_full", 60, Force::Ignored, &EmittedState::ias, &EmittedState::ias_time,
             [](const Pass& p) { return p.recent(p.a.ias_valid); },
             [](const Pass& p) { return p.a.ias / 10; },
             [](Pass& p) {
                 p.up.has_ias_full = true;
                 p.up.ias_full = p.a.ias;
                 p.kx.has_ias = true;
                 // Reads the tens just kept, so 251 goes to the upload item as 251 and to the KXLN
                 // item as 25.
                 p.kx.ias = static_cast<int32_t>(p.es.ias);
                 SLOG(2, "[%06X] Sending IAS...%u", p.addr, p.a.ias);
                 p.send_item = true;
             },
             [](const Pass& p, int interval) {
                 SLOG(2,
                      "[%06X] ias is the same for less than %d seconds, will NOT send anything (b->ias: %u, "
                      "emitted_ias: %u).",
                      p.addr, interval, p.a.ias, p.es.ias);
             }},

    // --- MLAT marker: on every pass, never queues by itself ---
    EveryPassRule{"is_mlat", [](const Pass& p) { return anyMlat(p.a); },
                  [](Pass& p) {
                      // Goes to the upload item only; the KXLN item carries no such mark.
                      p.up.has_is_mlat = true;
                      p.up.is_mlat = true;
                  }},

    // --- navigation values: travel only with an item queued for something else ---
    KeptRule{"nav_modes", 180, Force::Ignored, &EmittedState::nav_modes, &EmittedState::nav_modes_time,
             [](const Pass& p) { return p.recent(p.a.nav_modes_valid); },
             [](const Pass& p) { return p.a.nav_modes; },
             [](Pass& p) {
                 for (const NavModeBit& m : kNavModeBits) {
                     // A mode that is off leaves its flag as the blank item has it, so the flags
                     // describe the whole set of modes and not just those that changed.
                     if (!(p.a.nav_modes & m.bit)) continue;
                     log_debug(kTag, 3, m.line, p.addr);
                     p.up.*m.flag = true;
                 }
                 SLOG(2, "[%06X] Sending navigation modes", p.addr);
             },
             [](const Pass& p, int interval) {
                 SLOG(2, "[%06X] nav_modes is the same for less than %d seconds, will NOT send anything (nav_modes).",
                      p.addr, interval);
             }},
    selectedAltitudeRule<&Aircraft::nav_altitude_fms, &Aircraft::nav_altitude_fms_valid,
                         &FlightItem::has_nav_altitude_fms, &FlightItem::nav_altitude_fms>(
        "nav_altitude_fms", &EmittedState::nav_altitude_fms, &EmittedState::nav_altitude_fms_time),
    selectedAltitudeRule<&Aircraft::nav_altitude_mcp, &Aircraft::nav_altitude_mcp_valid,
                         &FlightItem::has_nav_altitude_mcp, &FlightItem::nav_altitude_mcp>(
        "nav_altitude_mcp", &EmittedState::nav_altitude_mcp, &EmittedState::nav_altitude_mcp_time),
    EveryPassRule{"nav_altitude_src",
                  [](const Pass& p) {
                      // Other source values are held back, which also keeps the shift below to the
                      // three known enum values.
                      const NavAltitudeSource s = p.a.nav_altitude_src;
                      return p.recent(p.a.nav_altitude_src_valid) &&
                             (s == NAV_ALT_AIRCRAFT || s == NAV_ALT_MCP || s == NAV_ALT_FMS);
                  },
                  [](Pass& p) {
                      p.up.has_nav_altitude_src = true;
                      p.up.nav_altitude_src = p.a.nav_altitude_src;
                      // The bit number is the enum value plus 5: a value of 2 would give 1 << 7,
                      // that is 128.
                      p.up.nav_altitude_src_mask = 1u << (static_cast<unsigned>(p.a.nav_altitude_src) + 5);
                  }},
    KeptRule{"nav_qnh", 180, Force::Ignored, &EmittedState::nav_qnh, &EmittedState::nav_qnh_time,
             [](const Pass& p) { return p.recent(p.a.nav_qnh_valid); },
             [](const Pass& p) { return p.a.nav_qnh; },
             [](Pass& p) {
                 p.up.has_nav_qnh = true;
                 // The item takes the whole part only, so 1013.6 goes out as 1013.
                 p.up.nav_qnh = static_cast<int32_t>(p.a.nav_qnh);
                 SLOG(2, "[%06X] Sending NAV QNH Set: %.2f (%d)", p.addr, static_cast<double>(p.a.nav_qnh),
                      p.up.nav_qnh);
             },
             [](const Pass& p, int interval) {
                 SLOG(2, "[%06X] nav_qnh is the same for less than %d seconds, will NOT send anything (%d).", p.addr,
                      interval, p.since(p.es.nav_qnh_time));
             }},
    EveryPassRule{"nav_heading",
                  [](const Pass& p) {
                      // Tested after the cut to a whole number, as it is sent: 0.7 becomes 0 and
                      // is left out, 1.2 goes out as 1.
                      return p.recent(p.a.nav_heading_valid) && static_cast<int>(p.a.nav_heading) != 0;
                  },
                  [](Pass& p) {
                      p.up.has_nav_heading = true;
                      p.up.nav_heading = static_cast<int32_t>(p.a.nav_heading);
                      SLOG(2, "HEX: %06X, NAV Heading Set: %.2f (%d)", p.addr, static_cast<double>(p.a.nav_heading),
                           p.up.nav_heading);
                  }},

    // --- accuracy and integrity ---
    integrityRule<&Aircraft::nic_baro_valid, &Aircraft::nic_baro, &FlightItem::has_nic_baro>(
        "nic_baro", &EmittedState::nic_baro, &EmittedState::nic_baro_time, &FlightItem::nic_baro),
    integrityRule<&Aircraft::nac_p_valid, &Aircraft::nac_p, &FlightItem::has_nac_p>(
        "nac_p", &EmittedState::nac_p, &EmittedState::nac_p_time, &FlightItem::nac_p),
    integrityRule<&Aircraft::nac_v_valid, &Aircraft::nac_v, &FlightItem::has_nac_v>(
        "nac_v", &EmittedState::nac_v, &EmittedState::nac_v_time, &FlightItem::nac_v),
    KeptRule{"sil", 180, Force::Counts, &EmittedState::sil, &EmittedState::sil_time,
             [](const Pass& p) { return p.valid(p.a.sil_valid); },
             [](const Pass& p) { return static_cast<int>(p.a.sil); },
             [](Pass& p) {
                 // The type travels with the level but is not compared, so a change in the type
                 // alone goes out with the next due or forced level.
                 p.up.has_sil = p.up.has_sil_type = true;
                 p.up.sil = p.a.sil;
                 p.up.sil_type = p.a.sil_type;
                 p.send_item = true;
             },
             kSilent},

    // --- speeds, angles ---
    KeptRule{"tas", 60, Force::Ignored, &EmittedState::tas, &EmittedState::tas_time,
             [](Pass& p) {
                 if (!p.recent(p.a.tas_valid)) return false;
                 // CAT021 asks for an unexpired speed as well, while the rule itself goes on with
                 // a recent one.
                 if (p.unexpired(p.a.tas_valid)) {
                     p.cv.has_tas = true;
                     p.cv.tas = p.a.tas;
                 }
                 return true;
             },
             [](const Pass& p) { return p.a.tas; },
             [](Pass& p) {
                 p.up.has_tas = true;
                 // Sent in full and compared in full, so unlike ias a change of a single unit is
                 // enough to send it.
                 p.up.tas = p.a.tas;
                 SLOG(2, "[%06X] Sending TAS...%u", p.addr, p.a.tas);
                 p.send_item = true;
             },
             [](const Pass& p, int interval) {
                 SLOG(2,
                      "[%06X] TAS is the same for less than %d seconds, will NOT send anything (b->tas: %u, "
                      "emitted_tas: %u).",
                      p.addr, interval, p.a.tas, p.es.tas);
             }},
    floatRule<&Aircraft::track_valid, &Aircraft::track, &FlightItem::has_track, &FlightItem::track>(
        "track", 60, &EmittedState::track, &EmittedState::track_time, "TRACK", "track"),
    floatRule<&Aircraft::true_heading_valid, &Aircraft::true_heading, &FlightItem::has_true_heading,
              &FlightItem::true_heading>("true_heading", 60, &EmittedState::true_heading,
                                         &EmittedState::true_heading_time, "True Heading", "true_heading"),

    // --- meteorological route report ---
    KeptRule{"mrar_wind_speed", 180, Force::Ignored, &EmittedState::mrar_wind_speed, &EmittedState::mrar_wind_time,
             [](const Pass& p) { return p.recent(p.a.wind_valid); },
             [](const Pass& p) { return p.a.wind_speed; },
             [](Pass& p) {
                 // Only the speed is compared, and one kept time covers the pair. A turn of the
                 // wind at the same speed is sent when the 180 seconds are up.
                 p.up.has_mrar_wind_speed = p.up.has_mrar_wind_dir = true;
                 p.up.mrar_wind_speed = p.a.wind_speed;
                 p.up.mrar_wind_dir = p.a.wind_dir;
                 SLOG(2, "[%06X] Sending MRAR Wind...Speed: %.2f, dir: %.2f", p.addr,
                      static_cast<double>(p.a.wind_speed), static_cast<double>(p.a.wind_dir));
                 p.send_item = true;
             },
             [](const Pass& p, int interval) {
                 SLOG(2,
                      "[%06X] MRAR Wind is the same for less than %d seconds, will NOT send anything "
                      "(b->wind_speed: %.2f, emitted_wind_speed: %.2f).",
                      p.addr, interval, static_cast<double>(p.a.wind_speed),
                      static_cast<double>(p.es.mrar_wind_speed));
             }},
    floatRule<&Aircraft::pressure_valid, &Aircraft::pressure, &FlightItem::has_mrar_pressure,
              &FlightItem::mrar_pressure>("mrar_pressure", 180, &EmittedState::mrar_pressure,
                                          &EmittedState::mrar_pressure_time, "MRAR Pressure", "pressure"),
    floatRule<&Aircraft::temperature_valid, &Aircraft::temperature, &FlightItem::has_mrar_temperature,
              &FlightItem::mrar_temperature>("mrar_temperature", 180, &EmittedState::mrar_temperature,
                                             &EmittedState::mrar_temperature_time, "MRAR Temperature",
                                             "temperature"),
    // The tracker keeps humidity under its own validity: judging it by the temperature's
    // would send a humidity of 0 for reports that never carried one.
    floatRule<&Aircraft::humidity_valid, &Aircraft::humidity, &FlightItem::has_mrar_humidity,
              &FlightItem::mrar_humidity>("mrar_humidity", 180, &EmittedState::mrar_humidity,
                                          &EmittedState::mrar_humidity_time, "MRAR Humidity", "humidity"),
    KeptRule{"mrar_turbulence", 180, Force::Ignored, &EmittedState::mrar_turbulence,
             &EmittedState::mrar_turbulence_time,
             [](const Pass& p) { return p.recent(p.a.turbulence_valid); },
             [](const Pass& p) { return static_cast<int>(p.a.turbulence); },
             [](Pass& p) {
                 p.up.has_mrar_turbulence = true;
                 // The kept integer, which runRule has just set from this pass's report.
                 p.up.mrar_turbulence = p.es.mrar_turbulence;
                 SLOG(2, "[%06X] Sending MRAR Turbulence...%.2f", p.addr, static_cast<double>(p.es.mrar_turbulence));
                 p.send_item = true;
             },
             [](const Pass& p, int interval) {
                 SLOG(2,
                      "[%06X] MRAR Turbulence is the same for less than %d seconds, will NOT send anything "
                      "(b->turbulence: %d, emitted_turbulence: %d).",
                      p.addr, interval, static_cast<int>(p.a.turbulence), p.es.mrar_turbulence);
             }},

    // --- versions ---
    versionRule<&Aircraft::adsb_version, &FlightItem::has_adsb_version, &FlightItem::adsb_version>(
        "adsb_version", &EmittedState::adsb_version, &EmittedState::adsb_version_time, "ADS-B", "adsb"),
    versionRule<&Aircraft::adsr_version, &FlightItem::has_adsr_version, &FlightItem::adsr_version>(
        "adsr_version", &EmittedState::adsr_version, &EmittedState::adsr_version_time, "ADS-R", "adsr"),
    versionRule<&Aircraft::tisb_version, &FlightItem::has_tisb_version, &FlightItem::tisb_version>(
        "tisb_version", &EmittedState::tisb_version, &EmittedState::tisb_version_time, "TIS-B", "tisb"),

    floatRule<&Aircraft::roll_valid, &Aircraft::roll, &FlightItem::has_roll, &FlightItem::roll>(
        "roll", 60, &EmittedState::roll, &EmittedState::roll_time, "Roll", "roll"));

// The address, and the rules that force an aircraft's marked fields out on every pass.
void judgeAddress(Pass& p) {
    const Aircraft& a = p.a;
    const uint32_t addr = p.addr;
    // Leaves both items without an address and skips the force rules below. The field rules still
    // run, so such an aircraft can be queued, but only on its normal intervals.
    if (addr & kNonIcao) {
        SLOG(5, "Invalid ICAO code.");
        return;
    }
    p.up.has_addr = p.kx.has_addr = true;
    p.up.addr = p.kx.addr = static_cast<int32_t>(addr);
    p.cv.has_address = true;
    p.cv.address = addr & 0xFFFFFF;

    // The limit includes 50, and a standing aircraft at 0 counts too. Valid is enough here, so a
    // speed keeps forcing until it expires.
    if (p.valid(a.gs_valid) && a.gs <= 50.0f) {
        SLOG(2, "[%06X, Callsign '%s'] Speed <= 50, force send.", addr, a.callsign);
        p.force_send = true;
    }
    // The barometric altitude is also tried when a valid geometric one is too high: 3200 geometric
    // with 2900 barometric still forces. The use_gnss setting has no say in this, only in what is
    // sent.
    if (p.valid(a.alt_geom_valid) && a.alt_geom <= 3000) {
        SLOG(2, "[%06X, Callsign '%s'] Altitude (geometric) <= 3000, force send.", addr, a.callsign);
        p.force_send = true;
    } else if (p.valid(a.alt_baro_valid) && a.alt_baro <= 3000) {
        SLOG(2, "[%06X, Callsign '%s'] Altitude (barometric) < 3000, force send.", addr, a.callsign);
        p.force_send = true;
    }
    if (p.ground) {
        SLOG(2, "[%06X, Callsign '%s'] Airborne = GROUND, force send. Altitude (baro): %d, Altitude (geom): %d", addr,
             a.callsign, a.alt_baro, a.alt_geom);
        p.force_send = true;
    }
    // Only climbs count: a steep climb near the ground is what the aggregator must
    // not miss; descents are slow enough with the normal intervals.
    const bool geomClimb = p.valid(a.geom_rate_valid) && a.geom_rate > 999;
    // Looked at whenever the geometric rate shows no climb, even if that rate is valid: 500
    // geometric with 1200 barometric counts as a climb. The limit lets 1000 through and stops 999.
    const bool baroClimb = !geomClimb && p.valid(a.baro_rate_valid) && a.baro_rate > 999;
    if (geomClimb || baroClimb) {
        const char* rate = geomClimb ? "Geometric" : "Baro";
        // The limit used is 10000, inclusive, with the same fallback to the barometric altitude as
        // above. A climb without a valid altitude forces nothing.
        if (p.valid(a.alt_geom_valid) && a.alt_geom <= 10000) {
            SLOG(2, "[%06X, Callsign '%s'] %s rate > 1000 and altitude (geom) < 7000, force send.", addr, a.callsign,
                 rate);
            p.force_send = true;
        } else if (p.valid(a.alt_baro_valid) && a.alt_baro <= 10000) {
            SLOG(2, "[%06X, Callsign '%s'] %s rate > 1000 and altitude (baro) < 7000, force send.", addr, a.callsign,
                 rate);
            p.force_send = true;
        }
    }
}

template <class T, class... F>
SelectFieldRule describe(const KeptRule<T, F...>& r) { return {r.field, r.interval, r.force == Force::Counts}; }
// An interval of 0 stands for no interval at all: the field goes out whenever it is eligible.
template <class... F>
SelectFieldRule describe(const EveryPassRule<F...>& r) { return {r.field, 0, false}; }
template <class Run>
SelectFieldRule describe(const OwnRule<Run>& r) { return {r.field, r.interval, r.force == Force::Counts}; }

}  // namespace

// The first test covers a value stamped at or after now, where the unsigned difference would wrap
// to a huge age. At now = 10000 a stamp of 7000 is still recent, 6999 is not, and 10500 is.
bool select_isRecent(const DataValidity& v, uint64_t now) { return v.updated >= now || now - v.updated <= 3000; }

// A value is already expired in the millisecond named by expires, and one with expires 0 is never
// valid.
bool select_isUnexpired(const DataValidity& v, uint64_t now) { return now < v.expires; }

// Flattened: the rules are small pieces of one function, as if written out in turn.
[[gnu::flatten]] bool velmor_selectAircraft(Aircraft& a, const SelectClock& clock, const SelectorSettings& settings,
                                            FlightItem& up, FlightItem& kx, Cat021Values* cat021) {
    // Clears what the caller's items held before, so a field not sent in this pass cannot carry
    // over from another aircraft.
    up = FlightItem{};
    kx = FlightItem{};
    up.timestamp = kx.timestamp = clock.wall_ms;
    Cat021Values cv;
    // Whether the aircraft is on the ground is settled once here, so the force rules, the ground
    // rule and the altitude rules all work from the same answer.
    Pass p{a, a.emitted_state, clock, settings, up, kx, cv, a.addr, onGround(a, clock.now)};
    judgeAddress(p);
    // The comma fold runs the rules strictly from first to last, and the overload of runRule is
    // picked by each rule's type. The order of the table is therefore the order of execution.
    std::apply([&p](const auto&... rule) { (runRule(rule, p), ...); }, kRules);
    // Filled in even when the aircraft is not queued, so the caller must look at the return value
    // before using it.
    if (cat021) *cat021 = cv;
    if (p.send_item) {
        // Shows the KXLN item and not the aircraft, so fields not sent in this pass appear with
        // their blank values. Heading, speeds and rate are multiplied back from tens: a heading of
        // 237 was kept as 23 and prints as 230.
        SLOG(12,
             "[Lat:%8.05f,Lon:%8.05f]Hex:%06x CLS:%s HDG:%d ALT:%d GSD:%d VR:%d SQW:%04x IAS:%d AIRBRN: %d",
             kx.latitude, kx.longitude, static_cast<unsigned>(kx.addr), kx.callsign, kx.heading * 10, kx.altitude,
             kx.gnd_speed * 10, kx.vert_rate * 10, static_cast<unsigned>(kx.squawk), kx.ias * 10, kx.airborne ? 1 : 0);
        up.kind = kx.kind = 5;
    }
    return p.send_item;
}

std::vector<SelectFieldRule> select_fieldRules() {
    // Built from the same tuple that does the selecting, in the same order, so names, intervals
    // and force marks come from the rules themselves. The trace-only rows named "-" are in the
    // list too.
    return std::apply([](const auto&... rule) { return std::vector<SelectFieldRule>{describe(rule)...}; }, kRules);
}

void select_setCat021Output(Cat021Output output) {
    std::lock_guard<std::mutex> l(cat021Hook().mutex);
    // Takes effect with the next pass. A pass already under way works with its own copy, so the
    // former output may still be called after this returns; whatever it uses must outlive that. An
    // empty function turns the output off.
    cat021Hook().output = std::move(output);
}

size_t velmor_preparePass(const SelectorSettings& settings, const std::function<uint64_t()>& wallMs) {
    Cat021Output cat021Output;
    {
        std::lock_guard<std::mutex> l(cat021Hook().mutex);
        // Copied once, so the whole pass agrees on whether CAT021 values are collected and who
        // receives them.
        cat021Output = cat021Hook().output;
    }
    std::vector<Cat021Values> cat021;  // of the queued aircraft, newest first
    std::forward_list<FlightItem> ups, kxs;  // newest first, as the walk goes
    // A singly linked list has no cheap way to its end, so the last node is remembered and each
    // append stays constant time.
    auto upTail = ups.before_begin();
    auto kxTail = kxs.before_begin();
    size_t queued = 0;
    // The per-aircraft trace lines wait until the guard is released: writing them under
    // it would hold up the decoder for as long as the console or log file takes.
    LogDeferral deferredLines;
    {
        TrackReadGuard guard;
        // Read once, under the guard, so the whole table is judged against the same instant
        // however long the walk takes.
        const uint64_t now = track_now();
        uint64_t yearSec = 0;
        double year = 0;
        for (const Aircraft* ca = track_head(); ca; ca = ca->next) {
            // emitted_state is this thread's own part of the record; the guard keeps the
            // tracker from freeing it under us.
            Aircraft& a = const_cast<Aircraft&>(*ca);
            SelectClock clock;
            clock.now = now;
            // Read anew for each aircraft, so items of one pass can carry different timestamps.
            clock.wall_ms = wallMs();
            clock.sec = clock.wall_ms / 1000;
            // The decimal year is worked out again only when the second changes. A year of 0 means
            // not yet worked out, which covers the first aircraft even if its second is 0.
            if (clock.sec != yearSec || year == 0) {
                yearSec = clock.sec;
                year = weather::decimalYear(static_cast<std::time_t>(clock.sec));
            }
            clock.year = year;
            FlightItem up, kx;
            Cat021Values cv;
            if (velmor_selectAircraft(a, clock, settings, up, kx, cat021Output ? &cv : nullptr)) {
                // Only queued aircraft are added, in step with the two item lists, so the three
                // stay in the same order.
                if (cat021Output) cat021.push_back(cv);
                // The walk is newest first; appending keeps that order in the queues.
                upTail = ups.insert_after(upTail, std::move(up));
                kxTail = kxs.insert_after(kxTail, std::move(kx));
                ++queued;
            }
        }
    }
    // Comes after the guard's scope has ended and before the queue locks are taken, so slow output
    // holds up neither the tracker nor the consumers.
    deferredLines.flush();
    // A pass with nothing to send takes no queue lock and does not call the CAT021 output.
    if (queued == 0) return 0;
    {
        // Both lists reach their queues under both locks, so a consumer sees a whole pass
        // or none of it; the lock order is upload_queue, then kxln_queue.
        FlightQueue& uq = upload_queue();
        FlightQueue& kq = kxln_queue();
        std::lock_guard<std::mutex> ul(uq.mutex);
        std::lock_guard<std::mutex> kl(kq.mutex);
        // Moves the nodes without copying an item and puts this pass in front of what is still
        // waiting, which keeps the queue newest first.
        uq.items.splice_after(uq.items.before_begin(), ups);
        kq.items.splice_after(kq.items.before_begin(), kxs);
        // Without a KXLN sender (a build or test without the channel) the copies are
        // freed unsent in the same pass instead of piling up.
        if (!kxln_consumerPresent()) kq.items.clear();
    }
    // The ASTERIX datagrams go out after the locks are released.
    if (cat021Output) cat021Output(cat021);
    // Counts aircraft and not items, and includes those whose KXLN copies were just freed.
    return queued;
}

SelectorSettings select_settingsFromConfig() {
    SelectorSettings s;
    s.use_gnss = feeder_config().use_gnss;
    return s;
}

void velmor_prepareData() {
    while (!stop_requested()) {
        // The settings are fetched for each pass and stay fixed while it runs.
        velmor_preparePass(select_settingsFromConfig(), systemWallMs);
        // The pause comes on top of the time the pass took. It matches the 3000 ms of
        // select_isRecent: with a longer one, more values heard just after a pass would be too old
        // by the next and never be sent.
        stop_sleep(std::chrono::seconds(3));
    }
    log_debug(kTag, 1, "Exited prepareData Successfull!\n");
}
