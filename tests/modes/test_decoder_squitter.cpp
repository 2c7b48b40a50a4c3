// Extended squitter payloads, built field by field.
#include <gtest/gtest.h>

#include <cmath>

#include "decoder_test_util.h"
#include "modes/stats.h"

using namespace dtest;

namespace {

class Squitters : public ::testing::Test {
protected:
    void SetUp() override { resetDecoder(); }
    // Takes the squitter by value, so sealing works on a copy and a test can go on editing its own
    // object and run it again. EXPECT is used because the fatal ASSERT macros cannot be used in a
    // function that returns a value.
    ModesMessage run(Squitter s) {
        ModesMessage mm;
        EXPECT_EQ(decode(s.seal(), &mm), 0);
        return mm;
    }
};

constexpr uint32_t A = 0x3C4AD5;

// The altitude code 0xB97 has its 25 ft flag (0x10) set. Taking that bit out leaves 1479, and 1479
// * 25 - 1000 = 35975 ft, the value the position test expects. Bit 22 marks the odd CPR frame. The
// last parameter fills the CA field for DF 17 and the CF field for DF 18.
Squitter airborne(unsigned type, uint32_t addr = A, int df = 17, unsigned cf = 5) {
    Squitter s(addr, df, cf);
    s.me(1, 5, type).me(9, 20, 0xB97).me(22, 22, 1).me(23, 39, 50053).me(40, 56, 95111);
    return s;
}

// Sets only type and subtype. Fields a test leaves at zero mean "no data", so each case states
// just what it needs.
Squitter velocity(unsigned sub, uint32_t addr = A, int df = 17, unsigned cf = 5) {
    Squitter s(addr, df, cf);
    s.me(1, 5, 19).me(6, 8, sub);
    return s;
}

}  // namespace

TEST_F(Squitters, ControlFieldOfNonTransponderSquitters) {
    struct Case {
        unsigned cf;
        modes::AddrType type;
        bool nonIcao;
        DataSource source;
        bool decoded;
    };
    // One row for each value of the 3-bit control field. The last column tells whether the payload
    // is decoded: for 3, 4 and 7 only the address type and source are set.
    const Case cases[] = {
        {0, modes::ADDR_ADSB_ICAO_NT, false, DS_ADSB, true}, {1, modes::ADDR_ADSB_OTHER, true, DS_ADSB, true},
        {2, modes::ADDR_TISB_ICAO, false, DS_TISB, true},    {3, modes::ADDR_TISB_ICAO, false, DS_TISB, false},
        {4, modes::ADDR_UNKNOWN, true, DS_ADSB, false},      {5, modes::ADDR_TISB_OTHER, true, DS_TISB, true},
        {6, modes::ADDR_ADSR_ICAO, false, DS_ADSR, true},    {7, modes::ADDR_UNKNOWN, true, DS_ADSB, false},
    };
    for (const Case& c : cases) {
        Squitter s(A, 18, c.cf);
        // Type 4 always yields a category when it is decoded, which makes category_valid a simple
        // sign that the payload was read.
        s.me(1, 5, 4).me(6, 8, 1);  // identification; ME bit 1 stays clear
        ModesMessage mm = run(s);
        EXPECT_EQ(mm.addrtype, c.type) << "CF " << c.cf;
        // Addresses that are not ICAO ones get an extra flag bit, so the same 24 bits from a real
        // ICAO address stay a different key.
        EXPECT_EQ(mm.addr, A | (c.nonIcao ? MODES_NON_ICAO_ADDRESS : 0)) << "CF " << c.cf;
        EXPECT_EQ(mm.source, c.source) << "CF " << c.cf;
        EXPECT_EQ(static_cast<bool>(mm.category_valid), c.decoded) << "CF " << c.cf;
    }
    // A TIS-B track file number instead of an address.
    Squitter tf(A, 18, 3);
    // The table above has CF 3 with this bit clear and expects an ICAO address. Setting it alone
    // turns the 24 bits into a track file number.
    tf.me(1, 1, 1);
    ModesMessage mm = run(tf);
    EXPECT_EQ(mm.addrtype, modes::ADDR_TISB_TRACKFILE);
    EXPECT_EQ(mm.addr, A | MODES_NON_ICAO_ADDRESS);
    EXPECT_FALSE(mm.cpr_valid);
}

