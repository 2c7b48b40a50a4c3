// The decoder on recorded traffic: one flight's squitters and many aircraft's Comm-B.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "decoder_test_util.h"
#include "modes/addr_filter.h"
#include "test_support.h"

using namespace dtest;

namespace {

// The hex text is kept undecoded so that failed checks can print the frame. icao is the file's own
// claim, compared with what the decoder works out.
struct Recorded {
    long time;
    std::string hex;
    uint32_t icao;  // as the file states it
};

// Only a leading quote triggers stripping, and the last character then goes with it. The size
// check leaves a lone quote as it is.
std::string unquote(std::string s) {
    if (s.size() >= 2 && s.front() == '"') s = s.substr(1, s.size() - 2);
    return s;
}

// Reads "time,hex,icao,..." (squitter file) or "time,icao,hex" (Comm-B files).
std::vector<Recorded> load(const std::string& name) {
    std::vector<Recorded> out;
    for (const auto& line : testsupport::readLines(testsupport::dataPath("modes/" + name))) {
        std::vector<std::string> f;
        size_t i = 0;
        // Each pass cuts one field at the next comma, and the last field runs to the end of the
        // line. "5,ab," therefore gives three fields, the third empty. Cutting comes before
        // unquoting, so a quoted field must not hold a comma.
        while (true) {
            size_t c = line.find(',', i);
            f.push_back(unquote(line.substr(i, c == std::string::npos ? std::string::npos : c - i)));
            if (c == std::string::npos) break;
            i = c + 1;
        }
        if (f.size() < 3) continue;
        Recorded r;
        r.time = std::stol(f[0]);
        // A long frame is 112 bits, or 28 hex digits, while an address needs only 6. The length of
        // the second field therefore tells which column order the row has.
        bool hexFirst = f[1].size() == 28;
        r.hex = hexFirst ? f[1] : f[2];
        r.icao = static_cast<uint32_t>(std::stoul(hexFirst ? f[2] : f[1], nullptr, 16));
        out.push_back(r);
    }
    return out;
}

class Recordings : public ::testing::Test {
protected:
    // Addresses learned by one test would otherwise still be known in the next, and the Comm-B
    // test counts on meeting unknown ones.
    void SetUp() override { resetDecoder(); }
};

}  // namespace

TEST_F(Recordings, OneFlightDecodesConsistently) {
    if (!testsupport::dataAvailable("modes/sample_data_adsb.csv")) GTEST_SKIP() << "no recorded traffic";
    const auto msgs = load("sample_data_adsb.csv");
    // An exact count makes a shortened file fail here instead of passing with fewer checks.
    ASSERT_EQ(msgs.size(), 2000u);

    std::map<std::string, int> callsigns;
    int positions = 0, velocities = 0;
    long lastAltTime = 0, lastVelTime = 0;
    int lastAlt = 0;
    float lastHeading = -1, lastSpeed = -1;
    for (const auto& r : msgs) {
        // The filter ages by the recorded clock, not the time of the test run. The recorded
        // seconds become milliseconds, so 5 is passed as 5000.
        addressFilterExpire(static_cast<uint64_t>(r.time) * 1000);
        ModesMessage mm;
        ASSERT_EQ(decode(fromHex(r.hex), &mm), 0) << r.hex;
        EXPECT_EQ(mm.correctedbits, 0) << r.hex;
        EXPECT_EQ(mm.crc, 0u);
        EXPECT_EQ(mm.addr, r.icao);
        EXPECT_EQ(mm.msgtype, 17);
        EXPECT_EQ(mm.reliable, 1);
        // Counting by text makes a single misread character show up as a second key, which the
        // size check after the loop catches.
        if (mm.callsign_valid) callsigns[mm.callsign]++;
        if (mm.metype >= 9 && mm.metype <= 18) {
            ++positions;
            ASSERT_TRUE(mm.alt_baro_valid) << r.hex;
            ASSERT_TRUE(mm.cpr_valid);
            EXPECT_GE(mm.alt_baro, 0);
            EXPECT_LE(mm.alt_baro, 45000);
            // A jet does not climb or descend faster than 6000 ft/min.
            if (lastAltTime) {
                // 6000 ft/min is 100 ft per second, and the fixed 100 ft leaves room for two
                // reports with the same timestamp. Reports 2 s apart may differ by 300 ft.
                EXPECT_LE(std::abs(mm.alt_baro - lastAlt), 100 + 100 * (r.time - lastAltTime)) << r.hex;
            }
            lastAlt = mm.alt_baro;
            lastAltTime = r.time;
        }
        if (mm.metype == 19) {
            ++velocities;
            ASSERT_TRUE(mm.gs_valid) << r.hex;
            ASSERT_TRUE(mm.heading_valid);
            EXPECT_GT(mm.gs_selected, 150);
            EXPECT_LT(mm.gs_selected, 650);
            EXPECT_GE(mm.heading, 0);
            EXPECT_LT(mm.heading, 360);
            // The -1 start value skips the first report, which has no predecessor. After a gap of
            // more than 10 s nothing is compared, but the report still becomes the new reference.
            if (lastSpeed >= 0 && r.time - lastVelTime <= 10) {
                float dh = std::fabs(mm.heading - lastHeading);
                // Takes the short way round the circle: from 359 to 2 degrees the raw difference
                // is 357, which becomes 3.
                if (dh > 180) dh = 360 - dh;
                // Allows 3 degrees per second plus 1, so 7 degrees over 2 s. The speed limit below
                // works alike: 5 kt per second plus 2, so 12 kt.
                EXPECT_LE(dh, 3.0f * (r.time - lastVelTime) + 1) << r.hex;
                EXPECT_LE(std::fabs(mm.gs_selected - lastSpeed), 5.0f * (r.time - lastVelTime) + 2) << r.hex;
            }
            lastHeading = mm.heading;
            lastSpeed = mm.gs_selected;
            lastVelTime = r.time;
            EXPECT_TRUE(mm.baro_rate_valid || mm.geom_rate_valid);
        }
    }
    ASSERT_EQ(callsigns.size(), 1u);
    EXPECT_EQ(callsigns.begin()->first, "EZY85MH ");
    // The checks inside the loop run only for matching message types. These minimum counts prove
    // that they ran at all.
    EXPECT_GT(positions, 900);
    EXPECT_GT(velocities, 900);
}

