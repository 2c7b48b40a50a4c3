// The pattern every companion program follows: a recorded process id, "running"
// tested with signal 0, start through a spawner that never involves a shell, stop
// with SIGTERM and a 2 s wait.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

struct CompanionProcess {
    pid_t pid = 0;  // 0: none known
    // How the last child of ours recorded here ended: its exit status (0..255), or 128 +
    // the signal that ended it; -1 while none has been seen to end.
    int lastExitStatus = -1;
};

// 1 while the recorded process exists; clears a pid whose process is gone. A child of
// ours that ended is reaped here (it would stay a zombie and still answer signal 0),
// and its exit status kept in lastExitStatus.
int companion_isRunning(CompanionProcess& proc);

// Starts argv[0] with the words as its arguments (no shell, PATH not searched) and
// returns the child's pid or -1. Logs "Run command: %s" with the joined words.
pid_t companion_spawn(const std::vector<std::string>& argv);

// Tests replace the spawner and the sleep so they can check the command line and run
// stop/restart without waiting; an empty function restores the real one.
using CompanionSpawner = std::function<pid_t(const std::vector<std::string>&)>;
using CompanionSleeper = std::function<void(int seconds)>;
void companion_setSpawner(CompanionSpawner spawner);
void companion_setSleeper(CompanionSleeper sleeper);
pid_t companion_runSpawner(const std::vector<std::string>& argv);
void companion_sleep(int seconds);

// The words joined with single spaces, as they are logged.
std::string companion_joinWords(const std::vector<std::string>& words);

// A companion operation calls this right after it changed a program's state (started
// or stopped it), so the aggregator hears of it at once. The status reporter registers
// the report it sends; until then the call does nothing.
using CompanionStateHook = std::function<void()>;
void companion_setStateChangedHook(CompanionStateHook hook);
void companion_notifyStateChanged();

// Commands meant for a shell (service commands, a command the owner wrote with its own
// redirections). Tests replace the runner so no service command ever runs; an empty
// function restores the real one (run_cmd2: "/bin/sh -c", the pid is not kept).
using CompanionShellRunner = std::function<void(const std::string& command)>;
void companion_setShellRunner(CompanionShellRunner runner);
void companion_runShell(const std::string& command);

// A process named by a pid file: exists and is not a zombie. Numbers below 2 never
// count (0 would address our own process group, 1 is init).
bool companion_pidAlive(pid_t pid);

// The first line of a pid file, read as the programs write it.
struct PidFileRead {
    bool opened = false;   // the file could be opened
    bool readOk = false;   // a first line could be read
    std::string text;      // that line without its line end (at most 19 characters)
    pid_t pid = 0;         // its leading decimal number, 0 when there is none
};
PidFileRead companion_readPidFile(const std::string& path);

// Waits measured in milliseconds (the survey's polling); the real one ends early when
// the stop flag is set. Tests replace it as they replace the whole-second sleep.
using CompanionMsSleeper = std::function<void(int ms)>;
void companion_setMsSleeper(CompanionMsSleeper sleeper);
void companion_sleepMs(int ms);
