// Status reporting: ClientStats, the five-minute reporter with the MLAT watchdog, and
// the once-a-minute traffic summary.
#include "control/status.h"

#include <chrono>
#include <cmath>

#include "config/config.h"
#include "control/control_companions.h"
#include "link/link_internal.h"
#include "link/skyvane.pb.h"
#include "log/log.h"
#include "util/stop.h"

namespace {

int64_t monoMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

unsigned long long cpuMs(const StatsCpuTime& t) {
    return (unsigned long long)(t.tv_sec * 1000 + t.tv_nsec / 1000000);
}

}  // namespace

// ---- The report ------------------------------------------------------------------------

StatusInputs status_currentInputs() {
    StatusInputs in;
    in.minute = statsNewestMinute();
    {
        std::lock_guard<std::mutex> l(feeder_config_mutex());
        in.source_mode = feeder_config().source_mode;
    }
    in.vhf_running = ctlops::vhfRunning();
    in.mlat_running = ctlops::mlatRunning();
    in.uat_running = ctlops::uatRunning();
    return in;
}

void status_fillClientStats(const StatusInputs& in, ClientStats& cs) {
    static const char* tag = "net_sendStats";
    const ReceiverStats& st = in.minute;
    log_debug(tag, 3, "\n");
    log_debug(tag, 3, "************ STATS ************\n");
    log_debug(tag, 3, "Local receiver:\n");
    log_debug(tag, 3, "  %llu samples processed\n", (unsigned long long)st.samples_processed);
    if (st.samples_processed) cs.set_samples_processed(st.samples_processed);
    log_debug(tag, 3, "%u total usable messages\n", st.messages_total);
    if (st.messages_total) cs.set_messages_total(st.messages_total);
    log_debug(tag, 3, "%u unique aircraft tracks\n", st.unique_aircraft);
    if (st.unique_aircraft) cs.set_unique_aircraft(st.unique_aircraft);
    log_debug(tag, 3, "%u aircraft tracks where only one message was seen\n", st.single_message_aircraft);
    if (st.single_message_aircraft) cs.set_single_message_aircraft(st.single_message_aircraft);

    const unsigned long long demod = cpuMs(st.demod_cpu), reader = cpuMs(st.reader_cpu),
                             background = cpuMs(st.background_cpu);
    // A slot whose end lies before its start (never filled) counts as one millisecond.
    const uint64_t span = st.end >= st.start ? st.end - st.start + 1 : 1;
    const float load = (float)((double)(demod + reader + background) * 100.0 / (double)span);
    cs.set_cpu_load(load);
    log_debug(tag, 3, "CPU load: %.1f%%\n", (double)load);
    log_debug(tag, 3, "  %llu ms for demodulation\n", demod);
    log_debug(tag, 3, "  %llu ms for reading from USB\n", reader);
    log_debug(tag, 3, "  %llu ms for network input and background tasks\n", background);

    log_debug(tag, 3, "[remote] %u accepted messages\n", st.remote_accepted[0]);
    if (st.remote_accepted[0]) cs.set_remote_accepted(st.remote_accepted[0]);
    log_debug(tag, 3, "[remote] %u Mode AC messages\n", st.remote_received_modeac);
    if (st.remote_received_modeac) cs.set_remote_received_modeac(st.remote_received_modeac);
    log_debug(tag, 3, "[remote] %u Mode S messages\n", st.remote_received_modes);
    if (st.remote_received_modes) cs.set_remote_received_modes(st.remote_received_modes);
    log_debug(tag, 3, "[remote] %u Rejected messages (bad)\n", st.remote_rejected_bad);
    if (st.remote_rejected_bad) cs.set_remote_rejected_bad(st.remote_rejected_bad);
    log_debug(tag, 3, "[remote] %u unknow ICAO\n", st.remote_rejected_unknown_icao);
    if (st.remote_rejected_unknown_icao) cs.set_remote_rejected_unknown_icao(st.remote_rejected_unknown_icao);

    log_debug(tag, 3, "%u Network mode\n", (unsigned)in.source_mode);
    if (in.source_mode == 1) cs.set_net_mode(true);
    // No temperature source on this system.
    cs.set_cpu_temp(0.0f);
    log_debug(tag, 3, "%.2f CPU Temp\n", 0.0);
    log_debug(tag, 3, "VHF Is running: %d\n", in.vhf_running);
    if (in.vhf_running) cs.set_vhf_running(true);
    log_debug(tag, 3, "MLAT Is running: %d\n", in.mlat_running);
    if (in.mlat_running) cs.set_mlat_running(true);
    log_debug(tag, 3, "Dump978 Is running: %d\n", in.uat_running);
    if (in.uat_running) cs.set_dump978_running(true);
    // The ACARS decoder's state is not part of the report.
    log_debug(tag, 3, "ACARS Is running: %d\n", 0);
}

