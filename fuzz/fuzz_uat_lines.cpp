// Arbitrary bytes through the UAT report path as the reader sees them: cut into reads
// of varying length, split into lines, each line parsed and, when accepted, queued; or,
// for some inputs, sent by a stand-in decoder on loopback to the real reader loop, which
// connects, reads until the stand-in hangs up, and stops. The upload queue is emptied
// after every input so memory stays bounded. Inputs of a third shape drive the UAT
// decoder program's supervision instead: its settings read from a configuration file
// the input writes, its command line, start, stop, restart and the running check, and
// the reader's connect and retry paths against a port that refuses. The only program
// ever started is a stand-in this target writes itself (a shell script that sleeps
// until SIGTERM); only the pids it started are ever signalled, and all are reaped after
// each input.
// Input: byte 0 chooses the shape. 0xF0..0xFF: supervision (below); otherwise 0x80 a
// small line limit (the over-long path without megabyte inputs), 0x40 through the
// reader loop, the low bits the read sizes; the rest is the decoder's output.
// Supervision: byte 0 bit 0x01 makes the stand-in the default program (otherwise the
// default does not exist), 0x02 reads the settings through the main configuration's
// file name; then the port (2 bytes), the radio arguments (length byte, 0xFF for none,
// then the text), the configuration file (length byte, then the text), then up to
// kMaxOps operation bytes, each op = b % 8 with b >> 3 as its argument.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "companions/companion.h"
#include "companions/uat.h"
#include "config/config.h"
#include "select/flight_queue.h"
#include "fuzz_util.h"
#include "log/log.h"
#include "util/sys.h"

