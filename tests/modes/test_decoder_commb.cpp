// Comm-B register inference: the selection rule and the register decoders.
#include <gtest/gtest.h>

#include <cmath>

#include "decoder_test_util.h"
#include "modes/comm_b.h"

using namespace dtest;

namespace {

// A Comm-B reply with payload bits set by the caller (MB bit n = message bit n + 32).
struct CommB {
    // Held without parity. decode() seals a copy, so a test can keep changing the bits and decode
    // again.
    Frame f{};
    // Overlaid on the parity field, where the decoder finds the sender's address for these
    // formats.
    uint32_t addr;
    explicit CommB(int df = 20, uint32_t a = 0x4840D6) : addr(a) {
        setBits(f.data(), 1, 5, df);
        setBits(f.data(), 20, 32, 0x1838);  // altitude / identity field
    }
    // MB bit 1 is message bit 33, hence the offset of 32. Returning the object allows chains, and
    // a later call on the same bits is meant to replace the earlier value, which the variants
    // below depend on.
    CommB& mb(unsigned a, unsigned b, uint64_t v) {
        setBits(f.data(), a + 32, b + 32, v);
        return *this;
    }
    // Takes message bit numbers without the offset, for header fields in front of the payload.
    CommB& field(unsigned a, unsigned b, uint64_t v) {
        setBits(f.data(), a, b, v);
        return *this;
    }
    ModesMessage decode() const {
        Frame sealed = f;
        setParity(sealed, 112, addr);
        ModesMessage mm{};
        // A preset score skips scoring. Otherwise the reply would be refused, because no earlier
        // frame has made its address known.
        mm.score = SCORE_UNRELIABLE_KNOWN;
        EXPECT_EQ(modesDecodeMessage(&mm, sealed.data()), 0);
        return mm;
    }
};

// Runs the whole decode first, then asks one register decoder for its rating of the same message.
// The false argument requests the rating without storing fields; the meteorological test passes
// true to store them.
int rate(int (*decoder)(ModesMessage*, bool), CommB c) {
    ModesMessage mm = c.decode();
    return decoder(&mm, false);
}

class CommBInference : public ::testing::Test {
protected:
    void SetUp() override { resetDecoder(); }
};

}  // namespace

TEST_F(CommBInference, EmptyAndFixedFormatRegisters) {
    CommB zero;
    // 56 is the size of the payload in bits, so an all-zero payload gets the full rating as an
    // empty response, and the capability register must not compete for it.
    EXPECT_EQ(rate(decodeEmptyResponse, zero), 56);
    EXPECT_EQ(rate(decodeBDS17, zero), 0);
    EXPECT_EQ(zero.decode().commb_format, COMMB_EMPTY_RESPONSE);
    // A lone 0x40 in the first byte still counts as empty, while 0x10 in the same place selects
    // the capability report.
    EXPECT_EQ(CommB().mb(1, 8, 0x40).decode().commb_format, COMMB_EMPTY_RESPONSE);
    EXPECT_EQ(CommB().mb(1, 8, 0x10).decode().commb_format, COMMB_DATALINK_CAPS);
    EXPECT_EQ(rate(decodeBDS10, CommB().mb(1, 8, 0x10).mb(12, 12, 1)), 0);
    EXPECT_EQ(CommB().mb(1, 8, 0x30).mb(20, 30, 0x7FF).decode().commb_format, COMMB_ACAS_RA);
}

TEST_F(CommBInference, ReplyThatCannotBeTrustedIsNotDecoded) {
    EXPECT_EQ(CommB().field(14, 19, 3).decode().commb_format, COMMB_NOT_DECODED);  // UM
    EXPECT_EQ(CommB().field(9, 13, 1).decode().commb_format, COMMB_NOT_DECODED);   // DR
    // A repaired reply (only reachable through a preset score and a damaged frame).
    ModesMessage mm = CommB().mb(1, 8, 0x10).decode();
    ASSERT_EQ(mm.commb_format, COMMB_DATALINK_CAPS);
    // An intact frame leaves correctedbits at 0, so it is set by hand and the inference is run
    // again. The format found the first time must be withdrawn, not kept.
    mm.correctedbits = 1;
    commbDecode(&mm);
    EXPECT_EQ(mm.commb_format, COMMB_NOT_DECODED);
}

