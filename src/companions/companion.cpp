/*
 * Starts, watches and stops helper programs in one of two ways. With a pidFile callback the
 * program is launched through the shell and found again by the number in its pid file; without one
 * it is spawned directly and its recorded pid is checked with waitpid. Companion's public start,
 * stop and restart go through ops_ to startNow and stopNow, which share the recorded pid under
 * mu_. Spawning, shell commands, sleeps and state notices pass through replaceable hooks, copied
 * under their own lock and called after it is released.
 */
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

// Reads and changes proc without locking, so the caller holds the mutex that guards it, as
// companion_runningPid does. Finding the process ended also clears the pid, so a number the system
// reuses later is not taken for ours.
int companion_isRunning(CompanionProcess& proc) {
    if (proc.pid <= 0) return 0;
    int status = 0;
    pid_t r = ::waitpid(proc.pid, &status, WNOHANG);
    if (r == 0) return 1;  // our child, still running
    if (r == proc.pid) {
        // A signal death is stored the way a shell reports it: SIGTERM is 15, giving 143, while a
        // plain exit(2) gives 2.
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
    // For kill, 0 and negative numbers address process groups, so they must not reach it; pid 1 is
    // not accepted as a companion either.
    if (pid <= 1) return false;
    // EPERM means the process exists but belongs to another user, which still counts as alive.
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

// Tells three failures apart for the caller: opened stays unset when the file cannot be opened,
// readOk when it holds no line, and pid is left at its default when the line has no usable number.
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
        // Stopping at ten digits keeps v far inside 64 bits. "  812\n" gives 812; "4294967296" is
        // read whole but exceeds 0x7fffffff, so it is not stored as a pid.
        for (; i < r.text.size() && r.text[i] >= '0' && r.text[i] <= '9' && digits < 10; ++i, ++digits)
            v = v * 10 + (r.text[i] - '0');
        if (digits > 0 && v > 0 && v <= 0x7fffffff) r.pid = static_cast<pid_t>(v);
    }
    fclose(f);
    return r;
}

// Meant for log lines: words are not quoted, so {"a", "b c"} and {"a", "b", "c"} both give "a b
// c".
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
        // Calling a copy outside the lock lets a hook run long, or install another hook, without
        // blocking or deadlocking on the mutex. The other hook callers below do the same.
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

pid_t companion_runningPid(std::mutex& mu, CompanionProcess& proc) {
    std::lock_guard<std::mutex> lk(mu);
    return companion_isRunning(proc) ? proc.pid : 0;
}

// Returns the pid if the program still runs after three seconds, else 0. The pause gives a program
// that fails at once time to exit, and the check then reaps it. mu is free while spawning and
// sleeping, so the caller must not hold it.
pid_t companion_startRecorded(std::mutex& mu, CompanionProcess& proc, const std::vector<std::string>& argv) {
    pid_t pid = companion_runSpawner(argv);
    {
        std::lock_guard<std::mutex> lk(mu);
        proc.pid = pid > 0 ? pid : 0;
    }
    companion_sleep(3);
    return companion_runningPid(mu, proc);
}

// Sends SIGTERM and does not wait for the exit. The pid stays recorded, so a later
// companion_runningPid can reap the child and clear it.
CompanionStop companion_stopRecorded(std::mutex& mu, CompanionProcess& proc) {
    pid_t pid = companion_runningPid(mu, proc);
    if (pid <= 0) return CompanionStop::NotRunning;
    if (::kill(pid, SIGTERM) != 0) return CompanionStop::Failed;
    return CompanionStop::Signalled;
}

// ---- Companion --------------------------------------------------------------------------

namespace {

// Without arguments the text is printed through "%s", so a percent sign in it stays literal. A
// null text means the driver wants no line for this event.
void say(const char* tag, const CompanionLine& line) {
    if (line.text) log_debug(tag, line.level, "%s", line.text);
}

// Here the driver's text is itself the format, so its conversions must fit the arguments of the
// call.
template <class... Args>
void say(const char* tag, const CompanionLine& line, Args... args) {
    if (line.text) log_debug(tag, line.level, line.text, args...);
}

}  // namespace

