// The selector's per-aircraft trace lines are written only after it has released the
// tracker's guard, so a slow console or log file never holds up the decoder.
#include <gtest/gtest.h>

#include <atomic>

#include "select/select.h"
#include "log/log.h"
#include "modes/decode.h"
#include "modes/track.h"
#include "sim_encode.h"
#include "test_support.h"

namespace {

std::atomic<int> g_written{0};
std::atomic<int> g_writtenUnderGuard{0};

void countWrite() {
    g_written++;
    if (track_guardHeldByThisThread()) g_writtenUnderGuard++;
}

void apply(uint8_t msg[14], uint64_t ms) {
    ModesMessage mm{};
    mm.sys_timestamp = ms;
    if (modesDecodeMessage(&mm, msg) == 0) trackApplyMessage(&mm);
}

// Airborne position pairs (a global decode) and velocities for n aircraft.
void fillTable(int n, uint64_t t) {
    for (int i = 0; i < n; ++i) {
        const uint32_t addr = 0x4CA000 + static_cast<uint32_t>(i);
        const double lat = 53.0 + 0.01 * i, lon = -6.0 - 0.01 * i;
        for (int odd = 0; odd < 2; ++odd) {
            uint8_t me[7], msg[14];
            sim::meAirbornePosition(me, 11, 0, 30000 + 100 * i, odd != 0, sim::cprEncode(lat, lon, odd != 0, false));
            sim::frameExtendedSquitter(msg, 17, 5, addr, me);
            apply(msg, t + 100 * odd);
        }
        uint8_t me[7] = {}, msg[14];
        sim::putBits(me, 1, 5, 19);
        sim::putBits(me, 6, 8, 1);
        sim::putBits(me, 15, 24, 301);
        sim::putBits(me, 26, 35, 201);
        sim::frameExtendedSquitter(msg, 17, 5, addr, me);
        apply(msg, t + 200);
    }
}

TEST(SelectLogging, NoLineIsWrittenWhileTheGuardIsHeld) {
    modesInit();
    track_clear();
    flightQueue_take(upload_queue());
    const uint64_t t = 1700000000000ull;
    fillTable(30, t);
    track_setNow(t + 500);
    ASSERT_EQ(track_count(), 30u);

    testsupport::TempDir dir;
    const std::string file = dir.file("log.txt");
    log_setLogFile(file);
    const int savedLevel = log_debugLevel();
    log_setDebugLevel(2);
    g_written = 0;
    g_writtenUnderGuard = 0;
    log_setWriteHookForTests(countWrite);
    testing::internal::CaptureStdout();
    size_t queued = velmor_preparePass(SelectorSettings{}, [&] { return t + 500; });
    fflush(stdout);
    const std::string console = testing::internal::GetCapturedStdout();
    log_setWriteHookForTests(nullptr);
    log_setDebugLevel(savedLevel);
    log_setLogFile("");

    EXPECT_EQ(queued, 30u);
    EXPECT_GT(g_written.load(), 30 * 3) << "the pass traced every aircraft";
    EXPECT_EQ(g_writtenUnderGuard.load(), 0);
    // Every line still arrives, on both sinks, in the order the walk made them.
    const std::string logText = testsupport::readFile(file);
    size_t last = 0;
    for (int i = 29; i >= 0; --i) {  // the walk is newest first
        char line[64];
        snprintf(line, sizeof line, "[%06X] Sending altitude_baro...%d\n", 0x4CA000 + i, 30000 + 100 * i);
        size_t at = logText.find(line);
        ASSERT_NE(at, std::string::npos) << line;
        EXPECT_GE(at, last) << line;
        last = at;
        EXPECT_NE(console.find(line), std::string::npos) << line;
    }
    flightQueue_take(upload_queue());
    flightQueue_take(kxln_queue());
    track_clear();
}

}  // namespace
