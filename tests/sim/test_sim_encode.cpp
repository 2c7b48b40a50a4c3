// The simulator's encoders against the daemon's own decoders: whatever the simulator
// encodes must come back out of the decoder as the value it started from.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "modes/cpr.h"
#include "modes/crc.h"
#include "modes/decode.h"
#include "modes/mode_ac.h"
#include "sim_encode.h"
#include "sim_output.h"

namespace {

// Feeds values through the simulator's encoders, then through the daemon's decoders, and compares
// the result with the start value. Field tests call one encoder and its counterpart directly.
// Message tests build a payload, wrap it in a frame and pass it to decode(), which needs the
// modesInit() call made once for the suite. Tolerances follow from the step size of each field, so
// a wrong rounding shows as well as a wrong bit. The last two tests need no decoder and compare
// the output forms byte for byte with literals.
constexpr double kDeg = 3.14159265358979323846 / 180.0;

// Flat-earth distance, good enough over a few metres: 0.001 degrees of latitude gives about 111 m.
// Longitudes are not wrapped at 180 degrees. The date line places lie 0.001 degrees off it, about
// 91 m at latitude 35, so an error of a few metres does not cross it.
double metres(double lat1, double lon1, double lat2, double lon2) {
    const double x = (lon2 - lon1) * kDeg * std::cos((lat1 + lat2) / 2 * kDeg);
    const double y = (lat2 - lat1) * kDeg;
    return 6371000.0 * std::sqrt(x * x + y * y);
}

class SimEncode : public ::testing::Test {
protected:
    static void SetUpTestSuite() { modesInit(); }

