// The Beast wire form of one message: 0x1A, the type ('1' Mode A/C, '2' short, '3'
// long), six timestamp bytes (12 MHz clock, most significant first), the signal byte
// and the message, with every 0x1A after the type doubled. Header-only so that the
// output formatter and the helper programs write frames with the same code.
#pragma once

#include <cstdint>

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

// Writes the frame at out (room for BEAST_MAX_FRAME bytes) and returns the position
// behind it; writes nothing and returns out for a length other than 2, 7 or 14.
inline char* beast_encodeFrame(char* out, uint64_t timestamp, uint8_t signal, const uint8_t* bytes, int length) {
    const char type = beast_frameType(length);
    if (!type) return out;
    char* p = out;
    *p++ = static_cast<char>(BEAST_ESCAPE);
    *p++ = type;
    auto put = [&p](uint8_t b) {
        *p++ = static_cast<char>(b);
        if (b == BEAST_ESCAPE) *p++ = static_cast<char>(BEAST_ESCAPE);
    };
    for (int i = 5; i >= 0; --i) put(static_cast<uint8_t>(timestamp >> (8 * i)));
    put(signal);
    for (int i = 0; i < length; ++i) put(bytes[i]);
    return p;
}
