// A fresh set of local services on ports picked for the test, with clients that
// connect over loopback, and small helpers to read what they receive.
#pragma once

#include <functional>

#include <gtest/gtest.h>

#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "modes/decode.h"
#include "modes/stats.h"
#include "modes/track.h"
#include "net/net_io.h"
#include "util/net_util.h"
#include "test_support.h"

namespace nettest {

// Everything readable on fd within the wait (stops once a read would block after data).
inline std::string readAvailable(int fd, int waitMs = 300) {
    return testsupport::readAvailable(fd, std::chrono::milliseconds(waitMs));
}

inline bool peerClosed(int fd, int waitMs = 500) {
    struct pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_PEEK) == 0;
}

inline void sendAll(int fd, const std::string& s) { ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size()); }

class NetTest : public ::testing::Test {
protected:
    void SetUp() override {
        net_resetForTests();
        modesInit();
        track_clear();
        statsReset(&stats_current());
        savedModes_ = modesSettings();
        modesSettings().dump_quiet = 1;
        modesSettings().station_valid = 0;
        modesSettings().station_lat = 0;
        modesSettings().station_lon = 0;
        settings.bind_address = "127.0.0.1";
        settings.raw_output_ports = std::to_string(rawOut = testsupport::freePort());
        settings.beast_output_ports = std::to_string(beastOut = testsupport::freePort());
        settings.sbs_output_ports = std::to_string(sbsOut = testsupport::freePort());
        settings.raw_input_ports = std::to_string(rawIn = testsupport::freePort());
        settings.beast_input_ports = std::to_string(beastIn = testsupport::freePort());
        settings.use_gnss = 1;
    }
    void TearDown() override {
        for (int fd : fds_) ::close(fd);
        net_resetForTests();
        track_setOutputHandler(nullptr);
        track_clear();
        modesSettings() = savedModes_;
    }
    void start() { net_initServices(settings); }
    // Connects and lets the layer accept the connection.
    int connectTo(int port) {
        int fd = testsupport::connectLoopback(port);
        EXPECT_GE(fd, 0);
        fds_.push_back(fd);
        pump(20);
        return fd;
    }
    void pump(int passes = 10) {
        for (int i = 0; i < passes; ++i) {
            net_periodicWork();
            usleep(2000);
        }
    }
    // Runs passes until pred holds (at most 5 s): on a loaded machine the peer's bytes
    // may take longer than a few passes to arrive.
    bool pumpUntil(const std::function<bool()>& pred) {
        return testsupport::waitFor(
            [&] {
                net_periodicWork();
                return pred();
            },
            std::chrono::seconds(5));
    }

    NetSettings settings;
    int rawOut = 0, beastOut = 0, sbsOut = 0, rawIn = 0, beastIn = 0;
    std::vector<int> fds_;
    ModesSettings savedModes_;
};

}  // namespace nettest
