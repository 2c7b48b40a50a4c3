/*
 * Computes 24-bit Mode S parity remainders and uses them to recognise intact frames and undo
 * single-bit damage. modesBuildCrcTables first fills the byte table, derives from it the syndrome
 * of each flipped bit, and turns those into sorted repair tables for 56 and 112 bits.
 * modesRepairMessage then takes the syndrome of a received frame, looks up the matching error
 * pattern, flips its bits in a copy and accepts the result only if the DF is 11, 17 or 18. The
 * tables live in the shared ModesState, so they must be built before any checksum or repair.
 */
#include "modes/crc.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "modes/decoder_state.h"

namespace {

// Fatal: the tables or the lengths passed in are wrong, nothing sane can follow.
[[noreturn]] void fatalAssert(const char* what) {
    std::fprintf(stderr, "Assertion failed: %s\n", what);
    std::abort();
}
#define CRC_CHECK(cond) \
    do {                 \
        if (!(cond)) fatalAssert(#cond); \
    } while (0)

constexpr uint32_t MODES_GENERATOR_POLY = 0xFFF409;

// DFs repaired as damaged DF17/18 (112 bits) and as damaged DF11 (56 bits), by dump_fix.
constexpr uint32_t kFix112Mask[3] = {0x00060000, 0x066F0006, 0x6FFF066F};
// Bit n set means that a frame arriving as DF n is tried. Entry 1 here, 0x08008E08, holds 3, 9,
// 10, 11, 15 and 27: DF11 itself and the five values one bit flip away from it.
constexpr uint32_t kFix56Mask[3] = {0x00000800, 0x08008E08, 0x08008E08};

const SyndromeEntry kNoErrors{0, 0, {-1, -1}};

// Appends every pattern of up to `remaining` more bits after `startbit`, on top of `base`.
void prepareSubtable(const ModesState& st, SyndromeEntry* table, int& n, int maxsize, int offset, int startbit,
                     int endbit, const SyndromeEntry& base, int remaining) {
    if (remaining <= 0) return;
    for (int i = startbit; i < endbit; ++i) {
        CRC_CHECK(n < maxsize);
        // Each pattern is stored before the recursion extends it, and starting again at i + 1
        // keeps positions ascending, so no combination appears twice.
        SyndromeEntry e = base;
        // The CRC is linear, so the syndrome of several flipped bits is the XOR of their
        // single-bit syndromes.
        e.syndrome ^= st.single_bit_syndrome[i + offset];
        e.bitPositions[e.bitCount] = static_cast<int8_t>(i);
        e.bitCount += 1;
        table[n++] = e;
        prepareSubtable(st, table, n, maxsize, offset, i + 1, endbit, e, remaining - 1);
    }
}

// Sorts and removes every syndrome that more than one pattern produces.
int sortAndUnique(SyndromeEntry* table, int n) {
    std::sort(table, table + n, [](const SyndromeEntry& a, const SyndromeEntry& b) {
        return static_cast<int32_t>(a.syndrome) - static_cast<int32_t>(b.syndrome) < 0;
    });
    int out = 0;
    for (int i = 0; i < n;) {
        int j = i + 1;
        while (j < n && table[j].syndrome == table[i].syndrome) ++j;
        // A syndrome shared by several patterns is dropped whole, since nothing tells which error
        // was the real one. The strictly ascending rest is what the binary search in lookup relies
        // on.
        if (j == i + 1) table[out++] = table[i];
        i = j;
    }
    return out;
}

int binomialSum(int bits, int k) {
    // Number of patterns of 1..k bits among `bits` positions.
    long total = 0, c = 1;
    for (int i = 1; i <= k; ++i) {
        c = c * (bits - i + 1) / i;
        total += c;
    }
    return static_cast<int>(total);
}

const SyndromeEntry* lookup(const SyndromeEntry* table, int n, uint32_t syndrome) {
    int lo = 0, hi = n - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        if (table[mid].syndrome == syndrome) return &table[mid];
        if (table[mid].syndrome < syndrome)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return nullptr;
}

int msgDF(const uint8_t* m) { return m[0] >> 3; }

}  // namespace

namespace {

uint32_t checksumWith(const uint32_t* table, const uint8_t* msg, int bits) {
    CRC_CHECK(bits % 8 == 0);
    const int n = bits / 8;
    CRC_CHECK(n >= 3);
    uint32_t rem = 0;
    for (int i = 0; i < n - 3; ++i) rem = ((rem << 8) ^ table[((rem >> 16) ^ msg[i]) & 0xFF]) & 0xFFFFFF;
    // The last three bytes are the transmitted parity, so they are XORed in instead of going
    // through the table. Matching parity leaves 0.
    return rem ^ (static_cast<uint32_t>(msg[n - 3]) << 16) ^ (static_cast<uint32_t>(msg[n - 2]) << 8) ^ msg[n - 1];
}

}  // namespace

uint32_t modesChecksum(const uint8_t* msg, int bits) { return checksumWith(modesState().crc_table, msg, bits); }

void modesBuildCrcTables(ModesState& st, int fixBits) {
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i << 16;
        for (int j = 0; j < 8; ++j) c = (c & 0x800000) ? ((c << 1) ^ MODES_GENERATOR_POLY) : (c << 1);
        st.crc_table[i] = c & 0xFFFFFF;
    }
    for (int i = 0; i < 112; ++i) {
        uint8_t m[14] = {};
        m[i / 8] = static_cast<uint8_t>(1 << (7 - (i % 8)));
        // Bit 111, the last parity bit, gives syndrome 1 and bit 88 gives 0x800000. Earlier bits
        // go through the byte table, which is why that has to be filled first.
        st.single_bit_syndrome[i] = checksumWith(st.crc_table, m, 112);
    }
    // Only single-bit tables have room in the state record; wider patterns would need
    // larger storage, so the builder caps what it is asked for.
    const int k = std::clamp(fixBits, 0, 1);
    st.syndromes56_size = 0;
    st.syndromes112_size = 0;
    if (k > 0) {
        const SyndromeEntry base{0, 0, {-1, -1}};
        int n = 0;
        int max56 = binomialSum(56, k);
        // Leading zero bits don't change the remainder, so bit i of a short frame has the syndrome
        // of bit i + 56 of a long one. The stored positions still run from 0 to 55.
        prepareSubtable(st, st.syndromes56, n, max56, 112 - 56, 0, 56, base, k);
        st.syndromes56_size = sortAndUnique(st.syndromes56, n);
        n = 0;
        int max112 = binomialSum(112, k);
        prepareSubtable(st, st.syndromes112, n, max112, 0, 0, 112, base, k);
        st.syndromes112_size = sortAndUnique(st.syndromes112, n);
    }
    st.crc_built = true;
}

