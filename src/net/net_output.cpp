#include "net/net_output.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "modes/modes_message.h"
#include "modes/track.h"
#include "net/beast_frame.h"
#include "net/net_io.h"
#include "util/net_util.h"
#include "state/text_put.h"

namespace {

const char kHex[] = "0123456789ABCDEF";

// Both hex digits of every byte value, so a byte is one two-byte copy.
const struct HexPairs {
    char text[512];
    HexPairs() {
        for (int b = 0; b < 256; ++b) {
            text[2 * b] = kHex[b >> 4];
            text[2 * b + 1] = kHex[b & 15];
        }
    }
} kHexPairs;


char* putHexByte(char* p, uint8_t b) {
    memcpy(p, kHexPairs.text + 2 * b, 2);
    return p + 2;
}

// The four writers are members of the net layer's one state and keep their addresses
// for the life of the process: taken once here rather than through a call per message.
// So are the lock and the two settings every message reads.
struct OutputWriters {
    NetWriter* raw;
    NetWriter* sbs;
    NetWriter* cooked;
    NetWriter* verbatim;
    NetOutputShared shared;
};
const OutputWriters& writers() {
    static const OutputWriters w{net_rawWriter(), net_sbsWriter(), net_beastCookedWriter(), net_beastVerbatimWriter(),
                                 net_outputShared()};
    return w;
}

// The hex digits of N bytes, a two-byte copy each, with no loop left.
template <int N>
inline char* putHexBytes(char* p, const uint8_t* b) {
#pragma GCC unroll 16
    for (int i = 0; i < N; ++i) p = putHexByte(p, b[i]);
    return p;
}

// net_reserveWriteLocked and net_commitWriteLocked with their usual case inline: a
// call into the net layer per writer and message was a fifth of the writers' cost. A
// reservation of up to kRoomAlways bytes never flushes on its own, since a commit
// flushes from NET_FLUSH_SIZE on, so asking for more room than a line needs changes
// nothing on the wire.
constexpr int kRoomAlways = NET_WRITER_SIZE - NET_FLUSH_SIZE;
static_assert(kRoomAlways >= 256, "the BaseStation line reserves 256 bytes");

inline char* reserve(NetWriter* w, int n) {
    if (w->service && w->service->connections && w->data && w->dataUsed + n < NET_WRITER_SIZE)
        return w->data.get() + w->dataUsed;
    return net_reserveWriteLocked(w, n);
}

inline void commit(NetWriter* w, char* end) {
    w->dataUsed = static_cast<int>(end - w->data.get());
    if (w->dataUsed >= NET_FLUSH_SIZE) net_flushWriter(w);
}

// Caller holds the net lock.
void writeExact(NetWriter* w, const char* bytes, int n) {
    char* p = net_reserveWriteLocked(w, n);
    if (!p) return;
    memcpy(p, bytes, static_cast<size_t>(n));
    net_commitWriteLocked(w, p + n);
}

// Lowercase pairs, for the squawk.
const struct LowerHexPairs {
    char text[512];
    LowerHexPairs() {
        for (int b = 0; b < 256; ++b) {
            text[2 * b] = "0123456789abcdef"[b >> 4];
            text[2 * b + 1] = "0123456789abcdef"[b & 15];
        }
    }
} kLowerHexPairs;

// Decimal digits of u (at least 1).
inline int decimalLength(unsigned long long u) {
    int n = 1;
    for (;;) {
        if (u < 10) return n;
        if (u < 100) return n + 1;
        if (u < 1000) return n + 2;
        if (u < 10000) return n + 3;
        u /= 10000;
        n += 4;
    }
}

// Appends text to a line being formatted; the BaseStation line is built from these
// rather than printf, which is most of the cost of a busy output. Checked, nothing is
// stored from end on (the position still counts the whole text, so p >= end after the
// fact says it did not fit). Unchecked, the caller has made room for the longest text
// the line can hold, and nothing is tested per character.
template <bool Checked>
struct TextOut {
    char* p;
    char* end;
    void put(char c) {
        if (!Checked || p < end) *p = c;
        ++p;
    }
    void put(const char* s, size_t n) {
        if (!Checked || p + n <= end) memcpy(p, s, n);
        p += n;
    }
    // n of the N bytes at s (N readable there): unchecked, one copy of a fixed size.
    template <size_t N>
    void putUpTo(const char* s, size_t n) {
        if constexpr (Checked) {
            put(s, n);
        } else {
            memcpy(p, s, N);
            p += n;
        }
    }
    template <size_t N>
    void lit(const char (&s)[N]) {
        put(s, N - 1);
    }
    void num(long long v) {
        unsigned long long u = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        if constexpr (!Checked) {
            // Straight into the line, from its last digit back.
            if (v < 0) *p++ = '-';
            char* q = p + decimalLength(u);
            p = q;
            while (u >= 100) {
                q -= 2;
                memcpy(q, text_kDigitPairs + 2 * (u % 100), 2);
                u /= 100;
            }
            if (u >= 10)
                memcpy(q - 2, text_kDigitPairs + 2 * u, 2);
            else
                q[-1] = static_cast<char>('0' + u);
            return;
        }
        char b[24];
        char* q = b + sizeof b;
        while (u >= 100) {
            q -= 2;
            memcpy(q, text_kDigitPairs + 2 * (u % 100), 2);
            u /= 100;
        }
        if (u >= 10) {
            q -= 2;
            memcpy(q, text_kDigitPairs + 2 * u, 2);
        } else {
            *--q = static_cast<char>('0' + u);
        }
        if (v < 0) *--q = '-';
        put(q, static_cast<size_t>(b + sizeof b - q));
    }
    void digits(unsigned v, int width) {  // zero-padded decimal, the lowest `width` digits
        char b[12];
        int i = width;
        while (i >= 2) {
            i -= 2;
            memcpy(b + i, text_kDigitPairs + 2 * (v % 100), 2);
            v /= 100;
        }
        if (i) b[0] = static_cast<char>('0' + v % 10);
        put(b, static_cast<size_t>(width));
    }
    // "00000" to "99999".
    void digits5(unsigned v) {
        char b[5];
        b[0] = static_cast<char>('0' + v / 10000);
        memcpy(b + 1, text_kDigitPairs + 2 * (v / 100 % 100), 2);
        memcpy(b + 3, text_kDigitPairs + 2 * (v % 100), 2);
        put(b, 5);
    }
    void hex(unsigned v, int width, bool upper) {  // like %0<width>X / %0<width>x
        const char* d = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        char b[8];
        int n = 0;
        do {
            b[n++] = d[v & 15];
            v >>= 4;
        } while (v);
        for (int i = n; i < width; ++i) put('0');
        while (n) put(b[--n]);
    }
    // "%04x", as the squawk is written.
    void hex4(unsigned v) {
        if (v > 0xffff) return hex(v, 4, false);
        char b[4];
        memcpy(b, kLowerHexPairs.text + 2 * (v >> 8), 2);
        memcpy(b + 2, kLowerHexPairs.text + 2 * (v & 0xff), 2);
        put(b, 4);
    }
    // "%.0f": the same ties-to-even rounding as printf for ordinary values.
    void num0(double v) {
        if (std::isfinite(v) && std::fabs(v) < 1e15) {
            double r = std::nearbyint(v);
            if (r == 0 && std::signbit(r)) put('-');  // printf writes "-0"
            num(static_cast<long long>(r));
        } else {
            p = text_putFixed(p, end, v, 0);
        }
    }
    // "%1.5f". The scaled value is rounded directly unless it lies so close to a
    // half that the scaling itself might have moved it; those take the exact way.
    void fixed5(double v) {
        if (std::isfinite(v) && std::fabs(v) < 1e9) {
            const double scaled = v * 100000.0;
            const double r = std::nearbyint(scaled);
            if (std::fabs(std::fabs(scaled - r) - 0.5) > 1e-6) {
                long long n = static_cast<long long>(r);
                if (n < 0 || (n == 0 && std::signbit(v))) put('-');
                unsigned long long u = n < 0 ? 0ULL - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
                num(static_cast<long long>(u / 100000));
                put('.');
                digits5(static_cast<unsigned>(u % 100000));
                return;
            }
        }
        p = text_putFixed(p, end, v, 5);
    }
};
using LineOut = TextOut<true>;

// "YYYY/MM/DD,HH:MM:SS.mmm" in local time, at p and bounded by end as LineOut is;
// returns the position behind it. The calendar part changes once a second, so it is
// formatted once per second and per thread rather than once per line. (The line's
// LineOut is passed as two pointers, not by reference: a LineOut whose address is
// taken lives in memory, and every character stored through its pointer might alias
// that pointer, so each put would reload and store it again.)
char* appendTime(char* p, char* end, uint64_t ms) {
    LineOut o{p, end};
    struct SecondCache {
        int64_t second = -1;
        char text[32] = {};
        int len = 0;
    };
    thread_local SecondCache cache[2];  // reception and writing times alternate
    const int64_t secs = static_cast<int64_t>(ms / 1000);
    SecondCache* c = cache[0].second == secs ? &cache[0] : &cache[1];
    if (c->second != secs) {
        c = cache[0].second < cache[1].second ? &cache[0] : &cache[1];
        time_t t0 = static_cast<time_t>(secs);
        struct tm t;
        localtime_r(&t0, &t);
        // As "%04d/%02d/%02d,%02d:%02d:%02d" (a year past 9999 or before 0 keeps all its digits).
        LineOut d{c->text, c->text + sizeof c->text};
        const int year = t.tm_year + 1900;
        if (year >= 0 && year <= 9999) {
            d.digits(static_cast<unsigned>(year), 4);
        } else if (year > 9999 || year <= -1000) {
            d.num(year);
        } else {  // the sign counts in the width: "-005"
            d.put('-');
            d.digits(static_cast<unsigned>(-year), 3);
        }
        d.put('/');
        d.digits(static_cast<unsigned>(t.tm_mon + 1), 2);
        d.put('/');
        d.digits(static_cast<unsigned>(t.tm_mday), 2);
        d.put(',');
        d.digits(static_cast<unsigned>(t.tm_hour), 2);
        d.put(':');
        d.digits(static_cast<unsigned>(t.tm_min), 2);
        d.put(':');
        d.digits(static_cast<unsigned>(t.tm_sec), 2);
        c->len = static_cast<int>(d.p - c->text);
        c->second = secs;
    }
    if (c->len == 19)  // "YYYY/MM/DD,HH:MM:SS", as always until the year 10000: a fixed copy
        o.put(c->text, 19);
    else
        o.put(c->text, static_cast<size_t>(c->len));
    o.put('.');
    o.digits(static_cast<unsigned>(ms % 1000), 3);
    return o.p;
}

}  // namespace

