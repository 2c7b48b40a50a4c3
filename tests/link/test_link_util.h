// Helpers for the link tests: log capture, a clean link with a temporary configuration,
// frame parsing, a loopback listener, and the receiver thread. Frames are built with
// link_frame, the builder the sender uses.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "link/link.h"
#include "link/skyvane.pb.h"
#include "log/log.h"
#include "test_support.h"
#include "util/stop.h"

namespace linktest {

// Sends every log line (debug up to `level`) to a file the test can read.
class LogCapture {
public:
    explicit LogCapture(int level = 7) {
        path_ = dir_.file("log.txt");
        testsupport::writeFile(path_, "");
        log_setLogFile(path_);
        log_setDebugLevel(level);
    }
    ~LogCapture() {
        log_setLogFile("");
        log_setDebugLevel(0);
    }
    std::string text() const { return testsupport::readFile(path_); }
    bool has(const std::string& s) const { return text().find(s) != std::string::npos; }
    size_t count(const std::string& s) const {
        std::string t = text();
        size_t n = 0;
        for (size_t p = t.find(s); p != std::string::npos; p = t.find(s, p + 1)) n++;
        return n;
    }
    bool waitFor(const std::string& s, int ms = 3000) const {
        return testsupport::waitFor([&] { return has(s); }, std::chrono::milliseconds(ms));
    }

private:
    testsupport::TempDir dir_;
    std::string path_;
};

inline std::string packed(const google::protobuf::MessageLite& m) {
    std::string s;
    m.SerializeToString(&s);
    return s;
}

struct ParsedFrame {
    unsigned type;
    std::string payload;
};
// Splits a byte stream into frames; `rest` receives what is left after the last whole
// frame. Returns false when the stream does not start with a marker where a frame should.
inline bool parseFrames(const std::string& bytes, std::vector<ParsedFrame>& frames, std::string& rest) {
    size_t p = 0;
    while (bytes.size() - p >= 4) {
        if (bytes[p] != '~' || bytes[p + 1] != '#') return false;
        size_t n = (unsigned char)bytes[p + 2] * 256u + (unsigned char)bytes[p + 3];
        if (bytes.size() - p < n + 4) break;
        frames.push_back({(unsigned char)bytes[p + 4], bytes.substr(p + 5, n - 1)});
        p += n + 4;
    }
    rest = bytes.substr(p);
    return true;
}

// Reads what is available on fd within ms (returns when nothing arrives for 200 ms).
inline std::string drain(int fd, int ms = 2000) {
    using std::chrono::milliseconds;
    return testsupport::readAvailable(fd, milliseconds(200), milliseconds(200), milliseconds(ms));
}

// A listening socket on 127.0.0.1, on a port from testsupport::freePort() (claimed
// across test processes, so no other test's program connects to it).
class Listener {
public:
    Listener() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons((uint16_t)testsupport::freePort());
        bind(fd_, (sockaddr*)&sa, sizeof sa);
        listen(fd_, 4);
        socklen_t l = sizeof sa;
        getsockname(fd_, (sockaddr*)&sa, &l);
        port_ = ntohs(sa.sin_port);
    }
    ~Listener() { close(fd_); }
    int port() const { return port_; }
    int fd() const { return fd_; }
    // Accepts one connection (waits up to 3 s); -1 on time-out.
    int acceptOne(int ms = 3000) {
        timeval tv{ms / 1000, (ms % 1000) * 1000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return accept(fd_, nullptr, nullptr);
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// True once the process printed s on its standard output (waits up to ms).
inline bool waitForOutput(const testsupport::Process& p, const std::string& s, int ms = 5000) {
    return testsupport::waitFor([&] { return p.out().find(s) != std::string::npos; }, std::chrono::milliseconds(ms));
}

// Starts the feed-server stand-in on a fresh port, with its commands read from its
// standard input, and returns it once it listens (nullptr if it does not).
inline std::unique_ptr<testsupport::Process> startFeedServer(const std::vector<std::string>& opts, int& port) {
    port = testsupport::freePort();
    std::vector<std::string> argv = {testsupport::binPath("skyvane-feedserver"), "--port", std::to_string(port),
                                     "--commands", "-"};
    argv.insert(argv.end(), opts.begin(), opts.end());
    auto server = std::make_unique<testsupport::Process>(argv);
    if (!waitForOutput(*server, "listening 127.0.0.1:" + std::to_string(port))) {
        ADD_FAILURE() << "the feed-server stand-in did not start: " << server->err();
        return nullptr;
    }
    return server;
}

// The control-command handler while it lives: keeps every command the receiver hands on.
class CommandRecorder {
public:
    CommandRecorder() {
        link_setControlCommandHandler([this](const ControlCommand& c, int32_t) {
            std::lock_guard<std::mutex> l(m_);
            commands_.push_back(c);
        });
    }
    ~CommandRecorder() { link_setControlCommandHandler(nullptr); }
    // The commands' types in arrival order.
    std::vector<int> types() const {
        std::vector<int> t;
        for (const auto& c : snapshot()) t.push_back(c ? (int)c->type() : -1);
        return t;
    }
    std::vector<std::optional<ControlCommand>> snapshot() const {
        std::lock_guard<std::mutex> l(m_);
        return commands_;
    }
    bool waitFor(size_t n, int ms = 5000) const {
        return testsupport::waitFor([&] { return snapshot().size() >= n; }, std::chrono::milliseconds(ms));
    }

private:
    mutable std::mutex m_;
    std::vector<std::optional<ControlCommand>> commands_;
};

// Runs the receiver thread for the lifetime of the object.
class Receiver {
public:
    Receiver() : t_(net_thread_WaitCmds) {}
    ~Receiver() {
        stop_request();
        t_.join();
        stop_resetForTests();
    }

private:
    std::thread t_;
};

// A clean link, a temporary configuration file and recorded clock commands.
class LinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        stop_resetForTests();
        link_resetForTests();
        ini = dir.file("skyvane.ini");
        testsupport::writeFile(ini, "[client]\n");
        FeederConfig& cfg = feeder_config();
        cfg.config_file = ini;
        cfg.a_host = "127.0.0.1";
        cfg.a_port = 1;
        cfg.key.clear();
        cfg.sn.reset();
        link_setIdentitySource({[] { return (uint64_t)0x00000000c0ffee42ULL; }, [] { return std::nullopt; }});
        link_setClockCommandRunner([this](const std::string& c) {
            std::lock_guard<std::mutex> l(clockMutex);
            clockCommands.push_back(c);
            return 0;
        });
    }
    void TearDown() override {
        link_resetForTests();
        stop_resetForTests();
    }
    std::vector<std::string> clock() {
        std::lock_guard<std::mutex> l(clockMutex);
        return clockCommands;
    }
    // A connected pair: the link gets one end, the test keeps the other.
    int adoptPair(int connected = 1) {
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        link_adoptSocketForTests(sv[0], connected);
        return sv[1];
    }

    testsupport::TempDir dir;
    std::string ini;
    std::mutex clockMutex;
    std::vector<std::string> clockCommands;
};

}  // namespace linktest
