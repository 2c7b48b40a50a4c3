// Beast frames and raw lines into the decoder: unescaping, timestamps, signal levels,
// Mode A/C, the receiver-position report, and what is counted.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "modes/addr_filter.h"
#include "modes/crc.h"
#include "net/net_input.h"
#include "net_fixture.h"
#include "net_messages.h"

using namespace nettest;

namespace {

// Copies of the messages that got through to the output handler. The tests take an entry here as
// proof of acceptance, so a test that runs several cases has to clear it between them.
std::vector<ModesMessage> g_seen;
void capture(const ModesMessage& mm, const Aircraft*) { g_seen.push_back(mm); }

const char* kDf17 = kDf17Hex;

// The frame as the layer hands it over: from the type byte, escapes doubled.
std::string wire(char type, uint64_t ts, uint8_t sig, const std::vector<uint8_t>& msg) {
    return beastFrame(type, ts, sig, msg).substr(1);
}

// Feeds the three input handlers directly, without a socket or client, and watches both ends:
// g_seen for what came out and stats_current() for how it was counted.
class NetInputTest : public NetTest {
protected:
    void SetUp() override {
        NetTest::SetUp();
        g_seen.clear();
        track_setOutputHandler(capture);
        // Mode A/C replies are dropped while this is 0, so tests of that gate switch it off
        // themselves.
        modesSettings().dump_mode_ac = 1;
    }
    // The helpers take the string by value because the handlers want a writable buffer. No length
    // is passed, so the handler has to find the end of a frame from its type byte.
    int beast(std::string f) { return net_handleBeastFrame(nullptr, f.data()); }
    int raw(std::string l) { return net_handleRawLine(nullptr, l.data()); }
    int ext(std::string l) { return net_handleExternalLine(nullptr, l.data()); }
};

}  // namespace

TEST_F(NetInputTest, BeastFrameWithEscapedTimestampDecodesToTheSameValue) {
    // As six bytes this is 00 00 1a 00 ff 1a. The second 0x1a is the last timestamp byte, so a
    // doubled escape that is not undone there would shift the signal byte and the whole message.
    const uint64_t ts = 0x00001a00ff1aULL;
    std::string f = wire('3', ts, 0xff, hexBytes(kDf17));
    EXPECT_EQ(f.size(), 1u + 6 + 2 + 1 + 14);  // two escapes doubled
    EXPECT_EQ(beast(f), 0);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].timestamp, ts);
    EXPECT_DOUBLE_EQ(g_seen[0].signal_level, 1.0);
    EXPECT_EQ(g_seen[0].remote, 1);
    EXPECT_EQ(g_seen[0].addr, 0x406B90u);
    EXPECT_NE(g_seen[0].sys_timestamp, 0u);
    EXPECT_EQ(stats_current().remote_received_modes, 1u);
    EXPECT_EQ(stats_current().remote_accepted[0], 1u);
}

// The timestamp and signal read the same whether the frame takes the plain path (no
// escaped byte) or the escaped one, wherever its 0x1A sits.
TEST_F(NetInputTest, BeastTimestampAndSignalWithAndWithoutEscapes) {
    const struct {
        uint64_t ts;
        uint8_t signal;
    } cases[] = {{0x0102030405ULL, 0x80}, {0x1a0000000000ULL, 0x80}, {0x00000000001aULL, 0x40},
                 {0x123456789aULL, 0x1a}, {0xffffffffffffULL, 0xff}};
    for (auto c : cases) {
        g_seen.clear();
        EXPECT_EQ(beast(wire('3', c.ts, c.signal, hexBytes(kDf17))), 0);
        ASSERT_EQ(g_seen.size(), 1u) << std::hex << c.ts;
        EXPECT_EQ(g_seen[0].timestamp, c.ts);
        const double l = c.signal / 255.0;
        EXPECT_DOUBLE_EQ(g_seen[0].signal_level, l * l) << std::hex << c.ts;
        EXPECT_EQ(g_seen[0].addr, 0x406B90u);
    }
}

