// The aircraft table: one Aircraft per address heard, merged field by field from every
// accepted message, each field with its own validity. Every consumer (state files,
// upload selector, local outputs, KXLN) reads the records kept here.
//
// Threads. The table changes in modesUseMessage/trackApplyMessage (the thread that
// decodes: the main loop, or the serial reader) and in trackPeriodicWork (the main
// loop's background pass); both hold the table lock while they merge, insert, expire
// and remove. Every reader holds the same lock for the whole walk and keeps no
// Aircraft pointer or reference after releasing it (the record may be freed at the
// next periodic pass):
//
//     track_forEach([&](const Aircraft& a) { ... copy what you need ... });
//
// or, for a walk that needs its own control flow,
//
//     {
//         TrackReadGuard guard;
//         for (const Aircraft* a = track_head(); a; a = a->next) { ... }
//     }
//
// Keep the work done under the lock short (copy fields out, format later): the decoder
// waits for it. Never call trackApplyMessage, modesUseMessage or trackPeriodicWork while
// holding the guard, and never take the guard inside the output handler, which already
// runs under the lock (the lock is not recursive). The pointer trackApplyMessage
// returns may be read by its caller until that thread's next tracker call, as long
// as the periodic work runs on the same thread (network input); in serial mode read
// through the output handler or under the guard.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include "modes/emitted_state.h"
#include "modes/modes_message.h"
#include "modes/track_periodic.h"

// Bookkeeping of one tracked field; times are wall-clock milliseconds.
// (The intervals and the source share one word: the intervals are seconds to minutes,
// and 32 bytes instead of 40 per field keep more of a busy table in cache.)
struct DataValidity {
    uint32_t stale_interval = 60000;         // 0 means 60000
    uint32_t expire_interval : 24 = 70000;   // 0 means 70000
    DataSource source : 8 = DS_INVALID;      // DS_INVALID: no valid value
    uint64_t updated = 0;
    uint64_t stale = 0;
    uint64_t expires = 0;
};
static_assert(sizeof(DataValidity) == 32, "one field's bookkeeping is half a cache line");

// Valid: set and not expired at `now`. Fresh: not stale at `now`.
inline bool trackDataValid(const DataValidity& v, uint64_t now) {
    return v.source != DS_INVALID && now < v.expires;
}
inline bool trackDataFresh(const DataValidity& v, uint64_t now) {
    return v.source != DS_INVALID && now < v.stale;
}

// Accepts an update from source `source` at `now` into `v` (and then the caller stores
// the value), or refuses it: older than the current value, or from a worse source while
// the current value is still fresh.
bool acceptFieldUpdate(DataValidity* v, DataSource source, uint64_t now);
// > 0 when a is the better of the two at `now`, < 0 when b is, else by update time.
int compareFreshness(const DataValidity& a, const DataValidity& b, uint64_t now);

// Fields are grouped by the messages that touch them, so that a merge into a table far
// larger than the cache meets as few lines as it can. Line 0 is what every message reads
// or writes; lines 1-4 what only a position touches (the CPR reports, the position, its
// integrity, the accuracy an old transponder's position implies); lines 5-9 first what
// positions and velocities both touch (barometric altitude, air/ground, the derived
// geometric altitude, the speed a position is checked against), then what only a
// velocity touches (track, barometric rate, its accuracy); then the signal ring (every
// message with a level). A position meets 7 lines of its record (8 with the accuracy
// implied for an old transponder), a velocity 6. The rest (identification, Comm-B,
// status, links, the selector's bookkeeping) follows.
// Records start on a cache line (new honours the alignment) so the groups keep to their
// lines; the checks after the struct hold them there.
struct alignas(64) Aircraft {
    uint32_t addr = 0;  // with MODES_NON_ICAO_ADDRESS for non-ICAO addresses
    modes::AddrType addrtype = modes::ADDR_ADSB_ICAO;
    uint64_t seen = 0;  // ms of the last message
    int64_t messages = 0;
    int64_t reliable_df11 = 0;
    int64_t reliable_df17 = 0;
    int reliable = 0;
    int signal_next = 0;
    int adsb_version = -1;  // -1: no message of that kind yet
    int adsr_version = -1;
    int tisb_version = -1;
    unsigned category = 0;  // last value seen, no validity

