#include "companions/companion.h"

#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sys/wait.h>
#include <unistd.h>

#include "log/log.h"
#include "util/stop.h"
#include "util/sys.h"

namespace {

struct CompanionHooks {
    std::mutex mu;
    CompanionSpawner spawner;
    CompanionSleeper sleeper;
    CompanionStateHook stateChanged;
    CompanionShellRunner shell;
    CompanionMsSleeper msSleeper;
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
    // Not a child of ours (a pid read from a pid file): signal 0 tells, and a zombie
    // someone else has not reaped yet counts as gone.
    if (companion_pidAlive(proc.pid)) return 1;
    proc.pid = 0;
    return 0;
}

bool companion_pidAlive(pid_t pid) {
    if (pid <= 1) return false;
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    // Someone else's child that exited but was not reaped yet is gone as well.
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/stat", static_cast<long>(pid));
    FILE* f = fopen(path, "r");
    if (!f) return true;  // no /proc: trust the signal
    char buf[512];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    // "pid (name) S ...": the state follows the last closing parenthesis.
    const char* close = strrchr(buf, ')');
    if (close && close[1] == ' ' && (close[2] == 'Z' || close[2] == 'X')) return false;
    return true;
}

PidFileRead companion_readPidFile(const std::string& path) {
    PidFileRead r;
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return r;
    r.opened = true;
    char line[20];
    if (fgets(line, sizeof line, f)) {
        r.readOk = true;
        r.text = line;
        while (!r.text.empty() && (r.text.back() == '\n' || r.text.back() == '\r')) r.text.pop_back();
        int64_t v = 0;  // ten digits overflow a 32-bit long
        size_t i = 0;
        while (i < r.text.size() && (r.text[i] == ' ' || r.text[i] == '\t')) ++i;
        size_t digits = 0;
        for (; i < r.text.size() && r.text[i] >= '0' && r.text[i] <= '9' && digits < 10; ++i, ++digits)
            v = v * 10 + (r.text[i] - '0');
        if (digits > 0 && v > 0 && v <= 0x7fffffff) r.pid = static_cast<pid_t>(v);
    }
    fclose(f);
    return r;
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

void companion_setShellRunner(CompanionShellRunner runner) {
    std::lock_guard<std::mutex> lk(hooks().mu);
    hooks().shell = std::move(runner);
}

void companion_runShell(const std::string& command) {
    CompanionShellRunner r;
    {
        std::lock_guard<std::mutex> lk(hooks().mu);
        r = hooks().shell;
    }
    if (r)
        r(command);
    else
        run_cmd2(command);
}

void companion_setMsSleeper(CompanionMsSleeper sleeper) {
    std::lock_guard<std::mutex> lk(hooks().mu);
    hooks().msSleeper = std::move(sleeper);
}

void companion_sleepMs(int ms) {
    CompanionMsSleeper s;
    {
        std::lock_guard<std::mutex> lk(hooks().mu);
        s = hooks().msSleeper;
    }
    if (s)
        s(ms);
    else
        stop_sleep(std::chrono::milliseconds(ms));
}