TEST_F(NetInputTest, BeastTypesAndModeAC) {
    std::vector<uint8_t> modeA = {0x0f, 0xc0};
    modesSettings().dump_mode_ac = 0;
    beast(wire('1', 5, 10, modeA));
    EXPECT_EQ(stats_current().remote_received_modeac, 0u);
    modesSettings().dump_mode_ac = 1;
    beast(wire('1', 5, 10, modeA));
    EXPECT_EQ(stats_current().remote_received_modeac, 1u);
    // Type 4 carries a payload as long as type 3, and 9 is no known type. Neither may reach the
    // decoder or raise a counter.
    beast(wire('4', 5, 10, std::vector<uint8_t>(14, 0)));  // framed but ignored
    beast(wire('9', 5, 10, std::vector<uint8_t>(14, 0)));
    EXPECT_EQ(stats_current().remote_received_modes, 0u);
    // A frame the decoder rejects is counted as bad and goes no further.
    std::vector<uint8_t> bad = hexBytes(kDf17);
    // Eight bits flip in two separate bytes, while the format and address bytes stay intact: the
    // frame still reads as DF17 from a plausible address, but its parity is wrong.
    bad[5] ^= 0x0f;
    bad[9] ^= 0xf0;
    beast(wire('3', 5, 10, bad));
    EXPECT_EQ(stats_current().remote_received_modes, 1u);
    // The sum accepts either reason for the rejection, as long as the frame is counted exactly
    // once.
    EXPECT_EQ(stats_current().remote_rejected_bad + stats_current().remote_rejected_unknown_icao, 1u);
    EXPECT_EQ(g_seen.size(), 1u);  // only the Mode A/C reply
}

TEST_F(NetInputTest, PositionReportSetsTheReceiverOnlyOnce) {
    // Builds a type 5 payload of 21 bytes with latitude, longitude and altitude as host-order
    // floats at offsets 4, 8 and 12, and zeros elsewhere.
    auto report = [](float lat, float lon, float alt) {
        std::vector<uint8_t> p(21, 0);
        memcpy(&p[4], &lat, 4);
        memcpy(&p[8], &lon, 4);
        memcpy(&p[12], &alt, 4);
        return beastEscaped('5', std::string(p.begin(), p.end())).substr(1);
    };
    beast(report(91.0f, 10.0f, 100.0f));
    EXPECT_EQ(modesSettings().station_valid, 0);
    // NaN needs its own case because every ordered comparison with it is false: a test such as lat
    // > 90 catches 91 but lets NaN through.
    beast(report(NAN, 10.0f, 100.0f));
    EXPECT_EQ(modesSettings().station_valid, 0);
    beast(report(52.5f, 13.25f, 30.0f));
    EXPECT_EQ(modesSettings().station_valid, 1);
    EXPECT_FLOAT_EQ(static_cast<float>(modesSettings().station_lat), 52.5f);
    // Valid in itself, but a position is already set, so the longitude must stay 13.25 and not
    // become 3.
    beast(report(40.0f, 3.0f, 30.0f));
    EXPECT_FLOAT_EQ(static_cast<float>(modesSettings().station_lon), 13.25f);
    EXPECT_EQ(stats_current().remote_received_modes + stats_current().remote_received_modeac, 0u);
}