TEST_F(CommBInference, IdentificationNeedsCleanCharacters) {
    auto ident = [](std::initializer_list<unsigned> codes) {
        CommB c;
        c.mb(1, 8, 0x20);
        unsigned i = 0;
        for (unsigned code : codes) {
            // Eight characters of six bits follow the register byte: character 0 takes bits 9 to
            // 14 and character 7 takes bits 51 to 56, the end of the payload.
            c.mb(9 + 6 * i, 14 + 6 * i, code);
            ++i;
        }
        return c;
    };
    // "KLM1234 " and the same with one '@'.
    const auto clean = ident({11, 12, 13, 49, 50, 51, 52, 32});
    // 8 for the register byte plus 6 for each of the 8 characters gives 56.
    EXPECT_EQ(rate(decodeBDS20, clean), 56);
    ModesMessage mm = clean.decode();
    EXPECT_EQ(mm.commb_format, COMMB_AIRCRAFT_IDENT);
    EXPECT_TRUE(mm.callsign_valid);
    EXPECT_STREQ(mm.callsign, "KLM1234 ");

    const auto at = ident({11, 12, 13, 0, 50, 51, 52, 32});
    // The '@' earns no points, so 8 + 6 * 7 = 50. That still selects the register, but the
    // callsign must not be marked valid.
    EXPECT_EQ(rate(decodeBDS20, at), 50);
    mm = at.decode();
    EXPECT_EQ(mm.commb_format, COMMB_AIRCRAFT_IDENT);
    EXPECT_FALSE(mm.callsign_valid);
    EXPECT_EQ(rate(decodeBDS20, ident({0, 12, 13, 49, 50, 51, 52, 32})), 8 + 6 * 7);
    // Codes 27 and 33 are outside the accepted characters, and a single one drops the rating to 0
    // however good the others are.
    EXPECT_EQ(rate(decodeBDS20, ident({11, 12, 13, 27, 50, 51, 52, 32})), 0);  // '['
    EXPECT_EQ(rate(decodeBDS20, ident({11, 12, 13, 33, 50, 51, 52, 32})), 0);  // '!'
}

TEST_F(CommBInference, HeadingAndSpeedReport) {
    // Heading 90 (magnetic), 250 kt IAS, Mach 0.8, both rates -1024 ft/min.
    CommB c;
    // Heading 512 * 90 / 512 is 90 degrees, Mach is 200 * 0.004 = 0.8, and the rates are ten-bit
    // two's complement in steps of 32 ft/min: 1024 - 32 stands for -32, giving -1024. The single
    // bits set here are the status bits in front of the values.
    c.mb(1, 1, 1).mb(3, 12, 512).mb(13, 13, 1).mb(14, 23, 250).mb(24, 24, 1).mb(25, 34, 200).mb(35, 35, 1)
        .mb(36, 45, 1024 - 32).mb(46, 46, 1).mb(47, 56, 1024 - 32);
    EXPECT_EQ(rate(decodeBDS60, c), 56);
    ModesMessage mm = c.decode();
    EXPECT_EQ(mm.commb_format, COMMB_HEADING_SPEED);
    EXPECT_FLOAT_EQ(mm.heading, 90);
    EXPECT_EQ(mm.heading_type, HEADING_MAGNETIC);
    EXPECT_EQ(mm.ias, 250u);
    EXPECT_NEAR(mm.mach, 0.8, 1e-9);
    EXPECT_EQ(mm.baro_rate, -1024);
    EXPECT_EQ(mm.geom_rate, -1024);

    CommB fast = c;
    fast.mb(25, 34, 238);  // Mach 0.952
    // One implausible value rejects the register outright instead of lowering its rating.
    EXPECT_EQ(rate(decodeBDS60, fast), 0);
    CommB disagree = c;
    disagree.mb(47, 56, 100);  // +3200 against -1024
    // Contradicting rates cost 12 of the 56 points but do not reject the register.
    EXPECT_EQ(rate(decodeBDS60, disagree), 44);
    CommB noRates = c;
    // Status bits and values are cleared together, so the rating falls because both rates are
    // absent and not because of stray value bits.
    noRates.mb(35, 35, 0).mb(36, 45, 0).mb(46, 46, 0).mb(47, 56, 0);
    EXPECT_EQ(rate(decodeBDS60, noRates), 0);
}

