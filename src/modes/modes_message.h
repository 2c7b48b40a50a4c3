// One received Mode S frame or Mode A/C reply, decoded; every decoded value carries its
// own validity bit so consumers never mistake a default for data.
#pragma once

#include <cstdint>

namespace modes {

// Same numeric values as the wire enumerations of the feed schema, which are global
// in the generated code; kept in this namespace so both can be linked together.
enum AddrType : int {
    ADDR_ADSB_ICAO = 0,  // also every plain Mode S reply
    ADDR_ADSB_ICAO_NT = 1,
    ADDR_ADSR_ICAO = 2,
    ADDR_TISB_ICAO = 3,
    ADDR_ADSB_OTHER = 4,
    ADDR_ADSR_OTHER = 5,
    ADDR_TISB_TRACKFILE = 6,
    ADDR_TISB_OTHER = 7,
    ADDR_MODE_A = 8,
    ADDR_UNKNOWN = 9,
};

enum SilType : int {
    SIL_INVALID = 0,
    SIL_UNKNOWN = 1,
    SIL_PER_SAMPLE = 2,
    SIL_PER_HOUR = 3,
};

enum TurbulenceType : int {
    HAZARD_NIL = 0,
    HAZARD_LIGHT = 1,
    HAZARD_MODERATE = 2,
    HAZARD_SEVERE = 3,
};

}  // namespace modes

// Kind of data, in ascending order of trust.
enum DataSource : int {
    DS_INVALID = 0,
    DS_MODE_AC = 1,
    DS_MLAT = 2,
    DS_MODE_S = 3,
    DS_MODE_S_CHECKED = 4,
    DS_TISB = 5,
    DS_ADSR = 6,
    DS_ADSB = 7,
};

enum AirGround : int {
    AIRGROUND_INVALID = 0,
    AIRGROUND_GROUND = 1,
    AIRGROUND_AIRBORNE = 2,
    AIRGROUND_UNCERTAIN = 3,
};

enum HeadingType : int {
    HEADING_INVALID = 0,
    HEADING_GROUND_TRACK = 1,
    HEADING_TRUE = 2,
    HEADING_MAGNETIC = 3,
    HEADING_UNKNOWN_REF = 4,       // true or magnetic, as the operational status says
    HEADING_TRACK_OR_HEADING = 5,  // surface reports
};

enum AltitudeUnit : int {
    ALT_FEET = 0,
    ALT_METERS = 1,
};

enum CprType : int {
    CPRTYPE_SURFACE = 0,
    CPRTYPE_AIRBORNE = 1,
    CPRTYPE_COARSE = 2,
};

enum Emergency : int {
    EMERGENCY_NONE = 0,
    EMERGENCY_GENERAL = 1,
    EMERGENCY_LIFEGUARD = 2,
    EMERGENCY_MINFUEL = 3,
    EMERGENCY_NORDO = 4,
    EMERGENCY_UNLAWFUL = 5,
    EMERGENCY_DOWNED = 6,
    EMERGENCY_RESERVED = 7,
};

enum NavAltitudeSource : int {
    NAV_ALT_INVALID = 0,
    NAV_ALT_UNKNOWN = 1,
    NAV_ALT_AIRCRAFT = 2,
    NAV_ALT_MCP = 3,
    NAV_ALT_FMS = 4,
};

// Bits of nav.nav_modes.
enum NavModes : unsigned {
    NAV_MODE_AUTOPILOT = 0x01,
    NAV_MODE_VNAV = 0x02,
    NAV_MODE_ALT_HOLD = 0x04,
    NAV_MODE_APPROACH = 0x08,
    NAV_MODE_LNAV = 0x10,
    NAV_MODE_TCAS = 0x20,
};

// How far a frame can be trusted; accepted from SCORE_ACCEPT_THRESHOLD up.
enum MessageScore : int {
    SCORE_NONE = 0,
    SCORE_ALL_ZEROS = 1,
    SCORE_UNKNOWN_DF = 2,
    SCORE_UNCORRECTABLE = 3,
    SCORE_UNKNOWN_THRESHOLD = 4,
    SCORE_UNRELIABLE_UNKNOWN = 5,
    SCORE_DF11_IID_1ERROR_UNKNOWN = 6,
    SCORE_DF11_ACQ_1ERROR_UNKNOWN = 7,
    SCORE_DF11_IID_UNKNOWN = 8,
    SCORE_DF18_2ERROR_UNKNOWN = 9,
    SCORE_DF17_2ERROR_UNKNOWN = 10,
    SCORE_ACCEPT_THRESHOLD = 11,
    SCORE_UNRELIABLE_KNOWN = 12,
    SCORE_DF18_2ERROR_KNOWN = 13,
    SCORE_DF17_2ERROR_KNOWN = 14,
    SCORE_DF18_1ERROR_UNKNOWN = 15,
    SCORE_DF17_1ERROR_UNKNOWN = 16,
    SCORE_DF11_ACQ_UNKNOWN = 17,
    SCORE_DF11_IID_1ERROR_KNOWN = 18,
    SCORE_DF11_ACQ_1ERROR_KNOWN = 19,
    SCORE_DF11_IID_KNOWN = 20,
    SCORE_DF18_1ERROR_KNOWN = 21,
    SCORE_DF17_1ERROR_KNOWN = 22,
    SCORE_DF11_ACQ_KNOWN = 23,
    SCORE_DF18_UNKNOWN = 24,
    SCORE_DF17_UNKNOWN = 25,
    SCORE_DF18_KNOWN = 26,
    SCORE_DF17_KNOWN = 27,
};

