#include "companions/companion.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <sys/wait.h>
#include <unistd.h>

#include "log/log.h"
#include "util/sys.h"

namespace {

struct CompanionHooks {
    std::mutex mu;
    CompanionSpawner spawner;
    CompanionSleeper sleeper;
    CompanionStateHook stateChanged;
};

CompanionHooks& hooks() {
    static CompanionHooks h;
    return h;
}

}  // namespace

int companion_isRunning(CompanionProcess& proc) {
    if (proc.pid <= 0) return 0;
    int status = 0;
    pid_t r = ::waitpid(proc.pid, &status, WNOHANG);
    if (r == 0) return 1;  // our child, still running
    if (r == proc.pid) {
        proc.lastExitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        log_debug("companion_isRunning", 3, "Process %d ended (exit status %d)\n", static_cast<int>(proc.pid),
                  proc.lastExitStatus);
        proc.pid = 0;
        return 0;
    }
    // Not a child of ours (a pid read from a pid file): signal 0 tells.
    if (::kill(proc.pid, 0) == 0) return 1;
    proc.pid = 0;
    return 0;
}

std::string companion_joinWords(const std::vector<std::string>& words) {
    std::string s;
    for (const auto& w : words) {
        if (!s.empty()) s += ' ';
        s += w;
    }
    return s;
}

pid_t companion_spawn(const std::vector<std::string>& argv) {
    // Logged as the shared command runner logs, so one debug filter shows every start.
    log_debug("run_cmd3", 2, "Run command: %s\n", companion_joinWords(argv).c_str());
    return run_spawnWords(argv);
}

void companion_setSpawner(CompanionSpawner spawner) {
    std::lock_guard<std::mutex> lk(hooks().mu);
    hooks().spawner = std::move(spawner);
}

void companion_setSleeper(CompanionSleeper sleeper) {
    std::lock_guard<std::mutex> lk(hooks().mu);
    hooks().sleeper = std::move(sleeper);
}

pid_t companion_runSpawner(const std::vector<std::string>& argv) {
    CompanionSpawner s;
    {
        std::lock_guard<std::mutex> lk(hooks().mu);
        s = hooks().spawner;
    }
    return s ? s(argv) : companion_spawn(argv);
}

void companion_sleep(int seconds) {
    CompanionSleeper s;
    {
        std::lock_guard<std::mutex> lk(hooks().mu);
        s = hooks().sleeper;
    }
    if (s)
        s(seconds);
    else
        ::sleep(static_cast<unsigned>(seconds));
}

void companion_setStateChangedHook(CompanionStateHook hook) {
    std::lock_guard<std::mutex> lk(hooks().mu);
    hooks().stateChanged = std::move(hook);
}

void companion_notifyStateChanged() {
    CompanionStateHook h;
    {
        std::lock_guard<std::mutex> lk(hooks().mu);
        h = hooks().stateChanged;
    }
    if (h) h();
}