    // Last odd and even CPR reports, with the integrity each came with.
    CprType cpr_odd_type = CPRTYPE_SURFACE;
    unsigned cpr_odd_lat = 0;
    unsigned cpr_odd_lon = 0;
    unsigned cpr_odd_nic = 0;
    unsigned cpr_odd_rc = 0;
    CprType cpr_even_type = CPRTYPE_SURFACE;
    unsigned cpr_even_lat = 0;
    unsigned cpr_even_lon = 0;
    unsigned cpr_even_nic = 0;
    unsigned cpr_even_rc = 0;
    DataValidity cpr_odd_valid;
    DataValidity cpr_even_valid;
    // Decoded position; one validity for all four.
    double lat = 0;
    double lon = 0;
    unsigned pos_nic = 0;
    unsigned pos_rc = 0;  // metres, 0 = unknown
    DataValidity position_valid;
    unsigned nic_a = 0;  // read with every position; their validities only when set
    unsigned nic_c = 0;
    HeadingType adsb_hrd = HEADING_MAGNETIC;  // heading references from status messages
    HeadingType adsb_tah = HEADING_GROUND_TRACK;
    unsigned nac_p = 0;
    unsigned sil = 0;
    DataValidity nac_p_valid;
    DataValidity sil_valid;
    modes::SilType sil_type = modes::SIL_INVALID;
    int modeC_hit = 0;

    int alt_baro = 0;  // feet
    AirGround airground = AIRGROUND_INVALID;
    DataValidity alt_baro_valid{15000};
    DataValidity airground_valid{15000};
    int alt_geom = 0;
    int geom_delta = 0;
    DataValidity alt_geom_valid;
    DataValidity geom_delta_valid;
    float gs = 0;     // knots
    float track = 0;  // degrees
    DataValidity gs_valid;
    DataValidity track_valid;
    int baro_rate = 0;  // ft/min
    int geom_rate = 0;
    DataValidity baro_rate_valid;
    unsigned nac_v = 0;
    DataValidity nac_v_valid;
    unsigned ias = 0;
    unsigned tas = 0;

    alignas(64) double signal_level[8] = {1e-5, 1e-5, 1e-5, 1e-5, 1e-5, 1e-5, 1e-5, 1e-5};

    DataValidity geom_rate_valid;
    DataValidity ias_valid;
    DataValidity tas_valid;
    DataValidity nic_a_valid;
    DataValidity nic_c_valid;

    // Less frequent: identification, Comm-B and status fields.
    char callsign[9] = {};
    DataValidity callsign_valid;
    float mach = 0;
    DataValidity mach_valid;
    float track_rate = 0;  // degrees per second
    DataValidity track_rate_valid;
    float roll = 0;
    DataValidity roll_valid;
    float mag_heading = 0;
    DataValidity mag_heading_valid;
    float true_heading = 0;
    DataValidity true_heading_valid;
    unsigned squawk = 0;  // hex-coded
    int modeA_hit = 0;
    DataValidity squawk_valid{15000};
    Emergency emergency = EMERGENCY_NONE;
    DataValidity emergency_valid;

    float nav_qnh = 0;  // millibars
    DataValidity nav_qnh_valid;
    int nav_altitude_mcp = 0;
    DataValidity nav_altitude_mcp_valid;
    int nav_altitude_fms = 0;
    DataValidity nav_altitude_fms_valid;
    NavAltitudeSource nav_altitude_src = NAV_ALT_INVALID;
    DataValidity nav_altitude_src_valid;
    float nav_heading = 0;
    DataValidity nav_heading_valid;
    unsigned nav_modes = 0;  // NavModes bits
    DataValidity nav_modes_valid;

    unsigned nic_baro = 0;
    DataValidity nic_baro_valid;
    unsigned gva = 0;
    DataValidity gva_valid;
    unsigned sda = 0;
    DataValidity sda_valid;

    unsigned mrar_source = 0;
    DataValidity mrar_source_valid;
    float wind_speed = 0;  // knots
    float wind_dir = 0;    // degrees
    DataValidity wind_valid;
    float pressure = 0;  // hPa
    DataValidity pressure_valid;
    float temperature = 0;  // Celsius
    DataValidity temperature_valid;
    modes::TurbulenceType turbulence = modes::HAZARD_NIL;
    DataValidity turbulence_valid;
    float humidity = 0;  // percent
    DataValidity humidity_valid;

