#include "net/json_state.h"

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
#include <vector>

#include "config/config.h"
#include "modes/decode.h"
#include "modes/stats.h"
#include "modes/track.h"
#include "net/net_util.h"
#include "net/text_put.h"
#include "skyvane_build.h"

namespace {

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
    explicit TextBuf(size_t initial) : buf_(initial) {}
    char* begin() { return buf_.data(); }
    char* end() { return buf_.data() + buf_.size(); }
    void grow() { buf_.resize(buf_.size() * 2); }
    size_t size() const { return buf_.size(); }

private:
    std::vector<char> buf_;
};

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

std::string jsonEscaped(const std::string& s) {
    std::string out;
    appendJsonEscaped(out, s.c_str());
    return out;
}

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
    auto d = [](int v) { return v; };           // the %d members
    auto u = [](unsigned v) { return v; };      // the %u members
    p = text_putStr(p, end, (a.addr & MODES_NON_ICAO_ADDRESS) ? "\n    {\"hex\":\"~" : "\n    {\"hex\":\"");
    p = text_putStr(text_putHex(p, end, a.addr & 0xFFFFFFu, 6), end, "\"");
    if (a.addrtype != modes::ADDR_ADSB_ICAO) p = text_putMember(p, end, ",\"type\":", addrTypeJson(a.addrtype));
    if (valid(a.callsign_valid)) {
        std::string cs;
        appendJsonEscaped(cs, a.callsign);
        p = text_putMember(p, end, ",\"flight\":", cs.c_str());
    }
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
    if (valid(a.squawk_valid)) p = text_putStr(text_putHex(text_putStr(p, end, ",\"squawk\":\""), end, a.squawk, 4), end, "\"");
    if (valid(a.emergency_valid)) p = text_putMember(p, end, ",\"emergency\":", emergencyJson(a.emergency));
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
            if (!(a.nav_modes & m.bit)) continue;
            p = text_putMember(p, end, first ? "" : ",", m.name);
            first = false;
        }
        p = text_putStr(p, end, "]");
    }
    // A position is written whole or not at all.
    if (valid(a.position_valid) && json_numberWritable(a.lat) && json_numberWritable(a.lon)) {
        char* latAt = p + 7;  // behind ,"lat":
        p = text_putMember(p, end, ",\"lat\":", a.lat, 6);
        char* lonAt = p + 7;
        p = text_putMember(p, end, ",\"lon\":", a.lon, 6);
        if (pos && p < end) {
            // Read back from the digits, so the page sees what a reader of the file sees.
            std::from_chars(latAt, lonAt - 7, pos->first);
            std::from_chars(lonAt, p, pos->second);
        }
        p = text_putMember(p, end, ",\"nic\":", u(a.pos_nic));
        p = text_putMember(p, end, ",\"rc\":", u(a.pos_rc));
        p = text_putMember(p, end, ",\"seen_pos\":",
                           (static_cast<double>(now) - static_cast<double>(a.position_valid.updated)) / 1000.0, 1);
    }
    if (a.adsb_version >= 0) p = text_putMember(p, end, ",\"version\":", d(a.adsb_version));
    if (valid(a.nic_baro_valid)) p = text_putMember(p, end, ",\"nic_baro\":", u(a.nic_baro));
    if (valid(a.nac_p_valid)) p = text_putMember(p, end, ",\"nac_p\":", u(a.nac_p));
    if (valid(a.nac_v_valid)) p = text_putMember(p, end, ",\"nac_v\":", u(a.nac_v));
    if (valid(a.sil_valid)) p = text_putMember(p, end, ",\"sil\":", u(a.sil));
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

    p = text_putStr(p, end, ",\"mlat\":");
    p = json_sourceList(p, end, &a, DS_MLAT);
    p = text_putStr(p, end, ",\"tisb\":");
    p = json_sourceList(p, end, &a, DS_TISB);

    double sum = 0;
    for (double s : a.signal_level) sum += s;
    p = text_putMember(p, end, ",\"messages\":", static_cast<long>(a.messages));
    p = text_putMember(p, end, ",\"seen\":", (static_cast<double>(now) - static_cast<double>(a.seen)) / 1000.0, 1);
    p = text_putMember(p, end, ",\"rssi\":", 10 * log10((sum + 0.00001) / 8), 1);
    return text_putStr(p, end, "}");
}

struct StatusProviders {
    std::mutex mu;
    std::vector<JsonStatusProvider> list;
};

StatusProviders& statusProviders() {
    static StatusProviders s;
    return s;
}

