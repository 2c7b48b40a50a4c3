#include "net/net_output.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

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

// "00" to "99", so two decimal digits are one division and one two-byte copy.
const struct DigitPairs {
    char text[200];
    DigitPairs() {
        for (int i = 0; i < 100; ++i) {
            text[2 * i] = static_cast<char>('0' + i / 10);
            text[2 * i + 1] = static_cast<char>('0' + i % 10);
        }
    }
} kDigitPairs;

char* putHexByte(char* p, uint8_t b) {
    memcpy(p, kHexPairs.text + 2 * b, 2);
    return p + 2;
}

// The four writers are members of the net layer's one state and keep their addresses
// for the life of the process: taken once here rather than through a call per message.
struct OutputWriters {
    NetWriter* raw;
    NetWriter* sbs;
    NetWriter* cooked;
    NetWriter* verbatim;
};
const OutputWriters& writers() {
    static const OutputWriters w{net_rawWriter(), net_sbsWriter(), net_beastCookedWriter(), net_beastVerbatimWriter()};
    return w;
}

// Caller holds the net lock.
void writeExact(NetWriter* w, const char* bytes, int n) {
    char* p = net_reserveWriteLocked(w, n);
    if (!p) return;
    memcpy(p, bytes, static_cast<size_t>(n));
    net_commitWriteLocked(w, p + n);
}

// Appends text to a line being formatted; the BaseStation line is built from these
// rather than printf, which is most of the cost of a busy output.
struct LineOut {
    char* p;
    char* end;
    void put(char c) {
        if (p < end) *p = c;
        ++p;
    }
    void put(const char* s, size_t n) {
        if (p + n <= end) memcpy(p, s, n);
        p += n;
    }
    template <size_t N>
    void lit(const char (&s)[N]) {
        put(s, N - 1);
    }
    void num(long long v) {
        char b[24];
        char* q = b + sizeof b;
        unsigned long long u = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        while (u >= 100) {
            q -= 2;
            memcpy(q, kDigitPairs.text + 2 * (u % 100), 2);
            u /= 100;
        }
        if (u >= 10) {
            q -= 2;
            memcpy(q, kDigitPairs.text + 2 * u, 2);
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
            memcpy(b + i, kDigitPairs.text + 2 * (v % 100), 2);
            v /= 100;
        }
        if (i) b[0] = static_cast<char>('0' + v % 10);
        put(b, static_cast<size_t>(width));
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
                digits(static_cast<unsigned>(u % 100000), 5);
                return;
            }
        }
        p = text_putFixed(p, end, v, 5);
    }
};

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
    long s = lround(std::sqrt(level) * 255.0);
    if (s > 255) s = 255;
    if (s < 0) s = 0;
    if (level > 0 && s == 0) s = 1;
    return static_cast<int>(s);
}

namespace {

// The formatters below run with the net lock held: net_queueOutput takes it once per
// message for all outputs, the public entry points take it for a single one.
void writeRawLocked(const ModesMessage& mm) {
    NetWriter* w = writers().raw;
    int len = mm.msgbits / 8;
    if (len <= 0 || len > MODES_LONG_MSG_BYTES) return;
    char* p = net_reserveWriteLocked(w, 2 * len + 15);
    if (!p) return;
    if (mm.timestamp) {
        *p++ = '@';
        for (int i = 5; i >= 0; --i) p = putHexByte(p, static_cast<uint8_t>(mm.timestamp >> (8 * i)));
    } else {
        *p++ = '*';
    }
    for (int i = 0; i < len; ++i) p = putHexByte(p, mm.msg[i]);
    *p++ = ';';
    *p++ = '\n';
    net_commitWriteLocked(w, p);
}

void writeBeastLocked(NetWriter* w, uint64_t timestamp, const uint8_t* bytes, int length, double signalLevel) {
    if (!beast_frameType(length)) return;
    char* p = net_reserveWriteLocked(w, 2 * length + 16);  // room for every byte after the type escaped
    if (!p) return;
    const uint8_t signal = static_cast<uint8_t>(net_beastSignalByte(signalLevel));
    net_commitWriteLocked(w, beast_encodeFrame(p, timestamp, signal, bytes, length));
}

}  // namespace

int net_baseStationType(const ModesMessage& mm) {
    switch (mm.msgtype) {
    case 0: return 7;
    case 4: return 5;
    case 5: return 6;
    case 11: return 8;
    case 16: return 7;
    case 20: return 5;
    case 21: return 6;
    case 17:
    case 18:
        if (mm.metype >= 1 && mm.metype <= 4) return 1;
        if (mm.metype >= 5 && mm.metype <= 8) return 2;
        if (mm.metype >= 9 && mm.metype <= 18) return 3;
        if (mm.metype == 19) return 4;
        return 0;
    default: return 0;
    }
}

