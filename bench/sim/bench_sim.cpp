// How fast the simulator makes traffic: it must outrun the daemon by a wide margin so
// that load tests measure the daemon. Items are frames.
#include <benchmark/benchmark.h>

#include "sim_output.h"
#include "simulator.h"

namespace {

sim::SimConfig config(int aircraft) {
    sim::SimConfig c;
    c.aircraft = aircraft;
    c.seed = 42;
    c.start_ms = 1700000000000;
    return c;
}

// Fleet size changes the scheduler's heap depth and the working set.
void BM_Generate(benchmark::State& state) {
    sim::Simulator s(config(static_cast<int>(state.range(0))));
    sim::SimFrame f;
    for (auto _ : state) {
        s.next(f);
        benchmark::DoNotOptimize(f.data[0]);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Generate)->Arg(10)->Arg(1000)->Arg(10000)->Arg(50000);

void BM_GenerateWithErrors(benchmark::State& state) {
    sim::SimConfig c = config(10000);
    c.bit_error_fraction = 0.05;
    c.noise_fraction = 0.05;
    sim::Simulator s(c);
    sim::SimFrame f;
    for (auto _ : state) {
        s.next(f);
        benchmark::DoNotOptimize(f.data[0]);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GenerateWithErrors);

void BM_GenerateAndFormat(benchmark::State& state) {
    const auto fmt = static_cast<sim::OutputFormat>(state.range(0));
    sim::Simulator s(config(10000));
    sim::SimFrame f;
    uint8_t out[sim::kMaxFormattedFrame];
    size_t bytes = 0;
    for (auto _ : state) {
        s.next(f);
        bytes += sim::formatFrame(fmt, f, s.config().start_ms, out);
        benchmark::DoNotOptimize(out[0]);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_GenerateAndFormat)
    ->Arg(static_cast<int>(sim::OutputFormat::Beast))
    ->Arg(static_cast<int>(sim::OutputFormat::Raw))
    ->Arg(static_cast<int>(sim::OutputFormat::Csv));

}  // namespace

BENCHMARK_MAIN();
