// Small helpers shared by the fuzz targets: a reader over the input bytes and a
// deterministic chunk-size generator, so a crash replays exactly from its file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzzutil {

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
    size_t left() const { return static_cast<size_t>(end_ - p_); }
    bool empty() const { return p_ == end_; }
    uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
    unsigned u16() {
        unsigned hi = byte();
        return hi << 8 | byte();
    }
    uint32_t u24() {
        uint32_t v = byte();
        v = v << 8 | byte();
        return v << 8 | byte();
    }
    // Copies up to n bytes (zero-filling the rest) and returns how many were there.
    size_t bytes(uint8_t* out, size_t n) {
        size_t k = 0;
        for (; k < n && p_ < end_; ++k) out[k] = *p_++;
        for (size_t i = k; i < n; ++i) out[i] = 0;
        return k;
    }
    const uint8_t* pos() const { return p_; }
    void skip(size_t n) { p_ += n < left() ? n : left(); }

private:
    const uint8_t* p_;
    const uint8_t* end_;
};

// Chunk sizes from 1 to max, as a socket might deliver a stream.
class Chunks {
public:
    explicit Chunks(uint32_t seed) : s_(seed * 2654435761u | 1u) {}
    size_t next(size_t max) {
        s_ ^= s_ << 13;
        s_ ^= s_ >> 17;
        s_ ^= s_ << 5;
        return 1 + s_ % max;
    }

private:
    uint32_t s_;
};

}  // namespace fuzzutil
