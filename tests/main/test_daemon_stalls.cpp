// The real daemon in the states that used to stall its main loop or its shutdown: a
// source and a feed server that drop connection attempts, a source that connects and
// then says nothing, and a client flooding an input. In each the state files keep
// their one-second period and SIGTERM ends the process at once. (The limits asserted
// on the stop are loose for slow machines; the measured time is printed.)
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

#include "black_hole.h"
#include "test_support.h"

using namespace std::chrono_literals;
using testsupport::Process;
using testsupport::TempDir;

namespace {

// A listener that accepts connections and never sends anything.
class SilentSource {
public:
    SilentSource() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        port_ = testsupport::freePort();
        sa.sin_port = htons(static_cast<uint16_t>(port_));
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::listen(fd_, 4);
    }
    ~SilentSource() {
        for (int c : accepted_) ::close(c);
        ::close(fd_);
    }
    int port() const { return port_; }
    // Waits for the next connection; false on time-out.
    bool accept(std::chrono::milliseconds timeout) {
        timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return false;
        accepted_.push_back(c);
        return true;
    }

private:
    int fd_ = -1, port_ = 0;
    std::vector<int> accepted_;
};

class DaemonStalls : public ::testing::Test {
protected:
    void TearDown() override {
        if (daemon && daemon->running()) {
            daemon->signal(SIGKILL);
            daemon->wait(5s);
        }
    }
    void start(int sourcePort, int serverPort, const std::string& network = "",
               std::map<std::string, std::string> env = {}) {
        testsupport::StationConfig c;
        c.folder = dir.path();
        c.sourcePort = sourcePort;
        c.serverPort = serverPort;
        c.key = "0123456789abcdef0123456789abcdef";
        c.debugLevel = 3;
        beastIn = testsupport::freePort();
        // A repeated group adds its keys to the first one.
        std::string text = testsupport::stationConfigText(c) + "[network]\nbeast_input_port=" +
                           std::to_string(beastIn) + "\n" + network;
        testsupport::writeFile(dir.file("skyvane.ini"), text);
        daemon = std::make_unique<Process>(
            std::vector<std::string>{testsupport::binPath("skyvane"), "--config", dir.file("skyvane.ini")}, env);
        ASSERT_TRUE(testsupport::waitFor([&] { return fileNow() > 0; }, 10s)) << daemon->err() << daemon->out();
    }
    // The "now" of the aircraft file, 0 while there is none.
    double fileNow() {
        std::string text = testsupport::tryReadFile(dir.file("skyvane_aircraft.json")).value_or("");
        double now = 0;
        return sscanf(text.c_str(), "{ \"now\" : %lf", &now) == 1 ? now : 0;
    }
    // Distinct aircraft files seen while looking every 200 ms for the given time.
    size_t filesWrittenDuring(std::chrono::milliseconds span) {
        std::set<double> seen;
        for (auto end = std::chrono::steady_clock::now() + span; std::chrono::steady_clock::now() < end;) {
            seen.insert(fileNow());
            std::this_thread::sleep_for(200ms);
        }
        return seen.size();
    }
    // Sends SIGTERM; the seconds until the process ended with status 0.
    double stop(const char* state) {
        auto t0 = std::chrono::steady_clock::now();
        daemon->signal(SIGTERM);
        std::optional<int> status = daemon->wait(20s);
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(status, std::optional<int>(0)) << state;
        printf("[ stop     ] %s: SIGTERM to exit %.3f s\n", state, took);
        return took;
    }
    bool logged(const std::string& what) { return daemon->out().find(what) != std::string::npos; }

    TempDir dir;
    int beastIn = 0;
    std::unique_ptr<Process> daemon;
};

TEST_F(DaemonStalls, SourceAndFeedServerThatDropAttempts) {
    testsupport::BlackHole source, server;
    start(source.port(), server.port());
    // Connecting never holds the main loop: a file every second meanwhile.
    EXPECT_GE(filesWrittenDuring(6s), 4u) << daemon->out();
    const std::string failed = "Can't connect to external host (127.0.0.1:" + std::to_string(source.port()) + ")";
    EXPECT_TRUE(testsupport::waitFor([&] { return logged(failed); }, 15s)) << daemon->out();
    // The listening inputs are served meanwhile.
    int c = testsupport::connectLoopback(beastIn, 2000ms);
    EXPECT_GE(c, 0);
    if (c >= 0) ::close(c);
    // Stopped while the source connect and the feed link's connect are both under way.
    EXPECT_LT(stop("connecting to hosts that drop attempts"), 4.0);
}

TEST_F(DaemonStalls, StopWhileBothConnectsAreUnderWay) {
    testsupport::BlackHole source, server;
    start(source.port(), server.port());
    // The monitor has begun its connect to the feed server (5 s at most), and the
    // source's first attempt (5 s too) is still pending.
    ASSERT_TRUE(testsupport::waitFor([&] { return logged("Host 127.0.0.1 resolved as 127.0.0.1"); }, 10s))
        << daemon->out();
    EXPECT_GE(filesWrittenDuring(2s), 2u);
    EXPECT_LT(stop("both connects under way"), 4.0);
}