TEST_F(Squitters, ImfBitOnlyWhereTheSourceHonoursIt) {
    // The IMF bit sits at ME bit 9 in velocity messages and at bit 8 in airborne positions. With
    // CF 6 it changes the type from ADDR_ADSR_ICAO to ADDR_ADSR_OTHER.
    ModesMessage adsr = run(velocity(1, A, 18, 6).me(9, 9, 1));
    EXPECT_EQ(adsr.addrtype, modes::ADDR_ADSR_OTHER);
    EXPECT_EQ(adsr.addr, A | MODES_NON_ICAO_ADDRESS);

    ModesMessage tisb = run(airborne(11, A, 18, 2).me(8, 8, 1));
    EXPECT_EQ(tisb.addrtype, modes::ADDR_TISB_TRACKFILE);
    EXPECT_EQ(tisb.addr, A | MODES_NON_ICAO_ADDRESS);
    // Here the bit has been used up as the IMF flag, so it must not also be reported as a NIC
    // supplement.
    EXPECT_FALSE(tisb.accuracy.nic_b_valid);

    // Plain ADS-B: the same bit is NIC supplement B.
    ModesMessage adsb = run(airborne(11).me(8, 8, 1));
    EXPECT_EQ(adsb.addr, A);
    EXPECT_TRUE(adsb.accuracy.nic_b_valid);
    EXPECT_EQ(adsb.accuracy.nic_b, 1u);
    // CF 0 is plain ADS-B too, so the bit must leave the address type and the address alone.
    ModesMessage nt = run(velocity(1, A, 18, 0).me(9, 9, 1));
    EXPECT_EQ(nt.addrtype, modes::ADDR_ADSB_ICAO_NT);
    EXPECT_EQ(nt.addr, A);
}

TEST_F(Squitters, IdentificationAndCategory) {
    // "EZY85MH " in the 6-bit set, as the recorded flight sends it.
    ModesMessage mm;
    ASSERT_EQ(decode(fromHex("8D406B902015A678D4D220AA4BDA"), &mm), 0);
    EXPECT_TRUE(mm.callsign_valid);
    EXPECT_STREQ(mm.callsign, "EZY85MH ");
    // The high digit is 0xE minus the type and the low digit is the subtype. Type 4 with subtype 0
    // gives 0xA0, and type 1 with subtype 7 below gives 0xD7.
    EXPECT_EQ(mm.category, 0xA0u);

    Squitter s(A);
    s.me(1, 5, 1).me(6, 8, 7);
    // Character i fills bits 9+6i to 14+6i, so the eighth ends at bit 56. Code 1 is "A" and code 0
    // is "@", which is not allowed. One such character voids the whole callsign but leaves the
    // category valid.
    for (int i = 0; i < 8; ++i) s.me(9 + 6 * i, 14 + 6 * i, i == 3 ? 0 : 1);  // "AAA@AAAA"
    mm = run(s);
    EXPECT_FALSE(mm.callsign_valid);
    EXPECT_TRUE(mm.category_valid);
    EXPECT_EQ(mm.category, 0xD7u);
    EXPECT_EQ(mm.mesub, 7u);
}

