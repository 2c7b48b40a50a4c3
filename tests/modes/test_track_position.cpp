// Position updates through the tracker: global pairs, relative decoding against the
// aircraft or the receiver, the range and speed checks, each path with its counter;
// and the integrity, speed-check and distance helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "cpr_encode.h"
#include "modes/position.h"
#include "track_fixture.h"

using namespace tracktest;

namespace {

// Spans one degree on the same 6371000 m sphere the distance helper uses, about 111194.93 m, so an
// offset of d metres divided by it yields d metres again. It holds for latitude offsets alone,
// because a degree of longitude shrinks with the cosine of the latitude; the tests therefore move
// aircraft north and keep the longitude.
constexpr double kMetresPerDegree = 6371000 * M_PI / 180;  // along a meridian

// Tests build reports here, feed them to trackApplyMessage, then look at three results: the decode
// fields written back into the message, the Aircraft record and the CPR counters. The first report
// for an address has no partner, so it usually leaves a count in cpr_local_skipped that later
// expectations must include.
class PositionTest : public TrackTest {
protected:
    // A DF17 position report of a known place (airborne type 11 or surface type 7).
    static ModesMessage report(uint32_t addr, uint64_t now, double lat, double lon, int odd, bool surface = false,
                               DataSource source = DS_ADSB) {
        ModesMessage mm = df17(addr, now);
        mm.source = source;
        // The type code also selects the integrity values: type 11 is what leads to NIC 8 and 186
        // m in GlobalAirbornePair.
        mm.metype = surface ? 7 : 11;
        mm.cpr_valid = 1;
        mm.cpr_odd = odd;
        mm.cpr_type = surface ? CPRTYPE_SURFACE : CPRTYPE_AIRBORNE;
        // Surface positions are encoded over 90 degrees instead of 360, which makes them finer but
        // leaves the quadrant open. That is why surface pairs need a nearby reference and airborne
        // pairs do not.
        const cprtest::Cpr c = cprtest::encode(lat, lon, odd, surface ? 90 : 360);
        mm.cpr_lat = static_cast<unsigned>(c.lat);
        mm.cpr_lon = static_cast<unsigned>(c.lon);
        return mm;
    }
    // Changes the process-wide settings. The default maximum range of 666720 m (360 NM) keeps
    // range checks on global positions but leaves no room for receiver-relative decoding, so tests
    // that want the latter must pass a smaller value.
    static void setReceiver(double lat, double lon, double max_range = 666720) {
        ModesSettings& s = modesSettings();
        s.station_lat = lat;
        s.station_lon = lon;
        s.station_valid = 1;
        s.max_range = max_range;
    }
    // Returns a reference to the live counters, so each call sees the effect of the latest
    // message. Loops over cases reset the counters between cases to keep expected values small and
    // absolute.
    static const ReceiverStats& st() { return stats_current(); }
};

}  // namespace

TEST_F(PositionTest, GlobalAirbornePair) {
    const uint32_t addr = 0x4840D6;
    ModesMessage even = report(addr, T0, 52.2572, 3.9194, 0);
    Aircraft* a = trackApplyMessage(&even);
    ASSERT_NE(a, nullptr);
    EXPECT_FALSE(even.cpr_decoded) << "a lone report without any reference gives nothing";
    // With no partner the report falls through to relative decoding, which has neither an own
    // position nor a receiver to start from.
    EXPECT_EQ(st().cpr_local_skipped, 1u);

    ModesMessage odd = report(addr, T0 + 1000, 52.2580, 3.9190, 1);
    ASSERT_EQ(trackApplyMessage(&odd), a);
    ASSERT_TRUE(odd.cpr_decoded);
    EXPECT_FALSE(odd.cpr_relative);
    // The pair must yield the place of the newer, odd report. The two places lie 0.0008 degrees of
    // latitude apart, about 89 m, and the tolerance is about 22 m, so returning the even report's
    // place would fail.
    EXPECT_NEAR(odd.decoded_lat, 52.2580, 0.0002);
    EXPECT_NEAR(odd.decoded_lon, 3.9190, 0.0002);
    EXPECT_EQ(odd.decoded_nic, 8u);
    EXPECT_EQ(odd.decoded_rc, 186u);
    EXPECT_EQ(a->lat, odd.decoded_lat);
    EXPECT_EQ(a->lon, odd.decoded_lon);
    EXPECT_TRUE(trackDataValid(a->position_valid, T0 + 1000));
    EXPECT_EQ(st().cpr_global_ok, 1u);
    EXPECT_EQ(st().cpr_airborne, 2u);
    EXPECT_EQ(st().cpr_surface, 0u);
}

