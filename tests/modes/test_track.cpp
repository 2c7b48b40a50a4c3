// The tracker's rules with explicit times: field acceptance and staleness, the
// reliability thresholds, field resolution, periodic removal and expiry, Mode A/C
// matching, and the table order and lookup.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "track_fixture.h"

using namespace tracktest;

namespace {

// Builds the state a field has after being updated at `updated`. The stale time follows the given
// interval but the expiry is fixed at 70 s, so validity(DS_ADSB, T0, 15000) is stale from T0 +
// 15000 and expires at T0 + 70000.
DataValidity validity(DataSource src, uint64_t updated, uint64_t stale_interval = 60000) {
    DataValidity v;
    v.stale_interval = stale_interval;
    v.source = src;
    v.updated = updated;
    v.stale = updated + stale_interval;
    v.expires = updated + 70000;
    return v;
}

}  // namespace

// The rows pin both sides of the limits. An ADS-B value set at T0 still refuses Mode S at T0 +
// 59999 and gives way at T0 + 60000, so a value counts as stale from the stale time itself. Source
// rank matters only while the held value is fresh, but a message older than the value is refused
// even from a better source.
TEST(DataValidityRules, AcceptFieldUpdate) {
    const struct {
        const char* what;
        DataValidity before;
        DataSource src;
        uint64_t now;
        bool accepted;
    } cases[] = {
        {"empty field takes anything", DataValidity{}, DS_MODE_AC, T0, true},
        {"older than the value", validity(DS_MODE_S, T0), DS_ADSB, T0 - 1, false},
        {"same time, same source", validity(DS_MODE_S, T0), DS_MODE_S, T0, true},
        {"worse source while fresh", validity(DS_ADSB, T0), DS_MODE_S, T0 + 59999, false},
        {"worse source once stale", validity(DS_ADSB, T0), DS_MODE_S, T0 + 60000, true},
        {"worse source, short stale interval", validity(DS_ADSB, T0, 15000), DS_MODE_S, T0 + 15000, true},
        {"better source while fresh", validity(DS_MODE_S, T0), DS_ADSB, T0 + 1, true},
        {"worse source into an invalidated field", validity(DS_INVALID, T0), DS_MLAT, T0 + 1, true},
    };
    for (const auto& c : cases) {
        // The call changes the validity in place, so it works on a copy and c.before stays intact
        // for the comparisons below.
        DataValidity v = c.before;
        EXPECT_EQ(acceptFieldUpdate(&v, c.src, c.now), c.accepted) << c.what;
        if (c.accepted) {
            EXPECT_EQ(v.source, c.src) << c.what;
            EXPECT_EQ(v.updated, c.now) << c.what;
            // The new stale time must come from the field's own interval. In the row with a 15 s
            // interval, acceptance at T0 + 15000 gives T0 + 30000, not the T0 + 75000 that a fixed
            // 60 s would give.
            EXPECT_EQ(v.stale, c.now + c.before.stale_interval) << c.what;
            EXPECT_EQ(v.expires, c.now + 70000) << c.what;
        } else {
            // A refused update must leave the source and update time alone. If they moved, a
            // rejected message would lengthen the life of a value it did not supply.
            EXPECT_EQ(v.source, c.before.source) << c.what;
            EXPECT_EQ(v.updated, c.before.updated) << c.what;
        }
    }
    // zero intervals mean the defaults
    DataValidity z;
    // Zero must not be taken literally: the field would then be stale and expired at the moment of
    // its update. The call is expected to fall back on 60 s and 70 s.
    z.stale_interval = 0;
    z.expire_interval = 0;
    ASSERT_TRUE(acceptFieldUpdate(&z, DS_ADSB, T0));
    EXPECT_EQ(z.stale, T0 + 60000);
    EXPECT_EQ(z.expires, T0 + 70000);
}

// A positive result means the first argument is preferred. Both argument orders are tried, so the
// sign has to flip with them. At T0 + 60000 the ADS-B value has just gone stale while the Mode S
// one, updated a second later, is fresh until T0 + 61000.
TEST(DataValidityRules, CompareFreshness) {
    const DataValidity adsb_old = validity(DS_ADSB, T0);
    const DataValidity modes_new = validity(DS_MODE_S, T0 + 1000);
    // a better fresh source wins over a newer worse one ...
    EXPECT_GT(compareFreshness(adsb_old, modes_new, T0 + 2000), 0);
    EXPECT_LT(compareFreshness(modes_new, adsb_old, T0 + 2000), 0);
    // ... until it goes stale; then the newer one wins
    EXPECT_LT(compareFreshness(adsb_old, modes_new, T0 + 60000), 0);
    EXPECT_GT(compareFreshness(modes_new, adsb_old, T0 + 60000), 0);
    // equal sources: by update time, 0 for a tie
    EXPECT_GT(compareFreshness(validity(DS_ADSB, T0 + 1), validity(DS_ADSB, T0), T0 + 2), 0);
    EXPECT_EQ(compareFreshness(validity(DS_ADSB, T0), validity(DS_ADSB, T0), T0 + 2), 0);
}

// A single ADS-B message creates the record and is merged at once. The 15 s stale intervals of
// barometric altitude, squawk and air/ground state, against 60 s for ground speed, decide how soon
// a worse source may take those fields over; several later tests depend on them.
TEST_F(TrackTest, NewAircraftDefaults) {
    Aircraft* a = apply(df17(0x4CA123, T0));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->addr, 0x4CA123u);
    EXPECT_EQ(a->messages, 1);
    EXPECT_EQ(a->seen, T0);
    EXPECT_EQ(a->adsb_version, 0) << "version 0 assumed once an ADS-B message arrived";
    EXPECT_EQ(a->adsr_version, -1);
    EXPECT_EQ(a->tisb_version, -1);
    EXPECT_EQ(a->adsb_hrd, HEADING_MAGNETIC);
    EXPECT_EQ(a->adsb_tah, HEADING_GROUND_TRACK);
    EXPECT_EQ(a->alt_baro_valid.stale_interval, 15000u);
    EXPECT_EQ(a->squawk_valid.stale_interval, 15000u);
    EXPECT_EQ(a->airground_valid.stale_interval, 15000u);
    EXPECT_EQ(a->gs_valid.stale_interval, 60000u);
    // The first message fills slot 0 and moves signal_next to slot 1, which still holds its small
    // starting value.
    EXPECT_EQ(a->signal_level[0], 0.01);
    EXPECT_EQ(a->signal_level[1], 1e-5);
    EXPECT_EQ(a->signal_next, 1);
    EXPECT_EQ(stats_current().unique_aircraft, 1u);
    // A second message from the same address finds the existing record, so the count of unique
    // aircraft must stay at 1.
    apply(df17(0x4CA123, T0 + 1));
    EXPECT_EQ(stats_current().unique_aircraft, 1u);
}

// A Mode A/C reply carries a squawk rather than an aircraft address, so it is counted under its
// code and returns no aircraft. Address 0 is refused even in a DF17, which would otherwise create
// a record.
TEST_F(TrackTest, ModeACRepliesAndAddressZeroMakeNoAircraft) {
    EXPECT_EQ(apply(modeAC(0x1200, T0)), nullptr);
    EXPECT_EQ(track_modeAC().count[trackModeAIndex(0x1200)], 1u);
    EXPECT_EQ(apply(df17(0, T0)), nullptr);
    EXPECT_EQ(track_count(), 0u);
}