double cpuMs(const StatsCpuTime& t) {
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

char* appendAccepted(char* p, char* end, const uint32_t* counts, int dumpFix) {
    int last = dumpFix < 0 ? 0 : (dumpFix > 2 ? 2 : dumpFix);
    p = text_append(p, end, ",\"accepted\":[%u", counts[0]);
    for (int i = 1; i <= last; ++i) p = text_append(p, end, ",%u", counts[i]);
    return text_append(p, end, "]");
}

char* appendStatsBlock(char* p, char* end, const char* name, const ReceiverStats& s, const JsonStatsOptions& opt) {
    p = text_append(p, end, "\"%s\":{\"start\":%.1f,\"end\":%.1f", name, static_cast<double>(s.start) / 1000.0,
                    static_cast<double>(s.end) / 1000.0);
    if (opt.net_only == 0) {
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
    p = text_append(p, end, ",\"messages_by_df\":[%u", s.messages_by_df[0]);
    for (int i = 1; i < 32; ++i) p = text_append(p, end, ",%u", s.messages_by_df[i]);
    return text_append(p, end, "]}");
}

}  // namespace

bool json_numberWritable(double v) { return std::isfinite(v); }

char* json_appendNumber(char* p, char* end, const char* format, double v) {
    if (!json_numberWritable(v)) return p;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    return text_append(p, end, format, v);
#pragma GCC diagnostic pop
}

std::string json_numberMember(const char* format, double v) {
    char buf[128];
    char* end = json_appendNumber(buf, buf + sizeof buf, format, v);
    return std::string(buf, end < buf + sizeof buf ? end : buf + sizeof buf);
}

namespace {
JsonPublishHook& publishHook() {
    static JsonPublishHook hook;
    return hook;
}

bool writeStateFile(const std::string& dir, const char* file,
                    const std::function<std::string(const char* path, JsonAircraftSummary* summary)>& builder,
                    bool withSummary) {
    if (dir.empty()) return false;
    std::string tmp = dir + "/" + file + ".XXXXXX";
    std::string finalPath = dir + "/" + file;
    int fd = mkstemp(tmp.data());
    if (fd < 0) {
        warn_rateLimited("failed to create %s (while updating %s/%s): %s", tmp.c_str(), dir.c_str(), file,
                         strerror(errno));
        return false;
    }
    fchmod(fd, 0644 & ~processUmask());
    std::string path = std::string("/data/") + file;
    JsonAircraftSummary summary;
    auto shared = std::make_shared<const std::string>(builder(path.c_str(), withSummary ? &summary : nullptr));
    const std::string& text = *shared;
    if (publishHook()) publishHook()(file, shared, withSummary ? &summary : nullptr);
    ssize_t n = ::write(fd, text.data(), text.size());
    int writeErr = n < 0 ? errno : (static_cast<size_t>(n) != text.size() ? ENOSPC : 0);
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

void json_setPublishHook(JsonPublishHook hook) { publishHook() = std::move(hook); }

bool json_writeFile(const std::string& dir, const char* file, const JsonBuilder& builder) {
    return writeStateFile(
        dir, file, [&builder](const char* path, JsonAircraftSummary*) { return builder(path); }, false);
}

bool json_writeAircraftFile(const std::string& dir, uint64_t now) {
    return writeStateFile(
        dir, "skyvane_aircraft.json",
        [now](const char*, JsonAircraftSummary* summary) { return json_aircraftTextAt(now, summary); }, true);
}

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
        if (f.v->source != source) continue;
        p = text_putMember(p, end, any ? "," : "", f.name);
        any = true;
    }
    return text_putStr(p, end, "]");
}

char* json_aircraftObject(char* p, char* end, const Aircraft& a, uint64_t now) {
    return appendAircraft(p, end, a, now);
}

std::string json_aircraftTextAt(uint64_t now, JsonAircraftSummary* summary) {
    track_setNow(now);
    uint32_t messages;
    {
        auto lk = statsLock();
        const StatsRecords& rec = statsRecords();
        messages = rec.stats_current.messages_total + rec.stats_alltime.messages_total;
    }
    // One buffer per thread, kept at the size the list last needed: regrowing it from
    // 32 KB every second meant fresh pages and copies of a few hundred KB each time.
    thread_local TextBuf buf(32768);
    char* p = text_putFixed(text_putStr(buf.begin(), buf.end(), "{ \"now\" : "), buf.end(),
                            static_cast<double>(now) / 1000.0, 1);
    p = text_putStr(text_putInt(text_putStr(p, buf.end(), ",\n  \"messages\" : "), buf.end(), messages), buf.end(),
                    ",\n  \"aircraft\" : [");
    {
        TrackReadGuard guard;
        bool first = true;
        for (const Aircraft* a = track_head(); a; a = a->next) {
            if (!a->reliable) continue;
            std::pair<double, double> pos{NAN, NAN};
            for (;;) {
                char* start = p;
                char* q = first ? start : text_putStr(start, buf.end(), ",");
                q = appendAircraft(q, buf.end(), *a, now, summary ? &pos : nullptr);
                if (q < buf.end() - 10) {
                    p = q;
                    break;
                }
                // Too close to the end: double the buffer and write this object again.
                size_t off = static_cast<size_t>(start - buf.begin());
                buf.grow();
                p = buf.begin() + off;
            }
            first = false;
            if (summary) {
                summary->total++;
                if (!std::isnan(pos.first)) summary->positions.push_back(pos);
            }
        }
    }
    for (;;) {
        char* q = text_putStr(p, buf.end(), "\n  ]\n}\n");
        if (q < buf.end()) return std::string(buf.begin(), q);
        size_t off = static_cast<size_t>(p - buf.begin());
        buf.grow();
        p = buf.begin() + off;
    }
}

std::string json_aircraftText(const char*) { return json_aircraftTextAt(time_nowMs()); }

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
        size = static_cast<size_t>(p - buf.data()) + 50;
    }
}

