// The aircraft selector: every 3 s it walks the tracker's table and decides, field by
// field, what is worth telling the aggregator now, and queues one FlightItem per
// aircraft that has something to say (plus a coarser copy for the KXLN channel).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "select/flight_queue.h"
#include "select/feed_threads.h"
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

// What the ASTERIX output needs from one aircraft's pass: each value the selector looked
// at for a CAT021 item (whether or not it was due for upload), with its flag.
struct Cat021Values {
    bool has_address = false;  // ICAO addresses only
    uint32_t address = 0;
    bool has_callsign = false;  // the callsign was sent in this pass
    char callsign[9] = {};
    bool has_alt_geom = false;  // fresh valid geometric altitude, feet (use_gnss on, airborne)
    int alt_geom = 0;
    bool has_alt_baro = false;  // fresh valid barometric altitude, feet (airborne)
    int alt_baro = 0;
    bool has_position = false;  // fresh valid position, degrees
    double lat = 0, lon = 0;
    bool has_mag_heading = false;  // fresh magnetic heading, degrees
    float mag_heading = 0;
    bool has_tas = false;  // fresh valid true airspeed, knots
    unsigned tas = 0;
};

// Judges one aircraft: fills the upload and KXLN items, updates a.emitted_state and
// returns whether the pair is to be queued (send_item). With cat021 given, also notes
// the values the ASTERIX record of this aircraft is made from.
bool velmor_selectAircraft(Aircraft& a, const SelectClock& clock, const SelectorSettings& settings,
                           FlightItem& upload, FlightItem& kxln, Cat021Values* cat021 = nullptr);

// The selector's field rules, in the order it applies them: the upload field(s) each
// fills ("-": a trace line only), its resend interval in seconds (0: sent on every pass
// while eligible), and whether a forced aircraft resends it.
struct SelectFieldRule {
    const char* field;
    unsigned interval;
    bool forced;
};
std::vector<SelectFieldRule> select_fieldRules();

// The ASTERIX output, when one is wired in: after each pass it receives the values of
// every aircraft queued in that pass, newest first (outside every selector lock). An
// empty function removes it.
using Cat021Output = std::function<void(const std::vector<Cat021Values>&)>;
void select_setCat021Output(Cat021Output output);

// One pass over the whole table (under the tracker's lock); the queued items reach
// upload_queue and kxln_queue together, newest first. wallMs is read once per aircraft.
// Returns the number of aircraft queued.
size_t velmor_preparePass(const SelectorSettings& settings, const std::function<uint64_t()>& wallMs);

// Thread entry: a pass every 3 s until the stop flag.
void velmor_prepareData();

// The settings the thread uses, read from the configuration.
SelectorSettings select_settingsFromConfig();
