// Reading fields of a frame or payload: bits numbered from 1 at the most significant
// bit of the first byte, fields read most significant bit first.
#pragma once

#include <cstdint>

inline unsigned getbits(const uint8_t* data, unsigned firstbit, unsigned lastbit) {
    unsigned fbi = firstbit - 1, lbi = lastbit - 1;
    unsigned nbi = lastbit - firstbit + 1;
    unsigned fby = fbi >> 3, lby = lbi >> 3;
    unsigned nby = lby - fby + 1;
    unsigned shift = 7 - (lbi & 7);
    unsigned topmask = 0xFFu >> (fbi & 7);
    // Fields here are at most 32 bits wide, so at most five bytes are touched.
    uint64_t v = data[fby] & topmask;
    for (unsigned i = 1; i < nby; ++i) v = (v << 8) | data[fby + i];
    v >>= shift;
    return static_cast<unsigned>(v & ((nbi >= 32) ? 0xFFFFFFFFull : ((1ull << nbi) - 1)));
}

inline unsigned getbit(const uint8_t* data, unsigned bit) { return getbits(data, bit, bit); }
