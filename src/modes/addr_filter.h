// Addresses recently heard in frames with checkable parity, so that Address/Parity
// replies can be accepted only from known senders. Entries live 60 to 120 seconds.
#pragma once

#include <cstdint>

constexpr int ICAO_FILTER_SIZE = 4096;  // power of two
constexpr uint32_t ICAO_FILTER_EMPTY = 0xFFFFFFFFu;
constexpr uint32_t ICAO_FILTER_ADSB_NT = 0x2000000;  // heard in a DF18
constexpr uint64_t ICAO_FILTER_FLIP_MS = 60000;
// Bounds that keep a flood of distinct addresses cheap: a table takes at most three
// quarters of its slots, and no value is stored further than this from its hash slot,
// so an add or a test probes at most this many slots per table however full it is.
constexpr int ICAO_FILTER_MAX_FILL = ICAO_FILTER_SIZE / 4 * 3;
constexpr int ICAO_FILTER_MAX_PROBE = 64;
constexpr uint64_t ICAO_FILTER_REPORT_MS = 60000;

void addressFilterInit();
// Values that find no room are dropped and counted; the count is reported by the
// expiry, in one "ICAO hash table full" line a minute at most.
void addressFilterAdd(uint32_t value);
int addressFilterTest(uint32_t value);
// Flips the tables once `now` (wall-clock ms) reaches the flip time, and reports the
// additions dropped since the last report (at most once a minute).
void addressFilterExpire(uint64_t now);
// Same, reading the wall clock.
void addressFilterExpire();
// Additions dropped because the active table was full, since start-up.
uint64_t addressFilterDropped();
