/*
 * Builds the JSON texts of the receiver (aircraft list, statistics, status, receiver data and
 * history slots) and replaces the matching state files. A json_write... function hands a builder
 * to writeStateFile, which runs it, offers the text to the publish hook, and then moves it into
 * place through a temporary file and a rename. Text is written into a character range by calls
 * that take and return the current position; a result too close to the end, or past it, makes the
 * growing builders enlarge the buffer and write again. The aircraft list is made under the table
 * lock and the statistics come from a locked copy. Status values are first gathered into
 * JsonStatusInputs, so the file and the page's compact copy come from the same values. The publish
 * hook has no lock of its own, so it has to be set before other threads write files.
 */
#include "net/json_state.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "modes/decode.h"
#include "modes/stats.h"
#include "modes/track.h"
#include "net/net_util.h"
#include "net/text_put.h"
#include "skyvane_build.h"
#include "util/file_replace.h"

namespace {

// mkstemp creates its file with mode 0600, so writeStateFile needs the mask to give the file the
// mode an ordinary create would have: 0644 stays 0644 under mask 022 and becomes 0640 under 027.
mode_t processUmask() {
    // umask can only be read by setting it; do that once, before other threads care.
    static const mode_t mask = [] {
        mode_t m = umask(022);
        umask(m);
        return m;
    }();
    return mask;
}

// A growing text for builders whose length is not known up front.
class TextBuf {
public:
    // The initial size must be above 0, because grow doubles it and twice nothing is still
    // nothing.
    explicit TextBuf(size_t initial) : buf_(initial) {}
    char* begin() { return buf_.data(); }
    char* end() { return buf_.data() + buf_.size(); }
    // Keeps the text written so far but may move it. Pointers taken from begin() or end() are void
    // afterwards, so callers save an offset, grow, and add it to the new begin().
    void grow() { buf_.resize(buf_.size() * 2); }
    size_t size() const { return buf_.size(); }

private:
    std::vector<char> buf_;
};

// Reads up to the first NUL. Bytes from 0x80 up are copied as they are, so the output is valid
// UTF-8 only if the input was. The cast to unsigned char matters: as signed values those bytes
// would be negative and fall into the branch for control characters.
void appendJsonEscaped(std::string& out, const char* s) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
        if (*p == '"' || *p == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(*p));
        } else if (*p < 0x20) {
            char b[8];
            snprintf(b, sizeof b, "\\u%04x", *p);
            out += b;
        } else {
            out.push_back(static_cast<char>(*p));
        }
    }
}

// appendAircraft leaves the type member out for ADDR_ADSB_ICAO, so that value has no case here and
// would come out as unknown.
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

