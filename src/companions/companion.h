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
