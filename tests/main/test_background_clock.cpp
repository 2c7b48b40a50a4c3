// The periodic work through a step of the wall clock (the daemon's own clock correction,
// or NTP at boot): state files, history and the statistics minute keep their periods,
// because their deadlines are on the monotonic clock; the wall time stays what the
// files carry.
#include <gtest/gtest.h>


#include "config/config.h"
#include "main/app.h"
#include "modes/decode.h"
#include "modes/stats.h"
#include "modes/track.h"
#include "shm_dir.h"
#include "test_support.h"

namespace {

constexpr int64_t kWall = 1700000000000LL;
constexpr int64_t kMono = 987654321LL;

struct Counts {
    int stateFiles = 0, history = 0, statsMinutes = 0;
};

// Ten minutes of passes every 100 ms, with the wall clock stepped by `step` after two.
Counts tenMinutes(int64_t step, const std::string& dir) {
    BackgroundState st;
    Counts c;
    for (int64_t t = 0; t < 600000; t += 100) {
        BackgroundClock clock{kWall + t + (t >= 120000 ? step : 0), kMono + t};
        BackgroundRan r = background_pass(st, clock, dir, 1000);
        c.stateFiles += r.stateFiles;
        c.history += r.historyStep;
        c.statsMinutes += r.statsMinute;
    }
    return c;
}

TEST(BackgroundClock, WallClockStepsLeaveEveryTimerOnItsPeriod) {
    modesInit();
    track_clear();
    // Thousands of small files: in memory, where the daemon writes them by default.
    testsupport::ShmDir dir;
    // The status file reads the configuration: a station file of the test's own.
    testsupport::writeFile(dir.file("skyvane.ini"), "[client]\n");
    const std::string savedConfig = feeder_config().config_file;
    feeder_config().config_file = dir.file("skyvane.ini");
    for (int64_t step : std::initializer_list<int64_t>{0, -3600 * 1000, 3600 * 1000, -30 * 1000}) {
        statsReset(&stats_current());
        Counts c = tenMinutes(step, dir.path());
        EXPECT_EQ(c.stateFiles, 600) << step;  // one a second
        EXPECT_EQ(c.history, 20) << step;      // one every 30 s
        EXPECT_EQ(c.statsMinutes, 9) << step;  // armed by the first pass, then one a minute
    }
    // The files still carry the wall clock: "now" of the aircraft file is after the step.
    std::string text = testsupport::readFile(dir.file("skyvane_aircraft.json"));
    EXPECT_NE(text.find("\"now\" : " + std::to_string((kWall + 599000 - 30000) / 1000)), std::string::npos)
        << text.substr(0, 80);
    feeder_config().config_file = savedConfig;
}

TEST(BackgroundClock, PassLateByMinutesRollsOneMinuteNotEveryMissedOne) {
    BackgroundState st;
    background_pass(st, BackgroundClock{kWall, kMono}, "", 1000);
    EXPECT_TRUE(background_pass(st, BackgroundClock{kWall + 60000, kMono + 60000}, "", 1000).statsMinute);
    // The board was suspended ten minutes: one roll, and the grid is kept.
    EXPECT_TRUE(background_pass(st, BackgroundClock{kWall + 660500, kMono + 660500}, "", 1000).statsMinute);
    EXPECT_EQ(st.nextStatsMs, kMono + 720000);
    EXPECT_FALSE(background_pass(st, BackgroundClock{kWall + 660600, kMono + 660600}, "", 1000).statsMinute);
}

}  // namespace
