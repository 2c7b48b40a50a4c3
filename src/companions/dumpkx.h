// Launcher of the local Mode S decoder program, whose Beast output the feeder reads
// in local mode.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "companions/companion.h"

struct DumpkxSettings {
    std::optional<std::string> cmd;  // program path and any fixed arguments
    std::string json_dir;
    int external_port = 30005;       // the decoder serves Beast on this + 100
    double lat = 0, lon = 0;
    double gain = -10;               // -10: not set
    int agc = 0;
    int device = -1;                 // -1: not set
    int mode_ac = 1, fix = 1, adaptive_burst = 1, adaptive_range = 1;
    int use_gnss = 1;
};

// The in-memory settings, with the four switches read from the configuration file
// anew (so values written by control commands apply at the next start).
DumpkxSettings dumpkx_currentSettings();

// The argument vector: the words of cmd, then the options in their fixed order.
// Each configured value is one argument, so a folder name with spaces stays whole.
std::vector<std::string> dumpkx_buildCommand(const DumpkxSettings& s);

int dumpkx_checkDumpkxRunning();
void dumpkx_startDumpkx();
void dumpkx_startDumpkxWith(const DumpkxSettings& s);
void dumpkx_stopDumpkx();
void dumpkx_restartDumpkx();
CompanionProcess& dumpkx_process();
