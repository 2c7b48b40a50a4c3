// The real daemon and its signals and children: SIGHUP never ends it and the log
// follows a rotation, and a local decoder that keeps ending is restarted without
// leaving zombies, its exit status seen.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>

#include "test_support.h"

using namespace std::chrono_literals;
using testsupport::Process;

namespace {

size_t countOf(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + what.size())) ++n;
    return n;
}

// Children of `parent` that have ended and were not reaped.
int zombiesOf(pid_t parent) {
    int n = 0;
    DIR* d = opendir("/proc");
    if (!d) return -1;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        if (!std::getline(f, line)) continue;
        size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long ppid = 0;
        if (sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
        if (ppid == parent && state == 'Z') ++n;
    }
    closedir(d);
    return n;
}

class DaemonSignals : public ::testing::Test {
protected:
    // A station on this machine only, nothing listening on its source or server ports,
    // so it retries the source (a level-2 line) every 3 s.
    std::string config(const std::string& clientExtra) {
        testsupport::StationConfig c;
        c.folder = dir.path();
        c.debugLevel = 3;
        std::string text = testsupport::stationConfigText(c);
        text.insert(text.find("[client]\n") + 9, clientExtra);
        return text;
    }
    void start(const std::string& text) {
        testsupport::writeFile(dir.file("skyvane.ini"), text);
        daemon = std::make_unique<Process>(
            std::vector<std::string>{testsupport::binPath("skyvane"), "--config", dir.file("skyvane.ini")});
    }
    void stopCleanly() {
        daemon->signal(SIGTERM);
        EXPECT_EQ(daemon->wait(10s), std::optional<int>(0)) << daemon->err();
        EXPECT_FALSE(testsupport::fileExists(dir.file("skyvane.pid")));
    }
    void TearDown() override { daemon.reset(); }
    testsupport::TempDir dir;
    std::unique_ptr<Process> daemon;
};

TEST_F(DaemonSignals, HangupKeepsRunningAndTheLogFollowsARotation) {
    const std::string log = dir.file("skyvane.log"), rotated = dir.file("skyvane.log.1");
    start(config("log_file=" + log + "\n"));
    auto text = [](const std::string& p) { return testsupport::tryReadFile(p).value_or(""); };
    const std::string retry = "Can't connect to external host";
    ASSERT_TRUE(testsupport::waitFor([&] { return text(log).find(retry) != std::string::npos; }, 15s))
        << daemon->err() << daemon->out();

    // What logrotate does: move the file away, then signal the daemon.
    ASSERT_EQ(rename(log.c_str(), rotated.c_str()), 0);
    daemon->signal(SIGHUP);
    const std::string line = "SIGHUP received: log file " + log + " reopened\n";
    ASSERT_TRUE(testsupport::waitFor([&] { return text(log).find(line) != std::string::npos; }, 5s))
        << daemon->err();
    EXPECT_TRUE(daemon->running());
    const std::string old = text(rotated);
    EXPECT_EQ(old.find("SIGHUP"), std::string::npos);
    // The daemon goes on in the new file; the rotated one stays as it was.
    ASSERT_TRUE(testsupport::waitFor([&] { return text(log).find(retry) != std::string::npos; }, 15s));
    EXPECT_EQ(text(rotated), old);

    daemon->signal(SIGHUP);  // a second one is no different
    ASSERT_TRUE(testsupport::waitFor([&] { return countOf(text(log), line) == 2; }, 5s)) << daemon->err();
    EXPECT_TRUE(daemon->running());
    EXPECT_NE(daemon->err().find(line), std::string::npos) << "also on the console";
    stopCleanly();
}

// A reload of a running daemon looks at the whole file again and says what is wrong
// with it now (each problem once, even if it was said at start), and goes on running.
TEST_F(DaemonSignals, ReloadSaysWhatIsWrongWithTheFileNow) {
    const std::string ini = dir.file("skyvane.ini");
    start(config("dump_agc=maybe\n"));
    const std::string agc = ini + ":2: [client] dump_agc = 'maybe' is not a boolean (true, false, 1 or 0); using false\n";
    ASSERT_TRUE(testsupport::waitFor([&] { return daemon->err().find("Start date/time") != std::string::npos; }, 10s))
        << daemon->err();
    EXPECT_EQ(countOf(daemon->err(), agc), 1u) << daemon->err();

    std::string text = testsupport::readFile(ini);
    text.insert(text.find("[server]"), "alt=high\n");
    testsupport::writeFile(ini, text);
    daemon->signal(SIGHUP);
    const std::string done = "Configuration " + ini + " re-read: 2 problem(s).";
    ASSERT_TRUE(testsupport::waitFor([&] { return daemon->err().find(done) != std::string::npos; }, 5s))
        << daemon->err();
    std::string err = daemon->err();
    EXPECT_EQ(countOf(err, agc), 2u) << err;
    EXPECT_NE(err.find("] alt = 'high' is not a whole number; using -999\n"), std::string::npos) << err;
    EXPECT_NE(err.find("take effect at the next restart: sudo systemctl restart skyvane"), std::string::npos);
    EXPECT_TRUE(daemon->running());
    stopCleanly();
}

// What a reload said about the file is not said again by a setting read every second
// afterwards (the status file reads [mlat] autostart_mlat): one record per fact per
// version of the file, at start and at the reload.
TEST_F(DaemonSignals, ReloadDoesNotMakeTheGettersRepeatIt) {
    const std::string ini = dir.file("skyvane.ini");
    std::string text = config("");
    text += "[mlat]\nserver=127.0.0.1:1\nautostart_mlat=maybe\n";
    start(text);
    const std::string bad = "[mlat] autostart_mlat = 'maybe' is not a boolean";
    ASSERT_TRUE(testsupport::waitFor([&] { return daemon->err().find("Start date/time") != std::string::npos; }, 10s))
        << daemon->err();
    ASSERT_TRUE(testsupport::waitFor([&] { return countOf(daemon->err(), bad) == 1; }, 5s)) << daemon->err();
    daemon->signal(SIGHUP);
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return daemon->err().find("Configuration " + ini + " re-read: 1 problem(s).") != std::string::npos; }, 5s))
        << daemon->err();
    // The state files are written every second, each time reading the value again.
    std::this_thread::sleep_for(3500ms);
    EXPECT_EQ(countOf(daemon->err(), bad), 2u) << daemon->err();
    EXPECT_EQ(countOf(daemon->err(), "Error loading ini file"), 0u);
    stopCleanly();
}

TEST_F(DaemonSignals, DecoderThatKeepsEndingIsRestartedWithoutZombies) {
    const std::string script = dir.file("decoder.sh"), runs = dir.file("runs");
    testsupport::writeFile(script, "#!/bin/sh\necho run >> " + runs + "\nexit 3\n");
    chmod(script.c_str(), 0755);
    std::string text = config("dumpkx_cmd=" + script + "\n");
    const std::string mode = "network_mode=true\n";
    text.replace(text.find(mode), mode.size(), "network_mode=false\n");
    start(text);
    // Each start ends at once; the daemon sees it stopped at its next check (the retry,
    // every 3 s), reaps it and starts it again: at most the one ended since the last
    // check is a zombie at any time, never one per start.
    int most = 0;
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            most = std::max(most, zombiesOf(daemon->pid()));
            return testsupport::readLines(runs).size() >= 4;
        },
        30s))
        << daemon->out() << daemon->err();
    EXPECT_LE(most, 1);
    EXPECT_NE(daemon->out().find("ended (exit status 3)"), std::string::npos) << daemon->out();
    stopCleanly();
}

}  // namespace
