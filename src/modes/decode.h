// The modes module: decoding and tracking, pure (no sockets, threads or file reads on
// the message path). It owns the decoder's settings and tables, the address filter, the
// receiver statistics (stats.h) and the aircraft table (track.h); its only way out is
// the output handler the network module installs. It includes only the log.
//
// The Mode S message decoder: scores a received frame (repairing it where allowed),
// then decodes every downlink format into a ModesMessage.
#pragma once

#include <cstdint>
#include <cstdio>

#include "modes/modes_message.h"

// Runtime settings of the decoder. The process frame copies the configured values in at
// start-up; tests set them directly. Read on every message, so a change applies at once.
struct ModesSettings {
    int dump_fix = 1;      // which DFs may be repaired (0, 1 or 2; other values: none)
    int fix_errors = 1;    // repair switch: 0 accepts only intact parity
    int dump_mode_ac = 1;  // inputs accept Mode A/C replies
    int dump_quiet = 1;    // 0: the tracker glue prints every message verbosely
    // Station position, for the tracker's range checks and relative decoding.
    double station_lat = 0;
    double station_lon = 0;
    int station_valid = 0;
    double max_range = 666720;  // metres
    // Bound of the aircraft table: a flood of distinct addresses must not exhaust memory.
    int max_aircraft = 10000;
};

// Read on every message by the decoder, the tracker and the inputs: inline, and the
// object is constant-initialised, so a read is a load with no call and no guard.
inline ModesSettings& modesSettings() {
    static ModesSettings settings;
    return settings;
}

// Builds the parity tables (single-bit repair), clears the address filter and builds
// the Mode A/C tables. Call once before the first message; calling again is harmless.
void modesInit();

constexpr int INVALID_ALTITUDE = -9999;

// Decodes 14 received bytes (a 56-bit frame uses the first 7) into *mm, which the caller
// zero-filled and gave timestamp, sys_timestamp, signal_level and remote; mm->score may
// be preset. `bits` is the length received (56 or 112): a frame whose length does not
// match its downlink format cannot be decoded. Inputs always pass it; 0 (tools and tests
// that hold bare bytes) takes the length from the DF. Returns 0 when accepted, -1 for
// frames that cannot be decoded, -2 for an address that is not known. Does not allocate
// and does no I/O.
int modesDecodeMessage(ModesMessage* mm, const uint8_t* msg, int bits = 0);

// MessageScore of a 14-byte frame (repairs a private copy); `bits` as above.
int modesScoreMessage(const uint8_t* msg, int bits = 0);

// 112 for DF16 and above, else 56.
int modesMessageLength(int df);

// 13-bit identity/altitude field to the hex-coded octal form (0x7700 for 7700).
unsigned id13ToSquawk(unsigned id13);
// 13-bit AC field: feet, or INVALID_ALTITUDE (with *unit = ALT_METERS for the M bit).
int ac13ToAltitude(unsigned ac13, AltitudeUnit* unit);
// 12-bit AC field of an airborne position: feet, or INVALID_ALTITUDE.
int ac12ToAltitude(unsigned ac12);

// Extended squitter payload of a DF17/DF18 (ME and metype already set).
void modesDecodeExtendedSquitter(ModesMessage* mm);

// Verbose text dump of an accepted message.
void modesDisplayMessage(const ModesMessage* mm, std::FILE* out = stdout);
