// Builds intact DF17 extended squitters (parity included) for tests and benchmarks:
// airborne positions from a latitude/longitude, and airborne velocities. The frame,
// parity and position payload come from the simulator's encoders.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "sim_encode.h"

namespace esbuild {

// Airborne position, type code 11, barometric altitude in feet (25-ft steps).
inline void airbornePosition(uint8_t msg[14], uint32_t addr, double lat, double lon, int odd, int alt_ft) {
    uint8_t me[7];
    sim::meAirbornePosition(me, 11, 0, alt_ft, odd != 0, sim::cprEncode(lat, lon, odd != 0, false));
    sim::frameExtendedSquitter(msg, 17, 5, addr, me);  // CA 5: airborne
}

// Airborne velocity over ground (subtype 1): east and north components in knots,
// every other field (vertical rate, altitude difference) left as "not available".
inline void airborneVelocity(uint8_t msg[14], uint32_t addr, int east_kt, int north_kt) {
    uint8_t me[7] = {};
    sim::putBits(me, 1, 5, 19);
    sim::putBits(me, 6, 8, 1);  // subtype 1
    sim::putBits(me, 14, 14, east_kt < 0 ? 1 : 0);
    sim::putBits(me, 15, 24, static_cast<unsigned>((east_kt < 0 ? -east_kt : east_kt) + 1));
    sim::putBits(me, 25, 25, north_kt < 0 ? 1 : 0);
    sim::putBits(me, 26, 35, static_cast<unsigned>((north_kt < 0 ? -north_kt : north_kt) + 1));
    sim::frameExtendedSquitter(msg, 17, 5, addr, me);
}

inline std::string hex(const uint8_t msg[14]) {
    char buf[29];
    for (int i = 0; i < 14; ++i) std::snprintf(buf + 2 * i, 3, "%02X", msg[i]);
    return std::string(buf, 28);
}

}  // namespace esbuild
