// Per-aircraft cost of the local outputs: a CAT021 record built and assembled into its
// datagram, and a KXLN sentence built, scrambled and encoded.
#include <benchmark/benchmark.h>

#include <cstring>

#include "outputs/asterix.h"
#include "outputs/kxln.h"

namespace {

Cat021Values cruising() {
    Cat021Values v;
    v.has_address = v.has_callsign = v.has_alt_geom = v.has_alt_baro = true;
    v.has_position = v.has_mag_heading = v.has_tas = true;
    v.address = 0x406B90;
    // Exactly eight characters are copied, the trailing space included and the terminator left
    // out.
    std::memcpy(v.callsign, "EZY85MH ", 8);
    v.alt_geom = 35400;
    v.alt_baro = 35000;
    v.lat = 51.47;
    v.lon = -0.45;
    v.mag_heading = 95.3f;
    v.tas = 460;
    return v;
}

void BM_Cat021Datagram(benchmark::State& state) {
    Cat021Spec spec;
    // The item table is loaded once, outside the timed loop. Without it the benchmark reports an
    // error and returns before measuring anything.
    if (!cat021_loadSpecFile(std::string(SKYVANE_BENCH_SPECS_DIR) + "/cat21_2.4.json", spec)) {
        state.SkipWithError("no item table file");
        return;
    }
    // Values and settings stay constant, so each pass repeats the same work: build the record,
    // then assemble the datagram, vector allocation included.
    const Cat021Values v = cruising();
    const AsterixSettings s;
    for (auto _ : state) {
        std::vector<uint8_t> d = cat021_datagram(asterix_buildRecord(v, s, spec), spec);
        benchmark::DoNotOptimize(d.data());
    }
}
BENCHMARK(BM_Cat021Datagram);

void BM_KxlnSentence(benchmark::State& state) {
    // The has_ flags are set together with the values below, so the sentence is built from a well
    // filled item.
    FlightItem it;
    it.has_addr = it.has_callsign = it.has_altitude = it.has_gnd_speed = it.has_heading = true;
    it.has_vert_rate = it.has_position = it.has_ias = it.has_squawk = it.has_airborne = true;
    it.addr = 0x406B90;
    std::memcpy(it.callsign, "EZY85MH ", 8);
    it.altitude = 35000;
    it.gnd_speed = 45;
    it.heading = 9;
    it.vert_rate = -64;
    it.latitude = 51.47;
    it.longitude = -0.45;
    it.ias = 27;
    it.squawk = 0x2345;
    it.airborne = true;
    // The clock is read once, which keeps that call out of the timing and gives every pass the
    // same time.
    const time_t when = time(nullptr);
    for (auto _ : state) {
        // Both steps run on each pass, since the wire form is made from a freshly built sentence.
        std::string w = kxln_wireForm(kxln_sentence(it, when), "1234567890");
        benchmark::DoNotOptimize(w.data());
    }
}
BENCHMARK(BM_KxlnSentence);

}  // namespace

BENCHMARK_MAIN();
