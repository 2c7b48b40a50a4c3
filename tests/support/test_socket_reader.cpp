// The reader clients the daemon tests share: a test server on loopback plays the
// daemon's service and writes in pieces, pauses and closes.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "test_support.h"

using namespace std::chrono_literals;

namespace {

// One accepted connection of a loopback listener.
struct Served {
    // Both stay at -1 until opened, and the destructor closes only what is not -1. A test that
    // closes peer itself has to set it back to -1.
    int listener = -1, peer = -1;
    int port = 0;
    Served() {
        port = testsupport::freePort();
        listener = testsupport::listenLoopback(port);
    }
    // Waits at most 3 s for a connection, so a client that never comes makes this return false
    // instead of blocking the test in accept.
    bool accept() {
        if (!testsupport::readableWithin(listener, 3s)) return false;
        peer = ::accept(listener, nullptr, nullptr);
        return peer >= 0;
    }
    // ASSERT_EQ returns from write alone: after a failed send the calling test is marked as failed
    // but runs on.
    void write(const std::string& s) { ASSERT_EQ(::send(peer, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
    ~Served() {
        if (peer >= 0) close(peer);
        if (listener >= 0) close(listener);
    }
};

TEST(SocketReader, CollectsEveryPieceAndSeesTheClose) {
    Served s;
    ASSERT_GE(s.listener, 0);
    // The kernel completes the connection from the listener's queue, so the reader can be ok()
    // before accept() has run.
    testsupport::SocketReader reader(s.port);
    ASSERT_TRUE(reader.ok());
    ASSERT_TRUE(s.accept());
    reader.send("hello");
    // Eight zeroed bytes for five received ones leave a terminating zero for EXPECT_STREQ.
    char buf[8] = {};
    ASSERT_EQ(recv(s.peer, buf, 5, MSG_WAITALL), 5);
    EXPECT_STREQ(buf, "hello");
    std::string all;
    for (int i = 0; i < 50; ++i) {
        std::string piece = std::to_string(i);  // "*i;", built in steps (g++ 12 warns on a + chain)
        piece.insert(piece.begin(), '*');
        piece += ';';
        s.write(piece);
        all += piece;
    }
    s.write(std::string(200000, 'x'));  // more than one read
    all += std::string(200000, 'x');
    // Compares sizes only while polling; the full content is checked once, afterwards.
    EXPECT_TRUE(testsupport::waitFor([&] { return reader.data().size() == all.size(); }, 3s));
    EXPECT_EQ(reader.data(), all);
    EXPECT_FALSE(reader.peerClosed());
    close(s.peer);
    // Without this the destructor would close the same number again, which by then may belong to
    // another descriptor.
    s.peer = -1;
    EXPECT_TRUE(testsupport::waitFor([&] { return reader.peerClosed(); }, 3s));
    EXPECT_EQ(reader.data(), all);
}

TEST(SocketReader, NoServiceIsNotOk) {
    const int port = testsupport::freePort();  // nobody listens there
    // Refused attempts are repeated until the time-out, so a short one replaces the default of 3
    // s.
    testsupport::SocketReader reader(port, 200ms);
    EXPECT_FALSE(reader.ok());
    EXPECT_EQ(reader.data(), "");
}

TEST(SocketReader, ReadAvailableStopsAtTheQuietGapOrTheClose) {
    struct Case {
        const char* name;
        std::chrono::milliseconds gap;  // between the two pieces
        bool closeAfter;
        std::string expected;
    };
    // The read below uses a quiet time of 150 ms: 20 ms lies well under it and 400 ms well over.
    const Case cases[] = {
        {"pieces closer than the quiet time", 20ms, false, "ab"},
        {"a gap longer than the quiet time ends the read", 400ms, false, "a"},
        {"a close ends the read", 0ms, true, "ab"},
    };
    for (const Case& c : cases) {
        Served s;
        const int fd = testsupport::connectLoopback(s.port);
        ASSERT_GE(fd, 0) << c.name;
        ASSERT_TRUE(s.accept()) << c.name;
        std::thread writer([&] {
            s.write("a");
            std::this_thread::sleep_for(c.gap);
            s.write("b");
            if (c.closeAfter) {
                // Ends the stream but keeps the descriptor open for the destructor to close.
                shutdown(s.peer, SHUT_WR);
            }
        });
        const auto t0 = std::chrono::steady_clock::now();
        const std::string got = testsupport::readAvailable(fd, 2s, 150ms);
        // The writer uses s and c, so it must end before this round does. In the 400 ms case it
        // still sends "b" after the read has returned.
        writer.join();
        EXPECT_EQ(got, c.expected) << c.name;
        if (c.closeAfter) {
            EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << c.name << ": the close ends the read at once";
        }
        close(fd);
    }
    // Nothing at all: the first wait alone; and the bound on the whole read.
    Served s;
    const int fd = testsupport::connectLoopback(s.port);
    ASSERT_TRUE(s.accept());
    EXPECT_EQ(testsupport::readAvailable(fd, 100ms), "");
    std::thread chatter([&] {
        for (int i = 0; i < 30; ++i) {
            s.write("z");
            std::this_thread::sleep_for(20ms);
        }
    });
    // The pieces come about 20 ms apart, so the quiet time of 200 ms never runs out while they
    // last, roughly 600 ms. Only the bound of 150 ms ends the read, after some 8 of the 30.
    const std::string bounded = testsupport::readAvailable(fd, 1s, 200ms, 150ms);
    chatter.join();
    EXPECT_FALSE(bounded.empty());
    EXPECT_LT(bounded.size(), 30u);
    close(fd);
}

}  // namespace
