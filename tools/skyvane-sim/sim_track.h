// Drives this process's own decoder and tracker with a simulated sky, for the tests and
// benchmarks that need a table full of aircraft. Header only: the simulation library
// itself does not depend on the tracker; its users link both.
#pragma once

#include <cstdint>
#include <cstring>

#include "modes/decode.h"
#include "modes/mode_ac.h"
#include "modes/track.h"
#include "simulator.h"

namespace sim {

// Decodes and tracks every frame the sky sends before untilUs (its own clock), as the
// daemon does for a remote source.
inline void feedTracker(Simulator& sky, const SimConfig& cfg, int64_t untilUs) {
    SimFrame f;
    while (sky.nextTimeUs() < untilUs) {
        sky.next(f);
        ModesMessage mm;
        mm.remote = 1;
        mm.timestamp = f.timestamp;
        mm.sys_timestamp = static_cast<uint64_t>(f.unixMs(cfg.start_ms));
        uint8_t msg[MODES_LONG_MSG_BYTES] = {};
        memcpy(msg, f.data, f.len);
        if (f.len == 2) {
            modesDecodeModeA(&mm, static_cast<uint16_t>(f.data[0] << 8 | f.data[1]));
            modesUseMessage(&mm);
        } else if (modesDecodeMessage(&mm, msg) >= 0) {
            modesUseMessage(&mm);
        }
    }
}

// A fresh decoder and tracker after the first minute of a sky of `aircraft` aircraft
// (seed `seed`, starting at the fixed time below); returns the minute's end, in ms.
inline uint64_t fillTrackerForAMinute(int aircraft, uint64_t seed) {
    SimConfig cfg;
    cfg.aircraft = aircraft;
    cfg.seed = seed;
    cfg.start_ms = 1797600000000;
    Simulator sky(cfg);
    modesInit();
    track_clear();
    feedTracker(sky, cfg, 60000000);
    return static_cast<uint64_t>(cfg.start_ms) + 60000;
}

}  // namespace sim
