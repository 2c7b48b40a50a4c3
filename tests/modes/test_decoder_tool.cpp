// skyvane-decode: line parsing, and the program on real input.
#include <gtest/gtest.h>
#include <jansson.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "decode_tool.h"
#include "decoder_test_util.h"
#include "test_support.h"

using namespace dtest;
using decodetool::InputMessage;
using decodetool::LineKind;

namespace {

// Checks the decode tool at three levels: the line parser called directly, the JSON writer's exact
// text, and the built program run as a child process on piped or recorded input. For the program
// tests, frames are built bit by bit, turned into hex and sent to standard input. The output is
// then read back line by line with Jansson into owning pointers, so the assertions see parsed
// values and not text. The small readers return a sentinel for an absent key, which turns a
// missing field into a failed comparison and not a crash. Input order matters in these tests,
// because the program learns aircraft addresses as it reads.
struct JsonDeleter {
    void operator()(json_t* j) const { json_decref(j); }
};
using Json = std::unique_ptr<json_t, JsonDeleter>;

// A line that is not JSON records a failure and is left out, which moves the later objects down by
// one index. Callers therefore check the number of objects before they index into them. Each Json
// takes over the new reference that json_loads returns.
std::vector<Json> parseOutput(const std::string& out) {
    std::vector<Json> objs;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        json_error_t err;
        json_t* j = json_loads(line.c_str(), 0, &err);
        EXPECT_NE(j, nullptr) << "not JSON: " << line << " (" << err.text << ")";
        if (j) objs.emplace_back(j);
    }
    return objs;
}

// The pointer from json_object_get is borrowed, so it is not released here. A value of another
// type gives the same sentinel as an absent key, and one test compares against "<missing>" to ask
// only whether a string is there.
std::string str(const Json& j, const char* key) {
    json_t* v = json_object_get(j.get(), key);
    return v && json_is_string(v) ? json_string_value(v) : "<missing>";
}
// The test is on the JSON type: a value written with a decimal point is a real to Jansson, not an
// integer, and gives -99999 even if it is whole.
long long num(const Json& j, const char* key) {
    json_t* v = json_object_get(j.get(), key);
    return v && json_is_integer(v) ? json_integer_value(v) : -99999;
}
bool has(const Json& j, const char* key) { return json_object_get(j.get(), key) != nullptr; }

// A 14-byte DF17 identification squitter from 406b90. Other tests use the same address, so this
// frame is what makes that aircraft known to the program.
const char* kIdent = "8D406B902015A678D4D220AA4BDA";

}  // namespace

