#include "companions/acars.h"

#include <csignal>
#include <mutex>
#include <unistd.h>

#include "config/config.h"
#include "log/log.h"
#include "skyvane_build.h"

namespace {

struct AcarsState {
    std::mutex mu;     // settings and pid; never held across a sleep or a command
    CompanionOps ops;  // one start/stop/restart at a time
    AcarsSettings loaded;
    pid_t pid = 0;     // the number last read from the pid file
};

AcarsState& st() {
    static AcarsState s;
    return s;
}

bool nonEmpty(const std::optional<std::string>& v) { return v && !v->empty(); }

// Reads the number whatever its length: a decoder whose pid has one or two digits is
// still running.
int checkRunning() {
    static const char* tag = "acars_checkACARSRunning";
    std::optional<std::string> path;
    {
        std::lock_guard<std::mutex> lk(st().mu);
        path = st().loaded.pid_file;
    }
    if (!nonEmpty(path)) return 0;
    PidFileRead r = companion_readPidFile(*path);
    if (!r.opened) {
        log_debug(tag, 5, "ACARS pidfile (%s) does not exist.\n", path->c_str());
        return 0;
    }
    if (!r.readOk) log_debug(tag, 2, "Error checking ACARS\n");
    log_debug(tag, 5, "Pid no arquivo: %s\n", r.text.c_str());
    if (r.pid <= 0) return 0;
    if (companion_pidAlive(r.pid)) {
        std::lock_guard<std::mutex> lk(st().mu);
        st().pid = r.pid;
        return 1;
    }
    {
        std::lock_guard<std::mutex> lk(st().mu);
        st().pid = 0;
    }
    unlink(path->c_str());
    return 0;
}

void startOp() {
    static const char* tag = "acars_startACARS";
    AcarsSettings s = acars_settings();
    if (!nonEmpty(s.pid_file)) {
        log_info("ACARS PID file not defined.\n");
        return;
    }
    if (checkRunning()) {
        log_debug(tag, 3, "Looks like ACARS is already running.\n");
        return;
    }
    if (!s.cmd || s.cmd->find_first_not_of(" \t") == std::string::npos) {
        log_debug(tag, 3, "ACARS command line not defined.\n");
        return;
    }
    std::string command = acars_shellCommand(*s.cmd);
    log_debug(tag, 3, "Starting ACARS with this command: '%s'\n", command.c_str());
    companion_runShell(command);
    companion_sleep(3);
    if (checkRunning()) {
        log_debug(tag, 3, "Ok, started! Pid is: %i\n", static_cast<int>(acars_lastPid()));
    } else {
        {
            std::lock_guard<std::mutex> lk(st().mu);
            st().pid = 0;
        }
        log_debug(tag, 3, "Error starting ACARS\n");
    }
    companion_notifyStateChanged();
}

void stopOp() {
    static const char* tag = "acars_stopACARS";
    if (!checkRunning()) {
        log_debug(tag, 3, "ACARS is not running.\n");
        return;
    }
    pid_t pid = acars_lastPid();
    if (pid <= 1 || ::kill(pid, SIGTERM) != 0) {
        log_debug(tag, 3, "Error killing ACARS.\n");
        return;
    }
    checkRunning();
    log_debug(tag, 3, "Succesfull kill ACARS!\n");
    companion_sleep(2);
    companion_notifyStateChanged();
}

}  // namespace

void acars_loadAcarsConfig() {
    const std::string path = feeder_config().config_file;
    AcarsSettings s;
    ini_getString(s.pid_file, path, "acars", "pid", std::nullopt);
    ini_getString(s.cmd, path, "acars", "acars_cmd", std::nullopt);
    s.server = ini_getString(path, "acars", "server", std::string(SKYVANE_ACARS_HOST) + ":9743").value_or("");
    s.device = ini_getInt(path, "acars", "device", 1);
    s.freqs = ini_getString(path, "acars", "freqs", std::string("131.550")).value_or("");
    s.autostart = ini_getBool(path, "acars", "autostart_acars", 0);
    std::lock_guard<std::mutex> lk(st().mu);
    st().loaded = s;
}

AcarsSettings acars_settings() {
    std::lock_guard<std::mutex> lk(st().mu);
    return st().loaded;
}

std::string acars_shellCommand(const std::string& cmd) { return cmd + " >/dev/null 2>&1 &"; }

int acars_checkACARSRunning() { return checkRunning(); }

void acars_startACARS() { st().ops.run(startOp); }

void acars_stopACARS() { st().ops.run(stopOp); }

void acars_restartACARS() { st().ops.restart(checkRunning, stopOp, startOp); }

int acars_autostart() { return companion_autostartOf(st().mu, st().loaded); }

pid_t acars_lastPid() {
    std::lock_guard<std::mutex> lk(st().mu);
    return st().pid;
}
