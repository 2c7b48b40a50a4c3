// Addresses recently heard in frames with checkable parity, so that Address/Parity
// replies can be accepted only from known senders. Entries live 60 to 120 seconds.
#pragma once

#include <cstdint>

constexpr int ICAO_FILTER_SIZE = 4096;  // power of two
constexpr uint32_t ICAO_FILTER_EMPTY = 0xFFFFFFFFu;
constexpr uint32_t ICAO_FILTER_ADSB_NT = 0x2000000;  // heard in a DF18
constexpr uint64_t ICAO_FILTER_FLIP_MS = 60000;

void addressFilterInit();
void addressFilterAdd(uint32_t value);
int addressFilterTest(uint32_t value);
// Flips the tables once `now` (wall-clock ms) reaches the flip time.
void addressFilterExpire(uint64_t now);
// Same, reading the wall clock.
void addressFilterExpire();