int net_beastSignalByte(double level) {
    const double x = std::sqrt(level) * 255.0;
    if (x >= 0 && x < 256) {
        // lround without the library call: x - t is exact here, so the half rounds up
        // exactly as lround rounds it away from zero.
        const long t = static_cast<long>(x);
        const long s = t + (x - static_cast<double>(t) >= 0.5);
        if (s > 255) return 255;
        return level > 0 && s == 0 ? 1 : static_cast<int>(s);
    }
    long s = lround(x);
    if (s > 255) s = 255;
    if (s < 0) s = 0;
    if (level > 0 && s == 0) s = 1;
    return static_cast<int>(s);
}

namespace {

// The formatters below run with the net lock held: net_queueOutput takes it once per
// message for all outputs, the public entry points take it for a single one.
// Inline into net_queueOutput, their one caller per message.
[[gnu::always_inline]] inline void writeRawLocked(const OutputWriters& out, const ModesMessage& mm) {
    const int len = mm.msgbits / 8;
    if (len <= 0 || len > MODES_LONG_MSG_BYTES) return;
    NetWriter* w = out.raw;
    char* p = reserve(w, 2 * len + 15);
    if (!p) return;
    if (mm.timestamp) {
        *p++ = '@';
        const uint64_t t = mm.timestamp;
        const uint8_t ts[6] = {static_cast<uint8_t>(t >> 40), static_cast<uint8_t>(t >> 32), static_cast<uint8_t>(t >> 24),
                               static_cast<uint8_t>(t >> 16), static_cast<uint8_t>(t >> 8),  static_cast<uint8_t>(t)};
        p = putHexBytes<6>(p, ts);
    } else {
        *p++ = '*';
    }
    switch (len) {
    case MODES_LONG_MSG_BYTES: p = putHexBytes<MODES_LONG_MSG_BYTES>(p, mm.msg); break;
    case MODES_SHORT_MSG_BYTES: p = putHexBytes<MODES_SHORT_MSG_BYTES>(p, mm.msg); break;
    default:
        for (int i = 0; i < len; ++i) p = putHexByte(p, mm.msg[i]);
    }
    *p++ = ';';
    *p++ = '\n';
    commit(w, p);
}

// length is 2, 7 or 14 (the caller has checked).
void writeBeastLocked(NetWriter* w, uint64_t timestamp, const uint8_t* bytes, int length, uint8_t signal) {
    char* p = reserve(w, 2 * length + 16);  // room for every byte after the type escaped
    if (!p) return;
    commit(w, beast_encodeFrame(p, timestamp, signal, bytes, length));
}

// Room for a whole frame read or written as one copy of kBeastCopy bytes.
constexpr int kBeastCopy = 48;
static_assert(kBeastCopy >= BEAST_MAX_FRAME && kBeastCopy <= kRoomAlways);

// Whether the n (2, 7 or 14) bytes at a and b are the same, with no library call.
inline bool sameBytes(const uint8_t* a, const uint8_t* b, int n) {
    switch (n) {
    case 14: return memcmp(a, b, 14) == 0;
    case 7: return memcmp(a, b, 7) == 0;
    default: return memcmp(a, b, 2) == 0;
    }
}

// The line's type by downlink format, and for extended squitters by type code: two
// look-ups in place of a chain of tests.
struct BaseStationTypes {
    uint8_t byFormat[32] = {};
    uint8_t byTypeCode[32] = {};
    constexpr BaseStationTypes() {
        byFormat[0] = 7;
        byFormat[4] = 5;
        byFormat[5] = 6;
        byFormat[11] = 8;
        byFormat[16] = 7;
        byFormat[20] = 5;
        byFormat[21] = 6;
        for (int t = 1; t <= 19; ++t) byTypeCode[t] = t <= 4 ? 1 : t <= 8 ? 2 : t <= 18 ? 3 : 4;
    }
};
constexpr BaseStationTypes kBaseStationTypes;

inline int baseStationType(const ModesMessage& mm) {
    const unsigned df = static_cast<unsigned>(mm.msgtype);
    if (df == 17 || df == 18) return mm.metype < 32 ? kBaseStationTypes.byTypeCode[mm.metype] : 0;
    return df < 32 ? kBaseStationTypes.byFormat[df] : 0;
}

}  // namespace

