// skyvane-decode --track on a small file of synthetic squitters: positions appear on
// the messages that produced them, the file's times drive the tracker, and the
// statistics close the output.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "es_build.h"
#include "modes/decode.h"
#include "test_support.h"

namespace {

// The last two columns are the same for every message, velocity or position, so what tells the
// messages apart is the hex text. The address column matches the one SetUp builds with.
std::string csvLine(long t, const uint8_t msg[14]) {
    return std::to_string(t) + ",\"" + esbuild::hex(msg) + "\",\"4CA2D1\",11\n";
}

// Splits at each newline without adding an empty entry after a final one, while empty lines in
// between are kept: "a\n\nb\n" gives "a", "", "b". That lets the tests use the vector's size as
// the exact count of output lines.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        size_t e = text.find('\n', i);
        // A last line without a newline runs to the end of the text; i then lands past the end and
        // the loop stops.
        if (e == std::string::npos) e = text.size();
        out.push_back(text.substr(i, e - i));
        i = e + 1;
    }
    return out;
}

// The number after "key": in a JSON line, or NaN.
double number(const std::string& line, const std::string& key) {
    // The quotes and colon are part of the search, so "lat" cannot match inside a longer key. The
    // first match in the line counts.
    const auto at = line.find("\"" + key + "\":");
    // NaN compares false with everything, so a missing key fails both EXPECT_EQ and EXPECT_NEAR.
    if (at == std::string::npos) return std::nan("");
    // Skips the key plus its two quotes and colon: for lat, 3 + 3 = 6 characters.
    return std::strtod(line.c_str() + at + key.size() + 3, nullptr);
}

// Writes a four-message flight to a file that each test hands to the real binary. Messages one and
// three form the pair for a global decode, the second is a velocity, and the fourth comes too late
// to pair up.
class TrackTool : public ::testing::Test {
protected:
    void SetUp() override {
        modesInit();
        uint8_t m[14];
        esbuild::airbornePosition(m, 0x4CA2D1, 53.30, -6.20, 0, 35000);
        input_ += csvLine(1700000000, m);
        esbuild::airborneVelocity(m, 0x4CA2D1, 300, 300);
        input_ += csvLine(1700000000, m);
        esbuild::airbornePosition(m, 0x4CA2D1, 53.305, -6.195, 1, 35000);
        input_ += csvLine(1700000001, m);
        // 11 s after its partner: decoded against the position just found
        esbuild::airbornePosition(m, 0x4CA2D1, 53.32, -6.18, 0, 35000);
        input_ += csvLine(1700000012, m);
        path_ = dir_.file("flight.csv");
        testsupport::writeFile(path_, input_);
    }
    testsupport::TempDir dir_;
    std::string input_;
    std::string path_;
};

}  // namespace

TEST_F(TrackTool, PositionsAndStatistics) {
    auto r = testsupport::run({testsupport::binPath("skyvane-decode"), "--track", path_});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto out = lines(r.out);
    // Four messages and the closing statistics make five lines. This must be an ASSERT, because
    // the indexing below would otherwise run past the vector.
    ASSERT_EQ(out.size(), 5u) << r.out;
    EXPECT_EQ(out[0].find("cpr_decoded"), std::string::npos) << "a lone first report gives no position";
    EXPECT_EQ(out[1].find("cpr_decoded"), std::string::npos);
    EXPECT_NE(out[2].find("\"cpr_decoded\":true,\"cpr_relative\":false,"), std::string::npos) << out[2];
    // 0.0002 degrees of latitude is about 22 m, which leaves room for the rounding in the encoded
    // position.
    EXPECT_NEAR(number(out[2], "lat"), 53.305, 0.0002) << out[2];
    EXPECT_NEAR(number(out[2], "lon"), -6.195, 0.0002) << out[2];
    EXPECT_EQ(number(out[2], "pos_nic"), 8);
    EXPECT_EQ(number(out[2], "pos_rc"), 186);
    EXPECT_NE(out[3].find("\"cpr_decoded\":true,\"cpr_relative\":true,"), std::string::npos) << out[3];
    EXPECT_NEAR(number(out[3], "lat"), 53.32, 0.0002) << out[3];
    EXPECT_NEAR(number(out[3], "lon"), -6.18, 0.0002) << out[3];
    EXPECT_EQ(out[4].rfind("{\"stats\":{", 0), 0u) << out[4];
    // The three airborne positions split into one skipped (the lone first), one global and one
    // local decode; the velocity message brings the total to four.
    for (const char* kv : {"\"cpr_global_ok\":1", "\"cpr_global_bad\":0", "\"cpr_local_ok\":1",
                           "\"cpr_local_skipped\":1", "\"cpr_airborne\":3", "\"unique_aircraft\":1",
                           "\"messages_total\":4", "\"remote_received_modes\":4"}) {
        EXPECT_NE(out[4].find(kv), std::string::npos) << kv << " in " << out[4];
    }
}

// The receiver shares the flight's longitude and lies 6.7 degrees south of it, at 60 NM per
// degree. With the global decode refused, the fourth message has no earlier position to build on,
// so the whole output must lack a position.
TEST_F(TrackTool, ReceiverPositionLimitsTheRange) {
    // 400 NM away from the flight: every global decode fails the range check.
    auto r = testsupport::run({testsupport::binPath("skyvane-decode"), "--track", "--lat", "46.6", "--lon", "-6.2",
                               path_});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto out = lines(r.out);
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(r.out.find("\"cpr_decoded\""), std::string::npos);
    EXPECT_NE(out[4].find("\"cpr_global_range\":1"), std::string::npos) << out[4];
    EXPECT_NE(out[4].find("\"cpr_global_bad\":1"), std::string::npos) << out[4];
}

// Covers a latitude above 90, text that is no number, and an empty value, which must not pass as
// zero.
TEST_F(TrackTool, BadCoordinatesAreRefused) {
    for (const char* lat : {"91", "x", ""}) {
        auto r = testsupport::run({testsupport::binPath("skyvane-decode"), "--track", "--lat", lat, "--lon", "0",
                                   path_});
        EXPECT_EQ(r.status, 2) << lat;
        EXPECT_NE(r.err.find("--lat needs a value"), std::string::npos) << r.err;
    }
}
