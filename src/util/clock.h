// The process's two clocks. The wall clock gives values that are data (message
// reception times, timestamps in files and messages); the monotonic clock gives every
// deadline, period and time-out, because the wall clock can be stepped (by NTP at boot,
// or by this daemon itself on the server's word).
#pragma once

#include <cstdint>

// Milliseconds since the epoch.
int64_t clock_wallMs();
// Milliseconds on a clock that never steps (since some arbitrary start).
int64_t clock_monoMs();

// Tests only: replace either clock (nullptr restores the real one), so a test can
// step the wall clock without touching the machine's.
using ClockFn = int64_t (*)();
void clock_setForTests(ClockFn wall, ClockFn mono);
