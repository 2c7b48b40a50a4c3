// Station health: figures added to the status file for `skyvane --status` (health.cpp),
// and the status command itself (station_status.cpp), which reads the running daemon's
// configuration, pid file and state files and walks the data path step by step.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

// ---- In the daemon ---------------------------------------------------------------------

// Running totals at one moment (monotonic ms).
struct HealthSample {
    int64_t monoMs = 0;
    uint64_t received = 0, accepted = 0, rejected = 0;  // messages from the source
    uint64_t packets = 0, bytes = 0;                    // sent to the aggregator
    uint64_t positions = 0;                             // decoded, as skyvane_positions_total
};
// Differences over the window the ring covers (up to one minute).
struct HealthWindow {
    double seconds = 0;
    uint64_t received = 0, accepted = 0, rejected = 0, packets = 0, bytes = 0;
    uint64_t positions = 0;
};
// Adds a sample and returns the figures since the oldest one kept (at most 60 s back).
HealthWindow health_addSample(std::deque<HealthSample>& ring, const HealthSample& now);

// The members the status file gets (",\"key\": value" ...), taken now.
std::string health_statusMembers();
// Adds them to every status file write.
void health_registerStatusProvider();
// In serial mode, whether the dongle is open (1/0); until set the file says -1.
void health_setSerialProbe(std::function<int()> connected);

// ---- The status command ------------------------------------------------------------------

enum class StepLevel { Ok = 0, Warn = 1, Fail = 2 };

struct StatusStep {
    std::string name;     // "configuration", "daemon", "source", ...
    StepLevel level = StepLevel::Ok;
    std::string summary;  // the figures behind the verdict, one line
    std::string hint;     // what to check, for warn and fail
    std::string figuresJson;  // the same figures as a JSON object
    std::vector<std::string> notes;  // further lines: configuration warnings, one per line
};

struct StationReport {
    std::string configPath;
    bool daemonRunning = false;
    std::vector<StatusStep> steps;
    int exitCode = 0;  // 0 all ok, 1 a warning, 2 a failure, 3 daemon not running
};

// Everything the command reads, gathered first so the verdicts are a plain function.
struct StationFiles {
    std::string configPath;
    std::string configText;  // empty with configError set when unreadable
    std::string configError;
    bool pidFileFound = false;
    long pid = 0;
    bool processAlive = false;
    // State files as read (empty when absent) and the status file's age.
    std::string statusJson, receiverJson, statsJson, aircraftJson;
    double statusAgeS = -1;  // -1: no status file
    std::vector<std::string> historyJson;  // the last hour's aircraft snapshots
    // The state folder or its status file exists but this user may not read it.
    bool stateDenied = false;
    // The configuration was changed after the daemon wrote its pid file (its start).
    bool configNewerThanStart = false;
    // systemd's result for the unit when the daemon does not run ("start-limit-hit",
    // "exit-code" ...; empty: unknown).
    std::string unitResult;
    // The packaged service's user, and whether it may read the configuration (owner,
    // group and mode as it stands, for the message); empty user: nothing to check.
    std::string serviceUser;
    bool serviceUserMayRead = true;
    std::string configRealPath, configOwnerMode;  // "root:root 0600"
    // State files the running daemon does not own, or links, as "PATH (a file owned by
    // USER (uid N))"; their texts are not read.
    std::vector<std::string> plantedStateFiles;
};

StationReport station_evaluate(const StationFiles& files, int64_t nowWallS);
std::string station_formatText(const StationReport& report);
std::string station_formatJson(const StationReport& report);

// Reads the files named by the configuration (given with --config/-c, else the
// default), evaluates them and prints the report (--json: as JSON). Returns the exit code.
StationFiles station_readFiles(const std::string& configPath);
// Sets f.serviceUser to user and whether that user may read f.configPath (station_readFiles
// does this for the build's service user).
void station_checkServiceUser(StationFiles& f, const std::string& user);
int station_statusMain(int argc, char** argv);
// True when the command line asks for the status command.
bool station_isStatusCommand(int argc, char** argv);
