/*
 * Runs the multilateration client as a supervised companion: settings cached from the
 * configuration file become an argument vector, which one Companion object spawns, checks and
 * stops. mlat_loadMlatConfig has to run before a plain start can find a command, because the cache
 * begins without one. A plain start or restart then takes a new snapshot of the cache with the
 * current position and serial, while mlat_startMLATWith uses just the settings it is handed. The
 * settings lock is separate from the Companion's own locks.
 */
#include "companions/mlat.h"

#include <cstdio>
#include <mutex>

#include "config/config.h"
#include "log/log.h"
#include "skyvane_build.h"
#include "util/sys.h"

namespace {

struct MlatState {
    std::mutex mu;        // the settings; never held across a sleep or spawn
    MlatSettings loaded;  // [mlat] values as last loaded
};

MlatState& st() {
    static MlatState s;
    return s;
}

// "%f" gives six decimals, so 47.5 becomes "47.500000"; for a latitude the last digit is worth
// about 0.1 m.
std::string fmtDouble(double v) {
    char b[64];
    snprintf(b, sizeof b, "%f", v);
    return b;
}

const CompanionLine kMissingParameters = {2, "Can't start MLAT. Missing parameters.\n"};

// A cmd that splits into no words counts as undefined. A latitude or longitude of exactly 0, an
// altitude of -999 or an empty serial makes the launch a refusal. argv is filled only when neither
// applies.
CompanionLaunch launchWith(const MlatSettings& s) {
    CompanionLaunch l;
    l.defined = s.cmd && !run_splitWords(*s.cmd).empty();
    if (s.lat == 0 || s.lon == 0 || s.alt == -999 || !s.sn || s.sn->empty()) l.refusal = &kMissingParameters;
    if (l.defined && !l.refusal) l.argv = mlat_buildCommand(s);
    return l;
}

CompanionLaunch launch() { return launchWith(mlat_currentSettings()); }

const CompanionDriver kDriver = {
    .launch = launch,
    .startTag = "mlat_startMLAT",
    .alreadyRunning = {3, "Looks like MLAT is already running.\n"},
    .commandUndefined = {3, "MLAT command line not defined.\n"},
    .starting = {3, "Starting MLAT with this command: '%s'\n"},
    .started = {3, "Ok, MLAT started! Pid is: %i\n"},
    .startFailed = {3, "Error starting MLAT\n"},
    .stopTag = "mlat_stopMLAT",
    .notRunning = {3, "MLAT is not running.\n"},
    .stopFailed = {3, "Error stopping MLAT.\n"},
    .stopped = {3, "Succesfully stopped MLAT!\n"},
};

Companion& client() {
    static Companion c(kDriver);
    return c;
}

}  // namespace

void mlat_loadMlatConfig() {
    const std::string path = feeder_config().config_file;
    MlatSettings s;
    ini_getString(s.cmd, path, "mlat", "mlat_cmd", config_firstExisting({"/usr/bin/mlat-client"}));
    s.input_type = ini_getString(path, "mlat", "input_type", std::string("dump1090")).value_or("");
    s.server = ini_getString(path, "mlat", "server", std::string(SKYVANE_MLAT_HOST) + ":40900").value_or("");
    s.autostart = ini_getBool(path, "mlat", "autostart_mlat", 1);
    // The file was read into a local copy first, so the lock covers one assignment and readers get
    // either the old set or the new one, never a mix.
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

void mlat_startMLATWith(const MlatSettings& s) { client().start(launchWith(s)); }

void mlat_startMLAT() { client().start(); }

void mlat_stopMLAT() { client().stop(); }

int mlat_checkMLATRunning() { return client().checkRunning(); }

void mlat_restartMLAT() { client().restart(); }

int mlat_autostart() { return companion_autostartOf(st().mu, st().loaded); }

pid_t mlat_pid() { return client().pid(); }

void mlat_forgetPid() { client().forget(); }
