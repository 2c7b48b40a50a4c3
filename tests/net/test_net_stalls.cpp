// The layer's timers and reads under the conditions that used to stall it: a new client
// on an output (the heartbeat of the others), a wall clock stepped back (flush and
// heartbeat), a client that floods an input (one pass must end), and an outgoing
// connect to a host that drops attempts (the connect must not block).
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "black_hole.h"
#include "net/net_input.h"
#include "net_fixture.h"
#include "net_messages.h"
#include "util/clock.h"
#include "util/stop.h"

using namespace nettest;

namespace {

// Clocks the test moves by hand.
std::atomic<int64_t> g_wall{1700000000000LL};
std::atomic<int64_t> g_mono{5000000LL};
int64_t fakeWall() { return g_wall.load(); }
int64_t fakeMono() { return g_mono.load(); }

const std::string kBeastHeartbeat("\x1a" "1\0\0\0\0\0\0\0\0\0", 11);

class NetStalls : public NetTest {
protected:
    void SetUp() override {
        NetTest::SetUp();
        clock_setForTests(fakeWall, fakeMono);
    }
    void TearDown() override {
        clock_setForTests(nullptr, nullptr);
        stop_resetForTests();
        NetTest::TearDown();
    }
    static void advance(int64_t ms) {
        g_mono += ms;
        g_wall += ms;
    }
    // Passes with both clocks moving 100 ms each, as the main loop would.
    static void passes(int n) {
        for (int i = 0; i < n; ++i) {
            advance(100);
            net_periodicWork();
        }
    }
};

}  // namespace

TEST_F(NetStalls, HeartbeatIsNotPostponedByAClientThatJoinsLater) {
    start();
    int first = connectTo(beastOut);
    passes(300);  // 30 s of silence
    int second = connectTo(beastOut);  // its attach flushes an empty writer
    passes(295);
    EXPECT_EQ(readAvailable(first, 20), "");
    passes(10);  // 60 s since the last output, whoever joined since
    EXPECT_EQ(readAvailable(first), kBeastHeartbeat);
    EXPECT_EQ(readAvailable(second), kBeastHeartbeat);
    // A client that reconnects every 30 s never silences it either.
    for (int round = 0; round < 2; ++round) {
        passes(300);
        ::close(connectTo(beastOut));
        fds_.pop_back();
        passes(300);
        EXPECT_EQ(readAvailable(first), kBeastHeartbeat) << round;
    }
}

TEST_F(NetStalls, FlushAndHeartbeatKeepTheirPeriodThroughAWallClockStep) {
    start();
    int raw = connectTo(rawOut);
    for (int64_t step : {-3600 * 1000LL, 3600 * 1000LL}) {
        NetWriter* w = net_rawWriter();
        char* p = net_reserveWrite(w, 6);
        ASSERT_NE(p, nullptr);
        memcpy(p, "*1234;", 6);
        net_commitWrite(w, p + 6);
        g_wall += step;
        passes(3);  // past the 200 ms flush time
        EXPECT_EQ(readAvailable(raw), "*1234;") << step;
        passes(595);
        EXPECT_EQ(readAvailable(raw, 20), "") << step;
        passes(10);
        EXPECT_EQ(readAvailable(raw), "*0000;\n") << step;
    }
}