// A short frame reaches the decoder zero-padded to the long length, whichever way it
// came: the verbatim bytes (which the outputs forward) hold nothing of an earlier frame.
TEST_F(NetInputTest, ShortFramesArriveZeroPaddedOnEveryPath) {
    auto df11 = [](uint32_t addr) {
        std::vector<uint8_t> m = {0x5D, static_cast<uint8_t>(addr >> 16), static_cast<uint8_t>(addr >> 8),
                                  static_cast<uint8_t>(addr), 0, 0, 0};
        const uint32_t crc = modesChecksum(m.data(), 56);
        m[4] = static_cast<uint8_t>(crc >> 16);
        m[5] = static_cast<uint8_t>(crc >> 8);
        m[6] = static_cast<uint8_t>(crc);
        return m;
    };
    auto hex = [](const std::vector<uint8_t>& m) {
        std::string h;
        for (uint8_t b : m) {
            char d[3];
            snprintf(d, sizeof d, "%02X", b);
            h += d;
        }
        return h;
    };
    const std::vector<uint8_t> plain = df11(0x406B90), escaped = df11(0x1A2B3C);
    const struct {
        const char* what;
        std::vector<uint8_t> msg;
        std::function<void()> send;
    } cases[] = {
        {"Beast, nothing escaped", plain, [&] { beast(wire('2', 0x123456, 0x80, plain)); }},
        {"Beast, an escaped byte", escaped, [&] { beast(wire('2', 0x123456, 0x80, escaped)); }},
        {"raw line", plain, [&] { raw("@000000123456" + hex(plain) + ";"); }},
        {"external line", escaped, [&] { ext("*" + hex(escaped) + ";"); }},
    };
    for (const auto& c : cases) {
        // A long frame first leaves its bytes wherever the next frame is put together.
        g_seen.clear();
        beast(wire('3', 1, 0xff, hexBytes(kDf17)));
        c.send();
        ASSERT_EQ(g_seen.size(), 2u) << c.what;
        const ModesMessage& mm = g_seen[1];
        EXPECT_EQ(mm.msgbits, 56) << c.what;
        std::vector<uint8_t> want = c.msg;
        want.resize(MODES_LONG_MSG_BYTES, 0);
        EXPECT_EQ(std::vector<uint8_t>(mm.verbatim, mm.verbatim + MODES_LONG_MSG_BYTES), want) << c.what;
        EXPECT_EQ(std::vector<uint8_t>(mm.msg, mm.msg + MODES_LONG_MSG_BYTES), want) << c.what;
    }
}

TEST_F(NetInputTest, RawLineForms) {
    struct Case {
        const char* line;
        bool external;
        bool accepted;
        uint64_t timestamp;
        double signal;
    };
    const std::string h = kDf17;
    // After '*' or ':' the message follows at once, after '@' or '%' come 12 timestamp digits, and
    // after '<' 12 timestamp digits and 2 signal digits, where FF gives 1.0. The external handler
    // yields timestamp 0 for '@' and '<' but keeps the signal level.
    const std::vector<std::pair<std::string, Case>> cases = {
        {"*" + h + ";", {nullptr, false, true, 0, 0}},
        {"  :" + h + ";  \r", {nullptr, false, true, 0, 0}},
        {"*" + std::string("8d406b909945de10000405999be4") + ";", {nullptr, false, true, 0, 0}},
        {"@0000001234AB" + h + ";", {nullptr, false, true, 0x1234AB, 0}},
        {"%0000001234AB" + h + ";", {nullptr, false, true, 0x1234AB, 0}},
        {"@0000001234AB" + h + ";", {nullptr, true, true, 0, 0}},
        {"<0000001234ABFF" + h + ";", {nullptr, false, true, 0x1234AB, 1.0}},
        {"<0000001234ABFF" + h + ";", {nullptr, true, true, 0, 1.0}},
        {"<00000012X4ABFF" + h + ";", {nullptr, false, false, 0, 0}},   // bad timestamp digit
        {"<00000012X4ABFF" + h + ";", {nullptr, true, true, 0, 1.0}},   // skipped unread
        {"*" + h, {nullptr, false, false, 0, 0}},                        // no final ;
        {"*" + h.substr(0, 13) + ";", {nullptr, false, false, 0, 0}},   // 13 digits
        {"#" + h + ";", {nullptr, false, false, 0, 0}},                  // unknown start
        {"*" + h.substr(0, 27) + "G;", {nullptr, false, false, 0, 0}},  // bad digit
        {"@0123;", {nullptr, false, false, 0, 0}},                       // too short for its prefix
        {"<0123;", {nullptr, true, false, 0, 0}},
    };
    for (const auto& [line, c] : cases) {
        statsReset(&stats_current());
        g_seen.clear();
        c.external ? ext(line) : raw(line);
        SCOPED_TRACE(line + (c.external ? " (external)" : ""));
        if (!c.accepted) {
            // A malformed line is refused before decoding, so it does not even count as received.
            // A well-formed line with the wrong message length does count, as a later test shows.
            EXPECT_EQ(stats_current().remote_received_modes, 0u);
            EXPECT_TRUE(g_seen.empty());
            continue;
        }
        ASSERT_EQ(g_seen.size(), 1u);
        EXPECT_EQ(g_seen[0].msgbits, 112);
        EXPECT_EQ(g_seen[0].timestamp, c.timestamp);
        EXPECT_DOUBLE_EQ(g_seen[0].signal_level, c.signal);
        EXPECT_EQ(g_seen[0].remote, 1);
    }
}

