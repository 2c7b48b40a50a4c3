/*
 * Adds up receiver counters and closes them into a ring minute by minute, from which the 5- and
 * 15-minute windows are rebuilt. Counts land in the current record; once the timer is due, a roll
 * copies that record into the ring, adds it to the running totals, re-sums the windows and clears
 * it. Field-by-field addition is the one building block for all of these sums. The overloads that
 * take a record set do the work without locking, while those without one lock the single shared
 * set and forward to them.
 */
#include "modes/stats.h"

#include <algorithm>

namespace {

struct StatsModule {
    std::mutex lock;
    StatsRecords records;
};

// Built on the first call, and C++ makes that initialisation thread-safe, so no start-up order
// matters.
StatsModule& module() {
    static StatsModule m;
    return m;
}

// Carries whole seconds out of the nanosecond sum: 0.7 s + 0.6 s gives 1300000000 ns, stored as 1
// s and 300000000 ns. Both inputs are read before out is written.
void addCpu(const StatsCpuTime& a, const StatsCpuTime& b, StatsCpuTime& out) {
    int64_t sec = a.tv_sec + b.tv_sec;
    int64_t nsec = a.tv_nsec + b.tv_nsec;
    sec += nsec / 1000000000;
    nsec %= 1000000000;
    out.tv_sec = sec;
    out.tv_nsec = nsec;
}

// N is deduced from all three arrays, so arrays of different lengths do not compile.
template <typename T, size_t N>
void addArray(const T (&a)[N], const T (&b)[N], T (&out)[N]) {
    for (size_t i = 0; i < N; ++i) out[i] = a[i] + b[i];
}

}  // namespace

void statsReset(ReceiverStats* st) { *st = ReceiverStats{}; }

void statsAdd(const ReceiverStats* a, const ReceiverStats* b, ReceiverStats* out) {
    // Work on a copy so that out may alias either input.
    ReceiverStats r;
    // A start of 0 means the record has no start yet. A plain minimum would let such an empty
    // record pull the sum's start to 0.
    if (a->start == 0)
        r.start = b->start;
    else if (b->start == 0)
        r.start = a->start;
    else
        r.start = std::min(a->start, b->start);
    r.end = std::max(a->end, b->end);

    r.demod_preambles = a->demod_preambles + b->demod_preambles;
    r.demod_rejected_bad = a->demod_rejected_bad + b->demod_rejected_bad;
    r.demod_rejected_unknown_icao = a->demod_rejected_unknown_icao + b->demod_rejected_unknown_icao;
    addArray(a->demod_accepted, b->demod_accepted, r.demod_accepted);
    r.demod_modeac = a->demod_modeac + b->demod_modeac;
    r.samples_processed = a->samples_processed + b->samples_processed;
    r.samples_dropped = a->samples_dropped + b->samples_dropped;
    addCpu(a->demod_cpu, b->demod_cpu, r.demod_cpu);
    addCpu(a->reader_cpu, b->reader_cpu, r.reader_cpu);
    addCpu(a->background_cpu, b->background_cpu, r.background_cpu);
    r.noise_power_sum = a->noise_power_sum + b->noise_power_sum;
    r.noise_power_count = a->noise_power_count + b->noise_power_count;
    r.signal_power_sum = a->signal_power_sum + b->signal_power_sum;
    r.signal_power_count = a->signal_power_count + b->signal_power_count;
    // A peak is a maximum over both periods; adding two would give a level that never occurred.
    r.peak_signal_power = std::max(a->peak_signal_power, b->peak_signal_power);
    r.strong_signal_count = a->strong_signal_count + b->strong_signal_count;

    r.remote_received_modeac = a->remote_received_modeac + b->remote_received_modeac;
    r.remote_received_modes = a->remote_received_modes + b->remote_received_modes;
    r.remote_rejected_bad = a->remote_rejected_bad + b->remote_rejected_bad;
    r.remote_rejected_unknown_icao = a->remote_rejected_unknown_icao + b->remote_rejected_unknown_icao;
    addArray(a->remote_accepted, b->remote_accepted, r.remote_accepted);

    r.messages_total = a->messages_total + b->messages_total;
    addArray(a->messages_by_df, b->messages_by_df, r.messages_by_df);

    r.cpr_surface = a->cpr_surface + b->cpr_surface;
    r.cpr_airborne = a->cpr_airborne + b->cpr_airborne;
    r.cpr_global_ok = a->cpr_global_ok + b->cpr_global_ok;
    r.cpr_global_bad = a->cpr_global_bad + b->cpr_global_bad;
    r.cpr_global_skipped = a->cpr_global_skipped + b->cpr_global_skipped;
    r.cpr_global_range = a->cpr_global_range + b->cpr_global_range;
    r.cpr_global_speed = a->cpr_global_speed + b->cpr_global_speed;
    r.cpr_local_ok = a->cpr_local_ok + b->cpr_local_ok;
    r.cpr_local_skipped = a->cpr_local_skipped + b->cpr_local_skipped;
    r.cpr_local_range = a->cpr_local_range + b->cpr_local_range;
    r.cpr_local_speed = a->cpr_local_speed + b->cpr_local_speed;
    r.cpr_local_aircraft_relative = a->cpr_local_aircraft_relative + b->cpr_local_aircraft_relative;
    r.cpr_local_receiver_relative = a->cpr_local_receiver_relative + b->cpr_local_receiver_relative;
    r.cpr_filtered = a->cpr_filtered + b->cpr_filtered;
    r.altitude_suppressed = a->altitude_suppressed + b->altitude_suppressed;

    r.unique_aircraft = a->unique_aircraft + b->unique_aircraft;
    r.single_message_aircraft = a->single_message_aircraft + b->single_message_aircraft;
    r.tracks_unreliable = a->tracks_unreliable + b->tracks_unreliable;

    addArray(a->range_histogram, b->range_histogram, r.range_histogram);

    // Gain, limit and noise are levels, not counts, so they come whole from one record: a if
    // valid, else b. With neither valid they stay 0.
    const ReceiverStats* tuner = a->adaptive_valid ? a : (b->adaptive_valid ? b : nullptr);
    if (tuner) {
        r.adaptive_valid = 1;
        r.adaptive_gain = tuner->adaptive_gain;
        r.adaptive_range_gain_limit = tuner->adaptive_range_gain_limit;
        r.adaptive_noise_dbfs = tuner->adaptive_noise_dbfs;
    }
    r.adaptive_loud_undecoded = a->adaptive_loud_undecoded + b->adaptive_loud_undecoded;
    r.adaptive_loud_decoded = a->adaptive_loud_decoded + b->adaptive_loud_decoded;
    r.adaptive_gain_changes = a->adaptive_gain_changes + b->adaptive_gain_changes;
    addArray(a->adaptive_gain_seconds, b->adaptive_gain_seconds, r.adaptive_gain_seconds);

    *out = r;
}

