// The ACARS decoder: we only start and stop it and keep its settings; its state comes
// from its pid file.
#pragma once

#include <optional>
#include <string>

#include "companions/companion.h"

struct AcarsSettings {
    std::optional<std::string> pid_file;
    std::optional<std::string> cmd;
    std::string server;       // kept for the commands; the decoder has its own settings
    int device = 1;
    std::string freqs = "131.550";
    int autostart = 0;
};

// Re-reads the [acars] settings from the configuration file.
void acars_loadAcarsConfig();
int acars_checkACARSRunning();
void acars_startACARS();
void acars_stopACARS();
// Stop if running, wait 3 s, start.
void acars_restartACARS();
// 1 when autostart_acars is on (as last loaded).
int acars_autostart();

AcarsSettings acars_settings();
// The shell command a start runs: the configured command with its output discarded,
// put in the background.
std::string acars_shellCommand(const std::string& cmd);
pid_t acars_lastPid();
