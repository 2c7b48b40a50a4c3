// The recorded flight through decoder and tracker: its positions must form one
// continuous track whose speed matches the ground speed the aircraft reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "modes/position.h"
#include "replay_source.h"
#include "test_support.h"
#include "track_fixture.h"

using namespace tracktest;

namespace {

struct Fix {
    uint64_t ms;
    double lat, lon;
    float gs;  // the aircraft's ground speed at that moment, knots (0 = none yet)
};

// A timed long frame of the recording, e.g. 1457996400,"8D406B909945DE10000405999BE4","406B90",19
bool parseCsvLine(const std::string& line, uint64_t* ms, uint8_t bytes[14]) {
    ReplayMessage m;
    if (!replay_parseLine(line, m) || m.time < 0 || m.bytes.size() != 14) return false;
    *ms = static_cast<uint64_t>(m.time) * 1000;
    std::copy(m.bytes.begin(), m.bytes.end(), bytes);
    return true;
}

}  // namespace

TEST_F(TrackTest, RecordedFlightFormsOneContinuousTrack) {
    const std::string rel = "modes/sample_data_adsb.csv";
    if (!testsupport::dataAvailable(rel)) GTEST_SKIP() << "reference data not present";

    std::vector<Fix> fixes;
    int decoded = 0;
    for (const std::string& line : testsupport::readLines(testsupport::dataPath(rel))) {
        uint64_t ms = 0;
        uint8_t bytes[14];
        if (!parseCsvLine(line, &ms, bytes)) continue;
        ModesMessage mm;
        mm.sys_timestamp = ms;
        mm.remote = 1;
        if (modesDecodeMessage(&mm, bytes) != 0) continue;
        ++decoded;
        trackPeriodicWork(ms);
        modesUseMessage(&mm);
        if (mm.cpr_decoded) {
            const Aircraft* a = track_find(mm.addr);
            ASSERT_NE(a, nullptr);
            fixes.push_back({ms, mm.decoded_lat, mm.decoded_lon, trackDataValid(a->gs_valid, ms) ? a->gs : 0.0f});
        }
    }
    ASSERT_GT(decoded, 1900);
    const ReceiverStats& s = stats_current();
    EXPECT_EQ(s.cpr_global_bad, 0u);
    EXPECT_EQ(s.unique_aircraft, 1u);
    ASSERT_GT(fixes.size(), 900u);
    EXPECT_GT(s.cpr_global_ok, 900u);

    // Continuity: no step is longer than the reported speed allows. The file's times
    // are whole seconds and messages within one second are not always in order, so a
    // step may span up to two seconds more than its time stamps say.
    std::vector<double> flown(fixes.size(), 0);  // integral of the reported speed, metres
    for (size_t i = 1; i < fixes.size(); ++i) {
        const Fix& p = fixes[i - 1];
        const Fix& f = fixes[i];
        const double step = greatCircleMeters(p.lat, p.lon, f.lat, f.lon);
        const double dt = (f.ms - p.ms) / 1000.0;
        ASSERT_GT(f.gs, 0) << "a speed is known before the second fix";
        const double mps = f.gs * 1852.0 / 3600.0;
        EXPECT_LE(step, mps * (dt + 2.0) + 100) << "fix " << i << " jumps " << step << " m in " << dt << " s";
        flown[i] = flown[i - 1] + mps * dt;
    }
    // Over every minute the distance covered matches the reported ground speed (the
    // straight line can only be a little shorter than the path flown).
    double lo = 2, hi = 0;
    for (size_t i = 0, j = 0; i < fixes.size(); ++i) {
        while (j < fixes.size() && fixes[j].ms < fixes[i].ms + 60000) ++j;
        if (j == fixes.size()) break;
        const double ratio =
            greatCircleMeters(fixes[i].lat, fixes[i].lon, fixes[j].lat, fixes[j].lon) / (flown[j] - flown[i]);
        lo = std::min(lo, ratio);
        hi = std::max(hi, ratio);
    }
    EXPECT_GT(lo, 0.95);
    EXPECT_LT(hi, 1.03);
    const double duration = (fixes.back().ms - fixes.front().ms) / 1000.0;
    EXPECT_GT(duration, 600);
    const double whole = greatCircleMeters(fixes.front().lat, fixes.front().lon, fixes.back().lat, fixes.back().lon);
    EXPECT_NEAR(whole / flown.back(), 1.0, 0.02);
}
