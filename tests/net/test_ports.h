// Ports for services that a test (or the daemon it starts) listens on.
//
// They are taken below the kernel's ephemeral range: tests running alongside get
// their outgoing connections and bind(0) ports from that range, so a port found free
// here is not taken by someone else before the service binds it. That matters because
// a listening port that cannot be opened ends the process.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <random>

#include "test_support.h"

namespace nettest {

inline int listenPort() {
    static std::mutex mu;
    static int low = 0, top = 0;
    static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(getpid()));
    std::lock_guard<std::mutex> lk(mu);
    if (!low) {
        int lo = 32768, hi = 60999;
        if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
            if (std::fscanf(f, "%d %d", &lo, &hi) != 2) lo = 32768;
            std::fclose(f);
        }
        top = lo > 1026 ? lo : 1026;
        low = top - 10000 > 1025 ? top - 10000 : 1025;
    }
    for (int tries = 0; tries < 10000; ++tries) {
        // Random, like the kernel's own choice, so test processes started together
        // do not walk the window in step.
        int port = std::uniform_int_distribution<int>(low, top - 1)(rng);
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) break;
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (free) return port;
    }
    return testsupport::freePort();
}

}  // namespace nettest