namespace {

int g_listener = -1;
int g_port = 0;

int acceptOne() { return fuzzutil::acceptOne(g_listener, 5000); }

// The stand-in decoder sends the bytes in reads of the given sizes and hangs up. The
// reader connects again only once it has read everything up to the hang-up: that second
// connection is the sign to stop it.
void throughReader(const char* p, size_t left, size_t step, size_t limit) {
    std::atomic<bool> done{false};
    std::thread decoder([&] {
        int fd = acceptOne();
        while (left > 0) {
            const size_t n = step < left ? step : left;
            if (send(fd, p, n, MSG_NOSIGNAL) <= 0) break;
            p += n;
            left -= n;
            step = (step * 7 + 3) % 256 + 1;
        }
        close(fd);
        close(acceptOne());
        done.store(true);
    });
    UatReaderOptions o;
    o.port = g_port;
    o.settle = o.retry = std::chrono::milliseconds(0);
    o.poll = std::chrono::milliseconds(5);
    o.maxLine = limit;
    o.stop = [&] { return done.load(); };
    uat_readerLoop(o);
    decoder.join();
}

// ---- Supervision ---------------------------------------------------------------------

constexpr int kMaxOps = 24;
constexpr int kMaxSpawns = 4;

std::string g_dir;
std::string g_standin;  // the only program this target ever starts
std::string g_config;
int g_deadPort = 0;  // bound, never listening: every connect is refused
int g_deadSocket = -1;

enum class SpawnMode { StandIn, Fails, Zero };
SpawnMode g_spawnMode = SpawnMode::StandIn;
std::vector<pid_t> g_started;                 // every pid this target started, this input
std::vector<std::vector<std::string>> g_argv;  // what each spawn was asked to run

// Still a child of ours (running or a zombie nobody reaped)? Only then is its pid safe
// to signal: a reaped pid may belong to someone else by now.
bool stillOurChild(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

void reapAll() {
    for (pid_t pid : g_started) {
        if (!stillOurChild(pid)) continue;
        ::kill(pid, SIGTERM);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    g_started.clear();
    g_argv.clear();
    uat_forgetProcess();
}

pid_t spawn(const std::vector<std::string>& argv) {
    g_argv.push_back(argv);
    switch (g_spawnMode) {
        case SpawnMode::Fails: return -1;
        case SpawnMode::Zero: return 0;
        case SpawnMode::StandIn: break;
    }
    if (g_started.size() >= kMaxSpawns) return -1;
    // Whatever the configuration names, the stand-in is what runs.
    const pid_t pid = companion_spawn({g_standin});
    if (pid > 0) g_started.push_back(pid);
    return pid;
}

// The stop's grace wait: long enough for the stand-in to end on SIGTERM, so a restart
// sees it gone; every other wait is skipped.
void sleeper(int seconds) {
    const pid_t pid = uat_pid();
    if (seconds != 2 || pid <= 0) return;
    for (int i = 0; i < 200; ++i) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void setUpSupervision() {
    const std::string dir = fuzzutil::tempFolder("uat");
    g_dir = dir;
    g_standin = dir + "/uat-standin";
    g_config = dir + "/skyvane.ini";
    // exec: SIGTERM then ends the sleep itself, and nothing is left behind if the target
    // dies before it reaps (the sleep ends on its own).
    fuzzutil::writeFile(g_standin, "#!/bin/sh\nexec sleep 30\n", 0700);

    g_deadSocket = fuzzutil::loopbackSocket(SOCK_STREAM, 0, &g_deadPort);

    companion_setSpawner(spawn);
    companion_setSleeper(sleeper);
    uat_registerHooks();
    // The reader's connect failures are printed; libFuzzer reports on stderr.
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    std::atexit([] {
        reapAll();
        unlink(g_standin.c_str());
        unlink(g_config.c_str());
        rmdir(g_dir.c_str());
    });
}

std::string textFrom(fuzzutil::Reader& in, size_t n) {
    if (n > in.left()) n = in.left();
    std::string t(reinterpret_cast<const char*>(in.pos()), n);
    in.skip(n);
    return t;
}

// Connections the reader left in the listener's queue would be taken for the stand-in
// decoder's by the next input.
void drainListener() {
    pollfd pl{g_listener, POLLIN, 0};
    while (poll(&pl, 1, 0) == 1) {
        const int fd = accept4(g_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) break;
        close(fd);
    }
}

// The reader against a port that refuses (or the listener, which accepts and stays
// silent), stopped after the given number of stop tests.
void readerFor(unsigned arg) {
    UatReaderOptions o;
    o.port = (arg & 1) ? g_port : g_deadPort;
    o.settle = o.retry = std::chrono::milliseconds(0);
    o.poll = std::chrono::milliseconds(1);
    unsigned budget = arg >> 1;
    // Once true it stays true: the loop tests again on its way out.
    o.stop = [&] {
        if (budget == 0) return true;
        --budget;
        return false;
    };
    uat_readerLoop(o);
    drainListener();
}

void checkCommand(const std::string& cmd, const std::string& soapy, int port) {
    const std::vector<std::string> a = uat_buildCommand(cmd, soapy, port);
    std::vector<std::string> want = run_splitWords(cmd);
    for (auto& w : run_splitWords(soapy)) want.push_back(w);
    want.push_back("--json-port");
    want.push_back(std::to_string(port));
    if (a != want) __builtin_trap();  // a word lost, added or reordered
}

void supervise(uint8_t shape, fuzzutil::Reader& in) {
    const int port = static_cast<int>(in.u16());
    size_t n = in.byte();
    std::optional<std::string> soapy;
    if (n != 0xFF) soapy = textFrom(in, n);
    fuzzutil::writeFile(g_config, textFrom(in, in.byte()), 0600);
    const char* defaultProgram = (shape & 0x01) ? g_standin.c_str() : "/nonexistent/skyvane-uat";
    {
        std::lock_guard<std::mutex> lk(feeder_config_mutex());
        FeederConfig& cfg = feeder_config();
        cfg.dump978_port = port;
        cfg.dump978_soapy_params = soapy;
        cfg.config_file = g_config;
    }
    uat_setSettings(UatSettings{});
    g_spawnMode = SpawnMode::StandIn;
    for (int i = 0; i < kMaxOps && !in.empty(); ++i) {
        const uint8_t b = in.byte();
        const unsigned arg = b >> 3;
        switch (b % 8) {
            case 0: {
                const int autostart = (shape & 0x02) ? uat_loadUatConfig() : uat_loadUatConfigFrom(g_config, defaultProgram);
                const UatSettings s = uat_settings();
                if (autostart != s.autostart || autostart != uat_autostart() || s.enabled != uat_enabled())
                    __builtin_trap();
                if (s.cmd && s.cmd->empty()) __builtin_trap();  // an empty command is no command
                break;
            }
            case 1: {
                const size_t before = g_argv.size();
                uat_start978();
                const pid_t pid = uat_pid();
                if (pid != 0 && !stillOurChild(pid)) __builtin_trap();  // a pid it did not start
                if (g_argv.size() > before) {
                    const UatSettings s = uat_settings();
                    if (!s.cmd) __builtin_trap();  // started without a command
                    if (g_argv.back() != uat_buildCommand(*s.cmd, soapy.value_or(""), port)) __builtin_trap();
                }
                break;
            }
            case 2:
                uat_stop978();
                break;
            case 3:
                uat_restart978();
                break;
            case 4:
                if (uat_check978Running() != (uat_pid() > 0 ? 1 : 0)) __builtin_trap();
                break;
            case 5: {
                const UatSettings s = uat_settings();
                checkCommand(s.cmd.value_or(""), soapy.value_or(""), port);
                break;
            }
            case 6:
                readerFor(arg & 0x0f);
                break;
            case 7:
                g_spawnMode = static_cast<SpawnMode>(arg % 3);
                break;
        }
    }
    reapAll();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool init = [] {
        g_listener = fuzzutil::loopbackSocket(SOCK_STREAM, 4, &g_port);
        setUpSupervision();
        log_setDisabled(1);
        uat_setReportSink(upload_queuePush);  // as the daemon wires it
        return true;
    }();
    (void)init;
    if (size == 0) return 0;
    const uint8_t shape = data[0];
    if ((shape & 0xF0) == 0xF0) {
        fuzzutil::Reader in(data + 1, size - 1);
        supervise(shape, in);
        return 0;
    }
    const size_t limit = (shape & 0x80) ? 64 : UatLineSplitter::kDefaultMaxLine;
    const char* p = reinterpret_cast<const char*>(data + 1);
    size_t left = size - 1;
    size_t step = static_cast<size_t>(shape & 0x3f) + 1;
    if (shape & 0x40) {
        throughReader(p, left, step, limit);
    } else {
        UatLineSplitter splitter(limit);
        while (left > 0) {
            const size_t n = step < left ? step : left;
            splitter.feed(p, n, [](std::string_view line) { uat_store978data(std::string(line)); });
            p += n;
            left -= n;
            step = (step * 7 + 3) % 256 + 1;
        }
        splitter.reset();
    }
    flightQueue_take(upload_queue());
    return 0;
}
