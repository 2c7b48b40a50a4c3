// The ACARS decoder: settings, the shell command with its redirection, the pid-file
// state, and a stand-in decoder started through the shell and stopped.
#include "companion_fixture.h"

#include "companions/acars.h"
#include "util/sys.h"

namespace {

class Acars : public CompanionFixture {
protected:
    // The decoder is started through the shell, so its pid is known only from its file. It has to
    // be listed before the base TearDown, which kills the listed pids. A file without a number
    // reads as 0, which the base class skips.
    void TearDown() override {
        if (testsupport::fileExists(dir.file("acars.pid"))) standIns().push_back(pidInFile("acars"));
        CompanionFixture::TearDown();
    }
};

}  // namespace

TEST_F(Acars, LoaderDefaultsAndValues) {
    testsupport::writeFile(ini, "[acars]\n");
    acars_loadAcarsConfig();
    AcarsSettings s = acars_settings();
    EXPECT_FALSE(s.pid_file);
    EXPECT_FALSE(s.cmd);
    // Only the port of the default server is compared; the host part is left open.
    EXPECT_EQ(s.server.substr(s.server.rfind(':')), ":9743");
    EXPECT_EQ(s.device, 1);
    EXPECT_EQ(s.freqs, "131.550");
    EXPECT_EQ(acars_autostart(), 0);

    // Loading again must replace all the values of the first load, including those that were
    // unset.
    testsupport::writeFile(ini, "[acars]\npid=/run/x.pid\nacars_cmd=/opt/acars -v\nserver=127.0.0.1:9\ndevice=3\n"
                                "freqs=131.725 131.825\nautostart_acars=true\n");
    acars_loadAcarsConfig();
    s = acars_settings();
    EXPECT_EQ(s.pid_file, "/run/x.pid");
    EXPECT_EQ(s.cmd, "/opt/acars -v");
    EXPECT_EQ(s.server, "127.0.0.1:9");
    EXPECT_EQ(s.device, 3);
    EXPECT_EQ(s.freqs, "131.725 131.825");
    EXPECT_EQ(acars_autostart(), 1);

    // The command is passed whole to the shell, however long, with its output discarded.
    std::string longCmd = "/opt/acars " + std::string(400, 'a');
    EXPECT_EQ(acars_shellCommand(longCmd), longCmd + " >/dev/null 2>&1 &");
}

TEST_F(Acars, NothingRunsWithoutPidFileOrCommand) {
    std::vector<std::string> shell;
    // This runner only records, so an unexpected start would show up in the list without running
    // anything.
    companion_setShellRunner([&](const std::string& c) { shell.push_back(c); });
    testsupport::writeFile(ini, "[acars]\nacars_cmd=/opt/acars\n");
    acars_loadAcarsConfig();
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    acars_startACARS();
    acars_restartACARS();
    EXPECT_EQ(acars_checkACARSRunning(), 0);
    // Now the pid file is named but the command is empty, which must count as not defined.
    testsupport::writeFile(ini, "[acars]\npid=" + dir.file("acars.pid") + "\nacars_cmd=\n");
    acars_loadAcarsConfig();
    acars_startACARS();
    acars_stopACARS();
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    size_t n = 0;
    for (size_t at = err.find("ACARS PID file not defined.\n"); at != std::string::npos;
         at = err.find("ACARS PID file not defined.\n", at + 1))
        ++n;
    // Start, restart and check all ran without a pid file setting, yet exactly two messages are
    // expected in total. They go to stderr, the other messages to stdout.
    EXPECT_EQ(n, 2u) << err;
    EXPECT_NE(out.find("ACARS command line not defined.\n"), std::string::npos);
    EXPECT_NE(out.find("ACARS pidfile (" + dir.file("acars.pid") + ") does not exist.\n"), std::string::npos);
    EXPECT_NE(out.find("ACARS is not running.\n"), std::string::npos);
    EXPECT_TRUE(shell.empty());
    EXPECT_EQ(reports.load(), 0);
}