// `pos`, when given, gets the position as written, or stays untouched without one.
char* appendAircraft(char* p, char* end, const Aircraft& a, uint64_t now, std::pair<double, double>* pos = nullptr) {
    // Every member goes through text_put*, not printf: this runs for every aircraft every
    // second, and printf was most of the cost of the file.
    auto valid = [now](const DataValidity& v) { return trackDataValid(v, now); };
    // d and u turn a field into a plain int or unsigned before the call, so the text_putMember
    // overload does not depend on the type the field is declared with.
    auto d = [](int v) { return v; };           // the %d members
    auto u = [](unsigned v) { return v; };      // the %u members
    // Just the low 24 bits of the address are printed, so the tilde is what tells a non-ICAO
    // address from an ICAO one with the same digits. The hex member comes first and in every case;
    // each later member brings its own leading comma and can therefore be left out freely.
    p = text_putStr(p, end, (a.addr & MODES_NON_ICAO_ADDRESS) ? "\n    {\"hex\":\"~" : "\n    {\"hex\":\"");
    p = text_putStr(text_putHex(p, end, a.addr & 0xFFFFFFu, 6), end, "\"");
    if (a.addrtype != modes::ADDR_ADSB_ICAO) p = text_putMember(p, end, ",\"type\":", addrTypeJson(a.addrtype));
    if (valid(a.callsign_valid)) {
        // Escaped before it is put, so that a quote or backslash in the callsign cannot end the
        // JSON string early.
        std::string cs;
        appendJsonEscaped(cs, a.callsign);
        p = text_putMember(p, end, ",\"flight\":", cs.c_str());
    }
    // A ground report counts here only while it is valid and from a source of at least
    // DS_MODE_S_CHECKED. It then replaces both altitudes: alt_baro becomes the text ground and
    // alt_geom is missing, so a reader must accept either a text or a number in alt_baro.
    if (valid(a.airground_valid) && a.airground_valid.source >= DS_MODE_S_CHECKED &&
        a.airground == AIRGROUND_GROUND) {
        p = text_putStr(p, end, ",\"alt_baro\":\"ground\"");
    } else {
        if (valid(a.alt_baro_valid)) p = text_putMember(p, end, ",\"alt_baro\":", d(a.alt_baro));
        if (valid(a.alt_geom_valid)) p = text_putMember(p, end, ",\"alt_geom\":", d(a.alt_geom));
    }
    // From here on a member whose value was never set or has expired is left out, not written as
    // null or 0. The last argument of the calls for reals is the number of decimals.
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
    // The squawk is held as hex digits that read like the code itself: 0x7700 is written as 7700.
    if (valid(a.squawk_valid)) p = text_putStr(text_putHex(text_putStr(p, end, ",\"squawk\":\""), end, a.squawk, 4), end, "\"");
    if (valid(a.emergency_valid)) p = text_putMember(p, end, ",\"emergency\":", emergencyJson(a.emergency));
    // The category has no validity record; 0 stands for none.
    if (a.category != 0)
        p = text_putStr(text_putHex(text_putStr(p, end, ",\"category\":\""), end, a.category, 2, true), end, "\"");
    if (valid(a.nav_qnh_valid)) p = text_putMember(p, end, ",\"nav_qnh\":", a.nav_qnh, 1);
    if (valid(a.nav_altitude_mcp_valid)) p = text_putMember(p, end, ",\"nav_altitude_mcp\":", d(a.nav_altitude_mcp));
    if (valid(a.nav_altitude_fms_valid)) p = text_putMember(p, end, ",\"nav_altitude_fms\":", d(a.nav_altitude_fms));
    if (valid(a.nav_heading_valid)) p = text_putMember(p, end, ",\"nav_heading\":", a.nav_heading, 1);
    if (valid(a.nav_modes_valid)) {
        // nav_modes is a set of bits: 0x05 gives autopilot and althold. Bits without a name here
        // are skipped, and a valid value with no bit set gives an empty list.
        static const struct {
            unsigned bit;
            const char* name;
        } kModes[] = {{0x01, "autopilot"}, {0x02, "vnav"}, {0x04, "althold"},
                      {0x08, "approach"},  {0x10, "lnav"}, {0x20, "tcas"}};
        p = text_putStr(p, end, ",\"nav_modes\":[");
        bool first = true;
        for (const auto& m : kModes) {
            if (!(a.nav_modes & m.bit)) continue;
            p = text_putMember(p, end, first ? "" : ",", m.name);
            first = false;
        }
        p = text_putStr(p, end, "]");
    }
    // A position is written whole or not at all.
    if (valid(a.position_valid) && json_numberWritable(a.lat) && json_numberWritable(a.lon)) {
        // The key with its comma, quotes and colon is seven characters long, for lat and lon
        // alike. That is also why lonAt - 7 below is the end of the latitude's digits; renaming
        // either member means changing these sevens.
        char* latAt = p + 7;  // behind ,"lat":
        p = text_putMember(p, end, ",\"lat\":", a.lat, 6);
        char* lonAt = p + 7;
        p = text_putMember(p, end, ",\"lon\":", a.lon, 6);
        // At or past end the digits may be cut, so nothing is read back; json_aircraftTextAt then
        // writes the object again in a larger buffer and gets the position on that pass.
        if (pos && p < end) {
            // Read back from the digits, so the page sees what a reader of the file sees.
            std::from_chars(latAt, lonAt - 7, pos->first);
            std::from_chars(lonAt, p, pos->second);
        }
        p = text_putMember(p, end, ",\"nic\":", u(a.pos_nic));
        p = text_putMember(p, end, ",\"rc\":", u(a.pos_rc));
        // Both times become doubles before the subtraction. A position updated just after now was
        // taken then gives a small negative age (now 1000, updated 1500: -0.5) where unsigned
        // arithmetic would wrap to a huge number.
        p = text_putMember(p, end, ",\"seen_pos\":",
                           (static_cast<double>(now) - static_cast<double>(a.position_valid.updated)) / 1000.0, 1);
    }
    // A negative version means that none is known; version 0 is a real value and is written.
    if (a.adsb_version >= 0) p = text_putMember(p, end, ",\"version\":", d(a.adsb_version));
    if (valid(a.nic_baro_valid)) p = text_putMember(p, end, ",\"nic_baro\":", u(a.nic_baro));
    if (valid(a.nac_p_valid)) p = text_putMember(p, end, ",\"nac_p\":", u(a.nac_p));
    if (valid(a.nac_v_valid)) p = text_putMember(p, end, ",\"nac_v\":", u(a.nac_v));
    if (valid(a.sil_valid)) p = text_putMember(p, end, ",\"sil\":", u(a.sil));
    // sil_type is written by its own value, not by a validity record, so it can appear without
    // sil.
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

    // Both lists are written for every aircraft, empty when no field has that source, so readers
    // can count on the two members.
    p = text_putStr(p, end, ",\"mlat\":");
    p = json_sourceList(p, end, &a, DS_MLAT);
    p = text_putStr(p, end, ",\"tisb\":");
    p = json_sourceList(p, end, &a, DS_TISB);

    // The levels are averaged first and turned into decibels afterwards. The small constant keeps
    // log10 away from zero: a sum of 0 gives -59.0 and a sum of 8 gives 0.0.
    double sum = 0;
    for (double s : a.signal_level) sum += s;
    p = text_putMember(p, end, ",\"messages\":", static_cast<long>(a.messages));
    p = text_putMember(p, end, ",\"seen\":", (static_cast<double>(now) - static_cast<double>(a.seen)) / 1000.0, 1);
    p = text_putMember(p, end, ",\"rssi\":", 10 * log10((sum + 0.00001) / 8), 1);
    return text_putStr(p, end, "}");
}

// mu guards list. Providers are called on a copy of the list with mu released, so a provider may
// register another one without deadlock.
struct StatusProviders {
    std::mutex mu;
    std::vector<JsonStatusProvider> list;
};

// Created at the first call, so a provider can be registered from another file's static
// initialiser whatever the order of initialisation.
StatusProviders& statusProviders() {
    static StatusProviders s;
    return s;
}

