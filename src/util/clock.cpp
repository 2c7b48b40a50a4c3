/*
 * Each reading comes from a test's replacement function when one is set, otherwise from the
 * system; the replacements are atomics, so threads may read the clocks while a test swaps them.
 */
#include "util/clock.h"

#include <atomic>
#include <chrono>

namespace {
std::atomic<ClockFn> g_wall{nullptr};
std::atomic<ClockFn> g_mono{nullptr};
}  // namespace

int64_t clock_wallMs() {
    if (ClockFn f = g_wall.load(std::memory_order_relaxed)) return f();
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t clock_monoMs() {
    if (ClockFn f = g_mono.load(std::memory_order_relaxed)) return f();
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void clock_setForTests(ClockFn wall, ClockFn mono) {
    // Two separate stores: a thread reading in between can see the new wall clock beside the old
    // monotonic one.
    g_wall.store(wall, std::memory_order_relaxed);
    g_mono.store(mono, std::memory_order_relaxed);
}