TEST_F(PositionTest, PairTooFarApartDecodesAgainstReceiver) {
    // A maximum range of 300000 m leaves receiver-relative decoding available; with the default
    // range the first report would be skipped instead of decoded.
    setReceiver(52.0, 4.0, 300000);
    const uint32_t addr = 0x4840D7;
    apply(report(addr, T0, 52.3, 4.2, 0));
    EXPECT_EQ(st().cpr_local_ok, 1u) << "the first report decodes against the receiver";
    ModesMessage odd = report(addr, T0 + 11000, 52.32, 4.22, 1);
    Aircraft* a = trackApplyMessage(&odd);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(st().cpr_global_ok, 0u) << "11 s apart: not a pair";
    EXPECT_EQ(st().cpr_local_ok, 2u);
    EXPECT_TRUE(odd.cpr_decoded);
    EXPECT_TRUE(odd.cpr_relative);
    EXPECT_NEAR(a->lat, 52.32, 0.0002);
    EXPECT_NEAR(a->lon, 4.22, 0.0002);
}

TEST_F(PositionTest, PairTooFarApartDecodesAgainstOwnPosition) {
    const uint32_t addr = 0x4840D8;
    ModesMessage e = report(addr, T0, 52.0, 4.0, 0);
    trackApplyMessage(&e);
    ModesMessage o = report(addr, T0 + 1000, 52.0, 4.0, 1);
    Aircraft* a = trackApplyMessage(&o);
    ASSERT_EQ(st().cpr_global_ok, 1u);
    // The odd partner is now 11 s old, past the 10 s pairing limit, and no receiver is set, so the
    // aircraft's own position is the one reference left. The move of roughly 1.3 km passes both
    // the range and the speed check.
    ModesMessage later = report(addr, T0 + 12000, 52.01, 4.01, 0);
    trackApplyMessage(&later);
    EXPECT_EQ(st().cpr_global_ok, 1u);
    EXPECT_EQ(st().cpr_local_ok, 1u);
    EXPECT_TRUE(later.cpr_relative);
    EXPECT_NEAR(a->lat, 52.01, 0.0002);
    // A relative decode refreshes the position's time just as a global one does.
    EXPECT_EQ(a->position_valid.updated, T0 + 12000);
}

TEST_F(PositionTest, GlobalDecodeBeyondMaximumRangeClearsEverything) {
    setReceiver(52.0, 4.0);
    const uint32_t addr = 0x4840D9;
    // 400 NM is 740800 m, beyond the 666720 m maximum, and puts the aircraft near 58.66 degrees
    // north. The pair itself decodes properly, so the range check alone rejects it.
    const double far_lat = 52.0 + 400 * 1852 / kMetresPerDegree;  // 400 NM north
    ModesMessage e = report(addr, T0, far_lat, 4.0, 0);
    trackApplyMessage(&e);
    ModesMessage o = report(addr, T0 + 1000, far_lat, 4.0, 1);
    Aircraft* a = trackApplyMessage(&o);
    ASSERT_NE(a, nullptr);
    EXPECT_FALSE(o.cpr_decoded);
    // One rejection raises two counters: the specific reason and the general cpr_global_bad.
    EXPECT_EQ(st().cpr_global_range, 1u);
    EXPECT_EQ(st().cpr_global_bad, 1u);
    EXPECT_EQ(st().cpr_global_ok, 0u);
    // Both halves are dropped together with the position, so the next report cannot pair with
    // either of them and decoding starts afresh.
    EXPECT_EQ(a->cpr_odd_valid.source, DS_INVALID);
    EXPECT_EQ(a->cpr_even_valid.source, DS_INVALID);
    EXPECT_EQ(a->position_valid.source, DS_INVALID);
}

TEST_F(PositionTest, GlobalBadDataClearsEverything) {
    const uint32_t addr = 0x4840DA;
    // First a good position, so the clearing is visible.
    ModesMessage e = report(addr, T0, 10.0, 10.0, 0);
    trackApplyMessage(&e);
    ModesMessage o = report(addr, T0 + 1000, 10.0, 10.0, 1);
    Aircraft* a = trackApplyMessage(&o);
    ASSERT_TRUE(trackDataValid(a->position_valid, T0 + 1000));
    // A pair whose zone index gives 120 degrees of latitude.
    // (more than 10 s after the good pair, so the two bad reports pair only with each other)
    ModesMessage be = report(addr, T0 + 20000, 0, 0, 0);
    be.cpr_lat = 0;
    be.cpr_lon = 0;
    ModesMessage bo = report(addr, T0 + 20500, 0, 0, 1);
    // With the even latitude at 0, 60 * 87381 / 131072 is just under 40, so the zone index rounds
    // to -40. Modulo 60 that is 20, and 20 even zones of 6 degrees give 120 degrees, which is no
    // latitude.
    bo.cpr_lat = 87381;
    bo.cpr_lon = 0;
    trackApplyMessage(&be);
    // The even report alone does no harm. Its zero fraction can only mean a multiple of 6 degrees,
    // and the nearest to 10 is 12, over 200 km away, so the relative decode is refused and the old
    // position stands until the pair is complete.
    EXPECT_EQ(st().cpr_global_bad, 0u);
    ASSERT_TRUE(trackDataValid(a->position_valid, T0 + 20000));
    trackApplyMessage(&bo);
    EXPECT_EQ(st().cpr_global_bad, 1u);
    EXPECT_EQ(a->position_valid.source, DS_INVALID);
    EXPECT_EQ(a->cpr_odd_valid.source, DS_INVALID);
    EXPECT_EQ(a->cpr_even_valid.source, DS_INVALID);
}

