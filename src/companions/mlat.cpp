#include "companions/mlat.h"

#include <csignal>
#include <cstdio>
#include <mutex>

#include "config/config.h"
#include "log/log.h"
#include "skyvane_build.h"
#include "util/sys.h"

namespace {

struct MlatState {
    std::mutex mu;           // settings and pid; never held across a sleep or spawn
    std::mutex opMu;         // one start/stop/restart at a time, so no second client
    MlatSettings loaded;     // [mlat] values as last loaded
    CompanionProcess proc;
};

MlatState& st() {
    static MlatState s;
    return s;
}

std::string fmtDouble(double v) {
    char b[64];
    snprintf(b, sizeof b, "%f", v);
    return b;
}

int checkRunning() {
    std::lock_guard<std::mutex> lk(st().mu);
    return companion_isRunning(st().proc);
}

void startLocked(const MlatSettings& s) {
    static const char* tag = "mlat_startMLAT";
    if (checkRunning()) {
        log_debug(tag, 3, "Looks like MLAT is already running.\n");
        return;
    }
    if (!s.cmd || run_splitWords(*s.cmd).empty()) {
        log_debug(tag, 3, "MLAT command line not defined.\n");
        return;
    }
    if (s.lat == 0 || s.lon == 0 || s.alt == -999 || !s.sn || s.sn->empty()) {
        log_debug(tag, 2, "Can't start MLAT. Missing parameters.\n");
        return;
    }
    std::vector<std::string> argv = mlat_buildCommand(s);
    log_debug(tag, 3, "Starting MLAT with this command: '%s'\n", companion_joinWords(argv).c_str());
    pid_t pid = companion_runSpawner(argv);
    {
        std::lock_guard<std::mutex> lk(st().mu);
        st().proc.pid = pid > 0 ? pid : 0;
    }
    companion_sleep(3);
    pid_t running = 0;
    {
        std::lock_guard<std::mutex> lk(st().mu);
        if (companion_isRunning(st().proc)) running = st().proc.pid;
        else st().proc.pid = 0;
    }
    if (running > 0)
        log_debug(tag, 3, "Ok, MLAT started! Pid is: %i\n", static_cast<int>(running));
    else
        log_debug(tag, 3, "Error starting MLAT\n");
    companion_notifyStateChanged();
}

void stopLocked() {
    static const char* tag = "mlat_stopMLAT";
    pid_t pid = 0;
    {
        std::lock_guard<std::mutex> lk(st().mu);
        if (companion_isRunning(st().proc)) pid = st().proc.pid;
    }
    if (pid <= 0) {
        log_debug(tag, 3, "MLAT is not running.\n");
        return;
    }
    if (::kill(pid, SIGTERM) != 0) {
        log_debug(tag, 3, "Error stopping MLAT.\n");
        return;
    }
    log_debug(tag, 3, "Succesfully stopped MLAT!\n");
    companion_sleep(2);
    companion_notifyStateChanged();
}

}  // namespace

void mlat_loadMlatConfig() {
    const std::string path = feeder_config().config_file;
    MlatSettings s;
    ini_getString(s.cmd, path, "mlat", "mlat_cmd", config_firstExisting({"/usr/bin/mlat-client"}));
    s.input_type = ini_getString(path, "mlat", "input_type", std::string("dump1090")).value_or("");
    s.server = ini_getString(path, "mlat", "server", std::string(SKYVANE_MLAT_HOST) + ":40900").value_or("");
    s.autostart = ini_getBool(path, "mlat", "autostart_mlat", 1);
    std::lock_guard<std::mutex> lk(st().mu);
    st().loaded = s;
}

MlatSettings mlat_currentSettings() {
    MlatSettings s;
    {
        std::lock_guard<std::mutex> lk(st().mu);
        s = st().loaded;
    }
    // The serial arrives from the aggregator after start-up and the position may be
    // changed by a command: both are taken from the file at each start.
    const FeederConfig& cfg = feeder_config();
    const std::string& path = cfg.config_file;
    s.lat = ini_getLatitude(path, "lat", 0);
    s.lon = ini_getLongitude(path, "lon", 0);
    s.alt = ini_getInt(path, "client", "alt", -999);
    ini_getString(s.sn, path, "client", "sn", std::nullopt);
    // Fixed once the local services opened; the client must reach those.
    s.beast_output_port = cfg.beast_output_port;
    s.beast_input_port = cfg.beast_input_port;
    return s;
}

std::vector<std::string> mlat_buildCommand(const MlatSettings& s) {
    std::vector<std::string> a = run_splitWords(s.cmd.value_or(""));
    a.insert(a.end(), {"--input-type", s.input_type, "--input-connect", "127.0.0.1:" + s.beast_output_port,
                       "--server", s.server, "--lat", fmtDouble(s.lat), "--lon", fmtDouble(s.lon), "--alt",
                       std::to_string(s.alt), "--user", s.sn.value_or(""), "--results",
                       "beast,connect,127.0.0.1:" + s.beast_input_port});
    return a;
}

void mlat_startMLATWith(const MlatSettings& s) {
    std::lock_guard<std::mutex> op(st().opMu);
    startLocked(s);
}

void mlat_startMLAT() {
    std::lock_guard<std::mutex> op(st().opMu);
    startLocked(mlat_currentSettings());
}

void mlat_stopMLAT() {
    std::lock_guard<std::mutex> op(st().opMu);
    stopLocked();
}

int mlat_checkMLATRunning() { return checkRunning(); }

void mlat_restartMLAT() {
    std::lock_guard<std::mutex> op(st().opMu);
    if (checkRunning()) {
        stopLocked();
        companion_sleep(3);
    }
    startLocked(mlat_currentSettings());
}

int mlat_autostart() {
    std::lock_guard<std::mutex> lk(st().mu);
    return st().loaded.autostart == 1 ? 1 : 0;
}

bool mlat_watchdogPass(MlatWatchdog& w, int64_t nowMs) {
    if (w.nextMs < 0 || nowMs + 30000 < w.nextMs) {  // first pass, or the clock went back
        w.nextMs = nowMs + 30000;
        return false;
    }
    if (nowMs < w.nextMs) return false;
    w.nextMs = nowMs + 30000;
    if (mlat_autostart()) mlat_startMLAT();
    return true;
}

pid_t mlat_pid() {
    std::lock_guard<std::mutex> lk(st().mu);
    return st().proc.pid;
}

void mlat_forgetPid() {
    std::lock_guard<std::mutex> lk(st().mu);
    st().proc.pid = 0;
}
