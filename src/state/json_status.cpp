// The statistics ("skyvane_stats.json"), status ("skyvane_status.json", and the page's
// copy of it) and receiver ("skyvane_receiver.json") texts.
#include "state/json_state.h"

#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "modes/decode.h"
#include "modes/stats.h"
#include "state/json_internal.h"
#include "state/text_put.h"
#include "util/net_util.h"
#include "skyvane_build.h"

using jsonstate::appendJsonEscaped;
using jsonstate::compactFixed;
using jsonstate::compactMembers;
using jsonstate::putCompactString;

namespace {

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

namespace {

// One member of the status file: its key, the text between key and value and after the
// value as the file has always spaced them, and its value.
struct StatusMember {
    enum Kind { Int, Real, Text } kind;
    const char* key;
    const char* colon;  // ": " or " : "
    const char* after;  // "," and the like; "" for the last
    long long number = 0;
    double real = 0;
    int precision = 0;      // as the file writes it: "%.4f" is 4
    std::string_view text;  // the inputs' own text, which outlives the list
};

std::vector<StatusMember> statusMembers(const JsonStatusInputs& in) {
    using M = StatusMember;
    std::vector<M> m;
    m.reserve(32);
    auto i = [&](const char* key, const char* colon, const char* after, long long v) {
        m.push_back(M{M::Int, key, colon, after, v, 0, 0, {}});
    };
    auto r = [&](const char* key, const char* colon, const char* after, double v, int precision) {
        m.push_back(M{M::Real, key, colon, after, 0, v, precision, {}});
    };
    // A real that is not finite is left out: JSON has no spelling for it.
    auto rw = [&](const char* key, const char* colon, const char* after, double v, int precision) {
        if (json_numberWritable(v)) r(key, colon, after, v, precision);
    };
    // Up to a NUL, as the file's writer takes a text.
    auto t = [&](const char* key, const char* colon, const char* after, const std::string& v) {
        m.push_back(M{M::Text, key, colon, after, 0, 0, 0, std::string_view(v.c_str())});
    };
    i("skyvane", " : ", ",", 1);
    i("vhf", ": ", ",", in.vhf_running);
    i("mlat", ": ", ",", in.mlat_running);
    i("acars", ": ", ",", in.acars_running);
    t("vhf_mode", ": ", ",", in.vhf_mode);
    t("vhf_freqs", ": ", ",", in.vhf_freqs);
    rw("vhf_gain", ": ", ",", in.vhf_gain, 1);
    i("vhf_squelch", ": ", ",", in.vhf_squelch);
    i("vhf_correction", ": ", ",", in.vhf_correction);
    i("vhf_afc", ": ", ",", in.vhf_afc);
    i("vhf_autostart", ": ", ",", in.vhf_autostart);
    i("mlat_autostart", ": ", ",", in.mlat_autostart);
    t("ip", ": ", ",", in.ip);
    t("mac", ": ", ",", in.mac);
    rw("lat", ": ", ",", in.lat, 4);
    rw("lon", ": ", ",", in.lon, 4);
    i("alt", ": ", ",", in.alt);
    t("start_datetime", ": ", ",", in.start_datetime);
    t("sn", ": ", ",", in.sn);
    // Board temperatures and satellite figures: nothing here measures them, and readers
    // of the file expect the members.
    r("pmu_temp", " : ", ", ", 0.0, 2);
    r("cpu_temp", " : ", ", ", 0.0, 2);
    r("pmu_temp_max", " : ", ", ", 0.0, 2);
    r("cpu_temp_max", " : ", ", ", 0.0, 2);
    i("gps_fixed", " : ", " ,", 0);
    i("gps_fix_mode", " : ", ", ", 0);
    i("sats_visible", " : ", ", ", 0);
    i("sats_used", " : ", ", ", 0);
    i("connected", ": ", ",", in.connected);
    m.push_back(M{M::Text, "version", ": ", ", ", 0, 0, 0, SKYVANE_VERSION});
    m.push_back(M{M::Text, "build_date", ": ", ", ", 0, 0, 0, SKYVANE_BUILD_TEXT});
    i("dump978", ": ", "", in.dump978_running);
    return m;
}

// As "%.Nf" writes it (text_putFixed gives printf's bytes without its cost).
std::string formatReal(int precision, double v) {
    char buf[64];
    char* end = text_putFixed(buf, buf + sizeof buf, v, precision);
    if (end <= buf + sizeof buf) return std::string(buf, end);
    std::string out(static_cast<size_t>(end - buf), '\0');
    text_putFixed(out.data(), out.data() + out.size(), v, precision);
    return out;
}

}  // namespace

std::string json_statusTextFrom(const JsonStatusInputs& in) {
    // Texts from the configuration are escaped so that a quote in a frequency list or
    // serial cannot break the file.
    std::string out = "{";
    for (const StatusMember& m : statusMembers(in)) {
        out += '"';
        out += m.key;
        out += '"';
        out += m.colon;
        switch (m.kind) {
        case StatusMember::Int: out += std::to_string(m.number); break;
        case StatusMember::Real: out += formatReal(m.precision, m.real); break;
        case StatusMember::Text:
            out += '"';
            appendJsonEscaped(out, m.text.data());  // ends at a NUL: taken from c_str()
            out += '"';
            break;
        }
        out += m.after;
    }
    return out + in.extra + "}\n";
}

std::optional<std::string> json_statusPageTextFrom(const JsonStatusInputs& in) {
    std::string out = "{";
    for (const StatusMember& m : statusMembers(in)) {
        if (strcmp(m.key, "mac") == 0 || strcmp(m.key, "ip") == 0) continue;
        if (out.size() > 1) out += ',';
        out += '"';
        out += m.key;
        out += "\":";
        switch (m.kind) {
        case StatusMember::Int: out += std::to_string(m.number); break;
        // What a reader gets back from the file's digits.
        case StatusMember::Real: out += compactFixed(formatReal(m.precision, m.real)); break;
        case StatusMember::Text:
            // The file's text stops at a NUL, as its writer does.
            if (!putCompactString(out, m.text)) return std::nullopt;
            break;
        }
    }
    if (!compactMembers(in.extra, out)) return std::nullopt;
    return out + "}\n";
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
