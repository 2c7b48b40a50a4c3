// The replay tool's reading of recorded lines and its Beast/raw encoding.
#include <gtest/gtest.h>

#include "replay_source.h"
#include "test_support.h"

namespace {
// Joins without operator+ chains, which trip a false -Wrestrict in g++ 12.
std::string cat(std::initializer_list<std::string> parts) {
    std::string s;
    for (const auto& p : parts) s.append(p);
    return s;
}
}  // namespace

// Rows with ok false check only the return value. In accepted rows, -1 marks a time or signal the
// line does not carry. The tick field 0xB71B00 is 12000000, which must come back as that timestamp
// and also as 1.0 second.
TEST(ReplaySource, LineForms) {
    const std::string h = "8D406B909945DE10000405999BE4";
    struct Case {
        std::string line;
        bool ok;
        double time;
        uint64_t ts;
        int signal;
        size_t bytes;
    } cases[] = {
        {h, true, -1, 0, -1, 14},
        {cat({"*", h, ";"}), true, -1, 0, -1, 14},
        {":5D406B90112233;", true, -1, 0, -1, 7},
        {"*7700;", true, -1, 0, -1, 2},
        {cat({"@000000B71B00", h, ";"}), true, 1.0, 12000000, -1, 14},
        {cat({"<000000B71B00FF", h, ";"}), true, 1.0, 12000000, 255, 14},
        {cat({"1457996400,\"", h, "\",\"406B90\",19"}), true, 1457996400, 0, -1, 14},
        {"1495353600,4D010D,A00015B7C26E1370AA00005DD34A", true, 1495353600, 0, -1, 14},
        {"", false, 0, 0, 0, 0},
        {"# comment", false, 0, 0, 0, 0},
        {cat({"*", h}), false, 0, 0, 0, 0},
        {cat({"*", h.substr(1), ";"}), false, 0, 0, 0, 0},
        {"abc,def", false, 0, 0, 0, 0},
        {cat({"nan,", h}), false, 0, 0, 0, 0},
        {cat({"-5,", h}), false, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        ReplayMessage m;
        EXPECT_EQ(replay_parseLine(c.line, m), c.ok) << c.line;
        // A refused line gives no message to compare, so the zeros in those rows are fillers.
        if (!c.ok) continue;
        EXPECT_DOUBLE_EQ(m.time, c.time) << c.line;
        EXPECT_EQ(m.timestamp, c.ts) << c.line;
        EXPECT_EQ(m.signal, c.signal) << c.line;
        EXPECT_EQ(m.bytes.size(), c.bytes) << c.line;
    }
}

TEST(ReplaySource, BeastAndRawEncoding) {
    std::vector<uint8_t> msg = {0x5d, 0x1a, 0x6b, 0x90, 0x00, 0x00, 0x1a};
    // Unescaped, the frame is 2 + 6 + 1 + 7 = 16 bytes. The timestamp, the signal and the message
    // hold four 0x1a bytes between them, and each is doubled, which gives 20. The expected string
    // needs that explicit length because it contains NUL bytes.
    std::string f = replay_beastFrame(0x1a0000000002ULL, 0x1a, msg);
    EXPECT_EQ(f, std::string("\x1a" "2" "\x1a\x1a\0\0\0\0\x02" "\x1a\x1a" "\x5d\x1a\x1a\x6b\x90\0\0\x1a\x1a", 20));
    // Five bytes is not a message length the frame can carry, so the result is empty.
    EXPECT_TRUE(replay_beastFrame(1, 1, std::vector<uint8_t>(5, 0)).empty());
    EXPECT_EQ(replay_rawLine({0x8d, 0x0a}), "*8D0A;\n");
}

TEST(ReplaySource, ReadsTheRecordedSample) {
    if (!testsupport::dataAvailable("modes/sample_data_adsb.csv")) GTEST_SKIP();
    std::string err;
    auto msgs = replay_readFile(testsupport::dataPath("modes/sample_data_adsb.csv"), &err);
    EXPECT_TRUE(err.empty());
    // An assertion, because front() and back() below need a non-empty vector.
    ASSERT_EQ(msgs.size(), 2000u);
    EXPECT_EQ(msgs.front().bytes[0], 0x8D);
    EXPECT_LE(msgs.front().time, msgs.back().time);
}
