// The Prometheus endpoint: text exposition format 0.0.4, built on each scrape from the
// statistics (under their lock), the link's counters and the latest status file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "modes/stats.h"

// The process_* family as Prometheus client libraries define it, from /proc/self.
struct ProcessFigures {
    double cpuSeconds = 0;  // user + system
    double residentBytes = 0, virtualBytes = 0;
    double openFds = 0, maxFds = 0;
    double startTimeS = 0;  // wall seconds since the epoch
};
// From the texts of /proc/self/stat and the btime line of /proc/stat; nullopt when
// either does not parse. ticks: sysconf(_SC_CLK_TCK); pageSize in bytes.
std::optional<ProcessFigures> web_parseProcess(const std::string& procSelfStat, const std::string& procStat,
                                               long ticks, long pageSize);
// This process now (descriptors counted in /proc/self/fd, the limit is RLIMIT_NOFILE).
std::optional<ProcessFigures> web_readProcess();
// Quantiles 0.1, 0.5, 0.9 and the maximum of the values (sorted in place); empty in,
// empty out.
std::vector<double> web_quantiles(std::vector<double>& values);

struct MetricsInputs {
    ReceiverStats total;          // since start, the running minute included
    uint32_t lastMinuteMessages = 0;  // the newest closed minute, as the statistics file's "last1min"
    bool haveLastMinute = false;
    int aircraft = 0, aircraftWithPosition = 0;
    int linkConnected = 0;      // TCP connection to the feed server
    int linkAuthenticated = 0;  // sharing key accepted
    uint64_t linkConnections = 0, bytesSent = 0, bytesReceived = 0, packetsSent = 0;
    uint64_t uploadQueue = 0;
    // Bytes written to the feed server and not acknowledged yet; when it last
    // acknowledged any (wall seconds, 0: not yet).
    int64_t linkUnacked = 0;
    double linkLastAckS = 0;
    std::map<std::string, long> clients;    // service -> connections
    std::map<std::string, uint64_t> refused;  // service -> clients refused since start
    std::map<std::string, int> companions;  // name -> running
    double uptimeS = 0;
    std::optional<ProcessFigures> process;
    // From the status file: source mode and state (1/0, -1 unknown), the last message
    // from the source and the last upload (wall seconds, 0 for never); the link's
    // reason ("" before the first status file).
    std::string sourceMode;
    int sourceConnected = -1;
    double lastFrameS = 0, lastUploadS = 0;
    std::string linkReason;
    // Positions decoded since start and over the newest closed minute.
    uint64_t positionsTotal = 0;
    double positionsPerSecond = 0;
    double maxRangeM = 0;  // farthest position in the last minute
    bool haveRange = false;  // false without a station position
    std::vector<double> signalDbfsQuantiles;  // of the aircraft heard in the last minute
};

std::string web_metricsText(const MetricsInputs& in);
// Gathers the inputs of this process now.
MetricsInputs web_collectMetrics(int64_t wallMs);
