#include "net/net_input.h"
#include "log/log.h"

#include <bit>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "modes/decode.h"
#include "modes/mode_ac.h"
#include "modes/modes_message.h"
#include "modes/stats.h"
#include "modes/track.h"
#include "net/beast_frame.h"
#include "net/net_io.h"
#include "net/net_sock.h"
#include "util/net_util.h"

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Within one read (net_inputBatchBegin/End) the statistics lock is taken at the first
// frame that needs it and held to the end of the read, a kilobyte of frames at most:
// one lock per read instead of one per message.
thread_local bool t_batching = false;
thread_local std::unique_lock<std::mutex> t_batchLock;

// Holds the statistics lock for the caller: the read's, or `own` outside a read.
void lockStats(std::unique_lock<std::mutex>& own) {
    if (!t_batching)
        own = statsLock();
    else if (!t_batchLock.owns_lock())
        t_batchLock = statsLock();
}

// Hands one received frame to the decoder and the tracker, counting the outcome.
// msg holds the len bytes received, zero-padded to MODES_LONG_MSG_BYTES: the decoder
// reads it in place. The serial reader decodes on its own thread while the main thread
// may decode its listening inputs and ages the address filter: the statistics lock
// covers the counters and the filter for the whole message. Inlined into the frame
// handlers: a call of its own per frame cost more than its body.
[[gnu::always_inline]] inline void decodeAndUse(ModesMessage* mm, const uint8_t* msg, int len) {
    std::unique_lock<std::mutex> lock;
    if (!t_batching || !t_batchLock.owns_lock()) lockStats(lock);
    ReceiverStats& st = stats_current();
    if (len == 2) {
        st.remote_received_modeac++;
        modesDecodeModeA(mm, static_cast<uint16_t>(msg[0] << 8 | msg[1]));
        modesUseMessage(mm);
        return;
    }
    st.remote_received_modes++;
    int r = modesDecodeMessage(mm, msg, len * 8);
    if (r < 0) {
        if (r == -1)
            st.remote_rejected_bad++;
        else
            st.remote_rejected_unknown_icao++;
        return;
    }
    if (mm->correctedbits >= 0 && mm->correctedbits < 3) st.remote_accepted[mm->correctedbits]++;
    modesUseMessage(mm);
}

// Reads n hex digits at p into *v; false at the first non-digit.
bool readHex(const char* p, int n, uint64_t* v) {
    // Collected in a local, so *v keeps its old value when a digit is bad. Stopping at the first
    // non-digit also keeps the scan from passing the terminating NUL.
    uint64_t x = 0;
    for (int i = 0; i < n; ++i) {
        int d = hexDigit(p[i]);
        if (d < 0) return false;
        x = x << 4 | static_cast<uint64_t>(d);
    }
    *v = x;
    return true;
}

// Assembles the bits least significant byte first, whatever the host's byte order: 00 00 80 3f
// gives 0x3f800000, which is 1.0.
float leFloat(const uint8_t* b) {
    uint32_t v = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
                 static_cast<uint32_t>(b[3]) << 24;
    float f;
    memcpy(&f, &v, sizeof f);
    return f;
}

void handlePositionReport(const uint8_t* p) {
    uint8_t payload[21];
    for (int i = 0; i < 21; ++i) {
        payload[i] = *p++;
        if (payload[i] == 0x1a) ++p;
    }
    float lat = leFloat(payload + 4), lon = leFloat(payload + 8), alt = leFloat(payload + 12);
    if (!std::isfinite(lat) || !std::isfinite(lon) || !std::isfinite(alt)) return;
    if (lat < -90 || lat > 90 || lon < -180 || lon > 180) return;
    std::unique_lock<std::mutex> lock;
    lockStats(lock);  // the decoder reads the position, perhaps on the serial thread
    ModesSettings& ms = modesSettings();
    // A configured or earlier-reported position is never replaced.
    if (ms.station_valid) return;
    ms.station_lat = lat;
    ms.station_lon = lon;
    ms.station_valid = 1;
}

