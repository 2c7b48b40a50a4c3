/*
 * Turns one simulated frame into the bytes of a chosen stream or file form, and an aircraft's true
 * state into JSON. formatFrame picks the formatter; each one writes straight into the caller's
 * buffer and returns the byte count, so the result is not to be read as a null-terminated string.
 * The functions share no mutable state and can be called in any order. The caller's buffer needs
 * room for kMaxFormattedFrame bytes.
 */
#include "sim_output.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "net/beast_frame.h"

namespace sim {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

char* putHex(char* p, const uint8_t* data, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        *p++ = kHex[data[i] >> 4];
        *p++ = kHex[data[i] & 0xF];
    }
    return p;
}

// Appends one byte and doubles it when it equals the escape, so a reader can tell data from the
// start of a frame.
uint8_t* putEscaped(uint8_t* p, uint8_t b) {
    *p++ = b;
    if (b == BEAST_ESCAPE) *p++ = b;
    return p;
}

}  // namespace

bool parseOutputFormat(const std::string& name, OutputFormat& out) {
    if (name == "beast") out = OutputFormat::Beast;
    else if (name == "raw") out = OutputFormat::Raw;
    else if (name == "raw-ts") out = OutputFormat::RawTimestamp;
    else if (name == "hex") out = OutputFormat::Hex;
    else if (name == "csv") out = OutputFormat::Csv;
    else return false;
    return true;
}

static_assert(kMaxFormattedFrame >= BEAST_MAX_FRAME);

size_t formatBeast(const SimFrame& f, uint8_t* out) {
    char* start = reinterpret_cast<char*>(out);
    return static_cast<size_t>(beast_encodeFrame(start, f.timestamp, f.signal, f.data, f.len) - start);
}

std::string beastPositionReport(double lat, double lon, double altFt) {
    uint8_t payload[21] = {};
    const float values[3] = {static_cast<float>(lat), static_cast<float>(lon), static_cast<float>(altFt)};
    for (int v = 0; v < 3; ++v) {
        uint32_t bits;
        std::memcpy(&bits, &values[v], 4);
        // Shifting sends the low byte first whatever the host's byte order: 1.0f has the bits
        // 0x3F800000 and goes out as 00 00 80 3F.
        for (int i = 0; i < 4; ++i) payload[4 + 4 * v + i] = static_cast<uint8_t>(bits >> (8 * i));
    }
    // The two leading bytes bypass putEscaped, because a doubled escape there would read as data.
    // The 44 bytes cover the worst case, in which all 21 payload bytes are doubled.
    uint8_t out[2 + 2 * sizeof payload] = {BEAST_ESCAPE, '5'};
    uint8_t* p = out + 2;
    for (uint8_t b : payload) p = putEscaped(p, b);
    return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(p - out));
}

size_t formatRaw(const SimFrame& f, char* out, bool withTimestamp) {
    char* p = out;
    if (withTimestamp) {
        *p++ = '@';
        // Shifts from 44 down to 0 give exactly 12 digits, high digit first, so leading zeros stay
        // and bits above the 48th are dropped.
        for (int shift = 44; shift >= 0; shift -= 4) *p++ = kHex[(f.timestamp >> shift) & 0xF];
    } else {
        *p++ = '*';
    }
    p = putHex(p, f.data, f.len);
    *p++ = ';';
    *p++ = '\n';
    return static_cast<size_t>(p - out);
}

size_t formatHex(const SimFrame& f, char* out) {
    char* p = putHex(out, f.data, f.len);
    *p++ = '\n';
    return static_cast<size_t>(p - out);
}

size_t formatCsv(const SimFrame& f, int64_t startMs, char* out) {
    const int64_t ms = f.unixMs(startMs);
    // putHex starts at out + n and so overwrites the terminator that snprintf leaves. A time of
    // 1700000000123 ms prints as 1700000000.123.
    int n = std::snprintf(out, 24, "%" PRId64 ".%03d,\"", ms / 1000, static_cast<int>(ms % 1000));
    char* p = putHex(out + n, f.data, f.len);
    *p++ = '"';
    *p++ = '\n';
    return static_cast<size_t>(p - out);
}

size_t formatFrame(OutputFormat fmt, const SimFrame& f, int64_t startMs, uint8_t* out) {
    char* c = reinterpret_cast<char*>(out);
    switch (fmt) {
        case OutputFormat::Beast: return formatBeast(f, out);
        case OutputFormat::Raw: return formatRaw(f, c, false);
        case OutputFormat::RawTimestamp: return formatRaw(f, c, true);
        case OutputFormat::Hex: return formatHex(f, c);
        case OutputFormat::Csv: return formatCsv(f, startMs, c);
    }
    // Reached only by a value outside the enum; zero tells the caller that nothing was written.
    return 0;
}

std::string truthJson(const AircraftTruth& t) {
    char callsign[9];
    // Trailing spaces and nulls are cut, so an all-blank callsign becomes an empty string.
    int n = 8;
    while (n > 0 && (t.callsign[n - 1] == ' ' || t.callsign[n - 1] == 0)) --n;
    for (int i = 0; i < n; ++i) callsign[i] = t.callsign[i];
    callsign[n] = 0;
    // Two hex digits turn category 0xA3 into A3; the squawk is printed in hex for the same reason,
    // 0x7700 giving 7700.
    char category[3] = {kHex[(t.category >> 4) & 0xF], kHex[t.category & 0xF], 0};
    char buf[768];
    std::snprintf(buf, sizeof buf,
                  "{\"hex\":\"%06x\",\"kind\":\"%s\",\"callsign\":\"%s\",\"squawk\":\"%04x\",\"category\":\"%s\","
                  "\"version\":%u,\"on_ground\":%s,\"lat\":%.6f,\"lon\":%.6f,\"altitude\":%d,\"alt_geom\":%d,"
                  "\"gs\":%.1f,\"track\":%.1f,\"vert_rate\":%.0f,\"tas\":%.0f,\"ias\":%.0f,\"mach\":%.3f,"
                  "\"mag_heading\":%.1f,\"roll\":%.1f,\"selected_alt\":%d,\"mlat\":%s}",
                  t.addr, transponderName(t.kind), callsign, t.squawk, category, t.version,
                  t.on_ground ? "true" : "false", t.lat, t.lon, t.alt_baro, t.alt_geom, t.gs, t.track, t.vert_rate,
                  t.tas, t.ias, t.mach, t.mag_heading, t.roll, t.selected_alt, t.mlat ? "true" : "false");
    return buf;
}

}  // namespace sim