TEST_F(Squitters, SurfaceMovementAndTrack) {
    struct Case {
        unsigned movement;
        bool valid;
        float v0, v2;
    };
    // One movement code can mean two speeds, v0 and v2, which differ in this table only for codes
    // 2 and 3. Code 1 is a valid zero speed, whereas 0 and 125 carry no speed at all. The other
    // values are midpoints of a step: code 39 stands for 15 to 16 kt and gives 15.5.
    const Case cases[] = {
        {0, false, 0, 0},        {1, true, 0, 0},         {2, true, 0.1875f, 0.0625f},
        {3, true, 0.3125f, 0.1979167f}, {9, true, 1.125f, 1.125f}, {38, true, 14.75f, 14.75f},
        {39, true, 15.5f, 15.5f}, {124, true, 180, 180},   {125, false, 0, 0},
    };
    for (const Case& c : cases) {
        Squitter s(A);
        // Bit 13 marks the track as present. The track has 128 steps to the circle, so 64 * 360 /
        // 128 = 180 degrees.
        s.me(1, 5, 6).me(6, 12, c.movement).me(13, 13, 1).me(14, 20, 64).me(22, 22, 1).me(23, 39, 1234).me(40, 56, 4321);
        ModesMessage mm = run(s);
        EXPECT_EQ(static_cast<bool>(mm.gs_valid), c.valid) << c.movement;
        if (c.valid) {
            EXPECT_NEAR(mm.gs_v0, c.v0, 1e-4) << c.movement;
            EXPECT_NEAR(mm.gs_v2, c.v2, 1e-4) << c.movement;
            // No operational status has been received since the reset, and the selected speed is
            // then the v0 one.
            EXPECT_FLOAT_EQ(mm.gs_selected, mm.gs_v0);
        }
        EXPECT_EQ(mm.airground, AIRGROUND_GROUND);
        EXPECT_TRUE(mm.cpr_valid);
        EXPECT_EQ(mm.cpr_type, CPRTYPE_SURFACE);
        EXPECT_EQ(mm.cpr_odd, 1u);
        EXPECT_EQ(mm.cpr_lat, 1234u);
        EXPECT_EQ(mm.cpr_lon, 4321u);
        EXPECT_TRUE(mm.heading_valid);
        EXPECT_FLOAT_EQ(mm.heading, 180);
        EXPECT_EQ(mm.heading_type, HEADING_TRACK_OR_HEADING);
    }
}

TEST_F(Squitters, AirbornePositionAltitudeAndTheBogusFilter) {
    ModesMessage mm = run(airborne(11));
    EXPECT_TRUE(mm.cpr_valid);
    EXPECT_EQ(mm.cpr_type, CPRTYPE_AIRBORNE);
    EXPECT_EQ(mm.cpr_lat, 50053u);
    EXPECT_EQ(mm.cpr_lon, 95111u);
    EXPECT_EQ(mm.alt_baro, 35975);
    EXPECT_TRUE(mm.alt_baro_valid);
    EXPECT_FALSE(mm.alt_geom_valid);
    EXPECT_EQ(mm.airground, AIRGROUND_AIRBORNE);  // from CA 5

    // The altitude bits are the same as for type 11, but type 21 reports them as geometric height,
    // so only alt_geom may be set.
    mm = run(airborne(21));
    EXPECT_TRUE(mm.alt_geom_valid);
    EXPECT_EQ(mm.alt_geom, 35975);
    EXPECT_FALSE(mm.alt_baro_valid);

    Squitter t0(A, 17, 0);
    // Type 0 carries an altitude but no position: the bits at 23 to 39 are set on purpose and must
    // be ignored. With CA 0 the message does not tell whether the aircraft is airborne either.
    t0.me(1, 5, 0).me(9, 20, 0xB97).me(23, 39, 77);
    mm = run(t0);
    EXPECT_FALSE(mm.cpr_valid);
    EXPECT_TRUE(mm.alt_baro_valid);
    EXPECT_EQ(mm.airground, AIRGROUND_UNCERTAIN);

    // Surveillance status 3 is the ident (SPI) condition.
    mm = run(airborne(11).me(6, 7, 3));
    EXPECT_TRUE(mm.spi_valid && mm.spi);
    EXPECT_TRUE(mm.alert_valid);
    EXPECT_FALSE(mm.alert);

    // The test compares with the count before the message, so it does not matter whether the reset
    // clears the statistics.
    const uint32_t before = stats_current().cpr_filtered;
    Squitter bogus(A);
    // Altitude and longitude stay zero, and of the 17 latitude bits only the top five are set.
    // That pattern is dropped as a whole, altitude included, and counted once.
    bogus.me(1, 5, 15).me(23, 27, 0x1F);  // only the high latitude bits set
    mm = run(bogus);
    EXPECT_FALSE(mm.cpr_valid);
    EXPECT_FALSE(mm.alt_baro_valid);
    EXPECT_EQ(stats_current().cpr_filtered, before + 1);
    // Same type, but with a real altitude and position. This guards against a filter that drops by
    // type alone.
    mm = run(airborne(15));  // a real type-15 report is kept
    EXPECT_TRUE(mm.cpr_valid);
    EXPECT_EQ(stats_current().cpr_filtered, before + 1);
}

