// Parity, the repair tables and the repair decision.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "decoder_test_util.h"
#include "modes/crc.h"
#include "test_support.h"

using namespace dtest;

namespace {

// Tests here change shared state: one empties the repair tables, another leaves dump_fix at 7.
// They rely on the reset before each test to undo that.
class Crc : public ::testing::Test {
protected:
    void SetUp() override { resetDecoder(); }
};

// Bits count from 0 at the top of the first byte, unlike setBits, which counts from 1. Bit 60 is
// byte 7 with mask 0x08. The frame is passed by value, so the caller's copy stays intact.
Frame flipped(Frame f, int bit) {
    f[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
    return f;
}

// A real extended squitter (identification of one flight).
const Frame kIdent = fromHex("8D406B902015A678D4D220AA4BDA");

Frame shortFrame(int df, uint32_t aa, uint32_t overlay) {
    Frame f{};
    setBits(f.data(), 1, 5, df);
    setBits(f.data(), 6, 8, 5);
    setBits(f.data(), 9, 32, aa);
    // The overlay is what the checksum of the finished frame yields: 0 for a plain frame, or the
    // interrogator code of an all-call reply.
    setParity(f, 56, overlay);
    return f;
}

// Returns the decoder's verdict: 0 for intact, 1 for one bit repaired, -1 for not repairable. The
// two syndromes can be left out by callers that do not need them.
int repair(const Frame& in, Frame* out, uint32_t* s56 = nullptr, uint32_t* s112 = nullptr) {
    uint32_t a, b;
    int r = modesRepairMessage(in.data(), out->data(), &a, &b);
    if (s56) *s56 = a;
    if (s112) *s112 = b;
    return r;
}

}  // namespace

TEST_F(Crc, SyndromeTablesDescribeEverySingleBit) {
    uint8_t zeros[14] = {};
    EXPECT_EQ(modesChecksum(zeros, 56), 0u);
    EXPECT_EQ(modesChecksum(kIdent.data(), 112), 0u);

    for (int i = 0; i < 56; ++i) {
        uint8_t m[7] = {};
        m[i / 8] = static_cast<uint8_t>(0x80 >> (i % 8));
        // A bit's syndrome depends on its distance from the end of the frame, so bit i of a short
        // frame shares the entry of bit i + 56 of a long one.
        EXPECT_EQ(modesChecksum(m, 56), modesSingleBitSyndrome(i + 56)) << "bit " << i;
    }
    ASSERT_EQ(modesChecksumTableSize(56), 56);
    ASSERT_EQ(modesChecksumTableSize(112), 112);
    std::set<int> seen;
    for (int i = 0; i < 112; ++i) {
        const SyndromeEntry* e = modesChecksumDiagnose(modesSingleBitSyndrome(i), 112);
        ASSERT_NE(e, nullptr) << "bit " << i;
        EXPECT_EQ(e->bitCount, 1);
        EXPECT_EQ(e->bitPositions[0], i);
        // -1 marks the unused second position of a single-bit entry.
        EXPECT_EQ(e->bitPositions[1], -1);
        seen.insert(e->bitPositions[0]);
    }
    EXPECT_EQ(seen.size(), 112u);
    for (int i = 0; i < 56; ++i) {
        const SyndromeEntry* e = modesChecksumDiagnose(modesSingleBitSyndrome(i + 56), 56);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->bitPositions[0], i);
    }
    // A zero syndrome gives an entry with no bits to flip, while null means that no repair is
    // known. Callers have to tell the two apart.
    EXPECT_EQ(modesChecksumDiagnose(0, 112)->bitCount, 0);
    // Two flipped bits are not explained by a single-bit table.
    EXPECT_EQ(modesChecksumDiagnose(modesSingleBitSyndrome(3) ^ modesSingleBitSyndrome(40), 112), nullptr);
}

// Lengths the decoder never passes end the process with the condition that failed.
TEST(CrcDeathTest, WrongLengthsAreFatal) {
    uint8_t m[14] = {};
    // 20 bits are not whole bytes, and 16 bits are only two bytes, fewer than the three of the
    // parity field. Each check runs in a child process, so the abort does not end the test run.
    EXPECT_DEATH(modesChecksum(m, 20), "bits % 8 == 0");
    EXPECT_DEATH(modesChecksum(m, 16), "n >= 3");
    EXPECT_DEATH(modesChecksumDiagnose(0x123456, 64), "bitlen == 56 \\|\\| bitlen == 112");
    EXPECT_EQ(modesChecksumDiagnose(0, 64)->bitCount, 0);  // no error needs no table
}

