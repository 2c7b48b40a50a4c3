// The tracker over message sequences, on message time: frames go through the decoder
// into the tracker, with time steps, Mode A/C replies, position reports relative to a
// station, and floods of distinct addresses against a small max_aircraft. After each
// input the newest-first list must agree with the index and stay within the bound.
// Arbitrary frames almost never pass the parity check, so most records build intact
// extended squitters from their operands (the encoders of the traffic simulator): CPR
// position pairs, single positions for local decoding, velocities, identifications and
// status messages, all for a few addresses so that one aircraft sees many of them.
// Input: byte 0 sets max_aircraft (1..256), byte 1 whether the station position is
// known; then records, each an op byte followed by its operands:
//   op % 8 == 0: a 14-byte frame (received as 56 bits when op & 8, else 112)
//   op % 8 == 1: advance the clock by the next byte times 500 ms, run the housekeeping
//   op % 8 == 2: flood: 2-byte count, 3-byte base address, DF11 replies (4096 per input
//                at most: enough to fill the address filter's table)
//   op % 8 == 3: a Mode A/C reply, 2 bytes
//   op % 8 == 4: an airborne position pair (see position() for the operands)
//   op % 8 == 5: a surface position pair
//   op % 8 == 6: one airborne or surface position of either parity
//   op % 8 == 7: another squitter: velocity, identification, operational status,
//                target state, emergency status, or a DF18 non-transponder position
#include <cmath>
#include <cstring>

#include "fuzz_util.h"
#include "log/log.h"
#include "modes/addr_filter.h"
#include "modes/crc.h"
#include "modes/decode.h"
#include "modes/mode_ac.h"
#include "modes/track.h"
#include "modes/track_periodic.h"
#include "sim_encode.h"

