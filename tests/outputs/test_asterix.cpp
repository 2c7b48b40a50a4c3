// CAT021 records byte by byte, the item table file and its bad forms, and the
// output's datagrams on a loopback UDP socket (reloads racing the sending passes).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <cstring>
#include <sstream>
#include <thread>

#include "outputs/asterix.h"
#include "test_support.h"

using testsupport::TempDir;
using testsupport::writeFile;

namespace {

using Bytes = std::vector<uint8_t>;

// writeConfig() puts the same directory into specs_folder, so the encoder tests and the output
// tests read one item table.
const std::string kSpecsDir = SKYVANE_TEST_SPECS_DIR;

// Loads with EXPECT because an ASSERT cannot be used in a function that returns a value. After a
// failed load the calling test carries on and reports its own mismatches.
Cat021Spec shippedSpec() {
    Cat021Spec spec;
    EXPECT_EQ(cat021_loadSpecFile(kSpecsDir + "/cat21_2.4.json", spec), 1);
    return spec;
}

// An empty result means either that the table has no such item (frnOf gives 0) or that the record
// does not hold it. Items are indexed by FRN, so the lookup result is tested before it is used as
// an index.
Bytes itemBytes(const Cat021Record& r, const Cat021Spec& spec, const char* name) {
    const int frn = spec.frnOf(name);
    if (frn == 0 || !r.items[static_cast<size_t>(frn)].present) return {};
    const auto& it = r.items[static_cast<size_t>(frn)];
    return Bytes(it.data, it.data + it.length);
}

// Writes the high byte first, as the record does. The value is made unsigned before shifting so
// that negative coordinates keep their two's complement bits: -202221376 becomes F3 F2 58 C0.
Bytes be32(int32_t v) {
    const auto u = static_cast<uint32_t>(v);
    return {static_cast<uint8_t>(u >> 24), static_cast<uint8_t>(u >> 16), static_cast<uint8_t>(u >> 8),
            static_cast<uint8_t>(u)};
}

TEST(Cat021, ShippedItemTableListsTheNineItemsAtTheirFrns) {
    const Cat021Spec spec = shippedSpec();
    EXPECT_EQ(spec.version, "2.4");
    const std::pair<const char*, int> frns[] = {{"I021/010", 1}, {"I021/015", 4},  {"I021/131", 7},
                                                {"I021/151", 10}, {"I021/080", 11}, {"I021/140", 16},
                                                {"I021/145", 21}, {"I021/152", 22}, {"I021/170", 29}};
    for (const auto& [name, frn] : frns) {
        EXPECT_EQ(spec.frnOf(name), frn) << name;
        // The length in the table must equal what the encoder writes; the loader refuses an entry
        // where the two differ, as the test with bad entries shows.
        EXPECT_EQ(spec.entries[static_cast<size_t>(frn)].length, cat021_encoderLength(name)) << name;
    }
}

TEST(Cat021, AddressAndSourceOnlyRecord) {
    const Cat021Spec spec = shippedSpec();
    Cat021Record r = cat021_newRecord();
    ASSERT_EQ(cat021_setDataSource(&r, &spec, 7, 9), 1);
    ASSERT_EQ(cat021_setTargetAddress(&r, &spec, 0x40, 0x6B, 0x90), 1);
    // 0x15 is category 21 and 0x000A the total length of 10. In the FSPEC, 0x81 is FRN 1 (0x80)
    // plus the FX bit that announces another byte. That byte covers FRN 8 to 14, so FRN 11 is its
    // fourth bit, 0x10. The two items follow in FRN order.
    EXPECT_EQ(cat021_datagram(r, spec), (Bytes{0x15, 0x00, 0x0A, 0x81, 0x10, 7, 9, 0x40, 0x6B, 0x90}));
}

TEST(Cat021, ItemEncodings) {
    const Cat021Spec spec = shippedSpec();
    // One unit is 180 degrees divided by 2^30, so the range of -180 to 180 fits a signed 32-bit
    // field.
    const double lsb = 180.0 / 1073741824.0;
    struct Case {
        const char* what;
        std::function<int(Cat021Record*)> set;
        const char* item;
        Bytes expected;
    };
    // Expected bytes follow from each item's unit. FL 350 in quarter levels is 1400, or 0x0578.
    // Heading 359.9 is 65517.8 units of 360/65536 degrees, cut to 0xFFED. A height of 35000 ft in
    // steps of 6.25 ft is 5600, or 0x15E0. A callsign packs eight 6-bit characters into six bytes:
    // A, B, C and 1 are 000001 000010 000011 110001, which gives 04 20 F1. A speed of 40000
    // exceeds the 15 value bits, so the top bit is set and the rest are filled.
    const Case cases[] = {
        {"callsign ABC123 and two spaces", [&](Cat021Record* r) { return cat021_setTargetId(r, &spec, "ABC123  "); },
         "I021/170", {0x04, 0x20, 0xF1, 0xCB, 0x38, 0x20}},
        {"a short callsign is padded with spaces",
         [&](Cat021Record* r) { return cat021_setTargetId(r, &spec, "ABC123"); }, "I021/170",
         {0x04, 0x20, 0xF1, 0xCB, 0x38, 0x20}},
        {"FL 350", [&](Cat021Record* r) { return cat021_setFlightLevel(r, &spec, 35000 / 100); }, "I021/145",
         {0x05, 0x78}},
        {"heading 90", [&](Cat021Record* r) { return cat021_setMagneticHeading(r, &spec, 90.0); }, "I021/152",
         {0x40, 0x00}},
        {"heading 359.9", [&](Cat021Record* r) { return cat021_setMagneticHeading(r, &spec, 359.9); }, "I021/152",
         {0xFF, 0xED}},
        {"geometric height 35000 ft", [&](Cat021Record* r) { return cat021_setGeometricHeight(r, &spec, 35000); },
         "I021/140", {0x15, 0xE0}},
        {"geometric height -1000 ft", [&](Cat021Record* r) { return cat021_setGeometricHeight(r, &spec, -1000); },
         "I021/140", {0xFF, 0x60}},
        {"TAS 450 kt", [&](Cat021Record* r) { return cat021_setTrueAirSpeed(r, &spec, 0, 450); }, "I021/151",
         {0x01, 0xC2}},
        {"TAS out of range sets RE", [&](Cat021Record* r) { return cat021_setTrueAirSpeed(r, &spec, 0, 40000); },
         "I021/151", {0xFF, 0xFF}},
        {"service id", [&](Cat021Record* r) { return cat021_setServiceId(r, &spec, 5); }, "I021/015", {0x05}},
    };
    for (const Case& c : cases) {
        // Each case gets a new record, so an item left by an earlier case cannot satisfy a later
        // one.
        Cat021Record r = cat021_newRecord();
        EXPECT_EQ(c.set(&r), 1) << c.what;
        EXPECT_EQ(itemBytes(r, spec, c.item), c.expected) << c.what;
    }

    Cat021Record r = cat021_newRecord();
    ASSERT_EQ(cat021_setPosition(&r, &spec, -33.9, 151.2), 1);
    // The same arithmetic as the expected encoding: add 0.5, then cut toward zero. -33.9 degrees
    // is -202221376.85 units, becomes -202221376.35 and ends as -202221376.
    Bytes pos = be32(static_cast<int32_t>(-33.9 / lsb + 0.5));
    const Bytes lon = be32(static_cast<int32_t>(151.2 / lsb + 0.5));
    // The item is eight bytes, latitude first and longitude after it.
    pos.insert(pos.end(), lon.begin(), lon.end());
    EXPECT_EQ(itemBytes(r, spec, "I021/131"), pos);
    // These literals tie the formula above to fixed numbers, so a wrong lsb in this test would
    // show up.
    EXPECT_EQ(static_cast<int32_t>(-33.9 / lsb + 0.5), -202221376);
    EXPECT_EQ(static_cast<int32_t>(151.2 / lsb + 0.5), 901943132);
    // Values that cannot be put into the fields leave the record alone.
    Cat021Record bad = cat021_newRecord();
    EXPECT_EQ(cat021_setPosition(&bad, &spec, NAN, 1.0), -1);
    EXPECT_EQ(cat021_setPosition(&bad, &spec, 1.0, 181.0), -1);
    EXPECT_EQ(cat021_setMagneticHeading(&bad, &spec, INFINITY), -1);
    // A datagram of only category and length (3) shows that the refused calls marked no item and
    // no FSPEC bit.
    EXPECT_EQ(cat021_datagram(bad, spec), (Bytes{0x15, 0x00, 0x03}));
}

TEST(Cat021, SettersRefuseWhatTheTableLacks) {
    const Cat021Spec spec = shippedSpec();
    Cat021Spec empty;
    Cat021Record r = cat021_newRecord();
    EXPECT_EQ(cat021_setDataSource(nullptr, &spec, 1, 1), -1);
    EXPECT_EQ(cat021_setDataSource(&r, nullptr, 1, 1), -1);
    // A table without entries gives no FRN for the item, so the setter has no slot to write to and
    // answers -1, the same as for a null record or table.
    EXPECT_EQ(cat021_setDataSource(&r, &empty, 1, 1), -1);
    EXPECT_EQ(cat021_setTargetId(&r, &spec, nullptr), -1);
    // All the refused calls except the one with a null record used r, and it still encodes as the
    // bare header.
    EXPECT_EQ(cat021_datagram(r, spec), (Bytes{0x15, 0x00, 0x03}));
}

TEST(Cat021, FspecCoversTheHighestFrn) {
    Cat021Record r = cat021_newRecord();
    // Each FSPEC byte carries seven FRNs, so 70 is the seventh bit of the tenth byte. Bytes 0 to 8
    // must then be in use with FX set, even though they mark no item, or a decoder would stop
    // before byte 9.
    cat021_setFspecBit(&r, 70);
    // A lower FRN set afterwards must leave the chain intact: byte 1 gains 0x80 beside its FX bit,
    // which makes 0x81.
    cat021_setFspecBit(&r, 8);
    for (int b = 0; b < 9; ++b) {
        EXPECT_TRUE(r.fspec[static_cast<size_t>(b)].inUse);
        EXPECT_EQ(r.fspec[static_cast<size_t>(b)].value & 1, 1) << b;
    }
    EXPECT_EQ(r.fspec[1].value, 0x81);
    EXPECT_EQ(r.fspec[9].value, 0x02);  // FRN 70: the last bit before FX
    cat021_setFspecBit(&r, 71);         // out of range: ignored
    cat021_setFspecBit(&r, 0);
    EXPECT_EQ(r.fspec[9].value, 0x02);
}

TEST(Cat021, RecordFromTheSelectorsValues) {
    const Cat021Spec spec = shippedSpec();
    Cat021Values v;
    v.has_address = true;
    v.address = 0x3C6586;
    v.has_alt_baro = true;
    v.alt_baro = 99;  // FL 0: no I021/145
    v.has_position = true;
    v.lat = 51.47;
    v.lon = -0.45;
    AsterixSettings s;
    s.sac = 0;  // no I021/010 at all
    s.sic = 3;
    s.send_sid = 1;
    s.sid = 4;
    Cat021Record r = asterix_buildRecord(v, s, spec);
    EXPECT_TRUE(itemBytes(r, spec, "I021/010").empty());
    EXPECT_EQ(itemBytes(r, spec, "I021/015"), (Bytes{4}));
    // The 24-bit address is split high byte first: 0x3C6586 becomes 3C 65 86.
    EXPECT_EQ(itemBytes(r, spec, "I021/080"), (Bytes{0x3C, 0x65, 0x86}));
    EXPECT_TRUE(itemBytes(r, spec, "I021/145").empty());
    EXPECT_EQ(itemBytes(r, spec, "I021/131").size(), 8u);
    // No has_callsign was set, so the item is left out instead of being sent blank.
    EXPECT_TRUE(itemBytes(r, spec, "I021/170").empty());

    // The second half turns each choice round: a real altitude adds I021/145, a non-zero sac adds
    // I021/010, and send_sid 0 removes I021/015 although sid is still 4.
    v.alt_baro = 35000;
    s.sac = 1;
    s.send_sid = 0;
    // The record is built anew from the values, so the service id of the first one does not
    // linger.
    r = asterix_buildRecord(v, s, spec);
    EXPECT_EQ(itemBytes(r, spec, "I021/145"), (Bytes{0x05, 0x78}));
    EXPECT_EQ(itemBytes(r, spec, "I021/010"), (Bytes{1, 3}));
    EXPECT_TRUE(itemBytes(r, spec, "I021/015").empty());
}

// ---- the item table file ----

std::string specText(const std::string& items) {
    // The loader expects an array whose first element holds the version and the items; this wraps
    // the given entries in that shape.
    return "[{\"@version\":\"test\",\"dataitem\":[" + items + "]}]";
}

TEST(Cat021Spec, BadFilesLeaveTheOutputOff) {
    TempDir dir;
    struct Case {
        const char* what;
        std::optional<std::string> content;  // nullopt: no file
        const char* message;
    };
    // The rows follow the loader inwards: reading and parsing, the root, its first element, the
    // version, then the item list. A missing file and an empty one are reported with the same
    // words as broken JSON.
    const Case cases[] = {
        {"missing", std::nullopt, "error: on line"},
        {"empty", "", "error: on line"},
        {"not JSON", "{{{ nope", "error: on line"},
        {"root object", "{\"a\":1}", "error: root is not an array\n"},
        {"empty array", "[]", "error: commit data 0 is not an object\n"},
        {"first element a number", "[1]", "error: commit data 0 is not an object\n"},
        {"no version", "[{\"dataitem\":[]}]", "error: @version 0: @version is not a string\n"},
        {"version a number", "[{\"@version\":2.4,\"dataitem\":[]}]", "error: @version 0: @version is not a string\n"},
        {"items an object", "[{\"@version\":\"x\",\"dataitem\":{}}]", "error: items 0: items is not a array\n"},
    };
    for (const Case& c : cases) {
        const std::string path = dir.file(std::string(c.what) + ".json");
        // Without content no file is created, and the loader is given a path that does not exist.
        if (c.content) writeFile(path, *c.content);
        Cat021Spec spec;
        testing::internal::CaptureStderr();
        EXPECT_EQ(cat021_loadSpecFile(path, spec), 0) << c.what;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
        // A failed load must also leave the table empty, so that no item can be encoded from a
        // half-read file.
        EXPECT_EQ(spec.frnOf("I021/010"), 0) << c.what;
    }
}

TEST(Cat021Spec, BadEntriesAreRefusedByNameAndTheRestLoad) {
    // Accepted FRNs run from 1 to 70, so 0, 71, -3 and a number too large for an integer are
    // refused, as is an array in place of a number. I021/131 has a usable FRN but the wrong
    // length. The last two entries show that plain JSON numbers work and that an unknown item is
    // kept.
    const std::string text = specText(
        "{\"@id\":\"I021/010\",\"@frn\":\"1\",\"@length\":\"2\"},"
        "{\"@id\":\"I021/080\",\"@frn\":\"0\",\"@length\":\"3\"},"
        "{\"@id\":\"I021/170\",\"@frn\":\"71\",\"@length\":\"6\"},"
        "{\"@id\":\"I021/140\",\"@frn\":\"99999999999999999999999\",\"@length\":\"2\"},"
        "{\"@id\":\"I021/131\",\"@frn\":\"7\",\"@length\":\"6\"},"
        "{\"@id\":\"I021/145\",\"@frn\":\"-3\",\"@length\":\"2\"},"
        "{\"@id\":\"I021/152\",\"@frn\":[],\"@length\":\"2\"},"
        "{\"@frn\":\"5\",\"@length\":\"2\"},"
        "\"not an object\","
        "{\"@id\":\"I021/151\",\"@frn\":10,\"@length\":2},"
        "{\"@id\":\"I021/999\",\"@frn\":\"70\",\"@length\":\"40\"}");
    Cat021Spec spec;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Bad entries do not fail the load: the result is still 1 and only the entries at fault are
    // missing.
    ASSERT_EQ(cat021_loadSpecText(text.data(), text.size(), spec), 1);
    // Both streams are joined, so the checks below do not depend on which one a message goes to.
    const std::string log = testing::internal::GetCapturedStderr() + testing::internal::GetCapturedStdout();
    EXPECT_EQ(spec.frnOf("I021/010"), 1);
    EXPECT_EQ(spec.frnOf("I021/151"), 10);   // JSON numbers are read too
    EXPECT_EQ(spec.frnOf("I021/999"), 70);   // an item without an encoder: kept, never encoded
    for (const char* refused : {"I021/080", "I021/170", "I021/140", "I021/131", "I021/145", "I021/152"}) {
        EXPECT_EQ(spec.frnOf(refused), 0) << refused;
        EXPECT_NE(log.find(refused), std::string::npos) << refused << " is named in the log";
    }
    // Entries are counted from 0, so the fifth one is entry 4.
    EXPECT_NE(log.find("I021/131 (entry 4) has length 6, its encoder writes 8; refused."), std::string::npos) << log;
    EXPECT_NE(log.find("entry 7 has no \"@id\" text"), std::string::npos) << log;
}

TEST(Cat021Spec, TwoHundredItems) {
    std::ostringstream items;
    // Item 500 + i gets FRN i + 1, so I021/569 lands on FRN 70, the last one possible, and
    // I021/570 on 71, which is refused. The table must stop there without the load failing.
    for (int i = 0; i < 200; ++i)
        items << (i ? "," : "") << "{\"@id\":\"I021/" << (500 + i) << "\",\"@frn\":\"" << (i + 1)
              << "\",\"@length\":\"1\"}";
    const std::string text = specText(items.str());
    Cat021Spec spec;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(cat021_loadSpecText(text.data(), text.size(), spec), 1);
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(spec.frnOf("I021/500"), 1);
    EXPECT_EQ(spec.frnOf("I021/569"), 70);
    EXPECT_EQ(spec.frnOf("I021/570"), 0);
}

// ---- the output on a loopback socket ----

class AsterixOutput : public ::testing::Test {
protected:
    void SetUp() override {
        // The receiving socket is bound before any configuration is loaded, so a datagram sent
        // right after the load already has a place to wait.
        rx = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(rx, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        port = testsupport::freePort();
        a.sin_port = htons(static_cast<uint16_t>(port));
        ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    void TearDown() override {
        // The asterix_ functions keep their configuration and socket between calls, so they are
        // closed here to keep one test's output from running on into the next.
        asterix_closeForTests();
        if (rx >= 0) close(rx);
    }
    // The extra lines land at the end of the [asterix] section, which is how a test adds a key
    // such as cat21_specs.
    void writeConfig(int enabled, const std::string& extra = "") {
        writeFile(ini, "[asterix]\nenabled=" + std::to_string(enabled) + "\nhost=127.0.0.1\nport=" +
                           std::to_string(port) + "\nspecs_folder=" + kSpecsDir + "\nsac=5\nsic=6\n" + extra);
    }
    // Returns up to atMost datagrams, one per recv. The wait applies to each datagram and not to
    // the whole call, and the first wait that runs out ends the collection with what has arrived.
    std::vector<Bytes> receive(size_t atMost, int waitMs = 2000) {
        std::vector<Bytes> out;
        while (out.size() < atMost) {
            struct pollfd p {rx, POLLIN, 0};
            if (poll(&p, 1, waitMs) <= 0) break;
            uint8_t buf[2048];
            ssize_t n = recv(rx, buf, sizeof buf, 0);
            if (n > 0) out.emplace_back(buf, buf + n);
        }
        return out;
    }
    // Must stay above ini, whose initialiser calls dir.file(); members are initialised in the
    // order they are declared.
    TempDir dir;
    std::string ini = dir.file("skyvane.ini");
    int rx = -1, port = 0;
};

Cat021Values aircraft(uint32_t addr) {
    Cat021Values v;
    v.has_address = true;
    v.address = addr;
    v.has_callsign = true;
    // Copies exactly eight characters, padded with spaces and without a terminator.
    std::memcpy(v.callsign, "ABC123  ", 8);
    v.has_alt_baro = true;
    v.alt_baro = 35000;
    return v;
}

TEST_F(AsterixOutput, OneDatagramPerAircraftWhileEnabled) {
    writeConfig(1);
    asterix_loadConfig(ini);
    ASSERT_EQ(asterix_specLoaded(), 1);
    EXPECT_EQ(asterix_specVersion(), "2.4");
    EXPECT_EQ(asterix_socketBroadcastForTests(), 0) << "no broadcast permission for a unicast destination";
    asterix_sendSelected({aircraft(0x406B90), aircraft(0x3C6586)});
    const auto got = receive(2);
    ASSERT_EQ(got.size(), 2u);
    // 010 (FRN 1), 080 (FRN 11), 145 (FRN 21), 170 (FRN 29): five FSPEC bytes.
    EXPECT_EQ(got[0], (Bytes{0x15, 0x00, 0x15, 0x81, 0x11, 0x03, 0x01, 0x80, 5, 6, 0x40, 0x6B, 0x90, 0x05, 0x78,
                             0x04, 0x20, 0xF1, 0xCB, 0x38, 0x20}));
    // The header takes 3 bytes, the FSPEC 5 and I021/010 2, so index 10 is the first address byte,
    // and 0x3C shows that the second aircraft came second. The whole length is 3 + 5 + 2 + 3 + 2 +
    // 6 = 21, or 0x15.
    EXPECT_EQ(got[1][10], 0x3C);

    // A reload that turns the output off stops the datagrams.
    writeConfig(0);
    asterix_loadConfig(ini);
    asterix_sendSelected({aircraft(0x406B90)});
    // Silence takes the full wait to prove, so it is kept to 300 ms.
    EXPECT_TRUE(receive(1, 300).empty());
}

TEST_F(AsterixOutput, BadItemTableKeepsTheOutputOff) {
    writeFile(dir.file("broken.json"), "[{\"@version\": 1}]");
    // The output is enabled and its destination is valid, so the unusable table is the only thing
    // that can hold the datagrams back.
    writeConfig(1, "cat21_specs=broken.json\n");
    testing::internal::CaptureStderr();
    asterix_loadConfig(ini);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(asterix_specLoaded(), 0);
    asterix_sendSelected({aircraft(0x406B90)});
    EXPECT_TRUE(receive(1, 300).empty());
}

TEST(AsterixBroadcast, LimitedBroadcastAndLoopback) {
    // The address is passed in network byte order, as it stands in a sockaddr_in.
    EXPECT_TRUE(asterix_isBroadcastAddress(htonl(INADDR_BROADCAST)));
    EXPECT_FALSE(asterix_isBroadcastAddress(htonl(INADDR_LOOPBACK)));
}

TEST_F(AsterixOutput, ReloadsNeverOverlapASendingPass) {
    writeConfig(1);
    asterix_loadConfig(ini);
    std::atomic<bool> done{false};
    // The reloader sets done only after its last reload, so the main thread keeps sending through
    // the whole run of 50.
    std::thread reloader([&] {
        for (int i = 0; i < 50; ++i) asterix_loadConfig(ini);
        done = true;
    });
    size_t passes = 0;
    while (!done) {
        asterix_sendSelected({aircraft(0x406B90)});
        // Only an upper limit for receive(): UDP may drop datagrams when the socket buffer fills,
        // so the number that arrive is not checked.
        ++passes;
    }
    reloader.join();
    // Every datagram that arrived is whole: never built from a table half reloaded.
    for (const Bytes& d : receive(passes, 200)) {
        // An aircraft with address, callsign and altitude takes 21 bytes when all four items are
        // written. A table missing some items would give a shorter record, and the length field
        // must agree with the real size.
        ASSERT_EQ(d.size(), 21u);
        EXPECT_EQ(d[2], 0x15);
    }
}

// A reload reads its files and looks up its host while the selector's passes go on:
// the next configuration's item table here is a pipe, so the reload waits in its read
// until the test writes it, as it would on a stalled disk or for a lookup without an
// answer. A pass meanwhile is sent at once with the running settings, and the new
// ones replace them when the reload is done.
TEST_F(AsterixOutput, APassNeverWaitsForAReloadsFiles) {
    writeConfig(1);
    asterix_loadConfig(ini);
    ASSERT_EQ(asterix_specLoaded(), 1);
    const std::string fifo = dir.file("slow.json");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string next = dir.file("next.ini");
    writeFile(next, "[asterix]\nenabled=1\nhost=127.0.0.1\nport=" + std::to_string(port) + "\nspecs_folder=" +
                        dir.path() + "\ncat21_specs=slow.json\nsac=7\nsic=8\n");
    std::thread reloader([&] { asterix_loadConfig(next); });
    // A writer opens the pipe without waiting only once the reload has it open for reading.
    int w = -1;
    for (int i = 0; i < 1000 && w < 0; ++i)
        if ((w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) < 0) usleep(10000);
    if (w < 0) w = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(w, 0);
    fcntl(w, F_SETFL, fcntl(w, F_GETFL) & ~O_NONBLOCK);

    auto pass = std::async(std::launch::async, [] { asterix_sendSelected({aircraft(0x406B90)}); });
    const bool passedDuringReload = pass.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    const std::vector<Bytes> during = receive(1, 300);
    // The table arrives in any case, so a failing run ends instead of hanging.
    std::ifstream in(kSpecsDir + "/cat21_2.4.json", std::ios::binary);
    const std::string table((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(write(w, table.data(), table.size()), static_cast<ssize_t>(table.size()));
    close(w);
    reloader.join();
    pass.wait();

    EXPECT_TRUE(passedDuringReload) << "the pass waited for the reload's item table";
    ASSERT_EQ(during.size(), 1u);
    EXPECT_EQ(during[0][8], 5) << "SAC of the running settings";
    EXPECT_EQ(during[0][9], 6);
    ASSERT_EQ(asterix_specLoaded(), 1);
    asterix_sendSelected({aircraft(0x406B90)});
    const std::vector<Bytes> after = receive(1);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0][8], 7) << "SAC of the reloaded settings";
    EXPECT_EQ(after[0][9], 8);
}

}  // namespace
