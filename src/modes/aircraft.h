// The tracker's record of one aircraft (Aircraft): every field with its validity,
// laid out by the messages that touch it. The tracker (track.h) owns the table of
// records and its lock; the position decoder reads and writes records it is handed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "modes/emitted_state.h"
#include "modes/modes_message.h"
#include "modes/validity.h"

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
// Line 0 also keeps when the periodic pass next needs to look at the validities, so a
// table larger than the cache is not walked line by line every second.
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
    int adsb_version = -1;  // -1: no message of that kind yet (ADS-R and TIS-B: below)
    unsigned category = 0;  // last value seen, no validity
    // No field of this record expires before this time (ms): the periodic pass walks
    // the validities only from then on. Lowered by every merge, set by the walk.
    uint64_t expiry_due = 0;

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
    int adsr_version = -1;  // rare sources: off the line every message reads
    int tisb_version = -1;

    EmittedState emitted_state;  // the upload selector's bookkeeping
};
static_assert(offsetof(Aircraft, expiry_due) < 64, "line 0: what every message touches");
static_assert(offsetof(Aircraft, cpr_odd_type) == 64, "lines 1-4: what a position touches");
static_assert(offsetof(Aircraft, alt_baro) == 320, "lines 5-9: what positions and velocities touch");
static_assert(offsetof(Aircraft, signal_level) == 640, "the velocity group ends with line 9");
