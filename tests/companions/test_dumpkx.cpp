// The decoder launcher: its command line, and start/stop/restart of a stand-in
// decoder script that records how it was started.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "companions/dumpkx.h"
#include "config/config.h"
#include "log/log.h"
#include "test_support.h"

namespace {

class DumpkxTest : public ::testing::Test {
protected:
    void SetUp() override {
        // As in the daemon: no automatic reaping, the running check reaps its child.
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = SIG_DFL;
        sa.sa_flags = 0;
        sigaction(SIGCHLD, &sa, &savedChld_);
        dumpkx_process().pid = 0;
        companion_setSleeper([this](int s) { sleeps.push_back(s); });
        log_setDebugLevel(3);
    }
    void TearDown() override {
        if (dumpkx_process().pid > 0) ::kill(dumpkx_process().pid, SIGKILL);
        dumpkx_process().pid = 0;
        companion_setSleeper(nullptr);
        companion_setSpawner(nullptr);
        log_setDebugLevel(0);
        sigaction(SIGCHLD, &savedChld_, nullptr);
    }
    // A stand-in decoder: writes its arguments, one per line, then waits for SIGTERM.
    std::string standIn() {
        std::string path = dir.file("decoder.sh");
        testsupport::writeFile(path, "#!/bin/sh\ntrap 'exit 0' TERM\nfor a in \"$@\"; do echo \"$a\"; done > " +
                                         dir.file("args") + "\nwhile true; do sleep 0.05; done\n");
        chmod(path.c_str(), 0755);
        return path;
    }
    testsupport::TempDir dir;
    std::vector<int> sleeps;
    struct sigaction savedChld_;
};

// Baseline settings that yield no optional words: the four switches and GNSS are off, the other
// options keep their defaults. The space in json_dir shows that a value stays one argument, and
// port 30005 comes out as 30105 because the command adds 100.
DumpkxSettings plain() {
    DumpkxSettings s;
    s.cmd = "/opt/decoder";
    s.json_dir = "/run/state dir";
    s.external_port = 30005;
    s.mode_ac = s.fix = s.adaptive_burst = s.adaptive_range = 0;
    s.use_gnss = 0;
    return s;
}

using Words = std::vector<std::string>;

}  // namespace

TEST(DumpkxCommand, OptionsInTheirFixedOrder) {
    const Words base = {"/opt/decoder", "--write-json", "/run/state dir", "--net", "--quiet", "--mlat",
                        "--forward-mlat", "--net-bo-port", "30105"};
    struct Case {
        const char* what;
        std::function<void(DumpkxSettings&)> set;
        Words extra;
    } cases[] = {
        {"nothing optional", [](DumpkxSettings&) {}, {}},
        {"latitude 0 gives no position", [](DumpkxSettings& s) { s.lon = 13.4; }, {}},
        {"both coordinates", [](DumpkxSettings& s) { s.lat = 52.5; s.lon = -13.25; },
         {"--lat", "52.500000", "--lon", "-13.250000"}},
        {"gain -10 is unset", [](DumpkxSettings& s) { s.gain = -10; }, {}},
        {"gain -9.99", [](DumpkxSettings& s) { s.gain = -9.99; }, {"--gain", "-9.99"}},
        {"agc", [](DumpkxSettings& s) { s.agc = 1; }, {"--enable-agc"}},
        {"device 0", [](DumpkxSettings& s) { s.device = 0; }, {"--device", "0"}},
        {"switches", [](DumpkxSettings& s) { s.mode_ac = s.fix = s.adaptive_burst = s.adaptive_range = 1; s.use_gnss = 1; },
         {"--modeac", "--fix", "--adaptive-burst", "--adaptive-range", "--gnss"}},
    };
    for (const auto& c : cases) {
        DumpkxSettings s = plain();
        c.set(s);
        Words expect = base;
        expect.insert(expect.end(), c.extra.begin(), c.extra.end());
        EXPECT_EQ(dumpkx_buildCommand(s), expect) << c.what;
    }
    DumpkxSettings s = plain();
    // The program string is split at blanks, and two in a row give no empty word. With no option
    // set the port stays last: 40000 + 100 = 40100.
    s.cmd = "/opt/decoder  --fixed-arg";
    s.external_port = 40000;
    Words w = dumpkx_buildCommand(s);
    EXPECT_EQ(Words(w.begin(), w.begin() + 2), (Words{"/opt/decoder", "--fixed-arg"}));
    EXPECT_EQ(w.back(), "40100");
}

TEST(DumpkxCommand, SwitchesAreReadFromTheFileAtEachStart) {
    testsupport::TempDir dir;
    std::string ini = dir.file("skyvane.ini");
    testsupport::writeFile(ini, "[client]\ndump_fix=false\ndump_adaptive_range=0\n");
    FeederConfig& cfg = feeder_config();
    // The configuration is one shared object, so the test puts a copy back at the end. The checks
    // between are EXPECTs, which do not leave the function early and so cannot skip that.
    FeederConfig saved = cfg;
    cfg.config_file = ini;
    DumpkxSettings s = dumpkx_currentSettings();
    EXPECT_EQ(s.fix, 0);
    EXPECT_EQ(s.adaptive_range, 0);
    EXPECT_EQ(s.mode_ac, 1);
    EXPECT_EQ(s.adaptive_burst, 1);
    cfg = saved;
}

