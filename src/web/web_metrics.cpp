#include "web/web_metrics.h"

#include <jansson.h>

#include <cstdarg>
#include <cstdio>
#include <iterator>
#include <mutex>

#include "feed/flight_item.h"
#include "feed/link.h"
#include "util/admit.h"
#include "web/web_state.h"
#include "skyvane_build.h"

namespace {

void add(std::string& out, const char* f, ...) __attribute__((format(printf, 2, 3)));
void add(std::string& out, const char* f, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, f);
    int n = vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    if (n > 0) out.append(buf, size_t(n) < sizeof buf ? size_t(n) : sizeof buf - 1);
}

void family(std::string& out, const char* name, const char* type, const char* help) {
    add(out, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

// A label value escaped as the exposition format asks.
std::string label(const std::string& v) {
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

}  // namespace

std::string web_metricsText(const MetricsInputs& in) {
    const ReceiverStats& t = in.total;
    std::string o;
    o.reserve(4096);
    family(o, "skyvane_messages_received_total", "counter", "Messages received from the source, by kind.");
    add(o, "skyvane_messages_received_total{kind=\"mode_s\"} %u\n", t.remote_received_modes);
    add(o, "skyvane_messages_received_total{kind=\"mode_ac\"} %u\n", t.remote_received_modeac);
    family(o, "skyvane_messages_accepted_total", "counter", "Mode S messages that passed the parity check.");
    add(o, "skyvane_messages_accepted_total %llu\n",
        (unsigned long long)t.remote_accepted[0] + t.remote_accepted[1] + t.remote_accepted[2]);
    family(o, "skyvane_messages_repaired_total", "counter", "Accepted Mode S messages that needed bit repair, by bits.");
    add(o, "skyvane_messages_repaired_total{bits=\"1\"} %u\n", t.remote_accepted[1]);
    add(o, "skyvane_messages_repaired_total{bits=\"2\"} %u\n", t.remote_accepted[2]);
    family(o, "skyvane_messages_rejected_total", "counter", "Mode S messages rejected, by reason.");
    add(o, "skyvane_messages_rejected_total{reason=\"bad\"} %u\n", t.remote_rejected_bad);
    add(o, "skyvane_messages_rejected_total{reason=\"unknown_icao\"} %u\n", t.remote_rejected_unknown_icao);
    family(o, "skyvane_messages_tracked_total", "counter", "Messages handed to the aircraft tracker, by downlink format.");
    for (int df = 0; df < 32; ++df)
        if (t.messages_by_df[df]) add(o, "skyvane_messages_tracked_total{df=\"%d\"} %u\n", df, t.messages_by_df[df]);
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
    family(o, "skyvane_build_info", "gauge", "Version and build of the daemon.");
    add(o, "skyvane_build_info{version=\"%s\",build=\"%s\"} 1\n", SKYVANE_VERSION, SKYVANE_BUILD_TEXT);
    return o;
}

MetricsInputs web_collectMetrics(int64_t wallMs) {
    MetricsInputs in;
    {
        StatsRecords rec = statsSnapshot();
        statsAdd(&rec.stats_alltime, &rec.stats_current, &in.total);
        const ReceiverStats& last = rec.stats_1min[rec.stats_newest_1min];
        in.haveLastMinute = last.end != 0;
        in.lastMinuteMessages = last.messages_total;
    }
    if (auto a = web_stateText("skyvane_aircraft.json")) {
        AircraftCounts c = web_countAircraft(*a);
        in.aircraft = c.total;
        in.aircraftWithPosition = c.withPosition;
    }
    in.linkConnected = link_socket() != -1 ? 1 : 0;
    in.linkAuthenticated = link_connected() == 1 ? 1 : 0;
    in.linkConnections = link_connectionCount();
    LinkTraffic t = link_traffic();
    in.bytesSent = t.bytes_sent;
    in.bytesReceived = t.bytes_received;
    in.packetsSent = t.packets_total;
    {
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
                json_object_foreach(clients, k, v) in.clients[k] = json_is_integer(v) ? long(json_integer_value(v)) : 0;
            }
            for (const char* c : {"mlat", "vhf", "acars", "uat"}) {
                json_t* v = json_object_get(root, c);
                if (json_is_integer(v)) in.companions[c] = int(json_integer_value(v));
            }
            if (json_t* st = json_object_get(root, "start_time"); json_is_number(st)) start = json_number_value(st);
            json_decref(root);
        }
    }
    in.uptimeS = start > 0 ? double(wallMs) / 1000 - start : 0;
    if (in.uptimeS < 0) in.uptimeS = 0;
    return in;
}
