// Builds intact DF17 extended squitters (parity included) for tests and benchmarks:
// airborne positions from a latitude/longitude, and airborne velocities.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "cpr_encode.h"
#include "modes/crc.h"

namespace esbuild {

inline void setParity(uint8_t msg[14]) {
    msg[11] = msg[12] = msg[13] = 0;
    const uint32_t crc = modesChecksum(msg, 112);
    msg[11] = static_cast<uint8_t>(crc >> 16);
    msg[12] = static_cast<uint8_t>(crc >> 8);
    msg[13] = static_cast<uint8_t>(crc);
}

inline void header(uint8_t msg[14], uint32_t addr) {
    msg[0] = 0x8D;  // DF17, CA 5 (airborne)
    msg[1] = static_cast<uint8_t>(addr >> 16);
    msg[2] = static_cast<uint8_t>(addr >> 8);
    msg[3] = static_cast<uint8_t>(addr);
}

// Airborne position, type code 11, barometric altitude in feet (25-ft steps).
inline void airbornePosition(uint8_t msg[14], uint32_t addr, double lat, double lon, int odd, int alt_ft) {
    header(msg, addr);
    const cprtest::Cpr c = cprtest::encode(lat, lon, odd, 360);
    const unsigned n = static_cast<unsigned>((alt_ft + 1000) / 25);
    const unsigned alt12 = ((n & 0x7F0) << 1) | 0x10 | (n & 0xF);
    uint64_t me = 0;
    me |= uint64_t{11} << 51;                    // type code
    me |= uint64_t{alt12 & 0xFFF} << 36;         // altitude
    me |= uint64_t(odd ? 1 : 0) << 34;           // F
    me |= uint64_t(c.lat & 0x1FFFF) << 17;
    me |= uint64_t(c.lon & 0x1FFFF);
    for (int i = 0; i < 7; ++i) msg[4 + i] = static_cast<uint8_t>(me >> (48 - 8 * i));
    setParity(msg);
}

// Airborne velocity over ground (subtype 1): east and north components in knots.
inline void airborneVelocity(uint8_t msg[14], uint32_t addr, int east_kt, int north_kt) {
    header(msg, addr);
    uint64_t me = 0;
    me |= uint64_t{19} << 51;
    me |= uint64_t{1} << 48;  // subtype 1
    const unsigned ew_dir = east_kt < 0 ? 1 : 0;
    const unsigned ew = static_cast<unsigned>((east_kt < 0 ? -east_kt : east_kt) + 1);
    const unsigned ns_dir = north_kt < 0 ? 1 : 0;
    const unsigned ns = static_cast<unsigned>((north_kt < 0 ? -north_kt : north_kt) + 1);
    me |= uint64_t{ew_dir} << 42;
    me |= uint64_t{ew & 0x3FF} << 32;
    me |= uint64_t{ns_dir} << 31;
    me |= uint64_t{ns & 0x3FF} << 21;
    for (int i = 0; i < 7; ++i) msg[4 + i] = static_cast<uint8_t>(me >> (48 - 8 * i));
    setParity(msg);
}

inline std::string hex(const uint8_t msg[14]) {
    char buf[29];
    for (int i = 0; i < 14; ++i) std::snprintf(buf + 2 * i, 3, "%02X", msg[i]);
    return std::string(buf, 28);
}

}  // namespace esbuild