// Unreliable messages return null while the aircraft is unproven, yet its record exists from the
// first one and counts them in `discarded`. The fifth message makes the aircraft reliable and is
// itself merged, so the altitude goes straight to 10005 and 10001 to 10004 are never stored.
TEST_F(TrackTest, UnreliableNewAircraftFirstFourDropped) {
    const uint32_t addr = 0x3C6543;
    for (int i = 1; i <= 4; ++i) {
        ModesMessage mm = df4(addr, T0 + i * 100);
        mm.alt_baro_valid = 1;
        mm.alt_baro = 10000 + i;
        EXPECT_EQ(trackApplyMessage(&mm), nullptr) << "message " << i;
        const Aircraft* a = track_find(addr);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->discarded, i);
        EXPECT_FALSE(a->reliable);
        // The altitude was in the message but must not reach the record, or data from a possibly
        // misread address would show as soon as the aircraft became reliable.
        EXPECT_FALSE(trackDataValid(a->alt_baro_valid, T0 + i * 100));
    }
    ModesMessage fifth = df4(addr, T0 + 500);
    fifth.alt_baro_valid = 1;
    fifth.alt_baro = 10005;
    Aircraft* a = trackApplyMessage(&fifth);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(a->reliable);
    EXPECT_EQ(a->discarded, 4);
    EXPECT_EQ(a->alt_baro, 10005);
}

TEST_F(TrackTest, ReliabilityThresholds) {
    // Two intact DF17s, or three DF11s with code 0, make an aircraft reliable; a
    // reliable message is used even before that.
    Aircraft* a = apply(df17(0x111111, T0));
    ASSERT_NE(a, nullptr);
    EXPECT_FALSE(a->reliable);
    apply(df17(0x111111, T0 + 1));
    EXPECT_TRUE(a->reliable);

    // The pointer from the first call is used after later ones, which works because merging
    // further messages updates the same record in place. Two DF11s leave the aircraft unreliable
    // and the third tips it over.
    Aircraft* b = apply(df11(0x222222, T0));
    apply(df11(0x222222, T0 + 1));
    ASSERT_NE(b, nullptr);
    EXPECT_FALSE(b->reliable);
    apply(df11(0x222222, T0 + 2));
    EXPECT_TRUE(b->reliable);
    EXPECT_EQ(b->reliable_df11, 3);

    // once reliable, unreliable messages are used too
    ModesMessage mm = df4(0x222222, T0 + 3);
    // Comparing with `b` shows that the DF4 was merged and not dropped. `discarded` stays 0
    // because the DF11s were used from the first one, even before the aircraft counted as
    // reliable.
    EXPECT_EQ(trackApplyMessage(&mm), b);
    EXPECT_EQ(b->discarded, 0);
}

TEST_F(TrackTest, WorseSourceWaitsForStaleAltitude) {
    const uint32_t addr = 0x400001;
    // The aircraft must be reliable beforehand, otherwise the DF4s below would be dropped by the
    // reliability rule and the test would say nothing about sources.
    reliableAircraft(addr, T0);
    ModesMessage es = df17(addr, T0);
    es.alt_baro_valid = 1;
    es.alt_baro = 35000;
    Aircraft* a = trackApplyMessage(&es);
    ASSERT_NE(a, nullptr);

    ModesMessage s1 = df4(addr, T0 + 5000);
    s1.alt_baro_valid = 1;
    s1.alt_baro = 35100;
    trackApplyMessage(&s1);
    EXPECT_EQ(a->alt_baro, 35000) << "a Mode S altitude must not replace a fresh ADS-B one";
    EXPECT_EQ(a->alt_baro_valid.source, DS_ADSB);

    // Exactly 15 s after the ADS-B altitude, the first moment it counts as stale. The refused
    // reply at T0 + 5000 must not have pushed that moment back.
    ModesMessage s2 = df4(addr, T0 + 15000);
    s2.alt_baro_valid = 1;
    s2.alt_baro = 35200;
    trackApplyMessage(&s2);
    EXPECT_EQ(a->alt_baro, 35200) << "after 15 s the ADS-B value is stale";
    EXPECT_EQ(a->alt_baro_valid.source, DS_MODE_S);
}

// A Mode A or Mode C hit says that replies matched the aircraft's current squawk or altitude, so
// it has to go when that value changes. The hits are set by hand here, which keeps the matching
// pass out of the test.
TEST_F(TrackTest, AltitudeInMetresAndModeHitsClearedOnChange) {
    const uint32_t addr = 0x400002;
    Aircraft* a = reliableAircraft(addr, T0);
    ModesMessage m = df17(addr, T0 + 1);
    m.alt_baro_valid = 1;
    m.alt_baro = 1000;
    m.alt_baro_unit = ALT_METERS;
    trackApplyMessage(&m);
    // 1000 m is 3280.84 ft. Truncation gives 3280, where rounding would give 3281.
    EXPECT_EQ(a->alt_baro, 3280) << "1000 m, truncated to feet";

    a->modeC_hit = 1;
    a->modeA_hit = 1;
    ModesMessage same_band = df17(addr, T0 + 2);
    same_band.alt_baro_valid = 1;
    same_band.alt_baro = 3300;  // (3300 + 49) / 100 == (3280 + 49) / 100
    trackApplyMessage(&same_band);
    EXPECT_EQ(a->modeC_hit, 1);
    ModesMessage other_band = df17(addr, T0 + 3);
    other_band.alt_baro_valid = 1;
    // (3400 + 49) / 100 is 34 while the stored altitude is in band 33, so the old match no longer
    // describes the aircraft.
    other_band.alt_baro = 3400;
    trackApplyMessage(&other_band);
    EXPECT_EQ(a->modeC_hit, 0);

    ModesMessage sq = df17(addr, T0 + 4);
    sq.squawk_valid = 1;
    sq.squawk = 0x1200;
    trackApplyMessage(&sq);
    // Set again only after 0x1200 has been stored, so the repeated message is compared with an
    // equal squawk and the later 0x7000 with a different one.
    a->modeA_hit = 1;
    sq.sys_timestamp = T0 + 5;
    trackApplyMessage(&sq);
    EXPECT_EQ(a->modeA_hit, 1) << "the same squawk keeps the hit";
    sq.squawk = 0x7000;
    sq.sys_timestamp = T0 + 6;
    trackApplyMessage(&sq);
    EXPECT_EQ(a->modeA_hit, 0);
}

