// Tracker benchmarks. Merge: one message at a time into a table of N aircraft, in a
// shuffled order over the addresses, each aircraft getting an even position, an odd
// position and a velocity in turn every half second of message time (so every N does
// the same work per message: global CPR pairs, field updates). Periodic: one full
// housekeeping pass over N aircraft. Recorded: decode plus track of the recorded
// flight (and of the whole recorded mix), per message.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "merge_load.h"
#include "modes/decode.h"
#include "modes/stats.h"
#include "modes/track.h"
#include "replay_source.h"
#include "skyvane_build.h"

namespace {

using mergeload::addrOf;
using mergeload::fillTable;
using mergeload::makeTemplates;
using mergeload::T0;
using mergeload::Templates;

void BM_MergeIntoTable(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const Templates t = makeTemplates();
    fillTable(t, n);
    mergeload::Sequence seq(t, n);
    for (auto _ : state) {
        ModesMessage mm;
        seq.next(&mm);
        benchmark::DoNotOptimize(trackApplyMessage(&mm));
    }
    state.counters["aircraft"] = static_cast<double>(track_count());
    state.counters["global_ok"] = stats_current().cpr_global_ok;
    statsReset(&stats_current());
}
BENCHMARK(BM_MergeIntoTable)->Arg(100)->Arg(1000)->Arg(10000);

// The address lookup alone, in the same shuffled order: what the index costs.
void BM_LookupInTable(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    fillTable(makeTemplates(), n);
    std::vector<int> order(static_cast<size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), std::mt19937(42));
    size_t k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(track_find(addrOf(order[k])));
        if (++k == order.size()) k = 0;
    }
}
BENCHMARK(BM_LookupInTable)->Arg(100)->Arg(1000)->Arg(10000);

void BM_PeriodicPass(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    fillTable(makeTemplates(), n);
    // Alternate between two times more than a second apart (the second one looks like
    // a clock stepped back), so every call does a full pass and nothing ages out.
    bool flip = false;
    for (auto _ : state) {
        trackPeriodicWork(T0 + 1000 + (flip ? 1500 : 0));
        flip = !flip;
    }
    state.counters["aircraft"] = static_cast<double>(track_count());
}
BENCHMARK(BM_PeriodicPass)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

struct Frame {
    uint64_t ms;
    uint8_t bytes[14];
};

std::string dataPath(const std::string& rel) { return std::string(SKYVANE_SOURCE_DIR) + "/../shared/data/" + rel; }

// The timed long frames of a recording (CSV: Unix time, then the frame in hex).
std::vector<Frame> readFrames(const std::string& rel) {
    std::vector<Frame> out;
    std::string error;
    for (const ReplayMessage& m : replay_readFile(dataPath(rel), &error)) {
        if (m.time < 0 || m.bytes.size() != 14) continue;
        Frame f{};
        f.ms = static_cast<uint64_t>(m.time) * 1000;
        std::copy(m.bytes.begin(), m.bytes.end(), f.bytes);
        out.push_back(f);
    }
    return out;
}

void runRecorded(benchmark::State& state, const std::vector<Frame>& frames) {
    if (frames.empty()) {
        state.SkipWithError("recorded data not present");
        return;
    }
    modesInit();
    size_t i = 0;
    uint64_t offset = 0;
    for (auto _ : state) {
        const Frame& f = frames[i];
        ModesMessage mm;
        mm.sys_timestamp = f.ms + offset;
        mm.remote = 1;
        if (modesDecodeMessage(&mm, f.bytes) == 0) modesUseMessage(&mm);
        if (++i == frames.size()) {
            // Start the file again later on: the table is replayed, not reset.
            i = 0;
            offset += 3600 * 1000;
        }
    }
    const ReceiverStats& s = stats_current();
    state.counters["frames"] = static_cast<double>(frames.size());
    state.counters["tracked"] = s.messages_total;
    state.counters["global_ok"] = s.cpr_global_ok;
    state.counters["global_bad"] = s.cpr_global_bad;
    statsReset(&stats_current());
    track_clear();
}

void BM_DecodeAndTrackRecordedFlight(benchmark::State& state) {
    runRecorded(state, readFrames("modes/sample_data_adsb.csv"));
}
BENCHMARK(BM_DecodeAndTrackRecordedFlight);

void BM_DecodeAndTrackRecordedMix(benchmark::State& state) {
    // All three files interleaved, so Comm-B replies meet addresses the squitters taught.
    std::vector<Frame> a = readFrames("modes/sample_data_adsb.csv");
    std::vector<Frame> b = readFrames("modes/sample_data_commb_df20.csv");
    std::vector<Frame> c = readFrames("modes/sample_data_commb_df21.csv");
    std::vector<Frame> mix;
    for (size_t i = 0; i < std::max({a.size(), b.size(), c.size()}); ++i) {
        for (auto* v : {&a, &b, &c}) {
            if (i < v->size()) {
                Frame f = (*v)[i];
                f.ms = (*v)[i].ms - (*v)[0].ms + T0;  // one common clock
                mix.push_back(f);
            }
        }
    }
    runRecorded(state, mix);
}
BENCHMARK(BM_DecodeAndTrackRecordedMix);

}  // namespace

BENCHMARK_MAIN();