TEST_F(CommBInference, TrackAndTurnReport) {
    // Level flight: roll 0, track 90, 400 kt over the ground and true, no turn.
    CommB c;
    // Track uses steps of 90/512 degree, so 512 is 90. Ground speed and true airspeed use steps of
    // 2 kt, so 200 is 400. Roll and track rate have their status bits set with a value of zero,
    // which makes them valid zeros.
    c.mb(1, 1, 1).mb(12, 12, 1).mb(14, 23, 512).mb(24, 24, 1).mb(25, 34, 200).mb(35, 35, 1).mb(46, 46, 1)
        .mb(47, 56, 200);
    EXPECT_EQ(rate(decodeBDS50, c), 56);
    ModesMessage mm = c.decode();
    EXPECT_EQ(mm.commb_format, COMMB_TRACK_TURN);
    EXPECT_FLOAT_EQ(mm.heading, 90);
    EXPECT_EQ(mm.heading_type, HEADING_GROUND_TRACK);
    EXPECT_FLOAT_EQ(mm.gs_selected, 400);
    EXPECT_EQ(mm.tas, 400u);
    EXPECT_TRUE(mm.track_rate_valid);
    EXPECT_FLOAT_EQ(mm.roll, 0);

    CommB steep = c;
    // Roll has steps of 45/256 degree, so 256 is 45 degrees, which is refused; 224 below gives
    // 39.4 and is still accepted.
    steep.mb(3, 11, 256);  // 45 degrees of roll
    EXPECT_EQ(rate(decodeBDS50, steep), 0);
    CommB turning = c;
    turning.mb(3, 11, 224);  // 39.4 degrees of roll at 400 kt is 2.3 deg/s, but 0 is reported
    // The mismatch between roll and turn rate costs 6 points, 56 down to 50.
    EXPECT_EQ(rate(decodeBDS50, turning), 50);
}

TEST_F(CommBInference, SelectedVerticalIntention) {
    // MCP and FMS at 36000 ft, QNH 1013.2, VNAV, target source MCP.
    CommB c;
    // Altitudes have steps of 16 ft, 2250 * 16 = 36000. The pressure setting is 800 plus tenths,
    // 800 + 213.2 = 1013.2. Bit 48 validates the mode bits and bit 54 validates the source in bits
    // 55 and 56.
    c.mb(1, 1, 1).mb(2, 13, 2250).mb(14, 14, 1).mb(15, 26, 2250).mb(27, 27, 1).mb(28, 39, 2132).mb(48, 48, 1)
        .mb(49, 49, 1).mb(54, 54, 1).mb(55, 56, 2);
    EXPECT_EQ(rate(decodeBDS40, c), 46);
    ModesMessage mm = c.decode();
    EXPECT_EQ(mm.commb_format, COMMB_VERTICAL_INTENT);
    EXPECT_EQ(mm.nav.nav_altitude_mcp, 36000);
    EXPECT_EQ(mm.nav.nav_altitude_fms, 36000);
    EXPECT_NEAR(mm.nav.nav_qnh, 1013.2f, 1e-3);
    EXPECT_TRUE(mm.nav.modes_valid);
    EXPECT_EQ(mm.nav.nav_modes, unsigned(NAV_MODE_VNAV));
    EXPECT_EQ(mm.nav.altitude_source, NAV_ALT_MCP);

    CommB odd = c;
    odd.mb(2, 13, 2251);  // 36016 ft: odd and different from FMS
    // Being odd and differing from the FMS altitude are charged separately, 4 points each, leaving
    // 38.
    EXPECT_EQ(rate(decodeBDS40, odd), 46 - 4 - 4);
    CommB mcpOnly;
    mcpOnly.mb(1, 1, 1).mb(2, 13, 2250);
    EXPECT_EQ(rate(decodeBDS40, mcpOnly), 34 - 3 - 9 - 3 - 2);
    CommB reserved = c;
    // Bit 40 lies between the pressure setting and the mode status bit. Setting it rejects an
    // otherwise well-formed report.
    reserved.mb(40, 40, 1);
    EXPECT_EQ(rate(decodeBDS40, reserved), 0);
}