    Aircraft* next = nullptr;  // towards older aircraft
    // The tracker's own links: towards newer aircraft, and (while the aircraft is not
    // reliable) its place among the unreliable ones, least recently heard first.
    Aircraft* prev = nullptr;
    Aircraft* unreliable_prev = nullptr;
    Aircraft* unreliable_next = nullptr;
    int64_t discarded = 0;  // unreliable messages dropped before it became reliable

    EmittedState emitted_state;  // the upload selector's bookkeeping
};
static_assert(offsetof(Aircraft, cpr_odd_type) == 64, "lines 1-4: what a position touches");
static_assert(offsetof(Aircraft, alt_baro) == 320, "lines 5-9: what positions and velocities touch");
static_assert(offsetof(Aircraft, signal_level) == 640, "the velocity group ends with line 9");

// Calls fn on every validity record of an aircraft.
void trackForEachValidity(Aircraft* a, const std::function<void(DataValidity&)>& fn);

// --- the decoding thread ---

// Counts the message, merges it, dumps it when dump_quiet is 0 and hands it to the
// local outputs.
void modesUseMessage(ModesMessage* mm);
// Merges one message; returns the aircraft, or nullptr (Mode A/C reply, address 0, or
// dropped by the reliability rule). Writes gs_selected, derived accuracy and the
// decoded position back into *mm.
Aircraft* trackApplyMessage(ModesMessage* mm);
// trackPeriodicWork(now): see track_periodic.h.

// Receiver of every message after merging, with its aircraft (or nullptr). The network
// module installs it before input starts; nullptr removes it. Called on the decoding
// thread with the table lock held: it may read the aircraft freely but must not take
// a TrackReadGuard or call into the tracker, and a lock it takes (the output lock) must
// never be held by anyone while calling into the tracker, or the two would deadlock.
using TrackOutputHandler = void (*)(const ModesMessage& mm, const Aircraft* a);
void track_setOutputHandler(TrackOutputHandler handler);

// --- readers (see the top of this file) ---

class TrackReadGuard {
public:
    TrackReadGuard();
    ~TrackReadGuard();
    TrackReadGuard(const TrackReadGuard&) = delete;
    TrackReadGuard& operator=(const TrackReadGuard&) = delete;

private:
    std::unique_lock<std::mutex> lock_;
};

// True while the calling thread holds a TrackReadGuard (for checks that nothing slow,
// such as writing a log line, happens under it).
bool track_guardHeldByThisThread();

// Newest aircraft first; hold a TrackReadGuard (single-threaded tools and tests may
// do without).
const Aircraft* track_head();
// The aircraft with this address (constant time), or nullptr; same rule.
const Aircraft* track_find(uint32_t addr);
// Takes the lock and calls fn on every aircraft, newest first.
void track_forEach(const std::function<void(const Aircraft&)>& fn);
// Number of aircraft in the table (takes the lock).
size_t track_count();

// The tracker clock: the reception time of the message being merged, or what the state
// file writer sets before it builds its files.
uint64_t track_now();
void track_setNow(uint64_t now);

// Mode A/C tables, indexed by the 12-bit Mode A index (decoding thread, or under the guard).
struct TrackModeAC {
    uint32_t count[4096] = {};
    uint32_t lastcount[4096] = {};
    uint32_t match[4096] = {};  // address, 0xFFFFFFFF for several, 0 for none
    uint32_t age[4096] = {};
};
const TrackModeAC& track_modeAC();
// 12-bit Mode A index of a hex-coded identity.
unsigned trackModeAIndex(unsigned hexcode);

// Frees every aircraft and clears the Mode A/C tables and timers (tests, tools).
void track_clear();

// The bound of the table (the max_aircraft setting). A new address that finds the table
// full replaces the least recently heard aircraft that is not yet reliable; when every
// aircraft is reliable, the new address is dropped. Both are counted here and reported
// in one log line per minute at most.
struct TrackTableStats {
    uint64_t evicted = 0;  // unreliable aircraft replaced by new addresses
    uint64_t dropped = 0;  // new addresses dropped (table full of reliable aircraft)
};
TrackTableStats track_tableStats();
