/*
 * Gathers the daemon's figures and renders them in the text exposition format that metric scrapers
 * read. web_collectMetrics fills a MetricsInputs from the statistics snapshot, the link, the
 * upload queue, two published JSON texts and /proc; web_metricsText then formats that struct
 * without consulting those sources again. Several figures can be unknown, which the struct shows
 * by a flag, an empty value or a negative number, and their families are then left out instead of
 * being reported as 0. Process figures are split likewise: web_readProcess reads the files and
 * web_parseProcess works on their text alone.
 */
#include "web/web_metrics.h"

#include <dirent.h>
#include <jansson.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include "select/flight_queue.h"
#include "link/link.h"
#include "link/link_health.h"
#include "util/station_hints.h"
#include "util/admit.h"
#include "web/web_state.h"
#include "skyvane_build.h"

namespace {

// Declared apart from its definition to carry the format attribute, which lets the compiler check
// the arguments against the format; GCC doesn't accept the attribute in this position on a
// definition.
void add(std::string& out, const char* f, ...) __attribute__((format(printf, 2, 3)));
void add(std::string& out, const char* f, ...) {
    // Longer text is cut to 511 characters. A cut line would lose its newline and run into the
    // next one, so the text of a call, label values and help included, has to fit.
    char buf[512];
    va_list ap;
    va_start(ap, f);
    int n = vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    if (n > 0) out.append(buf, size_t(n) < sizeof buf ? size_t(n) : sizeof buf - 1);
}

// Writes the two header lines of a metric. The format wants them once and ahead of the samples, so
// a caller adds the samples of the same name right after this call.
void family(std::string& out, const char* name, const char* type, const char* help) {
    add(out, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

// A label value escaped as the exposition format asks.
std::string label(const std::string& v) {
    // A backslash or quote gets a backslash in front, and a line break becomes a backslash and the
    // letter n, since a raw one would end the sample line.
    std::string o;
    for (char c : v) {
        if (c == '\\' || c == '"') o += '\\';
        if (c == '\n') {
            o += "\\n";
            continue;
        }
        o += c;
    }
    return o;
}

// Reads to end of file rather than by size, because files in /proc report a size of 0. A file that
// can't be opened gives an empty text, which web_parseProcess turns into nullopt.
std::string readAll(const char* path) {
    std::ifstream f(path);
    std::ostringstream o;
    o << f.rdbuf();
    return o.str();
}

// A missing key, a value that is not a number and a null obj all give def, so callers pick a def
// that their later test recognises as absent.
double numberIn(json_t* obj, const char* key, double def) {
    json_t* v = json_object_get(obj, key);
    return json_is_number(v) ? json_number_value(v) : def;
}

}  // namespace

std::optional<ProcessFigures> web_parseProcess(const std::string& self, const std::string& procStat, long ticks,
                                               long pageSize) {
    // The command name may hold spaces and parentheses: the fields start after the last ')'.
    size_t close = self.rfind(')');
    // ticks and pageSize come from sysconf, which returns -1 on failure, and ticks is a divisor
    // below.
    if (close == std::string::npos || ticks <= 0 || pageSize <= 0) return std::nullopt;
    std::istringstream in(self.substr(close + 1));
    std::vector<std::string> f;  // f[0] is field 3 (state)
    for (std::string w; in >> w;) f.push_back(w);
    // utime 14, stime 15, starttime 22, vsize 23, rss 24 (1-based, as proc(5) counts).
    if (f.size() < 22) return std::nullopt;
    // Turns a proc(5) field number into an index: field 3 is f[0] and field 24 is f[21], the last
    // element that the size check above guarantees.
    auto field = [&](int n) { return std::strtod(f[size_t(n - 3)].c_str(), nullptr); };
    // The leading newline ties the match to the start of a line. A text that begins with btime has
    // no newline before it and is handled by the next test.
    size_t bt = procStat.find("\nbtime ");
    if (procStat.rfind("btime ", 0) == 0) bt = 0;
    else if (bt != std::string::npos) bt += 1;
    if (bt == std::string::npos) return std::nullopt;
    // Skips the six characters of the word and its space; bt points at the b in both cases.
    double btime = std::strtod(procStat.c_str() + bt + 6, nullptr);
    if (btime <= 0) return std::nullopt;
    ProcessFigures p;
    // Times are counted in clock ticks: with 100 ticks per second, 250 user and 50 system ticks
    // make 3 seconds.
    p.cpuSeconds = (field(14) + field(15)) / double(ticks);
    // Field 22 counts ticks from boot to the start of the process, so adding the boot time gives
    // seconds since the epoch.
    p.startTimeS = btime + field(22) / double(ticks);
    p.virtualBytes = field(23);
    // The resident size is in pages, unlike the virtual size, which is already in bytes: 1000
    // pages of 4096 bytes make 4096000.
    p.residentBytes = field(24) * double(pageSize);
    return p;
}

std::optional<ProcessFigures> web_readProcess() {
    std::optional<ProcessFigures> p =
        web_parseProcess(readAll("/proc/self/stat"), readAll("/proc/stat"), sysconf(_SC_CLK_TCK), sysconf(_SC_PAGESIZE));
    if (!p) return p;
    // If the directory can't be opened, openFds keeps its initial value and the other figures are
    // still returned.
    if (DIR* d = opendir("/proc/self/fd")) {
        int n = 0;
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
        p->openFds = n - 1;  // not the one this count holds open
    }
    rlimit rl{};
    // -1 stands for no limit, since RLIM_INFINITY written as a number would look like a real one.
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) p->maxFds = rl.rlim_cur == RLIM_INFINITY ? -1 : double(rl.rlim_cur);
    return p;
}

// Sorts the caller's vector in place. The result has either no elements or exactly four, and
// web_metricsText relies on that to decide whether to write the signal family.
std::vector<double> web_quantiles(std::vector<double>& v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    // Takes the nearest element without interpolating. Of 11 values, the indices are 1, 5 and 9;
    // of 5 values, 0.4, 2 and 3.6 round to 0, 2 and 4.
    auto at = [&](double q) { return v[size_t(std::lround(q * double(v.size() - 1)))]; };
    return {at(0.1), at(0.5), at(0.9), v.back()};
}

std::string web_metricsText(const MetricsInputs& in) {
    const ReceiverStats& t = in.total;
    std::string o;
    o.reserve(4096);
    family(o, "skyvane_messages_received_total", "counter", "Messages received from the source, by kind.");
    add(o, "skyvane_messages_received_total{kind=\"mode_s\"} %u\n", t.remote_received_modes);
    add(o, "skyvane_messages_received_total{kind=\"mode_ac\"} %u\n", t.remote_received_modeac);
    family(o, "skyvane_messages_accepted_total", "counter", "Mode S messages that passed the parity check.");
    // The index is the number of repaired bits, 0 for a message that arrived intact. The cast on
    // the first term makes the whole sum 64 bits wide, so it can't wrap where the separate
    // counters still fit.
    add(o, "skyvane_messages_accepted_total %llu\n",
        (unsigned long long)t.remote_accepted[0] + t.remote_accepted[1] + t.remote_accepted[2]);
    family(o, "skyvane_messages_repaired_total", "counter", "Accepted Mode S messages that needed bit repair, by bits.");
    add(o, "skyvane_messages_repaired_total{bits=\"1\"} %u\n", t.remote_accepted[1]);
    add(o, "skyvane_messages_repaired_total{bits=\"2\"} %u\n", t.remote_accepted[2]);
    family(o, "skyvane_messages_rejected_total", "counter", "Mode S messages rejected, by reason.");
    add(o, "skyvane_messages_rejected_total{reason=\"bad\"} %u\n", t.remote_rejected_bad);
    add(o, "skyvane_messages_rejected_total{reason=\"unknown_icao\"} %u\n", t.remote_rejected_unknown_icao);
    family(o, "skyvane_messages_tracked_total", "counter", "Messages handed to the aircraft tracker, by downlink format.");
    // Every format from the start, at 0 until its first message, so rate() and
    // increase() see that message.
    for (int df = 0; df < 32; ++df) add(o, "skyvane_messages_tracked_total{df=\"%d\"} %u\n", df, t.messages_by_df[df]);
    // Left out until a statistics minute has closed; a 0 would read as a minute without traffic.
    if (in.haveLastMinute) {
        family(o, "skyvane_last_minute_messages", "gauge",
               "Messages tracked in the newest closed statistics minute (last1min of the statistics file).");
        add(o, "skyvane_last_minute_messages %u\n", in.lastMinuteMessages);
    }
    family(o, "skyvane_aircraft", "gauge", "Aircraft tracked now.");
    add(o, "skyvane_aircraft %d\n", in.aircraft);
    family(o, "skyvane_aircraft_with_position", "gauge", "Aircraft tracked now that have a position.");
    add(o, "skyvane_aircraft_with_position %d\n", in.aircraftWithPosition);
    family(o, "skyvane_link_connected", "gauge", "1 while the TCP connection to the feed server is open.");
    add(o, "skyvane_link_connected %d\n", in.linkConnected);
    family(o, "skyvane_link_authenticated", "gauge", "1 while the feed server accepts the sharing key.");
    add(o, "skyvane_link_authenticated %d\n", in.linkAuthenticated);
    family(o, "skyvane_link_connections_total", "counter", "Connections made to the feed server.");
    add(o, "skyvane_link_connections_total %llu\n", (unsigned long long)in.linkConnections);
    family(o, "skyvane_link_sent_bytes_total", "counter", "Bytes sent to the feed server.");
    add(o, "skyvane_link_sent_bytes_total %llu\n", (unsigned long long)in.bytesSent);
    family(o, "skyvane_link_received_bytes_total", "counter", "Bytes received from the feed server.");
    add(o, "skyvane_link_received_bytes_total %llu\n", (unsigned long long)in.bytesReceived);
    family(o, "skyvane_link_sent_packets_total", "counter", "Packets sent to the feed server.");
    add(o, "skyvane_link_sent_packets_total %llu\n", (unsigned long long)in.packetsSent);
    family(o, "skyvane_upload_queue_length", "gauge", "Aircraft updates waiting for the next upload.");
    add(o, "skyvane_upload_queue_length %llu\n", (unsigned long long)in.uploadQueue);
    family(o, "skyvane_output_clients", "gauge", "Clients connected to each local service.");
    // One sample for each entry of the map; with an empty map the family has its header lines and
    // no samples.
    for (const auto& [service, n] : in.clients)
        add(o, "skyvane_output_clients{service=\"%s\"} %ld\n", label(service).c_str(), n);
    family(o, "skyvane_local_clients_refused_total", "counter",
           "Local clients refused: a service or an address at its limit, or few descriptors left.");
    for (const auto& [service, n] : in.refused)
        add(o, "skyvane_local_clients_refused_total{service=\"%s\"} %llu\n", label(service).c_str(),
            (unsigned long long)n);
    family(o, "skyvane_companion_running", "gauge", "1 while the companion program runs.");
    for (const auto& [name, running] : in.companions)
        add(o, "skyvane_companion_running{companion=\"%s\"} %d\n", label(name).c_str(), running);
    family(o, "skyvane_uptime_seconds", "gauge", "Seconds since the daemon started.");
    add(o, "skyvane_uptime_seconds %.0f\n", in.uptimeS);
    // The mode is needed for the label, and a negative sourceConnected means that the status text
    // did not give the state.
    if (!in.sourceMode.empty() && in.sourceConnected >= 0) {
        family(o, "skyvane_source_connected", "gauge", "1 while the source of messages is connected, by mode.");
        add(o, "skyvane_source_connected{mode=\"%s\"} %d\n", label(in.sourceMode).c_str(), in.sourceConnected);
    }
    family(o, "skyvane_source_last_message_timestamp_seconds", "gauge",
           "When the source last delivered a message (0: not yet).");
    add(o, "skyvane_source_last_message_timestamp_seconds %.0f\n", in.lastFrameS);
    // Each known reason gets a sample, 1 for the present one and 0 for the others, so a state that
    // ends drops to 0 instead of vanishing. The match is by name, so a text outside kLinkReasons
    // leaves them all at 0.
    if (!in.linkReason.empty()) {
        family(o, "skyvane_link_state", "gauge", "1 for the feed link's present state (up or why not), by state.");
        for (LinkReason r : kLinkReasons)
            add(o, "skyvane_link_state{state=\"%s\"} %d\n", station_linkReasonName(r),
                in.linkReason == station_linkReasonName(r) ? 1 : 0);
    }
    family(o, "skyvane_link_last_upload_timestamp_seconds", "gauge", "When aircraft were last uploaded (0: never).");
    add(o, "skyvane_link_last_upload_timestamp_seconds %.0f\n", in.lastUploadS);
    family(o, "skyvane_link_unacknowledged_bytes", "gauge",
           "Bytes written to the feed server that it has not acknowledged yet.");
    add(o, "skyvane_link_unacknowledged_bytes %lld\n", (long long)in.linkUnacked);
    family(o, "skyvane_link_last_ack_timestamp_seconds", "gauge",
           "When the feed server last acknowledged bytes of the link (0: not yet).");
    add(o, "skyvane_link_last_ack_timestamp_seconds %.3f\n", in.linkLastAckS);
    family(o, "skyvane_positions_total", "counter", "Aircraft positions decoded.");
    add(o, "skyvane_positions_total %llu\n", (unsigned long long)in.positionsTotal);
    if (in.haveLastMinute) {
        family(o, "skyvane_positions_per_second", "gauge", "Positions decoded per second in the newest closed minute.");
        add(o, "skyvane_positions_per_second %.3f\n", in.positionsPerSecond);
    }
    // No family at all when no range is known, because 0 metres would be a valid distance.
    if (in.haveRange) {
        family(o, "skyvane_range_max_meters", "gauge", "Farthest aircraft position from the station in the last minute.");
        add(o, "skyvane_range_max_meters %.0f\n", in.maxRangeM);
    }
    // Four values or none, as web_quantiles returns them; the order there must match the names in
    // q.
    if (in.signalDbfsQuantiles.size() == 4) {
        family(o, "skyvane_aircraft_signal_dbfs", "gauge",
               "Signal level of the aircraft heard in the last minute (their rssi in the aircraft file): 10th, 50th "
               "and 90th percentile and maximum over those aircraft.");
        // Not a summary: a snapshot across aircraft, so not the summary's quantile label.
        const char* q[] = {"p10", "p50", "p90", "max"};
        for (int i = 0; i < 4; ++i)
            add(o, "skyvane_aircraft_signal_dbfs{rank=\"%s\"} %.1f\n", q[i], in.signalDbfsQuantiles[size_t(i)]);
    }
    // Absent when /proc could not be read or parsed. These names go without the daemon's prefix,
    // being the conventional ones for process metrics, so common dashboards find them.
    if (in.process) {
        const ProcessFigures& p = *in.process;
        family(o, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
        add(o, "process_cpu_seconds_total %.2f\n", p.cpuSeconds);
        family(o, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
        add(o, "process_resident_memory_bytes %.0f\n", p.residentBytes);
        family(o, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
        add(o, "process_virtual_memory_bytes %.0f\n", p.virtualBytes);
        family(o, "process_open_fds", "gauge", "Number of open file descriptors.");
        add(o, "process_open_fds %.0f\n", p.openFds);
        family(o, "process_max_fds", "gauge", "Maximum number of open file descriptors.");
        add(o, "process_max_fds %.0f\n", p.maxFds);
        family(o, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
        add(o, "process_start_time_seconds %.2f\n", p.startTimeS);
    }
    // The value is a constant 1; the information sits in the labels.
    family(o, "skyvane_build_info", "gauge", "Version and build of the daemon.");
    add(o, "skyvane_build_info{version=\"%s\",build=\"%s\",package_version=\"%s\"} 1\n", SKYVANE_VERSION,
        SKYVANE_BUILD_TEXT, SKYVANE_PACKAGE_VERSION);
    return o;
}

// Each source is read on its own, under its own lock or as its own snapshot, so the figures of one
// scrape may lie slightly apart in time. wallMs is the current time in milliseconds since the
// epoch.
MetricsInputs web_collectMetrics(int64_t wallMs) {
    MetricsInputs in;
    {
        StatsRecords rec = statsSnapshot();
        // The running period is added to the all-time record, so the counters include messages
        // that the all-time record alone lacks.
        statsAdd(&rec.stats_alltime, &rec.stats_current, &in.total);
        // A reference into the local snapshot, valid until the end of this block.
        const ReceiverStats& last = rec.stats_1min[rec.stats_newest_1min];
        // An end time of 0 marks a slot in which no minute has been closed yet.
        in.haveLastMinute = last.end != 0;
        in.lastMinuteMessages = last.messages_total;
        // Widened before the addition so that the sum of the two counters can't wrap.
        in.positionsTotal = uint64_t(in.total.cpr_global_ok) + in.total.cpr_local_ok;
        // The slot covers one minute: 90 global and 30 local positions give 2 per second.
        in.positionsPerSecond = (double(last.cpr_global_ok) + last.cpr_local_ok) / 60.0;
    }
    // A negative range means that none is known; 0 is accepted as a real value.
    if (double r = web_maxRangeM(wallMs); r >= 0) {
        in.haveRange = true;
        in.maxRangeM = r;
    }
    // Without the text the aircraft counts keep their initial values and the signal list stays
    // empty.
    if (auto a = web_stateText("skyvane_aircraft.json")) {
        AircraftCounts c = web_countAircraft(*a);
        in.aircraft = c.total;
        in.aircraftWithPosition = c.withPosition;
        // Parsed here, once per scrape, rather than at every write of the file.
        std::vector<double> rssi;
        // A text that doesn't parse leaves rssi empty, so the signal family is dropped while the
        // counts taken above still stand.
        if (json_t* root = json_loadb(a->data(), a->size(), 0, nullptr)) {
            size_t i;
            json_t* ac;
            // A missing aircraft key gives a null array, which jansson treats as having no
            // elements. ac is borrowed from root and must not be released or kept.
            json_array_foreach(json_object_get(root, "aircraft"), i, ac) {
                // The defaults are chosen to fail the test below: NAN is not finite and 1e9 is not
                // under 60, so an aircraft lacking either value is left out.
                double r = numberIn(ac, "rssi", NAN), seen = numberIn(ac, "seen", 1e9);
                if (std::isfinite(r) && seen < 60) rssi.push_back(r);
            }
            json_decref(root);
        }
        in.signalDbfsQuantiles = web_quantiles(rssi);
    }
    // Connected asks whether a socket exists; authenticated needs link_connected to be exactly 1.
    // The first can therefore be 1 while the second is still 0.
    in.linkConnected = link_socket() != -1 ? 1 : 0;
    in.linkAuthenticated = link_connected() == 1 ? 1 : 0;
    in.linkConnections = link_connectionCount();
    LinkTraffic t = link_traffic();
    in.bytesSent = t.bytes_sent;
    in.bytesReceived = t.bytes_received;
    in.packetsSent = t.packets_total;
    {
        LinkHealth h = link_health();
        in.linkUnacked = h.unacked;
        // Divided as a double to keep the milliseconds, which web_metricsText writes with three
        // decimals: 1500 becomes 1.500.
        in.linkLastAckS = double(h.lastAckWallMs) / 1000;
    }
    {
        // The queue is shared with other threads, so its lock is held while the items are counted
        // and released at the end of this block.
        FlightQueue& q = upload_queue();
        std::lock_guard<std::mutex> lk(q.mutex);
        in.uploadQueue = uint64_t(std::distance(q.items.begin(), q.items.end()));
    }
    in.refused = admit_refusedByService();
    // Clients, companions and the start time as the status file has them.
    double start = 0;
    if (auto s = web_stateText("skyvane_status.json")) {
        if (json_t* root = json_loadb(s->data(), s->size(), 0, nullptr)) {
            if (json_t* clients = json_object_get(root, "clients"); json_is_object(clients)) {
                const char* k;
                json_t* v;
                // A client count that isn't an integer becomes 0 instead of being skipped, so the
                // service keeps its series.
                json_object_foreach(clients, k, v) in.clients[k] = json_is_integer(v) ? long(json_integer_value(v)) : 0;
            }
            // Here a key that is missing or not an integer is skipped, so the companion gets no
            // sample at all.
            for (const char* c : {"mlat", "vhf", "acars", "uat"}) {
                json_t* v = json_object_get(root, c);
                if (json_is_integer(v)) in.companions[c] = int(json_integer_value(v));
            }
            if (json_t* st = json_object_get(root, "start_time"); json_is_number(st)) start = json_number_value(st);
            if (json_t* m = json_object_get(root, "source_mode"); json_is_string(m)) in.sourceMode = json_string_value(m);
            // -1 marks an absent value, and web_metricsText then leaves out the source family. The
            // two times below default to 0, which their help texts explain as not yet or never.
            in.sourceConnected = int(numberIn(root, "source_connected", -1));
            in.lastFrameS = numberIn(root, "last_frame", 0);
            in.lastUploadS = numberIn(root, "last_upload", 0);
            // The reason given in the text wins. Without it, one is derived from the three link
            // numbers, provided link_up is present; with neither, linkReason stays empty and the
            // state family is left out.
            if (json_t* lr = json_object_get(root, "link_reason"); json_is_string(lr))
                in.linkReason = json_string_value(lr);
            else if (json_object_get(root, "link_up"))
                in.linkReason = station_linkReasonName(station_linkReason(
                    int(numberIn(root, "connected", 0)), int(numberIn(root, "link_up", 0)),
                    int(numberIn(root, "last_reply", -1))));
            // Frees every value borrowed from root; the strings were copied into in before this
            // point.
            json_decref(root);
        }
    }
    // An unknown start gives 0; subtracting it would report the whole time since 1970 as uptime.
    in.uptimeS = start > 0 ? double(wallMs) / 1000 - start : 0;
    // The wall clock can be set back to before the recorded start, which would make the difference
    // negative.
    if (in.uptimeS < 0) in.uptimeS = 0;
    in.process = web_readProcess();
    return in;
}
