// Beast and raw input as a socket delivers it: the stream is cut into chunks of random
// size and handled exactly as the client reader does (buffer of NET_CLIENT_BUFFER bytes,
// framing by net_cutFrames, the real Beast, raw and external-line handlers, then the
// decoder and the tracker).
// Input: byte 0 picks the path (Beast, raw, external/serial line), byte 1 seeds the
// chunk sizes, byte 2 sets max_aircraft (1..256); the rest is the stream.
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "log/log.h"
#include "modes/addr_filter.h"
#include "modes/decode.h"
#include "modes/track.h"
#include "net/net_input.h"
#include "net/net_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool init = [] {
        modesInit();
        log_setDisabled(1);  // the table-full reports
        return true;
    }();
    (void)init;
    fuzzutil::Reader in(data, size);
    const uint8_t path = in.byte() % 3;
    fuzzutil::Chunks chunks(in.byte());
    ModesSettings& ms = modesSettings();
    ms = ModesSettings{};
    ms.max_aircraft = 1 + in.byte();
    track_clear();
    addressFilterInit();

    NetReadMode mode = path == 0 ? READ_BEAST : READ_LINES;
    NetReadHandler handler = path == 0 ? net_handleBeastFrame : path == 1 ? net_handleRawLine : net_handleExternalLine;
    const std::string sep = path == 0 ? std::string() : std::string("\n");

    NetClient c;
    c.buflen = 0;
    while (!in.empty()) {
        int left = NET_CLIENT_BUFFER - c.buflen - 1;
        if (left <= 0) {  // as the reader does: a buffer full of non-frames starts afresh
            c.buflen = 0;
            left = NET_CLIENT_BUFFER;
        }
        size_t n = chunks.next(static_cast<size_t>(left));
        if (n > in.left()) n = in.left();
        std::memcpy(c.buf + c.buflen, in.pos(), n);
        in.skip(n);
        c.buflen += static_cast<int>(n);
        bool close = false;
        size_t used = net_cutFrames(mode, sep, c.buf, static_cast<size_t>(c.buflen),
                                    [&](char* frame) { return handler(&c, frame); }, &close);
        if (close) break;
        if (used == 0) continue;
        size_t rest = static_cast<size_t>(c.buflen) - used;
        std::memmove(c.buf, c.buf + used, rest);
        c.buflen = static_cast<int>(rest);
    }
    if (track_count() > static_cast<size_t>(ms.max_aircraft)) __builtin_trap();
    return 0;
}