// A definite ground state is worth more than a newer "uncertain", so the latter has to wait until
// the 15 s stale interval has run out: it is ignored at T0 + 14999 and taken at T0 + 15000.
TEST_F(TrackTest, UncertainAirGroundWaitsForStaleKnownState) {
    const uint32_t addr = 0x400003;
    Aircraft* a = reliableAircraft(addr, T0);
    ModesMessage g = df17(addr, T0);
    g.airground = AIRGROUND_GROUND;
    trackApplyMessage(&g);
    EXPECT_EQ(a->airground, AIRGROUND_GROUND);

    ModesMessage u = base(0, addr, T0 + 14999);
    u.source = DS_MODE_S;
    u.airground = AIRGROUND_UNCERTAIN;
    trackApplyMessage(&u);
    EXPECT_EQ(a->airground, AIRGROUND_GROUND);

    u.sys_timestamp = T0 + 15000;
    trackApplyMessage(&u);
    EXPECT_EQ(a->airground, AIRGROUND_UNCERTAIN);

    // an invalid report changes nothing; a definite one takes over from uncertain
    ModesMessage inv = df17(addr, T0 + 16000);
    trackApplyMessage(&inv);
    EXPECT_EQ(a->airground, AIRGROUND_UNCERTAIN);
    ModesMessage air = df17(addr, T0 + 16001);
    air.airground = AIRGROUND_AIRBORNE;
    trackApplyMessage(&air);
    EXPECT_EQ(a->airground, AIRGROUND_AIRBORNE);
}

// A message may say only that its heading is "track or heading", or leave the north reference
// open. The aircraft's operational status then decides which field gets the value: `tah` settles
// the first question and `hrd` the second, with ground track and magnetic as the defaults.
TEST_F(TrackTest, HeadingResolution) {
    enum Field { TRACK, MAG, TRUE_H, NONE };
    const struct {
        HeadingType hrd, tah, msg;
        Field expect;
    } cases[] = {
        {HEADING_INVALID, HEADING_INVALID, HEADING_GROUND_TRACK, TRACK},
        {HEADING_INVALID, HEADING_INVALID, HEADING_MAGNETIC, MAG},
        {HEADING_INVALID, HEADING_INVALID, HEADING_TRUE, TRUE_H},
        {HEADING_INVALID, HEADING_INVALID, HEADING_UNKNOWN_REF, MAG},  // default reference
        {HEADING_TRUE, HEADING_INVALID, HEADING_UNKNOWN_REF, TRUE_H},
        {HEADING_INVALID, HEADING_INVALID, HEADING_TRACK_OR_HEADING, TRACK},  // default: track
        {HEADING_INVALID, HEADING_TRUE, HEADING_TRACK_OR_HEADING, TRUE_H},
        {HEADING_INVALID, HEADING_INVALID, HEADING_INVALID, NONE},
    };
    uint32_t addr = 0x500000;
    for (const auto& c : cases) {
        // A new address for each row, because the `hrd` and `tah` learned in one case stay with
        // the aircraft and would decide the next one.
        ++addr;
        Aircraft* a = reliableAircraft(addr, T0);
        if (c.hrd != HEADING_INVALID || c.tah != HEADING_INVALID) {
            ModesMessage op = df17(addr, T0 + 1);
            op.opstatus.valid = 1;
            op.opstatus.version = 2;
            op.opstatus.hrd = c.hrd;
            op.opstatus.tah = c.tah;
            trackApplyMessage(&op);
        }
        ModesMessage mm = df17(addr, T0 + 2);
        mm.heading_valid = 1;
        mm.heading = 123.5f;
        mm.heading_type = c.msg;
        trackApplyMessage(&mm);
        // The three fields are checked together, so a heading stored in the right place and also
        // in a wrong one fails, as does an invalid heading stored anywhere.
        EXPECT_EQ(trackDataValid(a->track_valid, T0 + 2), c.expect == TRACK) << c.msg << " " << c.tah;
        EXPECT_EQ(trackDataValid(a->mag_heading_valid, T0 + 2), c.expect == MAG) << c.msg;
        EXPECT_EQ(trackDataValid(a->true_heading_valid, T0 + 2), c.expect == TRUE_H) << c.msg << " " << c.tah;
    }
}

// The message carries two readings of ground speed, one for version 0 and one for version 2, and
// the tracker picks by the version it knows for the aircraft. The choice is also written back into
// the message as gs_selected, so whoever handles it next sees the same value.
TEST_F(TrackTest, GroundSpeedFollowsVersion) {
    const uint32_t addr = 0x400004;
    Aircraft* a = reliableAircraft(addr, T0);
    ModesMessage v0 = df17(addr, T0 + 1);
    v0.gs_valid = 1;
    v0.gs_v0 = 14;
    v0.gs_v2 = 15;
    trackApplyMessage(&v0);
    EXPECT_EQ(v0.gs_selected, 14);
    EXPECT_EQ(a->gs, 14);

    ModesMessage op = df17(addr, T0 + 2);
    op.opstatus.valid = 1;
    op.opstatus.version = 2;
    trackApplyMessage(&op);
    EXPECT_EQ(a->adsb_version, 2);

    // Copied after the first merge, so it starts with gs_selected at 14. Ending at 15 shows that
    // the tracker chooses afresh and does not keep an earlier selection.
    ModesMessage v2 = v0;
    v2.sys_timestamp = T0 + 3;
    trackApplyMessage(&v2);
    EXPECT_EQ(v2.gs_selected, 15);
    EXPECT_EQ(a->gs, 15);
}

// Version 0 has no accuracy fields of its own, so they are derived from the type code. Zero is a
// real derived value and differs from "none": type code 8 gives a valid nac_p of 0, while 19
// leaves nac_p and sil without validity.
TEST_F(TrackTest, VersionZeroAccuracyFromTypeCode) {
    const struct {
        unsigned metype;
        int nacp;  // -1: none derived
        int sil;   // -1: none derived
    } cases[] = {
        {0, 0, 0},  {5, 11, 2},  {6, 10, 2},  {7, 8, 2},   {8, 0, 2},  {9, 11, 2},  {10, 10, 2},
        {11, 8, 2}, {12, 7, 2},  {13, 6, 2},  {14, 5, 2},  {15, 4, 2}, {16, 1, 2},  {17, 1, 2},
        {18, 0, 0}, {19, -1, -1}, {20, 11, 2}, {21, 10, 2}, {22, 0, 0}, {4, -1, -1}, {31, -1, -1},
    };
    uint32_t addr = 0x600000;
    for (const auto& c : cases) {
        ++addr;
        Aircraft* a = reliableAircraft(addr, T0);
        ModesMessage mm = df17(addr, T0 + 1);
        mm.metype = c.metype;
        trackApplyMessage(&mm);
        EXPECT_EQ(trackDataValid(a->nac_p_valid, T0 + 1), c.nacp >= 0) << "metype " << c.metype;
        if (c.nacp >= 0) {
            EXPECT_EQ(a->nac_p, static_cast<unsigned>(c.nacp)) << "metype " << c.metype;
        }
        EXPECT_EQ(trackDataValid(a->sil_valid, T0 + 1), c.sil >= 0) << "metype " << c.metype;
        if (c.sil >= 0) {
            EXPECT_EQ(a->sil, static_cast<unsigned>(c.sil)) << "metype " << c.metype;
            EXPECT_EQ(a->sil_type, modes::SIL_UNKNOWN);
        }
    }

    // A version 2 transponder gets nothing derived, and a Mode S reply never does.
    Aircraft* v2 = reliableAircraft(0x6FFFFF, T0);
    ModesMessage op = df17(0x6FFFFF, T0 + 1);
    op.opstatus.valid = 1;
    op.opstatus.version = 2;
    trackApplyMessage(&op);
    ModesMessage pos = df17(0x6FFFFF, T0 + 2);
    pos.metype = 11;
    trackApplyMessage(&pos);
    EXPECT_FALSE(trackDataValid(v2->nac_p_valid, T0 + 2));
    EXPECT_FALSE(trackDataValid(v2->sil_valid, T0 + 2));
}

