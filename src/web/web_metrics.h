// The Prometheus endpoint: text exposition format 0.0.4, built on each scrape from the
// statistics (under their lock), the link's counters and the latest status file.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "modes/stats.h"

struct MetricsInputs {
    ReceiverStats total;          // since start, the running minute included
    uint32_t lastMinuteMessages = 0;  // the newest closed minute, as the statistics file's "last1min"
    bool haveLastMinute = false;
    int aircraft = 0, aircraftWithPosition = 0;
    int linkConnected = 0;      // TCP connection to the feed server
    int linkAuthenticated = 0;  // sharing key accepted
    uint64_t linkConnections = 0, bytesSent = 0, bytesReceived = 0, packetsSent = 0;
    uint64_t uploadQueue = 0;
    std::map<std::string, long> clients;    // service -> connections
    std::map<std::string, uint64_t> refused;  // service -> clients refused since start
    std::map<std::string, int> companions;  // name -> running
    double uptimeS = 0;
};

std::string web_metricsText(const MetricsInputs& in);
// Gathers the inputs of this process now.
MetricsInputs web_collectMetrics(int64_t wallMs);
