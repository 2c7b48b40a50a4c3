/*
 * Converts between hex-coded Mode A identities and Mode C altitudes through two lookup tables in
 * the shared decoder state, and fills a message from a received reply. modeACInit must run first,
 * because the lookups read the tables without checking that they are built. A reply does not say
 * whether it carries an identity or an altitude, so decoding stores the squawk and, where the code
 * converts, the altitude too.
 */
#include "modes/mode_ac.h"

#include <cstdio>
#include <cstdlib>

#include "modes/decoder_state.h"

namespace {

// Spreads a 12-bit index to one octal digit per nibble: 0xFC0 becomes 0x7700.
unsigned indexToHex(unsigned i) {
    return (i & 7) | ((i & 0x38) << 1) | ((i & 0x1C0) << 2) | ((i & 0xE00) << 3);
}

// The masks drop the top bit of each nibble, SPI included, so the result stays within 0..4095 for
// any input.
unsigned hexToIndex(unsigned v) {
    return (v & 7) | ((v >> 1) & 0x38) | ((v >> 2) & 0x1C0) | ((v >> 3) & 0xE00);
}

int internalModeAToModeC(unsigned v) {
    if (v & ~0x7776u) return MODEC_INVALID;        // D1, X or bits above the digits
    if ((v & 0x0070) == 0) return MODEC_INVALID;   // no C bit
    int hundreds = 0;
    if (v & 0x0010) hundreds ^= 7;
    if (v & 0x0020) hundreds ^= 3;
    if (v & 0x0040) hundreds ^= 1;
    if ((hundreds & 5) == 5) hundreds ^= 2;
    if (hundreds > 5) return MODEC_INVALID;
    int fives = 0;
    if (v & 0x0002) fives ^= 0xFF;
    if (v & 0x0004) fives ^= 0x7F;
    if (v & 0x1000) fives ^= 0x3F;
    if (v & 0x2000) fives ^= 0x1F;
    if (v & 0x4000) fives ^= 0x0F;
    if (v & 0x0100) fives ^= 0x07;
    if (v & 0x0200) fives ^= 0x03;
    if (v & 0x0400) fives ^= 0x01;
    // In odd steps of five the hundreds run backwards. For example, 0x0040 gives hundreds 1 and
    // fives 0, hence 1 - 13 = -12.
    if (fives & 1) hundreds = 6 - hundreds;
    return fives * 5 + hundreds - 13;
}

}  // namespace

void modesBuildModeACTables(ModesState& st) {
    // Leftovers from an earlier build would trip the duplicate check below. Zero can mark a free
    // slot because identity 0 has no C bit and so no altitude.
    for (int i = 0; i < 4096; ++i) st.modeCToATable[i] = 0;
    for (unsigned i = 0; i < 4096; ++i) {
        unsigned hex = indexToHex(i);
        int c = internalModeAToModeC(hex);
        st.modeAToCTable[i] = c;
        if (c != MODEC_INVALID) {
            unsigned slot = static_cast<unsigned>(c + 13);
            if (st.modeCToATable[slot] != 0) {
                std::fprintf(stderr, "Assertion failed: modeCToATable[modeC] == 0\n");
                std::abort();
            }
            st.modeCToATable[slot] = hex;
        }
    }
    st.modeac_built = true;
}

void modeACInit() { modesBuildModeACTables(modesState()); }

int modeCFromModeA(unsigned modeA) { return modesState().modeAToCTable[hexToIndex(modeA)]; }

unsigned modeAFromModeC(int modeC) {
    if (modeC + 13 < 0 || modeC + 13 >= 4096) return 0;
    return modesState().modeCToATable[modeC + 13];
}

void modesDecodeModeA(ModesMessage* mm, uint16_t modeA) {
    mm->msg[0] = mm->verbatim[0] = static_cast<uint8_t>(modeA >> 8);
    mm->msg[1] = mm->verbatim[1] = static_cast<uint8_t>(modeA);
    mm->msgbits = 16;
    mm->msgtype = 32;
    // Without the SPI bit, replies with and without ident share one address.
    mm->addr = (modeA & 0xFF7Fu) | MODES_NON_ICAO_ADDRESS;
    mm->addrtype = modes::ADDR_MODE_A;
    mm->source = DS_MODE_AC;
    mm->squawk = modeA & 0x7777u;
    mm->squawk_valid = 1;
    mm->spi = (modeA & 0x0080) ? 1 : 0;
    mm->spi_valid = 1;
    if (!(modeA & 0x0080)) {
        int c = modeCFromModeA(modeA);
        if (c != MODEC_INVALID) {
            mm->alt_baro = c * 100;
            mm->alt_baro_unit = ALT_FEET;
            mm->alt_baro_valid = 1;
        }
    }
    mm->correctedbits = 0;
}
