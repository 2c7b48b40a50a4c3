// Readers walk the aircraft table while the decoding thread merges, inserts and frees:
// under the tracker's guard every walk sees whole, live records. Run under
// ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "track_fixture.h"

using namespace tracktest;

TEST_F(TrackTest, ReadersWalkWhileTrackerChangesTheTable) {
    constexpr int kRounds = 300;
    constexpr uint32_t kAddrs = 64;
    std::atomic<bool> done{false};
    std::atomic<long> walks{0};
    std::atomic<long> bad{0};

    auto reader = [&](bool manual) {
        while (!done.load()) {
            long seen = 0;
            if (manual) {
                TrackReadGuard guard;
                for (const Aircraft* a = track_head(); a; a = a->next) {
                    if (a->addr < 0x200000 || a->addr >= 0x200000 + kAddrs) bad++;
                    if (track_find(a->addr) != a) bad++;
                    if (trackDataValid(a->alt_baro_valid, track_now()) && a->alt_baro % 100 != 0) bad++;
                    ++seen;
                }
            } else {
                track_forEach([&](const Aircraft& a) {
                    if (a.messages <= 0) bad++;
                    if (a.callsign_valid.source != DS_INVALID && a.callsign[8] != '\0') bad++;
                    ++seen;
                });
            }
            if (seen > static_cast<long>(kAddrs)) bad++;
            walks++;
        }
    };
    std::thread r1(reader, true);
    std::thread r2(reader, false);

    // The decoding thread: each round a new batch of aircraft appears, the old ones
    // fall silent and the periodic work removes them 60 s later.
    uint64_t now = T0;
    for (int round = 0; round < kRounds; ++round) {
        for (uint32_t i = 0; i < kAddrs / 2; ++i) {
            const uint32_t addr = 0x200000 + (round % 2) * (kAddrs / 2) + i;
            ModesMessage mm = df4(addr, now);
            mm.alt_baro_valid = 1;
            mm.alt_baro = 100 * static_cast<int>(round + i);
            if (i % 3 == 0) {
                mm = df17(addr, now);
                mm.callsign_valid = 1;
                std::memcpy(mm.callsign, "TEST1234", 9);
            }
            modesUseMessage(&mm);
        }
        now += 31000;
        trackPeriodicWork(now);
    }
    done = true;
    r1.join();
    r2.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(walks.load(), 0);
    EXPECT_GT(stats_current().tracks_unreliable, 0u);
}