std::string json_statsText(const char*) {
    const FeederConfig& cfg = feeder_config();
    JsonStatsOptions opt;
    opt.net_only = cfg.source_mode != 0 ? 1 : 0;
    opt.dump_fix = cfg.dump_fix;
    StatsRecords rec = statsSnapshot();
    return json_statsTextFrom(rec, opt);
}

void json_addStatusProvider(JsonStatusProvider provider) {
    std::lock_guard<std::mutex> lk(statusProviders().mu);
    statusProviders().list.push_back(std::move(provider));
}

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
        list = statusProviders().list;
    }
    for (auto& f : list) f(in);
    return in;
}

std::string json_statusTextFrom(const JsonStatusInputs& in) {
    const char* format =
        "{\"skyvane\" : 1,\"vhf\": %d,\"mlat\": %d,\"acars\": %d,\"vhf_mode\": \"%s\",\"vhf_freqs\": \"%s\","
        "%s\"vhf_squelch\": %d,\"vhf_correction\": %d,\"vhf_afc\": %d,\"vhf_autostart\": %d,"
        "\"mlat_autostart\": %d,\"ip\": \"%s\",\"mac\": \"%s\",%s%s\"alt\": %d,"
        "\"start_datetime\": \"%s\",\"sn\": \"%s\",\"pmu_temp\" : %.2f, \"cpu_temp\" : %.2f, \"pmu_temp_max\" : %.2f, "
        "\"cpu_temp_max\" : %.2f, \"gps_fixed\" : %d ,\"gps_fix_mode\" : %d, \"sats_visible\" : %d, "
        "\"sats_used\" : %d, \"connected\": %d,\"version\": \"%s\", \"build_date\": \"%s\", \"dump978\": %d%s}\n";
    // Texts from the configuration are escaped so that a quote in a frequency list or
    // serial cannot break the file.
    const std::string gain = json_numberMember("\"vhf_gain\": %.1f,", in.vhf_gain),
                      lat = json_numberMember("\"lat\": %.4f,", in.lat), lon = json_numberMember("\"lon\": %.4f,", in.lon);
    std::string mode = jsonEscaped(in.vhf_mode), freqs = jsonEscaped(in.vhf_freqs), ip = jsonEscaped(in.ip),
                mac = jsonEscaped(in.mac), start = jsonEscaped(in.start_datetime), sn = jsonEscaped(in.sn);
    // Sized to fit: a long frequency list is never cut.
    std::vector<char> buf(1024);
    for (;;) {
        int n = snprintf(buf.data(), buf.size(), format, in.vhf_running, in.mlat_running, in.acars_running,
                         mode.c_str(), freqs.c_str(), gain.c_str(), in.vhf_squelch, in.vhf_correction, in.vhf_afc,
                         in.vhf_autostart, in.mlat_autostart, ip.c_str(), mac.c_str(), lat.c_str(), lon.c_str(), in.alt,
                         start.c_str(), sn.c_str(), 0.0, 0.0, 0.0, 0.0, 0, 0, 0, 0, in.connected, SKYVANE_VERSION,
                         SKYVANE_BUILD_TEXT, in.dump978_running, in.extra.c_str());
        if (n < 0) return {};
        if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
        buf.resize(static_cast<size_t>(n) + 1);
    }
}

std::string json_statusText(const char*) { return json_statusTextFrom(json_statusInputs()); }

std::string json_receiverText(const char*, int historyCount) {
    const ModesSettings& ms = modesSettings();
    char buf[256];
    char* end = buf + sizeof buf;
    char* p = text_append(buf, end, "{ \"version\" : \"%s\", \"refresh\" : %.0f, \"history\" : %d", SKYVANE_VERSION,
                          static_cast<double>(JSON_REFRESH_MS), historyCount);
    if ((ms.station_lat != 0 || ms.station_lon != 0) && json_numberWritable(ms.station_lat) &&
        json_numberWritable(ms.station_lon))
        p = text_append(p, end, ", \"lat\" : %.2f, \"lon\" : %.2f", ms.station_lat, ms.station_lon);
    p = text_append(p, end, " }\n");
    return std::string(buf, p < end ? p : end);
}

int json_historyCount(const JsonHistoryRing& ring, int nextIndex) {
    return ring[JSON_HISTORY_SLOTS - 1].has_value() ? JSON_HISTORY_SLOTS : nextIndex;
}

std::string json_historyText(const char* requestPath, const JsonHistoryRing& ring) {
    const char* us = strrchr(requestPath, '_');
    if (!us) return {};
    char* endp = nullptr;
    long n = strtol(us + 1, &endp, 10);
    if (endp == us + 1 || strcmp(endp, ".json") != 0 || n < 0 || n >= JSON_HISTORY_SLOTS) return {};
    const auto& slot = ring[static_cast<size_t>(n)];
    return slot ? *slot : std::string();
}
