// The VHF airband streamer: we write its configuration file, start and stop it
// (usually a system service) and read its state from its pid file.
#pragma once

#include <optional>
#include <string>

#include "companions/companion.h"

struct VhfSettings {
    std::optional<std::string> config_file;  // the generated streamer configuration
    std::string icecast_host;
    int icecast_port = 8000;
    std::string icecast_user = "source";
    std::string icecast_pwd;
    std::string mountpoint;                  // the station serial, else "010101"
    std::string mode = "scan";
    std::string freqs = "118000000";
    int device = 1;                          // as held in memory
    int device_in_file = -1;                 // the key as written, -1 when absent
    std::optional<std::string> serial;
    double gain = 42;
    int squelch = -1;
    int correction = 0, afc = 0;
    int autostart = 0;
    std::optional<std::string> pid_file;
    std::optional<std::string> vhf_cmd;
    std::optional<std::string> stop_cmd;
    int liveatc_enabled = 0;
    std::string liveatc_host;
    std::optional<std::string> liveatc_mount, liveatc_user, liveatc_pwd;
    int custom_enabled = 0;
    std::optional<std::string> custom_url;
    int custom_port = 8000;
    std::optional<std::string> custom_user, custom_pwd, custom_mount;
};

// Re-reads the [vhf] settings from the configuration file.
void loadVhfConfig();
// Reads the settings again and writes the streamer configuration (a temporary file
// renamed over the old one, readable by its owner only). 1 on success, 0 on failure.
int createVhfConfig();
int checkVhfRunning();
void startVhf();
void stopVhf();
void restartVhf();
// 1 when autostart_vhf is on (as last loaded).
int vhf_autostart();

// The settings as last loaded, and the file text they give (nullopt when they cannot
// give one; the reason has been printed).
VhfSettings vhf_settings();
std::optional<std::string> vhf_configText(const VhfSettings& s);
// Whether the text is a list of frequencies (numbers separated by commas or spaces).
bool vhf_isFrequencyList(const std::string& text);
pid_t vhf_lastPid();