void modesChecksumBuildTables(int fixBits) { modesBuildCrcTables(modesState(), fixBits); }

const SyndromeEntry* modesChecksumDiagnose(uint32_t syndrome, int bitlen) {
    if (syndrome == 0) return &kNoErrors;
    CRC_CHECK(bitlen == 56 || bitlen == 112);
    const ModesState& st = modesState();
    if (bitlen == 56) return st.syndromes56_size ? lookup(st.syndromes56, st.syndromes56_size, syndrome) : nullptr;
    return st.syndromes112_size ? lookup(st.syndromes112, st.syndromes112_size, syndrome) : nullptr;
}

void modesChecksumApplyFix(uint8_t* msg, const SyndromeEntry* entry) {
    if (!entry || entry->bitCount <= 0) return;
    for (int i = 0; i < entry->bitCount && i < 2; ++i) {
        int p = entry->bitPositions[i];
        if (p < 0) continue;
        // Bit 0 is the top bit of byte 0; position 13 flips mask 0x04 in byte 1.
        msg[p / 8] ^= static_cast<uint8_t>(1 << (7 - (p % 8)));
    }
}

int modesRepairMessage(const uint8_t* received, uint8_t* repaired, uint32_t* syndrome56, uint32_t* syndrome112,
                       int bits) {
    const ModesSettings& set = modesState().settings;
    *syndrome56 = MODES_NO_SYNDROME;
    *syndrome112 = MODES_NO_SYNDROME;
    const int df = msgDF(received);
    const uint32_t m = 1u << df;
    // A dump_fix value without masks means "repair nothing"; intact squitters and
    // all-call replies must still pass, so it checks parity like 0 but never repairs.
    const bool masksKnown = set.dump_fix >= 0 && set.dump_fix <= 2;
    // A frame of known length is never read as one of the other length: a short frame
    // padded with zeros must not pass as a squitter.
    const uint32_t mask112 = bits == 56 ? 0 : kFix112Mask[masksKnown ? set.dump_fix : 0];
    const uint32_t mask56 = bits == 112 ? 0 : kFix56Mask[masksKnown ? set.dump_fix : 0];
    const bool repairs = set.fix_errors && masksKnown;
    // Without repairs only intact frames pass: no error pattern is looked up.
    auto diagnose = [&](uint32_t s, int len) -> const SyndromeEntry* {
        if (s != 0 && !repairs) return nullptr;
        return modesChecksumDiagnose(s, len);
    };

    auto try112 = [&](const SyndromeEntry* e) -> int {
        std::memcpy(repaired, received, 14);
        modesChecksumApplyFix(repaired, e);
        // The flip may hit the DF field itself, so the type is checked on the repaired copy: a
        // frame that arrived as DF16 is accepted if it becomes DF17, but not if it stays DF16.
        int rdf = msgDF(repaired);
        return (rdf == 17 || rdf == 18) ? e->bitCount : -1;
    };
    auto try56 = [&](const SyndromeEntry* e) -> int {
        // Intact DF11 replies have already returned, so an entry with no errors belongs to some
        // other DF here.
        if (e->bitCount != 1) return -1;
        std::memcpy(repaired, received, 14);
        modesChecksumApplyFix(repaired, e);
        return msgDF(repaired) == 11 ? 1 : -1;
    };

    int result = -1;
    if (m & mask112) {
        uint32_t s112 = modesChecksum(received, 112);
        *syndrome112 = s112;
        if (s112 == 0 && (df == 17 || df == 18)) {
            std::memcpy(repaired, received, 14);
            return 0;
        }
        const SyndromeEntry* e112 = diagnose(s112, 112);
        if (m & mask56) {
            uint32_t s56 = modesChecksum(received, 56);
            *syndrome56 = s56;
            if (df == 11 && (s56 & 0xFFFF80) == 0) {
                std::memcpy(repaired, received, 14);
                return 0;
            }
            const SyndromeEntry* e56 = diagnose(s56, 56);
            if (e112 && e56) {
                // Both lengths can explain the frame. The reading with fewer flips goes first, a
                // tie goes to the long one, and the other is tried only if the repaired DF doesn't
                // fit.
                if (e112->bitCount <= e56->bitCount) {
                    result = try112(e112);
                    if (result < 0) result = try56(e56);
                } else {
                    result = try56(e56);
                    if (result < 0) result = try112(e112);
                }
            } else if (e112) {
                result = try112(e112);
            } else if (e56) {
                result = try56(e56);
            }
        } else if (e112) {
            result = try112(e112);
        }
    } else if (m & mask56) {
        uint32_t s56 = modesChecksum(received, 56);
        *syndrome56 = s56;
        // An all-call reply has the interrogator code XORed into the low seven parity bits, so a
        // remainder of up to 0x7F still counts as intact.
        if (df == 11 && (s56 & 0xFFFF80) == 0) {
            std::memcpy(repaired, received, 14);
            return 0;
        }
        const SyndromeEntry* e56 = diagnose(s56, 56);
        if (e56) result = try56(e56);
    }
    if (result < 0) {
        // A failed trial leaves its flips behind in the output, so the received bytes are put
        // back.
        std::memcpy(repaired, received, 14);
        return -1;
    }
    return result;
}

int modesChecksumTableSize(int bitlen) {
    const ModesState& st = modesState();
    return bitlen == 56 ? st.syndromes56_size : st.syndromes112_size;
}

uint32_t modesSingleBitSyndrome(int bit) { return modesState().single_bit_syndrome[bit]; }
