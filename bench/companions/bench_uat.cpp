// Per-report cost of the UAT intake: a stream of typical reports cut into 4095-byte
// reads as the reader receives them, through the splitter, the parser and the upload
// queue (emptied as the uploader would).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "companions/uat.h"
#include "select/flight_queue.h"

namespace {

// Builds n newline-terminated JSON reports, each with its own address. For i = 1 the line carries
// address a00001, latitude 39.50100, altitude 5025, speed 1201, track 0.7 and callsign N1AB. A
// line must stay under 512 bytes, because snprintf would otherwise cut off the closing newline and
// join two reports.
std::string reportStream(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
        char line[512];
        snprintf(line, sizeof line,
                 "{\"address\":\"%06x\",\"address_qualifier\":\"adsb_icao\",\"position\":{\"lat\":%.5f,\"lon\":%.5f},"
                 "\"pressure_altitude\":%d,\"ground_speed\":%d,\"true_track\":%.1f,"
                 "\"vertical_velocity_barometric\":%d,\"callsign\":\"N%dAB\",\"nic\":8,\"metadata\":{\"rssi\":-21.5}}\n",
                 0xa00000 + i, 39.5 + i * 0.001, -104.9 + i * 0.001, 5000 + i * 25, 1200 + i % 300,
                 (i * 7) % 3600 / 10.0, -640 + i % 128, i % 1000);
        s += line;
    }
    return s;
}

void BM_UatIntakePerReport(benchmark::State& state) {
    uat_setReportSink(upload_queuePush);  // the whole intake, as the daemon wires it
    const int n = 1000;
    const std::string stream = reportStream(n);
    for (auto _ : state) {
        UatLineSplitter sp;
        for (size_t off = 0; off < stream.size(); off += 4095) {
            const size_t len = std::min<size_t>(4095, stream.size() - off);
            sp.feed(stream.data() + off, len, [](std::string_view l) { uat_store978data(std::string(l)); });
        }
        benchmark::DoNotOptimize(flightQueue_take(upload_queue()));
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_UatIntakePerReport);

void BM_UatSplitOnly(benchmark::State& state) {
    const std::string stream = reportStream(1000);
    for (auto _ : state) {
        UatLineSplitter sp;
        size_t lines = 0;
        for (size_t off = 0; off < stream.size(); off += 4095) {
            const size_t len = std::min<size_t>(4095, stream.size() - off);
            // Only counts the lines, so the difference from the benchmark above is the cost of
            // parsing and queueing.
            sp.feed(stream.data() + off, len, [&](std::string_view) { ++lines; });
        }
        benchmark::DoNotOptimize(lines);
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_UatSplitOnly);

}  // namespace

BENCHMARK_MAIN();