TEST_F(PositionTest, ImpossibleJumpFailsSpeedChecks) {
    const uint32_t addr = 0x4840DB;
    // 45 km is chosen to stay under the 50 km limit on decoding relative to the aircraft's own
    // position. A larger jump would be refused by the range check and the speed check would not be
    // reached.
    const double q_lat = 50.0 + 45000 / kMetresPerDegree;  // 45 km north of P
    apply(report(addr, T0, 50.0, 8.0, 0));
    ModesMessage p = report(addr, T0 + 1000, 50.0, 8.0, 1);
    Aircraft* a = trackApplyMessage(&p);
    ModesMessage gs = df17(addr, T0 + 1500);
    gs.gs_valid = 1;
    // 100 kt is raised to the 200 kt minimum, 102.9 m/s. From P at T0 + 1000 to T0 + 12000 is 11
    // s, plus one second of allowance and 500 m, which permits about 1735 m against the 45000 m
    // claimed.
    gs.gs_v0 = 100;
    trackApplyMessage(&gs);
    ASSERT_EQ(st().cpr_global_ok, 1u);

    ModesMessage q1 = report(addr, T0 + 12000, q_lat, 8.0, 0);  // no pair: relative to P
    trackApplyMessage(&q1);
    EXPECT_EQ(st().cpr_local_speed, 1u);
    // A refused relative decode counts under its reason and again as skipped.
    EXPECT_EQ(st().cpr_local_skipped, 2u);  // with the very first lone report
    EXPECT_NEAR(a->lat, 50.0, 0.0002) << "a failed relative decode keeps the position";
    EXPECT_TRUE(trackDataValid(a->position_valid, T0 + 12000));

    // Although q1 gave no position, its raw CPR half was kept, so q2 one second later can pair
    // with it.
    ModesMessage q2 = report(addr, T0 + 13000, q_lat, 8.0, 1);  // pair at Q
    trackApplyMessage(&q2);
    EXPECT_EQ(st().cpr_global_speed, 1u);
    EXPECT_EQ(st().cpr_global_bad, 1u);
    // A failed global decode discards the held position, unlike the failed relative one above. Two
    // reports agreeing on a different place cast doubt on the old position as well.
    EXPECT_EQ(a->position_valid.source, DS_INVALID);
    EXPECT_EQ(a->cpr_odd_valid.source, DS_INVALID);
}

// Runs the same jump as ImpossibleJumpFailsSpeedChecks with DS_MLAT on each report. The source
// must match on both halves, or they would not pair at all.
TEST_F(PositionTest, MultilaterationSkipsOnlyTheGlobalSpeedCheck) {
    const uint32_t addr = 0x4840DC;
    const double q_lat = 50.0 + 45000 / kMetresPerDegree;
    apply(report(addr, T0, 50.0, 8.0, 0, false, DS_MLAT));
    ModesMessage p = report(addr, T0 + 1000, 50.0, 8.0, 1, false, DS_MLAT);
    Aircraft* a = trackApplyMessage(&p);
    ASSERT_EQ(st().cpr_global_ok, 1u);

    ModesMessage q1 = report(addr, T0 + 12000, q_lat, 8.0, 0, false, DS_MLAT);
    trackApplyMessage(&q1);
    EXPECT_EQ(st().cpr_local_speed, 1u) << "relative decodes are speed-checked for everyone";
    ModesMessage q2 = report(addr, T0 + 13000, q_lat, 8.0, 1, false, DS_MLAT);
    trackApplyMessage(&q2);
    EXPECT_EQ(st().cpr_global_speed, 0u);
    // The same pair that was rejected for DS_ADSB is accepted here and moves the aircraft 45 km.
    EXPECT_EQ(st().cpr_global_ok, 2u);
    EXPECT_NEAR(a->lat, q_lat, 0.0002);
}

TEST_F(PositionTest, RelativeDecodeBeyond50kmOfOwnPositionIsRefused) {
    const uint32_t addr = 0x4840DD;
    apply(report(addr, T0, 50.0, 8.0, 0));
    ModesMessage p = report(addr, T0 + 1000, 50.0, 8.0, 1);
    Aircraft* a = trackApplyMessage(&p);
    ASSERT_EQ(st().cpr_global_ok, 1u);
    const uint32_t skipped_before = st().cpr_local_skipped;
    // 60 km exceeds the 50 km limit around the own position, and at 11 s after P the report has no
    // partner to decode with globally.
    ModesMessage far = report(addr, T0 + 12000, 50.0 + 60000 / kMetresPerDegree, 8.0, 0);
    trackApplyMessage(&far);
    EXPECT_FALSE(far.cpr_decoded);
    EXPECT_EQ(st().cpr_local_range, 1u);
    EXPECT_EQ(st().cpr_local_skipped, skipped_before + 1);
    EXPECT_NEAR(a->lat, 50.0, 0.0002);
    // The refused report must not refresh the time, or a stale position would be kept alive by
    // reports that do not support it.
    EXPECT_EQ(a->position_valid.updated, T0 + 1000);
}