TEST(DecodeToolLines, EveryInputForm) {
    struct Case {
        const char* line;
        LineKind kind;
        const char* raw;
        uint64_t timestamp;
        double signal;
        bool hasTime;
    };
    // The '@' and '%' forms start with 12 hex digits of timestamp: 0000000012AB gives 0x12AB. The
    // '<' form adds two digits of signal after the timestamp, and FF gives 1.0. In the comma forms
    // the time comes first and the message may stand in a later column, quoted or not. A six-digit
    // address column is not taken for a message, so a line with just a time, an address and a
    // number is an error.
    const Case cases[] = {
        {"8D406B902015A678D4D220AA4BDA", LineKind::Message, "8D406B902015A678D4D220AA4BDA", 0, 0, false},
        {"  8d406b902015a678d4d220aa4bda\r", LineKind::Message, "8d406b902015a678d4d220aa4bda", 0, 0, false},
        {"5D4CA2D158CF3D", LineKind::Message, "5D4CA2D158CF3D", 0, 0, false},
        {"*8D406B902015A678D4D220AA4BDA;", LineKind::Message, "8D406B902015A678D4D220AA4BDA", 0, 0, false},
        {":5D4CA2D158CF3D;", LineKind::Message, "5D4CA2D158CF3D", 0, 0, false},
        {"@0000000012AB8D406B902015A678D4D220AA4BDA;", LineKind::Message, "8D406B902015A678D4D220AA4BDA", 0x12AB, 0,
         false},
        {"%00000000FFFF5D4CA2D158CF3D;", LineKind::Message, "5D4CA2D158CF3D", 0xFFFF, 0, false},
        {"<000000000010FF8D406B902015A678D4D220AA4BDA;", LineKind::Message, "8D406B902015A678D4D220AA4BDA", 0x10, 1.0,
         false},
        {"*7700;", LineKind::Message, "7700", 0, 0, false},
        {"1457996400,\"8D406B902015A678D4D220AA4BDA\",\"406B90\",4", LineKind::Message,
         "8D406B902015A678D4D220AA4BDA", 0, 0, true},
        {"1495353600,4D010D,A00015B7C26E1370AA00005DD34A", LineKind::Message, "A00015B7C26E1370AA00005DD34A", 0, 0,
         true},
        {"", LineKind::Skip, "", 0, 0, false},
        {"   ", LineKind::Skip, "", 0, 0, false},
        {"# comment", LineKind::Skip, "", 0, 0, false},
        {"8D406B902015A678D4D220AA4BD", LineKind::Error, "", 0, 0, false},   // 27 digits
        {"8D406B902015A678D4D220AA4BDX", LineKind::Error, "", 0, 0, false},  // not hex
        {"*8D406B902015A678D4D220AA4BDA", LineKind::Error, "", 0, 0, false}, // no ';'
        {"@12AB8D406B902015A678D4D220AA4BDA;", LineKind::Error, "", 0, 0, false},
        {"7700", LineKind::Error, "", 0, 0, false},  // Mode A/C only in the raw forms
        {"abc,8D406B902015A678D4D220AA4BDA", LineKind::Error, "", 0, 0, false},
        {"1457996400,406B90,19", LineKind::Error, "", 0, 0, false},
        // Times that cannot become milliseconds.
        {"nan,8D406B902015A678D4D220AA4BDA", LineKind::Error, "", 0, 0, false},
        {"inf,8D406B902015A678D4D220AA4BDA", LineKind::Error, "", 0, 0, false},
        {"1e300,8D406B902015A678D4D220AA4BDA", LineKind::Error, "", 0, 0, false},
    };
    for (const Case& c : cases) {
        // A fresh message for each case, so that a zero timestamp or signal is the result for this
        // line and not a leftover from the one before.
        InputMessage m;
        std::string err;
        LineKind k = decodetool::parseLine(c.line, &m, &err);
        EXPECT_EQ(k, c.kind) << c.line << " " << err;
        if (k == LineKind::Error) {
            EXPECT_FALSE(err.empty());
        }
        if (k != LineKind::Message) continue;
        EXPECT_EQ(m.raw, c.raw) << c.line;
        // Two hex digits make a byte: 28 digits give 14, 14 give 7, and the four digits of a Mode
        // A/C reply give 2.
        EXPECT_EQ(m.nbytes, static_cast<int>(m.raw.size() / 2));
        EXPECT_EQ(m.timestamp, c.timestamp) << c.line;
        EXPECT_DOUBLE_EQ(m.signal_level, c.signal) << c.line;
        EXPECT_EQ(m.has_time, c.hasTime) << c.line;
    }
    InputMessage m;
    std::string err;
    decodetool::parseLine("1457996400.5,\"8D406B902015A678D4D220AA4BDA\"", &m, &err);
    // The fraction of a second must survive the parse; 1457996400.5 has an exact double value.
    EXPECT_DOUBLE_EQ(m.unix_time, 1457996400.5);
    EXPECT_EQ(m.bytes[0], 0x8D);
    EXPECT_EQ(m.bytes[13], 0xDA);
}

TEST(DecodeToolJson, EscapesStrings) {
    decodetool::JsonWriter w;
    w.beginObject();
    w.str("a\"b", "line\n\"quoted\"\\\x01\xC3");
    w.beginArray("l");
    w.element("x");
    w.element("y");
    w.endArray();
    // 0.1875 is 3/16, exact in binary, so the expected text shows that no zeros are added to fill
    // the seven digits.
    w.number("n", 0.1875, 7);
    w.endObject();
    EXPECT_EQ(w.text(), "{\"a\\\"b\":\"line\\n\\\"quoted\\\"\\\\\\u0001\\u00c3\",\"l\":[\"x\",\"y\"],\"n\":0.1875}");
    json_error_t e;
    Json j(json_loads(w.text().c_str(), 0, &e));
    EXPECT_NE(j, nullptr);
}

