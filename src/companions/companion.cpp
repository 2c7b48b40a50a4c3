#include "companions/companion.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <spawn.h>
#include <unistd.h>

#include "log/log.h"

extern char** environ;

namespace {

struct CompanionHooks {
    std::mutex mu;
    CompanionSpawner spawner;
    CompanionSleeper sleeper;
};

CompanionHooks& hooks() {
    static CompanionHooks h;
    return h;
}

}  // namespace

int companion_isRunning(CompanionProcess& proc) {
    if (proc.pid > 0) {
        if (::kill(proc.pid, 0) == 0) return 1;
        proc.pid = 0;
    }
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
    static const char* tag = "run_cmd3";
    log_debug(tag, 2, "Run command: %s\n", companion_joinWords(argv).c_str());
    if (argv.empty() || argv[0].empty()) {
        log_debug(tag, 2, "posix_spawn: %s\n", "empty command");
        return -1;
    }
    log_debug(tag, 2, "cmd: %s\n", argv[0].c_str());
    for (size_t i = 0; i < argv.size(); ++i) log_debug(tag, 2, "cmd arg %d: %s\n", static_cast<int>(i), argv[i].c_str());
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ);
    if (rc != 0) {
        log_debug(tag, 2, "posix_spawn: %s\n", strerror(rc));
        return -1;
    }
    log_debug(tag, 2, "Child pid: %i\n", static_cast<int>(pid));
    return pid;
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
