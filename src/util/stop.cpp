#include "util/stop.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {
// A plain atomic int so the signal handler may store into it.
std::atomic<int> g_stop{0};
// Readable once the flag is set: sleepers wait on it instead of waking every 100 ms to
// look at the flag. Created before main, so the signal handler only ever writes to it
// (write is async-signal-safe). Nobody reads it while running, so it stays readable
// for every thread.
const int g_stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}  // namespace

bool stop_requested() { return g_stop.load(std::memory_order_acquire) != 0; }

void stop_request() {
    g_stop.store(1, std::memory_order_release);
    if (g_stopFd >= 0) {
        const uint64_t one = 1;
        const int saved = errno;  // may run in a signal handler
        (void)!write(g_stopFd, &one, sizeof one);
        errno = saved;
    }
}

void stop_resetForTests() {
    g_stop.store(0, std::memory_order_release);
    uint64_t v;
    if (g_stopFd >= 0) (void)!read(g_stopFd, &v, sizeof v);
}

int stop_fd() { return g_stopFd; }

bool stop_sleep(std::chrono::milliseconds total) {
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + total;
    while (!stop_requested()) {
        const auto now = steady_clock::now();
        if (now >= deadline) return true;
        // Rounded up, so the sleep never ends a little early and spins.
        const auto left = duration_cast<milliseconds>(deadline - now + microseconds(999)).count();
        if (g_stopFd < 0) {  // no descriptor: look at the flag every 100 ms
            usleep(static_cast<useconds_t>(std::min<long long>(left, 100)) * 1000);
            continue;
        }
        struct pollfd p {};
        p.fd = g_stopFd;
        p.events = POLLIN;
        (void)poll(&p, 1, static_cast<int>(std::min<long long>(left, 24LL * 3600 * 1000)));
    }
    return false;
}
