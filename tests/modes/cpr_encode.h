// CPR encoding for tests, so they can make reports of known positions. Built on the
// simulator's encoder, whose zone count comes from the closed form rather than the
// decoder's table: the decoder's own tables never produce its test input.
#pragma once

#include "sim_encode.h"

namespace cprtest {

struct Cpr {
    int lat;
    int lon;
};

// odd = 1 for the odd grid; span 360 for airborne, 90 for surface reports.
inline Cpr encode(double lat, double lon, int odd, double span) {
    const sim::CprFraction f = sim::cprEncode(lat, lon, odd != 0, span == 90);
    return {static_cast<int>(f.lat), static_cast<int>(f.lon)};
}

}  // namespace cprtest
