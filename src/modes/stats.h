// Receiver statistics: counters of one period, the ring of the last fifteen minutes,
// the 5- and 15-minute sums and the all-time total.
#pragma once

#include <cstdint>
#include <mutex>

constexpr int RANGE_BUCKET_COUNT = 76;
constexpr int ADAPTIVE_GAIN_STEPS = 30;
constexpr int STATS_RING_SIZE = 15;

struct StatsCpuTime {
    int64_t tv_sec = 0;
    int64_t tv_nsec = 0;
};

struct ReceiverStats {
    uint64_t start = 0;  // ms
    uint64_t end = 0;    // ms

    // Local demodulator counts; this daemon has none, they stay 0.
    uint32_t demod_preambles = 0;
    uint32_t demod_rejected_bad = 0;
    uint32_t demod_rejected_unknown_icao = 0;
    uint32_t demod_accepted[3] = {};
    uint32_t demod_modeac = 0;
    uint64_t samples_processed = 0;
    uint64_t samples_dropped = 0;
    StatsCpuTime demod_cpu;
    StatsCpuTime reader_cpu;
    StatsCpuTime background_cpu;
    double noise_power_sum = 0;
    uint64_t noise_power_count = 0;
    double signal_power_sum = 0;
    uint64_t signal_power_count = 0;
    double peak_signal_power = 0;
    uint32_t strong_signal_count = 0;

    // What the inputs handed over and what the decoder made of it.
    uint32_t remote_received_modeac = 0;
    uint32_t remote_received_modes = 0;
    uint32_t remote_rejected_bad = 0;            // decoder returned -1
    uint32_t remote_rejected_unknown_icao = 0;   // decoder returned -2
    uint32_t remote_accepted[3] = {};            // by repaired bits

    // Messages handed to the tracker.
    uint32_t messages_total = 0;
    uint32_t messages_by_df[32] = {};

    uint32_t cpr_surface = 0;
    uint32_t cpr_airborne = 0;
    uint32_t cpr_global_ok = 0;
    uint32_t cpr_global_bad = 0;
    uint32_t cpr_global_skipped = 0;
    uint32_t cpr_global_range = 0;
    uint32_t cpr_global_speed = 0;
    uint32_t cpr_local_ok = 0;
    uint32_t cpr_local_skipped = 0;
    uint32_t cpr_local_range = 0;
    uint32_t cpr_local_speed = 0;
    uint32_t cpr_local_aircraft_relative = 0;
    uint32_t cpr_local_receiver_relative = 0;
    uint32_t cpr_filtered = 0;  // bogus type-15 airborne positions
    uint32_t altitude_suppressed = 0;

    uint32_t unique_aircraft = 0;
    uint32_t single_message_aircraft = 0;
    uint32_t tracks_unreliable = 0;

    uint32_t range_histogram[RANGE_BUCKET_COUNT] = {};

    // Belongs to a local tuner; never set here, but kept so records sum like a tuner's.
    uint32_t adaptive_valid = 0;
    float adaptive_gain = 0;
    float adaptive_range_gain_limit = 0;
    float adaptive_noise_dbfs = 0;
    uint32_t adaptive_loud_undecoded = 0;
    uint32_t adaptive_loud_decoded = 0;
    uint32_t adaptive_gain_changes = 0;
    uint32_t adaptive_gain_seconds[ADAPTIVE_GAIN_STEPS] = {};
};

// Every record of the statistics, kept together so one lock covers a consistent read.
struct StatsRecords {
    ReceiverStats stats_current;
    ReceiverStats stats_1min[STATS_RING_SIZE];
    int stats_newest_1min = 0;  // ring index of the newest closed minute
    ReceiverStats stats_5min;
    ReceiverStats stats_15min;
    ReceiverStats stats_alltime;
    ReceiverStats stats_periodic;  // running total, read by nothing yet
    uint64_t next_stats_time = 0;  // ms; 0 until the first periodic pass
};

// Sets every field to zero.
void statsReset(ReceiverStats* st);
// out = a + b field by field; out may be a or b.
void statsAdd(const ReceiverStats* a, const ReceiverStats* b, ReceiverStats* out);

// Closes the current minute into the ring and recomputes the sums (no lock taken).
void statsRollMinute(StatsRecords& rec, uint64_t now);
// The timer around it: the first call only arms it; later calls roll once now reaches
// the next minute, which then moves on by exactly 60000 ms. True when a minute closed
// (the caller then writes the statistics file).
bool statsPeriodic(StatsRecords& rec, uint64_t now);

// The daemon's own record set. The decoding thread increments stats_current() plainly;
// any other thread that reads or writes the set holds statsLock(). In serial mode two
// threads decode (the serial reader, and the main thread for its listening inputs), so
// the input handlers hold statsLock() for each message; it is taken before the
// tracker's lock, never inside it.
StatsRecords& statsRecords();
ReceiverStats& stats_current();
std::unique_lock<std::mutex> statsLock();
// Takes the lock itself.
void statsRollMinute(uint64_t now);
bool statsPeriodic(uint64_t now);
// Consistent copies, taken under the lock.
ReceiverStats statsNewestMinute();
StatsRecords statsSnapshot();
