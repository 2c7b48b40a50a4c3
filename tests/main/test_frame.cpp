// Start-up checks, the pid file and the timing of the periodic work, on simulated time.
#include <gtest/gtest.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "main/app.h"
#include "modes/decode.h"
#include "test_support.h"

using testsupport::TempDir;

namespace {

TEST(StationPosition, Validation) {
    struct Case {
        double lat, lon;
        double wantLat, wantLon;
        int valid;
    };
    const Case cases[] = {
        {95, 10, 0, 0, 0},         {-90.5, 10, 0, 0, 0},    {10, -200, 0, 0, 0}, {10, 361, 0, 0, 0},
        {10, 200, 10, -160, 1},    {0, 0, 0, 0, 0},         {0, 0.1, 0, 0.1, 1}, {90, 180, 90, 180, 1},
        {-90, -180, -90, -180, 1}, {52.5, 360, 52.5, 0, 1},
    };
    for (const auto& c : cases) {
        DecoderSettings d;
        d.fUserLat = c.lat;
        d.fUserLon = c.lon;
        app_validateStationPosition(d);
        EXPECT_DOUBLE_EQ(d.fUserLat, c.wantLat) << c.lat << "," << c.lon;
        EXPECT_DOUBLE_EQ(d.fUserLon, c.wantLon) << c.lat << "," << c.lon;
        EXPECT_EQ(d.userLocationValid, c.valid) << c.lat << "," << c.lon;
    }
}

TEST(PreConfigDefaults, DecoderTable) {
    FeederConfig cfg;
    cfg.key = "left over";
    app_setPreConfigDefaults(cfg);
    EXPECT_EQ(cfg.key, "");
    const DecoderSettings& d = cfg.decoder;
    EXPECT_EQ(d.net_input_beast_ports, "32104");
    EXPECT_EQ(d.net_output_flush_size, 1244);
    EXPECT_EQ(d.net_output_flush_ms, 200);
    EXPECT_EQ(d.net_heartbeat_ms, 60000);
    EXPECT_DOUBLE_EQ(d.maxRange, 666720);
    EXPECT_EQ(d.json_dir, "/dev/shm/");
    EXPECT_EQ(d.json_interval_ms, 1000);
}

TEST(PreConfigDefaults, ConfiguredValuesReachTheDecoder) {
    const ModesSettings saved = modesSettings();
    FeederConfig cfg;
    app_setPreConfigDefaults(cfg);
    cfg.decoder.dump_fix = 0;
    cfg.decoder.mode_ac = 0;
    cfg.decoder.quiet = 0;
    cfg.decoder.fUserLat = 10;
    cfg.decoder.fUserLon = 200;
    app_validateStationPosition(cfg.decoder);
    apply_module_settings(cfg);
    const ModesSettings& m = modesSettings();
    EXPECT_EQ(m.dump_fix, 0);
    EXPECT_EQ(m.fix_errors, 1);
    EXPECT_EQ(m.dump_mode_ac, 0);
    EXPECT_EQ(m.dump_quiet, 0);
    EXPECT_DOUBLE_EQ(m.station_lat, 10);
    EXPECT_DOUBLE_EQ(m.station_lon, -160);  // the validated copy, not the value as read
    EXPECT_EQ(m.station_valid, 1);
    EXPECT_DOUBLE_EQ(m.max_range, 666720);
    modesSettings() = saved;
}

TEST(PidFile, ThreeCases) {
    TempDir dir;
    // Written with the process id.
    std::string pid = dir.file("skyvane.pid");
    ASSERT_EQ(app_writePidFile(pid), 1);
    EXPECT_EQ(testsupport::readFile(pid), std::to_string(getpid()) + "\n");
    app_removePidFile();
    EXPECT_FALSE(testsupport::fileExists(pid));
    // Missing folder: no pid file, no failure.
    EXPECT_EQ(app_writePidFile(dir.file("missing/skyvane.pid")), 0);
    EXPECT_FALSE(testsupport::fileExists(dir.file("missing")));
    // The folder exists but the name is a folder itself: cannot be written, even by root.
    ASSERT_EQ(mkdir(dir.file("taken").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("taken/skyvane.pid").c_str(), 0755), 0);
    EXPECT_EQ(app_writePidFile(dir.file("taken/skyvane.pid")), -1);
    app_removePidFile();  // nothing was written: nothing removed
    EXPECT_TRUE(testsupport::fileExists(dir.file("taken/skyvane.pid")));
}

TEST(PidFile, PlantedLinksInItsFolderAreNotFollowed) {
    TempDir dir;
    const std::string victim = dir.file("victim"), pid = dir.file("skyvane.pid");
    testsupport::writeFile(victim, "precious\n");
    // Links at the temporary name an earlier version used and at the pid file itself.
    const std::string oldTmp = pid + ".tmp" + std::to_string(getpid());
    ASSERT_EQ(symlink(victim.c_str(), oldTmp.c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), pid.c_str()), 0);
    ASSERT_EQ(app_writePidFile(pid), 1);
    EXPECT_EQ(testsupport::readFile(victim), "precious\n");
    struct stat st {};
    ASSERT_EQ(lstat(pid.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link is replaced, not written through";
    EXPECT_EQ(testsupport::readFile(pid), std::to_string(getpid()) + "\n");
    ASSERT_EQ(lstat(oldTmp.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // Nothing else is left in the folder: the pid file, the victim and the old link.
    int entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 3);
    app_removePidFile();
}

constexpr int64_t kStart = 1700000000000;

TEST(Background, StatisticsMinuteStaysOnItsGrid) {
    BackgroundState st;
    EXPECT_FALSE(background_pass(st, kStart, "", 1000).statsMinute);  // first pass only arms it
    EXPECT_EQ(st.nextStatsMs, kStart + 60000);
    EXPECT_FALSE(background_pass(st, kStart + 59999, "", 1000).statsMinute);
    EXPECT_TRUE(background_pass(st, kStart + 60000, "", 1000).statsMinute);
    // A late pass runs the minute but does not move the grid.
    EXPECT_TRUE(background_pass(st, kStart + 120700, "", 1000).statsMinute);
    EXPECT_EQ(st.nextStatsMs, kStart + 180000);
    EXPECT_FALSE(background_pass(st, kStart + 179999, "", 1000).statsMinute);
}

TEST(Background, StateFilesOnlyWithFolderAndAfterInterval) {
    BackgroundState none;
    for (int64_t t = 0; t < 5000; t += 100)
        EXPECT_FALSE(background_pass(none, kStart + t, "", 1000).stateFiles);

    BackgroundState st;
    int writes = 0;
    for (int64_t t = 0; t < 10000; t += 100)
        writes += background_pass(st, kStart + t, "/tmp/x/", 1000).stateFiles;
    EXPECT_EQ(writes, 10);
    // Measured from the previous write, not on a grid.
    EXPECT_TRUE(background_pass(st, kStart + 11350, "/tmp/x/", 1000).stateFiles);
    EXPECT_FALSE(background_pass(st, kStart + 12349, "/tmp/x/", 1000).stateFiles);
    EXPECT_TRUE(background_pass(st, kStart + 12350, "/tmp/x/", 1000).stateFiles);
}

TEST(Background, HistoryRingAndReceiverFileDuringFirstHour) {
    BackgroundState st;
    int steps = 0, receiver = 0;
    int64_t t = kStart;
    // Two hours of passes every 100 ms.
    for (; t < kStart + 2 * 3600 * 1000; t += 100) {
        BackgroundRan r = background_pass(st, t, "/tmp/x/", 1000);
        steps += r.historyStep;
        receiver += r.receiverFile;
    }
    EXPECT_EQ(steps, 240);
    EXPECT_EQ(receiver, 120);  // each of the first 120 steps, never after
    EXPECT_EQ(st.historyIndex, 0);

    BackgroundState quiet;  // without a folder the ring still turns, no files
    BackgroundRan r = background_pass(quiet, kStart, "", 1000);
    EXPECT_TRUE(r.historyStep);
    EXPECT_FALSE(r.receiverFile);
    EXPECT_EQ(quiet.historyIndex, 1);
}

}  // namespace

#include <signal.h>

#include "link/link.h"
#include "log/log.h"
#include "util/stop.h"

namespace {

TEST(Signals, FirstSignalStopsSecondUsesDefaultAction) {
    stop_resetForTests();
    struct sigaction saved[2];
    sigaction(SIGINT, nullptr, &saved[0]);
    sigaction(SIGTERM, nullptr, &saved[1]);
    log_setConsoleStyle(LogConsoleStyle::Terminal);
    app_installSignalHandlers();
    testing::internal::CaptureStdout();
    raise(SIGTERM);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(stop_requested());
    EXPECT_EQ(out, "Exiting.... (sigterm)\n");
    struct sigaction now;
    sigaction(SIGTERM, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);  // a second SIGTERM would end the process
    sigaction(SIGINT, nullptr, &now);
    EXPECT_NE(now.sa_handler, SIG_DFL);  // SIGINT still has its first chance

    // In the journal the handler's line carries its priority too.
    stop_resetForTests();
    log_setConsoleStyle(LogConsoleStyle::Journal);
    app_installSignalHandlers();
    testing::internal::CaptureStdout();
    raise(SIGINT);
    out = testing::internal::GetCapturedStdout();
    log_setConsoleStyle(LogConsoleStyle::Auto);
    EXPECT_EQ(out, "<6>Exiting.... (sigint)\n");
    sigaction(SIGINT, &saved[0], nullptr);
    sigaction(SIGTERM, &saved[1], nullptr);
    stop_resetForTests();
}

}  // namespace