namespace {

void writeBaseStationLocked(const ModesMessage& mm, const Aircraft* a) {
    int type = net_baseStationType(mm);
    if (!type) return;
    NetWriter* w = writers().sbs;
    char* start = net_reserveWriteLocked(w, 200);
    if (!start) return;
    LineOut o{start, start + 200};
    const uint64_t now = net_receivedMs();  // formatted while its read is handled: the same clock reading
    const int useGnss = net_useGnss();
    const bool deltaValid = a && trackDataValid(a->geom_delta_valid, now);

    o.lit("MSG,");
    o.num(type);
    o.lit(",1,1,");
    char hexAddr[6];
    putHexByte(putHexByte(putHexByte(hexAddr, static_cast<uint8_t>(mm.addr >> 16)), static_cast<uint8_t>(mm.addr >> 8)),
               static_cast<uint8_t>(mm.addr));
    o.put(hexAddr, 6);
    o.lit(",1,");
    char* const generated = o.p;
    o.p = appendTime(o.p, o.end, mm.sys_timestamp);
    const bool plainTime = o.p - generated == 23;  // "YYYY/MM/DD,HH:MM:SS.mmm"
    o.put(',');
    if (now == mm.sys_timestamp && plainTime && o.p + 23 <= o.end) {
        // A message read from a socket was stamped with this very clock reading: the
        // logged time is the generated one, copied rather than formatted again.
        memcpy(o.p, generated, 23);
        o.p += 23;
    } else {
        o.p = appendTime(o.p, o.end, now);
    }

    o.put(',');
    if (mm.callsign_valid) o.put(mm.callsign, strnlen(mm.callsign, sizeof mm.callsign));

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
    if (mm.cpr_decoded) o.fixed5(mm.decoded_lat);
    o.put(',');
    if (mm.cpr_decoded) o.fixed5(mm.decoded_lon);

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
    if (mm.squawk_valid) o.hex(mm.squawk, 4, false);
    o.put(',');
    if (mm.alert_valid) mm.alert ? o.lit("-1") : o.lit("0");
    o.put(',');
    if (mm.squawk_valid) {
        bool emergency = mm.squawk == 0x7500 || mm.squawk == 0x7600 || mm.squawk == 0x7700;
        emergency ? o.lit("-1") : o.lit("0");
    }
    o.put(',');
    if (mm.spi_valid) mm.spi ? o.lit("-1") : o.lit("0");
    o.put(',');
    if (mm.airground == AIRGROUND_GROUND)
        o.lit("-1");
    else if (mm.airground == AIRGROUND_AIRBORNE)
        o.lit("0");
    o.lit("\r\n");
    // A line that would not fit is dropped whole rather than sent cut.
    if (o.p >= o.end) return;
    net_commitWriteLocked(w, o.p);
}

}  // namespace

void net_writeRaw(const ModesMessage& mm) {
    std::lock_guard<std::recursive_mutex> lk(net_lock());
    writeRawLocked(mm);
}

void net_writeBeast(NetWriter* w, uint64_t timestamp, const uint8_t* bytes, int length, double signalLevel) {
    std::lock_guard<std::recursive_mutex> lk(net_lock());
    writeBeastLocked(w, timestamp, bytes, length, signalLevel);
}

void net_writeBaseStation(const ModesMessage& mm, const Aircraft* a) {
    std::lock_guard<std::recursive_mutex> lk(net_lock());
    writeBaseStationLocked(mm, a);
}

void net_queueOutput(const ModesMessage& mm, const Aircraft* a) {
    if (!net_anyOutputClient()) return;  // the usual case on a feeder: nothing to format
    std::lock_guard<std::recursive_mutex> lk(net_lock());
    const bool trusted = !a || a->reliable || mm.reliable;
    const bool clean = mm.correctedbits <= 1 && trusted;
    const bool mlat = mm.source == DS_MLAT;
    const int len = mm.msgbits / 8;
    if (clean && a && !mlat && !(mm.addr & MODES_NON_ICAO_ADDRESS)) writeBaseStationLocked(mm, a);
    if (clean && !mlat) writeRawLocked(mm);
    const OutputWriters& out = writers();
    writeBeastLocked(out.verbatim, mm.timestamp, mm.verbatim, len, mm.signal_level);
    if (clean) writeBeastLocked(out.cooked, mm.timestamp, mm.msg, len, mm.signal_level);
}

void net_rawHeartbeat(NetService*) {
    std::lock_guard<std::recursive_mutex> lk(net_lock());
    writeExact(net_rawWriter(), "*0000;\n", 7);
}

void net_beastHeartbeat(NetService* service) {
    std::lock_guard<std::recursive_mutex> lk(net_lock());
    static const char frame[11] = {0x1a, '1', 0, 0, 0, 0, 0, 0, 0, 0, 0};
    writeExact(service && service->writer ? service->writer : net_beastCookedWriter(), frame, 11);
}

void net_sbsHeartbeat(NetService*) {
    std::lock_guard<std::recursive_mutex> lk(net_lock());
    writeExact(net_sbsWriter(), "\r\n", 2);
}
