/*
 * Keeps one mutex-guarded copy of the decoder's settings and drives the decoder through a single
 * Companion object, which gets callbacks and log lines from a driver table. Loading replaces the
 * stored settings; the callbacks read them afresh on each call, so a reload takes effect at the
 * next start or check without rebuilding the Companion.
 */
#include "companions/acars.h"

#include <mutex>

#include "config/config.h"
#include "log/log.h"
#include "skyvane_build.h"

namespace {

struct AcarsState {
    std::mutex mu;  // the settings; never held across a sleep or a command
    AcarsSettings loaded;
};

AcarsState& st() {
    static AcarsState s;
    return s;
}

std::optional<std::string> pidFile() {
    std::lock_guard<std::mutex> lk(st().mu);
    return st().loaded.pid_file;
}

CompanionLaunch launch() {
    // acars_settings takes the mutex itself, so it must not be held here: std::mutex is not
    // recursive.
    AcarsSettings s = acars_settings();
    CompanionLaunch l;
    l.pidFile = s.pid_file;
    // A command of nothing but spaces and tabs counts as undefined, so the start is turned down
    // instead of handing the shell a blank line.
    l.defined = s.cmd && s.cmd->find_first_not_of(" \t") != std::string::npos;
    if (l.defined) l.shellCommand = acars_shellCommand(*s.cmd);
    return l;
}

// Setting pidFile selects Companion's pid file path. The conversions in each text must match what
// Companion passes: a string for noPidFile, pidInFile and starting, an int for started.
const CompanionDriver kDriver = {
    .pidFile = pidFile,
    .launch = launch,
    .checkTag = "acars_checkACARSRunning",
    .noPidFile = {5, "ACARS pidfile (%s) does not exist.\n"},
    .pidFileUnreadable = {2, "Error checking ACARS\n"},
    .pidInFile = {5, "Pid no arquivo: %s\n"},
    .startTag = "acars_startACARS",
    .pidFileUndefined = "ACARS PID file not defined.\n",
    .alreadyRunning = {3, "Looks like ACARS is already running.\n"},
    .commandUndefined = {3, "ACARS command line not defined.\n"},
    .starting = {3, "Starting ACARS with this command: '%s'\n"},
    .started = {3, "Ok, started! Pid is: %i\n"},
    .startFailed = {3, "Error starting ACARS\n"},
    .stopTag = "acars_stopACARS",
    .notRunning = {3, "ACARS is not running.\n"},
    .stopFailed = {3, "Error killing ACARS.\n"},
    .stopped = {3, "Succesfull kill ACARS!\n"},
};

Companion& decoder() {
    static Companion c(kDriver);
    return c;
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
    // The file was read into a local without the lock; a reader therefore sees the old set or the
    // new one, not a mixture.
    std::lock_guard<std::mutex> lk(st().mu);
    st().loaded = s;
}

AcarsSettings acars_settings() {
    std::lock_guard<std::mutex> lk(st().mu);
    return st().loaded;
}

std::string acars_shellCommand(const std::string& cmd) { return cmd + " >/dev/null 2>&1 &"; }

int acars_checkACARSRunning() { return decoder().checkRunning(); }

void acars_startACARS() { decoder().start(); }

void acars_stopACARS() { decoder().stop(); }

void acars_restartACARS() { decoder().restart(); }

int acars_autostart() { return companion_autostartOf(st().mu, st().loaded); }

// The pid recorded by the last check or start; nothing is probed here.
pid_t acars_lastPid() { return decoder().pid(); }
