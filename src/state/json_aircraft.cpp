// The aircraft list ("skyvane_aircraft.json"), one aircraft's object, and the copies
// of the list the history ring keeps.
#include "state/json_state.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "modes/stats.h"
#include "modes/track.h"
#include "state/json_internal.h"
#include "state/text_put.h"
#include "util/net_util.h"

using jsonstate::appendJsonEscaped;

namespace {

// A growing text for builders whose length is not known up front.
class TextBuf {
public:
    // The vector's size is the usable room, not the length of the text. initial has to be above
    // zero, since doubling zero would never make room.
    explicit TextBuf(size_t initial) : buf_(initial) {}
    char* begin() { return buf_.data(); }
    char* end() { return buf_.data() + buf_.size(); }
    // Keeps the contents but may move them, so pointers taken from begin() or end() before the
    // call are no longer valid.
    void grow() { buf_.resize(buf_.size() * 2); }
    size_t size() const { return buf_.size(); }

private:
    std::vector<char> buf_;
};

// ADDR_ADSB_ICAO has no case and would come out as "unknown"; appendAircraft leaves the member out
// for that type.
const char* addrTypeJson(modes::AddrType t) {
    switch (t) {
    case modes::ADDR_ADSB_ICAO_NT: return "adsb_icao_nt";
    case modes::ADDR_ADSR_ICAO: return "adsr_icao";
    case modes::ADDR_TISB_ICAO: return "tisb_icao";
    case modes::ADDR_ADSB_OTHER: return "adsb_other";
    case modes::ADDR_ADSR_OTHER: return "adsr_other";
    case modes::ADDR_TISB_TRACKFILE: return "tisb_trackfile";
    case modes::ADDR_TISB_OTHER: return "tisb_other";
    default: return "unknown";
    }
}

const char* emergencyJson(Emergency e) {
    switch (e) {
    case EMERGENCY_NONE: return "none";
    case EMERGENCY_GENERAL: return "general";
    case EMERGENCY_LIFEGUARD: return "lifeguard";
    case EMERGENCY_MINFUEL: return "minfuel";
    case EMERGENCY_NORDO: return "nordo";
    case EMERGENCY_UNLAWFUL: return "unlawful";
    case EMERGENCY_DOWNED: return "downed";
    default: return "reserved";
    }
}

const char* silTypeJson(modes::SilType t) {
    switch (t) {
    case modes::SIL_UNKNOWN: return "unknown";
    case modes::SIL_PER_SAMPLE: return "persample";
    case modes::SIL_PER_HOUR: return "perhour";
    default: return "invalid";
    }
}

const char* mrarSourceJson(unsigned s) {
    switch (s) {
    case 0: return "invalid";
    case 1: return "ins";
    case 2: return "gnss";
    case 3: return "dmedme";
    case 4: return "vordme";
    default: return "reserved";
    }
}

const char* turbulenceJson(modes::TurbulenceType t) {
    switch (t) {
    case modes::HAZARD_NIL: return "nil";
    case modes::HAZARD_LIGHT: return "light";
    case modes::HAZARD_MODERATE: return "moderate";
    case modes::HAZARD_SEVERE: return "severe";
    default: return "invalid";
    }
}

// The fields a source list names, in the order it names them; one validity may stand
// for several names (the position's four, the integrity level's two).
struct SourceField {
    std::string_view name;  // quoted, as the list writes it
    // A pointer to member, so one table serves every aircraft and the loops below need no code per
    // field.
    DataValidity Aircraft::*valid;
};
// An entry's index is also its bit number in the masks: callsign is bit 0, gs is bit 3, and the
// four position names are bits 21 to 24. Reordering entries changes the order of the written
// lists.
constexpr SourceField kSourceFields[] = {
    {"\"callsign\"", &Aircraft::callsign_valid},
    {"\"altitude\"", &Aircraft::alt_baro_valid},
    {"\"alt_geom\"", &Aircraft::alt_geom_valid},
    {"\"gs\"", &Aircraft::gs_valid},
    {"\"ias\"", &Aircraft::ias_valid},
    {"\"tas\"", &Aircraft::tas_valid},
    {"\"mach\"", &Aircraft::mach_valid},
    {"\"track\"", &Aircraft::track_valid},
    {"\"track_rate\"", &Aircraft::track_rate_valid},
    {"\"roll\"", &Aircraft::roll_valid},
    {"\"mag_heading\"", &Aircraft::mag_heading_valid},
    {"\"true_heading\"", &Aircraft::true_heading_valid},
    {"\"baro_rate\"", &Aircraft::baro_rate_valid},
    {"\"geom_rate\"", &Aircraft::geom_rate_valid},
    {"\"squawk\"", &Aircraft::squawk_valid},
    {"\"emergency\"", &Aircraft::emergency_valid},
    {"\"nav_qnh\"", &Aircraft::nav_qnh_valid},
    {"\"nav_altitude_mcp\"", &Aircraft::nav_altitude_mcp_valid},
    {"\"nav_altitude_fms\"", &Aircraft::nav_altitude_fms_valid},
    {"\"nav_heading\"", &Aircraft::nav_heading_valid},
    {"\"nav_modes\"", &Aircraft::nav_modes_valid},
    {"\"lat\"", &Aircraft::position_valid},
    {"\"lon\"", &Aircraft::position_valid},
    {"\"nic\"", &Aircraft::position_valid},
    {"\"rc\"", &Aircraft::position_valid},
    {"\"nic_baro\"", &Aircraft::nic_baro_valid},
    {"\"nac_p\"", &Aircraft::nac_p_valid},
    {"\"nac_v\"", &Aircraft::nac_v_valid},
    {"\"sil\"", &Aircraft::sil_valid},
    {"\"sil_type\"", &Aircraft::sil_valid},
    {"\"gva\"", &Aircraft::gva_valid},
    {"\"sda\"", &Aircraft::sda_valid},
};
// The table has exactly 32 entries, so the mask is full. One more field needs a wider mask type
// here, in sourceMask, in sourceMasks and in putSourceList.
static_assert(std::size(kSourceFields) <= 32, "a source list is one bit per field");

// Bit i: field i of kSourceFields came from `source`.
uint32_t sourceMask(const Aircraft& a, DataSource source) {
    // Compares the source alone and does not look at the age of the value. If only callsign and gs
    // match, the mask is 1 + 8 = 9.
    uint32_t mask = 0;
    for (size_t i = 0; i < std::size(kSourceFields); ++i)
        mask |= uint32_t((a.*kSourceFields[i].valid).source == source) << i;
    return mask;
}

// Both lists every object has. Nearly always both are empty, which one look at each
// field's source shows (the loop unrolled: each look is a load at a fixed offset).
void sourceMasks(const Aircraft& a, uint32_t* mlat, uint32_t* tisb) {
    unsigned seen = 0;
#pragma GCC unroll 32
    // Collects one bit per source value, not per field, so the per-field mask is built only for a
    // source that occurs at least once. The shift needs source values below 32.
    for (size_t i = 0; i < std::size(kSourceFields); ++i) seen |= 1u << (a.*kSourceFields[i].valid).source;
    *mlat = seen & (1u << DS_MLAT) ? sourceMask(a, DS_MLAT) : 0;
    *tisb = seen & (1u << DS_TISB) ? sourceMask(a, DS_TISB) : 0;
}

char* putSourceList(char* p, char* end, uint32_t mask) {
    if (!mask) return text_putStr(p, end, "[]");  // nearly every aircraft, nearly always
    p = text_putStr(p, end, "[");
    bool any = false;
    // Walks the bits upwards, so names come out in table order: mask 9 gives ["callsign","gs"].
    // The names already carry their quotes.
    for (size_t i = 0; i < std::size(kSourceFields); ++i) {
        if (!(mask & (1u << i))) continue;
        if (any) p = text_putStr(p, end, ",");
        p = text_putStr(p, end, kSourceFields[i].name);
        any = true;
    }
    return text_putStr(p, end, "]");
}


// appendJsonEscaped straight into the buffer, up to the NUL.
char* putEscaped(char* p, char* end, const char* text) {
    static constexpr char kHex[] = "0123456789abcdef";
    // Read as unsigned char so that bytes from 0x80 up are not negative and mistaken for control
    // characters; they are copied unchanged.
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c; ++c) {
        if (*c == '"' || *c == '\\') {
            const char e[2] = {'\\', static_cast<char>(*c)};
            p = text_putShort(p, end, e, 2);
        } else if (*c < 0x20) {
            const char e[6] = {'\\', 'u', '0', '0', kHex[*c >> 4], kHex[*c & 15]};
            p = text_putShort(p, end, e, 6);
        } else {
            // p moves on even when there is no room to store the character, so a result at or
            // beyond end tells the caller that the text did not fit.
            if (p < end) *p = static_cast<char>(*c);
            ++p;
        }
    }
    return p;
}