TEST_F(Crc, TablesBuiltForNoCorrectionFindNothing) {
    // Zero correctable bits leaves the tables without repairs. Intact frames must still pass,
    // because a zero syndrome is answered without a table entry.
    modesChecksumBuildTables(0);
    EXPECT_EQ(modesChecksumDiagnose(modesSingleBitSyndrome(10), 112), nullptr);
    EXPECT_NE(modesChecksumDiagnose(0, 56), nullptr);
    Frame out{};
    EXPECT_EQ(repair(flipped(kIdent, 40), &out), -1);
    EXPECT_EQ(repair(kIdent, &out), 0);
}

TEST_F(Crc, ApplyFixFlipsEveryListedBit) {
    Frame f{};
    // Position 0 is the top bit of byte 0 and position 111 is the lowest bit of byte 13, so both
    // ends of a long frame are covered.
    SyndromeEntry two{0, 2, {0, 111}};
    modesChecksumApplyFix(f.data(), &two);
    EXPECT_EQ(f[0], 0x80);
    EXPECT_EQ(f[13], 0x01);
    // The count decides, not the positions: bit 5 is listed but the count is 0, so byte 0 stays
    // 0x80 instead of becoming 0x84. A null entry changes nothing either.
    SyndromeEntry none{0, 0, {5, -1}};
    modesChecksumApplyFix(f.data(), &none);
    modesChecksumApplyFix(f.data(), nullptr);
    EXPECT_EQ(f[0], 0x80);
}

TEST_F(Crc, RepairDecisions) {
    struct Case {
        const char* name;
        int dumpFix;
        int fixErrors;
        Frame in;
        int expect;
        // What the output must hold. For a failed repair this is the input, unchanged.
        Frame repaired;
    };
    const Frame df11 = shortFrame(11, 0x4CA123, 0);
    const Frame df11iid = shortFrame(11, 0x4CA123, 5);
    // Same payload but parity computed as if it were a DF16 or DF9: a single flip in the
    // data then repairs to something other than the target formats.
    Frame df16 = kIdent;
    setBits(df16.data(), 1, 5, 16);
    setParity(df16, 112);
    Frame df9 = df11;
    setBits(df9.data(), 1, 5, 9);
    setParity(df9, 56);

    // DF17 is 10001 in binary, so flipping bit 4, 3, 2, 1 or 0 gives 16, 19, 21, 25 or 1. DF11 is
    // 01011 and turns into 3 or 9 with bit 1 or 3. These rows test whether a damaged format number
    // is still tried as the format it came from, which dump_fix controls.
    const Case cases[] = {
        {"intact DF17", 1, 1, kIdent, 0, kIdent},
        {"data bit", 1, 1, flipped(kIdent, 60), 1, kIdent},
        {"last parity bit", 1, 1, flipped(kIdent, 111), 1, kIdent},
        {"17 became 16", 1, 1, flipped(kIdent, 4), 1, kIdent},
        {"17 became 19", 1, 1, flipped(kIdent, 3), 1, kIdent},
        {"17 became 21", 1, 1, flipped(kIdent, 2), 1, kIdent},
        {"17 became 25", 1, 1, flipped(kIdent, 1), 1, kIdent},
        {"17 became 1", 1, 1, flipped(kIdent, 0), 1, kIdent},
        {"dump_fix 0 keeps a DF16", 0, 1, flipped(kIdent, 4), -1, flipped(kIdent, 4)},
        {"dump_fix 0 repairs data bits", 0, 1, flipped(kIdent, 70), 1, kIdent},
        {"dump_fix 2 keeps 17 as 19+1", 2, 1, flipped(kIdent, 3), 1, kIdent},
        {"intact DF11", 1, 1, df11, 0, df11},
        {"DF11 interrogator code", 1, 1, df11iid, 0, df11iid},
        {"DF11 data bit", 1, 1, flipped(df11, 30), 1, df11},
        {"DF11 became 3", 1, 1, flipped(df11, 1), 1, df11},
        {"DF11 became 9, both lengths tried", 2, 1, flipped(df11, 3), 1, df11},
        {"repair ends in DF16", 1, 1, flipped(df16, 60), -1, flipped(df16, 60)},
        {"repair ends in DF9", 1, 1, flipped(df9, 20), -1, flipped(df9, 20)},
        {"two bits", 1, 1, flipped(flipped(kIdent, 40), 41), -1, flipped(flipped(kIdent, 40), 41)},
        {"repair switch off, intact", 1, 0, kIdent, 0, kIdent},
        {"repair switch off, damaged", 1, 0, flipped(kIdent, 60), -1, flipped(kIdent, 60)},
        {"unknown dump_fix still passes intact frames", 7, 1, kIdent, 0, kIdent},
        {"unknown dump_fix repairs nothing", 7, 1, flipped(kIdent, 60), -1, flipped(kIdent, 60)},
        {"unknown dump_fix, DF11 code", 7, 1, df11iid, 0, df11iid},
    };
    for (const Case& c : cases) {
        modesSettings().dump_fix = c.dumpFix;
        modesSettings().fix_errors = c.fixErrors;
        Frame out{};
        // A filler other than zero exposes output bytes that the repair failed to write.
        out.fill(0xAA);
        int r = repair(c.in, &out);
        EXPECT_EQ(r, c.expect) << c.name;
        // A set first bit means a format of 16 or above and so 14 bytes; otherwise 7 are compared.
        const int bytes = (c.in[0] & 0x80) ? 14 : 7;
        EXPECT_EQ(toHex(out, bytes), toHex(c.repaired, bytes)) << c.name;
    }
}