TEST_F(PositionTest, SurfacePairAgeDependsOnGroundSpeed) {
    // The receiver is about a kilometre from the aircraft and serves to pick the quadrant of the
    // surface pair. It does not make a lone surface report decodable.
    setReceiver(52.30, 4.76, 100000);
    const struct {
        float gs;
        uint64_t gap;
        bool paired;
    } cases[] = {
        {10, 40000, true}, {10, 50000, true}, {10, 51000, false}, {30, 25000, true}, {30, 40000, false},
    };
    uint32_t addr = 0x4850A0;
    for (const auto& c : cases) {
        // A fresh address per case keeps a CPR half or position left by the previous case from
        // taking part in this one.
        ++addr;
        statsReset(&stats_current());
        ModesMessage e = report(addr, T0, 52.3086, 4.7639, 0, true);
        // The speed travels in both reports, so it is already known when the age of the pair is
        // judged. At 10 kt a partner may be 50 s old but not 51 s; at 30 kt 25 s is accepted and
        // 40 s is not.
        e.gs_valid = 1;
        e.gs_v0 = c.gs;
        Aircraft* a = trackApplyMessage(&e);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(st().cpr_local_skipped, 1u) << "a surface report never decodes against the receiver";
        ModesMessage o = report(addr, T0 + c.gap, 52.3087, 4.7640, 1, true);
        o.gs_valid = 1;
        o.gs_v0 = c.gs;
        trackApplyMessage(&o);
        EXPECT_EQ(st().cpr_global_ok, c.paired ? 1u : 0u) << c.gs << " kt, " << c.gap << " ms";
        // The type counters count reports received, whether or not they led to a position.
        EXPECT_EQ(st().cpr_surface, 2u);
        if (c.paired) {
            EXPECT_NEAR(a->lat, 52.3087, 0.0001);
            EXPECT_NEAR(a->lon, 4.7640, 0.0001);
        }
    }
}

TEST_F(PositionTest, SurfacePairWithoutAnyReferenceIsSkipped) {
    const uint32_t addr = 0x4850B0;
    apply(report(addr, T0, 52.3086, 4.7639, 0, true));
    ModesMessage o = report(addr, T0 + 1000, 52.3086, 4.7639, 1, true);
    trackApplyMessage(&o);
    // The halves match and are recent, but the quadrant cannot be chosen. This counts as skipped
    // and not bad, and the report then goes on to the relative attempt, which adds the second
    // local skip.
    EXPECT_EQ(st().cpr_global_skipped, 1u);
    EXPECT_EQ(st().cpr_local_skipped, 2u);
    EXPECT_FALSE(o.cpr_decoded);
}

// The limit is the smaller of the maximum range and 666720 m minus it. Airborne positions repeat
// about every 6 degrees, 360 NM or 666720 m, so with a 500000 m range a result beyond 166720 m
// could be the image of an aircraft on the other side of the receiver.
TEST_F(PositionTest, ReceiverRelativeRangeLimit) {
    const struct {
        double max_range;
        double distance;  // of the aircraft north of the receiver, metres
        bool decoded;
        bool range_failure;
    } cases[] = {
        {0, 20000, false, false},        // no maximum range: no receiver-relative decoding
        {100000, 80000, true, false},    // within the maximum range
        {100000, 120000, false, true},   // beyond it
        {500000, 150000, true, false},   // 666720 - 500000 = 166720 m limit
        {500000, 200000, false, true},
        {666720, 20000, false, false},   // the default range allows no such decode
    };
    uint32_t addr = 0x4860A0;
    for (const auto& c : cases) {
        ++addr;
        statsReset(&stats_current());
        setReceiver(45.0, 7.0, c.max_range);
        ModesMessage mm = report(addr, T0, 45.0 + c.distance / kMetresPerDegree, 7.0, 1);
        trackApplyMessage(&mm);
        EXPECT_EQ(static_cast<bool>(mm.cpr_decoded), c.decoded) << c.max_range << " / " << c.distance;
        EXPECT_EQ(st().cpr_local_ok, c.decoded ? 1u : 0u) << c.max_range << " / " << c.distance;
        EXPECT_EQ(st().cpr_local_range, c.range_failure ? 1u : 0u) << c.max_range << " / " << c.distance;
        // Each undecoded case counts as skipped, while cpr_local_range rises only when a decode
        // was tried and landed too far away. Ranges of 0 and 666720 leave no limit to try with.
        EXPECT_EQ(st().cpr_local_skipped, c.decoded ? 0u : 1u) << c.max_range << " / " << c.distance;
    }
}

