// The field selector driven through simulated time: freshness boundaries, resend
// intervals, force rules, the ground and altitude rules, derived weather and what does
// or does not queue an aircraft.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <tuple>

#include "select/select.h"
#include "select/weather.h"
#include "log/log.h"

namespace {

// Both constants name the same instant, one in milliseconds and one in seconds. Field ages are
// measured against the first, while the selector keeps its send times in seconds, so the two must
// stay in step: change one and the other has to follow.
constexpr uint64_t kNow = 1700000000000ull;  // tracker clock, ms
constexpr uint64_t kSec = 1700000000ull;     // wall clock, s

// Writes the whole record at once, so a test that wants a special expiry or source has to set it
// after this call. A field updated at kNow - 10000 gets expires = kNow + 60000. Leaving out the
// last argument resets the source to ADS-B, whatever it was before.
void setValid(DataValidity& v, uint64_t updated, DataSource src = DS_ADSB) {
    v.source = src;
    v.updated = updated;
    v.stale = updated + 60000;
    v.expires = updated + 70000;
}

// Every validity record of an aircraft that holds a value, refreshed to `t`.
std::vector<DataValidity*> usedFields(Aircraft& a) {
    // The pointers lead into the caller's aircraft, so they are good only while that object lives
    // and stays where it is. A validity record left off this list is not refreshed by refresh(),
    // and its field drops out of later passes for being too old rather than for the rule under
    // test.
    return {&a.callsign_valid, &a.alt_baro_valid, &a.alt_geom_valid, &a.gs_valid,       &a.ias_valid,
            &a.tas_valid,      &a.mach_valid,     &a.track_valid,    &a.roll_valid,     &a.mag_heading_valid,
            &a.true_heading_valid, &a.baro_rate_valid, &a.geom_rate_valid, &a.squawk_valid, &a.airground_valid,
            &a.nav_qnh_valid,  &a.nav_altitude_mcp_valid, &a.nav_altitude_fms_valid, &a.nav_altitude_src_valid,
            &a.nav_heading_valid, &a.nav_modes_valid, &a.position_valid, &a.nic_baro_valid, &a.nac_p_valid,
            &a.nac_v_valid,    &a.sil_valid,      &a.wind_valid,     &a.pressure_valid, &a.temperature_valid,
            &a.turbulence_valid, &a.humidity_valid};
}

// Keeps each record's source, so a field marked as MLAT or Mode S stays so. A record with the
// source DS_INVALID becomes ADS-B, which means that a field a test has cleared counts as present
// again after this call. ForceRulesAtTheirThresholds has its own loop that leaves such records
// alone.
void refresh(Aircraft& a, uint64_t t) {
    for (DataValidity* v : usedFields(a)) setValid(*v, t, v->source == DS_INVALID ? DS_ADSB : v->source);
}

// A cruising airliner with every field the selector looks at; nothing in it forces.
Aircraft cruising() {
    // The values stay clear of every force limit tested below: speed far above 50, both altitudes
    // far above 3000, a climb of 64 against a limit of 1000, and airborne. Altering one of them
    // can force the aircraft and make every withheld-field check fail at once.
    Aircraft a;
    a.addr = 0x4CA123;
    // The callsign is padded with blanks to eight characters, and the checks on the items and on
    // the kept state expect the blanks. With the terminator the copy writes nine bytes.
    std::strcpy(a.callsign, "EIN123  ");
    a.alt_baro = 35000;
    a.alt_geom = 35400;
    a.gs = 450.0f;
    a.ias = 270;
    a.tas = 460;
    a.mach = 0.78f;
    a.track = 92.5f;
    a.roll = -1.5f;
    a.mag_heading = 95.3f;
    a.true_heading = 93.1f;
    a.baro_rate = 0;
    // Differs from the barometric rate on purpose of the checks: a sent value of 64 can only come
    // from the geometric rate, and 0 only from the other.
    a.geom_rate = 64;
    a.squawk = 0x2345;
    a.airground = AIRGROUND_AIRBORNE;
    a.nav_qnh = 1013.2f;
    // Eight feet away from the FMS altitude below, so a mix-up of the two selected altitudes shows
    // in the comparisons.
    a.nav_altitude_mcp = 35008;
    a.nav_altitude_fms = 35000;
    a.nav_altitude_src = NAV_ALT_MCP;
    a.nav_heading = 94.9f;
    a.nav_modes = NAV_MODE_AUTOPILOT | NAV_MODE_LNAV | NAV_MODE_TCAS;
    a.lat = 53.35;
    a.lon = -6.26;
    a.pos_nic = 8;
    a.nic_baro = 1;
    a.nac_p = 9;
    a.nac_v = 1;
    a.sil = 3;
    a.sil_type = modes::SIL_PER_HOUR;
    a.wind_speed = 42.0f;
    a.wind_dir = 270.0f;
    a.pressure = 238.0f;
    a.temperature = -52.5f;
    a.turbulence = modes::HAZARD_LIGHT;
    a.humidity = 12.5f;
    a.adsb_version = 2;
    // Comes last because it stamps every listed record with kNow. Tests then spoil single records
    // of the returned aircraft, and a later refresh() would undo that.
    refresh(a, kNow);
    return a;
}

// What one call of the selector yields: its return value and the two items it fills. The items can
// hold fields even when queued is false, as WhatDoesNotQueueAnAircraft shows.
struct Pass {
    bool queued = false;
    FlightItem up, kx;
};

// Runs one pass dtSec seconds after the base instant. The aircraft is taken by reference because
// the selector keeps what it last sent, and when, in emitted_state: calling this again on the same
// object tests resending, while a new object starts with nothing sent. Calls on one aircraft go
// forward in time.
Pass run(Aircraft& a, uint64_t dtSec, SelectorSettings s = {}) {
    SelectClock c;
    c.now = kNow + dtSec * 1000;
    c.sec = kSec + dtSec;
    // The extra 250 ms set this clock apart from sec * 1000, so the timestamp check in
    // FirstPassSendsEveryEligibleField, which expects 1700000000250, proves that the milliseconds
    // are carried through.
    c.wall_ms = c.sec * 1000 + 250;
    // DerivedWeatherNeedsItsInputs passes the same 2024.5 to deriveWind for its expected wind, so
    // both places have to change together.
    c.year = 2024.5;
    Pass p;
    p.queued = velmor_selectAircraft(a, c, s, p.up, p.kx);
    return p;
}

TEST(Select, RecentAndUnexpiredBoundaries) {
    struct Case {
        int64_t updatedOffset;  // updated - now, ms
        bool recent;
    };
    // The limit of 3000 ms is inclusive. An update stamped 5 ms after the current time also counts
    // as recent; a plain unsigned difference would wrap to a huge age there and reject it.
    const Case cases[] = {{0, true}, {-3000, true}, {-3001, false}, {5, true}, {-70000, false}};
    for (const auto& c : cases) {
        DataValidity v;
        // The signed offset is converted to unsigned for the addition, and the sum wraps round to
        // the intended earlier time: an offset of -3000 gives exactly kNow - 3000.
        setValid(v, kNow + c.updatedOffset);
        EXPECT_EQ(select_isRecent(v, kNow), c.recent) << c.updatedOffset;
    }
    DataValidity v;
    // This record expires at kNow + 60000. The expiry instant itself is already too late: one
    // millisecond before it the field holds, at it the field does not. Other tests rely on this
    // when they set expires = kNow to get a field that is expired now.
    setValid(v, kNow - 10000);
    EXPECT_TRUE(select_isUnexpired(v, v.expires - 1));
    EXPECT_FALSE(select_isUnexpired(v, v.expires));

    // Through the selector: a barometric altitude 3000 ms old is sent, 3001 ms is not.
    for (int age : {3000, 3001}) {
        // At 3001 ms the altitude still has 66999 ms to go before it expires, so only the recency
        // test can be what drops it.
        Aircraft a = cruising();
        setValid(a.alt_baro_valid, kNow - age);
        EXPECT_EQ(run(a, 0).up.has_altitude, age == 3000) << age;
    }
}

// A new aircraft has no kept values, so no interval or comparison holds a field back and each has_
// flag shows eligibility alone.
TEST(Select, FirstPassSendsEveryEligibleField) {
    Aircraft a = cruising();
    const Pass p = run(a, 0);
    ASSERT_TRUE(p.queued);
    const FlightItem& u = p.up;
    EXPECT_TRUE(u.has_addr);
    EXPECT_EQ(u.addr, 0x4CA123);
    EXPECT_EQ(u.kind, 5);
    EXPECT_EQ(u.timestamp, (kSec * 1000) + 250);
    EXPECT_TRUE(u.has_callsign);
    EXPECT_STREQ(u.callsign, "EIN123  ");
    EXPECT_TRUE(u.has_altitude && u.altitude == 35000);
    EXPECT_TRUE(u.has_altitude_geo && u.altitude_geo == 35400);
    EXPECT_TRUE(u.has_airborne && u.airborne);
    EXPECT_TRUE(u.has_position && u.latitude == 53.35 && u.longitude == -6.26);
    EXPECT_TRUE(u.has_pos_nic && u.pos_nic == 8);
    EXPECT_TRUE(u.has_heading_full);
    // The item carries the float widened to double. The literal 95.3 as a double is a different
    // number, so the expected value has to take the same way through float.
    EXPECT_DOUBLE_EQ(u.heading_full, double(95.3f));
    EXPECT_TRUE(u.has_gnd_speed_full && u.gnd_speed_full == 450.0);
    EXPECT_TRUE(u.has_vert_rate_full && u.vert_rate_full == 64);  // geometric, use_gnss 1
    EXPECT_TRUE(u.has_squawk && u.squawk == 0x2345);
    EXPECT_TRUE(u.has_ias_full && u.ias_full == 270);
    EXPECT_TRUE(u.nav_modes_autopilot && u.nav_modes_lnav && u.nav_modes_tcas);
    EXPECT_FALSE(u.nav_modes_vnav || u.nav_modes_alt_hold || u.nav_modes_approach);
    EXPECT_TRUE(u.has_nav_altitude_fms && u.nav_altitude_fms == 35000);
    EXPECT_TRUE(u.has_nav_altitude_mcp && u.nav_altitude_mcp == 35008);
    EXPECT_TRUE(u.has_nav_altitude_src && u.nav_altitude_src == NAV_ALT_MCP);
    // The mask has one bit for each altitude source: bit 8 (256) for MCP here, and bit 9 (512) for
    // FMS in EligibilityThresholds.
    EXPECT_EQ(u.nav_altitude_src_mask, 1u << 8);
    EXPECT_TRUE(u.has_nav_qnh && u.nav_qnh == 1013);
    // The fraction is cut off, not rounded: 94.9 becomes 94. The pressure setting above does not
    // tell the two apart, since 1013.2 gives 1013 either way.
    EXPECT_TRUE(u.has_nav_heading && u.nav_heading == 94);
    EXPECT_TRUE(u.has_nic_baro && u.nic_baro);
    EXPECT_TRUE(u.has_nac_p && u.nac_p == 9);
    EXPECT_TRUE(u.has_nac_v && u.nac_v == 1);
    EXPECT_TRUE(u.has_sil && u.sil == 3 && u.has_sil_type && u.sil_type == modes::SIL_PER_HOUR);
    EXPECT_TRUE(u.has_tas && u.tas == 460);
    EXPECT_TRUE(u.has_track && u.track == double(92.5f));
    EXPECT_TRUE(u.has_true_heading && u.true_heading == double(93.1f));
    EXPECT_TRUE(u.has_mrar_wind_speed && u.mrar_wind_speed == 42.0 && u.has_mrar_wind_dir && u.mrar_wind_dir == 270.0);
    EXPECT_TRUE(u.has_mrar_pressure && u.has_mrar_temperature && u.has_mrar_humidity && u.has_mrar_turbulence);
    EXPECT_EQ(u.mrar_turbulence, modes::HAZARD_LIGHT);
    EXPECT_TRUE(u.has_adsb_version && u.adsb_version == 2);
    EXPECT_FALSE(u.has_adsr_version || u.has_tisb_version);  // -1: never sent
    EXPECT_TRUE(u.has_roll && u.roll == double(-1.5f));
    EXPECT_TRUE(u.has_temperature);
    EXPECT_TRUE(u.has_wind_dir && u.has_wind_speed);
    // The marker is set by a field whose source is DS_MLAT, and every record here is ADS-B.
    EXPECT_FALSE(u.has_is_mlat);
    // Fields only the UAT intake or the KXLN copy carry stay empty on the upload item.
    EXPECT_FALSE(u.has_heading || u.has_gnd_speed || u.has_ias || u.has_vert_rate || u.has_is_978);

    const FlightItem& k = p.kx;
    EXPECT_EQ(k.kind, 5);
    EXPECT_TRUE(k.has_addr && k.has_callsign && k.has_altitude && k.has_altitude_geo && k.has_position);
    // The coarse values are tenths with the fraction cut: 9.53 gives 9, where rounding would give
    // 10, and 6.4 gives 6 for the vertical rate.
    EXPECT_TRUE(k.has_heading && k.heading == 9);       // 95.3 / 10
    EXPECT_TRUE(k.has_gnd_speed && k.gnd_speed == 45);  // 450 / 10
    EXPECT_TRUE(k.has_vert_rate && k.vert_rate == 6);   // 64 / 10
    EXPECT_TRUE(k.has_ias && k.ias == 27);
    EXPECT_TRUE(k.has_squawk && k.has_airborne && k.airborne);
    // The KXLN copy is the coarse one.
    EXPECT_FALSE(k.has_pos_nic || k.has_heading_full || k.has_tas || k.has_temperature || k.has_nac_p);
}

// The fields with a resend interval, each named as its rule names it.
struct ResendCase {
    // Compared with the names in the selector's rule table, so the spelling must match a rule's
    // field exactly; a name that fits no rule fails
    // EveryTimedRuleHasItsResendCaseAndForcesAsItSays.
    const char* name;
    // In seconds. It must equal the interval of the rule with this name.
    uint64_t interval;
    // Looks at the upload item only; the KXLN copy plays no part in the resend tests.
    std::function<bool(const FlightItem&)> sent;
    // The airborne state and the derived weather only travel with an altitude (and the
    // weather with a heading) sent in the same pass, so for them those move a little
    // on every pass.
    bool needsCarriers = false;
    // Runs once, before the first pass, so that the field is there to be sent and its interval
    // starts at second 0. Null when cruising() already has the field.
    std::function<void(Aircraft&)> setup = nullptr;  // what the cruising airliner lacks
};

// The entries are filled by position, so a case with a setup function but no need for carriers
// must spell out false in between. The navigation modes are judged by the autopilot flag alone,
// which cruising() has switched on, and the derived wind counts as sent only with both direction
// and speed.
std::vector<ResendCase> resendCases() {
    return {
        {"callsign", 60, [](const FlightItem& i) { return i.has_callsign; }},
        {"altitude_geo", 60, [](const FlightItem& i) { return i.has_altitude_geo; }},
        {"altitude", 60, [](const FlightItem& i) { return i.has_altitude; }},
        {"pos_nic", 180, [](const FlightItem& i) { return i.has_pos_nic; }},
        {"heading_full", 60, [](const FlightItem& i) { return i.has_heading_full; }},
        {"temperature", 180, [](const FlightItem& i) { return i.has_temperature; }, true},
        {"wind_dir", 180, [](const FlightItem& i) { return i.has_wind_dir && i.has_wind_speed; }, true},
        {"gnd_speed_full", 60, [](const FlightItem& i) { return i.has_gnd_speed_full; }},
        {"vert_rate_full", 60, [](const FlightItem& i) { return i.has_vert_rate_full; }},
        {"squawk", 120, [](const FlightItem& i) { return i.has_squawk; }},
        {"ias_full", 60, [](const FlightItem& i) { return i.has_ias_full; }},
        {"nav_modes", 180, [](const FlightItem& i) { return i.nav_modes_autopilot; }},
        {"nav_altitude_fms", 180, [](const FlightItem& i) { return i.has_nav_altitude_fms; }},
        {"nav_altitude_mcp", 180, [](const FlightItem& i) { return i.has_nav_altitude_mcp; }},
        {"nav_qnh", 180, [](const FlightItem& i) { return i.has_nav_qnh; }},
        {"nic_baro", 180, [](const FlightItem& i) { return i.has_nic_baro; }},
        {"nac_p", 180, [](const FlightItem& i) { return i.has_nac_p; }},
        {"nac_v", 180, [](const FlightItem& i) { return i.has_nac_v; }},
        {"sil", 180, [](const FlightItem& i) { return i.has_sil; }},
        {"tas", 60, [](const FlightItem& i) { return i.has_tas; }},
        {"track", 60, [](const FlightItem& i) { return i.has_track; }},
        {"true_heading", 60, [](const FlightItem& i) { return i.has_true_heading; }},
        {"mrar_wind_speed", 180, [](const FlightItem& i) { return i.has_mrar_wind_speed; }},
        {"mrar_pressure", 180, [](const FlightItem& i) { return i.has_mrar_pressure; }},
        {"mrar_temperature", 180, [](const FlightItem& i) { return i.has_mrar_temperature; }},
        {"mrar_humidity", 180, [](const FlightItem& i) { return i.has_mrar_humidity; }},
        {"mrar_turbulence", 180, [](const FlightItem& i) { return i.has_mrar_turbulence; }},
        {"adsb_version", 180, [](const FlightItem& i) { return i.has_adsb_version; }},
        {"roll", 60, [](const FlightItem& i) { return i.has_roll; }},
        {"airborne", 180, [](const FlightItem& i) { return i.has_airborne; }, true},
        {"adsr_version", 180, [](const FlightItem& i) { return i.has_adsr_version; }, false,
         [](Aircraft& a) { a.adsr_version = 2; }},
        {"tisb_version", 180, [](const FlightItem& i) { return i.has_tisb_version; }, false,
         [](Aircraft& a) { a.tisb_version = 0; }},
    };
}

// One pass `t` seconds after the first, every field refreshed, the carriers moved.
bool sentAt(Aircraft& a, const ResendCase& c, uint64_t t) {
    // The refresh comes before the pass so that age is never the reason for a missing field. What
    // remains is the interval, a change or a force rule.
    refresh(a, kNow + t * 1000);
    if (c.needsCarriers) {
        // The steps add up over the calls on one aircraft, so altitude and heading differ from the
        // last sent values each time and both go out. Without this the airborne state and the
        // derived weather would be missing at their interval for want of a carrier.
        a.alt_baro += 1;
        a.mag_heading += 0.001f;
    }
    return c.sent(run(a, t).up);
}

// Each field unchanged and kept fresh: not resent one second before its interval,
// resent at it.
TEST(Select, ResendIntervals) {
    // The passes run on one aircraft in rising time, and a pass that withholds the field must not
    // restart its interval. With 60 s the field goes out at 0, is withheld at 3 and at 59, and
    // goes out at 60, counted from second 0 and not from the last look.
    for (const ResendCase& c : resendCases()) {
        Aircraft a = cruising();
        if (c.setup) c.setup(a);
        auto at = [&](uint64_t t) { return sentAt(a, c, t); };
        // Without a first sending the two checks for a withheld field would pass for nothing, so
        // the test stops here instead.
        ASSERT_TRUE(c.sent(run(a, 0).up)) << c.name << " on the first pass";
        EXPECT_FALSE(at(3)) << c.name << " 3 s later";
        EXPECT_FALSE(at(c.interval - 1)) << c.name << " at " << c.interval - 1 << " s";
        EXPECT_TRUE(at(c.interval)) << c.name << " at " << c.interval << " s";
    }
}

// The selector's rule table against the behaviour: every rule with an interval has its
// resend case above at that interval, and a forced aircraft (ground speed 40 kt) resends
// the unchanged field 3 s later exactly when its rule says forcing counts.
TEST(Select, EveryTimedRuleHasItsResendCaseAndForcesAsItSays) {
    const std::vector<ResendCase> cases = resendCases();
    std::set<std::string> covered;
    for (const SelectFieldRule& r : select_fieldRules()) {
        // A rule with interval 0 has no timed resend, so it needs no entry in resendCases().
        if (r.interval == 0) continue;
        std::string fields = r.field;
        // Splits a list such as "ias, tas" at the comma and blank. The first name ends at 3 and
        // the next starts at 5; the last ends at the length, 8, which moves the start to 10 and
        // ends the loop. An empty list still gives one empty name, which then fails the lookup
        // below.
        for (size_t at = 0; at <= fields.size();) {
            size_t end = fields.find(", ", at);
            if (end == std::string::npos) end = fields.size();
            const std::string name = fields.substr(at, end - at);
            at = end + 2;
            // Points into the cases vector, which outlives the loops. The search has to go by
            // reference for that: the address of a loop copy would be dead after it.
            const ResendCase* c = nullptr;
            for (const ResendCase& k : cases)
                if (name == k.name) c = &k;
            ASSERT_NE(c, nullptr) << "no resend case for the rule of " << name;
            EXPECT_EQ(c->interval, r.interval) << name;
            covered.insert(name);
            Aircraft a = cruising();
            if (c->setup) c->setup(a);
            // Below the limit of 50 and unchanged in both passes, so the aircraft is forced
            // without its speed counting as a change.
            a.gs = 40.0f;
            ASSERT_TRUE(c->sent(run(a, 0).up)) << name;
            // Three seconds is far below the shortest interval in the table, 60, so an unchanged
            // field can go out again only through forcing.
            EXPECT_EQ(sentAt(a, *c, 3), r.forced) << name << (r.forced ? " not resent when forced" : " resent when forced");
        }
    }
    // The other direction of the check: a case whose rule was renamed, removed or given interval 0
    // would otherwise go unnoticed.
    for (const ResendCase& c : cases) EXPECT_TRUE(covered.count(c.name)) << c.name << " is the field of no rule";
}

TEST(Select, ChangesAreComparedInTheirKeptForm) {
    struct Case {
        const char* name;
        std::function<void(Aircraft&)> change;
        std::function<bool(const FlightItem&)> sent;
        bool resent;
    };
    // The airspeed is compared in tens: 270 and 279 are both 27, so nothing is sent, while 280 is
    // 28. The geometric rate works the same way, with 64 and 69 both 6 and 70 being 7. Altitude
    // and heading are kept finely enough for 25 ft and a tenth of a degree to count.
    const std::vector<Case> cases = {
        {"ias 270 -> 279 is the same ten", [](Aircraft& a) { a.ias = 279; },
         [](const FlightItem& i) { return i.has_ias_full; }, false},
        {"ias 270 -> 280", [](Aircraft& a) { a.ias = 280; }, [](const FlightItem& i) { return i.has_ias_full; }, true},
        {"geom rate 64 -> 69 is the same ten", [](Aircraft& a) { a.geom_rate = 69; },
         [](const FlightItem& i) { return i.has_vert_rate_full; }, false},
        {"geom rate 64 -> 70", [](Aircraft& a) { a.geom_rate = 70; },
         [](const FlightItem& i) { return i.has_vert_rate_full; }, true},
        {"altitude by 25 ft", [](Aircraft& a) { a.alt_baro += 25; },
         [](const FlightItem& i) { return i.has_altitude; }, true},
        {"heading by a tenth", [](Aircraft& a) { a.mag_heading += 0.1f; },
         [](const FlightItem& i) { return i.has_heading_full; }, true},
        {"squawk", [](Aircraft& a) { a.squawk = 0x7700; }, [](const FlightItem& i) { return i.has_squawk; }, true},
        {"callsign", [](Aircraft& a) { std::strcpy(a.callsign, "EIN124  "); },
         [](const FlightItem& i) { return i.has_callsign; }, true},
        {"MRAR wind direction alone is not compared", [](Aircraft& a) { a.wind_dir = 180; },
         [](const FlightItem& i) { return i.has_mrar_wind_speed; }, false},
        {"adsb version", [](Aircraft& a) { a.adsb_version = 1; },
         [](const FlightItem& i) { return i.has_adsb_version; }, true},
    };
    for (const auto& c : cases) {
        Aircraft a = cruising();
        // The result is not needed: this pass only fills the kept values that the changed ones are
        // compared with.
        run(a, 0);
        c.change(a);
        // Staying 3 s after the first pass keeps every interval from running out, so a resend can
        // come only from the change.
        refresh(a, kNow + 3000);
        EXPECT_EQ(c.sent(run(a, 3).up), c.resent) << c.name;
    }
}

// Force rules: a forced aircraft resends its unchanged force-marked fields on every pass.
TEST(Select, ForceRulesAtTheirThresholds) {
    struct Case {
        const char* name;
        std::function<void(Aircraft&)> setup;
        bool forced;
    };
    // Builds a setup function for one climb case. The values are captured by copy because the
    // parameters are gone by the time the function runs.
    auto climb = [](int rate, int alt, bool geomRate, bool geomAlt) {
        return [=](Aircraft& a) {
            // Both rates are cleared and only the chosen one is made valid again, so the case
            // knows which rate the rule has read.
            a.geom_rate_valid = DataValidity{};
            a.baro_rate_valid = DataValidity{};
            (geomRate ? a.geom_rate : a.baro_rate) = rate;
            setValid(geomRate ? a.geom_rate_valid : a.baro_rate_valid, kNow);
            // The altitude that is not under test goes to 40000, out of reach of the low-altitude
            // rule and of the climb rule.
            a.alt_geom = geomAlt ? alt : 40000;
            a.alt_baro = geomAlt ? 40000 : alt;
        };
    };
    // The limits are inclusive: speed 50, altitude 3000, and a climb of 1000 at up to 10000 ft.
    // The climb cases stay above 3000 ft so that the low-altitude rule cannot force them, and the
    // descent shows that the sign of the rate counts.
    const std::vector<Case> cases = {
        {"speed 50.0", [](Aircraft& a) { a.gs = 50.0f; }, true},
        {"speed 50.1", [](Aircraft& a) { a.gs = 50.1f; }, false},
        {"geometric altitude 3000", [](Aircraft& a) { a.alt_geom = 3000; }, true},
        {"geometric altitude 3001", [](Aircraft& a) { a.alt_geom = 3001; a.alt_baro = 3100; }, false},
        {"barometric altitude 3000", [](Aircraft& a) { a.alt_geom = 40000; a.alt_baro = 3000; }, true},
        {"geometric altitude expired",
         [](Aircraft& a) {
             a.alt_geom = 1000;
             // The altitude of 1000 would force if it were read. Expired as of now, it is ignored,
             // and the barometric 35000 decides.
             a.alt_geom_valid.expires = kNow;
         },
         false},
        {"geom climb 1000 at 10000 ft", climb(1000, 10000, true, true), true},
        {"geom climb 999 at 5000 ft", climb(999, 5000, true, true), false},
        {"geom climb 1000 at 10001 ft", climb(1000, 10001, true, true), false},
        {"geom climb 1000, baro altitude 10000", climb(1000, 10000, true, false), true},
        {"baro climb 1000 at 8000 ft", climb(1000, 8000, false, false), true},
        {"descent 3000 at 5000 ft", climb(-3000, 5000, true, true), false},
        {"on the ground",
         [](Aircraft& a) {
             a.airground = AIRGROUND_GROUND;
             setValid(a.airground_valid, kNow, DS_ADSB);
         },
         true},
        {"on the ground by a Mode S reply",
         [](Aircraft& a) {
             a.airground = AIRGROUND_GROUND;
             // The ground state is the same as in the case before and only the source differs:
             // reported by Mode S it does not force.
             setValid(a.airground_valid, kNow, DS_MODE_S);
         },
         false},
    };
    for (const auto& c : cases) {
        Aircraft a = cruising();
        c.setup(a);
        // The first pass sends everything whether forced or not, so only the second one can tell
        // the cases apart.
        run(a, 0);
        // Same values 3 s later: only a forced aircraft resends nac_p and its callsign.
        for (DataValidity* v : usedFields(a))
            if (v->source != DS_INVALID && v->expires > kNow + 3000) setValid(*v, kNow + 3000, v->source);
        const Pass p = run(a, 3);
        // Unforced, nac_p would wait 180 s and the callsign 60 s, so seeing either after 3 s means
        // that the aircraft was forced.
        EXPECT_EQ(p.up.has_nac_p, c.forced) << c.name;
        EXPECT_EQ(p.up.has_callsign, c.forced) << c.name;
    }
}

TEST(Select, NonIcaoAddressIsQueuedWithoutAddressAndNeverForced) {
    Aircraft a = cruising();
    // ICAO addresses have 24 bits; the bit above them marks an address that is not one.
    a.addr = 0x1000000 | 0xABCDE;
    a.gs = 20.0f;  // would force an ICAO aircraft
    Pass p = run(a, 0);
    EXPECT_TRUE(p.queued);
    EXPECT_FALSE(p.up.has_addr);
    EXPECT_EQ(p.up.addr, 0);
    EXPECT_FALSE(p.kx.has_addr);
    refresh(a, kNow + 3000);
    p = run(a, 3);
    // The position still goes out on this pass because it has no interval to wait for, so the
    // missing nac_p shows the lack of forcing and not a pass that sent nothing.
    EXPECT_FALSE(p.up.has_nac_p);
    EXPECT_TRUE(p.up.has_position);
}

TEST(Select, GroundAircraftSendsAirborneFalseAndNoAltitude) {
    // Airground keeps the ADS-B source it got in cruising(), which the ground force rule needs.
    // Only the address then decides whether the aircraft is forced.
    auto ground = [](uint32_t addr) {
        Aircraft a = cruising();
        a.addr = addr;
        a.gs = 12.0f;
        a.alt_baro = 250;
        a.airground = AIRGROUND_GROUND;
        a.position_valid = DataValidity{};
        return a;
    };
    // An ICAO aircraft on the ground is forced, so it repeats the ground state each pass.
    Aircraft a = ground(0x4CA124);
    for (uint64_t t : {0, 3, 6}) {
        refresh(a, kNow + t * 1000);
        const Pass p = run(a, t);
        EXPECT_TRUE(p.queued) << t;
        // The flag and the value are checked separately, since an absent state and a state of
        // false would look alike in the value alone.
        EXPECT_TRUE(p.up.has_airborne && !p.up.airborne) << t;
        EXPECT_TRUE(p.kx.has_airborne && !p.kx.airborne) << t;
        EXPECT_FALSE(p.up.has_altitude || p.up.has_altitude_geo || p.kx.has_altitude) << t;
    }
    // Without the force rules (non-ICAO address) the state is repeated every 180 s.
    Aircraft b = ground(0x1000000 | 0x123);
    struct Step {
        uint64_t t;
        bool airborneSent;
    };
    // The passes at 3 and 179 s send no state and leave its timer alone, so the repeat falls due
    // 180 s after the first pass.
    for (const Step s : {Step{0, true}, Step{3, false}, Step{179, false}, Step{180, true}}) {
        refresh(b, kNow + s.t * 1000);
        const Pass p = run(b, s.t);
        EXPECT_EQ(p.up.has_airborne, s.airborneSent) << s.t;
        EXPECT_FALSE(p.up.has_altitude) << s.t;
    }
}

TEST(Select, AltitudeZeroIsSentButNeverMarksAirborne) {
    Aircraft a = cruising();
    // Zero is a real altitude here and must not be taken for a missing one, yet it does not serve
    // as evidence of flight even though airground says airborne.
    a.alt_baro = 0;
    a.alt_geom = 0;
    const Pass p = run(a, 0);
    EXPECT_TRUE(p.up.has_altitude && p.up.altitude == 0);
    EXPECT_TRUE(p.up.has_altitude_geo);
    EXPECT_FALSE(p.up.has_airborne);
    EXPECT_EQ(a.emitted_state.airborne, 0);
}

TEST(Select, UseGnssOffNeverSendsGeometricValues) {
    SelectorSettings s;
    s.use_gnss = 0;
    Aircraft a = cruising();
    a.baro_rate = -640;
    // The passes are 60 s apart, the interval of altitude and vertical rate, so both fall due on
    // each of them.
    for (uint64_t t : {0, 60, 120}) {
        refresh(a, kNow + t * 1000);
        const Pass p = run(a, t, s);
        EXPECT_FALSE(p.up.has_altitude_geo || p.kx.has_altitude_geo) << t;
        EXPECT_TRUE(p.up.has_altitude) << t;
        // The rate falls back to the barometric one.
        EXPECT_TRUE(p.up.has_vert_rate_full && p.up.vert_rate_full == -640) << t;
        EXPECT_EQ(p.kx.vert_rate, -64) << t;
    }
}

TEST(Select, GeometricRateNotRecentSendsNoRateAtAll) {
    Aircraft a = cruising();
    a.baro_rate = -640;
    // At 5000 ms this rate is past the 3000 ms limit but does not expire until kNow + 65000. While
    // it is still valid it keeps the barometric -640 from taking its place, so neither item gets a
    // rate.
    setValid(a.geom_rate_valid, kNow - 5000);  // valid but not recent
    const Pass p = run(a, 0);
    EXPECT_FALSE(p.up.has_vert_rate_full);
    EXPECT_FALSE(p.kx.has_vert_rate);
}

TEST(Select, WhatDoesNotQueueAnAircraft) {
    // Only the callsign, navigation values, selected heading and the MLAT marker are
    // fresh: nothing marked to queue the aircraft was sent.
    Aircraft a;
    // Starts from an empty aircraft, since cruising() has a position and that alone would queue
    // it.
    a.addr = 0x3C0001;
    std::strcpy(a.callsign, "DLH1    ");
    // This source is what sets the MLAT marker checked below.
    setValid(a.callsign_valid, kNow, DS_MLAT);
    a.nav_modes = NAV_MODE_VNAV;
    setValid(a.nav_modes_valid, kNow);
    a.nav_altitude_fms = 24000;
    setValid(a.nav_altitude_fms_valid, kNow);
    a.nav_qnh = 1020;
    setValid(a.nav_qnh_valid, kNow);
    a.nav_heading = 180;
    setValid(a.nav_heading_valid, kNow);
    Pass p = run(a, 0);
    EXPECT_FALSE(p.queued);
    EXPECT_TRUE(p.up.has_is_mlat);
    // The kept values moved on all the same: a new callsign within the minute is
    // reported, an unchanged one is not.
    EXPECT_STREQ(a.emitted_state.callsign, "DLH1    ");
    // The send time is recorded although the aircraft was not queued, so the kept state does not
    // tell whether an item was ever passed on.
    EXPECT_EQ(a.emitted_state.nav_modes_time, kSec);

    // With a recent position the aircraft is queued on every pass, nothing else changed.
    Aircraft b = cruising();
    // These passes all lie within the shortest interval, so the position is what queues the
    // aircraft.
    for (uint64_t t : {0, 3, 6, 9}) {
        refresh(b, kNow + t * 1000);
        const Pass q = run(b, t);
        EXPECT_TRUE(q.queued) << t;
        EXPECT_TRUE(q.up.has_position) << t;
    }
}

TEST(Select, EligibilityThresholds) {
    struct Case {
        const char* name;
        std::function<void(Aircraft&)> setup;
        std::function<bool(const FlightItem&)> sent;
        bool expected;
    };
    // Selected altitudes count from 1000 up. The selected heading is cut to a whole number first:
    // 0.7 becomes 0 and is left out, 1.2 becomes 1 and is sent. For versions -1 means none, while
    // 0 is a value to send. The expired squawk shows that a recent update alone is not enough.
    const std::vector<Case> cases = {
        {"fms 1000", [](Aircraft& a) { a.nav_altitude_fms = 1000; },
         [](const FlightItem& i) { return i.has_nav_altitude_fms; }, true},
        {"fms 999", [](Aircraft& a) { a.nav_altitude_fms = 999; },
         [](const FlightItem& i) { return i.has_nav_altitude_fms; }, false},
        {"mcp 999", [](Aircraft& a) { a.nav_altitude_mcp = 999; },
         [](const FlightItem& i) { return i.has_nav_altitude_mcp; }, false},
        {"selected heading 0.7", [](Aircraft& a) { a.nav_heading = 0.7f; },
         [](const FlightItem& i) { return i.has_nav_heading; }, false},
        {"selected heading 1.2", [](Aircraft& a) { a.nav_heading = 1.2f; },
         [](const FlightItem& i) { return i.has_nav_heading && i.nav_heading == 1; }, true},
        {"altitude source unknown", [](Aircraft& a) { a.nav_altitude_src = NAV_ALT_UNKNOWN; },
         [](const FlightItem& i) { return i.has_nav_altitude_src; }, false},
        {"altitude source FMS",
         [](Aircraft& a) { a.nav_altitude_src = NAV_ALT_FMS; },
         [](const FlightItem& i) { return i.has_nav_altitude_src && i.nav_altitude_src_mask == (1u << 9); }, true},
        {"versions -1", [](Aircraft& a) { a.adsb_version = -1; },
         [](const FlightItem& i) { return i.has_adsb_version || i.has_adsr_version || i.has_tisb_version; }, false},
        {"TIS-B version 0", [](Aircraft& a) { a.tisb_version = 0; },
         [](const FlightItem& i) { return i.has_tisb_version && i.tisb_version == 0; }, true},
        {"squawk expired but recent",
         [](Aircraft& a) { a.squawk_valid.expires = kNow; },
         [](const FlightItem& i) { return i.has_squawk; }, false},
        {"mlat position marks the item",
         [](Aircraft& a) { a.position_valid.source = DS_MLAT; },
         [](const FlightItem& i) { return i.has_is_mlat && i.is_mlat; }, true},
        {"humidity without its own report",
         [](Aircraft& a) { a.humidity_valid = DataValidity{}; },
         [](const FlightItem& i) { return i.has_mrar_humidity; }, false},
    };
    for (const auto& c : cases) {
        Aircraft a = cruising();
        c.setup(a);
        EXPECT_EQ(c.sent(run(a, 0).up), c.expected) << c.name;
    }
}

TEST(Select, HeadingAndSpeedBookkeepingBeforeTheExpiryTest) {
    // Recent (updated now) but expired: the kept value moves, the items stay empty.
    Aircraft a = cruising();
    // Only the expiry is moved; the update time stays at kNow, so the recency test passes and the
    // expiry test fails.
    a.mag_heading_valid.expires = kNow;
    a.gs_valid.expires = kNow;
    const Pass p = run(a, 0);
    EXPECT_FALSE(p.up.has_heading_full || p.kx.has_heading);
    EXPECT_FALSE(p.up.has_gnd_speed_full || p.kx.has_gnd_speed);
    EXPECT_EQ(a.emitted_state.mag_heading_time, kSec);
    // The kept heading is a tenth of the real one with its fraction, 9.53, and not the whole 9 of
    // the KXLN copy. That is how a change of a tenth of a degree can still be noticed.
    EXPECT_FLOAT_EQ(a.emitted_state.mag_heading, 95.3f / 10);
    EXPECT_EQ(a.emitted_state.gs_time, kSec);
    // No heading in the item: the derived weather is not sent either.
    EXPECT_FALSE(p.up.has_temperature || p.up.has_wind_dir);
}

TEST(Select, DerivedWeatherNeedsItsInputs) {
    // All there: temperature and wind as the derivation computes them.
    {
        Aircraft a = cruising();
        const Pass p = run(a, 0);
        // The expected values come from the same weather functions and the same inputs, so this
        // checks which inputs the selector passes on, not the formulas themselves.
        const float k = weather::airTemperature(a.alt_baro, a.mach, a.ias, a.tas);
        ASSERT_TRUE(p.up.has_temperature);
        EXPECT_EQ(p.up.temperature, weather::temperatureCelsius(k));
        const weather::Wind w =
            weather::deriveWind(a.alt_baro, a.lat, a.lon, 2024.5, a.mag_heading, a.tas, a.gs, a.track);
        EXPECT_EQ(p.up.wind_dir, weather::windDirTens(w));
        EXPECT_EQ(p.up.wind_speed, weather::windSpeedKnots(w));
    }
    // A missing input (expired Mach, no position in the item) sends neither.
    struct Case {
        const char* name;
        std::function<void(Aircraft&)> setup;
    };
    // The 4000 ms cases are past the recency limit but far from expiry: the position or altitude
    // is missing from the item, and the weather goes with it.
    const std::vector<Case> missing = {
        {"mach expired", [](Aircraft& a) { a.mach_valid.expires = kNow; }},
        {"no tas", [](Aircraft& a) { a.tas_valid = DataValidity{}; }},
        {"position not recent", [](Aircraft& a) { setValid(a.position_valid, kNow - 4000); }},
        {"altitude not sent", [](Aircraft& a) { setValid(a.alt_baro_valid, kNow - 4000); }},
    };
    for (const auto& c : missing) {
        Aircraft a = cruising();
        c.setup(a);
        const Pass p = run(a, 0);
        EXPECT_FALSE(p.up.has_temperature) << c.name;
        EXPECT_FALSE(p.up.has_wind_dir || p.up.has_wind_speed) << c.name;
    }
    // Out of range temperature (an implausible airspeed pair) is dropped; the wind goes.
    Aircraft a = cruising();
    // Far out of proportion to the indicated 270, which pushes the derived temperature out of
    // range. The wind does not depend on that temperature, so it stays.
    a.tas = 2000;
    const Pass p = run(a, 0);
    EXPECT_FALSE(p.up.has_temperature);
    EXPECT_TRUE(p.up.has_wind_dir);
}

TEST(Select, TraceLinesAtTheirLevels) {
    struct Case {
        const char* name;
        int level;
        std::function<void(Aircraft&)> setup;
        // Searched for anywhere in the output, so a case may give a whole line or only part of
        // one.
        std::string line;
        bool expected;
    };
    // A line appears from its own level upwards, which the pairs of shown and hidden cases pin
    // down. The item dump prints the coarse values times ten: heading 95.3 is kept as 9 and shown
    // as 90, and the rate of 64 as 60.
    const std::vector<Case> cases = {
        {"force by speed", 2, [](Aircraft& a) { a.gs = 40.0f; },
         "[4CA123, Callsign 'EIN123  '] Speed <= 50, force send.\n", true},
        {"force by speed hidden at level 1", 1, [](Aircraft& a) { a.gs = 40.0f; }, "Speed <= 50", false},
        {"baro altitude force text", 2, [](Aircraft& a) { a.alt_geom_valid = DataValidity{}; a.alt_baro = 2500; },
         "[4CA123, Callsign 'EIN123  '] Altitude (barometric) < 3000, force send.\n", true},
        {"climb text", 2,
         [](Aircraft& a) {
             a.geom_rate = 1500;
             a.alt_geom = 8000;
         },
         "[4CA123, Callsign 'EIN123  '] Geometric rate > 1000 and altitude (geom) < 7000, force send.\n", true},
        {"non-ICAO at level 5", 5, [](Aircraft& a) { a.addr |= 0x1000000; }, "Invalid ICAO code.\n", true},
        {"non-ICAO hidden at level 4", 4, [](Aircraft& a) { a.addr |= 0x1000000; }, "Invalid ICAO code.", false},
        {"callsign line", 2, [](Aircraft&) {}, "[4CA123] Callsign: 'EIN123  '.\n", true},
        {"altitude sent", 2, [](Aircraft&) {}, "[4CA123] Sending altitude_baro...35000\n", true},
        {"missing weather inputs", 3, [](Aircraft& a) { a.mach_valid = DataValidity{}; },
         "[4CA123] missing parameters for temperature calculation: mach_valid: 0; ias_valid: 1; "
         "altitude_baro_valid: 1; tas_valid: 1\n",
         true},
        {"missing weather inputs hidden at level 2", 2, [](Aircraft& a) { a.mach_valid = DataValidity{}; },
         "missing parameters", false},
        {"nav mode at level 3", 3, [](Aircraft&) {}, "HEX: 4CA123, AutoPilot: ON\n", true},
        {"MRAR temperature info at level 1", 1, [](Aircraft&) {}, "[4CA123] Temperature (MRAR): -52.50\n", true},
        {"item dump at level 12", 12, [](Aircraft&) {},
         "[Lat:53.35000,Lon:-6.26000]Hex:4ca123 CLS:EIN123   HDG:90 ALT:35000 GSD:450 VR:60 SQW:2345 IAS:270 "
         "AIRBRN: 1\n",
         true},
    };
    // The debug level is shared by the whole process. It is put back after the loop, and the loop
    // uses EXPECT and not ASSERT so that a failed case cannot return before that.
    const int saved = log_debugLevel();
    for (const auto& c : cases) {
        // A new aircraft for each case, since the sending lines appear only for fields that go out
        // on this pass.
        Aircraft a = cruising();
        c.setup(a);
        log_setDebugLevel(c.level);
        testing::internal::CaptureStdout();
        run(a, 0);
        // Pushes out what the C library still holds in its buffer, so that the text of this pass
        // belongs to this capture.
        std::fflush(stdout);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find(c.line) != std::string::npos, c.expected) << c.name << "\n" << out.substr(0, 2000);
    }
    log_setDebugLevel(saved);
}