// The level and its type are updated separately. A later message with an unknown type still lowers
// sil from 3 to 2, but it must not wipe out the per-hour meaning learned earlier.
TEST_F(TrackTest, SilTypeKeptAgainstUnknown) {
    const uint32_t addr = 0x400005;
    Aircraft* a = reliableAircraft(addr, T0);
    ModesMessage op = df17(addr, T0 + 1);
    op.opstatus.valid = 1;
    op.opstatus.version = 2;
    op.accuracy.sil = 3;
    op.accuracy.sil_type = modes::SIL_PER_HOUR;
    trackApplyMessage(&op);
    EXPECT_EQ(a->sil_type, modes::SIL_PER_HOUR);
    ModesMessage later = df17(addr, T0 + 2);
    later.accuracy.sil = 2;
    later.accuracy.sil_type = modes::SIL_UNKNOWN;
    trackApplyMessage(&later);
    EXPECT_EQ(a->sil, 2u);
    EXPECT_EQ(a->sil_type, modes::SIL_PER_HOUR);
}

TEST_F(TrackTest, PlainFieldsAreStored) {
    const uint32_t addr = 0x400006;
    Aircraft* a = reliableAircraft(addr, T0);
    ModesMessage mm = df17(addr, T0 + 1);
    mm.callsign_valid = 1;
    // Nine bytes: eight characters, including the trailing space, and the terminator that
    // EXPECT_STREQ relies on below.
    std::memcpy(mm.callsign, "KLM1234 ", 9);
    mm.squawk_valid = 1;
    mm.squawk = 0x7700;
    mm.emergency_valid = 1;
    mm.emergency = EMERGENCY_GENERAL;
    mm.ias_valid = 1;
    mm.ias = 250;
    mm.tas_valid = 1;
    mm.tas = 420;
    mm.mach_valid = 1;
    mm.mach = 0.78;
    mm.baro_rate_valid = 1;
    mm.baro_rate = -1200;
    mm.geom_rate_valid = 1;
    mm.geom_rate = -1150;
    mm.roll_valid = 1;
    mm.roll = -5.5f;
    mm.track_rate_valid = 1;
    mm.track_rate = 0.25f;
    mm.category_valid = 1;
    mm.category = 0xA3;
    mm.nav.mcp_altitude_valid = 1;
    mm.nav.nav_altitude_mcp = 24000;
    mm.nav.fms_altitude_valid = 1;
    mm.nav.nav_altitude_fms = 23000;
    mm.nav.altitude_source = NAV_ALT_MCP;
    mm.nav.heading_valid = 1;
    mm.nav.nav_heading = 270;
    mm.nav.modes_valid = 1;
    mm.nav.nav_modes = NAV_MODE_AUTOPILOT | NAV_MODE_LNAV;
    mm.nav.qnh_valid = 1;
    mm.nav.nav_qnh = 1013.2f;
    mm.mrar.wind_valid = 1;
    mm.mrar.wind_speed = 40;
    mm.mrar.wind_dir = 250;
    mm.mrar.temperature_valid = 1;
    mm.mrar.temperature = -45;
    trackApplyMessage(&mm);

    EXPECT_STREQ(a->callsign, "KLM1234 ");
    EXPECT_EQ(a->squawk, 0x7700u);
    EXPECT_EQ(a->emergency, EMERGENCY_GENERAL);
    EXPECT_EQ(a->ias, 250u);
    EXPECT_EQ(a->tas, 420u);
    EXPECT_FLOAT_EQ(a->mach, 0.78f);
    EXPECT_EQ(a->baro_rate, -1200);
    EXPECT_EQ(a->geom_rate, -1150);
    EXPECT_FLOAT_EQ(a->roll, -5.5f);
    EXPECT_FLOAT_EQ(a->track_rate, 0.25f);
    EXPECT_EQ(a->category, 0xA3u);
    EXPECT_EQ(a->nav_altitude_mcp, 24000);
    EXPECT_EQ(a->nav_altitude_fms, 23000);
    EXPECT_EQ(a->nav_altitude_src, NAV_ALT_MCP);
    EXPECT_FLOAT_EQ(a->nav_heading, 270);
    EXPECT_EQ(a->nav_modes, unsigned{NAV_MODE_AUTOPILOT | NAV_MODE_LNAV});
    EXPECT_FLOAT_EQ(a->nav_qnh, 1013.2f);
    EXPECT_FLOAT_EQ(a->wind_speed, 40);
    EXPECT_FLOAT_EQ(a->wind_dir, 250);
    EXPECT_FLOAT_EQ(a->temperature, -45);
    EXPECT_TRUE(trackDataValid(a->wind_valid, T0 + 1));
    // Wind and temperature came in the same group without a pressure. Each part has its own
    // validity, so the missing one must not become valid along with its neighbours.
    EXPECT_FALSE(trackDataValid(a->pressure_valid, T0 + 1));
}

// Geometric altitude is made from the barometric altitude plus the reported difference, 30000 -
// 250 = 29750. The result may live no longer than its older input: the altitude from T0 + 1000
// sets the stale time T0 + 16000 and the expiry T0 + 71000, though the difference is a second
// younger.
TEST_F(TrackTest, DerivedGeometricAltitude) {
    const uint32_t addr = 0x400007;
    Aircraft* a = reliableAircraft(addr, T0);
    ModesMessage alt = df17(addr, T0 + 1000);
    alt.alt_baro_valid = 1;
    alt.alt_baro = 30000;
    trackApplyMessage(&alt);
    ModesMessage vel = df17(addr, T0 + 2000);
    vel.geom_delta_valid = 1;
    vel.geom_delta = -250;
    trackApplyMessage(&vel);
    EXPECT_EQ(a->alt_geom, 29750);
    EXPECT_EQ(a->alt_geom_valid.source, DS_ADSB);
    EXPECT_EQ(a->alt_geom_valid.updated, T0 + 2000) << "the later of the two";
    EXPECT_EQ(a->alt_geom_valid.stale, T0 + 1000 + 15000) << "the earlier stale time (barometric)";
    EXPECT_EQ(a->alt_geom_valid.expires, T0 + 1000 + 70000);

    // A directly reported geometric altitude that is newer is kept.
    ModesMessage geom = df17(addr, T0 + 3000);
    geom.alt_geom_valid = 1;
    geom.alt_geom = 29900;
    trackApplyMessage(&geom);
    EXPECT_EQ(a->alt_geom, 29900);
    // Neither an altitude nor a difference is in this message. It must not bring back 29750, whose
    // newer input dates from T0 + 2000, over the direct report of T0 + 3000.
    ModesMessage nothing_new = df17(addr, T0 + 3500);
    trackApplyMessage(&nothing_new);
    EXPECT_EQ(a->alt_geom, 29900);
}

