/*
 * Turns the enumeration values of a decoded message into printable text. All but one of the
 * functions hold a static table whose order must match the numeric values of its enumeration, and
 * pass it to pick, which does the range check. navModeName uses a switch instead, because its
 * values are bits rather than consecutive numbers. The returned pointers refer to string literals,
 * so they stay valid for the whole run and must not be freed.
 */
#include <cstddef>

#include "modes/modes_message.h"

namespace {

// N is deduced from the array, so the bound follows the table when a name is added. A value that
// is negative or past the end yields the bad text instead of reading outside the table: with 13
// names, 12 is the last good value and 13 gives "<bad value>".
template <std::size_t N>
const char* pick(const char* const (&names)[N], int v, const char* bad = "<bad value>") {
    return (v >= 0 && static_cast<std::size_t>(v) < N) ? names[v] : bad;
}

}  // namespace

// A score added in the middle of MessageScore needs its name at the same position here, or the
// later scores print under the wrong name.
const char* modesScoreName(int score) {
    static const char* const names[] = {
        "(none)",
        "ALL_ZEROS",
        "UNKNOWN_DF",
        "UNCORRECTABLE",
        "UNKNOWN_THRESHOLD",
        "UNRELIABLE_UNKNOWN",
        "DF11_IID_1ERROR_UNKNOWN",
        "DF11_ACQ_1ERROR_UNKNOWN",
        "DF11_IID_UNKNOWN",
        "DF18_2ERROR_UNKNOWN",
        "DF17_2ERROR_UNKNOWN",
        "ACCEPT_THRESHOLD",
        "UNRELIABLE_KNOWN",
        "DF18_2ERROR_KNOWN",
        "DF17_2ERROR_KNOWN",
        "DF18_1ERROR_UNKNOWN",
        "DF17_1ERROR_UNKNOWN",
        "DF11_ACQ_UNKNOWN",
        "DF11_IID_1ERROR_KNOWN",
        "DF11_ACQ_1ERROR_KNOWN",
        "DF11_IID_KNOWN",
        "DF18_1ERROR_KNOWN",
        "DF17_1ERROR_KNOWN",
        "DF11_ACQ_KNOWN",
        "DF18_UNKNOWN",
        "DF17_UNKNOWN",
        "DF18_KNOWN",
        "DF17_KNOWN",
    };
    return pick(names, score);
}

// Takes a plain int because the message keeps commb_format as int. Value 0 is a regular entry,
// "unknown format", and differs from the "<bad value>" of a number outside the table.
const char* commbFormatName(int format) {
    static const char* const names[] = {
        "unknown format",
        "ambiguous format",
        "not decoded",
        "empty response",
        "BDS1,0 Datalink capabilities",
        "BDS1,7 Common usage GICB capabilities",
        "BDS2,0 Aircraft identification",
        "BDS3,0 ACAS resolution advisory",
        "BDS4,0 Selected vertical intention",
        "BDS5,0 Track and turn report",
        "BDS6,0 Heading and speed report",
        "BDS4,4 Meterological routine air report",
        "BDS0,5 Extended squitter airborne position",
    };
    return pick(names, format);
}

// These names are lower case and carry no prefix, unlike the enumerator-style names of the tables
// below.
const char* emergencyName(Emergency e) {
    static const char* const names[] = {"none", "general", "lifeguard", "minfuel",
                                        "nordo", "unlawful", "downed", "reserved"};
    return pick(names, e);
}

const char* headingTypeName(HeadingType t) {
    static const char* const names[] = {"HEADING_INVALID", "HEADING_GROUND_TRACK", "HEADING_TRUE",
                                        "HEADING_MAGNETIC", "HEADING_UNKNOWN_REF", "HEADING_TRACK_OR_HEADING"};
    return pick(names, t);
}

// The enumeration has int as its fixed underlying type, so a variable of it can hold a number
// without an enumerator; the check in pick still matters for a typed argument.
const char* addrTypeName(modes::AddrType t) {
    static const char* const names[] = {"ADDR_ADSB_ICAO",  "ADDR_ADSB_ICAO_NT", "ADDR_ADSR_ICAO",
                                        "ADDR_TISB_ICAO",  "ADDR_ADSB_OTHER",   "ADDR_ADSR_OTHER",
                                        "ADDR_TISB_TRACKFILE", "ADDR_TISB_OTHER", "ADDR_MODE_A",
                                        "ADDR_UNKNOWN"};
    return pick(names, t);
}

const char* silTypeName(modes::SilType t) {
    static const char* const names[] = {"SIL_INVALID", "SIL_UNKNOWN", "SIL_PER_SAMPLE", "SIL_PER_HOUR"};
    return pick(names, t);
}

const char* dataSourceName(DataSource s) {
    static const char* const names[] = {"DS_INVALID", "DS_MODE_AC", "DS_MLAT", "DS_MODE_S",
                                        "DS_MODE_S_CHECKED", "DS_TISB", "DS_ADSR", "DS_ADSB"};
    return pick(names, s);
}

const char* airGroundName(AirGround a) {
    static const char* const names[] = {"AIRGROUND_INVALID", "AIRGROUND_GROUND", "AIRGROUND_AIRBORNE",
                                        "AIRGROUND_UNCERTAIN"};
    return pick(names, a);
}

const char* cprTypeName(CprType t) {
    static const char* const names[] = {"CPRTYPE_SURFACE", "CPRTYPE_AIRBORNE", "CPRTYPE_COARSE"};
    return pick(names, t);
}

const char* altitudeUnitName(AltitudeUnit u) {
    static const char* const names[] = {"ALT_FEET", "ALT_METERS"};
    return pick(names, u);
}

const char* navAltitudeSourceName(NavAltitudeSource s) {
    static const char* const names[] = {"NAV_ALT_INVALID", "NAV_ALT_UNKNOWN", "NAV_ALT_AIRCRAFT", "NAV_ALT_MCP",
                                        "NAV_ALT_FMS"};
    return pick(names, s);
}

const char* turbulenceName(modes::TurbulenceType t) {
    static const char* const names[] = {"HAZARD_NIL", "HAZARD_LIGHT", "HAZARD_MODERATE", "HAZARD_SEVERE"};
    return pick(names, t);
}

// Expects exactly one bit. Zero or a combination such as 0x03 matches no case and gives "<bad
// value>", so a caller has to test the bits of nav_modes one at a time.
const char* navModeName(unsigned bit) {
    switch (bit) {
        case NAV_MODE_AUTOPILOT: return "autopilot";
        case NAV_MODE_VNAV: return "vnav";
        case NAV_MODE_ALT_HOLD: return "althold";
        case NAV_MODE_APPROACH: return "approach";
        case NAV_MODE_LNAV: return "lnav";
        case NAV_MODE_TCAS: return "tcas";
        default: return "<bad value>";
    }
}