namespace {

uint64_t g_now;
constexpr double kStationLat = 51.5;
constexpr double kStationLon = -0.1;

void use(ModesMessage& mm) {
    mm.remote = 1;
    mm.sys_timestamp = g_now;
    modesUseMessage(&mm);
}

void frame(const uint8_t* f, int bits) {
    ModesMessage mm;
    mm.sys_timestamp = g_now;
    mm.remote = 1;
    if (modesDecodeMessage(&mm, f, bits) == 0) use(mm);
}

// One of eight addresses, so the records of an input meet the same aircraft.
uint32_t address(uint8_t b) { return 0x400000u + (b & 7u) * 0x111u; }

// A position: near the station (within about 3 degrees) for most inputs, anywhere on
// the globe when the top bit of the selector is set, so zone edges and poles come up.
void place(fuzzutil::Reader& in, uint8_t sel, double* lat, double* lon) {
    const double a = in.u16() / 65535.0, b = in.u16() / 65535.0;
    if (sel & 0x80) {
        *lat = -90.0 + 180.0 * a;
        *lon = -180.0 + 360.0 * b;
    } else {
        *lat = kStationLat - 3.0 + 6.0 * a;
        *lon = kStationLon - 3.0 + 6.0 * b;
    }
}

void squitter(uint8_t df, uint32_t addr, const uint8_t me[7]) {
    uint8_t f[14];
    sim::frameExtendedSquitter(f, df, df == 18 ? 0 : 5, addr, me);
    frame(f, 112);
}

void positionMe(uint8_t me[7], bool surface, bool odd, double lat, double lon, int alt, uint8_t extra) {
    const sim::CprFraction cpr = sim::cprEncode(lat, lon, odd, surface);
    if (surface)
        sim::meSurfacePosition(me, 5 + (extra & 3), (extra >> 2) * 2.0, (extra & 0x40) != 0, (extra >> 1) * 2.8, odd, cpr);
    else
        sim::meAirbornePosition(me, (extra & 0x20) ? 20 + (extra & 1) : 9 + (extra & 7), extra >> 7, alt, odd, cpr);
}

// Operands: selector (address, globe-wide, parity order), 4 bytes of position, 1 byte
// of movement (the second report is that far away), 1 byte of altitude, 1 of extras,
// 1 of time between the two (0..2.55 s, beyond 10 s when the selector says so).
void positionPair(fuzzutil::Reader& in, bool surface) {
    const uint8_t sel = in.byte();
    double lat, lon;
    place(in, sel, &lat, &lon);
    const int8_t move = static_cast<int8_t>(in.byte());
    const int alt = surface ? 0 : -1000 + in.byte() * 200;
    const uint8_t extra = in.byte();
    const unsigned gap = in.byte() * 10u + ((sel & 0x40) ? 10000u : 0u);
    const bool oddFirst = (sel & 0x08) != 0;
    const uint32_t addr = address(sel);
    const uint8_t df = (sel & 0x10) ? 18 : 17;
    uint8_t me[7];
    positionMe(me, surface, oddFirst, lat, lon, alt, extra);
    squitter(df, addr, me);
    g_now += gap;
    positionMe(me, surface, !oddFirst, lat + move * 1e-4, lon + move * 1e-4, alt, extra);
    squitter(df, addr, me);
}

void onePosition(fuzzutil::Reader& in) {
    const uint8_t sel = in.byte();
    double lat, lon;
    place(in, sel, &lat, &lon);
    const int alt = -1000 + in.byte() * 200;
    const uint8_t extra = in.byte();
    uint8_t me[7];
    positionMe(me, (sel & 0x20) != 0, (sel & 0x08) != 0, lat, lon, alt, extra);
    squitter((sel & 0x10) ? 18 : 17, address(sel), me);
}

void otherSquitter(fuzzutil::Reader& in) {
    const uint8_t sel = in.byte();
    const uint8_t a = in.byte(), b = in.byte(), c = in.byte();
    uint8_t me[7] = {};
    switch ((sel >> 3) % 6) {
    case 0:
        sim::meVelocity(me, static_cast<int8_t>(a) * 4.0, static_cast<int8_t>(b) * 4.0, static_cast<int8_t>(c) * 64.0,
                        static_cast<int8_t>(a ^ c) * 25, b & 3);
        break;
    case 1: {
        char cs[9];
        for (int i = 0; i < 8; ++i) cs[i] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 "[(a + b * i + c * i * i) % 37];
        cs[8] = 0;
        sim::meIdentification(me, c & 7, cs);
        break;
    }
    case 2: {
        sim::OpStatus s;
        s.version = a % 3;
        s.surface = b & 1;
        s.nicA = b & 2;
        s.nacp = c & 15;
        s.sil = (c >> 4) & 3;
        s.gva = (b >> 2) & 3;
        s.sda = (b >> 4) & 3;
        s.nicBaro = b & 0x40;
        s.lengthWidth = a >> 4;
        s.nacv = (c >> 6);
        sim::meOperationalStatus(me, s);
        break;
    }
    case 3: {
        sim::TargetState t;
        t.version = 1 + (a & 1);
        t.selectedAltFeet = b * 200;
        t.fms = a & 2;
        t.qnh = (a & 4) ? 0 : 950 + c * 0.5;
        t.headingDeg = c * 1.4;
        t.headingValid = a & 8;
        t.autopilot = a & 16;
        t.vnav = a & 32;
        t.lnav = a & 64;
        sim::meTargetState(me, t);
        break;
    }
    case 4: sim::meEmergencyStatus(me, a & 7, (b << 8 | c) & 0x7777); break;
    default:
        // Any other payload in an intact frame: reserved type codes and subtypes.
        me[0] = a;
        me[1] = b;
        me[2] = c;
        me[3] = static_cast<uint8_t>(a ^ b);
        me[4] = static_cast<uint8_t>(b ^ c);
        me[5] = static_cast<uint8_t>(a + c);
        me[6] = sel;
        break;
    }
    squitter((sel & 0x80) ? 18 : 17, address(sel), me);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool init = [] {
        modesInit();
        log_setDisabled(1);  // the table-full reports
        return true;
    }();
    (void)init;
    fuzzutil::Reader in(data, size);
    ModesSettings& ms = modesSettings();
    ms = ModesSettings{};
    ms.max_aircraft = 1 + in.byte();
    if (in.byte() & 1) {
        ms.station_lat = kStationLat;
        ms.station_lon = kStationLon;
        ms.station_valid = 1;
    }
    track_clear();
    addressFilterInit();
    g_now = 1700000000000ULL;
    addressFilterExpire(g_now);

    unsigned floodBudget = 4096;  // distinct addresses per input, to keep inputs quick
    while (!in.empty()) {
        const uint8_t op = in.byte();
        switch (op % 8) {
        case 0: {
            uint8_t f[14];
            const int bits = (op & 8) ? 56 : 112;
            in.bytes(f, bits / 8);
            frame(f, bits);
            break;
        }
        case 1:
            g_now += static_cast<uint64_t>(in.byte()) * 500;
            addressFilterExpire(g_now);
            trackPeriodicWork(g_now);
            break;
        case 2: {
            unsigned count = in.u16() & 0x1FFF;
            if (count > floodBudget) count = floodBudget;
            floodBudget -= count;
            const uint32_t base = in.u24();
            for (unsigned i = 0; i < count; ++i) {
                const uint32_t a = (base + i) & 0xFFFFFF;
                uint8_t f[14] = {0x5D, static_cast<uint8_t>(a >> 16), static_cast<uint8_t>(a >> 8),
                                 static_cast<uint8_t>(a)};
                const uint32_t p = modesChecksum(f, 56);
                f[4] = static_cast<uint8_t>(p >> 16);
                f[5] = static_cast<uint8_t>(p >> 8);
                f[6] = static_cast<uint8_t>(p);
                frame(f, 56);
                if (i % 2000 == 1999) {
                    g_now += 100;
                    addressFilterExpire(g_now);
                    trackPeriodicWork(g_now);
                }
            }
            break;
        }
        case 3: {
            ModesMessage mm;
            modesDecodeModeA(&mm, static_cast<uint16_t>(in.u16()));
            use(mm);
            break;
        }
        case 4: positionPair(in, false); break;
        case 5: positionPair(in, true); break;
        case 6: onePosition(in); break;
        default: otherSquitter(in); break;
        }
        g_now += 50;  // messages never share a millisecond
    }

    size_t walked = 0;
    track_forEach([&](const Aircraft& a) {
        if (track_find(a.addr) != &a) __builtin_trap();
        if (a.position_valid.source != DS_INVALID && (!std::isfinite(a.lat) || !std::isfinite(a.lon) || std::fabs(a.lat) > 90 ||
                              std::fabs(a.lon) > 180))
            __builtin_trap();
        ++walked;
    });
    if (walked != track_count() || walked > static_cast<size_t>(ms.max_aircraft)) __builtin_trap();
    return 0;
}