TEST_F(Crc, RepairHandsBackTheSyndromesItComputed) {
    uint32_t s56, s112;
    Frame out{};
    // Bit 50 is outside the format field, so the frame still reads as DF17 and only the long
    // checksum is worked out.
    const Frame bad = flipped(kIdent, 50);
    repair(bad, &out, &s56, &s112);
    EXPECT_EQ(s112, modesChecksum(bad.data(), 112));
    EXPECT_EQ(s56, MODES_NO_SYNDROME);  // DF17 is never tried as a short frame

    const Frame df11 = shortFrame(11, 0x4CA123, 0x22);
    repair(df11, &out, &s56, &s112);
    // The code overlaid on an intact all-call comes back as its short syndrome, so a non-zero
    // value here is not damage.
    EXPECT_EQ(s56, 0x22u);
    EXPECT_EQ(s112, MODES_NO_SYNDROME);

    // DF20 is no candidate at dump_fix 1: nothing is computed.
    Frame df20 = kIdent;
    // The parity no longer fits the changed format, but that does not matter: the format is ruled
    // out before a checksum is made.
    setBits(df20.data(), 1, 5, 20);
    EXPECT_EQ(repair(df20, &out, &s56, &s112), -1);
    EXPECT_EQ(s56, MODES_NO_SYNDROME);
    EXPECT_EQ(s112, MODES_NO_SYNDROME);
}

TEST_F(Crc, RecordedSquittersAreIntactAndEverySingleFlipIsRepaired) {
    if (!testsupport::dataAvailable("modes/sample_data_adsb.csv")) GTEST_SKIP() << "no recorded traffic";
    std::set<std::string> distinct;
    for (const auto& line : testsupport::readLines(testsupport::dataPath("modes/sample_data_adsb.csv"))) {
        auto q1 = line.find('"');
        auto q2 = line.find('"', q1 + 1);
        // Also catches a line with no quotes at all: q1 + 1 then wraps to 0 and the second search
        // fails too.
        ASSERT_NE(q2, std::string::npos) << line;
        std::string hex = line.substr(q1 + 1, q2 - q1 - 1);
        ASSERT_EQ(hex.size(), 28u) << line;
        EXPECT_EQ(modesChecksum(fromHex(hex).data(), 112), 0u) << hex;
        // The set drops repeated transmissions, so the limit below is spent on different frames.
        distinct.insert(hex);
    }
    ASSERT_GT(distinct.size(), 100u);
    int checked = 0;
    for (const auto& hex : distinct) {
        // Caps the work at 150 frames * 112 bits * 2 settings, or 33600 repairs.
        if (++checked > 150) break;
        const Frame good = fromHex(hex);
        for (int bit = 0; bit < 112; ++bit) {
            Frame out{};
            modesSettings().dump_fix = 1;
            ASSERT_EQ(repair(flipped(good, bit), &out), 1) << hex << " bit " << bit;
            ASSERT_EQ(toHex(out, 14), hex) << "bit " << bit;
            modesSettings().dump_fix = 0;
            // Without the wider masks a flip in the format field is no longer a DF17.
            int r = repair(flipped(good, bit), &out);
            // Bits 0 to 4 are the format field. With dump_fix 0 the altered format is not tried as
            // DF17, while damage from bit 5 onward is still repaired.
            if (bit < 5)
                ASSERT_EQ(r, -1) << hex << " bit " << bit;
            else
                ASSERT_EQ(r, 1) << hex << " bit " << bit;
        }
    }
}