// 2 s and 500000000 ns give 2500.0; appendStatsBlock then drops the fraction of a millisecond.
double cpuMs(const StatsCpuTime& t) {
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Writes counts[0] up to counts[dumpFix] with dumpFix held to 0..2, so counts needs three entries.
// A dumpFix of 1 writes two numbers, -3 writes one and 7 writes three.
char* appendAccepted(char* p, char* end, const uint32_t* counts, int dumpFix) {
    int last = dumpFix < 0 ? 0 : (dumpFix > 2 ? 2 : dumpFix);
    p = text_append(p, end, ",\"accepted\":[%u", counts[0]);
    for (int i = 1; i <= last; ++i) p = text_append(p, end, ",%u", counts[i]);
    return text_append(p, end, "]");
}

// Writes one named block without a comma on either side; json_statsTextFrom puts the separators
// between blocks. The start and end times go from milliseconds to seconds with one decimal.
char* appendStatsBlock(char* p, char* end, const char* name, const ReceiverStats& s, const JsonStatsOptions& opt) {
    p = text_append(p, end, "\"%s\":{\"start\":%.1f,\"end\":%.1f", name, static_cast<double>(s.start) / 1000.0,
                    static_cast<double>(s.end) / 1000.0);
    // With net_only set the local member is missing altogether, not filled with zeros.
    if (opt.net_only == 0) {
        // The object opened here stays open for the accepted list and is closed together with
        // strong_signals.
        p = text_append(p, end,
                        ",\"local\":{\"samples_processed\":%llu,\"samples_dropped\":%llu,\"modeac\":%u,\"modes\":%u,"
                        "\"bad\":%u,\"unknown_icao\":%u",
                        static_cast<unsigned long long>(s.samples_processed),
                        static_cast<unsigned long long>(s.samples_dropped), s.demod_modeac, s.demod_preambles,
                        s.demod_rejected_bad, s.demod_rejected_unknown_icao);
        p = appendAccepted(p, end, s.demod_accepted, opt.dump_fix);
        p = text_append(p, end, ",\"strong_signals\":%d}", static_cast<int>(s.strong_signal_count));
    }
    // The local network services are always on in this daemon.
    p = text_append(p, end, ",\"remote\":{\"modeac\":%u,\"modes\":%u,\"bad\":%u,\"unknown_icao\":%u",
                    s.remote_received_modeac, s.remote_received_modes, s.remote_rejected_bad,
                    s.remote_rejected_unknown_icao);
    p = appendAccepted(p, end, s.remote_accepted, opt.dump_fix);
    p = text_append(p, end, "}");
    // Format and arguments are matched by position alone: a new counter has to be added at the
    // same place in both. The 64-bit values are cast because %llu demands exactly unsigned long
    // long.
    p = text_append(p, end,
                    ",\"cpr\":{\"surface\":%u,\"airborne\":%u,\"global_ok\":%u,\"global_bad\":%u,\"global_range\":%u,"
                    "\"global_speed\":%u,\"global_skipped\":%u,\"local_ok\":%u,\"local_aircraft_relative\":%u,"
                    "\"local_receiver_relative\":%u,\"local_skipped\":%u,\"local_range\":%u,\"local_speed\":%u,"
                    "\"filtered\":%u},\"altitude_suppressed\":%u,\"cpu\":{\"demod\":%llu,\"reader\":%llu,"
                    "\"background\":%llu},\"tracks\":{\"all\":%u,\"single_message\":%u,\"unreliable\":%u},"
                    "\"messages\":%u",
                    s.cpr_surface, s.cpr_airborne, s.cpr_global_ok, s.cpr_global_bad, s.cpr_global_range,
                    s.cpr_global_speed, s.cpr_global_skipped, s.cpr_local_ok, s.cpr_local_aircraft_relative,
                    s.cpr_local_receiver_relative, s.cpr_local_skipped, s.cpr_local_range, s.cpr_local_speed,
                    s.cpr_filtered, s.altitude_suppressed, static_cast<unsigned long long>(cpuMs(s.demod_cpu)),
                    static_cast<unsigned long long>(cpuMs(s.reader_cpu)),
                    static_cast<unsigned long long>(cpuMs(s.background_cpu)), s.unique_aircraft,
                    s.single_message_aircraft, s.tracks_unreliable, s.messages_total);
    // One count for each of the 32 values a five-bit downlink format can take, so the index in the
    // array is the format number.
    p = text_append(p, end, ",\"messages_by_df\":[%u", s.messages_by_df[0]);
    for (int i = 1; i < 32; ++i) p = text_append(p, end, ",%u", s.messages_by_df[i]);
    return text_append(p, end, "]}");
}

}  // namespace

// A NaN or an infinity has no JSON spelling, and a single one would make a whole file unreadable
// to a parser.
bool json_numberWritable(double v) { return std::isfinite(v); }

// format must take exactly one double. It may hold the key as well: for a value that cannot be
// written p comes back unchanged, and the whole member is missing rather than left as a key
// without a value.
char* json_appendNumber(char* p, char* end, const char* format, double v) {
    if (!json_numberWritable(v)) return p;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    return text_append(p, end, format, v);
#pragma GCC diagnostic pop
}

// Gives an empty string for a value that cannot be written, so the result can be appended without
// a test. Key and number together have to stay below 128 characters.
std::string json_numberMember(const char* format, double v) {
    char buf[128];
    char* end = json_appendNumber(buf, buf + sizeof buf, format, v);
    return std::string(buf, end < buf + sizeof buf ? end : buf + sizeof buf);
}