int net_baseStationType(const ModesMessage& mm) { return baseStationType(mm); }

namespace {

// The four fields after the squawk (alert, emergency, ident, on the ground), each
// empty, "0" or "-1", with their commas and the line's end: one copy for all of them.
const struct Tails {
    char text[81][16];
    uint8_t len[81];
    Tails() {
        const char* flag[3] = {"", "0", "-1"};
        for (int i = 0; i < 81; ++i) {
            std::string t;
            for (int f = 0, k = i; f < 4; ++f, k /= 3) t += std::string(",") + flag[k % 3];
            t += "\r\n";
            memset(text[i], 0, sizeof text[i]);
            memcpy(text[i], t.data(), t.size());
            len[i] = static_cast<uint8_t>(t.size());
        }
    }
} kTails;

// 0 for an empty field, 1 for "0", 2 for "-1".
inline int flagState(bool valid, bool set) { return valid ? 1 + set : 0; }

// Both times of a line, "generated,logged", as formatted last on this thread: the
// messages of one read share both, so most lines copy them.
struct TimePair {
    uint64_t generated = ~0ULL;
    uint64_t logged = ~0ULL;
    char text[64] = {};
    int len = 0;
};

const TimePair& timePair(uint64_t generated, uint64_t logged) {
    thread_local TimePair t;
    if (t.generated != generated || t.logged != logged) {
        char* const end = t.text + sizeof t.text;
        char* p = appendTime(t.text, end, generated);
        const long one = p - t.text;
        *p++ = ',';
        if (logged == generated && one == 23) {
            // A message read from a socket was stamped with this very clock reading: the
            // logged time is the generated one, copied rather than formatted again.
            memcpy(p, t.text, 23);
            p += 23;
        } else {
            p = appendTime(p, end, logged);
        }
        t.len = static_cast<int>(p - t.text);
        t.generated = generated;
        t.logged = logged;
    }
    return t;
}

// The longest line the unchecked formatter can write: every number in its usual range
// (see baseStationFits) and both times with a calendar of at most 11 digits a year.
constexpr int kBaseStationRoom = 256;
constexpr int kBaseStationMax = 200;  // lines this long or longer are dropped

// Whether every number of the line is in the range whose text has a known bound, so
// the line can be formatted without a check per character.
inline bool baseStationFits(const ModesMessage& mm) {
    if (!mm.gs_valid && !mm.heading_valid && !mm.cpr_decoded) return true;  // most lines
    if (mm.gs_valid && !(std::fabs(mm.gs_selected) < 1e15f)) return false;
    if (mm.heading_valid && mm.heading_type == HEADING_GROUND_TRACK && !(std::fabs(mm.heading) < 1e15f)) return false;
    if (mm.cpr_decoded && !(std::fabs(mm.decoded_lat) < 1e9 && std::fabs(mm.decoded_lon) < 1e9)) return false;
    return true;
}

// Formats the line at start (room for kBaseStationRoom bytes unchecked, for
// kBaseStationMax checked) and returns its end, or nullptr for a line too long.
template <bool Checked>
char* formatBaseStation(char* start, const ModesMessage& mm, const Aircraft* a, int type, uint64_t now, int useGnss) {
    // The head and both times fit in either case.
    memcpy(start, "MSG,0,1,1,", 10);
    start[4] = static_cast<char>('0' + type);
    char* p = putHexByte(putHexByte(putHexByte(start + 10, static_cast<uint8_t>(mm.addr >> 16)),
                                    static_cast<uint8_t>(mm.addr >> 8)),
                         static_cast<uint8_t>(mm.addr));
    memcpy(p, ",1,", 3);
    p += 3;
    const TimePair& times = timePair(mm.sys_timestamp, now);
    if (times.len == 47) {  // "YYYY/MM/DD,HH:MM:SS.mmm" twice, as always until the year 10000
        memcpy(p, times.text, 47);
        p += 47;
    } else {
        memcpy(p, times.text, static_cast<size_t>(times.len));
        p += times.len;
    }
    TextOut<Checked> o{p, start + (Checked ? kBaseStationMax : kBaseStationRoom)};
    const bool deltaValid = a && trackDataValid(a->geom_delta_valid, now);

    o.put(',');
    if (mm.callsign_valid) o.template putUpTo<sizeof mm.callsign>(mm.callsign, strnlen(mm.callsign, sizeof mm.callsign));

    o.put(',');
    if (useGnss) {
        if (mm.alt_geom_valid) {
            o.num(mm.alt_geom);
            o.put('H');
        } else if (mm.alt_baro_valid && deltaValid) {
            o.num(static_cast<long long>(mm.alt_baro) + a->geom_delta);
            o.put('H');
        } else if (mm.alt_baro_valid) {
            o.num(mm.alt_baro);
        }
    } else {
        if (mm.alt_baro_valid)
            o.num(mm.alt_baro);
        else if (mm.alt_geom_valid && deltaValid)
            o.num(static_cast<long long>(mm.alt_geom) - a->geom_delta);
    }

    o.put(',');
    if (mm.gs_valid) o.num0(mm.gs_selected);
    o.put(',');
    if (mm.heading_valid && mm.heading_type == HEADING_GROUND_TRACK) {
        // 359.5 and above round to 360, which readers that range-check the track
        // (0 to 359) refuse: north is written as 0.
        const double track = std::nearbyint(mm.heading);
        o.num0(track >= 360 && track < 361 ? 0.0 : track);
    }
    o.put(',');
    if (mm.cpr_decoded) {
        o.fixed5(mm.decoded_lat);
        o.put(',');
        o.fixed5(mm.decoded_lon);
    } else {
        o.put(',');
    }

    o.put(',');
    if (useGnss) {
        if (mm.geom_rate_valid) {
            o.num(mm.geom_rate);
            o.put('H');
        } else if (mm.baro_rate_valid) {
            o.num(mm.baro_rate);
        }
    } else {
        if (mm.baro_rate_valid)
            o.num(mm.baro_rate);
        else if (mm.geom_rate_valid)
            o.num(mm.geom_rate);
    }

    o.put(',');
    if (mm.squawk_valid) o.hex4(mm.squawk);
    const bool emergency = mm.squawk == 0x7500 || mm.squawk == 0x7600 || mm.squawk == 0x7700;
    const int ground = mm.airground == AIRGROUND_GROUND ? 2 : mm.airground == AIRGROUND_AIRBORNE ? 1 : 0;
    const int tail = flagState(mm.alert_valid, mm.alert) + 3 * flagState(mm.squawk_valid, emergency) +
                     9 * flagState(mm.spi_valid, mm.spi) + 27 * ground;
    o.template putUpTo<16>(kTails.text[tail], kTails.len[tail]);
    // A line that would not fit is dropped whole rather than sent cut.
    if (o.p - start >= kBaseStationMax) return nullptr;
    return o.p;
}

[[gnu::always_inline]] inline void writeBaseStationLocked(const OutputWriters& out, const ModesMessage& mm,
                                                          const Aircraft* a) {
    const int type = baseStationType(mm);
    if (!type) return;
    NetWriter* w = out.sbs;
    const uint64_t now = net_receivedMs();  // formatted while its read is handled: the same clock reading
    const int useGnss = out.shared.useGnss->load(std::memory_order_relaxed);
    char* end;
    if (baseStationFits(mm)) {
        char* start = reserve(w, kBaseStationRoom);
        if (!start) return;
        end = formatBaseStation<false>(start, mm, a, type, now, useGnss);
    } else {
        char* start = reserve(w, kBaseStationMax);
        if (!start) return;
        end = formatBaseStation<true>(start, mm, a, type, now, useGnss);
    }
    if (end) commit(w, end);
}

}  // namespace

