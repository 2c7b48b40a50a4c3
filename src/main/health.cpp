// Station health figures for the status file: what `skyvane --status` needs to tell an
// owner where the data path breaks (source connected and active, messages accepted in
// the last minute, link state, last upload, local clients). The per-minute figures come
// from a ring of one sample per status write, on the monotonic clock so a clock step
// never distorts them.
#include "main/health.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>

#include "link/link.h"
#include "link/link_health.h"
#include "select/upload.h"
#include "main/app.h"
#include "modes/stats.h"
#include "skyvane_build.h"
#include "state/json_state.h"
#include "net/net_io.h"
#include "util/station_hints.h"

namespace {

struct HealthState {
    std::mutex mu;
    std::deque<HealthSample> ring;
    std::function<int()> serialProbe;
    int64_t startWallS = 0;
    // When the source's message count last grew (wall seconds, 0 before the first).
    uint64_t lastReceived = 0;
    int64_t lastFrameWallS = 0;
};

// A function-local static is built on first use and its initialisation is thread-safe, so no
// caller depends on the order in which files set up their globals.
HealthState& hs() {
    static HealthState s;
    return s;
}

int64_t monoMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Widening the first operand makes the whole sum 64-bit, so adding narrower counters cannot wrap.
uint64_t acceptedOf(const ReceiverStats& s) { return uint64_t(s.remote_accepted[0]) + s.remote_accepted[1] + s.remote_accepted[2]; }

// The link's health below the frames: bytes the server has not acknowledged, when it
// last did (wall seconds, 0: not yet), and whether it has stopped taking data.
std::string linkHealthFields() {
    LinkHealth h = link_health();
    char buf[160];
    int n = snprintf(buf, sizeof buf,
                     ",\"link_unacked_bytes\": %lld,\"link_last_ack\": %.3f,\"link_not_taking_data\": %d,"
                     "\"link_no_answer\": %d",
                     (long long)h.unacked, double(h.lastAckWallMs) / 1000, h.notTakingData ? 1 : 0,
                     link_lostForNoAnswer());
    return std::string(buf, n > 0 ? size_t(n) : 0);
}

}  // namespace

HealthWindow health_addSample(std::deque<HealthSample>& ring, const HealthSample& now) {
    ring.push_back(now);
    // Keep just enough to reach back one minute.
    while (ring.size() > 2 && now.monoMs - ring[1].monoMs >= 60000) ring.pop_front();
    const HealthSample& old = ring.front();
    HealthWindow w;
    w.seconds = double(now.monoMs - old.monoMs) / 1000.0;
    w.received = now.received - old.received;
    w.accepted = now.accepted - old.accepted;
    w.rejected = now.rejected - old.rejected;
    w.packets = now.packets - old.packets;
    w.bytes = now.bytes - old.bytes;
    w.positions = now.positions - old.positions;
    return w;
}

// Replaces an earlier probe. The function is later called by whichever thread builds the status
// members, so it must be callable from there.
void health_setSerialProbe(std::function<int()> connected) {
    std::lock_guard<std::mutex> lk(hs().mu);
    hs().serialProbe = std::move(connected);
}