TEST_F(Squitters, VelocitySubtypes) {
    // Ground speed: 100 kt west and 100 kt north.
    ModesMessage mm = run(velocity(1).me(11, 13, 2).me(14, 14, 1).me(15, 24, 101).me(26, 35, 101)
                              .me(36, 36, 1).me(37, 37, 1).me(38, 46, 11).me(49, 49, 1).me(50, 56, 5));
    EXPECT_TRUE(mm.gs_valid);
    // Speed fields hold the value plus one, so 101 means 100 kt. The 0.5 under the root is the
    // decoder's rounding term: 100² + 100² + 0.5 = 20000.5.
    EXPECT_NEAR(mm.gs_v0, std::sqrt(20000.5f), 1e-3);
    EXPECT_NEAR(mm.heading, 315, 1e-3);
    EXPECT_EQ(mm.heading_type, HEADING_GROUND_TRACK);
    EXPECT_EQ(mm.accuracy.nac_v, 2u);
    EXPECT_TRUE(mm.baro_rate_valid);
    // The rate field is also offset by one, in steps of 64 ft/min: (11 - 1) * 64 = 640, with bit
    // 37 making it a descent. Bit 36 selects the barometric source.
    EXPECT_EQ(mm.baro_rate, -640);
    EXPECT_FALSE(mm.geom_rate_valid);
    EXPECT_TRUE(mm.geom_delta_valid);
    // (5 - 1) * 25 = 100 ft, negative because bit 49 is set.
    EXPECT_EQ(mm.geom_delta, -100);

    // Supersonic: four times the units. A field of 1 is zero speed but present.
    mm = run(velocity(2).me(15, 24, 11).me(25, 25, 1).me(26, 35, 1).me(38, 46, 1));
    EXPECT_TRUE(mm.gs_valid);
    // Field 11 gives (11 - 1) * 4 = 40 kt to the east. The north-south field of 1 gives zero but
    // still counts as present, so there is a speed, with heading 90.
    EXPECT_NEAR(mm.gs_v0, std::sqrt(40.f * 40 + 0.5f), 1e-3);
    EXPECT_NEAR(mm.heading, 90, 1e-3);
    EXPECT_TRUE(mm.geom_rate_valid);
    // A rate field of 1 is a reported level flight, unlike 0, which means that no rate was sent.
    EXPECT_EQ(mm.geom_rate, 0);
    mm = run(velocity(2).me(15, 24, 11).me(26, 35, 2));
    EXPECT_NEAR(mm.gs_v0, std::sqrt(40.f * 40 + 4 * 4 + 0.5f), 1e-3);
    EXPECT_FALSE(mm.geom_rate_valid || mm.baro_rate_valid);  // rate field 0: none
    EXPECT_FALSE(mm.geom_delta_valid);

    // Both components present but zero: a speed (0.7 kt by the rounding term), no track.
    mm = run(velocity(1).me(15, 24, 1).me(26, 35, 1));
    EXPECT_TRUE(mm.gs_valid);
    EXPECT_LT(mm.gs_v0, 1);
    EXPECT_FALSE(mm.heading_valid);

    // One absent component is enough to void speed and track, even though the other holds 49 kt.
    mm = run(velocity(1).me(15, 24, 0).me(26, 35, 50));
    EXPECT_FALSE(mm.gs_valid);
    EXPECT_FALSE(mm.heading_valid);

    // Subtype 3 carries heading and airspeed instead of ground speed. Bit 14 marks the heading as
    // present: 256 * 360 / 1024 = 90. Bit 25 selects true airspeed, 451 - 1 = 450 kt, and the rate
    // is (33 - 1) * 64 = 2048.
    mm = run(velocity(3).me(14, 14, 1).me(15, 24, 256).me(25, 25, 1).me(26, 35, 451).me(36, 36, 0).me(38, 46, 33));
    EXPECT_TRUE(mm.heading_valid);
    EXPECT_FLOAT_EQ(mm.heading, 90);
    EXPECT_EQ(mm.heading_type, HEADING_UNKNOWN_REF);
    EXPECT_TRUE(mm.tas_valid);
    EXPECT_EQ(mm.tas, 450u);
    EXPECT_FALSE(mm.ias_valid);
    EXPECT_EQ(mm.geom_rate, 2048);
    // Subtype 4 again has four times the units: (101 - 1) * 4 = 400 kt. Bit 25 is clear, so this
    // is indicated airspeed, and with bit 14 clear there is no heading.
    mm = run(velocity(4).me(26, 35, 101));
    EXPECT_TRUE(mm.ias_valid);
    EXPECT_EQ(mm.ias, 400u);
    EXPECT_FALSE(mm.heading_valid);

    // Subtype 5 has no defined layout. Type and subtype are still reported, but the filled fields
    // must not be read as speeds or rates.
    mm = run(velocity(5).me(15, 24, 101).me(26, 35, 101).me(38, 46, 9));
    EXPECT_EQ(mm.metype, 19u);
    EXPECT_EQ(mm.mesub, 5u);
    EXPECT_FALSE(mm.gs_valid || mm.baro_rate_valid || mm.geom_rate_valid || mm.accuracy.nac_v_valid);
}

