// The wall clock stepped back an hour (the daemon's own clock correction, or NTP at
// boot) in the middle of a flight: the tracker keeps taking the aircraft's new values
// at once, and the selector uploads them; an aircraft no longer heard still expires on
// time instead of an hour late.
#include <gtest/gtest.h>

#include <vector>

#include "select/select.h"
#include "modes/decode.h"
#include "modes/stats.h"
#include "modes/track.h"

namespace {

constexpr uint64_t T0 = 1700000000000ULL;  // wall clock before the step, ms
constexpr uint64_t kStepBackMs = 3600 * 1000;

ModesMessage altitudeSquitter(uint32_t addr, int feet, uint64_t now) {
    ModesMessage mm;
    mm.msgtype = 17;
    mm.msgbits = 112;
    mm.addr = addr;
    mm.sys_timestamp = now;
    mm.signal_level = 0.01;
    mm.reliable = 1;
    mm.source = DS_ADSB;
    mm.alt_baro_valid = 1;
    mm.alt_baro = feet;
    mm.alt_baro_unit = ALT_FEET;
    mm.airground = AIRGROUND_AIRBORNE;
    return mm;
}

class ClockStep : public ::testing::Test {
protected:
    void SetUp() override {
        modesInit();
        track_clear();
        statsReset(&stats_current());
        flightQueue_take(upload_queue());
        flightQueue_take(kxln_queue());
    }
    void TearDown() override {
        track_clear();
        flightQueue_take(upload_queue());
    }
    // One selector pass at wall time t; the uploaded altitudes of addr, oldest first.
    std::vector<int> pass(uint64_t t, uint32_t addr) {
        velmor_preparePass(SelectorSettings{}, [t] { return t; });
        std::vector<int> alts;
        for (const FlightItem& it : flightQueue_take(upload_queue()))
            if (it.has_addr && static_cast<uint32_t>(it.addr) == addr && it.has_altitude) alts.push_back(it.altitude);
        return alts;
    }
    static int trackedAltitude(uint32_t addr, bool* valid) {
        TrackReadGuard g;
        const Aircraft* a = track_find(addr);
        *valid = a && trackDataValid(a->alt_baro_valid, track_now());
        return a ? a->alt_baro : -1;
    }
};

TEST_F(ClockStep, StepBackAnHourTheClimbIsTrackedAndUploaded) {
    const uint32_t climber = 0x4CA1B2, silent = 0x3C6586;
    // A minute of level flight before the step, 10 messages a second, a pass every 3 s.
    std::vector<int> uploaded;
    uint64_t t = T0;
    for (int i = 0; i < 600; ++i, t += 100) {
        ModesMessage a = altitudeSquitter(climber, 30000, t), b = altitudeSquitter(silent, 36000, t);
        modesUseMessage(&a);
        modesUseMessage(&b);
        if (i % 10 == 0) trackPeriodicWork(t);
        if (i % 30 == 29)
            for (int alt : pass(t, climber)) uploaded.push_back(alt);
    }
    ASSERT_FALSE(uploaded.empty());
    EXPECT_EQ(uploaded.back(), 30000);

    // The clock goes back an hour; 600 messages climb from 30,000 to 44,975 ft.
    t -= kStepBackMs;
    uploaded.clear();
    std::vector<int> tracked;
    for (int k = 0; k < 600; ++k, t += 100) {
        ModesMessage a = altitudeSquitter(climber, 30000 + 25 * k, t);
        modesUseMessage(&a);
        if (k % 10 == 0) trackPeriodicWork(t);
        if (k % 30 == 29) {
            bool valid = false;
            tracked.push_back(trackedAltitude(climber, &valid));
            EXPECT_TRUE(valid) << "k=" << k;
            EXPECT_EQ(tracked.back(), 30000 + 25 * k) << "k=" << k;
            for (int alt : pass(t, climber)) uploaded.push_back(alt);
        }
    }
    bool valid = false;
    EXPECT_EQ(trackedAltitude(climber, &valid), 44975);
    EXPECT_TRUE(valid);
    // Every pass uploaded the altitude of that moment, up to the last one.
    ASSERT_EQ(uploaded.size(), 20u);
    for (size_t i = 0; i < uploaded.size(); ++i) EXPECT_EQ(uploaded[i], 30000 + 25 * (30 * static_cast<int>(i) + 29));
    EXPECT_EQ(uploaded.back(), 44975);

    // The aircraft heard only before the step: its altitude lapses 70 s after its last
    // message on the new clock, and it leaves the table after five minutes, not an hour.
    for (int s = 0; s < 20; ++s, t += 1000) trackPeriodicWork(t);
    {
        TrackReadGuard g;
        const Aircraft* a = track_find(silent);
        ASSERT_NE(a, nullptr);
        EXPECT_FALSE(trackDataValid(a->alt_baro_valid, t));
    }
    for (int s = 0; s < 300; ++s, t += 1000) trackPeriodicWork(t);
    TrackReadGuard g;
    EXPECT_EQ(track_find(silent), nullptr);
}

}  // namespace