    // Returns the decoder's own code, which the tests expect to be 0. The message is cleared
    // first, so a field left from an earlier frame cannot satisfy a check.
    static int decode(const uint8_t* frame, int len, ModesMessage& mm) {
        mm = ModesMessage{};
        // A short frame of 7 bytes is padded with zeros to the full 14, and the decoder works on
        // this copy instead of the caller's bytes. len must not exceed 14.
        uint8_t buf[14] = {};
        std::memcpy(buf, frame, len);
        mm.remote = 1;
        return modesDecodeMessage(&mm, buf);
    }
};

struct Place {
    double lat, lon;
};
// Equator, both hemispheres, the date line, high latitudes and a zone edge.
const Place kPlaces[] = {{0.0, 0.0},     {51.4775, -0.4614}, {-33.9461, 151.1772}, {64.13, -21.94},
                         {-54.8, -68.3}, {35.0, 179.999},    {35.0, -179.999},     {80.5, 12.3},
                         {10.47, 20.0},  {-86.0, 100.0}};

// Checks both ways to a position: an even and odd pair together, and one frame alone with a nearby
// reference. Both must land on the same place.
TEST_F(SimEncode, CprPairsDecodeToTheEncodedPositionEverywhere) {
    for (const Place& p : kPlaces) {
        SCOPED_TRACE(std::to_string(p.lat) + "," + std::to_string(p.lon));
        for (int surface = 0; surface <= 1; ++surface) {
            const auto even = sim::cprEncode(p.lat, p.lon, false, surface);
            const auto odd = sim::cprEncode(p.lat, p.lon, true, surface);
            // The pair is decoded once with each half as the newer one, because the result is
            // computed in the zones of the newer frame.
            for (int oddNewest = 0; oddNewest <= 1; ++oddNewest) {
                double lat = 0, lon = 0;
                // Surface positions repeat every 90 degrees, so their decoder also takes a
                // reference. It is moved by 0.3 degrees so that simply returning the reference
                // would fail.
                int rc = surface ? cprDecodeSurface(p.lat + 0.3, p.lon - 0.3, even.lat, even.lon, odd.lat, odd.lon,
                                                    oddNewest, &lat, &lon)
                                 : cprDecodeAirborne(even.lat, even.lon, odd.lat, odd.lon, oddNewest, &lat, &lon);
                // An airborne latitude zone of 6 degrees is about 667 km, and 17 bits cut it into
                // 131072 steps of 5.1 m. Surface zones are a quarter of that, which gives 1.3 m.
                ASSERT_EQ(rc, 0) << "surface " << surface;
                // Airborne resolution is about 5 m, surface about 1.3 m.
                EXPECT_LT(metres(p.lat, p.lon, lat, lon), surface ? 2.0 : 6.0) << lat << " " << lon;
            }
            for (int o = 0; o <= 1; ++o) {
                const auto f = o ? odd : even;
                double lat = 0, lon = 0;
                // A single frame fixes only the place within a zone. The reference must lie within
                // half a zone to pick the right one, and 0.05 degrees is well inside that.
                ASSERT_EQ(cprDecodeRelative(p.lat + 0.05, p.lon + 0.05, f.lat, f.lon, o, surface, &lat, &lon), 0);
                EXPECT_LT(metres(p.lat, p.lon, lat, lon), surface ? 2.0 : 6.0);
            }
        }
    }
}

TEST_F(SimEncode, LongitudeZoneCountMatchesTheDecoderTable) {
    // Away from the transition latitudes themselves the closed form and the table agree.
    for (double lat = -89.95; lat < 90; lat += 0.0137) {
        ASSERT_EQ(sim::cprNLEncode(lat), cprNL(lat)) << lat;
    }
    // Both ends of the range are tested by value, because there the plain formula falls on a whole
    // number: 2 at 87 degrees and 60 at the equator, while 1 and 59 are wanted.
    EXPECT_EQ(sim::cprNLEncode(87.0), 1);
    EXPECT_EQ(sim::cprNLEncode(0.0), 59);
}

// The simulator codes Mode C replies and high AC fields with the decoder's own table.
TEST_F(SimEncode, GillhamCodesDecodeToTheirAltitude) {
    // Altitudes count in hundreds of feet, so this runs from -1200 to 126700 ft, 1280 values in
    // all.
    for (int c = -12; c <= 1267; ++c) {
        const unsigned code = modeAFromModeC(c);
        // 0 is the answer for an altitude that has no code, as the two checks behind the loop
        // expect just outside the range.
        ASSERT_NE(code, 0u) << c;
        ASSERT_EQ(modeCFromModeA(code), c) << c;
    }
    EXPECT_EQ(modeAFromModeC(-13), 0u);
    EXPECT_EQ(modeAFromModeC(1268), 0u);
}

TEST_F(SimEncode, IdentityFieldsRoundTripForEverySquawk) {
    // Four octal digits make 8 * 8 * 8 * 8 = 4096 codes.
    for (unsigned idx = 0; idx < 4096; ++idx) {
        // Spreads the 12-bit index over four hex digits of three bits each. Index 668 is 1234 in
        // octal and becomes 0x1234, the form in which squawks are passed around here.
        const unsigned sq = ((idx >> 9) & 7) << 12 | ((idx >> 6) & 7) << 8 | ((idx >> 3) & 7) << 4 | (idx & 7);
        ASSERT_EQ(id13ToSquawk(sim::squawkToId13(sq)), sq) << std::hex << sq;
    }
}

TEST_F(SimEncode, AltitudeFieldsRoundTrip) {
    // The expected value is kept apart from the input because an altitude between two steps comes
    // back rounded.
    struct Case {
        int feet;
        int expect13;  // what the 13-bit field decodes to
    };
    // 25-ft steps up to 50175 ft, 100-ft Gillham steps above.
    const Case cases[] = {{-1000, -1000}, {0, 0}, {12375, 12375}, {37010, 37000}, {50175, 50175}, {50200, 50200},
                          {62040, 62000}};
    // The 25-ft code counts from -1000 ft in 11 bits: (50175 + 1000) / 25 = 2047 is the last value
    // that fits. 37010 gives 1520.4, is coded as 1520 and returns as 37000.
    for (const Case& c : cases) {
        AltitudeUnit unit = ALT_FEET;
        EXPECT_EQ(ac13ToAltitude(sim::encodeAC13(c.feet), &unit), c.expect13) << c.feet;
        EXPECT_EQ(unit, ALT_FEET);
        // The 12-bit field is compared only in the 25-ft range.
        if (c.feet <= 50175) {
            EXPECT_EQ(ac12ToAltitude(sim::encodeAC12(c.feet)), c.expect13) << c.feet;
        }
    }
}

// The checksum over a whole frame leaves what the sender mixed into the parity: 0 for squitters,
// the interrogator's code for an all-call reply, and the aircraft address for surveillance and
// Comm-B replies.
TEST_F(SimEncode, FramesCarryTheParityOfTheirFormat) {
    uint8_t me[7];
    const char callsign[8] = {'S', 'K', 'V', '1', '2', '3', ' ', ' '};
    sim::meIdentification(me, 0xA3, callsign);
    // One 14-byte buffer serves both lengths. The short frames use its first 7 bytes, so their
    // checksum must be taken over 56 bits.
    uint8_t f[14];
    sim::frameExtendedSquitter(f, 17, 5, 0x4840D6, me);
    EXPECT_EQ(modesChecksum(f, 112), 0u);
    sim::frameExtendedSquitter(f, 18, 2, 0x4840D6, me);
    EXPECT_EQ(modesChecksum(f, 112), 0u);
    sim::frameAllCall(f, 5, 0x4840D6, 0);
    EXPECT_EQ(modesChecksum(f, 56), 0u);
    sim::frameAllCall(f, 5, 0x4840D6, 9);
    EXPECT_EQ(modesChecksum(f, 56), 9u);
    sim::frameSurveillance(f, 4, 0, sim::encodeAC13(35000), 0x4840D6);
    EXPECT_EQ(modesChecksum(f, 56), 0x4840D6u);
    uint8_t mb[7];
    sim::mbIdentification(mb, callsign);
    sim::frameCommB(f, 21, 0, sim::squawkToId13(0x1234), mb, 0xABCDEF);
    EXPECT_EQ(modesChecksum(f, 112), 0xABCDEFu);
}

// The steps of the movement field widen with speed, so each speed brings its own tolerance. The
// field is open at its top: 200 may come back as low as 175.
TEST_F(SimEncode, SurfaceMovementDecodesWithinItsStep) {
    struct Case {
        double gs, tolerance;
    };
    const Case cases[] = {{0.0, 0.125}, {0.5, 0.07}, {1.6, 0.13}, {9.3, 0.26}, {18.0, 0.51}, {85.0, 1.01}, {130.0, 2.51},
                          {200.0, 25.0}};
    for (const Case& c : cases) {
        uint8_t me[7], f[14];
        sim::meSurfacePosition(me, 6, c.gs, true, 123.0, false, sim::cprEncode(50.0, 8.0, false, true));
        sim::frameExtendedSquitter(f, 17, 4, 0x3C4B26, me);
        ModesMessage mm;
        ASSERT_EQ(decode(f, 14, mm), 0);
        ASSERT_TRUE(mm.gs_valid) << c.gs;
        EXPECT_NEAR(mm.gs_v0, c.gs, c.tolerance);
        EXPECT_TRUE(mm.heading_valid);
        // Seven bits give steps of 360 / 128 = 2.8125 degrees, and correct rounding is off by half
        // a step at most, which is 360 / 256. 123 / 2.8125 = 43.7 is coded as 44 and returns as
        // 123.75.
        EXPECT_NEAR(mm.heading, 123.0, 360.0 / 256);
    }
}

// A Comm-B reply does not say which register it carries, so the decoder has to infer it from the
// payload. The values are chosen to fit together, as implausible ones could be taken for something
// else.
TEST_F(SimEncode, CommBPayloadsAreInferredAsTheirRegister) {
    struct Case {
        const char* name;
        int format;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*build)(uint8_t*);
    };
    const Case cases[] = {
        {"identification", COMMB_AIRCRAFT_IDENT,
         [](uint8_t* mb) { sim::mbIdentification(mb, "KSR417  "); }},
        {"intention", COMMB_VERTICAL_INTENT,
         [](uint8_t* mb) { sim::mbSelectedIntention(mb, 35000, 35000, 1013.2, false, true, false); }},
        {"track and turn", COMMB_TRACK_TURN,
         [](uint8_t* mb) { sim::mbTrackTurn(mb, -12.5, 95.0, 440, -0.62, 440); }},
        {"heading and speed", COMMB_HEADING_SPEED,
         [](uint8_t* mb) { sim::mbHeadingSpeed(mb, 92.5, 280, 0.78, -1024, -1000); }},
        {"meteorological", COMMB_MRAR,
         [](uint8_t* mb) { sim::mbMeteo(mb, 85, 270, -48.25, 238, 0, 30); }},
        {"datalink", COMMB_DATALINK_CAPS, [](uint8_t* mb) { sim::mbDatalinkCaps(mb); }},
        {"gicb", COMMB_GICB_CAPS, [](uint8_t* mb) { sim::mbGicbCaps(mb); }},
        {"empty", COMMB_EMPTY_RESPONSE, [](uint8_t* mb) { sim::mbEmpty(mb); }},
    };
    // The reply's address must be known before an Address/Parity frame is accepted.
    uint8_t f[14];
    sim::frameAllCall(f, 5, 0x3C6586, 0);
    ModesMessage mm;
    ASSERT_EQ(decode(f, 7, mm), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t mb[7];
        c.build(mb);
        sim::frameCommB(f, 20, 0, sim::encodeAC13(35000), mb, 0x3C6586);
        ASSERT_EQ(decode(f, 14, mm), 0);
        EXPECT_EQ(mm.addr, 0x3C6586u);
        // Must hold before the switch: the fields read there mean something only if the payload
        // was recognised as its own register.
        ASSERT_EQ(mm.commb_format, c.format) << commbFormatName(mm.commb_format);
        switch (c.format) {
            case COMMB_AIRCRAFT_IDENT: EXPECT_STREQ(mm.callsign, "KSR417  "); break;
            case COMMB_VERTICAL_INTENT:
                EXPECT_NEAR(mm.nav.nav_altitude_mcp, 35000, 16);
                EXPECT_NEAR(mm.nav.nav_qnh, 1013.2, 0.1);
                break;
            case COMMB_TRACK_TURN:
                EXPECT_NEAR(mm.roll, -12.5, 0.2);
                EXPECT_NEAR(mm.heading, 95.0, 0.2);
                EXPECT_NEAR(mm.gs_selected, 440, 2);
                EXPECT_NEAR(mm.track_rate, -0.62, 0.04);
                EXPECT_NEAR(mm.tas, 440u, 2u);
                break;
            case COMMB_HEADING_SPEED:
                EXPECT_NEAR(mm.heading, 92.5, 0.2);
                EXPECT_EQ(mm.ias, 280u);
                EXPECT_NEAR(mm.mach, 0.78, 0.004);
                // Compared exactly, because -1024 is a whole multiple of the field's 32 ft/min
                // step and loses nothing in coding.
                EXPECT_EQ(mm.baro_rate, -1024);
                break;
            case COMMB_MRAR:
                EXPECT_NEAR(mm.mrar.wind_speed, 85, 1);
                EXPECT_NEAR(mm.mrar.wind_dir, 270, 0.71);
                EXPECT_NEAR(mm.mrar.temperature, -48.25, 0.01);
                EXPECT_NEAR(mm.mrar.pressure, 238, 1);
                break;
            // The capability reports and the empty reply carry no measured value, so for them the
            // recognised format is the whole check.
            default: break;
        }
    }
}