// The number 30000 stays in the record after its validity ends. If the derivation looked at the
// value alone, the new difference would turn a 72 s old altitude into a fresh-looking 30100.
TEST_F(TrackTest, ExpiredBarometricAltitudeIsNotRevived) {
    const uint32_t addr = 0x400008;
    Aircraft* a = reliableAircraft(addr, T0);
    ModesMessage alt = df17(addr, T0);
    alt.alt_baro_valid = 1;
    alt.alt_baro = 30000;
    trackApplyMessage(&alt);
    trackPeriodicWork(T0 + 71000);  // the altitude expires
    ASSERT_EQ(a->alt_baro_valid.source, DS_INVALID);
    ModesMessage vel = df17(addr, T0 + 72000);
    vel.geom_delta_valid = 1;
    vel.geom_delta = 100;
    trackApplyMessage(&vel);
    EXPECT_FALSE(trackDataValid(a->alt_geom_valid, T0 + 72000));
}

// Unreliable aircraft go once they have been silent for more than 60 s, reliable ones after more
// than 300 s. The pass at T0 + 60001 does nothing, because it comes 1 ms after the previous one;
// removal waits for T0 + 61000.
TEST_F(TrackTest, PeriodicRemovalAndCounters) {
    // one message only, never reliable
    apply(df4(0x000001, T0));
    // two messages, never reliable
    apply(df4(0x000002, T0));
    apply(df4(0x000002, T0));
    // reliable
    reliableAircraft(0x000003, T0);

    trackPeriodicWork(T0 + 60000);
    EXPECT_EQ(track_count(), 3u) << "60 s is still kept";
    trackPeriodicWork(T0 + 60001);
    EXPECT_EQ(track_count(), 3u) << "at most one pass per second";
    trackPeriodicWork(T0 + 61000);
    EXPECT_EQ(track_count(), 1u);
    EXPECT_NE(track_find(0x000003), nullptr);
    EXPECT_EQ(track_find(0x000001), nullptr);
    // Only the first address was heard just once, while both removed aircraft were unreliable,
    // hence 1 and 2. Removing the reliable one later must leave the second counter alone.
    EXPECT_EQ(stats_current().single_message_aircraft, 1u);
    EXPECT_EQ(stats_current().tracks_unreliable, 2u);

    trackPeriodicWork(T0 + 300000);
    EXPECT_EQ(track_count(), 1u);
    trackPeriodicWork(T0 + 301000);
    EXPECT_EQ(track_count(), 0u);
    EXPECT_EQ(stats_current().tracks_unreliable, 2u);
    EXPECT_EQ(track_head(), nullptr);
}

// The squawk from T0 expires at T0 + 70000, and the passes fall on either side of that moment,
// exactly a second apart so that the second one is not skipped. The airspeed is ten seconds
// younger and survives.
TEST_F(TrackTest, PeriodicExpiryOfFields) {
    const uint32_t addr = 0x400009;
    Aircraft* a = reliableAircraft(addr, T0);
    ModesMessage mm = df17(addr, T0);
    mm.squawk_valid = 1;
    mm.squawk = 0x1000;
    trackApplyMessage(&mm);
    ModesMessage later = df17(addr, T0 + 10000);
    later.ias_valid = 1;
    later.ias = 200;
    trackApplyMessage(&later);

    trackPeriodicWork(T0 + 69999);
    EXPECT_EQ(a->squawk_valid.source, DS_ADSB);
    trackPeriodicWork(T0 + 70999);
    EXPECT_EQ(a->squawk_valid.source, DS_INVALID) << "expired 70 s after its update";
    EXPECT_EQ(a->ias_valid.source, DS_ADSB);
    // Code that reads a field must therefore check its validity first; the value alone does not
    // show that it has expired.
    EXPECT_EQ(a->squawk, 0x1000u) << "the value stays, only its validity goes";
}

// The periodic pass looks at a record's validities only once one may have expired. After
// every pass of four minutes, one a second, no field may be left valid past its expiry
// and none may be ended before it: fields set at different times, fields set after the
// pass last looked (when nothing was valid), a derived altitude, and a clock stepped
// back an hour in the middle.
TEST_F(TrackTest, EveryPeriodicPassEndsExactlyTheExpiredFields) {
    const uint32_t addr = 0x40000C;
    reliableAircraft(addr, T0);
    struct Step {
        uint64_t at;  // ms after T0
        std::function<void(ModesMessage&)> set;
    };
    const std::vector<Step> steps = {
        {1500, [](ModesMessage& m) { m.squawk_valid = 1; m.squawk = 0x7000; }},
        {3000, [](ModesMessage& m) { m.alt_baro_valid = 1; m.alt_baro = 12000; }},
        {9000, [](ModesMessage& m) { m.geom_delta_valid = 1; m.geom_delta = 300; }},
        {30500, [](ModesMessage& m) { m.callsign_valid = 1; std::memcpy(m.callsign, "ABC123  ", 8); }},
        {52000, [](ModesMessage& m) { m.alt_baro_valid = 1; m.alt_baro = 12100; }},
        {150000, [](ModesMessage& m) { m.ias_valid = 1; m.ias = 250; }},
        {151000, [](ModesMessage& m) { m.squawk_valid = 1; m.squawk = 0x1200; }},
    };
    uint64_t shift = 0;  // the clock is set back this much from 120 s on
    size_t next = 0;
    int ended = 0;
    for (uint64_t t = 1000; t <= 240000; t += 1000) {
        if (t == 120000) shift = 3600000;
        // Sends the messages due before this pass, so a field set at 1500 is first seen by the
        // pass at 2000. Message times are shifted back together with the clock.
        for (; next < steps.size() && steps[next].at < t; ++next) {
            ModesMessage mm = df17(addr, T0 + steps[next].at - shift);
            steps[next].set(mm);
            trackApplyMessage(&mm);
        }
        const uint64_t now = T0 + t - shift;
        Aircraft* a = const_cast<Aircraft*>(track_find(addr));
        ASSERT_NE(a, nullptr);
        // The sources are noted before the pass and compared by position after it, which relies on
        // trackForEachValidity visiting the fields in the same order both times.
        std::vector<DataSource> before;
        trackForEachValidity(a, [&](DataValidity& v) { before.push_back(v.source); });
        trackPeriodicWork(now);
        size_t i = 0;
        trackForEachValidity(a, [&](DataValidity& v) {
            const DataSource was = before[i++];
            // A field that was already invalid says nothing about this pass, and counting it again
            // would inflate `ended`.
            if (was == DS_INVALID) return;
            if (now >= v.expires) {
                EXPECT_EQ(v.source, DS_INVALID) << "left valid past its expiry at +" << t;
                ++ended;
            } else {
                EXPECT_EQ(v.source, was) << "ended early at +" << t;
            }
        });
        // The squawk set at 1.5 s expired at 71.5 s, while the callsign set at 30.5 s lasts until
        // 100.5 s and must still be valid at 100 s.
        if (t == 75000) {
            EXPECT_EQ(a->squawk_valid.source, DS_INVALID);
        }
        if (t == 100000) {
            EXPECT_EQ(a->callsign_valid.source, DS_ADSB);
        }
    }
    // Guards against a run in which nothing expired. The squawk, difference, derived altitude and
    // callsign end before the clock step; the airspeed and second squawk end after it, at 220 s
    // and 221 s. The last barometric altitude would have ended at 122 s, but the step at 120 s
    // puts its expiry an hour ahead.
    EXPECT_GE(ended, 6);
}