namespace {
// Empty until json_setPublishHook is called, so it is tested before each call.
JsonPublishHook& publishHook() {
    static JsonPublishHook hook;
    return hook;
}

// What a builder hands back: the text, and what the page gets beside it.
struct Built {
    // Moved out into a shared string after the builder returns, so the hook can keep the text
    // without copying it.
    std::string text;
    bool withAircraft = false;
    // The hook gets a pointer into the local Built of writeStateFile, valid until the hook
    // returns; the same goes for statusPage. What is needed longer has to be copied.
    JsonAircraftSummary aircraft;
    // Kept apart from statusPage so the hook can tell two cases: a null pointer means this file
    // has no page copy, while a pointer to an empty optional means the page copy could not be
    // made.
    bool withStatusPage = false;
    std::optional<std::string> statusPage;
};

// The temporary file lies in the same directory as its target, so the rename stays within one file
// system and a reader sees either the old file or the complete new one. With an empty dir, or when
// the temporary file cannot be created, neither the builder nor the hook runs.
bool writeStateFile(const std::string& dir, const char* file, const std::function<void(const char* path, Built&)>& builder) {
    if (dir.empty()) return false;
    std::string tmp = dir + "/" + file + ".XXXXXX";
    std::string finalPath = dir + "/" + file;
    // mkstemp replaces the six X in tmp itself; from here on tmp is the real name, which the later
    // unlink and rename rely on.
    int fd = mkstemp(tmp.data());
    if (fd < 0) {
        warn_rateLimited("failed to create %s (while updating %s/%s): %s", tmp.c_str(), dir.c_str(), file,
                         strerror(errno));
        return false;
    }
    // fchmod does not apply the umask by itself, so it is taken off by hand.
    fchmod(fd, 0644 & ~processUmask());
    // Builders get the request path of the file, the form in which json_historyText expects its
    // argument.
    std::string path = std::string("/data/") + file;
    Built built;
    builder(path.c_str(), built);
    auto shared = std::make_shared<const std::string>(std::move(built.text));
    const std::string& text = *shared;
    // The hook comes before the disk write, so it gets the new text even when writing or renaming
    // fails below.
    if (publishHook())
        publishHook()(file, shared, built.withAircraft ? &built.aircraft : nullptr,
                      built.withStatusPage ? &built.statusPage : nullptr);
    // A link or another user's file in a shared folder is left alone, and said once.
    if (sys_refusePlantedFile(finalPath, "Remove it, and keep json_dir ([client]) in a folder of its own.")) {
        ::close(fd);
        // Each failing exit from here on removes the temporary file; otherwise one more would be
        // left behind at every attempt.
        unlink(tmp.c_str());
        return false;
    }
    ssize_t n = ::write(fd, text.data(), text.size());
    // A short write sets no errno, so it is reported as a full disk. Without this a cut file would
    // be renamed over the good one.
    int writeErr = n < 0 ? errno : (static_cast<size_t>(n) != text.size() ? ENOSPC : 0);
    // Some file systems report a failed write only at close. An error already found is kept, as it
    // is the earlier cause.
    if (::close(fd) < 0 && !writeErr) writeErr = errno;
    if (writeErr) {
        warn_rateLimited("failed to write to %s (while updating %s/%s): %s", tmp.c_str(), dir.c_str(), file,
                         strerror(writeErr));
        unlink(tmp.c_str());
        return false;
    }
    if (rename(tmp.c_str(), finalPath.c_str()) < 0) {
        warn_rateLimited("failed to rename %s to %s: %s", tmp.c_str(), finalPath.c_str(), strerror(errno));
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace

// Replaces the hook set before; an empty hook switches publishing off.
void json_setPublishHook(JsonPublishHook hook) { publishHook() = std::move(hook); }

// The builder may be captured by reference because writeStateFile calls it before returning and
// does not keep it.
bool json_writeFile(const std::string& dir, const char* file, const JsonBuilder& builder) {
    return writeStateFile(dir, file, [&builder](const char* path, Built& b) { b.text = builder(path); });
}

// The summary is filled in the same walk as the text, so the hook's count and positions belong to
// exactly the aircraft in the file.
bool json_writeAircraftFile(const std::string& dir, uint64_t now) {
    return writeStateFile(dir, "skyvane_aircraft.json", [now](const char*, Built& b) {
        b.withAircraft = true;
        b.text = json_aircraftTextAt(now, &b.aircraft);
    });
}

// inputs is called once and both texts are made from its result, so the file and the page copy
// cannot differ by a change between them.
bool json_writeStatusFile(const std::string& dir, const std::function<JsonStatusInputs()>& inputs) {
    return writeStateFile(dir, "skyvane_status.json", [&inputs](const char*, Built& b) {
        JsonStatusInputs in = inputs();
        b.text = json_statusTextFrom(in);
        // Only the page wants the copy.
        if (publishHook()) {
            b.withStatusPage = true;
            b.statusPage = json_statusPageTextFrom(in);
        }
    });
}

// Writes the names of the fields whose value came from source. Two names differ from the members
// appendAircraft writes: callsign stands for flight and altitude for alt_baro. lat, lon, nic and
// rc share one record and so appear together, as do sil and sil_type. A field without a row in the
// table, such as the wind, is not listed.
char* json_sourceList(char* p, char* end, const Aircraft* a, int source) {
    const struct {
        const char* name;
        const DataValidity* v;
    } fields[] = {
        {"callsign", &a->callsign_valid},
        {"altitude", &a->alt_baro_valid},
        {"alt_geom", &a->alt_geom_valid},
        {"gs", &a->gs_valid},
        {"ias", &a->ias_valid},
        {"tas", &a->tas_valid},
        {"mach", &a->mach_valid},
        {"track", &a->track_valid},
        {"track_rate", &a->track_rate_valid},
        {"roll", &a->roll_valid},
        {"mag_heading", &a->mag_heading_valid},
        {"true_heading", &a->true_heading_valid},
        {"baro_rate", &a->baro_rate_valid},
        {"geom_rate", &a->geom_rate_valid},
        {"squawk", &a->squawk_valid},
        {"emergency", &a->emergency_valid},
        {"nav_qnh", &a->nav_qnh_valid},
        {"nav_altitude_mcp", &a->nav_altitude_mcp_valid},
        {"nav_altitude_fms", &a->nav_altitude_fms_valid},
        {"nav_heading", &a->nav_heading_valid},
        {"nav_modes", &a->nav_modes_valid},
        {"lat", &a->position_valid},
        {"lon", &a->position_valid},
        {"nic", &a->position_valid},
        {"rc", &a->position_valid},
        {"nic_baro", &a->nic_baro_valid},
        {"nac_p", &a->nac_p_valid},
        {"nac_v", &a->nac_v_valid},
        {"sil", &a->sil_valid},
        {"sil_type", &a->sil_valid},
        {"gva", &a->gva_valid},
        {"sda", &a->sda_valid},
    };
    p = text_putStr(p, end, "[");
    bool any = false;
    for (const auto& f : fields) {
        // Compares the source alone and not the expiry time, which is why this needs no now.
        if (f.v->source != source) continue;
        p = text_putMember(p, end, any ? "," : "", f.name);
        any = true;
    }
    return text_putStr(p, end, "]");
}

// The same object as in the list, including the newline and indent before its brace, without a
// position handed back. The caller has to check that the result is below end.
char* json_aircraftObject(char* p, char* end, const Aircraft& a, uint64_t now) {
    return appendAircraft(p, end, a, now);
}

// Makes the whole list at time now; summary may be null. Sets the tracker clock as well, and takes
// the statistics lock and the table lock one after the other, not nested.
std::string json_aircraftTextAt(uint64_t now, JsonAircraftSummary* summary) {
    track_setNow(now);
    uint32_t messages;
    {
        // The count is copied inside this block so the statistics lock is released before the walk
        // over the aircraft begins.
        auto lk = statsLock();
        const StatsRecords& rec = statsRecords();
        messages = rec.stats_current.messages_total + rec.stats_alltime.messages_total;
    }
    // One buffer per thread, kept at the size the list last needed: regrowing it from
    // 32 KB every second meant fresh pages and copies of a few hundred KB each time.
    thread_local TextBuf buf(32768);
    // The head needs no size check: the buffer starts at 32768 bytes and does not shrink, and the
    // head takes well under a hundred.
    char* p = text_putFixed(text_putStr(buf.begin(), buf.end(), "{ \"now\" : "), buf.end(),
                            static_cast<double>(now) / 1000.0, 1);
    p = text_putStr(text_putInt(text_putStr(p, buf.end(), ",\n  \"messages\" : "), buf.end(), messages), buf.end(),
                    ",\n  \"aircraft\" : [");
    {
        // Held until the last object is written, since both the fields of a and the step to
        // a->next need the record to stay in the table.
        TrackReadGuard guard;
        bool first = true;
        for (const Aircraft* a = track_head(); a; a = a->next) {
            // Aircraft not yet reliable are left out of the text and of the summary alike.
            if (!a->reliable) continue;
            // NaN marks no position; appendAircraft leaves it untouched for an aircraft without
            // one.
            std::pair<double, double> pos{NAN, NAN};
            for (;;) {
                // start lies before the separating comma, so a retry overwrites the comma and the
                // half-written object together.
                char* start = p;
                char* q = first ? start : text_putStr(start, buf.end(), ",");
                q = appendAircraft(q, buf.end(), *a, now, summary ? &pos : nullptr);
                // The last ten bytes count as too close: in a buffer of 32768 bytes an object has
                // to end below offset 32758 to be accepted.
                if (q < buf.end() - 10) {
                    p = q;
                    break;
                }
                // Too close to the end: double the buffer and write this object again.
                size_t off = static_cast<size_t>(start - buf.begin());
                // Growing may move the buffer, so the place is kept as an offset and turned back
                // into a pointer afterwards.
                buf.grow();
                p = buf.begin() + off;
            }
            // Cleared only after an object was really written, so unreliable aircraft at the head
            // of the table do not leave a comma at the start of the list.
            first = false;
            if (summary) {
                summary->total++;
                if (!std::isnan(pos.first)) summary->positions.push_back(pos);
            }
        }
    }
    // The closing text gets the same treatment: if it does not fit, the buffer grows and it is
    // written again from p. The result is a copy, and the buffer stays with the thread for the
    // next call.
    for (;;) {
        char* q = text_putStr(p, buf.end(), "\n  ]\n}\n");
        if (q < buf.end()) return std::string(buf.begin(), q);
        size_t off = static_cast<size_t>(p - buf.begin());
        buf.grow();
        p = buf.begin() + off;
    }
}

std::string json_aircraftText(const char*) { return json_aircraftTextAt(time_nowMs()); }

// Reads rec several times when the text has to be written again, so rec must not change meanwhile;
// json_statsText passes its own snapshot.
std::string json_statsTextFrom(const StatsRecords& rec, const JsonStatsOptions& opt) {
    // The "latest" block shows the period being counted right now.
    const struct {
        const char* name;
        const ReceiverStats* s;
    } blocks[] = {
        {"latest", &rec.stats_current},
        {"last1min", &rec.stats_1min[rec.stats_newest_1min]},
        {"last5min", &rec.stats_5min},
        {"last15min", &rec.stats_15min},
        {"total", &rec.stats_alltime},
    };
    size_t size = 8192;
    for (;;) {
        std::vector<char> buf(size);
        char* end = buf.data() + buf.size();
        char* p = text_append(buf.data(), end, "{\n");
        for (size_t i = 0; i < 5; ++i) {
            if (i) p = text_append(p, end, ",\n");
            p = appendStatsBlock(p, end, blocks[i].name, *blocks[i].s, opt);
        }
        p = text_append(p, end, "\n}\n");
        if (p < end) return std::string(buf.data(), p);
        // A failed attempt left p at or past end, so the new size is at least 50 bytes larger than
        // the old one and the loop comes to an end.
        size = static_cast<size_t>(p - buf.data()) + 50;
    }
}

std::string json_statsText(const char*) {
    const FeederConfig& cfg = feeder_config();
    JsonStatsOptions opt;
    opt.net_only = cfg.source_mode != 0 ? 1 : 0;
    opt.dump_fix = cfg.dump_fix;
    // Formatting works on a copy, so the statistics lock is not held while the text is built.
    StatsRecords rec = statsSnapshot();
    return json_statsTextFrom(rec, opt);
}

// Providers are called in the order they were added, each time the inputs are gathered, and there
// is no call to remove one. What a provider refers to must therefore live as long as status texts
// are made.
void json_addStatusProvider(JsonStatusProvider provider) {
    std::lock_guard<std::mutex> lk(statusProviders().mu);
    statusProviders().list.push_back(std::move(provider));
}

// Gathers everything the status texts need in three steps: settings in memory, settings read from
// the configuration file, then the providers. The providers come last, so they see the values set
// before and may replace them.
JsonStatusInputs json_statusInputs() {
    const FeederConfig& cfg = feeder_config();
    JsonStatusInputs in;
    {
        // The link receiver stores a new serial when the server assigns one.
        std::lock_guard<std::mutex> lk(feeder_config_mutex());
        in.lat = cfg.lat;
        in.lon = cfg.lon;
        in.alt = cfg.alt;
        in.sn = cfg.sn.value_or("");
    }
    // The airband and multilateration settings as the file holds them now, so a
    // change made by a control command shows at once.
    if (cfg.vhf_present || ini_hasGroup(cfg.config_file, "vhf")) {
        // The last argument is the value used when the key is missing. With no vhf group at all
        // these lines are skipped and the fields keep the defaults of JsonStatusInputs.
        in.vhf_mode = ini_getString(cfg.config_file, "vhf", "mode", std::string("scan")).value_or("");
        in.vhf_freqs = ini_getString(cfg.config_file, "vhf", "freqs", std::string("118000000")).value_or("");
        in.vhf_gain = ini_getDouble(cfg.config_file, "vhf", "gain", 42);
        in.vhf_squelch = ini_getInt(cfg.config_file, "vhf", "squelch", -1);
        in.vhf_correction = ini_getInt(cfg.config_file, "vhf", "correction", 0);
        in.vhf_afc = ini_getInt(cfg.config_file, "vhf", "afc", 0);
        in.vhf_autostart = ini_getInt(cfg.config_file, "vhf", "autostart_vhf", 0);
    }
    in.mlat_autostart = ini_getBool(cfg.config_file, "mlat", "autostart_mlat", 1);
    std::vector<JsonStatusProvider> list;
    {
        std::lock_guard<std::mutex> lk(statusProviders().mu);
        // Copied so that the providers run without the lock.
        list = statusProviders().list;
    }
    for (auto& f : list) f(in);
    return in;
}

namespace {

// The page's copy is written in the form a compact dump of the parsed file gives
// (members separated by "," and ":" alone, reals with at most 10 significant digits),
// so it stays byte for byte what the page served when it parsed the file.

// A real as the dump writes it: "%.10g", always with a '.' or an exponent, and the
// exponent without '+' or leading zeros.
std::string compactReal(double v) {
    // Ten significant digits fit easily into 64 bytes. Traced: 5 prints as 5 and becomes 5.0,
    // 1e+20 becomes 1e20, and 1e-05 becomes 1e-5.
    char buf[64];
    int n = snprintf(buf, sizeof buf, "%.10g", v);
    std::string out(buf, n > 0 ? size_t(n) : 0);
    for (char& c : out)
        if (c == ',') c = '.';  // a decimal comma from the locale
    // Without a dot or an exponent a reader would take the number for an integer.
    if (out.find_first_of(".e") == std::string::npos) out += ".0";
    size_t e = out.find('e');
    if (e != std::string::npos) {
        // start is moved behind a minus sign to keep it, while a plus sign lies between start and
        // end and is erased along with the leading zeros.
        size_t start = e + 1;
        if (out[start] == '-') ++start;
        size_t end = e + 2;  // behind the sign printf always writes
        while (end < out.size() && out[end] == '0') ++end;
        out.erase(start, end - start);
    }
    return out;
}

// Appends one code point as UTF-8.
void putUtf8(std::string& out, uint32_t c) {
    // The caller makes sure that c is no surrogate and not above 0x10FFFF. U+20AC takes the third
    // branch and gives the bytes E2 82 AC.
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | c >> 6);
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | c >> 12);
        out += char(0x80 | (c >> 6 & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | c >> 18);
        out += char(0x80 | (c >> 12 & 0x3F));
        out += char(0x80 | (c >> 6 & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// Appends the text as a compact dump quotes it; false when it is not valid UTF-8 (or
// holds a NUL), which a reader of the file would refuse.
bool putCompactString(std::string& out, std::string_view text) {
    // On failure out keeps the opening quote and whatever was copied before the bad byte, so the
    // caller has to discard the whole text.
    out += '"';
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* end = p + text.size();
    while (p < end) {
        unsigned char c = *p;
        if (c == 0) return false;
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            // A run of plain ASCII is appended in one piece; in most texts this is the only branch
            // taken.
            const unsigned char* q = p;
            while (q < end && *q >= 0x20 && *q < 0x80 && *q != '"' && *q != '\\') ++q;
            out.append(reinterpret_cast<const char*>(p), size_t(q - p));
            p = q;
            continue;
        }
        if (c < 0x80) {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char b[8];
                    snprintf(b, sizeof b, "\\u%04X", c);
                    out += b;
                } else {
                    out += char(c);
                }
            }
            ++p;
            continue;
        }
        // A multi-byte sequence: the shortest form of a scalar value only.
        int n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        // n is 0 for a stray continuation byte, for C0 and C1, which could start only overlong
        // forms, and for F5 and above. The length is checked before the following bytes are read.
        if (n == 0 || end - p < n) return false;
        // Keeps the payload bits of the first byte: the mask is 0x1F for two bytes, 0x0F for three
        // and 0x07 for four.
        uint32_t v = c & (0xFF >> (n + 1));
        for (int i = 1; i < n; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            v = v << 6 | (p[i] & 0x3F);
        }
        // Refuses overlong forms (E0 80 80 decodes to 0), surrogates, and values past the last
        // code point (F4 90 80 80 decodes to 0x110000). Two-byte overlong forms cannot get here,
        // as C2 is the lowest first byte accepted.
        if ((n == 3 && (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF))) || (n == 4 && (v < 0x10000 || v > 0x10FFFF)))
            return false;
        out.append(reinterpret_cast<const char*>(p), size_t(n));
        p += n;
    }
    out += '"';
    return true;
}

// Rewrites JSON text in the compact form, checking it as a reader would. Used for the
// members the providers append as text.
class Compactor {
public:
    // Keeps pointers into text and a reference to out, so both must outlive the object. Each
    // method reads at p_, appends to out_ and returns false at the first error, leaving out_
    // incomplete.
    Compactor(const std::string& text, std::string& out) : p_(text.data()), end_(text.data() + text.size()), out_(out) {}

    // The members of an object whose opening brace came before the text: ",\"a\": 1,...".
    bool members() {
        // Space is skipped before each test, so white space at the end is accepted. Every member
        // needs a comma before it, the first one too, since it follows the members already
        // written. An empty text is valid and adds nothing.
        while (space(), p_ < end_) {
            if (*p_++ != ',') return false;
            out_ += ',';
            if (!member()) return false;
        }
        return true;
    }

private:
    void space() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }
    bool member(int depth = 0) {
        space();
        if (!string()) return false;
        space();
        if (p_ == end_ || *p_++ != ':') return false;
        out_ += ':';
        return value(depth);
    }
    bool value(int depth) {
        space();
        // The depth limit bounds the recursion, so deeply nested text fails instead of using up
        // the stack: a value inside 33 brackets is refused.
        if (p_ == end_ || depth > 32) return false;
        if (*p_ == '{' || *p_ == '[') {
            const bool object = *p_ == '{';
            const char close = object ? '}' : ']';
            out_ += *p_++;
            space();
            // Empty containers are handled ahead of the loop, which demands an element each time
            // round. For the same reason a comma before the closing bracket is refused.
            if (p_ < end_ && *p_ == close) {
                out_ += *p_++;
                return true;
            }
            for (;;) {
                if (object ? !member(depth + 1) : !value(depth + 1)) return false;
                space();
                if (p_ == end_) return false;
                char c = *p_++;
                out_ += c;
                if (c == close) return true;
                if (c != ',') return false;
            }
        }
        if (*p_ == '"') return string();
        for (const char* word : {"true", "false", "null"}) {
            size_t n = strlen(word);
            // Only the letters are compared. In a word such as trueish the rest is left at p_, and
            // the caller refuses it because it expects a comma or a closing bracket.
            if (size_t(end_ - p_) >= n && memcmp(p_, word, n) == 0) {
                out_ += word;
                p_ += n;
                return true;
            }
        }
        return number();
    }
    bool number() {
        const char* start = p_;
        if (p_ < end_ && *p_ == '-') ++p_;
        if (p_ == end_ || !isdigit((unsigned char)*p_)) return false;
        // JSON allows no leading zeros: of 012 just the 0 is taken, and the caller then stumbles
        // over the 1.
        if (*p_ == '0') ++p_;
        else while (p_ < end_ && isdigit((unsigned char)*p_)) ++p_;
        bool real = false;
        if (p_ < end_ && *p_ == '.') {
            real = true;
            if (++p_ == end_ || !isdigit((unsigned char)*p_)) return false;
            while (p_ < end_ && isdigit((unsigned char)*p_)) ++p_;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            real = true;
            if (++p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ == end_ || !isdigit((unsigned char)*p_)) return false;
            while (p_ < end_ && isdigit((unsigned char)*p_)) ++p_;
        }
        std::string token(start, p_);
        // strtod and strtoll set errno on a range error but do not clear it on success.
        errno = 0;
        if (real) {
            double v = strtod(token.c_str(), nullptr);
            // ERANGE is also set for numbers too small to represent, which are accepted: 1e-400
            // becomes 0.0 while 1e400 is refused.
            if (errno == ERANGE && std::isinf(v)) return false;
            out_ += compactReal(v);
        } else {
            long long v = strtoll(token.c_str(), nullptr, 10);
            // Integers outside the range of long long are refused rather than cut to its limit.
            if (errno == ERANGE) return false;
            out_ += std::to_string(v);
        }
        return true;
    }
    bool string() {
        if (p_ == end_ || *p_ != '"') return false;
        ++p_;
        std::string text;
        for (;;) {
            if (p_ == end_) return false;
            unsigned char c = static_cast<unsigned char>(*p_++);
            if (c == '"') break;
            if (c < 0x20) return false;
            if (c != '\\') {
                text += char(c);
                continue;
            }
            if (p_ == end_) return false;
            switch (char e = *p_++) {
            case '"': case '\\': case '/': text += e; break;
            case 'b': text += '\b'; break;
            case 'f': text += '\f'; break;
            case 'n': text += '\n'; break;
            case 'r': text += '\r'; break;
            case 't': text += '\t'; break;
            case 'u': {
                int32_t v = hex4();
                if (v < 0) return false;
                if (v >= 0xD800 && v <= 0xDBFF) {
                    // A high surrogate has to be followed at once by an escaped low one.
                    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
                    p_ += 2;
                    int32_t low = hex4();
                    // hex4 returns -1 for bad digits, which this test refuses as well.
                    if (low < 0xDC00 || low > 0xDFFF) return false;
                    // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
                    // 0x1F600.
                    v = 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00);
                } else if (v >= 0xDC00 && v <= 0xDFFF) {
                    return false;
                }
                if (v == 0) return false;
                putUtf8(text, uint32_t(v));
                break;
            }
            default: return false;
            }
        }
        return putCompactString(out_, text);
    }
    // Four hex digits give at most 0xFFFF, so -1 cannot be mistaken for a value.
    int32_t hex4() {
        if (end_ - p_ < 4) return -1;
        int32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            char c = *p_++;
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0) return -1;
            v = v << 4 | d;
        }
        return v;
    }

    const char* p_;
    const char* end_;
    std::string& out_;
};