TEST_F(CommBInference, MeteorologicalReport) {
    // Source 1, wind 50 kt from 90, -40 C, no pressure/turbulence/humidity.
    CommB c;
    // Wind direction 128 * 180 / 256 is 90 degrees. Bits 25 to 34 hold 512 + 352 = 864, which is
    // -160 in ten-bit two's complement, and quarter degrees make that -40.
    c.mb(1, 4, 1).mb(5, 5, 1).mb(6, 14, 50).mb(15, 23, 128).mb(24, 24, 1).mb(25, 25, 1).mb(26, 34, 352);
    EXPECT_EQ(rate(decodeBDS44, c), 21 + 10 + 2);
    ModesMessage mm = c.decode();
    ASSERT_EQ(mm.commb_format, COMMB_MRAR) << commbFormatName(mm.commb_format);
    EXPECT_TRUE(mm.mrar.wind_valid);
    EXPECT_FLOAT_EQ(mm.mrar.wind_speed, 50);
    EXPECT_FLOAT_EQ(mm.mrar.wind_dir, 90);
    EXPECT_FLOAT_EQ(mm.mrar.temperature, -40);
    EXPECT_FALSE(mm.mrar.pressure_valid);
    ModesMessage direct = c.decode();
    // Calls the decoder with storing switched on, so its fields are checked apart from the
    // selection between registers.
    decodeBDS44(&direct, true);
    EXPECT_EQ(direct.mrar.mrar_source, 1u);
    EXPECT_FLOAT_EQ(direct.mrar.temperature, -40);

    CommB withAll = c;
    // Pressure is in whole units, and humidity 32 * 100 / 64 is 50 percent. The three additions
    // raise the rating from 33 to 52.
    withAll.mb(35, 35, 1).mb(36, 46, 250).mb(47, 47, 1).mb(48, 49, 2).mb(50, 50, 1).mb(51, 56, 32);
    EXPECT_EQ(rate(decodeBDS44, withAll), 21 + 10 + 11 + 2 + 8);
    direct = withAll.decode();
    decodeBDS44(&direct, true);
    EXPECT_FLOAT_EQ(direct.mrar.pressure, 250);
    EXPECT_EQ(direct.mrar.turbulence, modes::HAZARD_MODERATE);
    EXPECT_FLOAT_EQ(direct.mrar.humidity, 50);
    CommB source3 = withAll;
    source3.mb(1, 4, 3);
    // An unexpected source leaves a rating of 1, not 0, even with all the other fields filled in.
    EXPECT_EQ(rate(decodeBDS44, source3), 1);
    CommB strayPressure = c;
    // The pressure status bit 35 stays clear, so value bits here contradict it and the rating is
    // 0.
    strayPressure.mb(36, 46, 250);
    EXPECT_EQ(rate(decodeBDS44, strayPressure), 0);
}

TEST_F(CommBInference, PositionRegisterOnlyInsideAltitudeReplies) {
    // Type 11 position whose altitude field matches the reply's own AC (0x1838).
    const unsigned ac12 = ((0x1838 >> 1) & 0xFC0) | (0x1838 & 0x3F);
    // The 12-bit altitude is the reply's 13-bit field without its M bit (0x40): 0x1838 becomes
    // 0xC38. The two 17-bit coordinates end at bit 56.
    auto pos = [&](int df) {
        CommB c(df);
        c.mb(1, 5, 11).mb(9, 20, ac12).mb(23, 39, 1000).mb(40, 56, 2000);
        return c;
    };
    // 100 is above the 56 that a fully matched payload earns elsewhere, so an altitude match
    // settles the choice.
    EXPECT_EQ(rate(decodeBDS05, pos(20)), 100);
    EXPECT_EQ(pos(20).decode().commb_format, COMMB_AIRBORNE_POSITION);
    // A DF21 carries an identity code where DF20 has the altitude, so there is nothing to compare
    // with.
    EXPECT_EQ(rate(decodeBDS05, pos(21)), 0);
    EXPECT_EQ(rate(decodeBDS05, pos(20).mb(9, 20, ac12 ^ 1)), 0);
}

TEST_F(CommBInference, TieIsAmbiguousAndStoresNothing) {
    // A recorded reply that two registers rate equally.
    const Frame f = fromHex("A00007118AB9B919234462578D17");
    ModesMessage mm{};
    mm.score = SCORE_UNRELIABLE_KNOWN;
    ASSERT_EQ(modesDecodeMessage(&mm, f.data()), 0);
    EXPECT_EQ(mm.commb_format, COMMB_AMBIGUOUS);
    int (*const decoders[])(ModesMessage*, bool) = {decodeEmptyResponse, decodeBDS10, decodeBDS20, decodeBDS30,
                                                    decodeBDS17,         decodeBDS40, decodeBDS50, decodeBDS60,
                                                    decodeBDS44,         decodeBDS05};
    int best = 0, count = 0;
    // Repeats the selection by hand: a higher rating restarts the count at 1, an equal one adds to
    // it, and zeros are ignored. Two or more at the top means a tie.
    for (auto d : decoders) {
        int s = d(&mm, false);
        if (s > best) {
            best = s;
            count = 1;
        } else if (s == best && s > 0) {
            ++count;
        }
    }
    EXPECT_GT(best, 0);
    EXPECT_GE(count, 2);
    // A tie must leave no field from any of the candidates behind.
    EXPECT_FALSE(mm.heading_valid || mm.gs_valid || mm.ias_valid || mm.mach_valid || mm.roll_valid ||
                 mm.nav.mcp_altitude_valid || mm.mrar.wind_valid);
}