// With unsigned times, "now minus last seen" would wrap to a huge age once the clock goes back,
// and the whole table would look long silent. The aircraft must stay.
TEST_F(TrackTest, ClockSteppedBackKeepsTheTable) {
    reliableAircraft(0x00000A, T0);
    trackPeriodicWork(T0 + 1000);
    // The wall clock is set back an hour: the aircraft look as if seen in the future.
    trackPeriodicWork(T0 - 3600000);
    EXPECT_EQ(track_count(), 1u);
    // and housekeeping goes on from the new time rather than waiting an hour
    apply(df4(0x00000B, T0 - 3600000));
    // 62 s after the new aircraft was heard, but still almost an hour before the earlier pass. If
    // the next pass were still tied to the old clock, this one would be skipped and the aircraft
    // would remain.
    trackPeriodicWork(T0 - 3600000 + 62000);
    EXPECT_EQ(track_find(0x00000B), nullptr);
}

// Position in the list depends on when the record was created, not on when the aircraft was last
// heard: 0x100002 and 0x100005 get newer messages but keep their places. Taking records out of the
// middle and the ends must leave the others linked and findable.
TEST_F(TrackTest, ListIsNewestFirstAndLookupSurvivesRemoval) {
    for (uint32_t i = 1; i <= 6; ++i) apply(df4(0x100000 + i, T0 + i));
    // make 2 and 5 reliable so they survive the 60-s removal
    for (uint32_t keep : {0x100002u, 0x100005u}) {
        apply(df17(keep, T0 + 10));
        apply(df17(keep, T0 + 11));
    }
    std::vector<uint32_t> order;
    track_forEach([&](const Aircraft& a) { order.push_back(a.addr); });
    EXPECT_EQ(order, (std::vector<uint32_t>{0x100006, 0x100005, 0x100004, 0x100003, 0x100002, 0x100001}));

    trackPeriodicWork(T0 + 61000);
    order.clear();
    track_forEach([&](const Aircraft& a) { order.push_back(a.addr); });
    EXPECT_EQ(order, (std::vector<uint32_t>{0x100005, 0x100002}));
    EXPECT_EQ(track_find(0x100003), nullptr);
    ASSERT_NE(track_find(0x100002), nullptr);
    EXPECT_EQ(track_find(0x100002)->addr, 0x100002u);

    // a removed address comes back as a new aircraft at the head
    apply(df4(0x100003, T0 + 62000));
    EXPECT_EQ(track_head()->addr, 0x100003u);
    EXPECT_EQ(track_head()->messages, 1);
    // Six at the start and one for the return: an address that was removed counts as a unique
    // aircraft again.
    EXPECT_EQ(stats_current().unique_aircraft, 7u);
}

// The index at the sizes a busy site reaches: 10,000 aircraft, half removed, their
// records taken again by new addresses, then grown past the next table size. Addresses
// come in runs one apart and 2^k apart and include non-ICAO ones, so many share their
// home slot or the tag bits of their hash.
TEST_F(TrackTest, LookupAtTenThousandAircraftThroughRemovalReuseAndGrowth) {
    // Above the 15,000 aircraft reached at the end, so records leave only through the periodic
    // pass. The zero eviction count at the end confirms it.
    modesSettings().max_aircraft = 20000;
    std::vector<uint32_t> addrs;
    for (uint32_t i = 0; i < 4000; ++i) addrs.push_back(0x400000 + i);
    for (uint32_t i = 0; i < 3000; ++i) addrs.push_back(0x010000 + (i << 8));
    for (uint32_t i = 0; i < 3000; ++i) addrs.push_back(MODES_NON_ICAO_ADDRESS | (0x800000 + i * 4096 + i));
    // The altitude is computed from the address, so a lookup that returns another aircraft's
    // record will usually show a wrong altitude too. For 0x400000 it is 34304.
    auto altOf = [](uint32_t addr) { return static_cast<int>(addr % 40000); };
    auto squitter = [&](uint32_t addr, uint64_t now) {
        ModesMessage mm = df17(addr, now);
        mm.alt_baro_valid = 1;
        mm.alt_baro = altOf(addr);
        mm.callsign_valid = 1;
        std::memcpy(mm.callsign, "TEST1234", 8);
        return mm;
    };
    // Even positions reliable (two squitters); odd ones heard once and dropped after a minute.
    for (size_t i = 0; i < addrs.size(); ++i) {
        apply(squitter(addrs[i], T0 + 1));
        if (i % 2 == 0) apply(squitter(addrs[i], T0 + 2));
    }
    ASSERT_EQ(track_count(), 10000u);
    // Checks the table from both directions: every expected address is found with its own data,
    // removed ones are not, and each record on the list is the very one the index returns. The
    // counts then rule out extra records on the list.
    auto checkTable = [&](const std::vector<uint32_t>& present, const std::vector<uint32_t>& absent) {
        for (uint32_t addr : present) {
            const Aircraft* a = track_find(addr);
            ASSERT_NE(a, nullptr) << std::hex << addr;
            EXPECT_EQ(a->addr, addr);
            EXPECT_EQ(a->alt_baro, altOf(addr)) << std::hex << addr;
        }
        for (uint32_t addr : absent) EXPECT_EQ(track_find(addr), nullptr) << std::hex << addr;
        // The list and the index hold the same records.
        size_t listed = 0;
        for (const Aircraft* a = track_head(); a; a = a->next, ++listed) EXPECT_EQ(track_find(a->addr), a);
        EXPECT_EQ(listed, present.size());
        EXPECT_EQ(track_count(), present.size());
    };
    std::vector<uint32_t> even, odd;
    for (size_t i = 0; i < addrs.size(); ++i) (i % 2 ? odd : even).push_back(addrs[i]);
    // The absent addresses are near misses: one before and one after the first run, the next step
    // of the second, and a present address with the non-ICAO flag added, which must count as a
    // different key.
    checkTable(addrs, {0x3FFFFF, 0x400000 + 4000, 0x010000 + (3000 << 8), MODES_NON_ICAO_ADDRESS | 0x400000});

    trackPeriodicWork(T0 + 61000);
    checkTable(even, odd);

    // New addresses take the cleared records: nothing of the old aircraft shows.
    std::vector<uint32_t> fresh;
    for (uint32_t i = 0; i < 5000; ++i) fresh.push_back(0xA00000 + i * 3);
    for (uint32_t addr : fresh) {
        ModesMessage mm = df4(addr, T0 + 62000);
        mm.alt_baro_valid = 1;
        mm.alt_baro = altOf(addr);
        const Aircraft* a = apply(mm);
        // A DF4 is dropped for a new aircraft, so the record should show a message count and
        // nothing else. Any altitude, callsign or version found here would be left over from the
        // aircraft that held the record before.
        EXPECT_EQ(a, nullptr);  // not reliable yet, but kept
        const Aircraft* rec = track_find(addr);
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(rec->messages, 1);
        EXPECT_EQ(rec->reliable, 0);
        EXPECT_EQ(rec->alt_baro_valid.source, DS_INVALID);
        EXPECT_EQ(rec->callsign_valid.source, DS_INVALID);
        EXPECT_EQ(rec->callsign[0], '\0');
        EXPECT_EQ(rec->adsb_version, -1);
    }
    for (uint32_t addr : fresh) {
        for (int i = 0; i < 2; ++i) apply(squitter(addr, T0 + 62001 + i));
    }
    std::vector<uint32_t> all = even;
    all.insert(all.end(), fresh.begin(), fresh.end());
    checkTable(all, odd);

    // Past 12,288 aircraft the index doubles; everything is still found.
    for (uint32_t i = 0; i < 5000; ++i) {
        const uint32_t addr = 0xC00000 + (i << 4);
        apply(squitter(addr, T0 + 63000));
        apply(squitter(addr, T0 + 63001));
        all.push_back(addr);
    }
    checkTable(all, odd);
    EXPECT_EQ(track_tableStats().evicted, 0u);
}