// ---- output forms ----

sim::SimFrame frameOf(std::initializer_list<uint8_t> bytes, uint64_t ts, uint8_t signal) {
    // Builds a frame by hand for the output tests. The bytes must fit the frame's data array, and
    // len is taken from the list.
    sim::SimFrame f;
    f.len = static_cast<uint8_t>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), f.data);
    f.timestamp = ts;
    f.signal = signal;
    // A fixed simulated time, 1.234567 s after the start, which the CSV check relies on.
    f.sim_us = 1234567;
    return f;
}

TEST(SimOutput, BeastFramesDoubleEveryEscapeByte) {
    struct Case {
        sim::SimFrame frame;
        std::string expect;
    };
    // The literals contain zero bytes, so their length is given: 2 + 6 + 1 + 2 = 11 for the first.
    // The second has 2 + 6 + 1 + 7 = 16 bytes plus five doubled escapes, 21 in all. The pieces are
    // split because a digit directly after \x1a would be read as part of the escape.
    const Case cases[] = {
        {frameOf({0x7F, 0x01}, 0x000000000001, 0x20), std::string("\x1a" "1" "\0\0\0\0\0\x01" "\x20" "\x7f\x01", 11)},
        // 0x1a in the timestamp, the signal and the message.
        {frameOf({0x5D, 0x1A, 0x2B, 0x3C, 0x1A, 0x00, 0x01}, 0x1A0000001A00, 0x1A),
         std::string("\x1a" "2" "\x1a\x1a\0\0\0\x1a\x1a\0" "\x1a\x1a" "\x5d\x1a\x1a\x2b\x3c\x1a\x1a\x00\x01", 21)},
    };
    for (const Case& c : cases) {
        uint8_t out[sim::kMaxFormattedFrame];
        const size_t n = sim::formatBeast(c.frame, out);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), c.expect);
    }
    // A long frame made only of escape bytes still fits the buffer.
    sim::SimFrame worst;
    worst.len = 14;
    std::memset(worst.data, 0x1a, 14);
    worst.timestamp = 0x1A1A1A1A1A1A;
    worst.signal = 0x1a;
    uint8_t out[sim::kMaxFormattedFrame];
    // The leading 0x1a and the type are written once. The 6 timestamp bytes, the signal and the 14
    // message bytes make 21, and each is doubled, giving 44.
    EXPECT_EQ(sim::formatBeast(worst, out), 2u + 2 * 21);
}