// One member of the status file: its key, the text between key and value and after the
// value as the file has always spaced them, and its value.
struct StatusMember {
    // Selects the field in use: number for Int, real with realFormat for Real, text for Text.
    enum Kind { Int, Real, Text } kind;
    const char* key;
    const char* colon;  // ": " or " : "
    const char* after;  // "," and the like; "" for the last
    long long number = 0;
    double real = 0;
    const char* realFormat = nullptr;  // as the file writes it ("%.4f")
    // Has to end in a NUL behind its last character, because json_statusTextFrom passes data() on
    // as a C string.
    std::string_view text;  // the inputs' own text, which outlives the list
};

// The one list behind both status texts, which keeps their order and values alike. The texts are
// views into in, so in has to outlive the result.
std::vector<StatusMember> statusMembers(const JsonStatusInputs& in) {
    using M = StatusMember;
    std::vector<M> m;
    // Enough for the 31 members added below without moving the list.
    m.reserve(32);
    auto i = [&](const char* key, const char* colon, const char* after, long long v) {
        m.push_back(M{M::Int, key, colon, after, v, 0, nullptr, {}});
    };
    auto r = [&](const char* key, const char* colon, const char* after, double v, const char* format) {
        m.push_back(M{M::Real, key, colon, after, 0, v, format, {}});
    };
    // A real that is not finite is left out: JSON has no spelling for it.
    auto rw = [&](const char* key, const char* colon, const char* after, double v, const char* format) {
        if (json_numberWritable(v)) r(key, colon, after, v, format);
    };
    // Up to a NUL, as the file's writer takes a text.
    auto t = [&](const char* key, const char* colon, const char* after, const std::string& v) {
        m.push_back(M{M::Text, key, colon, after, 0, 0, nullptr, std::string_view(v.c_str())});
    };
    i("skyvane", " : ", ",", 1);
    i("vhf", ": ", ",", in.vhf_running);
    i("mlat", ": ", ",", in.mlat_running);
    i("acars", ": ", ",", in.acars_running);
    t("vhf_mode", ": ", ",", in.vhf_mode);
    t("vhf_freqs", ": ", ",", in.vhf_freqs);
    rw("vhf_gain", ": ", ",", in.vhf_gain, "%.1f");
    i("vhf_squelch", ": ", ",", in.vhf_squelch);
    i("vhf_correction", ": ", ",", in.vhf_correction);
    i("vhf_afc", ": ", ",", in.vhf_afc);
    i("vhf_autostart", ": ", ",", in.vhf_autostart);
    i("mlat_autostart", ": ", ",", in.mlat_autostart);
    t("ip", ": ", ",", in.ip);
    t("mac", ": ", ",", in.mac);
    rw("lat", ": ", ",", in.lat, "%.4f");
    rw("lon", ": ", ",", in.lon, "%.4f");
    i("alt", ": ", ",", in.alt);
    t("start_datetime", ": ", ",", in.start_datetime);
    t("sn", ": ", ",", in.sn);
    // Board temperatures and satellite figures: nothing here measures them, and readers
    // of the file expect the members.
    r("pmu_temp", " : ", ", ", 0.0, "%.2f");
    r("cpu_temp", " : ", ", ", 0.0, "%.2f");
    r("pmu_temp_max", " : ", ", ", 0.0, "%.2f");
    r("cpu_temp_max", " : ", ", ", 0.0, "%.2f");
    i("gps_fixed", " : ", " ,", 0);
    i("gps_fix_mode", " : ", ", ", 0);
    i("sats_visible", " : ", ", ", 0);
    i("sats_used", " : ", ", ", 0);
    i("connected", ": ", ",", in.connected);
    m.push_back(M{M::Text, "version", ": ", ", ", 0, 0, nullptr, SKYVANE_VERSION});
    m.push_back(M{M::Text, "build_date", ": ", ", ", 0, 0, nullptr, SKYVANE_BUILD_TEXT});
    // Has to stay last and be added unconditionally: its empty after ends the list without a
    // comma. Text from the providers follows it and brings its own comma.
    i("dump978", ": ", "", in.dump978_running);
    return m;
}