// Four replies in a pass are enough for a match and three are not. When two aircraft share the
// squawk, both get the hit and the match entry holds 0xFFFFFFFF in place of one address; 0 means
// that nothing matched.
TEST_F(TrackTest, ModeACMatchingSharedSquawk) {
    Aircraft* a = reliableAircraft(0x700001, T0);
    Aircraft* b = reliableAircraft(0x700002, T0);
    Aircraft* c = reliableAircraft(0x700003, T0);
    for (auto [addr, code] : {std::pair{0x700001u, 0x1234u}, {0x700002u, 0x1234u}, {0x700003u, 0x4321u}}) {
        ModesMessage mm = df17(addr, T0 + 1);
        mm.squawk_valid = 1;
        mm.squawk = code;
        trackApplyMessage(&mm);
    }
    for (int i = 0; i < 4; ++i) apply(modeAC(0x1234, T0 + 100 + i));
    for (int i = 0; i < 3; ++i) apply(modeAC(0x4321, T0 + 100 + i));
    trackPeriodicWork(T0 + 1000);

    const TrackModeAC& t = track_modeAC();
    EXPECT_EQ(t.match[trackModeAIndex(0x1234)], 0xFFFFFFFFu);
    EXPECT_EQ(a->modeA_hit, 1);
    EXPECT_EQ(b->modeA_hit, 1);
    EXPECT_EQ(c->modeA_hit, 0) << "three replies are not enough";
    EXPECT_EQ(t.match[trackModeAIndex(0x4321)], 0u);
    EXPECT_EQ(t.age[trackModeAIndex(0x1234)], 10u);
    EXPECT_EQ(t.lastcount[trackModeAIndex(0x1234)], 4u);
}

// Altitude 12040 lies in band (12040 + 49) / 100 = 120. The replies carry the code for 121, so the
// hit shows that a neighbouring band counts too. With one candidate, the match entry holds that
// aircraft's address.
TEST_F(TrackTest, ModeCMatchingByAltitudeBand) {
    Aircraft* a = reliableAircraft(0x700010, T0);
    ModesMessage mm = df17(0x700010, T0 + 1);
    mm.alt_baro_valid = 1;
    mm.alt_baro = 12040;  // band 120, neighbours 119 and 121
    trackApplyMessage(&mm);
    const unsigned code = modeAFromModeC(121);
    ASSERT_NE(code, 0u);
    for (int i = 0; i < 5; ++i) apply(modeAC(code, T0 + 100 + i));
    trackPeriodicWork(T0 + 1000);
    EXPECT_EQ(a->modeC_hit, 1);
    EXPECT_EQ(a->modeA_hit, 0);
    EXPECT_EQ(track_modeAC().match[trackModeAIndex(code)], 0x700010u);
}

// The four replies are recent and enough for a match, as in the shared squawk test. What prevents
// it is the aircraft, silent for 6001 ms when the pass runs.
TEST_F(TrackTest, ModeACMatchingIgnoresAircraftNotSeenRecently) {
    Aircraft* a = reliableAircraft(0x700020, T0);
    ModesMessage mm = df17(0x700020, T0);
    mm.squawk_valid = 1;
    mm.squawk = 0x2000;
    trackApplyMessage(&mm);
    for (int i = 0; i < 4; ++i) apply(modeAC(0x2000, T0 + 5500 + i));
    trackPeriodicWork(T0 + 5001 + 1000);
    EXPECT_EQ(a->modeA_hit, 0);
    EXPECT_EQ(track_modeAC().match[trackModeAIndex(0x2000)], 0u);
}

// The count is kept while no new replies arrive, and the age rises by one per pass, up to 15. The
// pass after that clears count, age and lastcount together, so a code heard again later starts
// from nothing.
TEST_F(TrackTest, ModeACAgeing) {
    const unsigned idx = trackModeAIndex(0x3000);
    for (int i = 0; i < 4; ++i) apply(modeAC(0x3000, T0));
    uint64_t now = T0 + 1000;
    trackPeriodicWork(now);
    EXPECT_EQ(track_modeAC().age[idx], 0u) << "busy but unmatched";
    for (int pass = 1; pass <= 15; ++pass) {
        now += 1000;
        trackPeriodicWork(now);
        EXPECT_EQ(track_modeAC().age[idx], static_cast<unsigned>(pass));
        EXPECT_EQ(track_modeAC().count[idx], 4u);
    }
    now += 1000;
    trackPeriodicWork(now);
    EXPECT_EQ(track_modeAC().count[idx], 0u) << "forgotten after 15 quiet passes";
    EXPECT_EQ(track_modeAC().age[idx], 0u);
    EXPECT_EQ(track_modeAC().lastcount[idx], 0u);
}

namespace {
struct Seen {
    int calls = 0;
    int with_aircraft = 0;
    uint32_t last_addr = 0;
};
// Global because the handler below is a plain function with no place to carry state. The test that
// uses it resets it first.
Seen g_seen;
void recordOutput(const ModesMessage& mm, const Aircraft* a) {
    g_seen.calls++;
    if (a) g_seen.with_aircraft++;
    g_seen.last_addr = mm.addr;
}
}  // namespace

// Handing on does not depend on merging: all three messages reach the handler, and the two without
// an aircraft, the Mode A/C reply and the dropped DF4, arrive with a null pointer. An output
// handler must therefore cope with null.
TEST_F(TrackTest, UseMessageCountsAndHandsOn) {
    g_seen = Seen{};
    track_setOutputHandler(recordOutput);
    ModesMessage es = df17(0x400010, T0);
    modesUseMessage(&es);
    ModesMessage ac = modeAC(0x1200, T0);
    modesUseMessage(&ac);
    ModesMessage s = df4(0x400011, T0);
    modesUseMessage(&s);  // dropped by the reliability rule, still handed on

    const ReceiverStats& st = stats_current();
    EXPECT_EQ(st.messages_total, 3u);
    EXPECT_EQ(st.messages_by_df[17], 1u);
    EXPECT_EQ(st.messages_by_df[4], 1u);
    EXPECT_EQ(g_seen.calls, 3);
    EXPECT_EQ(g_seen.with_aircraft, 1);
    EXPECT_EQ(g_seen.last_addr, 0x400011u);
    EXPECT_EQ(track_now(), T0);
}

namespace {
// Returns the addresses in list order and checks on the way that the index agrees with each entry.
// EXPECT is used because the ASSERT macros need a function returning void.
std::vector<uint32_t> tableAddresses() {
    std::vector<uint32_t> v;
    for (const Aircraft* a = track_head(); a; a = a->next) {
        EXPECT_EQ(track_find(a->addr), a);
        v.push_back(a->addr);
    }
    return v;
}
}  // namespace