TEST_F(Squitters, SquawkAndEmergency) {
    Squitter test(A);
    // The 13 bits interleave the four octal digits. 0x0AAA sets all the A and B bits and no C or D
    // bits, hence 7700. The result keeps one octal digit per hex digit, so it is compared with
    // 0x7700.
    test.me(1, 5, 23).me(6, 8, 7).me(9, 21, 0x0AAA);
    ModesMessage mm = run(test);
    EXPECT_TRUE(mm.squawk_valid);
    EXPECT_EQ(mm.squawk, 0x7700u);
    Squitter other(A);
    // The same squawk bits under another subtype of type 23 must not be read.
    other.me(1, 5, 23).me(6, 8, 1).me(9, 21, 0x0AAA);
    EXPECT_FALSE(run(other).squawk_valid);

    Squitter em(A);
    // 0x0808 sets just A1 and B2, which gives squawk 1200. Emergency code 5 maps to
    // EMERGENCY_UNLAWFUL.
    em.me(1, 5, 28).me(6, 8, 1).me(9, 11, 5).me(12, 24, 0x0808);
    mm = run(em);
    EXPECT_TRUE(mm.emergency_valid);
    EXPECT_EQ(mm.emergency, EMERGENCY_UNLAWFUL);
    EXPECT_EQ(mm.squawk, 0x1200u);
    Squitter ra(A);
    // Subtype 2 has a different layout, so the same bits must not raise an emergency.
    ra.me(1, 5, 28).me(6, 8, 2).me(9, 11, 5);
    EXPECT_FALSE(run(ra).emergency_valid);

    Squitter reserved(A);
    reserved.me(1, 5, 26);
    // The message passes the parity check and is accepted, but a reserved type clears its reliable
    // mark.
    EXPECT_EQ(run(reserved).reliable, 0);
}

TEST_F(Squitters, TargetStateVersionTwo) {
    Squitter s(A);
    // Altitude is (1126 - 1) * 32 = 36000 ft and pressure is 800 + (267 - 1) * 0.8 = 1012.8. Bit
    // 30 marks the heading as present, and 128 * 180 / 256 = 90 degrees.
    s.me(1, 5, 29).me(6, 7, 1).me(9, 9, 0).me(10, 20, 1126).me(21, 29, 267).me(30, 30, 1).me(31, 39, 128)
        .me(40, 43, 9).me(44, 44, 1).me(45, 46, 3).me(47, 47, 1).me(48, 48, 1).me(50, 50, 1).me(54, 54, 1);
    ModesMessage mm = run(s);
    EXPECT_TRUE(mm.nav.mcp_altitude_valid);
    EXPECT_EQ(mm.nav.nav_altitude_mcp, 36000);
    EXPECT_FALSE(mm.nav.fms_altitude_valid);
    EXPECT_TRUE(mm.nav.qnh_valid);
    EXPECT_NEAR(mm.nav.nav_qnh, 1012.8f, 1e-3);
    EXPECT_TRUE(mm.nav.heading_valid);
    EXPECT_FLOAT_EQ(mm.nav.nav_heading, 90);
    EXPECT_EQ(mm.nav.heading_type, HEADING_UNKNOWN_REF);
    EXPECT_EQ(mm.accuracy.nac_p, 9u);
    EXPECT_EQ(mm.accuracy.nic_baro, 1u);
    EXPECT_EQ(mm.accuracy.sil, 3u);
    EXPECT_EQ(mm.accuracy.sil_type, modes::SIL_UNKNOWN);
    EXPECT_TRUE(mm.nav.modes_valid);
    // Bit 47 says that the mode bits are valid. Bits 48, 50 and 54 then give autopilot, altitude
    // hold and LNAV.
    EXPECT_EQ(mm.nav.nav_modes, unsigned(NAV_MODE_AUTOPILOT | NAV_MODE_ALT_HOLD | NAV_MODE_LNAV));

    // Bit 9 moves the same altitude from the MCP to the FMS field. Only one of the two may be
    // valid.
    s.me(9, 9, 1);
    mm = run(s);
    EXPECT_TRUE(mm.nav.fms_altitude_valid);
    EXPECT_FALSE(mm.nav.mcp_altitude_valid);
}

