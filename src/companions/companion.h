// The companions module: the programs the daemon starts and stops beside itself (the
// local decoder, the UAT decoder and its report reader, the multilateration client,
// the airband streamer, the ACARS decoder, the RF survey). It owns their recorded
// process ids and settings; the UAT reports go to the upload queue through the report
// sink.
//
// The pattern every companion program follows: a recorded process id, "running"
// tested with signal 0, start through a spawner that never involves a shell, stop
// with SIGTERM and a 2 s wait. The supervised ones (multilateration, airband, ACARS,
// survey) describe themselves in a CompanionDriver record that Companion runs.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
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

// The wrappers every supervised companion puts around its own start and stop: one
// start/stop/restart at a time (so a command and the watchdog never start a second
// copy), and a restart that stops a running program, pauses 3 s and starts it again.
class CompanionOps {
public:
    template <class Op>
    void run(Op&& op) {
        std::lock_guard<std::mutex> lk(opMu);
        op();
    }
    template <class Running, class Stop, class Start>
    void restart(Running&& running, Stop&& stop, Start&& start) {
        std::lock_guard<std::mutex> lk(opMu);
        if (running()) {
            stop();
            companion_sleep(3);
        }
        start();
    }

private:
    std::mutex opMu;  // taken before the module's own mu, never after
};

// A module's autostart switch read under its settings lock: only 1 turns it on.
template <class Settings>
int companion_autostartOf(std::mutex& mu, const Settings& loaded) {
    std::lock_guard<std::mutex> lk(mu);
    return loaded.autostart == 1 ? 1 : 0;
}

// The recorded pid while its process runs, else 0; proc is guarded by mu.
pid_t companion_runningPid(std::mutex& mu, CompanionProcess& proc);

// Spawns argv, records the child in proc (guarded by mu, never held across the spawn
// or the wait), waits 3 s and returns the pid if it still runs, else 0.
pid_t companion_startRecorded(std::mutex& mu, CompanionProcess& proc, const std::vector<std::string>& argv);

// SIGTERM to the recorded process. NotRunning and Failed leave everything as it was.
enum class CompanionStop { NotRunning, Failed, Signalled };
CompanionStop companion_stopRecorded(std::mutex& mu, CompanionProcess& proc);

// ---- The supervised companions: one driver record each, run by Companion ----------

// One line a driver logs: its debug level and text (null text: nothing is logged).
struct CompanionLine {
    constexpr CompanionLine() = default;
    constexpr CompanionLine(int l, const char* t) : level(l), text(t) {}
    int level = 0;
    const char* text = nullptr;
};

// What a start runs, made from the module's settings at that moment.
struct CompanionLaunch {
    bool defined = false;                    // a command line is configured
    std::string shellCommand;                // pid-file programs: the line run through the shell
    std::vector<std::string> argv;           // recorded programs: spawned without a shell
    std::optional<std::string> pidFile;      // pid-file programs: where they write their pid
    const CompanionLine* refusal = nullptr;  // a setting the module must have is missing
};

// Everything that differs from one supervised companion to the next: how we know it
// runs, what a start and a stop do, and the lines each step logs (with their tags).
struct CompanionDriver {
    // A program that writes its own pid file (started through the shell) gives the path
    // it writes, as last loaded; without it the child we spawn is recorded.
    std::optional<std::string> (*pidFile)() = nullptr;
    CompanionLaunch (*launch)() = nullptr;
    // A command that stops the program (a service); none: SIGTERM.
    std::optional<std::string> (*stopCommand)() = nullptr;
    int stopPause = 2;          // seconds after SIGTERM
    bool reportsState = true;   // companion_notifyStateChanged after a start or a stop

    const char* checkTag = nullptr;  // the pid-file check
    CompanionLine noPidFile{};         // "%s": the path
    CompanionLine pidFileUnreadable{};
    CompanionLine pidInFile{};         // "%s": its first line
    CompanionLine noPid{};
    CompanionLine alive{};
    CompanionLine gone{};

    const char* startTag = nullptr;
    const char* pidFileUndefined = nullptr;  // printed with log_info
    CompanionLine alreadyRunning{};
    CompanionLine commandUndefined{};
    CompanionLine starting{};                  // "%s": the command
    CompanionLine started{};                   // "%i": the pid
    CompanionLine startFailed{};

    const char* stopTag = nullptr;
    CompanionLine notRunning{};
    CompanionLine stopFailed{};
    CompanionLine stopped{};
};

// One supervised companion: its process as the driver sees it, one start, stop or
// restart at a time. Its lock is taken before no other and never held across a sleep,
// a spawn, a log line or the driver's functions.
class Companion {
public:
    explicit Companion(const CompanionDriver& driver) : d_(driver) {}
    int checkRunning();  // 1 while it runs
    void start();        // with the driver's launch as it is now
    void start(const CompanionLaunch& launch);
    void stop();
    // Stop if running, wait 3 s, start with the launch as it is then.
    void restart();
    pid_t pid();         // the process last seen running, 0 for none
    void forget();       // drops the recorded process without signalling it

private:
    int checkPidFile();
    void startNow(const CompanionLaunch& launch);
    void stopNow();

    const CompanionDriver& d_;
    std::mutex mu_;
    CompanionOps ops_;
    CompanionProcess proc_;
};
