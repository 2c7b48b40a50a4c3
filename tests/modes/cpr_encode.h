// CPR encoding by the published rules, so tests can make reports of known positions.
#pragma once

#include <cmath>

#include "modes/cpr.h"

namespace cprtest {

struct Cpr {
    int lat;
    int lon;
};

inline double modPos(double a, double b) {
    double r = std::fmod(a, b);
    return r < 0 ? r + b : r;
}

// odd = 1 for the odd grid; span 360 for airborne, 90 for surface reports.
inline Cpr encode(double lat, double lon, int odd, double span) {
    const double dlat = span / (60 - odd);
    const double yz = std::floor(131072 * modPos(lat, dlat) / dlat + 0.5);
    const double rlat = dlat * (yz / 131072 + std::floor(lat / dlat));
    const int nl = cprNL(rlat) - odd;
    const double dlon = nl > 0 ? span / nl : span;
    const double xz = std::floor(131072 * modPos(lon, dlon) / dlon + 0.5);
    return {static_cast<int>(modPos(yz, 131072)), static_cast<int>(modPos(xz, 131072))};
}

}  // namespace cprtest
