// The socket options the link and the KXLN channel give their connected sockets.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "test_support.h"
#include "util/tcp.h"

namespace {

// A connected pair without ports or a listener, enough for options at the socket level. The
// descriptors start at -1 so that the destructor skips them if socketpair failed.
struct Pair {
    int fd[2] = {-1, -1};
    Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~Pair() {
        for (int f : fd)
            if (f >= 0) close(f);
    }
};

int intOption(int fd, int level, int name) {
    // Starting at -1 keeps a failed read from passing for an option that is off.
    int v = -1;
    socklen_t len = sizeof v;
    EXPECT_EQ(getsockopt(fd, level, name, &v, &len), 0);
    return v;
}

timeval timeOption(int fd, int name) {
    timeval tv{-1, -1};
    socklen_t len = sizeof tv;
    EXPECT_EQ(getsockopt(fd, SOL_SOCKET, name, &tv, &len), 0);
    return tv;
}

TEST(TcpOptions, IoTimeoutsOnBothDirections) {
    for (int seconds : {5, 1, 30}) {
        Pair p;
        // Success must be silent, so whatever is printed while the options are set fails the test.
        testing::internal::CaptureStderr();
        tcp_setIoTimeouts(p.fd[0], seconds);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        // qemu's user mode reads the board's 64-bit-time timeval back half translated.
        for (int name : {SO_RCVTIMEO, SO_SNDTIMEO}) {
            if (testsupport::underEmulation()) break;
            const timeval tv = timeOption(p.fd[0], name);
            EXPECT_EQ(tv.tv_sec, seconds) << name;
            EXPECT_EQ(tv.tv_usec, 0) << name;
        }
        // The same call also turns on address reuse, although its name speaks only of time-outs.
        EXPECT_EQ(intOption(p.fd[0], SOL_SOCKET, SO_REUSEADDR), 1);
    }
    // A read on the socket gives up after the time-out instead of waiting for ever.
    Pair p;
    tcp_setIoTimeouts(p.fd[0], 1);
    char c;
    // The peer sends nothing and stays open until p is destroyed, so neither data nor an end of
    // stream can end this read; only the one-second time-out does.
    EXPECT_EQ(recv(p.fd[0], &c, 1, 0), -1);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
}

TEST(TcpOptions, IoTimeoutsThatCannotBeSetAreSaid) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    close(fd);  // a descriptor that is no socket any more
    testing::internal::CaptureStderr();
    // Both messages are expected from one call: failing to set the receive time-out must not keep
    // the send time-out from being tried and reported.
    tcp_setIoTimeouts(fd, 5);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Error: setsockopt failed for SO_RCVTIMEO (sock: " + std::to_string(fd) + ")\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("Error: setsockopt failed for SO_SNDTIMEO (sock: " + std::to_string(fd) + ")\n"),
              std::string::npos)
        << err;
}

TEST(TcpOptions, KeepAliveProbes) {
    struct Case {
        int idle, interval, count;
    };
    for (const Case c : {Case{kTcpKeepIdleSec, kTcpKeepIntervalSec, kTcpKeepCount}, Case{120, 15, 20}}) {
        // The probe settings exist only for TCP, so a Unix pair would not do here; the socket need
        // not be connected to take them.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        // The first case passes no numbers, which checks that the default arguments are the
        // kTcpKeep constants; the second checks that given values reach the options in the right
        // order.
        const int rc = c.idle == kTcpKeepIdleSec ? tcp_setKeepAlive(fd) : tcp_setKeepAlive(fd, c.idle, c.interval, c.count);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
        EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), c.idle);
        EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), c.interval);
        EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPCNT), c.count);
        close(fd);
    }
    // An invalid descriptor is reported through the return value.
    EXPECT_EQ(tcp_setKeepAlive(-1), -1);
}

}  // namespace
