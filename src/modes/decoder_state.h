// Everything the decoder keeps between messages, in one record: settings, parity and
// Mode A/C tables, the address filter. Tables are written only by the init functions.
#pragma once

#include <cstdint>

#include "modes/addr_filter.h"
#include "modes/crc.h"
#include "modes/decode.h"

struct ModesState;
void modesBuildCrcTables(ModesState& st, int fixBits);
void modesBuildModeACTables(ModesState& st);

struct ModesState {
    // Ready to decode as soon as it exists (modesInit only resets it), so a caller that
    // forgets the start-up call still gets correct parity and an empty filter.
    ModesState() {
        for (int i = 0; i < ICAO_FILTER_SIZE; ++i) icao_filter_a[i] = icao_filter_b[i] = ICAO_FILTER_EMPTY;
        modesBuildCrcTables(*this, 1);
        modesBuildModeACTables(*this);
    }

    ModesSettings& settings = modesSettings();

    // Parity.
    uint32_t crc_table[256] = {};
    uint32_t single_bit_syndrome[112] = {};
    SyndromeEntry syndromes56[56];
    int syndromes56_size = 0;
    SyndromeEntry syndromes112[112];
    int syndromes112_size = 0;
    bool crc_built = false;

    // Address filter.
    uint32_t icao_filter_a[ICAO_FILTER_SIZE];
    uint32_t icao_filter_b[ICAO_FILTER_SIZE];
    uint32_t* icao_filter_active = icao_filter_a;
    uint64_t icao_filter_next_flip = 0;
    int icao_filter_used_a = 0;  // values stored in each table
    int icao_filter_used_b = 0;
    uint64_t icao_filter_dropped = 0;     // additions that found no room, since start-up
    uint64_t icao_filter_unreported = 0;  // ... since the last report line
    uint64_t icao_filter_next_report = 0;

    // Mode A/C.
    int modeAToCTable[4096] = {};
    unsigned modeCToATable[4096] = {};
    bool modeac_built = false;
};

// Inline for the same reason as modesSettings: the parity tables and the address filter
// are read on every message.
inline ModesState& modesState() {
    static ModesState state;
    return state;
}