// The current record must reach the ring and both running totals before it is cleared, and the
// ring must hold it before the windows are summed.
void statsRollMinute(StatsRecords& rec, uint64_t now) {
    rec.stats_newest_1min = (rec.stats_newest_1min + 1) % STATS_RING_SIZE;
    rec.stats_1min[rec.stats_newest_1min] = rec.stats_current;

    statsAdd(&rec.stats_alltime, &rec.stats_current, &rec.stats_alltime);
    statsAdd(&rec.stats_periodic, &rec.stats_current, &rec.stats_periodic);

    statsReset(&rec.stats_5min);
    for (int i = 0; i < 5; ++i) {
        // Adding the ring size keeps the left side of % from going negative: newest 2 and i = 4
        // give 13, the slot written four minutes earlier.
        int slot = (rec.stats_newest_1min - i + STATS_RING_SIZE) % STATS_RING_SIZE;
        statsAdd(&rec.stats_5min, &rec.stats_1min[slot], &rec.stats_5min);
    }
    statsReset(&rec.stats_15min);
    // Slots not filled yet are all zero with start 0, so they change neither the counts nor the
    // start.
    for (int i = 0; i < STATS_RING_SIZE; ++i) statsAdd(&rec.stats_15min, &rec.stats_1min[i], &rec.stats_15min);

    statsReset(&rec.stats_current);
    rec.stats_current.start = rec.stats_current.end = now;
}

bool statsPeriodic(StatsRecords& rec, uint64_t now) {
    if (rec.next_stats_time == 0) {
        rec.next_stats_time = now + 60000;
        return false;
    }
    if (now < rec.next_stats_time) return false;
    statsRollMinute(rec, now);
    // Steps from the old deadline, not from now, so late calls cause no drift. After a long gap
    // each call closes one minute until the deadline is past now again.
    rec.next_stats_time += 60000;
    return true;
}

StatsRecords& statsRecords() { return module().records; }
// The reference stays good across a roll, since the record is cleared in place.
ReceiverStats& stats_current() { return module().records.stats_current; }
// The lock lasts as long as the returned object, so a caller must keep it in a variable. The mutex
// is not recursive: a thread holding it must not call the self-locking functions below.
std::unique_lock<std::mutex> statsLock() { return std::unique_lock<std::mutex>(module().lock); }

void statsRollMinute(uint64_t now) {
    auto l = statsLock();
    statsRollMinute(module().records, now);
}

bool statsPeriodic(uint64_t now) {
    auto l = statsLock();
    return statsPeriodic(module().records, now);
}

// The return value is copied before l is destroyed, so the copy is made under the lock. Before the
// first roll this is the zeroed slot 0.
ReceiverStats statsNewestMinute() {
    auto l = statsLock();
    const StatsRecords& r = module().records;
    return r.stats_1min[r.stats_newest_1min];
}

StatsRecords statsSnapshot() {
    auto l = statsLock();
    return module().records;
}