// `pos`, when given, gets the position as written, or stays untouched without one.
char* appendAircraft(char* p, char* end, const Aircraft& a, uint64_t now, std::pair<double, double>* pos = nullptr) {
    // Every member goes through text_put*, not printf: this runs for every aircraft every
    // second, and printf was most of the cost of the file.
    auto valid = [now](const DataValidity& v) { return trackDataValid(v, now); };
    // These two only fix the argument's type, so that the int or the unsigned form of
    // text_putMember is chosen whatever the field's own integer type is.
    auto d = [](int v) { return v; };           // the %d members
    auto u = [](unsigned v) { return v; };      // the %u members
    // A tilde in front of the digits marks an address that is not an ICAO one. The digits
    // themselves come from the low 24 bits, which make six hex digits.
    p = text_putStr(p, end, (a.addr & MODES_NON_ICAO_ADDRESS) ? "\n    {\"hex\":\"~" : "\n    {\"hex\":\"");
    p = text_putStr(text_putHex(p, end, a.addr & 0xFFFFFFu, 6), end, "\"");
    if (a.addrtype != modes::ADDR_ADSB_ICAO) p = text_putMember(p, end, ",\"type\":", addrTypeJson(a.addrtype));
    if (valid(a.callsign_valid))
        p = text_putStr(putEscaped(text_putStr(p, end, ",\"flight\":\""), end, a.callsign), end, "\"");
    // An aircraft counts as on the ground here only when that state is valid and comes from a
    // source of at least DS_MODE_S_CHECKED. alt_baro is then a string instead of a number, and
    // alt_geom is left out even if it is valid.
    if (valid(a.airground_valid) && a.airground_valid.source >= DS_MODE_S_CHECKED &&
        a.airground == AIRGROUND_GROUND) {
        p = text_putStr(p, end, ",\"alt_baro\":\"ground\"");
    } else {
        if (valid(a.alt_baro_valid)) p = text_putMember(p, end, ",\"alt_baro\":", d(a.alt_baro));
        if (valid(a.alt_geom_valid)) p = text_putMember(p, end, ",\"alt_geom\":", d(a.alt_geom));
    }
    if (valid(a.gs_valid)) p = text_putMember(p, end, ",\"gs\":", a.gs, 1);
    if (valid(a.ias_valid)) p = text_putMember(p, end, ",\"ias\":", u(a.ias));
    if (valid(a.tas_valid)) p = text_putMember(p, end, ",\"tas\":", u(a.tas));
    if (valid(a.mach_valid)) p = text_putMember(p, end, ",\"mach\":", a.mach, 3);
    if (valid(a.track_valid)) p = text_putMember(p, end, ",\"track\":", a.track, 1);
    if (valid(a.track_rate_valid)) p = text_putMember(p, end, ",\"track_rate\":", a.track_rate, 2);
    if (valid(a.roll_valid)) p = text_putMember(p, end, ",\"roll\":", a.roll, 1);
    if (valid(a.mag_heading_valid)) p = text_putMember(p, end, ",\"mag_heading\":", a.mag_heading, 1);
    if (valid(a.true_heading_valid)) p = text_putMember(p, end, ",\"true_heading\":", a.true_heading, 1);
    if (valid(a.baro_rate_valid)) p = text_putMember(p, end, ",\"baro_rate\":", d(a.baro_rate));
    if (valid(a.geom_rate_valid)) p = text_putMember(p, end, ",\"geom_rate\":", d(a.geom_rate));
    // The squawk holds one digit in each group of four bits, so hex output shows it as people read
    // it: 0x7700 is written as 7700.
    if (valid(a.squawk_valid)) p = text_putStr(text_putHex(text_putStr(p, end, ",\"squawk\":\""), end, a.squawk, 4), end, "\"");
    if (valid(a.emergency_valid)) p = text_putMember(p, end, ",\"emergency\":", emergencyJson(a.emergency));
    // The category has no validity record; zero stands for not known and leaves the member out.
    if (a.category != 0)
        p = text_putStr(text_putHex(text_putStr(p, end, ",\"category\":\""), end, a.category, 2, true), end, "\"");
    if (valid(a.nav_qnh_valid)) p = text_putMember(p, end, ",\"nav_qnh\":", a.nav_qnh, 1);
    if (valid(a.nav_altitude_mcp_valid)) p = text_putMember(p, end, ",\"nav_altitude_mcp\":", d(a.nav_altitude_mcp));
    if (valid(a.nav_altitude_fms_valid)) p = text_putMember(p, end, ",\"nav_altitude_fms\":", d(a.nav_altitude_fms));
    if (valid(a.nav_heading_valid)) p = text_putMember(p, end, ",\"nav_heading\":", a.nav_heading, 1);
    if (valid(a.nav_modes_valid)) {
        static const struct {
            unsigned bit;
            const char* name;
        } kModes[] = {{0x01, "autopilot"}, {0x02, "vnav"}, {0x04, "althold"},
                      {0x08, "approach"},  {0x10, "lnav"}, {0x20, "tcas"}};
        p = text_putStr(p, end, ",\"nav_modes\":[");
        bool first = true;
        for (const auto& m : kModes) {
            // One bit per mode, written in table order: 0x05 gives autopilot and althold. Valid
            // modes with none of these bits set give an empty list, which differs from the member
            // being absent.
            if (!(a.nav_modes & m.bit)) continue;
            p = text_putMember(p, end, first ? "" : ",", m.name);
            first = false;
        }
        p = text_putStr(p, end, "]");
    }
    // A position is written whole or not at all.
    if (valid(a.position_valid) && json_numberWritable(a.lat) && json_numberWritable(a.lon)) {
        // Seven is the length of the key text with its comma, quotes and colon, so latAt points at
        // the first digit. Changing the key means changing this number and the two uses below.
        char* latAt = p + 7;  // behind ,"lat":
        p = text_putMember(p, end, ",\"lat\":", a.lat, 6);
        char* lonAt = p + 7;
        p = text_putMember(p, end, ",\"lon\":", a.lon, 6);
        // With p at or beyond end the digits may not be in the buffer, so they must not be read.
        // The caller then grows the buffer and builds the object again, which sets pos on the
        // later pass.
        if (pos && p < end) {
            // Read back from the digits, so the page sees what a reader of the file sees.
            pos->first = jsonstate::readBackFixed6(a.lat, latAt, lonAt - 7);
            // The latitude's digits end where the longitude's key begins, seven characters before
            // lonAt; the longitude's digits end at p.
            pos->second = jsonstate::readBackFixed6(a.lon, lonAt, p);
        }
        p = text_putMember(p, end, ",\"nic\":", u(a.pos_nic));
        p = text_putMember(p, end, ",\"rc\":", u(a.pos_rc));
        // Both times become double before the subtraction. now is unsigned, so with integers a
        // position updated 200 ms after now would wrap to a huge age instead of giving -0.2 s.
        p = text_putMember(p, end, ",\"seen_pos\":",
                           (static_cast<double>(now) - static_cast<double>(a.position_valid.updated)) / 1000.0, 1);
    }
    // A negative version means none is known; version 0 is a real value and is written.
    if (a.adsb_version >= 0) p = text_putMember(p, end, ",\"version\":", d(a.adsb_version));
    if (valid(a.nic_baro_valid)) p = text_putMember(p, end, ",\"nic_baro\":", u(a.nic_baro));
    if (valid(a.nac_p_valid)) p = text_putMember(p, end, ",\"nac_p\":", u(a.nac_p));
    if (valid(a.nac_v_valid)) p = text_putMember(p, end, ",\"nac_v\":", u(a.nac_v));
    if (valid(a.sil_valid)) p = text_putMember(p, end, ",\"sil\":", u(a.sil));
    // Judged by its own value and not by sil_valid, so it can appear without a sil member.
    if (a.sil_type != modes::SIL_INVALID) p = text_putMember(p, end, ",\"sil_type\":", silTypeJson(a.sil_type));
    if (valid(a.gva_valid)) p = text_putMember(p, end, ",\"gva\":", u(a.gva));
    if (valid(a.sda_valid)) p = text_putMember(p, end, ",\"sda\":", u(a.sda));
    if (valid(a.mrar_source_valid)) p = text_putMember(p, end, ",\"mrar_source\":", mrarSourceJson(a.mrar_source));
    if (valid(a.wind_valid)) {
        p = text_putMember(p, end, ",\"wind_speed\":", a.wind_speed, 0);
        p = text_putMember(p, end, ",\"wind_dir\":", a.wind_dir, 1);
    }
    if (valid(a.temperature_valid)) p = text_putMember(p, end, ",\"temperature\":", a.temperature, 2);
    if (valid(a.pressure_valid)) p = text_putMember(p, end, ",\"pressure\":", a.pressure, 0);
    if (valid(a.turbulence_valid)) p = text_putMember(p, end, ",\"turbulence\":", turbulenceJson(a.turbulence));
    if (valid(a.humidity_valid)) p = text_putMember(p, end, ",\"humidity\":", a.humidity, 1);
    if (a.modeA_hit) p = text_putStr(p, end, ",\"modea\":true");
    if (a.modeC_hit) p = text_putStr(p, end, ",\"modec\":true");

    uint32_t mlat, tisb;
    sourceMasks(a, &mlat, &tisb);
    // Unlike the optional members above, both lists are written for every object, as [] when
    // empty.
    p = putSourceList(text_putStr(p, end, ",\"mlat\":"), end, mlat);
    p = putSourceList(text_putStr(p, end, ",\"tisb\":"), end, tisb);

    double sum = 0;
    for (double s : a.signal_level) sum += s;
    p = text_putMember(p, end, ",\"messages\":", static_cast<long>(a.messages));
    p = text_putMember(p, end, ",\"seen\":", (static_cast<double>(now) - static_cast<double>(a.seen)) / 1000.0, 1);
    // Mean of the signal levels in decibels. The small addend keeps log10 away from zero: with a
    // sum of 0 the result is about -59.0 instead of minus infinity.
    p = text_putMember(p, end, ",\"rssi\":", 10 * log10((sum + 0.00001) / 8), 1);
    return text_putStr(p, end, "}");
}

}  // namespace

