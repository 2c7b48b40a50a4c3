// One history snapshot stored and given back, for a simulated sky of N aircraft after a
// minute of its traffic. Counters: the text's size, what the slot holds, and the whole
// ring (120 slots) at that size; BM_HistoryRingFull fills a ring and reads what it adds
// to resident memory; BM_AircraftList writes the list itself.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <map>
#include <string>

#include "modes/decode.h"
#include "modes/mode_ac.h"
#include "modes/track.h"
#include "sim_track.h"
#include "simulator.h"
#include "state/json_state.h"

namespace {

const std::string& skyList(int aircraft) {
    static std::map<int, std::string> lists;
    auto it = lists.find(aircraft);
    if (it != lists.end()) return it->second;
    std::string text = json_aircraftTextAt(sim::fillTrackerForAMinute(aircraft, 1));
    track_clear();
    return lists.emplace(aircraft, std::move(text)).first->second;
}

void counters(benchmark::State& state, const std::string& text, const JsonHistorySlot& slot) {
    state.counters["text_kB"] = double(text.size()) / 1000;
    state.counters["held_kB"] = double(slot.storedBytes()) / 1000;
    state.counters["ring_MB"] = double(slot.storedBytes()) * JSON_HISTORY_SLOTS / 1e6;
    state.counters["text_ring_MB"] = double(text.size()) * JSON_HISTORY_SLOTS / 1e6;
}

void BM_HistoryStore(benchmark::State& state) {
    const std::string& text = skyList(int(state.range(0)));
    JsonHistorySlot slot;
    for (auto _ : state) {
        slot = text;
        benchmark::DoNotOptimize(slot.storedBytes());
    }
    counters(state, text, slot);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_HistoryStore)->Arg(100)->Arg(300)->Arg(500)->Unit(benchmark::kMillisecond);

void BM_HistoryGiveBack(benchmark::State& state) {
    const std::string& text = skyList(int(state.range(0)));
    JsonHistorySlot slot;
    slot = text;
    if (slot.text() != text) state.SkipWithError("the slot gave back another text");
    for (auto _ : state) benchmark::DoNotOptimize(slot.text());
    counters(state, text, slot);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_HistoryGiveBack)->Arg(100)->Arg(300)->Arg(500)->Unit(benchmark::kMillisecond);

// The aircraft list itself, as the daemon writes it every second, with the summary the
// station page takes beside it: N simulated aircraft after a minute of their traffic.
void BM_AircraftList(benchmark::State& state) {
    const uint64_t now = sim::fillTrackerForAMinute(int(state.range(0)), 1);
    size_t bytes = 0;
    for (auto _ : state) {
        JsonAircraftSummary summary;
        std::string text = json_aircraftTextAt(now, &summary);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
        benchmark::DoNotOptimize(summary.positions.data());
    }
    state.counters["text_kB"] = double(bytes) / 1000;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
    track_clear();
}
BENCHMARK(BM_AircraftList)->Arg(300)->Unit(benchmark::kMicrosecond);

long residentKb() {
    long pages = 0, resident = 0;
    FILE* f = fopen("/proc/self/statm", "r");
    if (!f) return 0;
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(f);
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// A whole ring of snapshots of this size: what it adds to resident memory.
void BM_HistoryRingFull(benchmark::State& state) {
    const std::string& text = skyList(int(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        auto ring = std::make_unique<JsonHistoryRing>();
        const long before = residentKb();
        state.ResumeTiming();
        for (JsonHistorySlot& slot : *ring) slot = text;
        state.PauseTiming();
        state.counters["ring_rss_MB"] = double(residentKb() - before) / 1024;
        ring.reset();
        state.ResumeTiming();
    }
    state.counters["text_ring_MB"] = double(text.size()) * JSON_HISTORY_SLOTS / 1e6;
}
BENCHMARK(BM_HistoryRingFull)->Arg(500)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
