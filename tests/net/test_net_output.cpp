// What the raw, Beast and BaseStation clients receive, and which messages reach which
// output.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <thread>

#include "net/beast_frame.h"
#include "net/net_output.h"
#include "util/clock.h"
#include "net_fixture.h"
#include "net_messages.h"

using namespace nettest;

namespace {

// Carries the same address as the frame from df17Message and is marked reliable, so the
// reliability check in the routing lets messages for it through.
Aircraft reliableAircraft() {
    Aircraft a;
    a.addr = 0x406B90;
    a.reliable = 1;
    return a;
}

// Gives each test four connected clients, two of them on the Beast port. Output passes through
// buffering writers, so a test writes, calls flushAll and then reads from the client's descriptor.
class NetOutputTest : public NetTest {
protected:
    void SetUp() override {
        NetTest::SetUp();
        start();
        raw = connectTo(rawOut);
        sbs = connectTo(sbsOut);
        cooked = connectTo(beastOut);
        verbatim = connectTo(beastOut);
        // Escape, '1', 'V' switches this one Beast connection to verbatim output, while the other
        // stays cooked. The literal is split because "\x1a1" would be read as one hex escape. The
        // pump afterwards lets the server take the command in before a test writes its first
        // message.
        sendAll(verbatim, std::string("\x1a" "1V", 3));
        pump();
    }
    // Without this a read could find nothing, because the writers hold formatted output back until
    // they are flushed. It covers both Beast writers, since cooked and verbatim frames are
    // buffered separately.
    void flushAll() {
        for (NetWriter* w : {net_rawWriter(), net_sbsWriter(), net_beastCookedWriter(), net_beastVerbatimWriter()})
            net_flushWriter(w);
    }
    int raw = -1, sbs = -1, cooked = -1, verbatim = -1;
};

}  // namespace

TEST_F(NetOutputTest, RawLineWithAndWithoutTimestamp) {
    ModesMessage mm = df17Message();
    net_writeRaw(mm);
    // A zero timestamp gives the form that starts with '*'. A nonzero one starts with '@' and 12
    // hex digits, so 0x12AB becomes 0000000012AB.
    mm.timestamp = 0x12AB;
    net_writeRaw(mm);
    flushAll();
    EXPECT_EQ(readAvailable(raw), "*8D406B909945DE10000405999BE4;\n@0000000012AB8D406B909945DE10000405999BE4;\n");
}

TEST_F(NetOutputTest, BeastFrameEscapesAndSignalByte) {
    // Escapes are placed in the first timestamp byte, inside the message and in its last byte, so
    // doubling is checked at the edges too.
    const uint8_t msg[7] = {0x5d, 0x1a, 0x6b, 0x90, 0x00, 0x00, 0x1a};
    net_writeBeast(net_beastCookedWriter(), 0x1a0000000001ULL, msg, 7, 0.25);
    flushAll();
    // The explicit length is needed because the frame contains zero bytes. It adds up as 2 for
    // escape and type, 7 for the timestamp with one byte doubled, 1 for the signal and 9 for the
    // message with two bytes doubled: 19. The signal is sqrt(0.25) * 255 = 127.5, rounded to 128,
    // or 0x80.
    std::string expect("\x1a" "2" "\x1a\x1a\0\0\0\0\x01" "\x80" "\x5d\x1a\x1a\x6b\x90\0\0\x1a\x1a", 19);
    EXPECT_EQ(readAvailable(cooked), expect);

    // The byte is the square root of the level times 255, held within 0 to 255. A level of 2.0
    // would give about 361 and is cut to 255, while 1e-9 would round to 0 but is raised to 1, so
    // that a weak signal stays distinct from none.
    struct {
        double level;
        int byte;
    } cases[] = {{1.0, 255}, {0.0, 0}, {1e-9, 1}, {0.25, 128}, {2.0, 255}};
    for (auto c : cases) EXPECT_EQ(net_beastSignalByte(c.level), c.byte) << c.level;
}

TEST_F(NetOutputTest, RoutingTable) {
    // Each row departs from the clean case in what decides the routing: repaired bits, source,
    // reliability, aircraft or address flag. Verbatim is true in all rows, because that output
    // takes messages whatever their quality.
    struct Case {
        const char* what;
        int correctedbits;
        DataSource source;
        int msgReliable;
        int aircraft;  // 0 none, 1 reliable, 2 unreliable
        uint32_t addrFlag;
        bool toSbs, toRaw, toVerbatim, toCooked;
    } cases[] = {
        {"clean with aircraft", 0, DS_ADSB, 1, 1, 0, true, true, true, true},
        {"no aircraft", 0, DS_ADSB, 0, 0, 0, false, true, true, true},
        {"two-bit repair", 2, DS_ADSB, 1, 1, 0, false, false, true, false},
        {"multilateration", 0, DS_MLAT, 1, 1, 0, false, false, true, true},
        {"untrusted", 0, DS_MODE_S, 0, 2, 0, false, false, true, false},
        {"non-ICAO", 0, DS_ADSB, 1, 1, MODES_NON_ICAO_ADDRESS, false, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ModesMessage mm = df17Message();
        mm.correctedbits = c.correctedbits;
        mm.source = c.source;
        mm.reliable = c.msgReliable;
        // The flag is or-ed onto the address, so the address digits stay the same and the row
        // tests the flag alone.
        mm.addr |= c.addrFlag;
        Aircraft a = reliableAircraft();
        a.reliable = c.aircraft == 1;
        // With no aircraft there is no reliability to judge, so the "no aircraft" row reaches raw
        // and cooked although the message itself is not marked reliable. BaseStation output needs
        // an aircraft and stays empty.
        net_queueOutput(mm, c.aircraft ? &a : nullptr);
        flushAll();
        // Reading the four clients also drains them. A line left over from one row would otherwise
        // count as output of the next.
        EXPECT_EQ(!readAvailable(sbs, 30).empty(), c.toSbs);
        EXPECT_EQ(!readAvailable(raw, 30).empty(), c.toRaw);
        EXPECT_EQ(!readAvailable(verbatim, 30).empty(), c.toVerbatim);
        EXPECT_EQ(!readAvailable(cooked, 30).empty(), c.toCooked);
    }
}

TEST_F(NetOutputTest, VerbatimCarriesTheBytesAsReceived) {
    ModesMessage mm = df17Message();
    // Makes the received bytes differ from the repaired ones in one bit: byte 3 is 0x90 in msg and
    // 0x91 in verbatim. One corrected bit is still accepted for cooked output, so both clients get
    // a frame to compare.
    mm.verbatim[3] ^= 0x01;
    mm.correctedbits = 1;
    net_queueOutput(mm, nullptr);
    flushAll();
    std::string v = readAvailable(verbatim), c = readAvailable(cooked);
    // 23 bytes are escape, type, 6 of timestamp, 1 of signal and 14 of message, with nothing
    // doubled. The message therefore starts at offset 9, which the two lookups below rely on; a
    // doubled byte before it would shift them.
    ASSERT_EQ(v.size(), 23u);
    ASSERT_EQ(c.size(), 23u);
    EXPECT_EQ(static_cast<uint8_t>(v[9 + 3]), kDf17Bytes[3] ^ 0x01);
    EXPECT_EQ(static_cast<uint8_t>(c[9 + 3]), kDf17Bytes[3]);
}

namespace {

// Splits at commas and keeps empty fields, including a last one, so positions stay fixed when
// values are absent: "a,,b," gives "a", "", "b", "". A BaseStation line with 21 commas therefore
// yields 22 fields. An empty line gives one empty field.
std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> f;
    size_t pos = 0;
    for (;;) {
        size_t c = line.find(',', pos);
        f.push_back(line.substr(pos, c == std::string::npos ? std::string::npos : c - pos));
        if (c == std::string::npos) break;
        pos = c + 1;
    }
    return f;
}

}  // namespace

