// libFuzzer entry: arbitrary bytes as the ASTERIX item table file, then one
// record with every built-in item encoded against whatever table loaded.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "outputs/asterix.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Cat021Spec spec;
    if (!cat021_loadSpecText(reinterpret_cast<const char*>(data), size, spec)) return 0;
    Cat021Values v;
    v.has_address = v.has_callsign = v.has_alt_geom = v.has_alt_baro = true;
    v.has_position = v.has_mag_heading = v.has_tas = true;
    v.address = 0x406B90;
    snprintf(v.callsign, sizeof v.callsign, "%s", "ABC123  ");
    v.alt_geom = 35400;
    v.alt_baro = 35000;
    v.lat = -33.9;
    v.lon = 151.2;
    v.mag_heading = 359.9f;
    v.tas = 460;
    AsterixSettings s;
    s.send_sid = 1;
    const Cat021Record r = asterix_buildRecord(v, s, spec);
    const std::vector<uint8_t> d = cat021_datagram(r, spec);
    // The datagram always says its own length, and never exceeds what the FSPEC can hold.
    if (d.size() < 3 || d[0] != 21 || static_cast<size_t>(d[1] << 8 | d[2]) != d.size()) __builtin_trap();
    if (d.size() > 3 + kCat021FspecBytes + 9 * kCat021MaxItemLength) __builtin_trap();
    return 0;
}
