#include <chrono>
#include <cstdio>

#include "link/link.h"
#include "main/app.h"
#include "state/json_state.h"
#include "net/net_io.h"
#include "modes/addr_filter.h"
#include "modes/stats.h"
#include "modes/track_periodic.h"
#include "util/clock.h"
#include "util/memory.h"

namespace {
BackgroundState& state() {
    static BackgroundState s;
    return s;
}
}  // namespace

int64_t app_nowMs() { return clock_wallMs(); }
int64_t app_monoMs() { return clock_monoMs(); }

BackgroundRan background_pass(BackgroundState& st, int64_t now, const std::string& jsonDir, int64_t jsonIntervalMs) {
    return background_pass(st, BackgroundClock{now, now}, jsonDir, jsonIntervalMs);
}

BackgroundRan background_pass(BackgroundState& st, const BackgroundClock& clock, const std::string& jsonDir,
                              int64_t jsonIntervalMs) {
    BackgroundRan ran;
    const int64_t wall = clock.wall;
    const int64_t now = clock.mono;  // every deadline below
    {
        // In serial mode the reader thread decodes meanwhile; it holds the same lock.
        auto lock = statsLock();
        // Addresses heard long ago must age out, or Address/Parity replies from them
        // would be accepted forever.
        addressFilterExpire(static_cast<uint64_t>(now));
    }
    {
        // Removing stale aircraft counts into the running statistics, which the metrics
        // and the status reporter read under this lock.
        auto lock = statsLock();
        // The tracker compares with reception times, which are wall-clock data.
        trackPeriodicWork(static_cast<uint64_t>(wall));
    }
    net_periodicWork(static_cast<uint64_t>(now));
    {
        auto lock = statsLock();
        stats_current().end = static_cast<uint64_t>(wall);
    }

    // The statistics minute runs on a fixed grid: a late pass does not shift it, and a
    // pass late by more than a minute (a suspended board) skips the minutes it missed
    // instead of rolling them all at once.
    if (st.nextStatsMs == 0) {
        st.nextStatsMs = now + 60000;
    } else if (now >= st.nextStatsMs) {
        statsRollMinute(static_cast<uint64_t>(wall));
        json_writeFile(jsonDir, "skyvane_stats.json", json_statsText);
        ran.statsMinute = true;
        // The backlogs and texts of the last minute leave free pages between live
        // blocks; hand them back so resident memory follows what is in use.
        memory_releaseFree();
        st.nextStatsMs += 60000;
        if (now >= st.nextStatsMs) st.nextStatsMs += ((now - st.nextStatsMs) / 60000 + 1) * 60000;
    }

    if (!jsonDir.empty() && now >= st.nextJsonMs) {
        json_writeAircraftFile(jsonDir, static_cast<uint64_t>(wall));
        json_writeStatusFile(jsonDir, [] {
            JsonStatusInputs in = json_statusInputs();
            in.mac = app_macAddressText();
            in.start_datetime = app_startTimeText();
            in.connected = link_connected();
            in.ip = net_localAddress().value_or("");
            return in;
        });
        ran.stateFiles = true;
        st.nextJsonMs = now + jsonIntervalMs;
    }

    if (now >= st.nextHistoryMs) {
        // The receiver file carries the history count, which grows until the ring is full.
        bool rewriteReceiver = !jsonDir.empty() && !st.history[kHistorySlots - 1].has_value();
        // The file is written from the fresh text; the ring keeps it deflated.
        std::string text = json_aircraftTextAt(static_cast<uint64_t>(wall));
        st.history[static_cast<size_t>(st.historyIndex)] = text;
        char name[4096];
        snprintf(name, sizeof name, "skyvane_history_%d.json", st.historyIndex);
        json_writeFile(jsonDir, name, [&text](const char*) { return std::move(text); });
        st.historyIndex = (st.historyIndex + 1) % kHistorySlots;
        if (rewriteReceiver) {
            json_writeFile(jsonDir, "skyvane_receiver.json", [&st](const char* path) {
                return json_receiverText(path, json_historyCount(st.history, st.historyIndex));
            });
            ran.receiverFile = true;
        }
        ran.historyStep = true;
        st.nextHistoryMs = now + 30000;
    }
    return ran;
}

void backgroundTasks() {
    const FeederConfig& cfg = feeder_config();
    background_pass(state(), BackgroundClock{app_nowMs(), app_monoMs()}, cfg.decoder.json_dir,
                    cfg.decoder.json_interval_ms);
}
