/*
 * Sorts one text line into skip, message or error and fills an InputMessage. parseLine goes by the
 * first character, then by the presence of a comma, and each path ends in setMessage, which checks
 * length and digits before storing bytes. After an error *out may be partly filled, so only *error
 * is of use.
 */
#include "line_parse.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace decodetool {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Empty text is refused, so a missing field does not pass as hex.
bool allHex(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (hexValue(c) < 0) return false;
    return true;
}

// Needs room for half as many bytes as there are digits. Callers run allHex first, and an odd last
// digit would be ignored.
bool hexToBytes(std::string_view s, uint8_t* out) {
    for (size_t i = 0; i + 1 < s.size(); i += 2) {
        int hi = hexValue(s[i]), lo = hexValue(s[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i / 2] = static_cast<uint8_t>((hi << 4) | lo);
    }
    return true;
}

// Also removes the carriage return of a CRLF line. The result points into the caller's text.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Lengths of 4, 14 and 28 digits give 2, 7 and 14 bytes; decodeInput tells Mode A/C by the 2.
bool setMessage(std::string_view digits, bool allowModeAC, InputMessage* out, std::string* error) {
    const size_t n = digits.size();
    if (!(n == 14 || n == 28 || (allowModeAC && n == 4))) {
        *error = "message must have 14 or 28 hex digits";
        return false;
    }
    if (!allHex(digits)) {
        *error = "invalid hex digit in message";
        return false;
    }
    out->raw.assign(digits);
    out->nbytes = static_cast<int>(n / 2);
    hexToBytes(digits, out->bytes);
    return true;
}

// Needs a non-empty line that starts with a marker. A lone marker fails the ';' test, so the body
// length below cannot go under zero.
bool parseRaw(std::string_view s, InputMessage* out, std::string* error) {
    if (s.back() != ';') {
        *error = "raw message without final ';'";
        return false;
    }
    const char kind = s.front();
    std::string_view body = s.substr(1, s.size() - 2);
    if (kind == '<') {
        // Twelve digits of timestamp and two of signal come before the message.
        if (body.size() < 14 || !allHex(body.substr(0, 14))) {
            *error = "bad timestamp or signal in raw message";
            return false;
        }
        uint8_t ts[6], sig;
        hexToBytes(body.substr(0, 12), ts);
        hexToBytes(body.substr(12, 2), &sig);
        // High byte first: 00 00 00 00 01 02 gives 258.
        for (uint8_t b : ts) out->timestamp = (out->timestamp << 8) | b;
        out->has_timestamp = true;
        out->signal = sig;
        double level = sig / 255.0;
        // Squaring turns amplitude into power on a scale of 0 to 1: a byte of 128 gives about
        // 0.25.
        out->signal_level = level * level;
        body.remove_prefix(14);
    } else if (kind == '@' || kind == '%') {
        if (body.size() < 12 || !allHex(body.substr(0, 12))) {
            *error = "bad timestamp in raw message";
            return false;
        }
        uint8_t ts[6];
        hexToBytes(body.substr(0, 12), ts);
        for (uint8_t b : ts) out->timestamp = (out->timestamp << 8) | b;
        out->has_timestamp = true;
        body.remove_prefix(12);
    }
    // Four digits are accepted after any marker, whatever bareModeAC says.
    return setMessage(body, true, out, error);
}

// Splits a CSV line; quoted fields lose their quotes.
std::vector<std::string_view> splitCsv(std::string_view s) {
    // Even an empty line yields one field, so parseCsv can read fields[0] unchecked.
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (true) {
        size_t end = s.find(',', i);
        std::string_view f = s.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
        f = trim(f);
        if (f.size() >= 2 && f.front() == '"' && f.back() == '"') f = f.substr(1, f.size() - 2);
        fields.push_back(f);
        if (end == std::string_view::npos) break;
        i = end + 1;
    }
    return fields;
}

// Beyond any real recording, and its milliseconds still fit in a uint64_t.
constexpr double kMaxUnixTime = 1e16;

bool parseCsv(std::string_view s, InputMessage* out, std::string* error) {
    auto fields = splitCsv(s);
    // strtod needs a terminated string, which a view does not promise.
    std::string first(fields[0]);
    char* endp = nullptr;
    errno = 0;
    double t = std::strtod(first.c_str(), &endp);
    // The time becomes milliseconds in a 64-bit counter: "nan", "inf" and values too large
    // for it are no time at all.
    if (first.empty() || errno != 0 || *endp != '\0' || !(t >= 0 && t < kMaxUnixTime)) {
        *error = "first CSV field is not a Unix time";
        return false;
    }
    // The first field of 14 or 28 hex digits wins, so the message may stand in any column after
    // the time; a six-digit address is passed over.
    for (size_t i = 1; i < fields.size(); ++i) {
        std::string_view f = fields[i];
        if ((f.size() == 14 || f.size() == 28) && allHex(f)) {
            if (!setMessage(f, false, out, error)) return false;
            out->has_time = true;
            out->unix_time = t;
            return true;
        }
    }
    *error = "no hex message in CSV line";
    return false;
}

}  // namespace

// bareModeAC matters only for lines with neither marker nor comma, where four digits are otherwise
// an error.
LineKind parseLine(std::string_view line, InputMessage* out, std::string* error, bool bareModeAC) {
    *out = InputMessage{};
    std::string_view s = trim(line);
    if (s.empty() || s.front() == '#') return LineKind::Skip;
    const char c = s.front();
    bool ok;
    if (c == '*' || c == ':' || c == '@' || c == '%' || c == '<')
        ok = parseRaw(s, out, error);
    else if (s.find(',') != std::string_view::npos)
        ok = parseCsv(s, out, error);
    else
        ok = setMessage(s, bareModeAC, out, error);
    return ok ? LineKind::Message : LineKind::Error;
}

}  // namespace decodetool