class DecodeTool : public ::testing::Test {
protected:
    // This resets the decoder in the test process. The program under test is a separate process
    // and starts each run with no addresses learned.
    void SetUp() override { resetDecoder(); }
    static std::string bin() { return testsupport::binPath("skyvane-decode"); }
};

TEST_F(DecodeTool, LearnsAddressesAsTheStreamGoes) {
    // A DF4 from the same aircraft as a DF17: rejected before the squitter, accepted after.
    const uint32_t addr = 0x406B90;
    // A DF4 carries its sender's address only mixed into the parity, so a receiver cannot tell a
    // damaged frame from a stranger's. The altitude code 0x1838 has the 25-foot bit set; without
    // that bit the rest is 0x618 = 1560, and 1560 * 25 - 1000 = 38000 ft, the value expected
    // below.
    Frame df4{};
    setBits(df4.data(), 1, 5, 4);
    setBits(df4.data(), 20, 32, 0x1838);
    setParity(df4, 56, addr);
    const std::string df4hex = toHex(df4, 7);
    // Five input lines must give five objects in the same order. The same DF4 comes before and
    // after the squitter, so the squitter makes the difference between its two results.
    const std::string input = df4hex + "\n" + kIdent + "\nnot a message\n" + df4hex + "\n*7700;\n";
    auto r = testsupport::run({bin()}, std::chrono::seconds(20), input);
    ASSERT_EQ(r.status, 0) << r.err;
    auto objs = parseOutput(r.out);
    ASSERT_EQ(objs.size(), 5u) << r.out;
    EXPECT_EQ(num(objs[0], "result"), -2);
    EXPECT_EQ(str(objs[0], "score_name"), "UNRELIABLE_UNKNOWN");
    EXPECT_EQ(num(objs[0], "df"), 4);
    // A rejected message still reports its format and score, but no decoded fields.
    EXPECT_FALSE(has(objs[0], "alt_baro"));

    EXPECT_EQ(num(objs[1], "result"), 0);
    EXPECT_EQ(str(objs[1], "raw"), kIdent);
    EXPECT_EQ(str(objs[1], "addr"), "406b90");
    EXPECT_EQ(str(objs[1], "crc"), "000000");
    EXPECT_EQ(num(objs[1], "correctedbits"), 0);
    EXPECT_EQ(str(objs[1], "callsign"), "EZY85MH");
    EXPECT_EQ(str(objs[1], "category"), "A0");
    EXPECT_EQ(num(objs[1], "metype"), 4);

    EXPECT_EQ(str(objs[2], "error").empty(), false);
    // The number is the position in the input, counted from 1. The bad line does not end the run:
    // two more messages follow it and the exit status is 0.
    EXPECT_EQ(num(objs[2], "line"), 3);

    EXPECT_EQ(num(objs[3], "result"), 0);
    EXPECT_EQ(str(objs[3], "score_name"), "UNRELIABLE_KNOWN");
    EXPECT_EQ(num(objs[3], "alt_baro"), 38000);

    EXPECT_EQ(str(objs[4], "addr"), "~007700");
    EXPECT_EQ(str(objs[4], "squawk"), "7700");

    // The same DF4 alone with --all: decoded although its sender is unknown.
    r = testsupport::run({bin(), "--all"}, std::chrono::seconds(20), df4hex + "\n");
    objs = parseOutput(r.out);
    ASSERT_EQ(objs.size(), 1u);
    EXPECT_EQ(num(objs[0], "result"), 0);
    // With --all the message is accepted, but its score still says that the address was unknown.
    EXPECT_EQ(str(objs[0], "score_name"), "UNRELIABLE_UNKNOWN");
    EXPECT_EQ(str(objs[0], "addr"), "406b90");
}