TEST_F(Acars, StartedThroughTheShellOnceAndStopped) {
    std::string pid = dir.file("acars.pid");
    // The stand-in writes a one-line pid file without a line end, as a short pid would be.
    testsupport::writeFile(ini, "[acars]\npid=" + pid + "\nacars_cmd=" + standIn("acars", true, false) +
                                    " --freq 131.550\n");
    acars_loadAcarsConfig();
    std::vector<std::string> shell;
    // Records the command line and then really runs it, so that both the text and the resulting
    // process can be checked.
    companion_setShellRunner([&](const std::string& c) {
        shell.push_back(c);
        run_cmd2(c);
    });
    // Replaces the fixture's sleeper. The 3 second wait after a start becomes a wait for the pid
    // file, so the start code finds the pid without the test sleeping for the full time.
    companion_setSleeper([&](int s) {
        sleeps.push_back(s);
        if (s == 3) waitPidFile("acars");
    });
    testing::internal::CaptureStdout();
    acars_startACARS();
    ASSERT_TRUE(waitPidFile("acars"));
    pid_t first = pidInFile("acars");
    // Listed at once, before a failing ASSERT can leave the test with the process still running.
    standIns().push_back(first);
    ASSERT_EQ(shell.size(), 1u);
    EXPECT_EQ(shell[0], dir.file("acars.sh") + " --freq 131.550 >/dev/null 2>&1 &");
    ASSERT_TRUE(waitArgs("acars", 1));
    EXPECT_EQ(argsOf("acars")[0], "--freq 131.550");
    EXPECT_EQ(acars_checkACARSRunning(), 1);
    EXPECT_EQ(acars_lastPid(), first);
    EXPECT_EQ(reports.load(), 1);

    // The pid file names a live process, so no second command may reach the shell.
    acars_startACARS();  // runs already
    EXPECT_EQ(shell.size(), 1u);

    acars_stopACARS();
    EXPECT_TRUE(termed("acars"));
    EXPECT_TRUE(testsupport::waitFor([] { return acars_checkACARSRunning() == 0; }, std::chrono::seconds(5)));
    EXPECT_FALSE(testsupport::fileExists(pid)) << "the stale pid file is removed";
    // One report for the start and one for the stop; the refused second start adds none.
    EXPECT_EQ(reports.load(), 2);

    // Restart of a stopped decoder: just a start.
    sleeps.clear();
    acars_restartACARS();
    ASSERT_TRUE(waitPidFile("acars"));
    standIns().push_back(pidInFile("acars"));
    // Exactly one wait, the one after starting. A restart that first stopped something could add
    // its own, which is why the list was cleared before.
    EXPECT_EQ(sleeps, std::vector<int>{3});
    EXPECT_EQ(shell.size(), 2u);
    // The capture began before the first start, so these lines may come from any step of the test.
    std::string out = testing::internal::GetCapturedStdout();
    for (const char* line : {"Starting ACARS with this command: '", "Ok, started! Pid is: ",
                             "Looks like ACARS is already running.\n", "Succesfull kill ACARS!\n", "Pid no arquivo: "})
        EXPECT_NE(out.find(line), std::string::npos) << line;
}

TEST_F(Acars, AShortPidFileStaysAndFailedStartIsReported) {
    std::string pid = dir.file("acars.pid");
    testsupport::writeFile(ini, "[acars]\npid=" + pid + "\nacars_cmd=/bin/true\n");
    acars_loadAcarsConfig();
    // Text with no process number: not running, the file is not ours to delete.
    testsupport::writeFile(pid, "?\n");
    EXPECT_EQ(acars_checkACARSRunning(), 0);
    EXPECT_TRUE(testsupport::fileExists(pid));

    std::vector<std::string> shell;
    // Nothing is executed, so the pid file still holds "?" when the start looks for its process,
    // and the start must be seen as failed.
    companion_setShellRunner([&](const std::string& c) { shell.push_back(c); });
    testing::internal::CaptureStdout();
    acars_startACARS();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(shell, std::vector<std::string>{"/bin/true >/dev/null 2>&1 &"});
    EXPECT_NE(out.find("Error starting ACARS\n"), std::string::npos);
    // The check before the start found nothing running and must not have reported, so the single
    // report belongs to the failed start.
    EXPECT_EQ(reports.load(), 1) << "a failed start is reported too";
}