double jsonstate::readBackFixed6(double v, const char* b, const char* e) {
    uint64_t r;
    // The rounded value in millionths gives the same double as parsing the digits, without the
    // parsing: 51.4775 gives r = 51477500, divided by 1e6. r is unsigned, so the sign is put back
    // from v, which also keeps a negative zero.
    if (text_roundFixed(v, 6, &r)) {
        const double back = static_cast<double>(r) / 1e6;
        return std::signbit(v) ? -back : back;
    }
    double back = 0;
    // Fallback for values text_roundFixed turns down: parse the written digits. If nothing can be
    // parsed, back stays 0.
    std::from_chars(b, e, back);
    return back;
}

char* json_sourceList(char* p, char* end, const Aircraft* a, int source) {
    // Builds the mask for the one source asked for, without the shortcut sourceMasks takes.
    return putSourceList(p, end, sourceMask(*a, static_cast<DataSource>(source)));
}

char* json_aircraftObject(char* p, char* end, const Aircraft& a, uint64_t now) {
    // Takes no lock itself, while json_aircraftTextAt calls the same builder under a
    // TrackReadGuard. A result at or beyond end means the object was cut off and needs a larger
    // buffer.
    return appendAircraft(p, end, a, now);
}

std::string json_aircraftTextAt(uint64_t now, JsonAircraftSummary* summary) {
    track_setNow(now);
    uint32_t messages;
    {
        // The inner block releases the statistics lock before the track guard is taken, so this
        // function never holds both.
        auto lk = statsLock();
        const StatsRecords& rec = statsRecords();
        messages = rec.stats_current.messages_total + rec.stats_alltime.messages_total;
    }
    // One buffer per thread, kept at the size the list last needed: regrowing it from
    // 32 KB every second meant fresh pages and copies of a few hundred KB each time.
    thread_local TextBuf buf(32768);
    // Written without a room check, because the buffer starts at 32768 bytes and never shrinks,
    // and the header is far shorter. now changes from milliseconds to seconds with one decimal.
    char* p = text_putFixed(text_putStr(buf.begin(), buf.end(), "{ \"now\" : "), buf.end(),
                            static_cast<double>(now) / 1000.0, 1);
    p = text_putStr(text_putInt(text_putStr(p, buf.end(), ",\n  \"messages\" : "), buf.end(), messages), buf.end(),
                    ",\n  \"aircraft\" : [");
    {
        TrackReadGuard guard;
        bool first = true;
        for (const Aircraft* a = track_head(); a; a = a->next) {
            // Skipped aircraft are missing from the summary's total as well as from the list.
            if (!a->reliable) continue;
            // NaN stands for no position. It is set anew for each aircraft, so one without a
            // position cannot inherit the previous one's.
            std::pair<double, double> pos{NAN, NAN};
            for (;;) {
                char* start = p;
                // The comma belongs to the attempt: when the object does not fit, both are written
                // again from start.
                char* q = first ? start : text_putStr(start, buf.end(), ",");
                q = appendAircraft(q, buf.end(), *a, now, summary ? &pos : nullptr);
                // p moves forward only when the whole object fits with more than ten bytes to
                // spare; with 32768 bytes, q must be below offset 32758. Until then the finished
                // text still ends at start.
                if (q < buf.end() - 10) {
                    p = q;
                    break;
                }
                // Too close to the end: double the buffer and write this object again.
                size_t off = static_cast<size_t>(start - buf.begin());
                // The offset is taken before growing because the storage may move; p is then
                // rebuilt from the new begin(). The loop condition calls end() afresh for the same
                // reason.
                buf.grow();
                p = buf.begin() + off;
            }
            first = false;
            if (summary) {
                // Counted after the retry loop, so an object written twice counts once. The
                // summary is added to, not cleared, so the caller supplies an empty one.
                summary->total++;
                if (!std::isnan(pos.first)) summary->positions.push_back(pos);
            }
        }
    }
    for (;;) {
        char* q = text_putStr(p, buf.end(), "\n  ]\n}\n");
        // Returns a copy, which leaves the thread's buffer at its grown size for the next call.
        if (q < buf.end()) return std::string(buf.begin(), q);
        size_t off = static_cast<size_t>(p - buf.begin());
        buf.grow();
        p = buf.begin() + off;
    }
}

std::string json_aircraftText(const char*) { return json_aircraftTextAt(time_nowMs()); }

int json_historyCount(const JsonHistoryRing& ring, int nextIndex) {
    // Slots fill from index 0, so a filled last slot means the ring has gone round at least once
    // and every slot counts. Before that, nextIndex equals the number filled.
    return ring[JSON_HISTORY_SLOTS - 1].has_value() ? JSON_HISTORY_SLOTS : nextIndex;
}

std::string json_historyText(const char* requestPath, const JsonHistoryRing& ring) {
    // The slot number follows the last underscore, so a path ending in _7.json asks for slot 7.
    const char* us = strrchr(requestPath, '_');
    if (!us) return {};
    char* endp = nullptr;
    long n = strtol(us + 1, &endp, 10);
    // Rejects a missing number, any ending other than exactly .json, and numbers outside the ring.
    // A number too large for long is capped by strtol and fails the range check too.
    if (endp == us + 1 || strcmp(endp, ".json") != 0 || n < 0 || n >= JSON_HISTORY_SLOTS) return {};
    const auto& slot = ring[static_cast<size_t>(n)];
    // A slot not filled yet gives the same empty string as a malformed path, so callers cannot
    // tell the two apart.
    return slot ? *slot : std::string();
}