TEST_F(NetInputTest, RawModeACLine) {
    modesSettings().dump_mode_ac = 0;
    // Four digits make a Mode A/C reply. They are kept as hex digits, so 7700 becomes 0x7700, and
    // the squawk also serves as the address, with a flag marking it as not an ICAO one.
    raw("*7700;");
    EXPECT_TRUE(g_seen.empty());
    modesSettings().dump_mode_ac = 1;
    raw("*7700;");
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].squawk, 0x7700u);
    EXPECT_EQ(g_seen[0].addr, 0x7700u | MODES_NON_ICAO_ADDRESS);
    EXPECT_EQ(stats_current().remote_received_modeac, 1u);
}

// A frame's length must match its downlink format on every input path. A 56-bit frame
// whose first byte says DF17 would otherwise be zero-padded to 112 bits and, when the
// padded parity happens to come out right, appear as a phantom aircraft.
TEST_F(NetInputTest, FrameOfTheWrongLengthForItsFormatIsCountedAsBad) {
    // 0x8D >> 3 is 17, a format that needs 14 bytes, but only 7 are given.
    const std::string shortDf17 = "8D4CA1B239FAA9";
    // A DF11 all-call reply with intact parity, sent once as 7 bytes and once as 14.
    std::vector<uint8_t> df11 = {0x5D, 0x4C, 0xA1, 0xB2, 0, 0, 0};
    // Computed while the last three bytes are still zero, so it depends on the first four alone.
    // It is then stored high byte first in those three.
    const uint32_t parity = modesChecksum(df11.data(), 56);
    df11[4] = static_cast<uint8_t>(parity >> 16);
    df11[5] = static_cast<uint8_t>(parity >> 8);
    df11[6] = static_cast<uint8_t>(parity);
    std::vector<uint8_t> df11Long = df11;
    // The first seven bytes remain a valid reply, so only the length can be the ground for
    // rejecting it.
    df11Long.resize(14, 0);
    std::string df11Hex, df11LongHex;
    for (uint8_t b : df11) df11Hex += std::string(1, "0123456789ABCDEF"[b >> 4]) + "0123456789ABCDEF"[b & 15];
    df11LongHex = df11Hex + std::string(14, '0');

    struct Case {
        const char* what;
        std::function<void()> feed;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"Beast type 2, DF17", [&] { beast(wire('2', 5, 10, hexBytes(shortDf17))); }, false},
        {"raw line, DF17 in 14 digits", [&] { raw("*" + shortDf17 + ";"); }, false},
        {"raw line with timestamp", [&] { raw("@0000001234AB" + shortDf17 + ";"); }, false},
        {"external/serial line", [&] { ext("*" + shortDf17 + ";"); }, false},
        {"Beast type 3, DF11", [&] { beast(wire('3', 5, 10, df11Long)); }, false},
        {"raw line, DF11 in 28 digits", [&] { raw("*" + df11LongHex + ";"); }, false},
        {"Beast type 2, DF11", [&] { beast(wire('2', 5, 10, df11)); }, true},
        {"raw line, DF11 in 14 digits", [&] { ext("*" + df11Hex + ";"); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The counters are reset in each round, so the expected counts are those of a single
        // frame.
        for (int i = 0; i < 3; ++i) {  // repeated: the address filter must not let it in either
            statsReset(&stats_current());
            g_seen.clear();
            c.feed();
            EXPECT_EQ(stats_current().remote_received_modes, 1u);
            EXPECT_EQ(stats_current().remote_rejected_bad, c.accepted ? 0u : 1u);
            EXPECT_EQ(g_seen.size(), c.accepted ? 1u : 0u);
        }
        if (!c.accepted) {
            // 4CA1B2 is bytes 1 to 3 of every frame used here. A rejected frame must not leave an
            // aircraft behind.
            EXPECT_EQ(track_find(0x4CA1B2), nullptr);
        }
        // An aircraft left by an accepted case would make this lookup fail in a later rejected
        // one, and a remembered address could change how later frames are judged.
        track_clear();
        addressFilterInit();
    }
}