TEST_F(Recordings, CommBRepliesInferPlausibleRegisters) {
    for (const char* name : {"sample_data_commb_df20.csv", "sample_data_commb_df21.csv"}) {
        if (!testsupport::dataAvailable(std::string("modes/") + name)) GTEST_SKIP() << "no recorded traffic";
        // SetUp runs once per test, not once per file. Without this reset, addresses added from
        // the first file would already be known in the second and spoil its unknownFirst count.
        resetDecoder();
        std::map<int, int> formats;
        const auto msgs = load(name);
        ASSERT_EQ(msgs.size(), 5000u);
        int unknownFirst = 0, damaged = 0;
        for (const auto& r : msgs) {
            const Frame f = fromHex(r.hex);
            ModesMessage mm;
            // A few recorded replies were damaged on the air: their parity yields some
            // other address, which is exactly what the filter is there to catch.
            if (modesChecksum(f.data(), 112) != r.icao) {
                // These replies carry their address mixed into the parity, so an intact frame
                // leaves the address as the remainder. A mismatch is counted and skipped, because
                // the checks below need the right address.
                ++damaged;
                continue;
            }
            // The file's addresses were never confirmed by a squitter here: first rejected.
            if (!addressFilterTest(r.icao)) {
                // The parity alone cannot confirm such a reply, since any remainder looks like an
                // address. An unknown one is refused with -2, and once it has been added the same
                // frame must decode.
                ASSERT_EQ(decode(f, &mm), -2);
                ++unknownFirst;
                addressFilterAdd(r.icao);
            }
            ASSERT_EQ(decode(f, &mm), 0) << r.hex;
            EXPECT_EQ(mm.score, SCORE_UNRELIABLE_KNOWN);
            EXPECT_EQ(mm.addr, r.icao) << r.hex;
            // Tallies the register the decoder inferred for each accepted reply. The totals after
            // the loop read this map, where a format that never occurred counts as 0.
            formats[mm.commb_format]++;
            if (mm.heading_valid) {
                EXPECT_GE(mm.heading, 0) << r.hex;
                EXPECT_LT(mm.heading, 360) << r.hex;
            }
            if (mm.mach_valid) {
                EXPECT_GE(mm.mach, 0.1);
                EXPECT_LE(mm.mach, 0.9);
            }
            // Written as "absent or in range", so a reply without the value passes. The checks
            // below use the same form.
            EXPECT_TRUE(!mm.ias_valid || (mm.ias >= 50 && mm.ias <= 700)) << r.hex;
            EXPECT_TRUE(!mm.tas_valid || (mm.tas >= 50 && mm.tas <= 700)) << r.hex;
            EXPECT_TRUE(!mm.gs_valid || (mm.gs_selected >= 50 && mm.gs_selected <= 700)) << r.hex;
            EXPECT_TRUE(!mm.roll_valid || (mm.roll >= -40 && mm.roll < 40)) << r.hex;
            if (mm.nav.mcp_altitude_valid) {
                EXPECT_GE(mm.nav.nav_altitude_mcp, 1000);
                EXPECT_LE(mm.nav.nav_altitude_mcp, 50000);
            }
            EXPECT_TRUE(!mm.nav.qnh_valid || (mm.nav.nav_qnh >= 900 && mm.nav.nav_qnh <= 1100)) << r.hex;
            EXPECT_TRUE(!mm.mrar.temperature_valid || (mm.mrar.temperature >= -80 && mm.mrar.temperature <= 60)) << r.hex;
            if (mm.callsign_valid) {
                for (int i = 0; i < 8; ++i) {
                    char c = mm.callsign[i];
                    EXPECT_TRUE(c == ' ' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) << r.hex;
                }
            }
        }
        // Makes sure the rejection path above was really exercised, while the next line caps the
        // skipped frames at 10 of 5000.
        EXPECT_GT(unknownFirst, 10) << name;
        EXPECT_LE(damaged, 10) << name;
        // Most replies are the common registers; few are unrecognised.
        const int common = formats[COMMB_VERTICAL_INTENT] + formats[COMMB_TRACK_TURN] + formats[COMMB_HEADING_SPEED];
        // Of 5000 replies, more than 70 percent must fall in the three common registers and fewer
        // than 5 percent may stay unknown or ambiguous. A change to the inference that shifts
        // replies between registers shows up here, even if each value stays plausible.
        EXPECT_GT(common, 3500) << name;
        EXPECT_LT(formats[COMMB_UNKNOWN] + formats[COMMB_AMBIGUOUS], 250) << name;
        EXPECT_GT(formats[COMMB_AIRCRAFT_IDENT], 20) << name;
    }
}