TEST_F(DaemonStalls, SilentSourceIsClosedAndReplaced) {
    SilentSource source;
    start(source.port(), testsupport::freePort(), "source_silence_limit=2\n",
          {{"JOURNAL_STREAM", testsupport::kJournalStreamIsStderr}});
    ASSERT_TRUE(source.accept(10s));
    EXPECT_TRUE(testsupport::waitFor(
        [&] { return daemon->err().find("No data from the source for 2 seconds") != std::string::npos; }, 10s))
        << daemon->err();
    // The usual reconnection follows, and the files never paused.
    EXPECT_TRUE(source.accept(10s)) << daemon->out();
    EXPECT_GE(filesWrittenDuring(3s), 2u);
    EXPECT_LT(stop("silent source"), 4.0);

    // Each change of the source is told once, at the default level, with its address:
    // connected, then lost and back in turn (the replacement goes silent too).
    const std::string err = daemon->err();
    const std::string at = "Data source 127.0.0.1:" + std::to_string(source.port());
    std::vector<std::string> told;
    for (size_t p = err.find(at); p != std::string::npos; p = err.find(at, p + 1))
        told.push_back(err.substr(p + at.size(), err.find('\n', p) - p - at.size()));
    ASSERT_GE(told.size(), 3u) << err;
    EXPECT_EQ(told[0], " connected.");
    for (size_t i = 1; i < told.size(); i++)
        EXPECT_EQ(told[i], i % 2 ? " lost (silent); reconnecting every 3 s." : " is back.") << err;
    EXPECT_NE(err.find("<4>" + at + " lost"), std::string::npos);
    EXPECT_NE(err.find("<5>" + at + " is back"), std::string::npos);
}

// Standard error is the journal when JOURNAL_STREAM names it, as systemd does: there
// no colour, no stamp of its own, every line a journal record with its priority, and no
// blank lines. Standard output, another file here, keeps the stamped form; so does
// standard error without JOURNAL_STREAM, or with one naming another file (a child's
// pipe, a redirect under nohup): "[date time]  message", without colour codes.
TEST_F(DaemonStalls, ConsoleIsInJournalFormOnlyWhenItIsTheJournal) {
    auto journalLine = [](const std::string& line) {
        return line.size() > 3 && line[0] == '<' && line[1] >= '3' && line[1] <= '7' && line[2] == '>' &&
               line.find_first_not_of(" \t", 3) != std::string::npos;
    };
    // "[YYYY-MM-DD hh:mm:ss]  " before a log line.
    auto stamped = [](const std::string& line) {
        if (line.size() < 23 || line[0] != '[' || line[20] != ']' || line.compare(21, 2, "  ") != 0) return false;
        for (size_t i : {1, 2, 3, 4, 6, 7, 9, 10, 12, 13, 15, 16, 18, 19})
            if (line[i] < '0' || line[i] > '9') return false;
        return true;
    };
    auto lines = [](const std::string& stream) {
        std::vector<std::string> out;
        for (size_t p = 0; p < stream.size();) {
            size_t nl = stream.find('\n', p);
            if (nl == std::string::npos) nl = stream.size();
            out.push_back(stream.substr(p, nl - p));
            p = nl + 1;
        }
        return out;
    };
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        bool journal;
    } cases[] = {
        {"the journal", {{"JOURNAL_STREAM", testsupport::kJournalStreamIsStderr}}, true},
        {"no journal", {}, false},
        {"another stream's journal", {{"JOURNAL_STREAM", "1:1"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SilentSource source;
        start(source.port(), testsupport::freePort(), "", c.env);
        ASSERT_TRUE(source.accept(10s));
        ASSERT_TRUE(testsupport::waitFor([&] { return logged("Host 127.0.0.1 resolved as 127.0.0.1"); }, 10s))
            << daemon->out();
        stop("console form");
        const std::string err = daemon->err(), out = daemon->out();
        EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
        EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
        ASSERT_FALSE(err.empty());
        EXPECT_EQ(err.back(), '\n') << "unterminated last line";
        size_t stampedLines = 0;
        for (const std::string& line : lines(err)) {
            if (c.journal) {
                EXPECT_TRUE(journalLine(line)) << "line: '" << line << "'";
            } else {
                EXPECT_FALSE(journalLine(line)) << "line: '" << line << "'";
                stampedLines += stamped(line);
            }
        }
        if (c.journal) {
            EXPECT_NE(err.find("<5>Starting Skyvane Version"), std::string::npos) << err;
        } else {
            EXPECT_NE(err.find("]  Starting Skyvane Version"), std::string::npos) << err;
            EXPECT_GT(stampedLines, 5u) << err;
        }
        // Trace lines on standard output: the stamp, the tag, two spaces.
        size_t at = out.find(" [net_connect]  Host 127.0.0.1 resolved as 127.0.0.1\n");
        ASSERT_NE(at, std::string::npos) << out;
        EXPECT_TRUE(stamped(out.substr(at - 21, 21) + "  ")) << out.substr(at - 21, 80);
    }
}

TEST_F(DaemonStalls, FloodedInputKeepsTheFilesAndTheStop) {
    SilentSource source;
    start(source.port(), testsupport::freePort());
    int fd = testsupport::connectLoopback(beastIn, 3000ms);
    ASSERT_GE(fd, 0);
    // Valid frames, as fast as the socket takes them, until the test ends.
    std::string frame("\x1a" "3\0\0\0\0\0\x01\x80", 9);
    frame += std::string("\x8d\x40\x6b\x90\x99\x45\xde\x10\x00\x04\x05\x99\x9b\xe4", 14);
    std::string block;
    for (int i = 0; i < 4000; ++i) block += frame;
    std::atomic<bool> done{false};
    std::atomic<uint64_t> sent{0};
    std::thread flooder([&] {
        while (!done) {
            ssize_t n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<uint64_t>(n);
        }
    });
    std::this_thread::sleep_for(500ms);
    EXPECT_GE(filesWrittenDuring(5s), 3u);
    const double took = stop("input flood");
    done = true;
    ::shutdown(fd, SHUT_RDWR);
    flooder.join();
    ::close(fd);
    // Several times what one pass may read (512 KiB), beyond what the socket buffers hold.
    EXPECT_GT(sent.load(), 4u * 1000 * 1000) << "the flood was too thin to show anything";
    EXPECT_LT(took, 4.0);
}

}  // namespace