std::string health_statusMembers() {
    const FeederConfig& cfg = feeder_config();
    HealthSample smp;
    smp.monoMs = monoMs();
    {
        // The two blocks read in place: a snapshot of every record was most of the cost.
        auto lock = statsLock();
        const StatsRecords& rec = statsRecords();
        const ReceiverStats& a = rec.stats_alltime;
        const ReceiverStats& c = rec.stats_current;
        smp.received = uint64_t(a.remote_received_modes) + a.remote_received_modeac + c.remote_received_modes +
                       c.remote_received_modeac;
        smp.accepted = acceptedOf(a) + acceptedOf(c) + a.remote_received_modeac + c.remote_received_modeac;
        smp.rejected = uint64_t(a.remote_rejected_bad) + a.remote_rejected_unknown_icao + c.remote_rejected_bad +
                       c.remote_rejected_unknown_icao;
        smp.positions = uint64_t(a.cpr_global_ok) + a.cpr_local_ok + c.cpr_global_ok + c.cpr_local_ok;
    }
    LinkTraffic t = link_traffic();
    smp.packets = t.packets_total;
    smp.bytes = t.bytes_sent;

    HealthWindow w;
    std::function<int()> serialProbe;
    int64_t startWallS, lastFrameWallS;
    {
        std::lock_guard<std::mutex> lk(hs().mu);
        if (smp.received > hs().lastReceived) {
            hs().lastReceived = smp.received;
            hs().lastFrameWallS = app_nowMs() / 1000;
        }
        lastFrameWallS = hs().lastFrameWallS;
        w = health_addSample(hs().ring, smp);
        serialProbe = hs().serialProbe;
        startWallS = hs().startWallS;
    }

    const char* mode = cfg.serial_device ? "serial" : cfg.source_mode == 0 ? "local" : "network";
    int sourceConnected;
    if (cfg.serial_device)
        sourceConnected = serialProbe ? serialProbe() : -1;
    else
        sourceConnected = app_sourceConnection().client != nullptr ? 1 : 0;

    char buf[1024];
    int n = snprintf(buf, sizeof buf,
                     ",\"pid\": %d,\"start_time\": %lld,\"source_mode\": \"%s\",\"source_connected\": %d,"
                     "\"window_s\": %.1f,\"received_1min\": %llu,\"accepted_1min\": %llu,\"rejected_1min\": %llu,"
                     "\"link_up\": %d,\"last_reply\": %d,\"last_upload\": %lld,\"packets_1min\": %llu,"
                     "\"bytes_1min\": %llu,\"last_frame\": %lld,\"link_reason\": \"%s\",\"package_version\": \"%s\","
                     "\"clients\": {",
                     int(getpid()), (long long)startWallS, mode, sourceConnected, w.seconds,
                     (unsigned long long)w.received, (unsigned long long)w.accepted, (unsigned long long)w.rejected,
                     link_socket() != -1 ? 1 : 0, link_lastServerStatus(),
                     (long long)(upload_lastSentWallMs() / 1000), (unsigned long long)w.packets,
                     (unsigned long long)w.bytes, (long long)lastFrameWallS,
                     station_linkReasonName(station_linkReasonWithTls(
                         station_linkReason(link_connected(), link_socket() != -1 ? 1 : 0, link_lastServerStatus(),
                                            link_lostForNoAnswer()),
                         link_lastTlsRefusal())),
                     SKYVANE_PACKAGE_VERSION);
    std::string out(buf, n > 0 ? size_t(n) : 0);
    const NetServiceSet& set = net_services();
    struct Named {
        const char* name;
        NetService* service;
    };
    bool first = true;
    for (const Named& s : {Named{"raw_out", set.raw_out}, Named{"beast_out", set.beast_out},
                           Named{"beast_verbatim_out", set.beast_verbatim_out}, Named{"sbs_out", set.sbs_out},
                           Named{"raw_in", set.raw_in}, Named{"beast_in", set.beast_in}}) {
        if (!s.service) continue;
        n = snprintf(buf, sizeof buf, "%s\"%s\": %u", first ? "" : ",", s.name, net_connectionCount(s.service));
        out.append(buf, n > 0 ? size_t(n) : 0);
        first = false;
    }
    out += "}";
    // Positions decoded over the same window, for the page's positions chart.
    out += ",\"positions_1min\": " + std::to_string(w.positions);
    out += linkHealthFields();
    return out;
}

void health_registerStatusProvider() {
    {
        std::lock_guard<std::mutex> lk(hs().mu);
        // Set before the provider is registered, so the first status write already carries it. It
        // is wall-clock seconds because the status command subtracts it from time().
        hs().startWallS = app_nowMs() / 1000;
    }
    json_addStatusProvider([](JsonStatusInputs& in) { in.extra += health_statusMembers(); });
}