// Reads the number whatever its length: a program whose pid has one or two digits
// writes fewer characters and is still running.
int Companion::checkPidFile() {
    const char* tag = d_.checkTag;
    std::optional<std::string> path = d_.pidFile();
    // With no path configured the answer is 0 and the recorded pid is left as it was.
    if (!path || path->empty()) return 0;
    PidFileRead r = companion_readPidFile(*path);
    if (!r.opened) {
        say(tag, d_.noPidFile, path->c_str());
        return 0;
    }
    // An empty file ends up here: the failure is logged, and the check goes on with an empty text.
    if (!r.readOk) say(tag, d_.pidFileUnreadable);
    say(tag, d_.pidInFile, r.text.c_str());
    if (r.pid <= 0) {
        say(tag, d_.noPid);
        return 0;
    }
    if (companion_pidAlive(r.pid)) {
        {
            std::lock_guard<std::mutex> lk(mu_);
            proc_.pid = r.pid;
        }
        say(tag, d_.alive);
        return 1;
    }
    {
        std::lock_guard<std::mutex> lk(mu_);
        proc_.pid = 0;
    }
    say(tag, d_.gone);
    // Removing the stale file keeps a later check from matching its number to an unrelated process
    // that has been given the same pid. A file without a usable number returned earlier and is
    // left in place.
    unlink(path->c_str());
    return 0;
}

// More than a query: either way it updates the recorded pid, and the pid file way may delete the
// file.
int Companion::checkRunning() {
    if (d_.pidFile) return checkPidFile();
    return companion_runningPid(mu_, proc_) > 0 ? 1 : 0;
}

// The early returns launch nothing and send no state notice. The running check comes before the
// command checks, so a program already up is reported as such even if its command has since been
// removed.
void Companion::startNow(const CompanionLaunch& l) {
    const char* tag = d_.startTag;
    if (d_.pidFile && (!l.pidFile || l.pidFile->empty())) {
        log_info("%s", d_.pidFileUndefined);
        return;
    }
    if (checkRunning()) {
        say(tag, d_.alreadyRunning);
        return;
    }
    if (!l.defined) {
        say(tag, d_.commandUndefined);
        return;
    }
    if (l.refusal) {
        say(tag, *l.refusal);
        return;
    }
    if (d_.pidFile) {
        say(tag, d_.starting, l.shellCommand.c_str());
        companion_runShell(l.shellCommand);
        companion_sleep(3);
        // The shell gives no pid for the program, so success is judged by the pid file it has
        // written within the three seconds.
        if (checkPidFile()) {
            say(tag, d_.started, static_cast<int>(pid()));
        } else {
            // checkPidFile can return 0 without touching the recorded pid, for instance when the
            // file does not exist, so an older value is dropped here.
            forget();
            say(tag, d_.startFailed);
        }
    } else {
        say(tag, d_.starting, companion_joinWords(l.argv).c_str());
        pid_t running = companion_startRecorded(mu_, proc_, l.argv);
        if (running > 0)
            say(tag, d_.started, static_cast<int>(running));
        else
            say(tag, d_.startFailed);
    }
    if (d_.reportsState) companion_notifyStateChanged();
}

void Companion::stopNow() {
    const char* tag = d_.stopTag;
    if (d_.pidFile) {
        if (!checkPidFile()) {
            say(tag, d_.notRunning);
            return;
        }
        // A stop command takes precedence over the signal. That path ends without the stopped
        // line, the pause or the state notice.
        std::optional<std::string> command = d_.stopCommand ? d_.stopCommand() : std::nullopt;
        if (command && !command->empty()) {
            companion_runShell(*command);  // a service stops itself; its pid file shows when
            return;
        }
        pid_t p = pid();
        if (p <= 1 || ::kill(p, SIGTERM) != 0) {
            say(tag, d_.stopFailed);
            return;
        }
        // Checks again right after the signal: if the process is already gone, this clears the pid
        // and removes its file; otherwise both stay for a later check.
        checkPidFile();
    } else {
        switch (companion_stopRecorded(mu_, proc_)) {
            case CompanionStop::NotRunning: say(tag, d_.notRunning); return;
            case CompanionStop::Failed: say(tag, d_.stopFailed); return;
            case CompanionStop::Signalled: break;
        }
    }
    say(tag, d_.stopped);
    companion_sleep(d_.stopPause);
    if (d_.reportsState) companion_notifyStateChanged();
}

void Companion::start() {
    // launch() is called inside the operation, so the settings are those in force when it runs.
    ops_.run([this] { startNow(d_.launch()); });
}

void Companion::start(const CompanionLaunch& launch) {
    // launch is captured by reference, so the operation must be finished with it before this call
    // returns.
    ops_.run([&] { startNow(launch); });
}

void Companion::stop() {
    ops_.run([this] { stopNow(); });
}

void Companion::restart() {
    // The launch is built in the start step, after the stop, so settings changed in the meantime
    // are used.
    ops_.restart([this] { return checkRunning(); }, [this] { stopNow(); }, [this] { startNow(d_.launch()); });
}

pid_t Companion::pid() {
    std::lock_guard<std::mutex> lk(mu_);
    return proc_.pid;
}

void Companion::forget() {
    std::lock_guard<std::mutex> lk(mu_);
    proc_.pid = 0;
}
