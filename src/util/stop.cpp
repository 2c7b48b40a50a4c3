#include "util/stop.h"

#include <atomic>
#include <thread>

namespace {
// A plain atomic int so the signal handler may store into it.
std::atomic<int> g_stop{0};
}  // namespace

bool stop_requested() { return g_stop.load(std::memory_order_acquire) != 0; }
void stop_request() { g_stop.store(1, std::memory_order_release); }
void stop_resetForTests() { g_stop.store(0, std::memory_order_release); }

bool stop_sleep(std::chrono::milliseconds total) {
    using namespace std::chrono;
    auto deadline = steady_clock::now() + total;
    while (!stop_requested()) {
        auto now = steady_clock::now();
        if (now >= deadline) return true;
        auto step = std::min<steady_clock::duration>(deadline - now, milliseconds(100));
        std::this_thread::sleep_for(step);
    }
    return false;
}
