// modesDecodeMessage on the recorded mix (DF17, DF20, DF21 in their file proportions)
// and on DF17 alone. Each iteration is one message, so the reported time is per message.
// A counting operator new reports allocations per message (expected 0).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "modes/addr_filter.h"
#include "modes/decode.h"

namespace {
// Constant-initialised, so it is ready before any static constructor allocates. It is atomic
// because operator new may be called from several threads.
std::atomic<long> g_allocations{0};
}

void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like a failure, so a request for zero bytes asks
    // for one.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Replacing operator new with malloc requires both delete forms to use free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Frame = std::array<uint8_t, 14>;

struct Sample {
    Frame frame;
    uint32_t icao;
};

// Setting bit 0x20 lowers the letter's case, so 'F' and 'f' both give 15. The character must be a
// hex digit; nothing is checked here.
int hexv(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// Lines "time,hex,icao,..." or "time,icao,hex" (fields may be quoted).
std::vector<Sample> load(const std::string& name) {
    // A file that cannot be opened yields no lines and so an empty list, which run() reports as an
    // error.
    std::vector<Sample> out;
    std::ifstream in(std::string(SKYVANE_DATA_DIR) + "/" + name);
    std::string line;
    while (std::getline(in, line)) {
        line.erase(std::remove(line.begin(), line.end(), '"'), line.end());
        std::vector<std::string> f;
        size_t i = 0, c;
        while ((c = line.find(',', i)) != std::string::npos) {
            f.push_back(line.substr(i, c - i));
            i = c + 1;
        }
        f.push_back(line.substr(i));
        if (f.size() < 3) continue;
        // The field with 28 digits (14 bytes) is the frame, which tells the two column orders
        // apart. If neither field fits, the length test below skips the line.
        const std::string& hex = f[1].size() == 28 ? f[1] : f[2];
        const std::string& icao = f[1].size() == 28 ? f[2] : f[1];
        if (hex.size() != 28) continue;
        Sample s{};
        for (int b = 0; b < 14; ++b) s.frame[b] = static_cast<uint8_t>(hexv(hex[2 * b]) << 4 | hexv(hex[2 * b + 1]));
        s.icao = static_cast<uint32_t>(std::stoul(icao, nullptr, 16));
        out.push_back(s);
    }
    return out;
}

// The daemon hears squitters and all-calls from the same aircraft, so their addresses
// are known when the Comm-B replies arrive.
void prepare(const std::vector<Sample>& samples) {
    modesInit();
    for (const auto& s : samples) addressFilterAdd(s.icao);
}

void run(benchmark::State& state, const std::vector<Sample>& samples) {
    if (samples.empty()) {
        state.SkipWithError("recorded traffic not found");
        return;
    }
    prepare(samples);
    size_t i = 0;
    long accepted = 0;
    // Read after prepare(), so that setup allocations are not charged to the messages.
    const long allocBefore = g_allocations.load();
    for (auto _ : state) {
        ModesMessage mm{};
        mm.remote = 1;
        int r = modesDecodeMessage(&mm, samples[i].frame.data());
        accepted += (r == 0);
        benchmark::DoNotOptimize(mm);
        if (++i == samples.size()) i = 0;
    }
    // Taken before the counters are stored, since filling their map allocates too.
    const long allocs = g_allocations.load() - allocBefore;
    state.SetItemsProcessed(state.iterations());
    state.counters["allocs_per_msg"] = benchmark::Counter(static_cast<double>(allocs) / state.iterations());
    state.counters["accepted"] = benchmark::Counter(static_cast<double>(accepted) / state.iterations());
}

// Loaded once on first use; the library may call a benchmark function several times while it
// settles the iteration count.
const std::vector<Sample>& df17() {
    static const std::vector<Sample> s = load("sample_data_adsb.csv");
    return s;
}

const std::vector<Sample>& mix() {
    static const std::vector<Sample> s = [] {
        std::vector<Sample> all = df17();
        // A missing Comm-B file adds nothing, leaving the mix with whatever did load.
        for (const char* f : {"sample_data_commb_df20.csv", "sample_data_commb_df21.csv"}) {
            auto part = load(f);
            all.insert(all.end(), part.begin(), part.end());
        }
        // The fixed seed repeats the same order on each run with a given standard library.
        // Shuffling spreads the formats, so even a partial trip through the list sees roughly the
        // file proportions.
        std::mt19937 rng(12345);
        std::shuffle(all.begin(), all.end(), rng);
        return all;
    }();
    return s;
}

void BM_DecodeMix(benchmark::State& state) { run(state, mix()); }
void BM_DecodeDF17(benchmark::State& state) { run(state, df17()); }

}  // namespace

BENCHMARK(BM_DecodeMix);
BENCHMARK(BM_DecodeDF17);
BENCHMARK_MAIN();