// Shows how the version changes what a supplement bit means. Type 7 with A set gives 186 m for
// version 0, which ignores the bit, and 75 m for version 1; version 2 gives 75 m only while C is
// clear. Type 13 in version 2 with A but not B yields NIC 6 with a radius of 0.
TEST(PositionIntegrity, TableByTypeVersionAndSupplements) {
    const struct {
        unsigned metype;
        int version;
        bool nic_a, nic_b, nic_c;
        unsigned nic, rc;
    } cases[] = {
        {0, 2, false, false, false, 0, 0},       {5, 0, false, false, false, 11, 8},
        {9, 2, false, false, false, 11, 8},      {20, 1, false, false, false, 11, 8},
        {6, 0, false, false, false, 10, 25},     {21, 0, false, false, false, 10, 25},
        {7, 2, true, false, false, 9, 75},       {7, 2, true, false, true, 8, 186},
        {7, 1, true, false, false, 9, 75},       {7, 0, true, false, false, 8, 186},
        {8, 2, true, false, true, 7, 371},       {8, 2, true, false, false, 6, 556},
        {8, 2, false, false, true, 6, 1111},     {8, 2, false, false, false, 0, 0},
        {8, 1, true, false, true, 0, 0},         {11, 2, true, true, false, 9, 75},
        {11, 2, true, false, false, 8, 186},     {11, 1, true, false, false, 9, 75},
        {11, 0, true, true, false, 8, 186},      {12, 0, false, false, false, 7, 371},
        {13, 2, false, true, false, 6, 556},     {13, 2, false, false, false, 6, 926},
        {13, 2, true, true, false, 6, 1112},     {13, 2, true, false, false, 6, 0},
        {13, 1, true, false, false, 6, 1112},    {13, 1, false, false, false, 6, 926},
        {13, 0, true, false, false, 6, 926},     {14, 0, false, false, false, 5, 1852},
        {15, 0, false, false, false, 4, 3704},   {16, 2, true, true, false, 3, 7408},
        {16, 2, true, false, false, 2, 14816},   {16, 1, true, false, false, 2, 7408},
        {16, 1, false, false, false, 2, 14816},  {16, 0, true, true, false, 3, 18520},
        {17, 0, false, false, false, 1, 37040},  {18, 2, true, true, true, 0, 0},
        {22, 2, false, false, false, 0, 0},
    };
    for (const auto& c : cases) {
        Aircraft a;
        a.adsb_version = c.version;
        // Supplements A and C live in the aircraft record because they arrive in other messages,
        // and they need a validity stamp to count. A false in the table therefore means the bit
        // was not received. Supplement B comes with the position message itself.
        if (c.nic_a) {
            a.nic_a = 1;
            acceptFieldUpdate(&a.nic_a_valid, DS_ADSB, T0);
        }
        if (c.nic_c) {
            a.nic_c = 1;
            acceptFieldUpdate(&a.nic_c_valid, DS_ADSB, T0);
        }
        ModesMessage mm;
        mm.sys_timestamp = T0;
        mm.metype = c.metype;
        mm.accuracy.nic_b_valid = c.nic_b;
        mm.accuracy.nic_b = c.nic_b;
        // Starting from 99 makes a call that leaves its outputs unwritten fail, even on the rows
        // that expect 0.
        unsigned nic = 99, rc = 99;
        positionIntegrity(&mm, &a, &nic, &rc);
        EXPECT_EQ(nic, c.nic) << "type " << c.metype << " v" << c.version << " a" << c.nic_a << " b" << c.nic_b
                              << " c" << c.nic_c;
        EXPECT_EQ(rc, c.rc) << "type " << c.metype << " v" << c.version << " a" << c.nic_a << " b" << c.nic_b
                            << " c" << c.nic_c;
    }
    // Supplement bits that have expired count as 0.
    Aircraft a;
    a.adsb_version = 1;
    a.nic_a = 1;
    acceptFieldUpdate(&a.nic_a_valid, DS_ADSB, T0);
    ModesMessage mm;
    mm.metype = 7;
    // 70 s after the bit was accepted it has expired. With a live bit this would be the type 7,
    // version 1 row of the table and give NIC 9, so 8 shows it was ignored.
    mm.sys_timestamp = T0 + 70000;
    unsigned nic = 0, rc = 0;
    positionIntegrity(&mm, &a, &nic, &rc);
    EXPECT_EQ(nic, 8u);
}

