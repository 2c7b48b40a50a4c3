// The process frame: start-up order, worker threads, the 100 ms main loop and shutdown.
// The per-pass logic is in plain functions that take the time, so tests drive it with
// simulated clocks; app_main only wires them together.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "config/config.h"
#include "net/net_io.h"
#include "state/json_state.h"

// Whole program: returns the exit status (0 after an orderly shutdown).
int app_main(int argc, char** argv);

// ---- start-up (startup.cpp) ---------------------------------------------------------
// Local start time as YYYY-MM-DD hh:mm:ss, set at the first start-up step.
const std::string& app_startTimeText();
// MAC address text (colon form) read at start-up, empty when none.
const std::string& app_macAddressText();

// Zeroes the record and sets what must hold before the configuration is read.
void app_setPreConfigDefaults(FeederConfig& cfg);
// Checks the decoder's copy of the station position and sets its valid flag.
void app_validateStationPosition(DecoderSettings& d);

// Writes the pid file. Returns 1 when written, 0 when its folder does not exist (no pid
// file, start-up goes on), -1 when the folder exists but the file cannot be written.
int app_writePidFile(const std::string& pidPath);
// The start-up step: as app_writePidFile, but ends the process with status 1 on -1.
void createPidFile();
// Removes the pid file written at start-up (if any).
void app_removePidFile();

// SIGINT/SIGTERM: set the stop flag and restore the default action, so a second
// signal of the same kind ends the process at once. SIGHUP: never ends the process; the
// main loop logs one line (the log file is reopened by name for every line), checks the
// configuration file again and says what it finds wrong; a daemon still waiting for its
// configuration reads it again (app_waitForConfiguration).
void app_installSignalHandlers();
// SIGCHLD: the default action, without auto-reaping (exit statuses stay for those who
// wait); SIGPIPE: the link's counting handler.
void app_setChildAndPipeDispositions();

// The main loop's survey interlude: frees the local decoder's dongle, runs the survey,
// then connects the data source again.
void app_surveyStep();

// Hands the configured values to the modules that keep their own runtime settings.
void apply_module_settings(const FeederConfig& cfg);
// Registers the section loaders of later modules with the configuration reader.
void register_config_loaders();

// ---- threads (threads.cpp) -----------------------------------------------------------
void velmor_create_thread();
// Joins the workers in shutdown order, then stops the companion programs that run.
void app_joinThreads();

// ---- periodic work (background.cpp) --------------------------------------------------
constexpr int kHistorySlots = JSON_HISTORY_SLOTS;

struct BackgroundState {
    int64_t nextStatsMs = 0;    // next statistics minute (0: not armed yet)
    int64_t nextJsonMs = 0;     // next state-file write
    int64_t nextHistoryMs = 0;  // next history step
    int historyIndex = 0;       // next history slot to fill
    JsonHistoryRing history;    // aircraft-list texts, held deflated
};

// What one pass did, for the caller's tests.
struct BackgroundRan {
    bool statsMinute = false;
    bool stateFiles = false;
    bool historyStep = false;
    bool receiverFile = false;
};

// The two times of a pass: wall for values that are data (reception times, statistics
// period bounds), monotonic for every timer (statistics minute, state files, history,
// output flush and heartbeat), so a step of the wall clock neither stops nor races them.
struct BackgroundClock {
    int64_t wall = 0;  // ms since the epoch
    int64_t mono = 0;  // monotonic ms
};
// One pass of periodic work at the given times, state-file directory jsonDir ("" =
// none) and state-file interval. The first form takes one time for both clocks.
BackgroundRan background_pass(BackgroundState& st, const BackgroundClock& clock, const std::string& jsonDir,
                              int64_t jsonIntervalMs);
BackgroundRan background_pass(BackgroundState& st, int64_t now, const std::string& jsonDir, int64_t jsonIntervalMs);
// The pass on the process's own state and clocks; called every main-loop cycle.
void backgroundTasks();
int64_t app_nowMs();   // wall clock, ms since the epoch
int64_t app_monoMs();  // monotonic clock, ms

// Not configured yet (cfg.gaps.holdsStart()): says what is missing and how to set it,
// writes the pid file and waits. SIGHUP re-reads the configuration (argv as at start)
// and returns once it is complete; SIGTERM/SIGINT end the wait, and the process, with
// status 0. A reload that hits a real fault ends the process with its status.
void app_waitForConfiguration(int argc, char** argv);
// The lines that say no decoder program is configured for the local mode.
void app_logMissingDecoderProgram();

// ---- data source (data_source.cpp) ---------------------------------------------------
struct SourceConnection {
    NetService* service = nullptr;  // input service owning the connection
    NetClient* client = nullptr;    // current connection; none drives reconnection
    NetConnectAttempt attempt;      // the connect under way, if any
    bool connecting = false;
};
SourceConnection& app_sourceConnection();

// Starts connecting the configured data source (local decoder, external raw or Beast
// host). The connect never blocks: a peer that answers at once is connected on
// return, otherwise the main loop's passes finish the attempt (5 s at most).
void connectDataSource();
// Finishes a connect under way when it is done (logs as connectDataSource would);
// true while it is still under way. now: monotonic ms.
bool app_pollSourceConnect(int64_t now);
// One supervision step of the main loop: finishes a pending connect, drops a source
// silent for longer than [network] source_silence_limit, reconnects after 3 s when
// needed. The At form takes the monotonic time.
void app_superviseDataSource();
void app_superviseDataSourceAt(int64_t now);
