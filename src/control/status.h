// Status reporting to the aggregator: the receiver statistics report (ClientStats), the
// thread that sends it every five minutes and keeps the multilateration client running,
// and the thread that logs the link's traffic summary about once a minute.
//
// The per-pass rules are plain functions of the time (or of the pass count), so tests
// drive hours of simulated time; the thread bodies only sleep, read the clock and call
// them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "link/link.h"
#include "modes/stats.h"

class ClientStats;

// ---- The report ------------------------------------------------------------------------

// What one report is made of.
struct StatusInputs {
    ReceiverStats minute;  // the most recently completed minute
    int source_mode = 0;   // 0 local decoder, 1 external raw, 2 external Beast
    int vhf_running = 0;
    int mlat_running = 0;
    int uat_running = 0;
};
// The inputs of the running process: the newest closed minute, the source mode and the
// companions' running checks.
StatusInputs status_currentInputs();
// Fills the report from the inputs, logging the statistics block on the way.
void status_fillClientStats(const StatusInputs& in, ClientStats& out);

// Returns 0 without doing anything while the link is down; otherwise logs the block,
// sends one ClientStats and returns 1 (also when the send failed).
int net_sendStats();

// ---- Five-minute report and the MLAT watchdog ----------------------------------------

constexpr int64_t kStatsReportPeriodMs = 300000;
constexpr int64_t kMlatWatchdogPeriodMs = 30000;

struct SendStatsState {
    int64_t nextReportMs = 0;
    int64_t nextMlatCheckMs = 0;
};
struct SendStatsActions {
    std::function<int()> mlatAutostart;  // 1: autostart on
    std::function<void()> mlatStart;     // does nothing while the client runs
    std::function<int()> sendStats;      // net_sendStats
};
SendStatsActions status_defaultSendStatsActions();
// Arms the timers: the first report five minutes and the first watchdog check 30 s after
// nowMs.
SendStatsState status_sendStatsStart(int64_t nowMs);
// What one pass did.
struct SendStatsRan {
    bool mlatChecked = false;
    bool reportDue = false;  // net_sendStats was called (it skips while the link is down)
};
// One pass at nowMs (monotonic ms). A due report is attempted once; while the link is
// down it is skipped, not delayed: the next one is five minutes later.
SendStatsRan velmor_sendStatsPass(SendStatsState& st, int64_t nowMs, const SendStatsActions& actions);
// Thread entry: one pass a second until the stop flag.
void velmor_send_stats_thread();

// ---- Traffic summary -------------------------------------------------------------------

// bytes scaled by 1024 while at least 1024 and a larger unit exists: "B" ... "EB".
struct ScaledBytes {
    double value = 0;
    const char* unit = "B";
};
ScaledBytes status_scaleBytes(uint64_t bytes);

// Refreshes the debug level (the command-line value if one was given, else
// [client] debug_level from the file), then prints the summary of the link's traffic
// and resets the per-period packet count.
void velmor_trafficSummary();

struct StatisticsState {
    int passes = 0;  // counted passes since the last summary
};
// One pass of the statistics thread; on the pass after 60 counted ones it runs the
// summary. True when it ran.
bool velmor_statisticsPass(StatisticsState& st, const std::function<void()>& summary = velmor_trafficSummary);
// Thread entry: one pass a second until the stop flag.
void velmor_statistics();