// Each row brackets the allowed distance: pass_at lies just inside and fail_at just outside. The
// limit is the chosen speed, raised by a third and then clamped where a clamp applies, over the
// elapsed time plus one second, plus 500 m in the air or 100 m on the ground.
TEST(PositionSpeedCheck, AllowedDistanceBySpeedSource) {
    const struct {
        const char* what;
        bool surface;
        int gs, tas, ias;  // -1: not valid
        uint64_t elapsed;
        double pass_at, fail_at;  // metres
    } cases[] = {
        // 400 kt -> 533 kt allowed, 274.2 m/s for 11 s plus 500 m = 3516 m
        {"airborne gs", false, 400, -1, -1, 10000, 3450, 3600},
        // tas 300 -> 400 kt, as above
        {"airborne tas", false, -1, 300, -1, 10000, 3450, 3600},
        // ias 200 -> 400 kt
        {"airborne ias", false, -1, -1, 200, 10000, 3450, 3600},
        // slow aircraft still get 200 kt: 102.9 m/s * 11 + 500 = 1632 m
        {"airborne slow", false, 50, -1, -1, 10000, 1600, 1700},
        // no speed: 411.6 m/s * 11 + 500 = 5027 m
        {"airborne no speed", false, -1, -1, -1, 10000, 5000, 5060},
        // surface 10 kt -> at least 20 kt: 10.29 m/s * 11 + 100 = 213 m
        {"surface slow", true, 10, -1, -1, 10000, 205, 220},
        // surface 300 kt -> at most 150 kt: 77.2 m/s * 11 + 100 = 949 m
        {"surface fast", true, 300, -1, -1, 10000, 940, 960},
        // surface no speed: 68.42 m/s * 11 + 100 = 853 m
        {"surface no speed", true, -1, -1, -1, 10000, 845, 860},
        // no time passed counts as one second: 274.2 + 500 = 774 m
        {"same instant", false, 400, -1, -1, 0, 770, 780},
    };
    for (const auto& c : cases) {
        Aircraft a;
        // The old and new positions share a longitude, so the latitude offset alone sets the
        // distance in metres.
        a.lat = 40.0;
        a.lon = -3.0;
        acceptFieldUpdate(&a.position_valid, DS_ADSB, T0);
        // A speed of -1 leaves the field without a validity stamp, which makes the check move on
        // to the next source or to the default speed.
        if (c.gs >= 0) {
            a.gs = static_cast<float>(c.gs) + 0.7f;  // truncated
            acceptFieldUpdate(&a.gs_valid, DS_ADSB, T0);
        }
        if (c.tas >= 0) {
            a.tas = static_cast<unsigned>(c.tas);
            acceptFieldUpdate(&a.tas_valid, DS_ADSB, T0);
        }
        if (c.ias >= 0) {
            a.ias = static_cast<unsigned>(c.ias);
            acceptFieldUpdate(&a.ias_valid, DS_ADSB, T0);
        }
        const uint64_t now = T0 + c.elapsed;
        EXPECT_TRUE(positionSpeedCheck(&a, c.surface, 40.0 + c.pass_at / kMetresPerDegree, -3.0, now)) << c.what;
        EXPECT_FALSE(positionSpeedCheck(&a, c.surface, 40.0 + c.fail_at / kMetresPerDegree, -3.0, now)) << c.what;
    }
    // A record without a valid position must pass, otherwise an aircraft could not get its first
    // one.
    Aircraft none;
    EXPECT_TRUE(positionSpeedCheck(&none, 0, 10, 10, T0)) << "nothing to compare with";
}

TEST(GreatCircle, KnownDistancesAndContinuity) {
    EXPECT_NEAR(greatCircleMeters(0, 0, 1, 0), 111194.93, 0.01);
    EXPECT_NEAR(greatCircleMeters(0, 0, 0, 90), 6371000 * M_PI / 2, 0.1);
    EXPECT_NEAR(greatCircleMeters(52, 4, 52.0001, 4), 11.119, 0.001);
    EXPECT_EQ(greatCircleMeters(52, 4, 52, 4), 0.0);
    // The longitudes differ by 359.8 degrees numerically but 0.2 on the globe. The cosine of the
    // difference is the same for both, so crossing the date line needs no special case.
    EXPECT_NEAR(greatCircleMeters(10, 179.9, 10, -179.9), greatCircleMeters(10, -0.1, 10, 0.1), 0.01);
    // the two formulas meet smoothly at the 0.001 rad switch-over
    const double step = 0.001 * 180 / M_PI;
    const double below = greatCircleMeters(45, 7, 45 + step * 0.9999, 7);
    const double above = greatCircleMeters(45, 7, 45 + step * 1.0001, 7);
    // The two points differ by 0.0002 of 0.001 rad, about 1.27 m on the sphere. A step between the
    // formulas larger than 5 cm would show here.
    EXPECT_NEAR(above - below, 6371000 * 0.001 * 0.0002, 0.05);
    // never NaN, even for nearly identical points on the cosine path
    EXPECT_FALSE(std::isnan(greatCircleMeters(89.99999, 0, 89.99999, 0.06)));
}

// The distance as it was computed before the receiver's sine and cosine were kept: the
// kept form must give the very same bits, or range decisions at the limit would change.
double referenceGreatCircle(double lat1, double lon1, double lat2, double lon2) {
    // Keep the order and grouping of these operations: floating-point results depend on them, and
    // the tests below compare every bit.
    lat1 *= M_PI / 180.0;
    lon1 *= M_PI / 180.0;
    lat2 *= M_PI / 180.0;
    lon2 *= M_PI / 180.0;
    const double dlat = std::fabs(lat2 - lat1);
    const double dlon = std::fabs(lon2 - lon1);
    // Both differences must be small. For short distances the cosine lies so close to 1 that acos
    // loses most of its digits, so the half-angle form is used there.
    if (dlat < 0.001 && dlon < 0.001) {
        const double a = std::sin(dlat / 2) * std::sin(dlat / 2) +
                         std::cos(lat1) * std::cos(lat2) * std::sin(dlon / 2) * std::sin(dlon / 2);
        // 12742000 is twice the radius, as atan2 returns half the central angle.
        return 12742000 * std::atan2(std::sqrt(a), std::sqrt(1.0 - a));
    }
    const double c = std::sin(lat1) * std::sin(lat2) + std::cos(lat1) * std::cos(lat2) * std::cos(dlon);
    // Rounding can push the cosine slightly above 1 for nearly equal points, and acos would then
    // return NaN.
    return 6371000 * std::acos(std::clamp(c, -1.0, 1.0));
}

