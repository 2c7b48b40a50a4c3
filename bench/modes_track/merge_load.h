// The merge load shared by bench_track (wall time) and bench_track_merge (counted under
// callgrind): N aircraft at distinct addresses, visited in a shuffled order, each getting
// an even position, an odd position and a velocity in turn every half second of message
// time, so every N does the same work per message (global CPR pairs, field updates).
#pragma once

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "es_build.h"
#include "modes/decode.h"
#include "modes/track.h"

namespace mergeload {

constexpr uint64_t T0 = 1700000000000ULL;

// Three decoded templates whose address is replaced per aircraft.
struct Templates {
    ModesMessage even, odd, vel;
};

inline Templates makeTemplates() {
    modesInit();
    Templates t;
    uint8_t m[14];
    esbuild::airbornePosition(m, 0x400000, 51.5, -0.5, 0, 35000);
    modesDecodeMessage(&t.even, m);
    esbuild::airbornePosition(m, 0x400000, 51.5005, -0.4995, 1, 35000);
    modesDecodeMessage(&t.odd, m);
    esbuild::airborneVelocity(m, 0x400000, 300, 300);
    modesDecodeMessage(&t.vel, m);
    return t;
}

inline uint32_t addrOf(int i) { return 0x400000u + static_cast<uint32_t>(i) * 7u; }

// A fresh table of n reliable aircraft, each with a decoded position.
inline void fillTable(const Templates& t, int n) {
    track_clear();
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < n; ++i) {
            for (const ModesMessage* src : {&t.even, &t.odd, &t.vel}) {
                ModesMessage mm = *src;
                mm.addr = addrOf(i);
                mm.sys_timestamp = T0 + round * 500;
                trackApplyMessage(&mm);
            }
        }
    }
}

// The message stream after fillTable: next() builds the following message.
class Sequence {
public:
    Sequence(const Templates& t, int n) : kinds_{&t.even, &t.odd, &t.vel}, order_(static_cast<size_t>(n)) {
        std::iota(order_.begin(), order_.end(), 0);
        std::shuffle(order_.begin(), order_.end(), std::mt19937(42));
    }

    void next(ModesMessage* mm) {
        *mm = *kinds_[round_ % 3];
        mm->addr = addrOf(order_[k_]);
        mm->sys_timestamp = T0 + round_ * 500;
        if (++k_ == order_.size()) {
            k_ = 0;
            ++round_;
        }
    }

private:
    const ModesMessage* kinds_[3];
    std::vector<int> order_;
    size_t k_ = 0;
    uint64_t round_ = 2;
};

}  // namespace mergeload
