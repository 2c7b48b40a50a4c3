// Mode A identity and Mode C altitude: the Gillham code in both directions.
#pragma once

#include <cstdint>

#include "modes/modes_message.h"

constexpr int MODEC_INVALID = -9999;

void modeACInit();
// Mode C value (hundreds of feet, -12..1267) of a hex-coded identity, or MODEC_INVALID.
int modeCFromModeA(unsigned modeA);
// Hex-coded identity that encodes a Mode C value, or 0.
unsigned modeAFromModeC(int modeC);
// Fills *mm for a received Mode A/C reply.
void modesDecodeModeA(ModesMessage* mm, uint16_t modeA);