// Compares representations instead of values, so 0.0 and -0.0 count as different and a NaN equals
// an identical NaN. The copy through memcpy avoids reading a double through an integer pointer.
uint64_t bitsOf(double d) {
    uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

TEST(GreatCircle, FromStationIsBitForBitTheFormula) {
    ModesSettings& set = modesSettings();
    // These tests write the shared settings without the fixture, so the copy must be put back at
    // the end. The checks used in between do not leave the test early.
    const ModesSettings saved = set;
    // Stations anywhere, the poles and the date line among them; the station changes
    // between batches, as a configured or reported position would.
    const double stations[][2] = {{50.0, 10.0}, {0, 0}, {-33.9461, 151.1772}, {89.9, -179.99},
                                  {-90, 0},     {90, 180}, {37.6189, -122.375}, {60.3172, 24.9633}};
    // The fixed seed repeats the same points on each run, so a reported mismatch can be
    // reproduced.
    std::mt19937_64 rng(40);
    std::uniform_real_distribution<double> anyLat(-90, 90), anyLon(-180, 180), unit(-1, 1);
    const double nearDeg = 0.001 * 180 / M_PI;  // where the formula switches
    size_t compared = 0, mismatches = 0;
    for (const auto& st : stations) {
        // The station is written straight into the settings with no other call, so
        // greatCircleFromStation has to notice the change itself. Values kept from the previous
        // station would show up as mismatches.
        set.station_lat = st[0];
        set.station_lon = st[1];
        for (int i = 0; i < 150000; ++i) {
            double lat, lon;
            switch (i % 4) {
            case 0:  // anywhere
                lat = anyLat(rng);
                lon = anyLon(rng);
                break;
            case 1:  // within range of the receiver
                lat = std::clamp(st[0] + 6 * unit(rng), -90.0, 90.0);
                // The longitude is not wrapped: a station at -179.99 gets points down to about
                // -185.99, so inputs past the date line are compared too.
                lon = st[1] + 6 * unit(rng);
                break;
            case 2:  // around the short-distance switch-over
                // The factor 1.05 spreads the points slightly past the 0.0573 degree threshold, so
                // both formulas are exercised on either side of it.
                lat = std::clamp(st[0] + 1.05 * nearDeg * unit(rng), -90.0, 90.0);
                lon = st[1] + 1.05 * nearDeg * unit(rng);
                break;
            default:  // very close, or the station itself
                // Half of these points, those with i % 8 equal to 3, are exactly the station; the
                // others lie within about 0.1 m of it in latitude.
                lat = i % 8 == 3 ? st[0] : st[0] + 1e-6 * unit(rng);
                lon = i % 8 == 3 ? st[1] : st[1] + 1e-6 * unit(rng);
                break;
            }
            const double want = referenceGreatCircle(st[0], st[1], lat, lon);
            const double got = greatCircleFromStation(lat, lon);
            ++compared;
            if (bitsOf(got) != bitsOf(want) || bitsOf(greatCircleMeters(st[0], st[1], lat, lon)) != bitsOf(want)) {
                // The counter rises for each mismatch but only the first five are printed, so a
                // systematic error does not flood the log.
                if (++mismatches <= 5)
                    ADD_FAILURE() << "station " << st[0] << "," << st[1] << " to " << lat << "," << lon << ": "
                                  << got << " != " << want;
            }
        }
    }
    EXPECT_EQ(mismatches, 0u) << "of " << compared;
    set = saved;
}

// The range test from the receiver answers as the distance compared with the limit
// would, for limits far off and for limits on the distance itself, one ulp either side.
TEST(GreatCircle, BeyondStationRangeAnswersAsTheDistanceWould) {
    ModesSettings& set = modesSettings();
    const ModesSettings saved = set;
    const double stations[][2] = {{50.0, 10.0}, {0, 0}, {-33.9461, 151.1772}, {89.9, -179.99}, {-89.99, 45}};
    std::mt19937_64 rng(41);
    std::uniform_real_distribution<double> unit(-1, 1), anyLat(-90, 90), anyLon(-180, 180);
    size_t mismatches = 0;
    for (const auto& st : stations) {
        set.station_lat = st[0];
        set.station_lon = st[1];
        for (int i = 0; i < 40000; ++i) {
            // The spreads cover about a kilometre, a few hundred kilometres and the whole globe.
            // With 200 degrees many latitudes are clamped to a pole.
            const double spread = i % 3 == 0 ? 0.01 : i % 3 == 1 ? 3 : 200;
            const double lat = i % 7 == 0 ? anyLat(rng) : std::clamp(st[0] + spread * unit(rng), -90.0, 90.0);
            const double lon = i % 7 == 0 ? anyLon(rng) : st[1] + spread * unit(rng);
            const double d = referenceGreatCircle(st[0], st[1], lat, lon);
            // The comparison is strict: a limit equal to d is not exceeded, the next double below
            // a positive d is, and the next above is not. A limit of -1 is exceeded even at
            // distance 0.
            const double limits[] = {d, std::nextafter(d, 0.0), std::nextafter(d, 1e9), d - 0.5, d + 0.5, d * 0.999,
                                     d * 1.001, 50000, 300000, 333360, 666720, 0, -1};
            for (double limit : limits) {
                if (beyondStationRange(lat, lon, limit) != (d > limit) && ++mismatches <= 5)
                    ADD_FAILURE() << "station " << st[0] << "," << st[1] << " to " << lat << "," << lon << " limit "
                                  << limit << " distance " << d;
            }
        }
    }
    EXPECT_EQ(mismatches, 0u);
    set = saved;
}

TEST_F(PositionTest, ZoneBoundaryPairFallsBackToRelative) {
    // A pair straddling a zone boundary cannot be decoded globally; the newer report is
    // then decoded against the position the first one gave (against the receiver).
    setReceiver(10.0, 20.0, 300000);
    const uint32_t addr = 0x4870A0;
    // The number of longitude zones drops from 59 to 58 near 10.4705 degrees, between the two
    // latitudes. The halves then refer to different zone grids and cannot be combined, although
    // the places are only about 220 m apart.
    ModesMessage e = report(addr, T0, 10.4695, 20.0, 0);
    trackApplyMessage(&e);
    ASSERT_EQ(st().cpr_local_ok, 1u);
    ModesMessage o = report(addr, T0 + 1000, 10.4715, 20.0, 1);
    Aircraft* a = trackApplyMessage(&o);
    // Counted as skipped and not bad, so nothing is cleared and the report may still be tried
    // against a reference.
    EXPECT_EQ(st().cpr_global_skipped, 1u);
    EXPECT_EQ(st().cpr_global_ok, 0u);
    EXPECT_EQ(st().cpr_local_ok, 2u);
    EXPECT_TRUE(o.cpr_relative);
    EXPECT_NEAR(a->lat, 10.4715, 0.0002);
}

TEST_F(PositionTest, GlobalPairNeedsSameSourceSameTypeAndRecentPartner) {
    const struct {
        const char* what;
        DataSource source;  // of the odd report
        bool surface;       // of the odd report
        uint64_t gap;       // ms after the even report
        bool paired;
    } cases[] = {
        {"same source and type", DS_ADSB, false, 1000, true},
        {"10 s apart is still a pair", DS_ADSB, false, 10000, true},
        {"just over 10 s", DS_ADSB, false, 10001, false},
        {"other source", DS_TISB, false, 1000, false},
        {"other report type", DS_ADSB, true, 1000, false},
    };
    uint32_t addr = 0x4880A0;
    for (const auto& c : cases) {
        ++addr;
        statsReset(&stats_current());
        // The even report stays the same in each case; only the odd one varies, so each row breaks
        // at most one pairing condition. The age limit includes 10000 ms itself.
        apply(report(addr, T0, 50.0, 8.0, 0));
        ModesMessage odd = report(addr, T0 + c.gap, 50.0, 8.0, 1, c.surface, c.source);
        trackApplyMessage(&odd);
        EXPECT_EQ(st().cpr_global_ok, c.paired ? 1u : 0u) << c.what;
        EXPECT_EQ(static_cast<bool>(odd.cpr_decoded), c.paired) << c.what;
        // unpaired, with no position and no receiver, nothing can be decoded
        EXPECT_EQ(st().cpr_local_skipped, c.paired ? 1u : 2u) << c.what;
    }
}

TEST_F(PositionTest, LateReportPairsButCannotReplaceNewerPosition) {
    // Reports that arrive out of order: the late even report pairs with the newer odd
    // one, but the position it gives is older than the one already held.
    const uint32_t addr = 0x4880B0;
    apply(report(addr, T0, 50.0, 8.0, 0));
    ModesMessage o = report(addr, T0 + 5000, 50.01, 8.0, 1);
    Aircraft* a = trackApplyMessage(&o);
    ASSERT_EQ(st().cpr_global_ok, 1u);
    const double lat = a->lat;

    // It pairs with the odd report because they are 2 s apart, whichever is newer. The result
    // would carry T0 + 3000, before the T0 + 5000 of the held position, and is refused.
    ModesMessage late = report(addr, T0 + 3000, 50.005, 8.0, 0);
    trackApplyMessage(&late);
    // This shares its counter with the zone boundary case, but there the report goes on to a
    // relative decode and here it stops.
    EXPECT_EQ(st().cpr_global_skipped, 1u);
    EXPECT_EQ(st().cpr_global_ok, 1u);
    EXPECT_EQ(st().cpr_local_ok, 0u) << "a refused global position is not retried relative";
    EXPECT_EQ(st().cpr_local_skipped, 1u) << "only the very first lone report";
    EXPECT_FALSE(late.cpr_decoded);
    // Compared exactly, because even a tiny change would mean that the older report had touched
    // the position.
    EXPECT_EQ(a->lat, lat);
    EXPECT_EQ(a->position_valid.updated, T0 + 5000);
}