std::string formatReal(const char* format, double v) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    char buf[64];
    int n = snprintf(buf, sizeof buf, format, v);
    // Most values fit into 64 bytes. One such as 1e300 with %.4f needs 306 characters and is
    // printed a second time into a string of exactly that length.
    if (n >= 0 && size_t(n) < sizeof buf) return std::string(buf, size_t(n));
    std::string out(n > 0 ? size_t(n) : 0, '\0');
    if (n > 0) snprintf(out.data(), out.size() + 1, format, v);
#pragma GCC diagnostic pop
    return out;
}

// The compact form of a real the file writes with "%.Nf". When "%.10g" would print its
// digits as they are (at most 10 significant ones, no exponent), that is those digits
// without the trailing zeros; anything else is read back and printed again.
std::string compactFixed(const std::string& fixed) {
    // Traced: 52.3000 splits into 52 and 3 and gives 52.3, 118.0000 gives 118.0, and -0.0000 gives
    // -0.0 with its sign kept.
    const size_t sign = fixed[0] == '-' ? 1 : 0;
    const size_t dot = fixed.find('.');
    if (dot != std::string::npos && dot > sign) {
        std::string_view whole(fixed.data() + sign, dot - sign), frac(fixed.data() + dot + 1, fixed.size() - dot - 1);
        while (!frac.empty() && frac.back() == '0') frac.remove_suffix(1);
        const std::string_view minus(fixed.data(), sign);
        bool plain;
        if (whole == "0") {
            if (frac.empty()) return std::string(minus) + "0.0";
            size_t zeros = frac.find_first_not_of('0');
            // %g changes to an exponent below 0.0001, which has three zeros behind the dot; four
            // zeros therefore go the long way. Zeros before the first other digit do not count as
            // significant.
            plain = zeros <= 3 && frac.size() - zeros <= 10;
        } else {
            plain = whole[0] != '0' && whole.size() + frac.size() <= 10;
        }
        if (plain) return std::string(minus).append(whole).append(".").append(frac.empty() ? "0" : frac);
    }
    // Also reached when the text has no dot, as with a decimal comma from the locale; strtod reads
    // that back under the same locale.
    return compactReal(strtod(fixed.c_str(), nullptr));
}

}  // namespace

