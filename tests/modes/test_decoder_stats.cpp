// Receiver statistics: sums, the minute ring and its timer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "modes/stats.h"

TEST(Stats, AddKeepsEarliestNonZeroStartAndCarriesNanoseconds) {
    ReceiverStats a, b, out;
    // A start of 0 means "not started". A plain minimum would choose it, but the sum must start at
    // 1000.
    a.start = 0;
    a.end = 500;
    b.start = 1000;
    b.end = 2000;
    // 0.6 s + 0.7 s = 1.3 s, which has to be stored as 1 s and 300,000,000 ns because tv_nsec must
    // stay below one second.
    a.demod_cpu.tv_nsec = 600'000'000;
    b.demod_cpu.tv_nsec = 700'000'000;
    a.remote_accepted[1] = 3;
    b.remote_accepted[1] = 4;
    a.messages_by_df[17] = 10;
    b.range_histogram[75] = 2;
    // Peaks combine by maximum, not by adding: 0.5 and 0.25 give 0.5.
    a.peak_signal_power = 0.5;
    b.peak_signal_power = 0.25;
    // Only b has a valid gain, so the result takes its 42. The seconds per gain step add up
    // regardless: 5 + 6 = 11.
    b.adaptive_valid = 1;
    b.adaptive_gain = 42;
    a.adaptive_gain_seconds[3] = 5;
    b.adaptive_gain_seconds[3] = 6;
    statsAdd(&a, &b, &out);
    EXPECT_EQ(out.start, 1000u);
    EXPECT_EQ(out.end, 2000u);
    EXPECT_EQ(out.demod_cpu.tv_sec, 1);
    EXPECT_EQ(out.demod_cpu.tv_nsec, 300'000'000);
    EXPECT_EQ(out.remote_accepted[1], 7u);
    EXPECT_EQ(out.messages_by_df[17], 10u);
    EXPECT_EQ(out.range_histogram[75], 2u);
    EXPECT_DOUBLE_EQ(out.peak_signal_power, 0.5);
    EXPECT_EQ(out.adaptive_valid, 1u);
    EXPECT_FLOAT_EQ(out.adaptive_gain, 42);
    EXPECT_EQ(out.adaptive_gain_seconds[3], 11u);

    a.start = 3000;
    // The output is also an input here, so the start time must come out as min(3000, 1000) and the
    // nanosecond carry must still be right.
    statsAdd(&a, &b, &a);  // in place
    EXPECT_EQ(a.start, 1000u);
    EXPECT_EQ(a.demod_cpu.tv_sec, 1);
    statsReset(&a);
    EXPECT_EQ(a.start, 0u);
    EXPECT_EQ(a.remote_accepted[1], 0u);
}

TEST(Stats, RingCoversExactlyTheLastFifteenMinutes) {
    StatsRecords rec;
    const uint64_t t0 = 1'700'000'000'000ULL;
    EXPECT_FALSE(statsPeriodic(rec, t0));  // only arms the timer
    EXPECT_EQ(rec.next_stats_time, t0 + 60000);
    uint64_t now = t0;
    for (int minute = 1; minute <= 16; ++minute) {
        rec.stats_current.remote_received_modes += minute;  // minute m counts m messages
        // The background pass runs late; the grid must not drift.
        now = t0 + minute * 60000ULL + 150;
        // This is 150 ms before the minute ends, so nothing may roll. The next call comes 150 ms
        // after it.
        EXPECT_FALSE(statsPeriodic(rec, now - 300));
        EXPECT_TRUE(statsPeriodic(rec, now));
        // The next deadline comes from the old one and not from the late call: after the first
        // roll it is t0 + 120000, not t0 + 120150.
        EXPECT_EQ(rec.next_stats_time, t0 + (minute + 1) * 60000ULL);
        EXPECT_EQ(rec.stats_current.start, now);
        EXPECT_EQ(rec.stats_current.remote_received_modes, 0u);
    }
    EXPECT_EQ(rec.stats_1min[rec.stats_newest_1min].remote_received_modes, 16u);
    // Sixteen rolls in a ring of 15 wrap round to slot 1, overwriting minute 1.
    EXPECT_EQ(rec.stats_newest_1min, 16 % 15);
    EXPECT_EQ(rec.stats_5min.remote_received_modes, 16u + 15 + 14 + 13 + 12);
    uint32_t last15 = 0;
    // Minutes 2 to 16 sum to 135. The all-time total of 136 still includes minute 1.
    for (int m = 2; m <= 16; ++m) last15 += m;
    EXPECT_EQ(rec.stats_15min.remote_received_modes, last15);
    EXPECT_EQ(rec.stats_alltime.remote_received_modes, 16u * 17 / 2);
    // Two-bit repairs cannot happen with single-bit tables.
    EXPECT_EQ(rec.stats_alltime.remote_accepted[2], 0u);
}

TEST(Stats, FirstRollGoesToSlotOne) {
    StatsRecords rec;
    rec.stats_current.messages_total = 9;
    statsRollMinute(rec, 5000);
    // The index starts at 0 and moves on before the record is stored, so slot 0 stays empty until
    // the ring wraps.
    EXPECT_EQ(rec.stats_newest_1min, 1);
    EXPECT_EQ(rec.stats_1min[1].messages_total, 9u);
    EXPECT_EQ(rec.stats_1min[0].messages_total, 0u);
    EXPECT_EQ(rec.stats_5min.messages_total, 9u);
}

// The reporter reads the newest minute while the main loop rolls the ring.
TEST(Stats, ReadersSeeWholeRecordsWhileTheRingRolls) {
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            ReceiverStats s = statsNewestMinute();
            // Each closed minute holds matching counts; a torn copy would not.
            EXPECT_EQ(s.remote_received_modes, s.messages_total);
        }
    });
    for (int i = 0; i < 2000; ++i) {
        {
            // One lock covers both writes, so that no other holder of it sees one count without
            // the other. The block releases it before the roll.
            auto lock = statsLock();
            stats_current().remote_received_modes = i;
            stats_current().messages_total = i;
        }
        statsRollMinute(1000 + i);
    }
    // This must come before join, or the reader would loop forever.
    done = true;
    reader.join();
    // With the reader joined and the rolls finished, both snapshots show the same state: the last
    // minute, with i = 1999.
    EXPECT_EQ(statsSnapshot().stats_1min[statsSnapshot().stats_newest_1min].messages_total, 1999u);
}
