// Inside the state-file module: what its texts share. The files escape a text only
// for its quotes and control characters; the station page's copy of the status file is
// written in the compact form a dump of the parsed file gives (json_compact.cpp).
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace jsonstate {

inline void appendJsonEscaped(std::string& out, const char* s) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
        if (*p == '"' || *p == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(*p));
        } else if (*p < 0x20) {
            char b[8];
            snprintf(b, sizeof b, "\\u%04x", *p);
            out += b;
        } else {
            out.push_back(static_cast<char>(*p));
        }
    }
}

// Appends the text as a compact dump quotes it; false when it is not valid UTF-8 (or
// holds a NUL), which a reader of the file would refuse.
bool putCompactString(std::string& out, std::string_view text);
// The compact form of a real the file writes with "%.Nf".
std::string compactFixed(const std::string& fixed);
// Rewrites the members of an object whose opening brace came before the text
// (",\"a\": 1,...") in the compact form, checking them as a reader would; false when
// a reader would refuse them.
bool compactMembers(const std::string& text, std::string& out);

// What a reader of the file gets back from the "%.6f" text [b, e) that text_putFixed
// wrote for v: the decimal it spells, rounded once to the nearest double, as from_chars
// reads it. Where the formatter rounded v in binary to r millionths, that is r / 10^6:
// r is below 2^53, so the one correctly rounded division is that very rounding, at a
// fraction of the cost of reading the digits. Other values are read back from the text.
double readBackFixed6(double v, const char* b, const char* e);

}  // namespace jsonstate