std::string json_statusTextFrom(const JsonStatusInputs& in) {
    // Texts from the configuration are escaped so that a quote in a frequency list or
    // serial cannot break the file.
    std::string out = "{";
    // The members carry their own separators in after, so nothing is added between them here.
    for (const StatusMember& m : statusMembers(in)) {
        out += '"';
        out += m.key;
        out += '"';
        out += m.colon;
        switch (m.kind) {
        case StatusMember::Int: out += std::to_string(m.number); break;
        case StatusMember::Real: out += formatReal(m.realFormat, m.real); break;
        case StatusMember::Text:
            out += '"';
            appendJsonEscaped(out, m.text.data());  // ends at a NUL: taken from c_str()
            out += '"';
            break;
        }
        out += m.after;
    }
    // extra goes in unchecked, as it stands: it must be empty or consist of complete members, each
    // with a comma before it.
    return out + in.extra + "}\n";
}

// Gives nullopt when a text is not valid UTF-8 or the providers' text does not parse. Reals pass
// through the file's format first: a latitude of 52.30004 is 52.3000 in the file and so 52.3 here,
// not 52.30004.
std::optional<std::string> json_statusPageTextFrom(const JsonStatusInputs& in) {
    std::string out = "{";
    for (const StatusMember& m : statusMembers(in)) {
        // The page copy goes without the mac and ip members of the list, which the file does hold.
        if (strcmp(m.key, "mac") == 0 || strcmp(m.key, "ip") == 0) continue;
        // Tests the text and not the position in the list, as skipped members must not leave a
        // comma behind.
        if (out.size() > 1) out += ',';
        out += '"';
        out += m.key;
        out += "\":";
        switch (m.kind) {
        case StatusMember::Int: out += std::to_string(m.number); break;
        // What a reader gets back from the file's digits.
        case StatusMember::Real: out += compactFixed(formatReal(m.realFormat, m.real)); break;
        case StatusMember::Text:
            // The file's text stops at a NUL, as its writer does.
            if (!putCompactString(out, m.text)) return std::nullopt;
            break;
        }
    }
    // Appends the providers' members to out in compact form and checks them on the way.
    if (!Compactor(in.extra, out).members()) return std::nullopt;
    return out + "}\n";
}

