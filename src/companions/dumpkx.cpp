/*
 * Starts, stops and restarts a single decoder process whose pid lives in one record. A start takes
 * a snapshot of the settings, turns it into an argument vector and passes that to the companion
 * spawner. The running check made before each action also reaps a decoder that ended by itself, so
 * the record is current when the decision is taken. The functions take no lock around the record,
 * so calls must not overlap.
 */
#include "companions/dumpkx.h"

#include <csignal>
#include <cstdio>

#include "config/config.h"
#include "log/log.h"
#include "util/sys.h"

namespace {

CompanionProcess g_dumpkx;

std::string fmt(const char* format, double v) {
    char b[64];
    snprintf(b, sizeof b, format, v);
    return b;
}

}  // namespace

CompanionProcess& dumpkx_process() { return g_dumpkx; }

DumpkxSettings dumpkx_currentSettings() {
    const FeederConfig& cfg = feeder_config();
    DumpkxSettings s;
    s.cmd = cfg.dumpkx_cmd;
    s.json_dir = cfg.json_dir;
    s.external_port = cfg.external_port;
    s.lat = cfg.lat;
    s.lon = cfg.lon;
    s.gain = cfg.dump_gain;
    s.agc = cfg.dump_agc;
    s.device = cfg.dump_device;
    s.use_gnss = cfg.use_gnss;
    s.mode_ac = ini_getBool(cfg.config_file, "client", "dump_mode_ac", 1);
    s.fix = ini_getBool(cfg.config_file, "client", "dump_fix", 1);
    s.adaptive_burst = ini_getBool(cfg.config_file, "client", "dump_adaptive_burst", 1);
    s.adaptive_range = ini_getBool(cfg.config_file, "client", "dump_adaptive_range", 1);
    return s;
}

std::vector<std::string> dumpkx_buildCommand(const DumpkxSettings& s) {
    std::vector<std::string> a = run_splitWords(s.cmd.value_or(""));
    // With the default external_port of 30005 the decoder gets --net-bo-port 30105.
    a.insert(a.end(), {"--write-json", s.json_dir, "--net", "--quiet", "--mlat", "--forward-mlat", "--net-bo-port",
                       std::to_string(s.external_port + 100)});
    // Exactly 0 counts as not set, and the position is passed only as a pair.
    if (s.lat != 0 && s.lon != 0) a.insert(a.end(), {"--lat", fmt("%.6f", s.lat), "--lon", fmt("%.6f", s.lon)});
    // Only the marker -10 suppresses the option; a gain of 0 is passed as "0.00" and 49.6 as
    // "49.60".
    if (s.gain != -10) a.insert(a.end(), {"--gain", fmt("%.2f", s.gain)});
    if (s.agc == 1) a.push_back("--enable-agc");
    if (s.device != -1) a.insert(a.end(), {"--device", std::to_string(s.device)});
    if (s.mode_ac) a.push_back("--modeac");
    if (s.fix) a.push_back("--fix");
    if (s.adaptive_burst) a.push_back("--adaptive-burst");
    if (s.adaptive_range) a.push_back("--adaptive-range");
    if (s.use_gnss == 1) a.push_back("--gnss");
    return a;
}

int dumpkx_checkDumpkxRunning() { return companion_isRunning(g_dumpkx); }

void dumpkx_startDumpkxWith(const DumpkxSettings& s) {
    static const char* tag = "dumpkx_startDumpkx";
    if (dumpkx_checkDumpkxRunning()) {
        log_debug(tag, 3, "Looks like dump1090-kx is already running.\n");
        return;
    }
    // Without a command the vector would begin with --write-json, and the spawner would take that
    // as the program.
    if (!s.cmd || s.cmd->empty()) {
        log_debug(tag, 3, "dump1090-kx command line not defined.\n");
        return;
    }
    std::vector<std::string> argv = dumpkx_buildCommand(s);
    std::string line = companion_joinWords(argv);
    log_debug(tag, 3, "Final dump1090-kx command: %s\n", line.c_str());
    log_debug(tag, 3, "Starting dump1090-kx with this command: '%s'\n", line.c_str());
    g_dumpkx.pid = companion_runSpawner(argv);
    // A spawner result of -1 and a child that has already ended both land in the else branch;
    // nothing is waited for here, so a decoder that fails later shows up at the next check.
    if (g_dumpkx.pid > 0 && dumpkx_checkDumpkxRunning()) {
        log_debug(tag, 3, "Ok, dump1090-kx started! Pid is: %i\n", static_cast<int>(g_dumpkx.pid));
    } else {
        g_dumpkx.pid = 0;
        log_debug(tag, 3, "Error starting dump1090-kx\n");
    }
}

void dumpkx_startDumpkx() { dumpkx_startDumpkxWith(dumpkx_currentSettings()); }

void dumpkx_stopDumpkx() {
    static const char* tag = "dumpkx_stopDumpkx";
    if (dumpkx_checkDumpkxRunning()) {
        if (::kill(g_dumpkx.pid, SIGTERM) != 0) {
            log_debug(tag, 3, "Error stopping dump1090-kx.\n");
            return;
        }
        log_debug(tag, 3, "Succesfully stopped dump1090-kx!\n");
        // Gives the decoder time to end. The pid stays recorded, and the next running check reaps
        // the child and clears it.
        companion_sleep(2);
        return;
    }
    log_debug(tag, 3, "dump1090-kx is not running.\n");
}

void dumpkx_restartDumpkx() {
    // A running decoder gets 2 s in the stop and 3 s here, 5 s in all. If it still lives then, the
    // start finds it running and launches no second one.
    if (dumpkx_checkDumpkxRunning()) {
        dumpkx_stopDumpkx();
        companion_sleep(3);
    }
    dumpkx_startDumpkx();
}
