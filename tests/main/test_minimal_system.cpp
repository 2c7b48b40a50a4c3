// A minimal system has no /etc/services: every lookup the daemon makes must do without
// it. Each case hides the file behind an empty one in a mount namespace of its own (the
// machine's file is never touched), so it needs root and skips otherwise.
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "config/config.h"
#include "net/net_sock.h"
#include "test_support.h"

using testsupport::binPath;
using testsupport::freePort;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

bool canHideFiles() { return geteuid() == 0 && access("/usr/bin/unshare", X_OK) == 0; }

// Runs body in a child whose /etc/services is an empty file; its exit status is the
// result (0 = pass, anything else names the failed check).
int inMinimalSystem(const std::string& emptyFile, const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0) _exit(90);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(91);
        if (access("/etc/services", F_OK) == 0 &&
            mount(emptyFile.c_str(), "/etc/services", nullptr, MS_BIND, nullptr) != 0)
            _exit(92);
        // The set-up holds: a service name no longer resolves.
        struct addrinfo hints {};
        hints.ai_socktype = SOCK_STREAM;
        struct addrinfo* res = nullptr;
        if (getaddrinfo("127.0.0.1", "http", &hints, &res) == 0) _exit(93);
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(MinimalSystem, NumericLookupsNeedNoServicesFile) {
    if (!canHideFiles()) GTEST_SKIP() << "needs root to hide /etc/services in a mount namespace";
    TempDir dir;
    std::string empty = dir.file("services");
    writeFile(empty, "");
    int port = freePort();
    int rc = inMinimalSystem(empty, [port] {
        std::string ip;
        if (sys_resolveIPv4("127.0.0.1", ip) != 0 || ip != "127.0.0.1") return 1;
        // A name still resolves (through the hosts file), without a service either.
        if (sys_resolveIPv4("localhost", ip) != 0 || ip != "127.0.0.1") return 2;
        std::string portText = std::to_string(port);
        int fds[4];
        int n = sock_listenTcp(portText.c_str(), "127.0.0.1", fds, 4);
        if (n != 1) return 3;
        int c = sock_connectTcp("127.0.0.1", portText.c_str());
        if (c < 0) return 4;
        close(c);
        close(fds[0]);
        // A port given by name is refused rather than looked up.
        if (sock_connectTcp("127.0.0.1", "http") >= 0) return 5;
        return 0;
    });
    EXPECT_EQ(rc, 0) << "failed check " << rc;
}

TEST(MinimalSystem, DaemonReachesANumericExternalHost) {
    if (!canHideFiles()) GTEST_SKIP() << "needs root to hide /etc/services in a mount namespace";
    TempDir dir;
    std::string empty = dir.file("services");
    writeFile(empty, "");
    testsupport::StationConfig c;
    c.folder = dir.path();
    c.sourcePort = freePort();
    std::string ini = dir.file("skyvane.ini");
    writeFile(ini, testsupport::stationConfigText(c));
    int source = testsupport::listenLoopback(c.sourcePort);  // the Beast source stand-in
    ASSERT_GE(source, 0);

    testsupport::Process daemon({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                                 "mount --bind \"$0\" /etc/services && exec \"$1\" --config \"$2\"", empty,
                                 binPath("skyvane"), ini});
    EXPECT_TRUE(testsupport::readableWithin(source, std::chrono::seconds(10))) << daemon.err();
    EXPECT_TRUE(daemon.running()) << daemon.err();
    EXPECT_EQ(daemon.err().find("getaddrinfo"), std::string::npos) << daemon.err();
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(std::chrono::seconds(10)), 0) << daemon.err();
    close(source);
}

}  // namespace
