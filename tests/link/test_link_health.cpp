// The link's health below the frames: the dead-path bound on the socket, and the rule that
// tells a server that stopped taking data from a link that is merely slow or idle.
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "link/link_health.h"
#include "test_link_util.h"

using namespace linktest;

namespace {

struct Sample {
    int64_t atS;
    int64_t unacked;
    uint64_t acked;
    bool up = true;
    uint64_t generation = 1;
};
struct RuleCase {
    const char* name;
    std::vector<Sample> samples;
    bool notTakingData;
    int64_t lastAckAtS;  // -1: nothing acknowledged
};

TEST(LinkHealthRule, UnacknowledgedBytesGrowingForThirtySecondsWhileUp) {
    auto climb = [](int64_t from, int64_t to, int64_t step, int64_t start, bool up = true) {
        std::vector<Sample> v;
        for (int64_t t = from; t <= to; t++) v.push_back({t, start + (t - from) * step, 100, up});
        return v;
    };
    std::vector<Sample> drainsOnce = climb(0, 40, 50, 10);
    drainsOnce[20].unacked = 0;  // the server caught up once: the watch starts again
    std::vector<Sample> oscillating;
    for (int64_t t = 0; t <= 60; t++) oscillating.push_back({t, t % 2 ? 300 : 200, 100 + uint64_t(t) * 250});
    std::vector<Sample> newConnection = climb(0, 29, 50, 10);
    for (Sample s : climb(30, 45, 50, 10)) {
        s.generation = 2;
        newConnection.push_back(s);
    }
    std::vector<Sample> ackedOnce = climb(0, 40, 50, 10);
    ackedOnce[5].acked = 500;
    for (size_t i = 6; i < ackedOnce.size(); i++) ackedOnce[i].acked = 500;
    const RuleCase cases[] = {
        {"growing 30 s", climb(0, 30, 50, 10), true, -1},
        {"growing 29 s", climb(0, 29, 50, 10), false, -1},
        {"growing while authenticating", climb(0, 40, 50, 10, false), false, -1},
        {"drained in between", drainsOnce, false, -1},
        {"high but flat", climb(0, 40, 0, 5000), false, -1},
        {"busy but acknowledged", oscillating, false, 60},
        {"a new connection starts afresh", newConnection, false, -1},
        {"acknowledged once, then growing", ackedOnce, true, 5},
    };
    for (const RuleCase& c : cases) {
        SCOPED_TRACE(c.name);
        LinkHealthState st;
        LinkHealth h;
        for (const Sample& s : c.samples)
            h = link_healthStep(st, s.generation, s.up, {s.unacked, s.acked, 0}, 1000000 + s.atS * 1000,
                                1700000000000 + s.atS * 1000);
        EXPECT_EQ(h.notTakingData, c.notTakingData);
        EXPECT_EQ(h.unacked, c.samples.back().unacked);
        EXPECT_EQ(h.lastAckWallMs, c.lastAckAtS < 0 ? 0 : 1700000000000 + c.lastAckAtS * 1000);
    }
}

TEST(LinkHealthRule, LastAcknowledgementIsWhenItArrivedNotWhenSampled) {
    LinkHealthState st;
    link_healthStep(st, 1, true, {0, 10, 0}, 1000, 50000);
    LinkHealth h = link_healthStep(st, 1, true, {0, 20, 700}, 2000, 51000);
    EXPECT_EQ(h.lastAckWallMs, 50300);
}

class LinkHealthSocket : public LinkTest {};

// The link socket carries the dead-path bound, so a path that drops everything ends the
// connection within a minute instead of the kernel's quarter of an hour of retries.
TEST_F(LinkHealthSocket, ConnectionCarriesTheUserTimeout) {
    Listener l;
    feeder_config().a_port = l.port();
    ASSERT_EQ(net_connect(), 1);
    unsigned int ms = 0;
    socklen_t len = sizeof ms;
    ASSERT_EQ(getsockopt(link_socket(), IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, &len), 0);
    EXPECT_EQ(ms, 45000u);
    EXPECT_LE(ms, 60000u);
}

// The figures come from the real socket: bytes a server does not read stay unacknowledged
// once its buffers are full, and the acknowledgements before that set the last-ack time.
TEST_F(LinkHealthSocket, FiguresOfARealConnection) {
    SKYVANE_SKIP_UNDER_EMULATION("qemu's user mode does not pass the kernel's TCP_INFO through");
    Listener l;
    int client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons((uint16_t)l.port());
    int small = 4096;
    setsockopt(l.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);  // inherited by the accepted end
    ASSERT_EQ(connect(client, (sockaddr*)&sa, sizeof sa), 0);
    int server = l.acceptOne();
    ASSERT_GE(server, 0);
    link_adoptSocketForTests(client, 1);

    auto wallMs = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    link_healthPass(1000, wallMs());
    auto frame = [] {
        auto p = std::make_unique<OutPacket>();
        p->type = PKT_FLIGHT_PACKET;
        p->payload.assign(1000, 0x55);
        return p;
    };
    ASSERT_EQ(net_send_packet(frame()), 1);
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            link_healthPass(2000, wallMs());
            return link_health().lastAckWallMs > 0;
        },
        std::chrono::seconds(2)));
    const int64_t now = wallMs();
    EXPECT_LE(link_health().lastAckWallMs, now);
    EXPECT_GT(link_health().lastAckWallMs, now - 2000);
    EXPECT_EQ(link_health().unacked, 0);

    // The server stops reading: its window closes and our bytes wait.
    for (int i = 0; i < 200 && net_send_packet(frame()) == 1; i++) {
    }
    link_healthPass(3000, wallMs());
    int outq = 0;
    ioctl(client, SIOCOUTQ, &outq);
    EXPECT_GT(link_health().unacked, 0);
    EXPECT_LE(link_health().unacked, outq + 0);
    close(server);
}

}  // namespace