TEST_F(Squitters, TargetStateVersionOne) {
    // MCP altitude source, vertical mode 1, altitude 350 -> 34000 ft, heading from a
    // track source, horizontal mode 1 with source 3, ACAS 0, emergency 1.
    Squitter s(A);
    // The altitude is 350 * 100 - 1000 = 34000 ft, and the heading is in whole degrees. Bit 37
    // marks it as a track, hence HEADING_GROUND_TRACK.
    s.me(1, 5, 29).me(6, 7, 0).me(8, 9, 1).me(14, 15, 1).me(16, 25, 350).me(26, 27, 3).me(28, 36, 270)
        .me(37, 37, 1).me(38, 39, 1).me(52, 53, 0).me(54, 56, 1);
    ModesMessage mm = run(s);
    EXPECT_EQ(mm.nav.altitude_source, NAV_ALT_MCP);
    EXPECT_TRUE(mm.nav.mcp_altitude_valid);
    EXPECT_EQ(mm.nav.nav_altitude_mcp, 34000);
    EXPECT_TRUE(mm.nav.heading_valid);
    EXPECT_FLOAT_EQ(mm.nav.nav_heading, 270);
    EXPECT_EQ(mm.nav.heading_type, HEADING_GROUND_TRACK);
    EXPECT_TRUE(mm.nav.modes_valid);
    // An ACAS field of 0 sets the TCAS mode. Vertical mode 1 adds no flag here because the
    // altitude source is MCP; the next case changes only the source and gets VNAV.
    EXPECT_EQ(mm.nav.nav_modes, unsigned(NAV_MODE_AUTOPILOT | NAV_MODE_LNAV | NAV_MODE_TCAS));
    EXPECT_TRUE(mm.emergency_valid);
    EXPECT_EQ(mm.emergency, EMERGENCY_GENERAL);

    s.me(8, 9, 3);  // FMS source: vertical mode gives vnav
    mm = run(s);
    EXPECT_TRUE(mm.nav.fms_altitude_valid);
    EXPECT_TRUE(mm.nav.nav_modes & NAV_MODE_VNAV);

    // All the fields set earlier are still in the payload, so this shows that bit 11 stops the
    // decoding and not that the data is absent.
    s.me(11, 11, 1);  // this bit means nothing else is decoded
    mm = run(s);
    EXPECT_EQ(mm.mesub, 0u);
    EXPECT_FALSE(mm.nav.modes_valid || mm.nav.heading_valid || mm.emergency_valid);
}

