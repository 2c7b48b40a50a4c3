// Helpers shared by the local network layer and the state files: the millisecond
// wall clock, a bounded formatter that can be chained, and a warning printer that
// keeps a broken folder or socket from flooding the log.
#pragma once

#include <cstdint>

#include "log/log.h"

// Wall-clock milliseconds since the epoch: reception times and other values that are data.
uint64_t time_nowMs();
// Monotonic milliseconds: the layer's flush and heartbeat timers and the source's
// silence, which a step of the wall clock must not stop or fire.
uint64_t time_monoMs();

// Formats into [p, end) when p < end and returns p plus the full length the text
// needed, so calls chain and a result >= end means "did not fit".
char* text_append(char* p, char* end, const char* format, ...) SKYVANE_PRINTF(3, 4);

// Prints on stderr at most once a minute; later calls within the minute are only
// counted and the count is appended to the next printed warning.
void warn_rateLimited(const char* format, ...) SKYVANE_PRINTF(1, 2);
// Same rule with the time given, for tests and for callers that already hold `now`.
void warn_rateLimitedAt(uint64_t now, const char* format, ...) SKYVANE_PRINTF(2, 3);
void warn_resetForTests();
