// The tracker's once-a-second housekeeping, for the background pass. Kept apart from
// track.h so the process frame can call it without pulling in the message types.
#pragma once

#include <cstdint>

// Removal of silent aircraft, expiry of old values and Mode A/C matching; does its
// work at most once a second (now: wall-clock ms).
void trackPeriodicWork(uint64_t now);
