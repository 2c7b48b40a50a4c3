// Child processes under the daemon's signal dispositions: a command run to completion
// reports its real exit status, a companion that ended is seen as stopped and reaped,
// shells nobody keeps a pid for leave no zombie, and a broken pipe is only counted.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "companions/companion.h"
#include "link/link.h"
#include "link/link_internal.h"
#include "log/log.h"
#include "main/app.h"
#include "test_support.h"
#include "util/sys.h"

namespace {

// Our children that have ended and not been reaped.
int zombieChildren() {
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
        if (ppid == getpid() && state == 'Z') ++n;
    }
    closedir(d);
    return n;
}

// The dispositions the daemon sets at start-up, for the length of one test.
class DaemonDispositions : public ::testing::Test {
protected:
    void SetUp() override {
        sigaction(SIGCHLD, nullptr, &savedChld_);
        sigaction(SIGPIPE, nullptr, &savedPipe_);
        signal(SIGPIPE, SIG_IGN);  // what the local services leave behind
        app_setChildAndPipeDispositions();
    }
    void TearDown() override {
        run_reapChildren();
        sigaction(SIGCHLD, &savedChld_, nullptr);
        sigaction(SIGPIPE, &savedPipe_, nullptr);
        link_setClockCommandRunner(nullptr);
    }
    struct sigaction savedChld_ {};
    struct sigaction savedPipe_ {};
};

TEST_F(DaemonDispositions, ChildExitStatusIsSeenAndBrokenPipeCounted) {
    struct Case {
        const char* command;
        int status;
    } cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"true", 0}, {"false", 1}, {"kill -9 $$", -1}};
    for (const auto& c : cases) EXPECT_EQ(run_cmdWait(c.command), c.status) << c.command;
    EXPECT_EQ(run_cmdWait("/no/such/program"), 127);

    // A child started by pid and waited for by pid, as the library's own system() does.
    pid_t pid = run_spawnWords({"/bin/sh", "-c", "exit 5"});
    ASSERT_GT(pid, 0);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 5);
    int rc = system("exit 3");
    ASSERT_TRUE(WIFEXITED(rc)) << rc;
    EXPECT_EQ(WEXITSTATUS(rc), 3);

    // A write to a pipe nobody reads raises SIGPIPE: counted, and the process goes on.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    const int before = linkstate::state().sigpipeCount.load();
    EXPECT_EQ(write(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(fds[1]);
    EXPECT_EQ(linkstate::state().sigpipeCount.load(), before + 1);
}

// The clock correction judges each command by its real exit status.
TEST_F(DaemonDispositions, ClockCommandsAreJudgedByTheirStatus) {
    testsupport::TempDir dir;
    const std::string logFile = dir.file("log.txt");
    log_setLogFile(logFile);
    struct Case {
        const char* name;
        const char* dateStandIn;
        const char* hwclockStandIn;
        size_t failures;
    } cases[] = {
        {"both work", "exit 0", "exit 0", 0},
        {"hwclock fails", "exit 0", "exit 3", 1},
        {"both fail", "exit 3", "exit 1", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::writeFile(logFile, "");
        std::vector<std::string> asked;
        // The real runner on stand-ins: the clock itself is never set here.
        link_setClockCommandRunner([&](const std::string& cmd) {
            asked.push_back(cmd);
            return run_cmdWait(cmd.rfind("date -s ", 0) == 0 ? c.dateStandIn : c.hwclockStandIn);
        });
        testing::internal::CaptureStderr();
        linkstate::clockCorrection(2000000000, 2000000000 - 3600);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(asked, (std::vector<std::string>{"date -s \"@2000000000\"", "hwclock -uw"}));
        std::string log = testsupport::readFile(logFile);
        size_t n = 0;
        for (size_t p = log.find("Could not set system time\n"); p != std::string::npos;
             p = log.find("Could not set system time\n", p + 1))
            ++n;
        EXPECT_EQ(n, c.failures) << log;
        EXPECT_NE(log.find("Done setting date.\n"), std::string::npos);
    }
    log_setLogFile("");
}

TEST_F(DaemonDispositions, CompanionThatEndedIsStoppedAndReaped) {
    CompanionProcess proc;
    proc.pid = companion_spawn({"/bin/sh", "-c", "exit 7"});
    ASSERT_GT(proc.pid, 0);
    const pid_t pid = proc.pid;
    ASSERT_TRUE(testsupport::waitFor([&] { return companion_isRunning(proc) == 0; }, std::chrono::seconds(5)));
    EXPECT_EQ(proc.pid, 0);
    EXPECT_EQ(proc.lastExitStatus, 7);
    int st = 0;
    EXPECT_EQ(waitpid(pid, &st, WNOHANG), -1) << "already reaped";
    EXPECT_EQ(errno, ECHILD);

    // One ended by a signal, while we watch it run first.
    proc.pid = companion_spawn({"/bin/sh", "-c", "sleep 30"});
    ASSERT_GT(proc.pid, 0);
    EXPECT_EQ(companion_isRunning(proc), 1);
    kill(proc.pid, SIGTERM);
    ASSERT_TRUE(testsupport::waitFor([&] { return companion_isRunning(proc) == 0; }, std::chrono::seconds(5)));
    EXPECT_EQ(proc.lastExitStatus, 128 + SIGTERM);
    EXPECT_EQ(zombieChildren(), 0);

    // A pid that is not our child is judged by signal 0 alone.
    CompanionProcess self;
    self.pid = getpid();
    EXPECT_EQ(companion_isRunning(self), 1);
    EXPECT_EQ(self.lastExitStatus, -1);
}

TEST_F(DaemonDispositions, ShellsWhosePidNobodyKeepsLeaveNoZombie) {
    for (int i = 0; i < 5; ++i) run_cmd2("exit 0");
    ASSERT_TRUE(testsupport::waitFor([] { return run_reapChildren() == 0; }, std::chrono::seconds(5)));
    EXPECT_EQ(zombieChildren(), 0);
    // A shell still running stays registered until it ends.
    run_cmd2("sleep 0.3");
    EXPECT_EQ(run_reapChildren(), 1u);
    ASSERT_TRUE(testsupport::waitFor([] { return run_reapChildren() == 0; }, std::chrono::seconds(5)));
    EXPECT_EQ(zombieChildren(), 0);
}

}  // namespace
