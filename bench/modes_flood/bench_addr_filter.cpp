// The address filter once a flood of distinct addresses has filled its active table:
// cost of an add (a new address) and of a test (an address it does not hold), and how
// many "table full" lines standard error receives for 300,000 additions.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <unistd.h>

#include "modes/addr_filter.h"

namespace {

constexpr uint64_t T0 = 1700000000000ULL;

// Flips once (so the first table is active and empty), then adds distinct addresses
// until the filter stores no more.
void fillFilter() {
    addressFilterInit();
    addressFilterExpire(T0);
    for (uint32_t a = 1; a <= 8192; ++a) addressFilterAdd(0x200000 + a);
}

// Standard error goes to /dev/null while the flood runs; the lines are counted apart.
struct QuietStderr {
    int saved;
    QuietStderr() {
        std::fflush(stderr);
        saved = dup(2);
        FILE* null = std::fopen("/dev/null", "w");
        dup2(fileno(null), 2);
        std::fclose(null);
    }
    ~QuietStderr() {
        std::fflush(stderr);
        dup2(saved, 2);
        close(saved);
    }
};

void BM_AddWhenFull(benchmark::State& state) {
    QuietStderr quiet;
    fillFilter();
    uint32_t a = 0x300000;
    for (auto _ : state) {
        addressFilterAdd(a);
        a = a + 1 > 0x3FFFFF ? 0x300000 : a + 1;
    }
}
BENCHMARK(BM_AddWhenFull);

void BM_TestMissWhenFull(benchmark::State& state) {
    QuietStderr quiet;
    fillFilter();
    uint32_t a = 0x300000;
    for (auto _ : state) {
        benchmark::DoNotOptimize(addressFilterTest(a));
        a = a + 1 > 0x3FFFFF ? 0x300000 : a + 1;
    }
}
BENCHMARK(BM_TestMissWhenFull);

void BM_TestHit(benchmark::State& state) {
    QuietStderr quiet;
    fillFilter();
    uint32_t a = 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(addressFilterTest(0x200000 + a));
        a = a % 2048 + 1;
    }
}
BENCHMARK(BM_TestHit);

// 300,000 distinct additions at 3,000 a second with the background pass's expiry
// every 100 ms: counts the lines written to standard error.
void BM_FloodLogLines(benchmark::State& state) {
    long lines = 0;
    for (auto _ : state) {
        std::fflush(stderr);
        FILE* tmp = std::tmpfile();
        const int saved = dup(2);
        dup2(fileno(tmp), 2);
        addressFilterInit();
        for (uint32_t i = 0; i < 300000; ++i) {
            if (i % 300 == 0) addressFilterExpire(T0 + i / 3);
            addressFilterAdd(0x100000 + i);
        }
        std::fflush(stderr);
        dup2(saved, 2);
        close(saved);
        std::rewind(tmp);
        lines = 0;
        for (int c; (c = std::fgetc(tmp)) != EOF;) lines += c == '\n';
        std::fclose(tmp);
    }
    state.counters["stderr_lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_FloodLogLines)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