TEST_F(DecodeTool, FieldsOfSeveralFormats) {
    // The 13 identity bits alternate between digit groups: 0x0AAA sets the three A bits and the
    // three B bits and no C or D bit, which reads as squawk 7700.
    Squitter anon(0x00ABCD, 18, 1);
    anon.me(1, 5, 23).me(6, 8, 7).me(9, 21, 0x0AAA);
    // The selected altitude is coded in 32-foot steps from 1: (1126 - 1) * 32 = 36000. Bit 47 only
    // says that the mode bits count, so the three bits set at the end give two modes, autopilot
    // (48) and lnav (54).
    Squitter tss(0x3C4AD5);
    tss.me(1, 5, 29).me(6, 7, 1).me(10, 20, 1126).me(21, 29, 267).me(47, 47, 1).me(48, 48, 1).me(54, 54, 1);
    const std::string input = toHex(anon.seal(), 14) + "\n" + toHex(tss.seal(), 14) + "\n" +
                              "8D406B909945DE10000405999BE4\n" + "A00015B7C26E1370AA00005DD34A\n";
    auto r = testsupport::run({bin(), "--all"}, std::chrono::seconds(20), input);
    auto objs = parseOutput(r.out);
    ASSERT_EQ(objs.size(), 4u) << r.out;
    EXPECT_EQ(str(objs[0], "addr"), "~00abcd");
    EXPECT_EQ(str(objs[0], "addrtype"), "ADDR_ADSB_OTHER");
    EXPECT_EQ(str(objs[0], "squawk"), "7700");

    EXPECT_EQ(num(objs[1], "nav_altitude_mcp"), 36000);
    json_t* modes = json_object_get(objs[1].get(), "nav_modes");
    ASSERT_TRUE(json_is_array(modes));
    ASSERT_EQ(json_array_size(modes), 2u);
    EXPECT_STREQ(json_string_value(json_array_get(modes, 0)), "autopilot");
    EXPECT_STREQ(json_string_value(json_array_get(modes, 1)), "lnav");
    EXPECT_TRUE(has(objs[1], "nav_qnh"));
    EXPECT_EQ(str(objs[1], "sil_type"), "SIL_UNKNOWN");

    EXPECT_EQ(str(objs[2], "heading_type"), "HEADING_GROUND_TRACK");
    EXPECT_TRUE(has(objs[2], "gs_v0") && has(objs[2], "gs_v2") && has(objs[2], "gs_selected"));
    EXPECT_TRUE(has(objs[2], "geom_rate"));

    EXPECT_EQ(num(objs[3], "df"), 20);
    EXPECT_NE(str(objs[3], "commb_format"), "<missing>");

    // Key order is the writer's, stable from line to line.
    const std::string first = r.out.substr(0, r.out.find('\n'));
    // With a start position of 0, rfind can match only at the beginning, so this is a prefix test.
    EXPECT_EQ(first.rfind("{\"raw\":", 0), 0u) << first;
    EXPECT_LT(first.find("\"result\""), first.find("\"score\""));
    EXPECT_LT(first.find("\"score_name\""), first.find("\"df\""));
    EXPECT_LT(first.find("\"df\""), first.find("\"addr\""));
}

TEST_F(DecodeTool, RecordedFileAndVerboseDump) {
    if (!testsupport::dataAvailable("modes/sample_data_adsb.csv")) GTEST_SKIP() << "no recorded traffic";
    const std::string path = testsupport::dataPath("modes/sample_data_adsb.csv");
    auto r = testsupport::run({bin(), path}, std::chrono::seconds(30));
    ASSERT_EQ(r.status, 0) << r.err;
    auto objs = parseOutput(r.out);
    ASSERT_EQ(objs.size(), 2000u);
    for (const auto& o : objs) {
        ASSERT_EQ(num(o, "result"), 0);
        ASSERT_EQ(str(o, "addr"), "406b90");
        ASSERT_TRUE(has(o, "time"));
    }
    // The first squitter is scored before its address is learned and the second after, so the same
    // aircraft gets two different scores.
    EXPECT_EQ(str(objs[0], "score_name"), "DF17_UNKNOWN");
    EXPECT_EQ(str(objs[1], "score_name"), "DF17_KNOWN");

    r = testsupport::run({bin(), "--verbose"}, std::chrono::seconds(20), std::string(kIdent) + "\n");
    std::string frameLine = "*";
    frameLine += kIdent;
    frameLine += ";\n";
    EXPECT_NE(r.out.find(frameLine), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Ident:         EZY85MH"), std::string::npos) << r.out;

    r = testsupport::run({bin(), "/nonexistent/file"}, std::chrono::seconds(20));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot open /nonexistent/file"), std::string::npos);
}
