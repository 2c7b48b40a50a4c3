// The multilateration client: reads Beast frames from one of our Beast outputs,
// talks to the aggregator's multilateration server and writes the computed positions
// back into one of our Beast inputs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "companions/companion.h"

struct MlatSettings {
    std::optional<std::string> cmd;   // program path and any fixed arguments
    std::string input_type = "dump1090";
    std::string server;               // host:port
    int autostart = 1;
    double lat = 0, lon = 0;
    int alt = -999;                   // -999: not set
    std::optional<std::string> sn;    // station serial, the client's user name
    std::string beast_output_port = "32457";  // what the client reads
    std::string beast_input_port = "32004";   // where it sends its results
};

// Re-reads every [mlat] setting from the configuration file (also called after a
// control command wrote one).
void mlat_loadMlatConfig();
// The settings a start uses now: the loaded [mlat] values, the station position and
// serial as the file holds them, the port lists the local services opened with.
MlatSettings mlat_currentSettings();
// The argument vector; each configured value is one argument.
std::vector<std::string> mlat_buildCommand(const MlatSettings& s);

void mlat_startMLAT();
void mlat_startMLATWith(const MlatSettings& s);
void mlat_stopMLAT();
int mlat_checkMLATRunning();
// Stop if running, wait 3 s, start.
void mlat_restartMLAT();
// 1 when autostart_mlat is on (as last loaded).
int mlat_autostart();

// Tests: the recorded process.
pid_t mlat_pid();
void mlat_forgetPid();