// Register a Comm-B payload was taken for.
enum CommbFormat : int {
    COMMB_UNKNOWN = 0,
    COMMB_AMBIGUOUS = 1,
    COMMB_NOT_DECODED = 2,
    COMMB_EMPTY_RESPONSE = 3,
    COMMB_DATALINK_CAPS = 4,
    COMMB_GICB_CAPS = 5,
    COMMB_AIRCRAFT_IDENT = 6,
    COMMB_ACAS_RA = 7,
    COMMB_VERTICAL_INTENT = 8,
    COMMB_TRACK_TURN = 9,
    COMMB_HEADING_SPEED = 10,
    COMMB_MRAR = 11,
    COMMB_AIRBORNE_POSITION = 12,
};

// Marks a non-ICAO address (Mode A codes, TIS-B track files, anonymous DF18).
constexpr uint32_t MODES_NON_ICAO_ADDRESS = 0x1000000;
// Timestamp the multilateration server puts on the positions it computed.
constexpr uint64_t MODES_MLAT_TIMESTAMP = 0xFF004D4C4154ULL;

constexpr int MODES_LONG_MSG_BYTES = 14;
constexpr int MODES_SHORT_MSG_BYTES = 7;
constexpr int MODES_LONG_MSG_BITS = 112;
constexpr int MODES_SHORT_MSG_BITS = 56;

// The 6-bit character set of identification messages, codes 0 to 63.
inline constexpr char ais_charset[65] =
    "@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_ !\"#$%&'()*+,-./0123456789:;<=>?";

struct ModesMessage {
    uint8_t msg[MODES_LONG_MSG_BYTES] = {};       // after repair
    uint8_t verbatim[MODES_LONG_MSG_BYTES] = {};  // as received
    int msgbits = 0;                              // 56, 112 or 16 (Mode A/C)
    int msgtype = 0;                              // DF 0..31, 32 for Mode A/C
    uint32_t crc = 0;
    int correctedbits = 0;
    uint32_t addr = 0;
    modes::AddrType addrtype = modes::ADDR_ADSB_ICAO;
    uint64_t timestamp = 0;      // receiver clock, 12 MHz
    uint64_t sys_timestamp = 0;  // wall clock, ms
    int remote = 0;
    double signal_level = 0;  // 0..1 of full scale
    int score = 0;
    int reliable = 0;
    DataSource source = DS_INVALID;

    unsigned IID = 0, AA = 0, AC = 0, CA = 0, CC = 0, CF = 0, DR = 0, FS = 0, ID = 0, KE = 0, ND = 0,
             RI = 0, SL = 0, UM = 0, VS = 0;
    uint8_t MB[7] = {};
    uint8_t MD[10] = {};
    uint8_t ME[7] = {};
    uint8_t MV[7] = {};

    unsigned alt_baro_valid : 1 = 0;
    unsigned alt_geom_valid : 1 = 0;
    unsigned heading_valid : 1 = 0;
    unsigned track_rate_valid : 1 = 0;
    unsigned roll_valid : 1 = 0;
    unsigned gs_valid : 1 = 0;
    unsigned ias_valid : 1 = 0;
    unsigned tas_valid : 1 = 0;
    unsigned mach_valid : 1 = 0;
    unsigned baro_rate_valid : 1 = 0;
    unsigned geom_rate_valid : 1 = 0;
    unsigned squawk_valid : 1 = 0;
    unsigned callsign_valid : 1 = 0;
    unsigned cpr_valid : 1 = 0;
    unsigned cpr_odd : 1 = 0;
    unsigned cpr_decoded : 1 = 0;
    unsigned cpr_relative : 1 = 0;
    unsigned category_valid : 1 = 0;
    unsigned geom_delta_valid : 1 = 0;
    unsigned spi_valid : 1 = 0;
    unsigned spi : 1 = 0;
    unsigned alert_valid : 1 = 0;
    unsigned alert : 1 = 0;
    unsigned emergency_valid : 1 = 0;

    unsigned metype = 0;
    unsigned mesub = 0;
    int commb_format = COMMB_UNKNOWN;

    int alt_baro = 0;
    AltitudeUnit alt_baro_unit = ALT_FEET;
    int alt_geom = 0;
    AltitudeUnit alt_geom_unit = ALT_FEET;
    int geom_delta = 0;
    float heading = 0;
    HeadingType heading_type = HEADING_INVALID;
    float track_rate = 0;
    float roll = 0;
    float gs_v0 = 0;
    float gs_v2 = 0;
    float gs_selected = 0;
    unsigned ias = 0;
    unsigned tas = 0;
    double mach = 0;
    int baro_rate = 0;
    int geom_rate = 0;
    unsigned squawk = 0;  // hex-coded octal digits: 0x7700 for 7700
    char callsign[9] = {};
    unsigned category = 0;
    Emergency emergency = EMERGENCY_NONE;
    CprType cpr_type = CPRTYPE_SURFACE;
    unsigned cpr_lat = 0;
    unsigned cpr_lon = 0;
    AirGround airground = AIRGROUND_INVALID;