TEST_F(NetStalls, FloodingClientIsReadAtMostTheLimitPerPassAndNothingIsLost) {
    start();
    int in = connectTo(beastIn);
    int big = 4 << 20;
    setsockopt(in, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    fcntl(in, F_SETFL, fcntl(in, F_GETFL) | O_NONBLOCK);
    // Far more than one pass may take: fill both socket buffers with whole frames.
    const std::string frame = beastFrame('3', 0x123456, 0x80, hexBytes(kDf17Hex));
    std::string block;
    for (int i = 0; i < 1000; ++i) block += frame;
    size_t queued = 0;
    for (;;) {
        ssize_t n = ::send(in, block.data(), block.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        queued += static_cast<size_t>(n);
        if (static_cast<size_t>(n) < block.size()) break;
    }
    // A frame cut by the full buffer stays incomplete; every whole one must arrive.
    const size_t frames = queued / frame.size();
    ASSERT_GT(queued, 2 * NET_READ_LIMIT_PER_PASS) << "the socket buffers took too little to show a flood";

    // The stop flag ends reading at once.
    stop_request();
    net_periodicWork();
    EXPECT_EQ(stats_current().remote_received_modes, 0u);
    stop_resetForTests();

    net_periodicWork();
    const size_t first = stats_current().remote_received_modes;
    EXPECT_GT(first, 0u);
    EXPECT_LE(first * frame.size(), NET_READ_LIMIT_PER_PASS + NET_CLIENT_BUFFER);
    // Later passes take the rest; not one frame is lost.
    for (int i = 0; i < 200 && stats_current().remote_received_modes < frames; ++i) net_periodicWork();
    EXPECT_EQ(stats_current().remote_received_modes, frames);
    EXPECT_EQ(stats_current().remote_accepted[0], frames);
}

TEST_F(NetStalls, OutgoingConnectNeverBlocksAndEndsAtItsDeadline) {
    start();
    NetConnectAttempt at;
    // A host that drops attempts: pending on every look, failed at the deadline.
    testsupport::BlackHole hole;
    ASSERT_TRUE(net_connectStart(at, "127.0.0.1", hole.port(), 1000, 5000));
    for (uint64_t t = 1000; t < 6000; t += 500) {
        auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(net_connectPoll(at, t), NetConnectResult::Pending) << t;
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(200));
    }
    EXPECT_EQ(net_connectPoll(at, 6000), NetConnectResult::Failed);
    EXPECT_EQ(at.error, "connect: timed out");
    EXPECT_EQ(at.fd, -1);

    // A refused port fails (now or at the next look) with the reason.
    int gone = testsupport::freePort();
    if (net_connectStart(at, "127.0.0.1", gone, 0, 5000)) {
        NetConnectResult r = NetConnectResult::Pending;
        for (int i = 0; i < 100 && r == NetConnectResult::Pending; ++i, usleep(10000)) r = net_connectPoll(at, 0);
        EXPECT_EQ(r, NetConnectResult::Failed);
    }
    EXPECT_NE(at.error.find("Connection refused"), std::string::npos) << at.error;
    EXPECT_FALSE(net_connectStart(at, "not-an-address", 1, 0, 5000));

    // A listener: connected, with keep-alive on, then attached as a client.
    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int port = testsupport::freePort();
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(lfd, 4), 0);
    fds_.push_back(lfd);
    ASSERT_TRUE(net_connectStart(at, "127.0.0.1", port, 0, 5000));
    NetConnectResult r = NetConnectResult::Pending;
    for (int i = 0; i < 100 && r == NetConnectResult::Pending; ++i, usleep(10000)) r = net_connectPoll(at, 0);
    ASSERT_EQ(r, NetConnectResult::Connected);
    int fd = net_connectTake(at);
    int on = 0, idle = 0;
    socklen_t len = sizeof on;
    getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len);
    getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
    EXPECT_EQ(on, 1);
    EXPECT_EQ(idle, 60);
    NetService* s = net_createBeastInputService();
    NetClient* c = net_attachConnected(s, fd);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(net_connectionCount(s), 1u);
    EXPECT_EQ(net_serviceLastRead(s), static_cast<uint64_t>(g_mono.load()));
    int peer = ::accept(lfd, nullptr, nullptr);
    fds_.push_back(peer);
    advance(7000);
    sendAll(peer, beastFrame('3', 1, 0x80, hexBytes(kDf17Hex)));
    pumpUntil([] { return stats_current().remote_received_modes >= 1u; });
    EXPECT_EQ(net_serviceLastRead(s), static_cast<uint64_t>(g_mono.load()));
    net_closeServiceClients(s);
    EXPECT_EQ(net_connectionCount(s), 0u);
    EXPECT_TRUE(peerClosed(peer));
}
