// The companion driver: a record of the test's own, run by Companion against stand-in
// programs, shows that every step takes its texts, pauses, pid file and command line
// from the record, for a program that writes its own pid file and for one we record.
#include "companion_fixture.h"

#include "util/sys.h"

namespace {

// What the test's records read, as a module's settings would be.
struct TestSettings {
    std::optional<std::string> pidFile;
    std::string shellCommand;
    std::vector<std::string> argv;
    std::optional<std::string> stopCommand;
    bool missing = false;  // a setting the program needs is absent
};
TestSettings g_settings;

const CompanionLine kMissing{1, "T: cannot start, a setting is missing.\n"};

CompanionLaunch testLaunch() {
    CompanionLaunch l;
    l.pidFile = g_settings.pidFile;
    l.defined = !g_settings.shellCommand.empty() || !g_settings.argv.empty();
    l.shellCommand = g_settings.shellCommand;
    l.argv = g_settings.argv;
    if (g_settings.missing) l.refusal = &kMissing;
    return l;
}

const CompanionDriver kPidFileDriver = {
    .pidFile = [] { return g_settings.pidFile; },
    .launch = testLaunch,
    .stopCommand = [] { return g_settings.stopCommand; },
    .stopPause = 4,
    .checkTag = "t_check",
    .noPidFile = {1, "T: no pid file %s\n"},
    .pidInFile = {1, "T: pid file says %s\n"},
    .noPid = {1, "T: no number in the pid file\n"},
    .alive = {1, "T: alive\n"},
    .gone = {1, "T: gone\n"},
    .startTag = "t_start",
    .pidFileUndefined = "T: no pid file set.\n",
    .alreadyRunning = {1, "T: runs already.\n"},
    .commandUndefined = {1, "T: no command.\n"},
    .starting = {1, "T: starting '%s'\n"},
    .started = {1, "T: started %i\n"},
    .startFailed = {1, "T: start failed\n"},
    .stopTag = "t_stop",
    .notRunning = {1, "T: not running.\n"},
    .stopFailed = {1, "T: stop failed.\n"},
    .stopped = {1, "T: stopped.\n"},
};

const CompanionDriver kRecordedDriver = {
    .launch = testLaunch,
    .stopPause = 5,
    .reportsState = false,
    .startTag = "r_start",
    .alreadyRunning = {1, "R: runs already.\n"},
    .commandUndefined = {1, "R: no command.\n"},
    .starting = {1, "R: starting '%s'\n"},
    .started = {1, "R: started %i\n"},
    .startFailed = {1, "R: start failed\n"},
    .stopTag = "r_stop",
    .notRunning = {1, "R: not running.\n"},
    .stopFailed = {1, "R: stop failed.\n"},
    .stopped = {1, "R: stopped.\n"},
};

class CompanionDriverTest : public CompanionFixture {
protected:
    void SetUp() override {
        CompanionFixture::SetUp();
        g_settings = TestSettings{};
    }
    void TearDown() override {
        if (testsupport::fileExists(dir.file("t.pid"))) standIns().push_back(pidInFile("t"));
        CompanionFixture::TearDown();
    }
    size_t count(const std::string& out, const std::string& line) {
        size_t n = 0;
        for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++n;
        return n;
    }
};

}  // namespace