// A full table gives up the aircraft not yet reliable that was heard least recently
// (a message dropped by the reliability rule still counts as hearing it); with only
// reliable aircraft left, the new address is dropped.
TEST_F(TrackTest, FullTableReplacesTheLeastRecentlyHeardUnreliableAircraft) {
    modesSettings().max_aircraft = 3;
    const uint32_t A = 0x100001, B = 0x100002, C = 0x100003, D = 0x100004, E = 0x100005, F = 0x100006;
    ASSERT_TRUE(reliableAircraft(A, T0)->reliable);
    ASSERT_NE(apply(df11(B, T0 + 1000)), nullptr);
    ASSERT_NE(apply(df11(C, T0 + 2000)), nullptr);
    // Without this message B would be the oldest at T0 + 1000 and the next to go. Hearing it at T0
    // + 3000 leaves C, last heard at T0 + 2000, as the one D replaces.
    EXPECT_EQ(apply(df4(B, T0 + 3000)), nullptr);  // dropped, but B was heard

    Aircraft* d = apply(df11(D, T0 + 4000));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->addr, D);
    EXPECT_EQ(tableAddresses(), (std::vector<uint32_t>{D, B, A}));
    EXPECT_EQ(track_tableStats().evicted, 1u);
    EXPECT_EQ(stats_current().tracks_unreliable, 1u);
    EXPECT_EQ(stats_current().single_message_aircraft, 1u);

    ASSERT_NE(apply(df11(E, T0 + 5000)), nullptr);
    EXPECT_EQ(tableAddresses(), (std::vector<uint32_t>{E, D, A}));
    EXPECT_EQ(track_tableStats().evicted, 2u);

    // Two more DF11s bring D and E to three, which makes them reliable. With A that fills the
    // table with aircraft that may not be replaced, so F is turned away even when it sends a DF17.
    for (uint32_t addr : {D, E})
        for (int i = 0; i < 2; ++i) apply(df11(addr, T0 + 6000));
    EXPECT_TRUE(track_find(D)->reliable && track_find(E)->reliable);
    const uint64_t unique = stats_current().unique_aircraft;
    EXPECT_EQ(apply(df11(F, T0 + 7000)), nullptr);
    EXPECT_EQ(apply(df17(F, T0 + 7100)), nullptr);
    EXPECT_EQ(track_find(F), nullptr);
    EXPECT_EQ(track_count(), 3u);
    EXPECT_EQ(track_tableStats().dropped, 2u);
    EXPECT_EQ(track_tableStats().evicted, 2u);
    EXPECT_EQ(stats_current().unique_aircraft, unique);
    // Known aircraft keep being merged while new ones are turned away.
    EXPECT_EQ(apply(df17(A, T0 + 7200)), track_find(A));

    // Removal by the periodic work keeps both lists whole: D goes silent and leaves,
    // then F finds room.
    for (uint32_t addr : {A, E}) apply(df11(addr, T0 + 300000));
    trackPeriodicWork(T0 + 306500);
    EXPECT_EQ(tableAddresses(), (std::vector<uint32_t>{E, A}));
    ASSERT_NE(apply(df11(F, T0 + 306600)), nullptr);
    EXPECT_EQ(tableAddresses(), (std::vector<uint32_t>{F, E, A}));
}

// A flood of distinct addresses (all-call replies, each merged because the reply itself
// is reliable) keeps the table at its bound and never touches the reliable aircraft.
TEST_F(TrackTest, FloodOfNewAddressesStaysWithinTheBound) {
    modesSettings().max_aircraft = 50;
    for (uint32_t i = 0; i < 10; ++i) reliableAircraft(0x300000 + i, T0);
    for (uint32_t i = 0; i < 5000; ++i) {
        ModesMessage mm = df11(0x400000 + i, T0 + 1000 + i);
        ASSERT_NE(trackApplyMessage(&mm), nullptr) << i;
        ASSERT_LE(track_count(), 50u);
    }
    EXPECT_EQ(track_count(), 50u);
    for (uint32_t i = 0; i < 10; ++i) EXPECT_NE(track_find(0x300000 + i), nullptr);
    for (uint32_t i = 4960; i < 5000; ++i) EXPECT_NE(track_find(0x400000 + i), nullptr);  // the newest stay
    EXPECT_EQ(track_tableStats().evicted, 5000u - 40u);
    EXPECT_EQ(track_tableStats().dropped, 0u);
}

// One log line a minute at most, on the messages' own clock, with what was counted
// since the previous line; the periodic work reports what is left once the flood stops.
TEST_F(TrackTest, FullTableIsReportedOnceAMinuteAtMost) {
    // With one place, held by a reliable aircraft, every new address is a drop and none is a
    // replacement, so the expected counts follow directly from the steps. The last pass, at T0 +
    // 250000, comes before the 300 s limit that would free the place.
    modesSettings().max_aircraft = 1;
    reliableAircraft(0x100001, T0);
    uint32_t next = 0x200000;
    auto drops = [&](int n, uint64_t at) {
        for (int i = 0; i < n; ++i) {
            ModesMessage mm = df11(next++, at);
            modesUseMessage(&mm);
        }
    };
    // The steps share one running count and build on each other. The line at T0 + 1000 starts the
    // minute; the 100 held back and the one at T0 + 61000 make 101. That line starts the next
    // minute, so a pass at T0 + 120000 is a second early and the one at T0 + 121000 reports the
    // remaining 5.
    const struct {
        const char* what;
        std::function<void()> run;
        const char* line;  // nullptr: no line
    } steps[] = {
        {"first drop", [&] { drops(1, T0 + 1000); }, "1 new addresses dropped, 0 unreliable aircraft replaced"},
        {"within the minute", [&] { drops(100, T0 + 59000); }, nullptr},
        {"a minute later", [&] { drops(1, T0 + 61000); }, "101 new addresses dropped"},
        {"held back", [&] { drops(5, T0 + 62000); }, nullptr},
        {"periodic work, too early", [&] { trackPeriodicWork(T0 + 120000); }, nullptr},
        {"periodic work", [&] { trackPeriodicWork(T0 + 121000); }, "5 new addresses dropped"},
        {"nothing new", [&] { trackPeriodicWork(T0 + 250000); }, nullptr},
    };
    for (const auto& s : steps) {
        testing::internal::CaptureStderr();
        s.run();
        const std::string err = testing::internal::GetCapturedStderr();
        size_t lines = 0;
        // Counts the log lines and not just their presence, so a step that prints twice fails as
        // well.
        for (size_t p = err.find("Aircraft table full (max_aircraft=1): "); p != std::string::npos;
             p = err.find("Aircraft table full", p + 1))
            ++lines;
        EXPECT_EQ(lines, s.line ? 1u : 0u) << s.what << ": " << err;
        if (s.line) {
            EXPECT_NE(err.find(s.line), std::string::npos) << s.what << ": " << err;
        }
    }
    // 1 + 100 + 1 + 5: the total keeps running, and writing a line resets only the part not yet
    // reported.
    EXPECT_EQ(track_tableStats().dropped, 107u);
}
