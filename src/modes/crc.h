// Mode S parity: syndromes, the sorted tables of correctable error patterns, and the
// repair of a received frame as a damaged DF17/18 or DF11.
#pragma once

#include <cstdint>

struct SyndromeEntry {
    uint32_t syndrome = 0;
    int32_t bitCount = 0;
    int8_t bitPositions[2] = {-1, -1};  // 0 = first bit of the message; -1 unused
};

// 24-bit syndrome of the first bits/8 bytes (bits a multiple of 8, at least 24).
uint32_t modesChecksum(const uint8_t* msg, int bits);

// Builds the CRC byte table, the single-bit syndromes and the 56/112-bit repair tables
// for patterns of up to fixBits flipped bits (the daemon passes 1; 0 leaves the repair
// tables empty). Idempotent; callers build before the first decode.
void modesChecksumBuildTables(int fixBits);

// Entry that explains the syndrome, or nullptr. Syndrome 0 gives the no-errors entry.
const SyndromeEntry* modesChecksumDiagnose(uint32_t syndrome, int bitlen);

// Flips the bits of the entry in msg (nothing for nullptr or bitCount <= 0).
void modesChecksumApplyFix(uint8_t* msg, const SyndromeEntry* entry);

// Repairs a 14-byte received frame into `repaired` (always filled). Returns the number
// of bits repaired, or -1 when the frame is not accepted as repairable. *syndrome56 and
// *syndrome112 start at 0xFFFFFFFF and receive the syndrome of the received frame for
// each length that was examined, so the caller need not compute it again. `bits` is the
// length that was received (56 or 112): only repairs of that length are tried; 0 tries
// both, as the DF suggests.
int modesRepairMessage(const uint8_t* received, uint8_t* repaired, uint32_t* syndrome56,
                       uint32_t* syndrome112, int bits = 0);

// Length of the syndrome tables (for tests).
int modesChecksumTableSize(int bitlen);
// Syndrome of a 112-bit message with only bit i set (tables built).
uint32_t modesSingleBitSyndrome(int bit);

constexpr uint32_t MODES_NO_SYNDROME = 0xFFFFFFFFu;