int net_sendStats() {
    if (!link_connected()) return 0;
    ClientStats cs;
    status_fillClientStats(status_currentInputs(), cs);
    net_send_message(PKT_CLIENT_STATS, cs);
    return 1;
}

// ---- Five-minute report and the MLAT watchdog ----------------------------------------

SendStatsActions status_defaultSendStatsActions() {
    return {ctlops::mlatAutostart, ctlops::mlatStart, net_sendStats};
}

SendStatsState status_sendStatsStart(int64_t nowMs) {
    return {nowMs + kStatsReportPeriodMs, nowMs + kMlatWatchdogPeriodMs};
}

SendStatsRan velmor_sendStatsPass(SendStatsState& st, int64_t nowMs, const SendStatsActions& actions) {
    SendStatsRan ran;
    if (nowMs >= st.nextMlatCheckMs) {
        st.nextMlatCheckMs = nowMs + kMlatWatchdogPeriodMs;
        ran.mlatChecked = true;
        if (actions.mlatAutostart && actions.mlatAutostart() && actions.mlatStart) actions.mlatStart();
    }
    if (nowMs >= st.nextReportMs) {
        st.nextReportMs = nowMs + kStatsReportPeriodMs;
        ran.reportDue = true;
        if (actions.sendStats) actions.sendStats();
    }
    return ran;
}

void velmor_send_stats_thread() {
    // Dispositions are process-wide and set at start-up; only the link's SIGPIPE handler
    // is installed again, as every link thread does.
    linkstate::installSigpipeHandler();
    // Timers on the monotonic clock: the clock correction may step the wall clock.
    SendStatsState st = status_sendStatsStart(monoMs());
    log_debug("velmor_send_stats_thread", 3, "Starting stats thread...\n");
    const SendStatsActions actions = status_defaultSendStatsActions();
    while (stop_sleep(std::chrono::seconds(1))) velmor_sendStatsPass(st, monoMs(), actions);
    log_debug("velmor_send_stats_thread", 1, "Exited send_stats Successfull!\n");
}

// ---- Traffic summary -------------------------------------------------------------------

ScaledBytes status_scaleBytes(uint64_t bytes) {
    static const char* const units[] = {"B", "KB", "MB", "GB", "TB", "PB", "EB"};
    constexpr size_t kUnits = sizeof units / sizeof units[0];
    ScaledBytes s{(double)bytes, units[0]};
    size_t i = 0;
    while (s.value >= 1024 && i + 1 < kUnits) {
        s.value /= 1024;
        s.unit = units[++i];
    }
    return s;
}

void velmor_trafficSummary() {
    static const char* tag = "velmor_statistics";
    {
        int level;
        std::string path;
        {
            std::lock_guard<std::mutex> l(feeder_config_mutex());
            const FeederConfig& cfg = feeder_config();
            level = cfg.debug_level_from_cmdline ? cfg.cmdline_debug_level : -1;
            path = cfg.config_file;
        }
        // Editing the file changes the level of a running feeder.
        if (level < 0) level = ini_getInt(path, "client", "debug_level", 0);
        {
            std::lock_guard<std::mutex> l(feeder_config_mutex());
            feeder_config().debug_level = level;
        }
        log_setDebugLevel(level);
    }
    log_info("******** Statistics updated every %d seconds ********\n", 60);
    const LinkTraffic t = link_takeTrafficPeriod();
    log_info("Packets sent in the last %d seconds: %lld, Total packets sent since startup: %llu\n", 60,
             (long long)t.packets_period, (unsigned long long)t.packets_total);

    const ScaledBytes sent = status_scaleBytes(t.bytes_sent);
    if (sent.value != std::floor(sent.value)) {
        log_info("Data sent: %.1f %s\n", sent.value, sent.unit);
        log_debug(tag, 1, "Data sent (bytes) %llu\n", (unsigned long long)t.bytes_sent);
    } else {
        log_info("Data sent: %llu %s\n", (unsigned long long)sent.value, sent.unit);
    }
    const ScaledBytes recv = status_scaleBytes(t.bytes_received);
    if (recv.value != std::floor(recv.value))
        log_info("Data received: %.1f %s\n", recv.value, recv.unit);
    else
        log_info("Data received: %llu %s\n", (unsigned long long)recv.value, recv.unit);
}

bool velmor_statisticsPass(StatisticsState& st, const std::function<void()>& summary) {
    if (++st.passes <= 60) return false;
    st.passes = 0;
    if (summary) summary();
    return true;
}

void velmor_statistics() {
    linkstate::installSigpipeHandler();
    StatisticsState st;
    while (stop_sleep(std::chrono::seconds(1))) velmor_statisticsPass(st);
    log_debug("velmor_statistics", 1, "Exited velmor_statistics Successfull!\n");
}
