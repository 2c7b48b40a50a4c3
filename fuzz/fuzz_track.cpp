// The tracker over message sequences, on message time: frames go through the decoder
// into the tracker, with time steps, Mode A/C replies, position reports relative to a
// station, and floods of distinct addresses against a small max_aircraft. After each
// input the newest-first list must agree with the index and stay within the bound.
// Input: byte 0 sets max_aircraft (1..256), byte 1 whether the station position is
// known; then records, each an op byte followed by its operands:
//   op % 4 == 0: a 14-byte frame (received as 56 bits when op & 4, else 112)
//   op % 4 == 1: advance the clock by the next byte times 500 ms, run the housekeeping
//   op % 4 == 2: flood: 2-byte count, 3-byte base address, DF11 replies (4096 per input
//                at most: enough to fill the address filter's table)
//   op % 4 == 3: a Mode A/C reply, 2 bytes
#include "fuzz_util.h"
#include "log/log.h"
#include "modes/addr_filter.h"
#include "modes/crc.h"
#include "modes/decode.h"
#include "modes/mode_ac.h"
#include "modes/track.h"
#include "modes/track_periodic.h"

namespace {

uint64_t g_now;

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
        ms.station_lat = 51.5;
        ms.station_lon = -0.1;
        ms.station_valid = 1;
    }
    track_clear();
    addressFilterInit();
    g_now = 1700000000000ULL;
    addressFilterExpire(g_now);

    unsigned floodBudget = 4096;  // distinct addresses per input, to keep inputs quick
    while (!in.empty()) {
        const uint8_t op = in.byte();
        switch (op % 4) {
        case 0: {
            uint8_t f[14];
            const int bits = (op & 4) ? 56 : 112;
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
        default: {
            ModesMessage mm;
            modesDecodeModeA(&mm, static_cast<uint16_t>(in.u16()));
            use(mm);
            break;
        }
        }
    }

    size_t walked = 0;
    track_forEach([&](const Aircraft& a) {
        if (track_find(a.addr) != &a) __builtin_trap();
        ++walked;
    });
    if (walked != track_count() || walked > static_cast<size_t>(ms.max_aircraft)) __builtin_trap();
    return 0;
}