void net_writeRaw(const ModesMessage& mm) {
    std::lock_guard<std::recursive_mutex> lk(net_lock());
    writeRawLocked(writers(), mm);
}

void net_writeBeast(NetWriter* w, uint64_t timestamp, const uint8_t* bytes, int length, double signalLevel) {
    if (!beast_frameType(length)) return;
    std::lock_guard<std::recursive_mutex> lk(net_lock());
    writeBeastLocked(w, timestamp, bytes, length, static_cast<uint8_t>(net_beastSignalByte(signalLevel)));
}

void net_writeBaseStation(const ModesMessage& mm, const Aircraft* a) {
    std::lock_guard<std::recursive_mutex> lk(net_lock());
    writeBaseStationLocked(writers(), mm, a);
}

void net_queueOutput(const ModesMessage& mm, const Aircraft* a) {
    const OutputWriters& out = writers();
    if (out.shared.outputClients->load(std::memory_order_relaxed) == 0) return;  // the usual case on a feeder
    std::lock_guard<std::recursive_mutex> lk(*out.shared.lock);
    const bool trusted = !a || a->reliable || mm.reliable;
    const bool clean = mm.correctedbits <= 1 && trusted;
    const bool mlat = mm.source == DS_MLAT;
    const int len = mm.msgbits / 8;
    if (clean && a && !mlat && !(mm.addr & MODES_NON_ICAO_ADDRESS)) writeBaseStationLocked(out, mm, a);
    if (clean && !mlat) writeRawLocked(out, mm);
    if (!beast_frameType(len)) return;
    const uint8_t signal = static_cast<uint8_t>(net_beastSignalByte(mm.signal_level));  // once for both frames
    char* const v = reserve(out.verbatim, kBeastCopy);
    char* const vEnd = v ? beast_encodeFrame(v, mm.timestamp, signal, mm.verbatim, len) : nullptr;
    if (clean) {
        if (char* const c = reserve(out.cooked, kBeastCopy)) {
            char* cEnd;
            if (v && sameBytes(mm.msg, mm.verbatim, len)) {  // nothing repaired: the same frame
                memcpy(c, v, kBeastCopy);
                cEnd = c + (vEnd - v);
            } else {
                cEnd = beast_encodeFrame(c, mm.timestamp, signal, mm.msg, len);
            }
            commit(out.cooked, cEnd);
        }
    }
    if (v) commit(out.verbatim, vEnd);
}

void net_rawHeartbeat(NetService*) {
    std::lock_guard<std::recursive_mutex> lk(net_lock());
    writeExact(net_rawWriter(), "*0000;\n", 7);
}

void net_beastHeartbeat(NetService* service) {
    std::lock_guard<std::recursive_mutex> lk(net_lock());
    // Escape, type '1', six timestamp bytes, one signal byte and two message bytes, all zero after
    // the type: 11 in total. The length must be given explicitly because the frame contains zeros.
    static const char frame[11] = {0x1a, '1', 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Cooked and verbatim services share this function, so the service's own writer decides where
    // the frame goes; the cooked writer is the fallback.
    writeExact(service && service->writer ? service->writer : net_beastCookedWriter(), frame, 11);
}

void net_sbsHeartbeat(NetService*) {
    std::lock_guard<std::recursive_mutex> lk(net_lock());
    writeExact(net_sbsWriter(), "\r\n", 2);
}
