// Readers walk the aircraft table while one thread merges and inserts and another runs
// the periodic work that expires and frees records (the serial-receiver arrangement):
// under the tracker's guard every walk, and the output hand-off, sees whole, live
// records. Run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "track_fixture.h"

using namespace tracktest;

namespace {

std::atomic<long> g_handed{0};
std::atomic<long> g_bad_handoff{0};

// Reads the record as a local output would.
void outputHandler(const ModesMessage& mm, const Aircraft* a) {
    if (!a) return;
    if (a->addr != mm.addr || a->messages <= 0) g_bad_handoff++;
    if (trackDataValid(a->alt_baro_valid, mm.sys_timestamp) && a->alt_baro % 100 != 0) g_bad_handoff++;
    // The squawk of the steady aircraft expires while they keep talking: the periodic
    // work on the other thread writes its validity.
    if (trackDataValid(a->squawk_valid, mm.sys_timestamp) && a->squawk != 0x1234) g_bad_handoff++;
    g_handed++;
}

}  // namespace

TEST_F(TrackTest, ReadersWalkWhileTrackerChangesTheTable) {
    constexpr int kRounds = 300;
    constexpr uint32_t kAddrs = 64;
    constexpr uint32_t kSteady = 16;
    std::atomic<bool> done{false};
    std::atomic<uint64_t> clock{T0};
    std::atomic<uint64_t> housekept{0};  // last time the housekeeping thread ran at
    std::atomic<long> walks{0};
    std::atomic<long> bad{0};
    g_handed = 0;
    g_bad_handoff = 0;
    track_setOutputHandler(outputHandler);

    auto reader = [&](bool manual) {
        while (!done.load()) {
            long seen = 0;
            if (manual) {
                TrackReadGuard guard;
                for (const Aircraft* a = track_head(); a; a = a->next) {
                    const bool churn = a->addr >= 0x200000 && a->addr < 0x200000 + kAddrs;
                    const bool steady = a->addr >= 0x300000 && a->addr < 0x300000 + kSteady;
                    if (!churn && !steady) bad++;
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
            if (seen > static_cast<long>(kAddrs + kSteady)) bad++;
            walks++;
        }
    };
    std::thread r1(reader, true);
    std::thread r2(reader, false);
    // Housekeeping on its own thread, following the decoder's clock.
    std::thread housekeeping([&] {
        while (!done.load()) {
            const uint64_t t = clock.load();
            trackPeriodicWork(t);
            housekept.store(t);
            std::this_thread::yield();
        }
    });

    // Steady aircraft: reliable, heard every round, squawking only now and then.
    for (uint32_t i = 0; i < kSteady; ++i) {
        for (int k = 0; k < 3; ++k) {
            ModesMessage mm = df11(0x300000 + i, T0);
            modesUseMessage(&mm);
        }
    }

    // The decoding thread: each round a new batch of aircraft appears and the old ones
    // fall silent, so the periodic work removes them 60 s later.
    for (int round = 0; round < kRounds; ++round) {
        const uint64_t now = clock.load();
        // Let one removal pass see this round's time before the silent batch is heard
        // again, so removals happen however the threads are scheduled; the housekeeping
        // thread keeps running beside the merging below all the same.
        while (housekept.load() < now) std::this_thread::yield();
        for (uint32_t i = 0; i < kSteady; ++i) {
            ModesMessage mm = df4(0x300000 + i, now);
            if (round % 5 == 0) {
                mm = base(5, 0x300000 + i, now);
                mm.source = DS_MODE_S;
                mm.squawk_valid = 1;
                mm.squawk = 0x1234;
            }
            modesUseMessage(&mm);
        }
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
        clock.store(now + 31000);
    }
    done = true;
    r1.join();
    r2.join();
    housekeeping.join();
    track_setOutputHandler(nullptr);
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(g_bad_handoff.load(), 0);
    EXPECT_GT(walks.load(), 0);
    EXPECT_GT(g_handed.load(), 0);
    EXPECT_GT(stats_current().tracks_unreliable, 0u);
}
