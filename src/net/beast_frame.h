// The Beast wire form of one message: 0x1A, the type ('1' Mode A/C, '2' short, '3'
// long), six timestamp bytes (12 MHz clock, most significant first), the signal byte
// and the message, with every 0x1A after the type doubled. Header-only so that the
// output formatter and the helper programs write frames with the same code.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

constexpr uint8_t BEAST_ESCAPE = 0x1a;
// Longest frame on the wire: every byte after the type escaped.
constexpr int BEAST_MAX_FRAME = 2 + 2 * (6 + 1 + 14);

// The type byte for a message of length bytes, or 0 for a length other than 2, 7 or 14.
inline char beast_frameType(int length) {
    switch (length) {
    case 2: return '1';
    case 7: return '2';
    case 14: return '3';
    default: return 0;
    }
}

// Whether any of the eight bytes of w is 0x1A (exact: a zero byte of w ^ 0x1A...1A).
inline bool beast_anyEscape8(uint64_t w) {
    const uint64_t x = w ^ 0x1a1a1a1a1a1a1a1aULL;
    return ((x - 0x0101010101010101ULL) & ~x & 0x8080808080808080ULL) != 0;
}

// Nonzero exactly when one of the eight bytes at p is 0x1A (the test of beast_anyEscape8).
inline uint64_t beast_escapeBits(const char* p) {
    uint64_t w;
    memcpy(&w, p, 8);
    const uint64_t x = w ^ 0x1a1a1a1a1a1a1a1aULL;
    return (x - 0x0101010101010101ULL) & ~x & 0x8080808080808080ULL;
}

// Whether any of the n bytes at p (n >= 8) is 0x1A, read a word at a time (the last
// word may overlap the one before it). The words are or-ed and tested once: a frame
// takes two or three of them, and one branch instead of one per word. Where SSE2 is
// there (every x86-64), sixteen bytes are compared at once from 16 bytes up.
inline bool beast_anyEscape(const void* p, size_t n) {
    const char* c = static_cast<const char*>(p);
#if defined(__SSE2__)
    if (n >= 16) {
        const __m128i escape = _mm_set1_epi8(static_cast<char>(BEAST_ESCAPE));
        auto block = [&](size_t at) {
            return _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + at)), escape);
        };
        __m128i found = block(n - 16);
        for (size_t i = 0; i + 16 < n; i += 16) found = _mm_or_si128(found, block(i));
        return _mm_movemask_epi8(found) != 0;
    }
#endif
    uint64_t hit = beast_escapeBits(c) | beast_escapeBits(c + n - 8);
    if (n > 16) {
        hit |= beast_escapeBits(c + 8);
        for (size_t i = 16; i + 8 < n; i += 8) hit |= beast_escapeBits(c + i);
    }
    return hit != 0;
}

// Writes the frame at out (room for BEAST_MAX_FRAME bytes) and returns the position
// behind it; writes nothing and returns out for a length other than 2, 7 or 14.
inline char* beast_encodeFrame(char* out, uint64_t timestamp, uint8_t signal, const uint8_t* bytes, int length) {
    const char type = beast_frameType(length);
    if (!type) return out;
    char* p = out;
    *p++ = static_cast<char>(BEAST_ESCAPE);
    *p++ = type;
    // Timestamp and signal in wire order, padded with a byte that is not an escape, as
    // one word in memory order.
    uint64_t w0;
    if constexpr (std::endian::native == std::endian::little)
        w0 = __builtin_bswap64(timestamp << 16) | static_cast<uint64_t>(signal) << 48;
    else
        w0 = timestamp << 16 | static_cast<uint64_t>(signal) << 8;
    uint8_t head[8];
    memcpy(head, &w0, 8);
    // Most frames hold no 0x1A at all: test them a word at a time and copy them whole.
    uint64_t w1 = 0, w2 = 0;
    if (length >= 8) {
        memcpy(&w1, bytes, 8);
        memcpy(&w2, bytes + length - 8, 8);
    } else {
        for (int i = 0; i < length; ++i) w1 = w1 << 8 | bytes[i];  // the rest of w1 and w2 stay 0
    }
    if (!beast_anyEscape8(w0) && !beast_anyEscape8(w1) && !beast_anyEscape8(w2)) {
        memcpy(p, head, 7);
        switch (length) {  // a copy of a known size needs no library call
        case 14: memcpy(p + 7, bytes, 14); break;
        case 7: memcpy(p + 7, bytes, 7); break;
        default: memcpy(p + 7, bytes, 2); break;
        }
        return p + 7 + length;
    }
    auto put = [&p](uint8_t b) {
        *p++ = static_cast<char>(b);
        if (b == BEAST_ESCAPE) *p++ = static_cast<char>(BEAST_ESCAPE);
    };
    for (int i = 0; i < 7; ++i) put(head[i]);
    for (int i = 0; i < length; ++i) put(bytes[i]);
    return p;
}