TEST_F(CompanionDriverTest, APidFileProgramRunsByItsRecord) {
    Companion c(kPidFileDriver);
    std::vector<std::string> shell;
    companion_setShellRunner([&](const std::string& command) {
        shell.push_back(command);
        if (command != "stop-the-service") run_cmd2(command);
    });
    companion_setSleeper([&](int s) {
        sleeps.push_back(s);
        if (s == 3) waitPidFile("t");
    });
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    g_settings.shellCommand = standIn("t", true) + " --x >/dev/null 2>&1 &";
    c.start();  // no pid file set: nothing runs
    g_settings.pidFile = dir.file("t.pid");
    c.start();
    ASSERT_TRUE(waitPidFile("t"));
    const pid_t first = pidInFile("t");
    standIns().push_back(first);
    EXPECT_EQ(c.pid(), first);
    EXPECT_EQ(c.checkRunning(), 1);
    c.start();  // runs already
    EXPECT_EQ(shell.size(), 1u);
    EXPECT_EQ(reports.load(), 1);

    takeSleeps();
    c.stop();
    EXPECT_TRUE(termed("t"));
    EXPECT_EQ(takeSleeps(), std::vector<int>{4}) << "the record's pause";
    EXPECT_EQ(reports.load(), 2);
    EXPECT_TRUE(testsupport::waitFor([&] { return c.checkRunning() == 0; }, std::chrono::seconds(5)));
    EXPECT_FALSE(testsupport::fileExists(dir.file("t.pid"))) << "a dead program's pid file is removed";
    EXPECT_EQ(c.pid(), 0);
    c.stop();

    // With a stop command of its own the program is not signalled.
    c.start();
    ASSERT_TRUE(waitPidFile("t"));
    standIns().push_back(pidInFile("t"));
    g_settings.stopCommand = "stop-the-service";
    c.stop();
    EXPECT_EQ(shell.back(), "stop-the-service");
    EXPECT_EQ(c.checkRunning(), 1);
    testsupport::writeFile(dir.file("t.pid"), "none\n");
    EXPECT_EQ(c.checkRunning(), 0);

    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(err, "T: no pid file set.\n"), 1u) << err;
    EXPECT_EQ(count(out, "T: starting '" + g_settings.shellCommand + "'\n"), 2u) << out;
    EXPECT_EQ(count(out, "T: started " + std::to_string(first) + "\n"), 1u);
    EXPECT_EQ(count(out, "T: runs already.\n"), 1u);
    EXPECT_EQ(count(out, "T: stopped.\n"), 1u) << "only the signalled stop";
    EXPECT_EQ(count(out, "T: not running.\n"), 1u);
    EXPECT_EQ(count(out, "T: gone\n"), 1u);
    EXPECT_NE(out.find("T: no pid file " + dir.file("t.pid") + "\n"), std::string::npos);
    EXPECT_EQ(count(out, "T: no number in the pid file\n"), 1u);
    EXPECT_NE(out.find("T: pid file says " + std::to_string(first) + "\n"), std::string::npos);
    EXPECT_NE(out.find("T: alive\n"), std::string::npos);
}

TEST_F(CompanionDriverTest, ARecordedProgramRunsByItsRecord) {
    Companion c(kRecordedDriver);
    // The stop's pause ends once the stand-in has gone.
    companion_setSleeper([&](int s) {
        sleeps.push_back(s);
        if (s == 5) testsupport::waitFor([&] { return c.checkRunning() == 0; }, std::chrono::seconds(5));
    });
    testing::internal::CaptureStdout();
    c.start();  // no command
    g_settings.argv = {standIn("r"), "--one", "two words"};
    g_settings.missing = true;
    c.start();
    EXPECT_FALSE(testsupport::fileExists(dir.file("r.args"))) << "refused before anything ran";
    g_settings.missing = false;
    c.start();
    ASSERT_TRUE(waitArgs("r", 1));
    const pid_t first = c.pid();
    standIns().push_back(first);
    EXPECT_EQ(argsOf("r")[0], "--one two words");
    EXPECT_EQ(c.checkRunning(), 1);

    takeSleeps();
    c.restart();
    ASSERT_TRUE(waitArgs("r", 2));
    standIns().push_back(c.pid());
    EXPECT_TRUE(termed("r"));
    EXPECT_NE(c.pid(), first);
    EXPECT_EQ(takeSleeps(), (std::vector<int>{5, 3, 3})) << "the record's pause, the restart's, the start's check";
    c.stop();
    c.stop();
    EXPECT_EQ(c.checkRunning(), 0);
    EXPECT_EQ(reports.load(), 0) << "this record reports nothing";

    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count(out, "R: no command.\n"), 1u) << out;
    EXPECT_EQ(count(out, "T: cannot start, a setting is missing.\n"), 1u);
    EXPECT_EQ(count(out, "R: starting '" + companion_joinWords(g_settings.argv) + "'\n"), 2u);
    EXPECT_EQ(count(out, "R: started " + std::to_string(first) + "\n"), 1u);
    EXPECT_EQ(count(out, "R: stopped.\n"), 2u);
    EXPECT_EQ(count(out, "R: not running.\n"), 1u);
}
