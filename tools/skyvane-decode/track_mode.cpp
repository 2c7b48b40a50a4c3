/*
 * Connects the decoder's per-message and end-of-input hooks to the aircraft tracker and the
 * statistics counters. trackModeHooks resets the shared tracker, statistics and settings, then
 * hands out two callbacks. For each message, onMessage first counts the outcome, then passes good
 * messages to the tracker and adds any resulting position to the JSON object being written.
 * writeStats prints the collected counters as one last JSON line. All state lives in the tracker,
 * statistics and settings globals, so a second call to trackModeHooks starts the counts again.
 */
#include "track_mode.h"

#include <chrono>
#include <string>

#include "modes/decode.h"
#include "modes/stats.h"
#include "modes/track.h"

namespace decodetool {

namespace {

uint64_t wallClockMs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// Counts what an input reader would count for this frame.
void countReceived(const InputMessage& in, const ModesMessage& mm, int result) {
    ReceiverStats& s = stats_current();
    // Two-byte Mode A/C messages have their own counter and stop here, so they do not enter the
    // accepted or rejected counts.
    if (in.nbytes == 2) {
        s.remote_received_modeac++;
        return;
    }
    s.remote_received_modes++;
    if (result == -1)
        s.remote_rejected_bad++;
    else if (result == -2)
        s.remote_rejected_unknown_icao++;
    else if (result == 0 && mm.correctedbits >= 0 && mm.correctedbits < 3)
        s.remote_accepted[mm.correctedbits]++;
}

void onMessage(const InputMessage& in, ModesMessage& mm, int result, JsonWriter& w) {
    countReceived(in, mm, result);
    // Rejected messages have been counted by now but must not reach the tracker.
    if (result != 0) return;
    // A zero time means the input gave none, so the current clock stands in before the tracker
    // uses it.
    if (mm.sys_timestamp == 0) mm.sys_timestamp = wallClockMs();
    // Housekeeping on the message clock, as the daemon does on the wall clock.
    trackPeriodicWork(mm.sys_timestamp);
    modesUseMessage(&mm);
    // Tested after modesUseMessage, which takes the message by pointer. The coordinates below come
    // from the aircraft record, not from the message itself.
    if (!mm.cpr_decoded) return;
    const Aircraft* a = track_find(mm.addr);
    if (!a) return;
    w.boolean("cpr_decoded", true);
    w.boolean("cpr_relative", mm.cpr_relative);
    w.number("lat", a->lat, 10);
    w.number("lon", a->lon, 10);
    w.uinteger("pos_nic", a->pos_nic);
    w.uinteger("pos_rc", a->pos_rc);
}

void writeStats(std::FILE* out) {
    const ReceiverStats& s = stats_current();
    JsonWriter w;
    w.beginObject();
    w.beginObject("stats");
    w.uinteger("remote_received_modes", s.remote_received_modes);
    w.uinteger("remote_received_modeac", s.remote_received_modeac);
    w.uinteger("remote_rejected_bad", s.remote_rejected_bad);
    w.uinteger("remote_rejected_unknown_icao", s.remote_rejected_unknown_icao);
    w.beginObject("remote_accepted");
    for (int i = 0; i < 3; ++i) w.uinteger(std::to_string(i), s.remote_accepted[i]);
    w.endObject();
    w.uinteger("messages_total", s.messages_total);
    w.beginObject("messages_by_df");
    for (int df = 0; df < 32; ++df) {
        // Formats with a zero count are left out, so a missing key means none were seen.
        if (s.messages_by_df[df]) w.uinteger(std::to_string(df), s.messages_by_df[df]);
    }
    w.endObject();
    w.uinteger("cpr_surface", s.cpr_surface);
    w.uinteger("cpr_airborne", s.cpr_airborne);
    w.uinteger("cpr_global_ok", s.cpr_global_ok);
    w.uinteger("cpr_global_bad", s.cpr_global_bad);
    w.uinteger("cpr_global_skipped", s.cpr_global_skipped);
    w.uinteger("cpr_global_range", s.cpr_global_range);
    w.uinteger("cpr_global_speed", s.cpr_global_speed);
    w.uinteger("cpr_local_ok", s.cpr_local_ok);
    w.uinteger("cpr_local_skipped", s.cpr_local_skipped);
    w.uinteger("cpr_local_range", s.cpr_local_range);
    w.uinteger("cpr_local_speed", s.cpr_local_speed);
    w.uinteger("cpr_local_aircraft_relative", s.cpr_local_aircraft_relative);
    w.uinteger("cpr_local_receiver_relative", s.cpr_local_receiver_relative);
    w.uinteger("cpr_filtered", s.cpr_filtered);
    w.uinteger("unique_aircraft", s.unique_aircraft);
    w.uinteger("single_message_aircraft", s.single_message_aircraft);
    w.uinteger("tracks_unreliable", s.tracks_unreliable);
    w.endObject();
    w.endObject();
    std::fprintf(out, "%s\n", w.text().c_str());
}

}  // namespace

DecodeHooks trackModeHooks(const TrackModeOptions& opt) {
    modesInit();
    track_clear();
    statsReset(&stats_current());
    ModesSettings& s = modesSettings();
    // Exactly 0, 0 counts as no receiver position even when both options were given.
    s.station_valid = opt.has_receiver && (opt.lat != 0 || opt.lon != 0);
    s.station_lat = opt.lat;
    // Brings 180 to 360 into the signed range: 350 becomes -10, while 180 stays 180.
    s.station_lon = opt.lon > 180 ? opt.lon - 360 : opt.lon;

    DecodeHooks hooks;
    hooks.onMessage = onMessage;
    hooks.onEnd = writeStats;
    return hooks;
}

}  // namespace decodetool