TEST_F(Squitters, OperationalStatusVersions) {
    // Builds the part common to all versions. The version has to be read first, because it decides
    // what the other bits mean.
    auto opstatus = [](unsigned sub, unsigned version) {
        Squitter s(A);
        s.me(1, 5, 31).me(6, 8, sub).me(41, 43, version);
        return s;
    };
    // Version 2 airborne, SIL per sample, magnetic heading reference.
    ModesMessage mm = run(opstatus(0, 2).me(11, 11, 1).me(12, 12, 1).me(19, 19, 1).me(27, 27, 1).me(31, 32, 2)
                              .me(44, 44, 1).me(45, 48, 10).me(49, 50, 2).me(51, 52, 3).me(53, 53, 1).me(54, 54, 1)
                              .me(55, 55, 1));
    EXPECT_TRUE(mm.opstatus.valid);
    EXPECT_EQ(mm.opstatus.version, 2u);
    EXPECT_EQ(mm.opstatus.cc_acas, 1u);
    EXPECT_EQ(mm.opstatus.cc_1090_in, 1u);
    EXPECT_EQ(mm.opstatus.cc_uat_in, 1u);
    EXPECT_EQ(mm.opstatus.om_acas_ra, 1u);
    EXPECT_TRUE(mm.accuracy.sda_valid);
    EXPECT_EQ(mm.accuracy.sda, 2u);
    EXPECT_EQ(mm.accuracy.nic_a, 1u);
    EXPECT_EQ(mm.accuracy.nac_p, 10u);
    EXPECT_EQ(mm.accuracy.gva, 2u);
    EXPECT_EQ(mm.accuracy.sil, 3u);
    EXPECT_EQ(mm.accuracy.sil_type, modes::SIL_PER_SAMPLE);
    EXPECT_TRUE(mm.accuracy.nic_baro_valid);
    EXPECT_EQ(mm.opstatus.hrd, HEADING_MAGNETIC);

    // The same payload as version 1: SIL type unknown and ACAS read inverted.
    mm = run(opstatus(0, 1).me(11, 11, 1).me(51, 52, 3).me(55, 55, 1));
    // Bit 55 is set as in the version 2 message, but version 1 does not define it, so the SIL type
    // stays unknown.
    EXPECT_EQ(mm.accuracy.sil_type, modes::SIL_UNKNOWN);
    EXPECT_EQ(mm.opstatus.cc_acas, 0u);
    EXPECT_EQ(mm.opstatus.hrd, HEADING_TRUE);

    // Version 0 has no heading reference or NIC-baro: bits 53 and 54 mean nothing there.
    mm = run(opstatus(0, 0).me(12, 12, 0).me(13, 13, 1).me(53, 53, 1).me(54, 54, 1));
    EXPECT_EQ(mm.opstatus.cc_acas, 1u);
    EXPECT_EQ(mm.opstatus.cc_cdti, 1u);
    EXPECT_EQ(mm.accuracy.sil_type, modes::SIL_INVALID);
    EXPECT_EQ(mm.opstatus.hrd, HEADING_INVALID);
    EXPECT_FALSE(mm.accuracy.nic_baro_valid);
    // The surface subtype must ignore bits 53 and 54 in version 0 as well, for both tah and hrd.
    mm = run(opstatus(1, 0).me(53, 53, 1).me(54, 54, 1));
    EXPECT_TRUE(mm.opstatus.valid);
    EXPECT_EQ(mm.opstatus.tah, HEADING_INVALID);
    EXPECT_EQ(mm.opstatus.hrd, HEADING_INVALID);

    // Version 2 surface: length/width, antenna offset, NACv, track angle reference.
    mm = run(opstatus(1, 2).me(17, 19, 4).me(20, 20, 1).me(21, 24, 9).me(33, 40, 0x42).me(53, 53, 1));
    EXPECT_TRUE(mm.opstatus.cc_lw_valid);
    EXPECT_EQ(mm.opstatus.cc_lw, 9u);
    EXPECT_EQ(mm.opstatus.cc_antenna_offset, 0x42u);
    EXPECT_EQ(mm.accuracy.nac_v, 4u);
    EXPECT_TRUE(mm.accuracy.nic_c_valid);
    // GVA and NIC-baro belong to the airborne subtype. On the surface they must stay unset.
    EXPECT_FALSE(mm.accuracy.gva_valid);
    EXPECT_FALSE(mm.accuracy.nic_baro_valid);
    EXPECT_EQ(mm.opstatus.tah, HEADING_TRUE);  // = hrd, since bit 53 is set

    // A version above the known ones is still recorded, but its accuracy fields are not
    // interpreted, as their layout is unknown.
    mm = run(opstatus(1, 5));
    EXPECT_TRUE(mm.opstatus.valid);
    EXPECT_EQ(mm.opstatus.version, 5u);
    EXPECT_FALSE(mm.accuracy.nac_p_valid);

    EXPECT_FALSE(run(opstatus(2, 2)).opstatus.valid);
}
