// Scoring, acceptance and the surveillance formats of the message decoder.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "decoder_test_util.h"
#include "modes/addr_filter.h"
#include "modes/decode.h"

using namespace dtest;

namespace {

// The address filter outlives a single message and decides which later replies are accepted, so
// each test starts from a reset to keep addresses taught by another from changing its results.
class Decoder : public ::testing::Test {
protected:
    void SetUp() override { resetDecoder(); }
};

// Counts bits from 0, so flipping bit 3 changes the fourth bit of the format field, which setBits
// would call bit 4.
Frame flipped(Frame f, int bit) {
    f[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
    return f;
}

// Address/Parity reply: the parity field is overlaid with the sender's address.
Frame apFrame(int df, uint32_t addr, std::initializer_list<std::tuple<unsigned, unsigned, uint64_t>> fields) {
    Frame f{};
    setBits(f.data(), 1, 5, df);
    // Each entry is first bit, last bit and value, with bits counted from 1. Fields not listed
    // stay zero.
    for (auto [a, b, v] : fields) setBits(f.data(), a, b, v);
    // Comes last because the parity covers the fields set above. The format decides whether the
    // frame is sealed at 56 or 112 bits.
    setParity(f, modesMessageLength(df), addr);
    return f;
}

// The interrogator code goes into the parity overlay, so the decoder reads it from the checksum
// and not from a field. Capability 5 is the value reported as airborne.
Frame allCall(uint32_t aa, unsigned iid, unsigned ca = 5) {
    Frame f{};
    setBits(f.data(), 1, 5, 11);
    setBits(f.data(), 6, 8, ca);
    setBits(f.data(), 9, 32, aa);
    setParity(f, 56, iid);
    return f;
}

Frame identity(uint32_t addr, int df = 17, unsigned cf = 5) {
    Squitter s(addr, df, cf);
    // Type 4 with category 3 is the A3 that the dump test looks for. The callsign characters stay
    // zero.
    s.me(1, 5, 4).me(6, 8, 3);
    return s.seal();
}

}  // namespace

TEST_F(Decoder, ScoresAndResultsFollowTheFilter) {
    const uint32_t A = 0x4CA2D1, B = 0x3C6DD4;
    struct Step {
        const char* what;
        Frame frame;
        // 0 is accepted, -1 is a frame that cannot be used, and -2 is a frame whose address is not
        // known well enough.
        int result;
        int score;
    };
    const Frame zero{};
    Frame df19{};
    setBits(df19.data(), 1, 5, 19);
    // One bit outside the format field keeps this from being classed as all zeros, so the unknown
    // format is what gets reported.
    df19[5] = 1;
    Frame df24{};
    // Two leading ones are enough to make DF24, binary 11000; the byte set next gives the parity
    // something to fail on.
    setBits(df24.data(), 1, 2, 3);
    df24[3] = 0x55;
    // The order of the rows is part of the test, since all of them share one filter. A is unknown
    // until its intact DF17, B until its intact code-0 all-call; a repaired frame teaches neither.
    // DF17 and DF18 knowledge is separate: A is new again as a DF18 sender, and 0x555555, heard as
    // DF18, is new as DF17.
    const Step steps[] = {
        {"all zeros", zero, -1, SCORE_ALL_ZEROS},
        {"DF19", df19, -1, SCORE_UNKNOWN_DF},
        {"DF24", df24, -1, SCORE_UNCORRECTABLE},
        {"DF4 unknown", apFrame(4, A, {{20, 32, 0x1838}}), -2, SCORE_UNRELIABLE_UNKNOWN},
        {"DF17 repaired, unknown", flipped(identity(A), 70), 0, SCORE_DF17_1ERROR_UNKNOWN},
        {"repairs teach nothing", apFrame(4, A, {{20, 32, 0x1838}}), -2, SCORE_UNRELIABLE_UNKNOWN},
        {"DF17 intact, unknown", identity(A), 0, SCORE_DF17_UNKNOWN},
        {"DF17 intact, known", identity(A), 0, SCORE_DF17_KNOWN},
        {"DF17 repaired, known", flipped(identity(A), 3), 0, SCORE_DF17_1ERROR_KNOWN},
        {"DF4 known", apFrame(4, A, {{20, 32, 0x1838}}), 0, SCORE_UNRELIABLE_KNOWN},
        {"DF21 known", apFrame(21, A, {{20, 32, 0x0AAA}}), 0, SCORE_UNRELIABLE_KNOWN},
        {"DF11 code 5 unknown", allCall(B, 5), -2, SCORE_DF11_IID_UNKNOWN},
        {"DF11 code 0 repaired unknown", flipped(allCall(B, 0), 20), -2, SCORE_DF11_ACQ_1ERROR_UNKNOWN},
        {"DF11 code 0 unknown", allCall(B, 0), 0, SCORE_DF11_ACQ_UNKNOWN},
        {"DF11 code 0 known", allCall(B, 0), 0, SCORE_DF11_ACQ_KNOWN},
        {"DF11 code 5 known", allCall(B, 5), 0, SCORE_DF11_IID_KNOWN},
        {"DF11 code 0 repaired known", flipped(allCall(B, 0), 20), 0, SCORE_DF11_ACQ_1ERROR_KNOWN},
        // The error's syndrome has non-zero low bits here; still a code-0 reply.
        {"DF11 repaired elsewhere", flipped(allCall(B, 0), 30), 0, SCORE_DF11_ACQ_1ERROR_KNOWN},
        {"DF18 from a DF17 address", identity(A, 18, 0), 0, SCORE_DF18_UNKNOWN},
        {"DF18 again", identity(A, 18, 0), 0, SCORE_DF18_KNOWN},
        {"DF18 repaired", flipped(identity(A, 18, 0), 90), 0, SCORE_DF18_1ERROR_KNOWN},
        {"DF18 from a new address", identity(0x555555, 18, 0), 0, SCORE_DF18_UNKNOWN},
        {"DF17 from a DF18-only address", identity(0x555555), 0, SCORE_DF17_UNKNOWN},
        {"anonymous DF18", identity(0x00ABCD, 18, 1), 0, SCORE_DF18_UNKNOWN},
        {"anonymous DF18 is never known", identity(0x00ABCD, 18, 1), 0, SCORE_DF18_UNKNOWN},
    };
    for (const Step& s : steps) {
        // Has to come before the decode. Decoding an intact squitter teaches its address, and
        // scoring afterwards would report KNOWN where the row expects UNKNOWN.
        EXPECT_EQ(modesScoreMessage(s.frame.data()), s.score) << s.what;
        ModesMessage mm;
        EXPECT_EQ(decode(s.frame, &mm), s.result) << s.what;
        EXPECT_EQ(mm.score, s.score) << s.what << ": " << modesScoreName(mm.score);
    }
}

TEST_F(Decoder, AcceptedFramesCarryAddressParityAndRepair) {
    const uint32_t A = 0x4CA2D1;
    ModesMessage mm;
    ASSERT_EQ(decode(identity(A), &mm), 0);
    EXPECT_EQ(mm.addr, A);
    EXPECT_EQ(mm.AA, A);
    EXPECT_EQ(mm.crc, 0u);
    // An intact squitter proves its own address. The repaired one and the address-overlaid reply
    // below are accepted but not marked reliable.
    EXPECT_EQ(mm.reliable, 1);
    EXPECT_EQ(mm.msgbits, 112);

    const Frame bad = flipped(identity(A), 50);
    ASSERT_EQ(decode(bad, &mm), 0);
    EXPECT_EQ(mm.correctedbits, 1);
    EXPECT_EQ(mm.reliable, 0);
    // Both versions are kept: verbatim holds the damaged bytes as received and msg the repaired
    // ones.
    EXPECT_EQ(std::memcmp(mm.verbatim, bad.data(), 14), 0);
    EXPECT_EQ(std::memcmp(mm.msg, identity(A).data(), 14), 0);
    EXPECT_EQ(mm.crc, modesChecksum(bad.data(), 112));  // of the frame as received

    ASSERT_EQ(decode(apFrame(4, A, {{20, 32, 0x1838}}), &mm), 0);
    EXPECT_EQ(mm.addr, A);
    // The parity of this reply is overlaid with the address, so the checksum of an intact one is
    // the address itself.
    EXPECT_EQ(mm.crc, A);
    EXPECT_EQ(mm.msgbits, 56);
    EXPECT_EQ(mm.source, DS_MODE_S);
    EXPECT_EQ(mm.reliable, 0);

    const Frame repairedAllCall = flipped(allCall(A, 0), 30);
    // Makes sure the example is a useful one: the raw checksum has non-zero low bits, so a code
    // taken from it before the repair would not be the 0 expected below.
    ASSERT_NE(modesChecksum(repairedAllCall.data(), 56) & 0x7F, 0u);
    ASSERT_EQ(decode(repairedAllCall, &mm), 0);
    EXPECT_EQ(mm.correctedbits, 1);
    EXPECT_EQ(mm.IID, 0u);
    EXPECT_EQ(mm.crc, modesChecksum(repairedAllCall.data(), 56));

    // A non-zero code is accepted here because the squitter at the top of the test has already
    // taught address A.
    ASSERT_EQ(decode(allCall(A, 0x15), &mm), 0);
    EXPECT_EQ(mm.IID, 0x15u);
    EXPECT_EQ(mm.source, DS_MODE_S_CHECKED);
    EXPECT_EQ(mm.reliable, 0);
}

TEST_F(Decoder, PresetScoreSkipsScoring) {
    ModesMessage mm{};
    // The sender has not been heard before, so a scored decode would return -2. The preset takes
    // the place of that check.
    mm.score = SCORE_UNRELIABLE_KNOWN;
    const Frame f = apFrame(20, 0x123456, {{20, 32, 0x1838}});
    EXPECT_EQ(modesDecodeMessage(&mm, f.data()), 0);
    EXPECT_EQ(mm.addr, 0x123456u);
    mm = ModesMessage{};
    // The other direction: an intact DF17 would normally be accepted, but the preset low score
    // still turns it away.
    mm.score = SCORE_UNRELIABLE_UNKNOWN;
    EXPECT_EQ(modesDecodeMessage(&mm, identity(1).data()), -2);
}

TEST_F(Decoder, MultilaterationMarker) {
    for (int remote : {0, 1}) {
        ModesMessage mm{};
        mm.remote = remote;
        // The special timestamp marks a multilateration result only on a message from a remote
        // input. The same value on a local one leaves the source as ADS-B.
        mm.timestamp = MODES_MLAT_TIMESTAMP;
        ASSERT_EQ(modesDecodeMessage(&mm, identity(0x101010).data()), 0);
        EXPECT_EQ(mm.source, remote ? DS_MLAT : DS_ADSB);
    }
}

TEST(AltitudeCodes, ThirteenAndTwelveBitFields) {
    // Uses no fixture, so it makes the initialising call itself.
    modesInit();
    struct Case {
        unsigned code;
        int ft;
        AltitudeUnit unit;
    };
    // With the Q bit (0x10) set, the remaining bits without M and Q form a count n, and the
    // altitude is n * 25 - 1000. For 0x1838, n is 0x618 = 1560, which gives 39000 - 1000 = 38000
    // ft.
    const Case ac13[] = {
        {0x1838, 38000, ALT_FEET},             // Q bit, 25 ft steps
        {0x0010, -1000, ALT_FEET},             // Q bit, n = 0
        {0x0100, -1200, ALT_FEET},             // Gillham: C4 alone
        {0x0800, INVALID_ALTITUDE, ALT_FEET},  // Gillham without C bits
        {0x0040, INVALID_ALTITUDE, ALT_METERS},
        {0x1878, INVALID_ALTITUDE, ALT_METERS},  // M bit wins over Q
    };
    for (const Case& c : ac13) {
        AltitudeUnit unit;
        EXPECT_EQ(ac13ToAltitude(c.code, &unit), c.ft) << std::hex << c.code;
        EXPECT_EQ(unit, c.unit) << std::hex << c.code;
    }
    // The 12-bit form has no M bit. For 0xB97, dropping the Q bit leaves 0x5C7 = 1479, and 1479 *
    // 25 - 1000 = 35975 ft. The unit column is not checked here.
    const Case ac12[] = {
        {0xB97, 35975, ALT_FEET},
        {0x010, -1000, ALT_FEET},
        {0x080, -1200, ALT_FEET},
        {0x400, INVALID_ALTITUDE, ALT_FEET},
    };
    for (const Case& c : ac12) EXPECT_EQ(ac12ToAltitude(c.code), c.ft) << std::hex << c.code;

    // A squawk is stored with one hex digit per octal digit, so 0x7700 reads as 7700. Bit 0x40
    // carries no digit: alone it gives 0, and 0x1FBF, all bits but that one, gives 7777.
    const std::pair<unsigned, unsigned> squawks[] = {
        {0x0AAA, 0x7700}, {0x0808, 0x1200}, {0x1555, 0x0077}, {0x0040, 0x0000}, {0x1FBF, 0x7777}};
    for (auto [id13, sq] : squawks) EXPECT_EQ(id13ToSquawk(id13), sq) << std::hex << id13;
    EXPECT_EQ(modesMessageLength(11), 56);
    EXPECT_EQ(modesMessageLength(16), 112);
}

// Hand-built replies of every surveillance format from a known sender.
TEST_F(Decoder, SurveillanceFormats) {
    const uint32_t A = 0x71C011;
    ModesMessage mm;
    ASSERT_EQ(decode(identity(A), &mm), 0);  // teach the address

    struct Case {
        const char* what;
        Frame f;
        int alt;  // INVALID_ALTITUDE when none
        int squawk;  // -1 when none
        // UNCERTAIN means the frame gives a state that does not settle the question, whereas
        // INVALID means it gives none.
        AirGround ag;
        int alert, spi;  // -1: not valid
    };
    // The first DF0 row shows that a clear ground bit does not prove flight, so the state stays
    // uncertain. In DF4, status 2 to 4 raise the alert and 4 and 5 the position identification; 6
    // makes both invalid. An altitude or identity field of zero counts as absent.
    const Case cases[] = {
        {"DF0 airborne", apFrame(0, A, {{6, 6, 0}, {7, 7, 1}, {9, 11, 5}, {14, 17, 3}, {20, 32, 0x1838}}), 38000, -1,
         AIRGROUND_UNCERTAIN, -1, -1},
        {"DF0 on ground", apFrame(0, A, {{6, 6, 1}, {20, 32, 0x0100}}), -1200, -1, AIRGROUND_GROUND, -1, -1},
        {"DF4 FS0", apFrame(4, A, {{6, 8, 0}, {20, 32, 0x1838}}), 38000, -1, AIRGROUND_UNCERTAIN, 0, 0},
        {"DF4 FS1", apFrame(4, A, {{6, 8, 1}, {20, 32, 0x0040}}), INVALID_ALTITUDE, -1, AIRGROUND_GROUND, 0, 0},
        {"DF4 FS2", apFrame(4, A, {{6, 8, 2}}), INVALID_ALTITUDE, -1, AIRGROUND_UNCERTAIN, 1, 0},
        {"DF4 FS3", apFrame(4, A, {{6, 8, 3}}), INVALID_ALTITUDE, -1, AIRGROUND_GROUND, 1, 0},
        {"DF4 FS4", apFrame(4, A, {{6, 8, 4}}), INVALID_ALTITUDE, -1, AIRGROUND_UNCERTAIN, 1, 1},
        {"DF4 FS5", apFrame(4, A, {{6, 8, 5}}), INVALID_ALTITUDE, -1, AIRGROUND_UNCERTAIN, 0, 1},
        {"DF4 FS6", apFrame(4, A, {{6, 8, 6}}), INVALID_ALTITUDE, -1, AIRGROUND_INVALID, -1, -1},
        {"DF5 squawk", apFrame(5, A, {{6, 8, 1}, {20, 32, 0x0AAA}}), INVALID_ALTITUDE, 0x7700, AIRGROUND_GROUND, 0, 0},
        {"DF5 zero identity", apFrame(5, A, {{6, 8, 0}}), INVALID_ALTITUDE, -1, AIRGROUND_UNCERTAIN, 0, 0},
        {"DF11 CA4", allCall(A, 0, 4), INVALID_ALTITUDE, -1, AIRGROUND_GROUND, -1, -1},
        {"DF11 CA5", allCall(A, 0, 5), INVALID_ALTITUDE, -1, AIRGROUND_AIRBORNE, -1, -1},
        {"DF11 CA6", allCall(A, 0, 6), INVALID_ALTITUDE, -1, AIRGROUND_UNCERTAIN, -1, -1},
        {"DF11 CA2", allCall(A, 0, 2), INVALID_ALTITUDE, -1, AIRGROUND_INVALID, -1, -1},
        {"DF16", apFrame(16, A, {{6, 6, 0}, {9, 11, 7}, {14, 17, 4}, {20, 32, 0x1838}, {33, 40, 0x30}}), 38000, -1,
         AIRGROUND_UNCERTAIN, -1, -1},
        {"DF20", apFrame(20, A, {{6, 8, 0}, {20, 32, 0x1838}}), 38000, -1, AIRGROUND_UNCERTAIN, 0, 0},
        {"DF21", apFrame(21, A, {{6, 8, 0}, {20, 32, 0x0808}}), INVALID_ALTITUDE, 0x1200, AIRGROUND_UNCERTAIN, 0, 0},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(decode(c.f, &mm), 0) << c.what;
        EXPECT_EQ(mm.addr, A) << c.what;
        // Validity is checked on all rows, but a value is compared only when it is expected to be
        // valid.
        EXPECT_EQ(mm.alt_baro_valid, c.alt != INVALID_ALTITUDE) << c.what;
        if (c.alt != INVALID_ALTITUDE) {
            EXPECT_EQ(mm.alt_baro, c.alt) << c.what;
        }
        EXPECT_EQ(mm.squawk_valid, c.squawk >= 0) << c.what;
        if (c.squawk >= 0) {
            EXPECT_EQ(static_cast<int>(mm.squawk), c.squawk) << c.what;
        }
        EXPECT_EQ(mm.airground, c.ag) << c.what;
        EXPECT_EQ(mm.alert_valid, c.alert >= 0) << c.what;
        EXPECT_EQ(mm.spi_valid, c.spi >= 0) << c.what;
        if (c.alert >= 0) {
            EXPECT_EQ(static_cast<int>(mm.alert), c.alert) << c.what;
            EXPECT_EQ(static_cast<int>(mm.spi), c.spi) << c.what;
        }
    }
    // Rows are picked by position from here on: 0 is the first DF0, 15 the DF16 and 3 the DF4 with
    // the M bit. A row inserted earlier in the table shifts them.
    ASSERT_EQ(decode(cases[0].f, &mm), 0);
    EXPECT_EQ(mm.CC, 1u);
    EXPECT_EQ(mm.SL, 5u);
    EXPECT_EQ(mm.RI, 3u);
    ASSERT_EQ(decode(cases[15].f, &mm), 0);
    EXPECT_EQ(mm.msgbits, 112);
    // MV starts at message bit 33, so its first byte is the 0x30 placed in bits 33 to 40.
    EXPECT_EQ(mm.MV[0], 0x30);
    EXPECT_EQ(mm.SL, 7u);
    ASSERT_EQ(decode(cases[3].f, &mm), 0);
    EXPECT_EQ(mm.alt_baro_unit, ALT_METERS);  // M bit: metres are not decoded
}

TEST_F(Decoder, VerboseDumpNamesTheFrame) {
    ModesMessage mm{};
    mm.timestamp = 0x123456789ABC;
    // Half of full scale is 10 * log10(0.5) = -3.01, printed as -3.0 dBFS below.
    mm.signal_level = 0.5;
    ASSERT_EQ(modesDecodeMessage(&mm, identity(0x4CA2D1).data()), 0);
    char* buf = nullptr;
    size_t len = 0;
    std::FILE* f = open_memstream(&buf, &len);
    modesDisplayMessage(&mm, f);
    // Closing the stream makes buf and len final, so the text can be copied only after this. The
    // buffer then belongs to the caller and is freed by hand.
    std::fclose(f);
    std::string text(buf, len);
    free(buf);
    // A search that may match only at position 0 tests that the dump begins with the raw line.
    EXPECT_EQ(text.rfind("@123456789ABC" + toHex(identity(0x4CA2D1), 14) + ";\n", 0), 0u) << text;
    EXPECT_NE(text.find("CRC: 000000\n"), std::string::npos);
    EXPECT_NE(text.find("RSSI: -3.0 dBFS\n"), std::string::npos);
    EXPECT_NE(text.find("Score: 25 (DF17_UNKNOWN)\n"), std::string::npos);
    EXPECT_NE(text.find("DF:17 AA:4CA2D1 CA:5 ME:"), std::string::npos);
    EXPECT_NE(text.find("Category:      A3"), std::string::npos);
}

// The process frame calls modesInit at start-up; a reader that runs first must not see
// empty parity tables (every frame would look damaged).
TEST(DecoderStartup, ReadyBeforeAnyInitCall) {
    // Neither the fixture nor modesInit is used here on purpose, since either would hide a decoder
    // that is not ready by itself.
    ModesMessage mm{};
    const Frame f = fromHex("8D406B902015A678D4D220AA4BDA");
    EXPECT_EQ(modesChecksum(f.data(), 112), 0u);
    EXPECT_EQ(modesDecodeMessage(&mm, f.data()), 0);
    EXPECT_EQ(mm.correctedbits, 0);
    EXPECT_STREQ(mm.callsign, "EZY85MH ");
}

// The length received must match the downlink format. Bare bytes (length 0) keep the
// DF's own length; the inputs always say what they received.
TEST_F(Decoder, FrameOfTheWrongLengthForItsFormatIsRejected) {
    const uint32_t A = 0x4CA2D1;
    // With the address known, a refused DF4 or DF20 below can only be due to its length.
    addressFilterAdd(A);
    // A 56-bit frame that says DF17 and whose zero padding happens to give parity 0.
    const Frame padded = fromHex("8D4CA1B239FAA9");
    // The first 7 bytes of a genuine squitter, with the rest left zero, as if reception had
    // stopped halfway.
    Frame shortSquitter{};
    std::memcpy(shortSquitter.data(), identity(A).data(), 7);
    Frame longAllCall = allCall(A, 0);
    longAllCall[9] = 0x55;  // the other half of a 112-bit frame
    // The length is compared with the format after repair: the DF17 with its first bit flipped
    // reads as DF1, a short format, yet is accepted at 112 bits because the repair makes it DF17
    // again.
    const struct {
        const char* what;
        Frame frame;
        // Bits received, where 0 means that the caller does not say.
        int bits;
        int result;
    } cases[] = {
        {"padded DF17 as bare bytes", padded, 0, 0},
        {"padded DF17 received as 56 bits", padded, 56, -1},
        {"DF17 received as 56 bits", shortSquitter, 56, -1},
        {"DF17 received as 112 bits", identity(A), 112, 0},
        {"DF17 with its first bit flipped, 112 bits", flipped(identity(A), 0), 112, 0},
        {"DF11 received as 56 bits", allCall(A, 0), 56, 0},
        {"DF11 received as 112 bits", allCall(A, 0), 112, -1},
        {"DF11 and more received as 112 bits", longAllCall, 112, -1},
        {"DF4 from a known address, 56 bits", apFrame(4, A, {{20, 32, 0x1838}}), 56, 0},
        {"DF4 from a known address, 112 bits", apFrame(4, A, {{20, 32, 0x1838}}), 112, -1},
        {"DF20 from a known address, 112 bits", apFrame(20, A, {{20, 32, 0x1838}}), 112, 0},
        {"DF20 from a known address, 56 bits", apFrame(20, A, {{20, 32, 0x1838}}), 56, -1},
    };
    for (const auto& c : cases) {
        ModesMessage mm{};
        EXPECT_EQ(modesDecodeMessage(&mm, c.frame.data(), c.bits), c.result) << c.what;
        // A wrong length is reported as an unusable frame, -1, and not as an unknown address, -2.
        if (c.result == -1) {
            EXPECT_EQ(mm.score, SCORE_UNCORRECTABLE) << c.what;
        }
        const int score = modesScoreMessage(c.frame.data(), c.bits);
        // Scoring alone must reach the same verdict as decoding, so a caller that compares scores
        // first cannot pick a frame that the decoder then refuses.
        EXPECT_EQ(score >= SCORE_ACCEPT_THRESHOLD, c.result == 0) << c.what << ": " << modesScoreName(score);
    }
    // A preset score does not bypass the check.
    ModesMessage mm{};
    // The padded frame has parity 0 and carries an accepting score, so the stated length of 56 is
    // the one thing left to stop it. The preset must also be overwritten, not left standing on a
    // rejected message.
    mm.score = SCORE_DF17_KNOWN;
    EXPECT_EQ(modesDecodeMessage(&mm, padded.data(), 56), -1);
    EXPECT_EQ(mm.score, SCORE_UNCORRECTABLE);
}