std::string json_statusText(const char*) { return json_statusTextFrom(json_statusInputs()); }

std::string json_receiverText(const char*, int historyCount) {
    const ModesSettings& ms = modesSettings();
    char buf[256];
    char* end = buf + sizeof buf;
    char* p = text_append(buf, end, "{ \"version\" : \"%s\", \"refresh\" : %.0f, \"history\" : %d", SKYVANE_VERSION,
                          static_cast<double>(JSON_REFRESH_MS), historyCount);
    // A station at exactly 0, 0 counts as not set, and both members are then missing. Two decimals
    // give the place to about a kilometre.
    if ((ms.station_lat != 0 || ms.station_lon != 0) && json_numberWritable(ms.station_lat) &&
        json_numberWritable(ms.station_lon))
        p = text_append(p, end, ", \"lat\" : %.2f, \"lon\" : %.2f", ms.station_lat, ms.station_lon);
    p = text_append(p, end, " }\n");
    return std::string(buf, p < end ? p : end);
}

// The slots are filled from 0 upwards, so a filled last slot means the ring has gone round and
// every slot counts. Until then nextIndex is the number filled: with 5 filled it is 5.
int json_historyCount(const JsonHistoryRing& ring, int nextIndex) {
    return ring[JSON_HISTORY_SLOTS - 1].has_value() ? JSON_HISTORY_SLOTS : nextIndex;
}

// Takes the number between the last underscore and .json, so a path ending in _7.json gives slot
// 7. A missing number, other text behind it, a number outside the ring or a slot not yet filled
// gives an empty string.
std::string json_historyText(const char* requestPath, const JsonHistoryRing& ring) {
    const char* us = strrchr(requestPath, '_');
    if (!us) return {};
    char* endp = nullptr;
    long n = strtol(us + 1, &endp, 10);
    if (endp == us + 1 || strcmp(endp, ".json") != 0 || n < 0 || n >= JSON_HISTORY_SLOTS) return {};
    const auto& slot = ring[static_cast<size_t>(n)];
    return slot ? *slot : std::string();
}
