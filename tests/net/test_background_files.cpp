// The state files as the background pass writes them over simulated time: the
// history ring and its files, the receiver file until the ring is full, the
// statistics file on its minute grid.
#include <gtest/gtest.h>

#include <jansson.h>

#include "main/app.h"
#include "modes/addr_filter.h"
#include "modes/stats.h"
#include "net/net_io.h"
#include "test_support.h"

namespace {

constexpr int64_t T0 = 1700000000000LL;

int receiverHistory(const std::string& path) {
    json_t* j = json_loads(testsupport::readFile(path).c_str(), 0, nullptr);
    int n = static_cast<int>(json_integer_value(json_object_get(j, "history")));
    json_decref(j);
    return n;
}

}  // namespace

// The status file reads a few settings from the configuration file.
class BackgroundStateFiles : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = feeder_config().config_file;
        feeder_config().config_file = dir.file("skyvane.ini");
        testsupport::writeFile(feeder_config().config_file, "[client]\n");
        net_resetForTests();
    }
    void TearDown() override { feeder_config().config_file = saved_; }
    testsupport::TempDir dir;
    std::string saved_;
};

TEST_F(BackgroundStateFiles, HistoryRingReceiverAndStatisticsFiles) {
    BackgroundState st;
    const std::string receiver = dir.file("skyvane_receiver.json");
    for (int step = 0; step < 120; ++step) {
        int64_t now = T0 + step * 30000LL;
        BackgroundRan ran = background_pass(st, now, dir.path(), 1000);
        ASSERT_TRUE(ran.historyStep) << step;
        ASSERT_TRUE(ran.receiverFile) << step;
        EXPECT_EQ(receiverHistory(receiver), step + 1);
        std::string hist = testsupport::readFile(dir.file("skyvane_history_" + std::to_string(step) + ".json"));
        ASSERT_TRUE(st.history[static_cast<size_t>(step)].has_value());
        EXPECT_EQ(hist, *st.history[static_cast<size_t>(step)]);
        EXPECT_EQ(hist.rfind("{ \"now\" : ", 0), 0u);
        // Aircraft and status files come with every pass here (more than 1 s apart).
        EXPECT_TRUE(testsupport::fileExists(dir.file("skyvane_aircraft.json")));
        EXPECT_TRUE(testsupport::fileExists(dir.file("skyvane_status.json")));
        // The first pass arms the minute; the statistics file follows a minute later.
        EXPECT_EQ(testsupport::fileExists(dir.file("skyvane_stats.json")), step >= 2) << step;
    }
    // Full: the ring wraps, the receiver file stays as it was.
    std::remove(receiver.c_str());
    BackgroundRan ran = background_pass(st, T0 + 120 * 30000LL, dir.path(), 1000);
    EXPECT_TRUE(ran.historyStep);
    EXPECT_FALSE(ran.receiverFile);
    EXPECT_FALSE(testsupport::fileExists(receiver));
    EXPECT_EQ(st.historyIndex, 1);
    EXPECT_EQ(testsupport::readFile(dir.file("skyvane_history_0.json")), *st.history[0]);

    json_t* stats = json_loads(testsupport::readFile(dir.file("skyvane_stats.json")).c_str(), 0, nullptr);
    ASSERT_NE(stats, nullptr);
    EXPECT_NE(json_object_get(stats, "last15min"), nullptr);
    json_decref(stats);
}

TEST_F(BackgroundStateFiles, WithoutAFolderTheRingIsStillFilled) {
    BackgroundState st;
    BackgroundRan ran = background_pass(st, T0, "", 1000);
    EXPECT_TRUE(ran.historyStep);
    EXPECT_FALSE(ran.receiverFile);
    EXPECT_FALSE(ran.stateFiles);
    EXPECT_TRUE(st.history[0].has_value());
}

// The pass ages out the recently-heard addresses: one heard at the start is still
// known a minute later and forgotten after the second flip.
TEST_F(BackgroundStateFiles, PassExpiresTheAddressFilter) {
    addressFilterInit();
    BackgroundState st;
    background_pass(st, T0, "", 1000);
    addressFilterAdd(0x4840d6);
    ASSERT_EQ(addressFilterTest(0x4840d6), 1);
    background_pass(st, T0 + 60000, "", 1000);
    EXPECT_EQ(addressFilterTest(0x4840d6), 1);
    background_pass(st, T0 + 120000, "", 1000);
    EXPECT_EQ(addressFilterTest(0x4840d6), 0);
    addressFilterInit();
}
