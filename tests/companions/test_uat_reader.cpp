// The UAT reader thread against a small local server that plays JSON lines: reports
// cut at every place, bad lines, a close in the middle of a line, a server that never
// sends and no server at all. The thread must queue each good report once and end on
// the stop test whatever the server does.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "companions/uat.h"
#include "select/flight_queue.h"
#include "test_support.h"

namespace {

// The daemon hands the intake's reports to the upload queue; so do these tests.
[[maybe_unused]] const bool kReportsQueued = [] {
    uat_setReportSink(upload_queuePush);
    return true;
}();

using namespace std::chrono_literals;

class Server {
public:
    Server() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        port_ = testsupport::freePort();
        sa.sin_port = htons(static_cast<uint16_t>(port_));
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        listen(fd_, 4);
    }
    ~Server() { close(fd_); }
    int port() const { return port_; }
    // One accepted connection, or -1 after the wait.
    int accept(std::chrono::milliseconds wait = 5000ms) {
        timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>((wait.count() % 1000) * 1000)};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

bool sendAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

std::multiset<int32_t> drainedAddresses() {
    std::multiset<int32_t> out;
    for (const FlightItem& it : flightQueue_take(upload_queue())) out.insert(it.addr);
    return out;
}

// Runs the reader on its own thread with short pauses; stop() ends it and says how long
// the end took.
class Reader {
public:
    explicit Reader(int port) {
        UatReaderOptions o;
        o.port = port;
        o.settle = 20ms;
        o.retry = 50ms;
        o.stop = [this] { return stop_.load(); };
        done_ = std::async(std::launch::async, [o] { uat_readerLoop(o); });
    }
    ~Reader() { stop(); }
    bool running() const { return done_.valid() && done_.wait_for(0s) == std::future_status::timeout; }
    // False when the thread did not end within a generous bound.
    bool stop() {
        stop_ = true;
        if (!done_.valid()) return true;
        const auto t0 = std::chrono::steady_clock::now();
        const bool ended = done_.wait_for(10s) == std::future_status::ready;
        took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        if (ended) done_.get();
        return ended;
    }
    std::chrono::milliseconds took{0};

private:
    std::atomic<bool> stop_{false};
    std::future<void> done_;
};

}  // namespace

TEST(UatReader, ReportsArriveWholeAndOnceHoweverTheStreamIsCut) {
    drainedAddresses();
    Server server;
    testing::internal::CaptureStdout();
    Reader reader(server.port());
    const UatCounters before = uat_counters();

    int c = server.accept();
    ASSERT_GE(c, 0);
    const std::string r1 = R"({"address":"000001","ground_speed":455})";
    const std::string r2 = R"({"address":"000002","position":{"lat":40.5,"lon":-105.25}})";
    const std::string r3 = R"({"address":"000003","true_track":359.9})";
    const std::string r4 = R"({"address":"000004"})";
    // Two in one write, one across three writes, a byte at a time, then bad lines
    // between good ones.
    ASSERT_TRUE(sendAll(c, r1 + "\n" + r2 + "\n"));
    for (size_t at : {size_t(0), size_t(7), size_t(19)}) {
        ASSERT_TRUE(sendAll(c, r3.substr(at, at == 19 ? std::string::npos : (at == 0 ? 7 : 12))));
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(sendAll(c, "\n"));
    for (char ch : r4 + "\n") ASSERT_TRUE(sendAll(c, std::string(1, ch)));
    ASSERT_TRUE(sendAll(c, "garbage\n[1,2]\n{\"address\":\"000005\",\"true_track\":NaN}\n" +
                               std::string(1 << 20, '{') + "\n" + R"({"address":"000006"})" + "\n"));
    // The connection closes in the middle of a report: that report is lost, not glued
    // to what comes after the reconnection.
    ASSERT_TRUE(sendAll(c, R"({"address":"000007","ground)"));
    ASSERT_TRUE(testsupport::waitFor([&] { return uat_counters().lines - before.lines >= 8; }, 10s));
    close(c);

    c = server.accept();
    ASSERT_GE(c, 0) << "the reader reconnects after the close";
    ASSERT_TRUE(sendAll(c, "_speed\":10}\n" + std::string(R"({"address":"000008"})") + "\n"));
    ASSERT_TRUE(testsupport::waitFor([&] { return uat_counters().queued - before.queued >= 6; }, 10s));
    EXPECT_TRUE(reader.stop());
    close(c);
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(drainedAddresses(), (std::multiset<int32_t>{1, 2, 3, 4, 6, 8}));
    const UatCounters after = uat_counters();
    EXPECT_EQ(after.queued - before.queued, 6u);
    EXPECT_EQ(after.overlong - before.overlong, 1u);
    // "garbage", the NaN report and the tail left over from the cut report.
    EXPECT_EQ(after.invalid - before.invalid, 3u);
}

TEST(UatReader, EndsOnTheStopTestWhateverTheServerDoes) {
    struct Case {
        const char* what;
        bool listen;
        bool sendPartial;
    } cases[] = {
        {"server that never sends", true, false},
        {"server that stops in the middle of a line", true, true},
        {"no server at all", false, false},
    };
    for (const auto& cs : cases) {
        testing::internal::CaptureStdout();
        std::unique_ptr<Server> server;
        int port = testsupport::freePort();
        if (cs.listen) {
            server = std::make_unique<Server>();
            port = server->port();
        }
        Reader reader(port);
        int c = -1;
        if (server) {
            c = server->accept();
            ASSERT_GE(c, 0) << cs.what;
            if (cs.sendPartial) {
                ASSERT_TRUE(sendAll(c, R"({"address":"00000)"));
            }
        }
        std::this_thread::sleep_for(200ms);  // the reader is waiting by now
        EXPECT_TRUE(reader.running()) << cs.what;
        EXPECT_TRUE(reader.stop()) << cs.what;
        if (c >= 0) close(c);
        const std::string out = testing::internal::GetCapturedStdout();
        // Bounded by the reader's waits (40 ms polls, 50 ms pause slices); the figure
        // is printed, not held to a margin.
        std::printf("%s: ended %lld ms after the stop\n", cs.what, static_cast<long long>(reader.took.count()));
        if (!cs.listen) {
            EXPECT_NE(out.find("Can't connect to 978 source (127.0.0.1:" + std::to_string(port) +
                               "). Waiting 5 second...\n"),
                      std::string::npos)
                << out;
        }
    }
    EXPECT_TRUE(drainedAddresses().empty());
}
