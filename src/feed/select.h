// The aircraft selector: every 3 s it walks the tracker's table and decides, field by
// field, what is worth telling the aggregator now, and queues one FlightItem per
// aircraft that has something to say (plus a coarser copy for the KXLN channel).
#pragma once

#include <cstdint>
#include <functional>

#include "feed/flight_item.h"
#include "feed/feed_threads.h"
#include "modes/track.h"

struct SelectorSettings {
    int use_gnss = 1;  // [client] use_gnss: send geometric altitude and rate
};

// The times one aircraft is judged with.
struct SelectClock {
    uint64_t now = 0;      // tracker clock, ms (field freshness and expiry)
    uint64_t sec = 0;      // wall-clock seconds (resend intervals)
    uint64_t wall_ms = 0;  // wall-clock ms (item timestamps)
    double year = 0;       // decimal year for the magnetic model
};

// Field tests against the tracker clock.
bool select_isRecent(const DataValidity& v, uint64_t now);     // updated at most 3000 ms ago
bool select_isUnexpired(const DataValidity& v, uint64_t now);  // now < expires

// Judges one aircraft: fills the upload and KXLN items, updates a.emitted_state and
// returns whether the pair is to be queued (send_item).
bool velmor_selectAircraft(Aircraft& a, const SelectClock& clock, const SelectorSettings& settings,
                           FlightItem& upload, FlightItem& kxln);

// One pass over the whole table (under the tracker's lock); the queued items reach
// upload_queue and kxln_queue together, newest first. wallMs is read once per aircraft.
// Returns the number of aircraft queued.
size_t velmor_preparePass(const SelectorSettings& settings, const std::function<uint64_t()>& wallMs);

// Thread entry: a pass every 3 s until the stop flag.
void velmor_prepareData();

// The settings the thread uses, read from the configuration.
SelectorSettings select_settingsFromConfig();