TEST(SimOutput, TextForms) {
    const sim::SimFrame f = frameOf({0x8D, 0x48, 0x40, 0xD6, 0x20, 0x2C, 0xC3, 0x71, 0xC3, 0x2C, 0xE0, 0x57, 0x60, 0x98},
                                    0x0123456789AB, 0x80);
    // Reused for each form, so every result is limited by the length the formatter returns.
    char buf[sim::kMaxFormattedFrame];
    EXPECT_EQ(std::string(buf, sim::formatRaw(f, buf, false)), "*8D4840D6202CC371C32CE0576098;\n");
    EXPECT_EQ(std::string(buf, sim::formatRaw(f, buf, true)), "@0123456789AB8D4840D6202CC371C32CE0576098;\n");
    EXPECT_EQ(std::string(buf, sim::formatHex(f, buf)), "8D4840D6202CC371C32CE0576098\n");
    // The start time in milliseconds plus the frame's 1234 whole milliseconds gives 1700000001234,
    // written as seconds with three decimals.
    EXPECT_EQ(std::string(buf, sim::formatCsv(f, 1700000000000, buf)), "1700000001.234,\"8D4840D6202CC371C32CE0576098\"\n");
    sim::OutputFormat fmt;
    EXPECT_TRUE(sim::parseOutputFormat("raw-ts", fmt));
    EXPECT_EQ(fmt, sim::OutputFormat::RawTimestamp);
    // Refusal is reported by the return value, so callers must check it before they use the
    // format.
    EXPECT_FALSE(sim::parseOutputFormat("json", fmt));
}

}  // namespace