TEST_F(DumpkxTest, StartStopAndRestartTheStandIn) {
    DumpkxSettings s = plain();
    s.cmd = standIn();
    s.json_dir = dir.path();
    testing::internal::CaptureStdout();
    dumpkx_startDumpkxWith(s);
    pid_t first = dumpkx_process().pid;
    ASSERT_GT(first, 0);
    EXPECT_EQ(dumpkx_checkDumpkxRunning(), 1);
    ASSERT_TRUE(testsupport::waitFor([&] { return testsupport::fileExists(dir.file("args")); }, std::chrono::seconds(3)));
    // The eight lines are the words after the program name; the first wait proves just that the
    // shell has opened the file.
    ASSERT_TRUE(testsupport::waitFor([&] { return testsupport::readLines(dir.file("args")).size() == 8; },
                                     std::chrono::seconds(3)));
    EXPECT_EQ(testsupport::readLines(dir.file("args")),
              (Words{"--write-json", dir.path(), "--net", "--quiet", "--mlat", "--forward-mlat", "--net-bo-port", "30105"}));

    dumpkx_startDumpkxWith(s);  // runs already: no second process
    EXPECT_EQ(dumpkx_process().pid, first);

    dumpkx_stopDumpkx();
    // The start waited for nothing and the stop once, for 2 s. That wait was merely recorded, so
    // the script may still be exiting and the next check polls.
    EXPECT_EQ(sleeps, std::vector<int>{2});
    EXPECT_TRUE(testsupport::waitFor([] { return dumpkx_checkDumpkxRunning() == 0; }, std::chrono::seconds(3)));
    EXPECT_EQ(dumpkx_process().pid, 0);
    dumpkx_stopDumpkx();
    std::string out = testing::internal::GetCapturedStdout();
    for (const char* line : {"Final dump1090-kx command: ", "Starting dump1090-kx with this command: '",
                             "Ok, dump1090-kx started! Pid is: ", "Looks like dump1090-kx is already running.\n",
                             "Succesfully stopped dump1090-kx!\n", "dump1090-kx is not running.\n",
                             "Run command: ", "cmd arg 0: ", "Child pid: "})
        EXPECT_NE(out.find(line), std::string::npos) << line;
}

TEST_F(DumpkxTest, FailedSpawnAndMissingCommandLeaveNoPid) {
    SKYVANE_SKIP_UNDER_EMULATION("the emulator starts programs with fork, so a failed exec is not reported to posix_spawn");
    DumpkxSettings s = plain();
    s.cmd = dir.file("does-not-exist");
    testing::internal::CaptureStdout();
    dumpkx_startDumpkxWith(s);
    EXPECT_EQ(dumpkx_process().pid, 0);
    s.cmd.reset();
    dumpkx_startDumpkxWith(s);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Error starting dump1090-kx\n"), std::string::npos);
    EXPECT_NE(out.find("dump1090-kx command line not defined.\n"), std::string::npos);
}

TEST_F(DumpkxTest, RestartStopsWaitsAndStartsAgain) {
    std::vector<Words> spawned;
    pid_t child = 0;
    companion_setSpawner([&](const Words& w) {
        spawned.push_back(w);
        // A real child gives the stop something to signal. It blocks in pause until SIGTERM's
        // default action ends it, and leaves by _exit so that it cannot run the test program's
        // exit handlers.
        child = fork();
        if (child == 0) {
            pause();
            _exit(0);
        }
        return child;
    });
    FeederConfig& cfg = feeder_config();
    FeederConfig saved = cfg;
    cfg.dumpkx_cmd = "/opt/decoder";
    cfg.config_file = dir.file("skyvane.ini");  // switches at their defaults
    testsupport::writeFile(cfg.config_file, "[client]\n");
    // The real waits give the old process time to go; here the wait is for exactly that.
    companion_setSleeper([&](int sec) {
        // Polling the running check reaps the old child and clears its pid, without which the
        // restart would find a decoder still running and start none.
        sleeps.push_back(sec);
        testsupport::waitFor([&] { return dumpkx_checkDumpkxRunning() == 0; }, std::chrono::seconds(3));
    });
    testing::internal::CaptureStdout();
    dumpkx_restartDumpkx();  // not running: just a start
    pid_t first = dumpkx_process().pid;
    dumpkx_restartDumpkx();
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(spawned.size(), 2u);
    // The first restart adds no wait. The second adds 2 s from the stop and 3 s before the new
    // start.
    EXPECT_EQ(sleeps, (std::vector<int>{2, 3}));
    EXPECT_NE(dumpkx_process().pid, first);
    EXPECT_EQ(spawned[1].back(), "--gnss");
    cfg = saved;
}
