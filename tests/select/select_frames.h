// Recorded frames replayed under another address, for filling the tracker's table with
// many aircraft in tests and benchmarks of the selector.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "modes/crc.h"
#include "modes/decode.h"
#include "modes/track.h"
#include "replay_source.h"

namespace selectframes {

struct Frame {
    uint64_t ms;                 // the recording's time, ms
    std::vector<uint8_t> bytes;  // always 14; a 56-bit frame is zero-padded
};

// The timed Mode S frames of a recording (CSV: Unix time, then the frame in hex).
inline std::vector<Frame> readFrames(const std::string& path) {
    std::vector<Frame> frames;
    std::string error;
    for (ReplayMessage& m : replay_readFile(path, &error)) {
        if (m.time < 0 || (m.bytes.size() != 14 && m.bytes.size() != 7)) continue;
        m.bytes.resize(14, 0);
        frames.push_back(Frame{static_cast<uint64_t>(m.time * 1000), std::move(m.bytes)});
    }
    return frames;
}

// One 112-bit frame with its address replaced and the parity recomputed, decoded and
// given to the tracker at tracker time `ms`.
inline void applyAs(const uint8_t* frame, uint32_t addr, uint64_t ms, double signal_level = 0) {
    uint8_t b[14];
    for (int i = 0; i < 14; ++i) b[i] = frame[i];
    b[1] = static_cast<uint8_t>(addr >> 16);
    b[2] = static_cast<uint8_t>(addr >> 8);
    b[3] = static_cast<uint8_t>(addr);
    b[11] = b[12] = b[13] = 0;
    const uint32_t crc = modesChecksum(b, 112);
    b[11] = static_cast<uint8_t>(crc >> 16);
    b[12] = static_cast<uint8_t>(crc >> 8);
    b[13] = static_cast<uint8_t>(crc);
    ModesMessage mm{};
    mm.sys_timestamp = ms;
    mm.signal_level = signal_level;
    if (modesDecodeMessage(&mm, b) == 0) trackApplyMessage(&mm);
}

}  // namespace selectframes
