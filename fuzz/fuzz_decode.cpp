// The message decoder on arbitrary frames: scoring, repair, every downlink format, the
// verbose dump. Input: byte 0 sets the received length (bare, 56 or 112 bits), a preset
// score, dump_fix and fix_errors; then frames of 14 bytes, each decoded in turn (so the
// address filter learns from earlier ones).
#include <cstdio>

#include "fuzz_util.h"
#include "modes/addr_filter.h"
#include "modes/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FILE* sink = [] {
        modesInit();
        return std::fopen("/dev/null", "w");
    }();
    fuzzutil::Reader in(data, size);
    const uint8_t flags = in.byte();
    const uint8_t preset = in.byte();
    static const int kBits[4] = {0, 56, 112, 56};
    const int bits = kBits[flags & 3];
    ModesSettings& ms = modesSettings();
    ms = ModesSettings{};
    ms.dump_fix = (flags >> 3) & 3;
    ms.fix_errors = (flags >> 5) & 1 ? 0 : 1;
    addressFilterInit();
    while (!in.empty()) {
        uint8_t frame[14];
        in.bytes(frame, sizeof frame);
        if (bits == 56)
            for (int i = 7; i < 14; ++i) frame[i] = 0;
        ModesMessage mm;
        mm.remote = 1;
        if (flags & 4) mm.score = preset;
        (void)modesScoreMessage(frame, bits);
        if (modesDecodeMessage(&mm, frame, bits) == 0) {
            const int expect = bits ? bits : modesMessageLength(mm.msgtype);
            if (mm.msgbits != expect) __builtin_trap();
            if (sink) modesDisplayMessage(&mm, sink);
        }
    }
    return 0;
}