// What the ASTERIX record of a pass is made from: every field looked at, due or not.
TEST(SelectCat021, ValuesOfTheFieldsLookedAtWhetherOrNotDue) {
    // Like run(), but with the optional record as the last argument. The items and the record are
    // new on each call, so a flag seen after a later pass was set by that pass and is not left
    // over from an earlier one.
    auto pass = [](Aircraft& a, uint64_t dtSec, SelectorSettings s = {}) {
        SelectClock c;
        c.now = kNow + dtSec * 1000;
        c.sec = kSec + dtSec;
        c.wall_ms = c.sec * 1000;
        c.year = 2024.5;
        FlightItem up, kx;
        Cat021Values v;
        const bool queued = velmor_selectAircraft(a, c, s, up, kx, &v);
        return std::make_tuple(queued, up, v);
    };
    Aircraft a = cruising();
    auto [queued, up, v] = pass(a, 0);
    ASSERT_TRUE(queued);
    EXPECT_TRUE(v.has_address);
    EXPECT_EQ(v.address, 0x4CA123u);
    EXPECT_TRUE(v.has_callsign);
    EXPECT_STREQ(v.callsign, "EIN123  ");
    EXPECT_TRUE(v.has_alt_geom);
    EXPECT_EQ(v.alt_geom, 35400);
    EXPECT_TRUE(v.has_alt_baro);
    EXPECT_EQ(v.alt_baro, 35000);
    EXPECT_TRUE(v.has_position);
    EXPECT_DOUBLE_EQ(v.lat, 53.35);
    EXPECT_TRUE(v.has_mag_heading);
    EXPECT_FLOAT_EQ(v.mag_heading, 95.3f);
    EXPECT_TRUE(v.has_tas);
    EXPECT_EQ(v.tas, 460u);

    // Ten seconds on, nothing changed: the altitude and callsign are not due, but the
    // altitude still goes into the record; the callsign only when it is sent.
    refresh(a, kNow + 10000);
    // Ten seconds is below the 60 s interval of both altitude and callsign. The three names are
    // assigned afresh, so the checks below see this pass only.
    std::tie(queued, up, v) = pass(a, 10);
    ASSERT_TRUE(queued);
    EXPECT_FALSE(up.has_altitude);
    EXPECT_TRUE(v.has_alt_baro);
    EXPECT_FALSE(v.has_callsign);

    // Without use_gnss no geometric height; a TAS that is recent but expired is left out.
    refresh(a, kNow + 20000);
    // Equal to the time of the next pass, which already counts as expired, while the update time
    // from the refresh keeps the field recent.
    a.tas_valid.expires = kNow + 20000;
    SelectorSettings noGnss;
    noGnss.use_gnss = 0;
    std::tie(queued, up, v) = pass(a, 20, noGnss);
    EXPECT_FALSE(v.has_alt_geom);
    EXPECT_TRUE(v.has_alt_baro);
    EXPECT_FALSE(v.has_tas);

    // On the ground no altitude at all; a non-ICAO address is not put into the record.
    Aircraft g = cruising();
    g.addr = 0x1000000 | 0x123456;
    g.airground = AIRGROUND_GROUND;
    std::tie(queued, up, v) = pass(g, 0);
    EXPECT_FALSE(v.has_address);
    EXPECT_FALSE(v.has_alt_geom);
    EXPECT_FALSE(v.has_alt_baro);
    // The position does not depend on the address or on being airborne, so it is the part of the
    // record that remains.
    EXPECT_TRUE(v.has_position);
}

}  // namespace