TEST_F(NetOutputTest, BaseStationLine) {
    ModesMessage mm = df17Message();
    mm.sys_timestamp = 1457996400123ULL;
    mm.callsign_valid = 1;
    // The callsign is padded with a space to eight characters, and the padding is expected to
    // reach the client unchanged.
    strcpy(mm.callsign, "EZY85MH ");
    mm.alt_baro_valid = 1;
    mm.alt_baro = 3000;
    mm.gs_valid = 1;
    mm.gs_selected = 301.4f;
    mm.heading_valid = 1;
    // The track field is filled just for a ground track; a heading of another type would leave it
    // empty.
    mm.heading_type = HEADING_GROUND_TRACK;
    mm.heading = 123.6f;
    mm.cpr_decoded = 1;
    mm.decoded_lat = 51.123456;
    mm.decoded_lon = -0.5;
    mm.baro_rate_valid = 1;
    mm.baro_rate = -640;
    mm.squawk_valid = 1;
    // Squawks are stored with one digit per hex nibble, so 0x7700 is printed as 7700.
    mm.squawk = 0x7700;
    mm.alert_valid = 1;
    mm.alert = 0;
    mm.spi_valid = 1;
    mm.spi = 1;
    mm.airground = AIRGROUND_AIRBORNE;
    Aircraft a = reliableAircraft();
    a.geom_delta = 125;
    a.geom_delta_valid.source = DS_ADSB;
    // The difference counts only while it has not expired, so it has to outlast the write below.
    // With it, 3000 + 125 gives the 3125H expected in field 11.
    a.geom_delta_valid.expires = time_nowMs() + 60000;
    net_writeBaseStation(mm, &a);
    flushAll();
    std::string line = readAvailable(sbs);
    ASSERT_GE(line.size(), 2u);
    EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
    std::vector<std::string> f = fields(line.substr(0, line.size() - 2));
    ASSERT_EQ(f.size(), 22u) << line;
    EXPECT_EQ(f[0], "MSG");
    // The type follows from the message's own type code, 19 for this frame, and not from which
    // values are valid. Callsign, position and squawk are written into the same line all the same.
    EXPECT_EQ(f[1], "4");
    EXPECT_EQ(f[4], "406B90");
    // The whole seconds of 1457996400123; the remaining 123 are the milliseconds in the expected
    // time. The fields follow the local calendar, so the expectation goes through localtime_r and
    // holds in any time zone.
    time_t secs = 1457996400;
    struct tm t;
    localtime_r(&secs, &t);
    char date[32], tod[32];
    snprintf(date, sizeof date, "%04d/%02d/%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    snprintf(tod, sizeof tod, "%02d:%02d:%02d.123", t.tm_hour, t.tm_min, t.tm_sec);
    EXPECT_EQ(f[6], date);
    EXPECT_EQ(f[7], tod);
    EXPECT_EQ(f[10], "EZY85MH ");
    EXPECT_EQ(f[11], "3125H");  // barometric plus the aircraft's GNSS difference
    EXPECT_EQ(f[12], "301");
    EXPECT_EQ(f[13], "124");
    EXPECT_EQ(f[14], "51.12346");
    EXPECT_EQ(f[15], "-0.50000");
    EXPECT_EQ(f[16], "-640");
    EXPECT_EQ(f[17], "7700");
    EXPECT_EQ(f[18], "0");
    EXPECT_EQ(f[19], "-1");  // emergency squawk
    EXPECT_EQ(f[20], "-1");  // ident
    EXPECT_EQ(f[21], "0");   // airborne

    // Without GNSS preference the barometric value is written as it is; no
    // validity means empty fields; squawk 1200 is no emergency.
    NetSettings s = settings;
    s.use_gnss = 0;
    net_setSettings(s);
    mm.squawk = 0x1200;
    // The spare validity flags are cleared while the values stay in place, which shows that the
    // flags decide and that stale values are not printed.
    mm.gs_valid = mm.heading_valid = mm.cpr_decoded = mm.baro_rate_valid = 0;
    mm.airground = AIRGROUND_INVALID;
    net_writeBaseStation(mm, &a);
    flushAll();
    line = readAvailable(sbs);
    f = fields(line.substr(0, line.size() - 2));
    ASSERT_EQ(f.size(), 22u) << line;
    EXPECT_EQ(f[11], "3000");
    EXPECT_EQ(f[12], "");
    EXPECT_EQ(f[14], "");
    EXPECT_EQ(f[15], "");
    EXPECT_EQ(f[19], "0");
    EXPECT_EQ(f[21], "");
}

// Reception times past January 2038 keep their date (32-bit boards once wrapped them to
// 1901): the line's calendar comes from the 64-bit millisecond clock.
TEST_F(NetOutputTest, BaseStationTimePast2038) {
    const char* oldTz = getenv("TZ");
    // The value is copied before setenv, which may invalidate the pointer getenv returned.
    // Afterwards oldTz serves just to tell an unset variable from one that was set, perhaps to an
    // empty string.
    const std::string keepTz = oldTz ? oldTz : "";
    setenv("TZ", "UTC", 1);
    // localtime_r need not look at TZ again by itself, so tzset is called after the change here
    // and after the restore at the end.
    tzset();
    struct Case {
        uint64_t ms;
        const char* date;
        const char* time;
    } cases[] = {
        {2147483647000ULL, "2038/01/19", "03:14:07.000"},  // the last 32-bit second
        {2147483648500ULL, "2038/01/19", "03:14:08.500"},
        {2208988800250ULL, "2040/01/01", "00:00:00.250"},
        {4102444799999ULL, "2099/12/31", "23:59:59.999"},
    };
    for (const Case& c : cases) {
        ModesMessage mm = df17Message();
        mm.sys_timestamp = c.ms;
        Aircraft a = reliableAircraft();
        net_writeBaseStation(mm, &a);
        flushAll();
        std::string line = readAvailable(sbs);
        std::vector<std::string> f = fields(line.substr(0, line.size() - 2));
        ASSERT_GE(f.size(), 10u) << line;
        EXPECT_EQ(f[6], c.date) << c.ms;
        EXPECT_EQ(f[7], c.time) << c.ms;
    }
    if (oldTz)
        setenv("TZ", keepTz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// The rows sit at the edges of the ranges: type codes 1 to 4 give type 1, 8 is still type 2, 9 and
// 18 are type 3, and 19 is type 4. DF18 is classed by type code like DF17. Type 0 means that no
// BaseStation line exists for the message.
TEST(NetBaseStationType, ByFormatAndTypeCode) {
    struct {
        int df;
        unsigned metype;
        int type;
    } cases[] = {{0, 0, 7},   {4, 0, 5},   {5, 0, 6},   {11, 0, 8},  {16, 0, 7},  {20, 0, 5},
                 {21, 0, 6},  {17, 1, 1},  {17, 4, 1},  {18, 5, 2},  {17, 8, 2},  {17, 9, 3},
                 {17, 18, 3}, {17, 19, 4}, {17, 20, 0}, {17, 22, 0}, {17, 28, 0}, {24, 0, 0}};
    for (auto c : cases) {
        ModesMessage mm;
        mm.msgtype = c.df;
        mm.metype = c.metype;
        EXPECT_EQ(net_baseStationType(mm), c.type) << "DF" << c.df << " TC" << c.metype;
    }
}

// Frames without an escape take a copy of whole words, the rest the byte loop: both
// must give the bytes the wire form defines, with a 0x1A in any place of the
// timestamp, the signal or the message, and none.
TEST(BeastEncodeFrame, EveryPlaceOfAnEscapeAndNone) {
    // Builds the frame one byte at a time as the plain definition: escape and type first, not
    // doubled, then six timestamp bytes with the highest first, the signal and the message, with
    // 0x1A doubled throughout that part.
    auto reference = [](uint64_t ts, uint8_t signal, const uint8_t* bytes, int length) {
        std::string out = {'\x1a', beast_frameType(length)};
        auto put = [&out](uint8_t b) {
            out.push_back(static_cast<char>(b));
            if (b == 0x1a) out.push_back('\x1a');
        };
        for (int i = 5; i >= 0; --i) put(static_cast<uint8_t>(ts >> (8 * i)));
        put(signal);
        for (int i = 0; i < length; ++i) put(bytes[i]);
        return out;
    };
    // A fixed seed makes a failing case repeatable. The generator hands out bits 16 to 23, because
    // the lowest bits of such a power-of-two generator repeat after very short periods.
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return static_cast<uint8_t>(seed >> 16);
    };
    for (int length : {2, 7, 14}) {
        // Places 0 to 5 are the timestamp, 6 is the signal and 7 onwards the message. For a length
        // of 7 the loop runs from -1 to 13.
        for (int place = -1; place < 7 + length; ++place) {  // -1: no escape anywhere
            for (int round = 0; round < 20; ++round) {
                uint8_t head[7], msg[14];
                // Setting the top bit rules out 0x1A, which has it clear, so the sole escape in
                // the frame is the one placed below.
                for (uint8_t& b : head) b = static_cast<uint8_t>(next() | 0x80);  // never 0x1A
                for (uint8_t& b : msg) b = static_cast<uint8_t>(next() | 0x80);
                if (place >= 0 && place < 7) head[place] = 0x1a;
                if (place >= 7) msg[place - 7] = 0x1a;
                // This comes after the escape is placed and overwrites it when the place is 0, so
                // that place is exercised by the even rounds and its odd rounds run without an
                // escape.
                if (round % 2) head[0] = 0;  // zero bytes beside the escape test
                uint64_t ts = 0;
                // Packs the first six bytes into a 48-bit timestamp with head[0] on top, so an
                // index in head is also the position on the wire. The seventh byte is passed
                // separately as the signal.
                for (int i = 0; i < 6; ++i) ts = ts << 8 | head[i];
                char out[BEAST_MAX_FRAME];
                const char* end = beast_encodeFrame(out, ts, head[6], msg, length);
                EXPECT_EQ(std::string(out, static_cast<size_t>(end - out)), reference(ts, head[6], msg, length))
                    << "length " << length << ", escape at " << place;
            }
        }
    }
    char out[BEAST_MAX_FRAME];
    const uint8_t msg[14] = {};
    // No frame type exists for 5 bytes. The encoder then returns the start of the buffer, which a
    // caller sees as a frame of length zero.
    EXPECT_EQ(beast_encodeFrame(out, 1, 2, msg, 5), out);
}

// The serial reader formats output on its own thread while the main thread accepts,
// reads and flushes.
TEST_F(NetOutputTest, OutputFromAnotherThreadWhileThePassRuns) {
    // Atomic because the feeder sets it while the main thread polls it in the loop condition.
    std::atomic<bool> done{false};
    std::thread feeder([&] {
        ModesMessage mm = df17Message();
        Aircraft a = reliableAircraft();
        for (int i = 0; i < 1500; ++i) net_queueOutput(mm, &a);
        done = true;
    });
    std::string got;
    int extra = -1;
    // At least five passes run even if the feeder finishes at once, so the pass with i == 3, which
    // adds a client in mid-stream, is reached every time.
    for (int i = 0; !done || i < 5; ++i) {
        net_periodicWork(time_monoMs() + 1000);
        if (i == 3) extra = testsupport::connectLoopback(rawOut);
        got += readAvailable(raw, 1);
    }
    // The join has to come before the last flush: after it no more lines can be queued, so the
    // flush and the read pick up whatever remained in the writer.
    feeder.join();
    net_flushWriter(net_rawWriter());
    got += readAvailable(raw);
    // Each line is 31 bytes: '*', 28 hex digits, ';' and a newline. A lost, doubled or torn line
    // would show in the total of 46500.
    EXPECT_EQ(got.size(), 1500u * 31u);  // fits the socket buffers: nobody is dropped
    if (extra >= 0) ::close(extra);
}

// Speeds and tracks are rounded exactly as printf's "%.0f" would.
TEST_F(NetOutputTest, BaseStationRoundsLikePrintf) {
    // Halves go to the even neighbour, so 0.5 gives 0, 1.5 gives 2 and 2.5 gives 2, and -0.4 keeps
    // its sign as "-0". The values from 1e20 up do not fit a 64-bit integer, so a formatter that
    // goes through one needs another way for them.
    for (float v : {0.5f, 1.5f, 2.5f, -0.4f, 123.6f, 299.49f, 1e9f, 0.0f, 1e15f, -3e16f, 1e20f, 3.4e38f}) {
        ModesMessage mm = df17Message();
        mm.metype = 19;
        mm.gs_valid = 1;
        mm.gs_selected = v;
        mm.heading_valid = 1;
        mm.heading_type = HEADING_GROUND_TRACK;
        // The negated value goes into the track, so one line checks both signs through two fields.
        mm.heading = -v;
        Aircraft a = reliableAircraft();
        net_writeBaseStation(mm, &a);
        flushAll();
        std::string line = readAvailable(sbs);
        std::vector<std::string> f = fields(line.substr(0, line.size() - 2));
        ASSERT_EQ(f.size(), 22u) << line;
        char expect[64];
        snprintf(expect, sizeof expect, "%.0f", static_cast<double>(v));
        EXPECT_EQ(f[12], expect) << v;
        snprintf(expect, sizeof expect, "%.0f", static_cast<double>(-v));
        EXPECT_EQ(f[13], expect) << -v;
    }
}

// The reception date and time read as "%04d/%02d/%02d" and "%02d:%02d:%02d.%03d" of the
// local calendar, over a spread of instants from 1970 to past the year 9999.
TEST_F(NetOutputTest, BaseStationTimesMatchPrintf) {
    // The list holds both sides of the step from year 9999 to 10000 in UTC, where the year grows
    // to five digits, and one instant far beyond it. "%04d" is a minimum width, so the longer
    // years must appear in full.
    std::vector<uint64_t> times = {0, 999, 1000, 1457996400123ULL, 4102444799999ULL, 253402300799999ULL,
                                   253402300800000ULL, 3250368000000000ULL};
    uint64_t x = 777;
    for (int i = 0; i < 200; ++i) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        // The low bits of the generator are the weakest and are shifted away. The modulus keeps
        // these instants before the year 10000 in UTC.
        times.push_back((x >> 16) % 253402300800000ULL);
    }
    for (uint64_t ms : times) {
        ModesMessage mm = df17Message();
        mm.sys_timestamp = ms;
        Aircraft a = reliableAircraft();
        net_writeBaseStation(mm, &a);
    }
    flushAll();
    std::string all;
    // One read may return just part of the output, so reading goes on until the newlines match the
    // lines written. An empty read ends the loop, and a missing line then fails the search below
    // instead of hanging the test.
    while (std::count(all.begin(), all.end(), '\n') < static_cast<long>(times.size())) {
        std::string more = readAvailable(sbs);
        if (more.empty()) break;
        all += more;
    }
    size_t pos = 0;
    // Lines carry no index, so they are matched by order: the n-th line belongs to the n-th
    // instant written.
    for (uint64_t ms : times) {
        size_t e = all.find("\r\n", pos);
        ASSERT_NE(e, std::string::npos);
        std::vector<std::string> f = fields(all.substr(pos, e - pos));
        pos = e + 2;
        ASSERT_EQ(f.size(), 22u);
        time_t secs = static_cast<time_t>(ms / 1000);
        struct tm t;
        ASSERT_TRUE(localtime_r(&secs, &t));
        char date[32], tod[32];
        snprintf(date, sizeof date, "%04d/%02d/%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
        snprintf(tod, sizeof tod, "%02d:%02d:%02d.%03d", t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(ms % 1000));
        EXPECT_EQ(f[6], date) << ms;
        EXPECT_EQ(f[7], tod) << ms;
    }
}

// The logged time is copied from the generated one when both are the same clock
// reading, and formatted on its own when they are not: the two pairs of fields must
// be the times each stands for, with the wall clock held still.
int64_t g_wallNow = 0;
// Stands in for the wall clock through clock_setForTests. It reads a global, so a test moves time
// by assigning g_wallNow before a write.
int64_t heldWall() { return g_wallNow; }

TEST_F(NetOutputTest, BaseStationLoggedTimeIsTheReadingItself) {
    const int64_t times[] = {1457996400123LL, 1457996400999LL, 1797600000000LL};
    // The repeated 0 has two messages in a row share one reading. The others fall in the same
    // second or an earlier one: 1 ms before 1797600000000 already lies in the previous second, and
    // 61001 ms always reaches an earlier minute.
    const int64_t back[] = {0, 0, 1, 1000, 61001};  // generated this long before the reading
    clock_setForTests(heldWall, nullptr);
    for (int64_t now : times)
        for (int64_t d : back) {
            g_wallNow = now;
            ModesMessage mm = df17Message();
            mm.sys_timestamp = static_cast<uint64_t>(now - d);
            Aircraft a = reliableAircraft();
            net_writeBaseStation(mm, &a);
        }
    // The real clock can return before the flush because the times are put into the line when it
    // is written, not when it is sent.
    clock_setForTests(nullptr, nullptr);
    flushAll();
    const size_t lines = std::size(times) * std::size(back);
    std::string all;
    while (std::count(all.begin(), all.end(), '\n') < static_cast<long>(lines)) {
        std::string more = readAvailable(sbs);
        if (more.empty()) break;
        all += more;
    }
    auto text = [](int64_t ms) {
        time_t secs = static_cast<time_t>(ms / 1000);
        struct tm t;
        localtime_r(&secs, &t);
        char b[64];
        snprintf(b, sizeof b, "%04d/%02d/%02d,%02d:%02d:%02d.%03d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                 t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(ms % 1000));
        return std::string(b);
    };
    size_t pos = 0;
    // The loops nest as in the writing part, so that line n is compared with the pair that
    // produced it. Fields 6 and 7 hold the generated time, 8 and 9 the logged one.
    for (int64_t now : times)
        for (int64_t d : back) {
            size_t e = all.find("\r\n", pos);
            ASSERT_NE(e, std::string::npos);
            std::vector<std::string> f = fields(all.substr(pos, e - pos));
            pos = e + 2;
            ASSERT_EQ(f.size(), 22u);
            EXPECT_EQ(f[6] + "," + f[7], text(now - d)) << now << " - " << d;
            EXPECT_EQ(f[8] + "," + f[9], text(now)) << now << " - " << d;
        }
}

// A track just below north rounds to 0, never 360: readers that range-check the field
// (0 to 359) refuse the whole line otherwise.
TEST_F(NetOutputTest, BaseStationTrackNeverReads360) {
    // 359.5 is a tie that goes to the even 360 and so becomes 0, while 180.5 goes to the even 180.
    // 359.4 checks that values rounding to 359 are left alone.
    const struct {
        float track;
        const char* text;
    } cases[] = {{359.6f, "0"}, {359.5f, "0"}, {359.99f, "0"}, {359.4f, "359"}, {0.4f, "0"}, {180.5f, "180"}};
    for (const auto& c : cases) {
        ModesMessage mm = df17Message();
        mm.metype = 19;
        mm.heading_valid = 1;
        mm.heading_type = HEADING_GROUND_TRACK;
        mm.heading = c.track;
        Aircraft a = reliableAircraft();
        net_writeBaseStation(mm, &a);
        flushAll();
        std::string line = readAvailable(sbs);
        std::vector<std::string> f = fields(line.substr(0, line.size() - 2));
        ASSERT_EQ(f.size(), 22u) << line;
        EXPECT_EQ(f[13], c.text) << c.track;
    }
}

// Positions carry five decimals exactly as printf's "%1.5f" writes them.
TEST_F(NetOutputTest, BaseStationPositionDigitsMatchPrintf) {
    // Chosen for the last digit and the sign: values next to a half of the fifth decimal, most of
    // which binary cannot hold exactly, and small negatives such as -0.000004, which prints as
    // -0.00000. The negative zero must keep its sign as well.
    std::vector<double> values = {51.123456, -0.5, -0.000004, 0.000005, 0.000015, 179.999995, -179.999999,
                                  45.000125, 1.0 / 3.0, -33.868820, 0.0, -0.0};
    // And a spread of values as decoded positions come, including exact halves.
    uint64_t x = 12345;
    for (int i = 0; i < 300; ++i) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        // The top 53 bits divided by 2^53 give a value from 0 up to but not including 1, scaled to
        // -180 up to 180. Latitudes beyond 90 are fine here, as the test is about digits.
        double v = static_cast<double>(x >> 11) / 9007199254740992.0 * 360.0 - 180.0;
        // Every third value is moved to a multiple of 1/200000, that is 0.000005, half a unit of
        // the last printed digit. Those are the cases where a formatter that scales and rounds is
        // most likely to differ from printf.
        values.push_back(i % 3 == 0 ? std::round(v * 200000.0) / 200000.0 : v);
    }
    for (double v : values) {
        ModesMessage mm = df17Message();
        mm.metype = 11;
        mm.cpr_decoded = 1;
        mm.decoded_lat = v;
        mm.decoded_lon = -v;
        Aircraft a = reliableAircraft();
        net_writeBaseStation(mm, &a);  // about 30 KB in all: fits the socket buffers
    }
    flushAll();
    std::string all;
    while (std::count(all.begin(), all.end(), '\n') < static_cast<long>(values.size())) {
        std::string more = readAvailable(sbs);
        if (more.empty()) break;
        all += more;
    }
    size_t pos = 0;
    for (double v : values) {
        size_t e = all.find("\r\n", pos);
        ASSERT_NE(e, std::string::npos);
        std::vector<std::string> f = fields(all.substr(pos, e - pos));
        pos = e + 2;
        ASSERT_EQ(f.size(), 22u);
        char lat[64], lon[64];
        snprintf(lat, sizeof lat, "%1.5f", v);
        snprintf(lon, sizeof lon, "%1.5f", -v);
        EXPECT_EQ(f[14], lat) << v;
        EXPECT_EQ(f[15], lon) << -v;
    }
}

namespace {

// The four outputs as plain printf would write them, for the side-by-side test below.
struct Reference {
    // The strings grow over the whole run, and the test keeps its own offsets of what has been
    // compared.
    std::string raw, sbs, cooked, verbatim;
};

// The comma inside the result makes it fill two fields, date and time, when it is put into a line.
std::string refTime(uint64_t ms) {
    time_t secs = static_cast<time_t>(ms / 1000);
    struct tm t;
    localtime_r(&secs, &t);
    char b[64];
    snprintf(b, sizeof b, "%04d/%02d/%02d,%02d:%02d:%02d.%03d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
             t.tm_min, t.tm_sec, static_cast<int>(ms % 1000));
    return b;
}

// Lengths other than 2, 7 and 14 have no frame type and give an empty string. The body is
// assembled unescaped and beastEscaped adds the framing, so the signal byte and timestamp are
// doubled by the same rule as the message.
std::string refBeast(uint64_t timestamp, double level, const uint8_t* bytes, int length) {
    const char type = length == 2 ? '1' : length == 7 ? '2' : length == 14 ? '3' : 0;
    if (!type) return "";
    long s = lround(std::sqrt(level) * 255.0);
    s = std::clamp(s, 0L, 255L);
    // Keeps a weak signal apart from none: a level of 1e-7 gives about 0.08, which rounds to 0 and
    // is raised to 1.
    if (level > 0 && s == 0) s = 1;
    std::string body;
    for (int i = 5; i >= 0; --i) body.push_back(static_cast<char>(timestamp >> (8 * i)));
    body.push_back(static_cast<char>(s));
    body.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
    return beastEscaped(type, body);
}

// Returns the complete line with its line end, or an empty string when the type is 0 or the line
// is too long. The aircraft may be null; it matters just for the difference between the two
// altitudes.
std::string refBaseStation(const ModesMessage& mm, const Aircraft* a, uint64_t now, bool useGnss) {
    const int type = net_baseStationType(mm);
    if (!type) return "";
    char b[512];
    std::string l;
    auto add = [&](const char* fmt, auto... v) {
        snprintf(b, sizeof b, fmt, v...);
        l += b;
    };
    // The mask removes flag bits such as the non-ICAO mark, leaving six hex digits.
    add("MSG,%d,1,1,%06X,1,", type, mm.addr & 0xFFFFFF);
    l += refTime(mm.sys_timestamp) + "," + refTime(now) + ",";
    // strnlen bounds the copy by the array, so a callsign without a terminator is not read past
    // its end.
    if (mm.callsign_valid) l += std::string(mm.callsign, strnlen(mm.callsign, sizeof mm.callsign));
    l += ",";
    const bool delta = a && trackDataValid(a->geom_delta_valid, now);
    // With GNSS preference the order is the message's own geometric altitude, then barometric plus
    // difference, both marked H, then plain barometric. The sum is made in long long so that it
    // cannot overflow int.
    if (useGnss) {
        if (mm.alt_geom_valid)
            add("%dH", mm.alt_geom);
        else if (mm.alt_baro_valid && delta)
            add("%lldH", static_cast<long long>(mm.alt_baro) + a->geom_delta);
        else if (mm.alt_baro_valid)
            add("%d", mm.alt_baro);
    } else if (mm.alt_baro_valid) {
        add("%d", mm.alt_baro);
    } else if (mm.alt_geom_valid && delta) {
        // The reverse conversion subtracts the difference: 3125 with a difference of 125 gives
        // 3000. Without a valid difference the field stays empty, since a geometric altitude must
        // not pass for a barometric one.
        add("%lld", static_cast<long long>(mm.alt_geom) - a->geom_delta);
    }
    l += ",";
    if (mm.gs_valid) add("%.0f", static_cast<double>(mm.gs_selected));
    l += ",";
    if (mm.heading_valid && mm.heading_type == HEADING_GROUND_TRACK) {
        const double track = std::nearbyint(mm.heading);
        // nearbyint rounds ties to even in the default mode, as printf does. A result of exactly
        // 360 is turned into 0; larger values are printed as they are, which keeps this in line
        // with the rounding test.
        add("%.0f", track >= 360 && track < 361 ? 0.0 : track);
    }
    l += ",";
    if (mm.cpr_decoded) add("%1.5f", mm.decoded_lat);
    l += ",";
    if (mm.cpr_decoded) add("%1.5f", mm.decoded_lon);
    l += ",";
    // Rates follow the same preference but are not converted between the two kinds. The geometric
    // rate carries the H when it is preferred and lacks it when it is the fallback.
    if (useGnss) {
        if (mm.geom_rate_valid)
            add("%dH", mm.geom_rate);
        else if (mm.baro_rate_valid)
            add("%d", mm.baro_rate);
    } else if (mm.baro_rate_valid) {
        add("%d", mm.baro_rate);
    } else if (mm.geom_rate_valid) {
        add("%d", mm.geom_rate);
    }
    l += ",";
    if (mm.squawk_valid) add("%04x", mm.squawk);
    l += ",";
    if (mm.alert_valid) l += mm.alert ? "-1" : "0";
    l += ",";
    // The emergency field is derived from the squawk and so is empty without a valid one. Flags
    // are written as -1 for true and 0 for false.
    if (mm.squawk_valid) l += mm.squawk == 0x7500 || mm.squawk == 0x7600 || mm.squawk == 0x7700 ? "-1" : "0";
    l += ",";
    if (mm.spi_valid) l += mm.spi ? "-1" : "0";
    l += ",";
    // An uncertain or invalid state matches neither line and leaves the last field empty.
    if (mm.airground == AIRGROUND_GROUND) l += "-1";
    if (mm.airground == AIRGROUND_AIRBORNE) l += "0";
    l += "\r\n";
    // The limit counts the line end: 199 characters pass, 200 do not.
    return l.size() < 200 ? l : "";  // a line that does not fit is dropped whole
}

// Appends to each string what that client should receive for one message. The caller passes the
// held clock reading and the GNSS setting in force, since both change the BaseStation text.
void refQueueOutput(Reference& r, const ModesMessage& mm, const Aircraft* a, uint64_t now, bool useGnss) {
    // Up to one repaired bit is accepted, and when an aircraft is given, either it or the message
    // has to be reliable. Without an aircraft the second condition does not apply.
    const bool clean = mm.correctedbits <= 1 && (!a || a->reliable || mm.reliable);
    const bool mlat = mm.source == DS_MLAT;
    const int len = mm.msgbits / 8;
    if (clean && a && !mlat && !(mm.addr & MODES_NON_ICAO_ADDRESS)) r.sbs += refBaseStation(mm, a, now, useGnss);
    // Raw output takes any length from 1 byte up to a long message, whereas Beast knows three
    // lengths. A message of 8 bits therefore gives a raw line but no Beast frame.
    if (clean && !mlat && len > 0 && len <= MODES_LONG_MSG_BYTES) {
        char b[64];
        std::string l;
        if (mm.timestamp) {
            snprintf(b, sizeof b, "@%012llX", static_cast<unsigned long long>(mm.timestamp & 0xFFFFFFFFFFFFULL));
            l = b;
        } else {
            l = "*";
        }
        for (int i = 0; i < len; ++i) {
            snprintf(b, sizeof b, "%02X", mm.msg[i]);
            l += b;
        }
        r.raw += l + ";\n";
    }
    // Added without looking at the quality checks, and from the bytes as received; the cooked
    // frame uses the repaired bytes and needs them to pass.
    r.verbatim += refBeast(mm.timestamp, mm.signal_level, mm.verbatim, len);
    if (clean) r.cooked += refBeast(mm.timestamp, mm.signal_level, mm.msg, len);
}

// A small generator whose whole state is x, so a fixed seed replays the same run. The order of the
// calls matters: adding one shifts every value drawn after it.
struct Rng {
    uint64_t x;
    uint64_t next() {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        // Leaves the upper 47 bits, which is why unit() divides by 2^47 and stays below 1.
        return x >> 17;
    }
    // Gives 0 to n - 1; n has to be positive, because it is used as a divisor.
    int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
    bool chance(int percent) { return below(100) < percent; }
    double unit() { return static_cast<double>(next() & ((1ULL << 47) - 1)) / static_cast<double>(1ULL << 47); }
};

// Random values for every field the writers read, with the cases that round or wrap.
void randomFields(Rng& g, ModesMessage& mm) {
    const int types[] = {0, 4, 5, 11, 16, 17, 18, 20, 21, 19, 24, 32};
    mm.msgtype = types[g.below(static_cast<int>(std::size(types)))];
    mm.metype = static_cast<unsigned>(g.below(32));
    // Besides the 56, 112 and 16 bits that Beast can frame, 8 bits make a single byte and 0 makes
    // an empty message, which no output carries.
    const int bits[] = {56, 112, 16, 112, 56, 8, 0};
    mm.msgbits = bits[g.below(static_cast<int>(std::size(bits)))];
    for (int i = 0; i < MODES_LONG_MSG_BYTES; ++i) {
        // By chance a byte is 0x1A once in 256. Raising that to at least one in ten brings frames
        // with several escapes and with neighbouring ones.
        mm.msg[i] = g.chance(10) ? 0x1a : static_cast<uint8_t>(g.next());
        mm.verbatim[i] = g.chance(10) ? mm.msg[i] : static_cast<uint8_t>(g.next());
    }
    mm.addr = static_cast<uint32_t>(g.next() & 0xFFFFFF) | (g.chance(10) ? MODES_NON_ICAO_ADDRESS : 0);
    mm.correctedbits = g.below(3);
    mm.reliable = g.chance(50);
    mm.source = g.chance(10) ? DS_MLAT : DS_ADSB;
    mm.callsign_valid = g.chance(30);
    const int n = g.below(9);
    // n is at most 8, so the ninth character is zero in each case and the callsign is terminated.
    // A length of 0 gives a valid but empty callsign.
    for (int i = 0; i < 9; ++i) mm.callsign[i] = i < n ? "ABCXYZ0189 "[g.below(11)] : 0;
    mm.alt_baro_valid = g.chance(50);
    mm.alt_baro = g.below(120000) - 20000;
    mm.alt_geom_valid = g.chance(30);
    mm.alt_geom = g.below(120000) - 20000;
    mm.gs_valid = g.chance(40);
    // One in five speeds is a multiple of 0.5, so ties are common instead of almost absent. The
    // track below does the same from 0 to 360 inclusive, which reaches 359.5 and 360.
    mm.gs_selected = g.chance(20) ? static_cast<float>(g.below(4000)) / 2.0f : static_cast<float>(g.unit() * 3000.0);
    mm.heading_valid = g.chance(40);
    mm.heading_type = g.chance(80) ? HEADING_GROUND_TRACK : HEADING_MAGNETIC;
    mm.heading = g.chance(20) ? static_cast<float>(g.below(721)) / 2.0f : static_cast<float>(g.unit() * 360.0);
    mm.cpr_decoded = g.chance(40);
    mm.decoded_lat = g.unit() * 180.0 - 90.0;
    mm.decoded_lon = g.unit() * 360.0 - 180.0;
    if (g.chance(20)) mm.decoded_lat = std::round(mm.decoded_lat * 200000.0) / 200000.0;  // halves of the last digit
    if (g.chance(5)) mm.decoded_lon = g.chance(50) ? -0.0 : 0.0;
    mm.baro_rate_valid = g.chance(40);
    mm.baro_rate = (g.below(2000) - 1000) * 64;
    mm.geom_rate_valid = g.chance(30);
    mm.geom_rate = (g.below(2000) - 1000) * 64;
    mm.squawk_valid = g.chance(40);
    const unsigned squawks[] = {0x7500, 0x7600, 0x7700, 0x1200, 0x0000, 0x0007};
    // The random values may contain nibbles above 7, which no real squawk has. They show that the
    // field is printed as four hex digits with leading zeros, such as 0007.
    mm.squawk = g.chance(30) ? squawks[g.below(6)] : static_cast<unsigned>(g.below(0x10000));
    mm.alert_valid = g.chance(50);
    mm.alert = g.chance(50);
    mm.spi_valid = g.chance(50);
    mm.spi = g.chance(50);
    const AirGround ag[] = {AIRGROUND_INVALID, AIRGROUND_GROUND, AIRGROUND_AIRBORNE, AIRGROUND_UNCERTAIN};
    mm.airground = ag[g.below(4)];
}

// Reads from fd until it holds `want` bytes, sending what the layer kept back meanwhile
// (at most 10 s).
std::string readBytes(int fd, size_t want) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.size() < want && std::chrono::steady_clock::now() < end) {
        // The sending side runs on this same thread, so output that did not fit the socket buffer
        // moves on only if it is pushed from here. The short poll below returns often enough to
        // repeat that.
        net_sendBacklogs();
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[65536];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // A closed or failed connection ends the read early. The caller gets a short string, and
        // its comparison reports the difference.
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

}  // namespace

// Every byte of all four outputs against printf, over the recorded traffic (as decoded,
// with random times and signal levels) and over random values in every field: the
// formatters are hand-made for speed, and this is what keeps them byte for byte.
TEST_F(NetOutputTest, AllOutputsMatchPrintfOverALargeSample) {
    std::vector<std::vector<uint8_t>> recorded;
    for (const char* name : {"sample_data_adsb.csv", "sample_data_commb_df20.csv", "sample_data_commb_df21.csv"}) {
        // Absent data files are passed over; the random half of the sample does not depend on
        // them.
        if (!testsupport::dataAvailable(std::string("modes/") + name)) continue;
        for (const std::string& line : testsupport::readLines(testsupport::dataPath(std::string("modes/") + name))) {
            size_t a = 0;  // the 28 hex digits, quoted or not, wherever they stand in the line
            while (a < line.size()) {
                size_t e = line.find_first_of(",\"", a);
                if (e == std::string::npos) e = line.size();
                // Any piece between commas or quotes that is 28 characters long is taken as a
                // message of 14 bytes, so the three files need no common column layout.
                if (e - a == 28) recorded.push_back(hexBytes(line.substr(a, 28)));
                a = e + 1;
            }
        }
    }
    // With the clock held, the time the writers log is exactly the g_wallNow handed to the
    // reference. A running clock would make the logged fields impossible to predict.
    clock_setForTests(heldWall, nullptr);
    Rng g{20240105};
    const size_t randomCount = 30000;
    const size_t total = recorded.size() + randomCount;
    Reference want;
    size_t rawAt = 0, sbsAt = 0, cookedAt = 0, verbatimAt = 0;
    // Compares what was added since the last call, then moves the offsets. An ASSERT here leaves
    // just the lambda, so the callers look at HasFatalFailure themselves.
    auto check = [&] {
        flushAll();
        const std::string r = readBytes(raw, want.raw.size() - rawAt), s = readBytes(sbs, want.sbs.size() - sbsAt),
                          c = readBytes(cooked, want.cooked.size() - cookedAt),
                          v = readBytes(verbatim, want.verbatim.size() - verbatimAt);
        ASSERT_EQ(r, want.raw.substr(rawAt));
        ASSERT_EQ(s, want.sbs.substr(sbsAt));
        ASSERT_EQ(c, want.cooked.substr(cookedAt));
        ASSERT_EQ(v, want.verbatim.substr(verbatimAt));
        rawAt = want.raw.size();
        sbsAt = want.sbs.size();
        cookedAt = want.cooked.size();
        verbatimAt = want.verbatim.size();
    };
    for (size_t i = 0; i < total; ++i) {
        if (i == total / 2) {  // the second half without GNSS preference
            // The switch has to fall on the same message as the flag given to refQueueOutput
            // below, i < total / 2, or the altitudes and rates would disagree.
            NetSettings s = settings;
            s.use_gnss = 0;
            net_setSettings(s);
        }
        ModesMessage mm;
        if (i < recorded.size()) {
            ASSERT_EQ(recorded[i].size(), 14u);
            modesDecodeMessage(&mm, recorded[i].data());
            if (g.chance(30)) {  // a position, as the tracker would have decoded it
                mm.cpr_decoded = 1;
                mm.decoded_lat = g.unit() * 180.0 - 90.0;
                mm.decoded_lon = g.unit() * 360.0 - 180.0;
            }
        } else {
            randomFields(g, mm);
        }
        mm.timestamp = g.chance(10) ? 0 : g.next() & 0xFFFFFFFFFFFFULL;
        // Covers the special cases of the signal byte: no signal, one too weak to round above 0,
        // and levels up to 1.1, which go past the top and are cut to 255.
        mm.signal_level = g.chance(5) ? 0.0 : g.chance(5) ? 1e-7 : g.unit() * 1.1;
        // Reception times from 1970 to 2100; most are the clock reading itself, as for a
        // message read from a socket.
        g_wallNow = static_cast<int64_t>(g.next() % 4102444800000ULL);
        mm.sys_timestamp = static_cast<uint64_t>(g_wallNow);
        // The guard keeps the subtraction from going below zero, as the time is unsigned.
        if (g.chance(30) && g_wallNow > 100000) mm.sys_timestamp -= static_cast<uint64_t>(g.below(100000));
        Aircraft a = reliableAircraft();
        a.addr = mm.addr;
        a.reliable = g.chance(70);
        a.geom_delta = g.below(4000) - 2000;
        if (g.chance(60)) {
            a.geom_delta_valid.source = DS_ADSB;
            // One in five of these expires exactly at the reading, which tests the edge of
            // validity. Aircraft that skip this block keep the validity they were created with.
            a.geom_delta_valid.expires = static_cast<uint64_t>(g_wallNow) + (g.chance(80) ? 1000 : 0);
        }
        const Aircraft* ap = g.chance(5) ? nullptr : &a;
        net_queueOutput(mm, ap);
        refQueueOutput(want, mm, ap, static_cast<uint64_t>(g_wallNow), i < total / 2);
        // Comparing after each 1000 messages limits how much output waits in the writers and
        // sockets, and ties a failure to a small part of the sample.
        if (i % 1000 == 999) {
            check();
            if (HasFatalFailure()) break;
        }
    }
    // Compares the remainder after the last full thousand. It is left out after a failure, because
    // the offsets then no longer match what was read.
    if (!HasFatalFailure()) check();
    clock_setForTests(nullptr, nullptr);
    for (int fd : {raw, sbs, cooked, verbatim}) EXPECT_EQ(readAvailable(fd, 50), "");  // and nothing more
    // Two empty strings would also compare equal, so these lower bounds make sure that the sample
    // really produced a large amount of output.
    EXPECT_GT(std::count(want.sbs.begin(), want.sbs.end(), '\n'), 10000);
    EXPECT_GT(want.raw.size(), 400000u);
}