    // Filled by the tracker once the CPR position is resolved.
    double decoded_lat = 0;
    double decoded_lon = 0;
    unsigned decoded_nic = 0;
    unsigned decoded_rc = 0;  // metres

    struct {
        unsigned nic_a_valid : 1 = 0;
        unsigned nic_b_valid : 1 = 0;
        unsigned nic_c_valid : 1 = 0;
        unsigned nic_baro_valid : 1 = 0;
        unsigned nac_p_valid : 1 = 0;
        unsigned nac_v_valid : 1 = 0;
        unsigned gva_valid : 1 = 0;
        unsigned sda_valid : 1 = 0;

        unsigned nic_a : 1 = 0;
        unsigned nic_b : 1 = 0;
        unsigned nic_c : 1 = 0;
        unsigned nic_baro : 1 = 0;
        unsigned nac_p : 4 = 0;
        unsigned nac_v : 3 = 0;
        unsigned sil : 2 = 0;
        modes::SilType sil_type = modes::SIL_INVALID;
        unsigned gva : 2 = 0;
        unsigned sda : 2 = 0;
    } accuracy;

    struct {
        unsigned valid : 1 = 0;
        unsigned version : 3 = 0;

        unsigned cc_acas : 1 = 0;
        unsigned cc_cdti : 1 = 0;
        unsigned cc_1090_in : 1 = 0;
        unsigned cc_arv : 1 = 0;
        unsigned cc_ts : 1 = 0;
        unsigned cc_tc : 2 = 0;
        unsigned cc_uat_in : 1 = 0;
        unsigned cc_poa : 1 = 0;
        unsigned cc_b2_low : 1 = 0;
        unsigned cc_lw_valid : 1 = 0;

        unsigned om_acas_ra : 1 = 0;
        unsigned om_ident : 1 = 0;
        unsigned om_atc : 1 = 0;
        unsigned om_saf : 1 = 0;

        HeadingType tah = HEADING_INVALID;
        HeadingType hrd = HEADING_INVALID;
        unsigned cc_lw = 0;
        unsigned cc_antenna_offset = 0;
    } opstatus;

    struct {
        unsigned heading_valid : 1 = 0;
        unsigned fms_altitude_valid : 1 = 0;
        unsigned mcp_altitude_valid : 1 = 0;
        unsigned qnh_valid : 1 = 0;
        unsigned modes_valid : 1 = 0;

        float nav_heading = 0;
        HeadingType heading_type = HEADING_INVALID;  // of nav_heading
        int nav_altitude_fms = 0;
        int nav_altitude_mcp = 0;
        float nav_qnh = 0;  // millibars
        NavAltitudeSource altitude_source = NAV_ALT_INVALID;
        unsigned nav_modes = 0;  // NavModes bits
    } nav;

    struct {
        unsigned source_valid : 1 = 0;
        unsigned wind_valid : 1 = 0;
        unsigned temperature_valid : 1 = 0;
        unsigned pressure_valid : 1 = 0;
        unsigned turbulence_valid : 1 = 0;
        unsigned humidity_valid : 1 = 0;

        unsigned mrar_source = 0;
        float wind_speed = 0;
        float wind_dir = 0;
        float temperature = 0;
        float pressure = 0;
        modes::TurbulenceType turbulence = modes::HAZARD_NIL;
        float humidity = 0;
    } mrar;
};

// Printable names of the enumerations (never null).
const char* modesScoreName(int score);          // "DF17_KNOWN", "<bad value>" ...
const char* commbFormatName(int format);        // "BDS6,0 Heading and speed report" ...
const char* emergencyName(Emergency e);         // "none", "general" ...
const char* headingTypeName(HeadingType t);     // "HEADING_GROUND_TRACK" ...
const char* addrTypeName(modes::AddrType t);    // "ADDR_ADSB_ICAO" ...
const char* silTypeName(modes::SilType t);      // "SIL_PER_HOUR" ...
const char* dataSourceName(DataSource s);       // "DS_ADSB" ...
const char* airGroundName(AirGround a);         // "AIRGROUND_AIRBORNE" ...
const char* cprTypeName(CprType t);             // "CPRTYPE_AIRBORNE" ...
const char* altitudeUnitName(AltitudeUnit u);   // "ALT_FEET" ...
const char* navAltitudeSourceName(NavAltitudeSource s);  // "NAV_ALT_MCP" ...
const char* turbulenceName(modes::TurbulenceType t);     // "HAZARD_NIL" ...
// Name of one nav_modes bit ("autopilot", "vnav", "althold", "approach", "lnav", "tcas").
const char* navModeName(unsigned bit);