// Shared by both line handlers; keepTimestamps selects the raw-input behaviour.
int handleLine(char* line, bool keepTimestamps) {
    size_t n = strlen(line);
    while (n > 0 && isspace(static_cast<unsigned char>(line[n - 1]))) line[--n] = '\0';
    char* p = line;
    while (*p && isspace(static_cast<unsigned char>(*p))) {
        ++p;
        --n;
    }
    if (n == 0 || p[n - 1] != ';') return 0;

    ModesMessage mm;
    const char* digits;
    size_t count;
    switch (p[0]) {
    case '<': {
        if (n < 18) return 0;
        if (keepTimestamps) {
            uint64_t ts, sig;
            if (!readHex(p + 1, 12, &ts) || !readHex(p + 13, 2, &sig)) return 0;
            mm.timestamp = ts;
            double s = static_cast<double>(sig) / 255.0;
            mm.signal_level = s * s;
        } else {
            // External sources: the signal digits are taken as they come.
            int s = hexDigit(p[13]) * 16 | hexDigit(p[14]);
            double l = s / 255.0;
            mm.signal_level = l * l;
        }
        digits = p + 15;
        count = n - 16;
        break;
    }
    case '@':
    case '%': {
        if (n < 16) return 0;
        if (keepTimestamps && !readHex(p + 1, 12, &mm.timestamp)) return 0;
        digits = p + 13;
        count = n - 14;
        break;
    }
    case '*':
    case ':':
        if (n < 4) return 0;
        digits = p + 1;
        count = n - 2;
        break;
    default:
        return 0;
    }
    if (count != 28 && count != 14 && !(count == 4 && modesSettings().dump_mode_ac)) return 0;
    uint8_t bytes[MODES_LONG_MSG_BYTES] = {};
    for (size_t i = 0; i < count / 2; ++i) {
        int hi = hexDigit(digits[2 * i]), lo = hexDigit(digits[2 * i + 1]);
        if (hi < 0 || lo < 0) return 0;
        bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    mm.sys_timestamp = net_receivedMs();
    mm.remote = 1;
    decodeAndUse(&mm, bytes, static_cast<int>(count / 2));
    return 0;
}

}  // namespace

void net_inputBatchBegin() { t_batching = true; }

void net_inputBatchEnd() {
    t_batching = false;
    if (t_batchLock.owns_lock()) t_batchLock.unlock();
}

int net_handleBeastFrame(NetClient*, char* frame) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(frame);
    int len;
    switch (p[0]) {
    case '1':
        if (!modesSettings().dump_mode_ac) return 0;
        len = 2;
        break;
    case '2': len = 7; break;
    case '3': len = 14; break;
    case '5':
        handlePositionReport(p + 1);
        return 0;
    default:
        return 0;
    }
    ++p;
    auto next = [&p]() {
        uint8_t b = *p++;
        if (b == 0x1a) ++p;  // its duplicate
        return b;
    };
    ModesMessage mm;
    mm.remote = 1;
    uint8_t head[8] = {};                        // timestamp and signal, a word to read at once
    uint8_t bytes[MODES_LONG_MSG_BYTES] = {};  // the message, zero-padded as the decoder reads it
    // Nothing doubled (the cutter may have seen so already): the bytes as they stand.
    if (frame == net_plainBeastFrame() || !beast_anyEscape(p, static_cast<size_t>(7 + len))) {
        memcpy(head, p, 7);
        // Lengths the compiler knows: plain moves instead of a call per frame.
        if (len == 14)
            memcpy(bytes, p + 7, 14);
        else if (len == 7)
            memcpy(bytes, p + 7, 7);
        else
            memcpy(bytes, p + 7, 2);
    } else {
        for (int i = 0; i < 7; ++i) head[i] = next();
        for (int i = 0; i < len; ++i) bytes[i] = next();
    }
    uint64_t w;
    memcpy(&w, head, 8);
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    mm.timestamp = w >> 16;  // six bytes, most significant first
    mm.sys_timestamp = net_receivedMs();
    const double s = head[6] / 255.0;
    mm.signal_level = s * s;
    decodeAndUse(&mm, bytes, len);
    return 0;
}

int net_handleRawLine(NetClient*, char* line) { return handleLine(line, true); }

int net_handleExternalLine(NetClient*, char* line) { return handleLine(line, false); }

void net_sendBeastSettings(NetClient* client, const char* letters) {
    size_t n = strlen(letters);
    std::string buf;
    try {
        buf.reserve(3 * n);
    } catch (...) {
        log_console(LogPriority::Err, "Out of memory sending beast settings string\n");
        exit(1);
    }
    for (size_t i = 0; i < n; ++i) {
        buf.push_back(0x1a);
        buf.push_back('1');
        buf.push_back(letters[i]);
    }
    std::lock_guard<std::recursive_mutex> lk(net_lock());
    if (client && client->fd >= 0) (void)sock_writeAll(client->fd, buf.data(), buf.size());
}
