// bench_feed: the selector's pass time at 1,000 and 10,000 tracked aircraft, and the
// bytes the aggregator receives per aircraft per minute.
//
// The table is filled through the real decoder and tracker from the recorded ADS-B
// flight, copied under N different addresses. The volume figures replay a traffic file
// (SKYVANE_FEED_CSV: unix_time,"HEX" lines, as skyvane-sim --write produces; default the
// recorded flight) and compare what the selector queues (3 s passes) with one FlightData
// per aircraft per second carrying every valid field.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "skyvane_build.h"
#include "select/select.h"
#include "link/skyvane.pb.h"
#include "select/upload.h"
#include "modes/decode.h"
#include "modes/track.h"
#include "select_frames.h"

namespace {

using selectframes::Frame;

std::string samplePath() { return std::string(SKYVANE_SOURCE_DIR) + "/../shared/data/modes/sample_data_adsb.csv"; }

// Decodes one frame as if received at ms, with a fixed signal level. Only a frame the decoder
// accepts (result 0) reaches the tracker.
void apply(const uint8_t* bytes, uint64_t ms) {
    ModesMessage mm{};
    mm.sys_timestamp = ms;
    mm.signal_level = 0.5;
    if (modesDecodeMessage(&mm, bytes) == 0) trackApplyMessage(&mm);
}

// N copies of the recorded flight's first frames, each under its own address.
void fillTable(int n) {
    // Static, so the file is read on the first call only and the 10,000-aircraft run reuses it.
    static std::vector<Frame> sample = selectframes::readFrames(samplePath());
    modesInit();
    track_clear();
    // With no sample this is 0, the inner loop never touches sample[0], and the table stays empty
    // for the caller to detect.
    const size_t perAircraft = std::min<size_t>(60, sample.size());
    const uint64_t t0 = 1700000000000ull;
    for (int k = 0; k < n; ++k) {
        // Consecutive addresses keep the copies distinct: k = 9999 gives 0x10270F.
        const uint32_t addr = 0x100000 + static_cast<uint32_t>(k);
        // Frame times keep their recorded spacing from the first frame, and k % 1000 spreads the
        // aircraft over one second: aircraft 1234 runs 234 ms late.
        for (size_t i = 0; i < perAircraft; ++i)
            selectframes::applyAs(sample[i].bytes.data(), addr,
                                  t0 + (sample[i].ms - sample[0].ms) + static_cast<uint64_t>(k % 1000), 0.5);
    }
}

void BM_SelectorPass(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    fillTable(n);
    // A short table would give a flattering pass time under the wrong aircraft count, so the
    // benchmark stops with an error instead.
    if (track_count() != static_cast<size_t>(n)) {
        state.SkipWithError("table not filled (recorded sample missing?)");
        return;
    }
    uint64_t wall = 1700000000000ull;
    size_t queued = 0;
    for (auto _ : state) {
        queued += velmor_preparePass(SelectorSettings{}, [&] { return wall; });
        // Advancing the clock by 3 s and emptying the queue are kept out of the measured time;
        // only the selector pass is timed.
        state.PauseTiming();
        wall += 3000;
        flightQueue_take(upload_queue());
        state.ResumeTiming();
    }
    state.counters["aircraft"] = n;
    state.counters["queued_per_pass"] = static_cast<double>(queued) / static_cast<double>(state.iterations());
    // Rate plus invert yields time per aircraft: a 2 ms pass over 10,000 aircraft comes out as 200
    // ns. The value itself is in seconds, which the console prints with an SI suffix.
    state.counters["ns_per_aircraft"] = benchmark::Counter(static_cast<double>(n) * state.iterations(),
                                                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    track_clear();
}
BENCHMARK(BM_SelectorPass)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Every valid field of the aircraft, as if nothing were throttled.
FlightItem everything(const Aircraft& a, uint64_t now) {
    // Validity is judged at the time passed in, not the wall clock, so a replay of old traffic
    // gives the same fields on each run.
    auto v = [&](const DataValidity& d) { return trackDataValid(d, now); };
    FlightItem it;
    it.has_addr = true;
    // Keeps the 24 address bits and drops anything the tracker stores above them.
    it.addr = static_cast<int32_t>(a.addr & 0xFFFFFF);
    if (v(a.callsign_valid)) { it.has_callsign = true; std::memcpy(it.callsign, a.callsign, 9); }
    if (v(a.alt_baro_valid)) { it.has_altitude = true; it.altitude = a.alt_baro; }
    if (v(a.alt_geom_valid)) { it.has_altitude_geo = true; it.altitude_geo = a.alt_geom; }
    if (v(a.position_valid)) { it.has_position = true; it.latitude = a.lat; it.longitude = a.lon; it.has_pos_nic = true; it.pos_nic = a.pos_nic; }
    if (v(a.mag_heading_valid)) { it.has_heading_full = true; it.heading_full = a.mag_heading; }
    if (v(a.gs_valid)) { it.has_gnd_speed_full = true; it.gnd_speed_full = a.gs; }
    // One vertical rate is sent: the geometric one if valid, otherwise the barometric one.
    if (v(a.geom_rate_valid)) { it.has_vert_rate_full = true; it.vert_rate_full = a.geom_rate; }
    else if (v(a.baro_rate_valid)) { it.has_vert_rate_full = true; it.vert_rate_full = a.baro_rate; }
    if (v(a.squawk_valid)) { it.has_squawk = true; it.squawk = static_cast<int32_t>(a.squawk); }
    if (v(a.ias_valid)) { it.has_ias_full = true; it.ias_full = a.ias; }
    if (v(a.tas_valid)) { it.has_tas = true; it.tas = a.tas; }
    if (v(a.track_valid)) { it.has_track = true; it.track = a.track; }
    if (v(a.true_heading_valid)) { it.has_true_heading = true; it.true_heading = a.true_heading; }
    if (v(a.roll_valid)) { it.has_roll = true; it.roll = a.roll; }
    // Every state other than AIRGROUND_GROUND is reported as airborne.
    if (v(a.airground_valid)) { it.has_airborne = true; it.airborne = a.airground != AIRGROUND_GROUND; }
    if (v(a.nic_baro_valid)) { it.has_nic_baro = true; it.nic_baro = a.nic_baro; }
    if (v(a.nac_p_valid)) { it.has_nac_p = true; it.nac_p = a.nac_p; }
    if (v(a.nac_v_valid)) { it.has_nac_v = true; it.nac_v = a.nac_v; }
    if (v(a.sil_valid)) { it.has_sil = true; it.sil = a.sil; it.has_sil_type = true; it.sil_type = a.sil_type; }
    if (v(a.nav_altitude_mcp_valid)) { it.has_nav_altitude_mcp = true; it.nav_altitude_mcp = a.nav_altitude_mcp; }
    if (v(a.nav_altitude_fms_valid)) { it.has_nav_altitude_fms = true; it.nav_altitude_fms = a.nav_altitude_fms; }
    if (v(a.nav_qnh_valid)) { it.has_nav_qnh = true; it.nav_qnh = static_cast<int32_t>(a.nav_qnh); }
    // The version has no validity record here; a negative value leaves the field unset.
    if (a.adsb_version >= 0) { it.has_adsb_version = true; it.adsb_version = a.adsb_version; }
    return it;
}

size_t framedBytes(std::forward_list<FlightItem> items) {
    size_t total = 0;
    // The 5 bytes of framing are added per batch, not per item: two batches of 100 bytes count as
    // 210.
    for (const PackedBatch& b : upload_packItems(std::move(items))) total += b.bytes.size() + 5;  // "~#", length, type
    return total;
}

void BM_FeedVolume(benchmark::State& state) {
    const char* env = std::getenv("SKYVANE_FEED_CSV");
    const std::vector<Frame> frames = selectframes::readFrames(env ? env : samplePath());
    // Also covers an unreadable or empty file, which matters because frames.front() is used below.
    if (frames.size() < 100) {
        state.SkipWithError("no traffic file");
        return;
    }
    size_t selected = 0, naive = 0;
    double aircraftMinutes = 0;
    for (auto _ : state) {
        modesInit();
        track_clear();
        // Discards anything left in the queue, which would otherwise be counted in the first pass.
        flightQueue_take(upload_queue());
        selected = naive = 0;
        aircraftMinutes = 0;
        uint64_t nextSecond = frames.front().ms + 1000;
        uint64_t nextPass = frames.front().ms + 3000;
        for (const Frame& f : frames) {
            // A loop, not a single test, so that a gap in the traffic still closes each second in
            // turn: a frame 2,500 ms after the first closes the seconds at 1,000 and 2,000. This
            // runs before the frame is applied, so the table holds only what came earlier.
            while (f.ms >= nextSecond) {
                std::forward_list<FlightItem> all;
                size_t count = 0;
                {
                    // Guards the walk over the linked list; the inner block ends it before the
                    // items are packed.
                    TrackReadGuard g;
                    for (const Aircraft* a = track_head(); a; a = a->next)
                        if (a->seen + 1000 >= nextSecond && a->reliable) {  // heard in this second
                            all.push_front(everything(*a, nextSecond));
                            ++count;
                        }
                }
                naive += framedBytes(std::move(all));
                // Each aircraft heard in a second adds 1/60 minute, so 30 aircraft add 0.5. Both
                // per-minute figures are divided by this sum.
                aircraftMinutes += count / 60.0;
                nextSecond += 1000;
            }
            while (f.ms >= nextPass) {
                // The selector gets message time as its clock, so its 3 s passes follow the
                // recording and not the speed of the replay.
                velmor_preparePass(SelectorSettings{}, [&] { return nextPass; });
                selected += framedBytes(flightQueue_take(upload_queue()));
                nextPass += 3000;
            }
            apply(f.bytes.data(), f.ms);
        }
    }
    state.counters["aircraft_minutes"] = aircraftMinutes;
    state.counters["selected_B_per_ac_min"] = selected / aircraftMinutes;
    state.counters["every_field_1s_B_per_ac_min"] = naive / aircraftMinutes;
    // A ratio of 4 means that sending every field each second costs four times the bytes the
    // selector queues.
    state.counters["ratio"] = static_cast<double>(naive) / static_cast<double>(selected);
    track_clear();
}
// One iteration replays the whole file, and the byte counts are the result, so repeating it would
// add nothing.
BENCHMARK(BM_FeedVolume)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
