// A formatter for the state files that does not go through printf: the same bytes as
// the printf conversions it replaces (%d, %u, %ld, %llu, %.Nf, %0Nx, %0NX, %s), at a
// fraction of the cost, since the aircraft list is formatted every second. Same contract
// as text_append: writes into [p, end) only what fits and returns p plus the full length
// the text needed, so calls chain and a result >= end means "did not fit".
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

inline char* text_putStr(char* p, char* end, std::string_view s) {
    if (p < end) memcpy(p, s.data(), std::min(s.size(), static_cast<size_t>(end - p)));
    return p + s.size();
}

// Decimal, as %d / %u / %ld / %llu of the same value.
template <typename T, typename = std::enable_if_t<std::is_integral_v<T>>>
inline char* text_putInt(char* p, char* end, T v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return text_putStr(p, end, std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

// As printf("%.*f", precision, v), including "-0.0", "nan", "-nan", "inf" and "-inf".
inline char* text_putFixed(char* p, char* end, double v, int precision) {
    if (!std::isfinite(v)) {  // printf's spellings, where to_chars has its own
        const bool neg = std::signbit(v);
        return text_putStr(p, end, std::isnan(v) ? (neg ? "-nan" : "nan") : (neg ? "-inf" : "inf"));
    }
    static constexpr double kScale[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
    if (precision >= 0 && precision <= 9) {
        // Scale and round in binary, which is exact unless the scaled value lies so close
        // to a rounding tie that the one rounding of the product could flip the side:
        // those few, and huge values, go the exact way below.
        const double scaled = std::fabs(v) * kScale[precision];
        if (scaled < 4e15) {
            const double whole = std::floor(scaled);
            const double frac = scaled - whole;
            if (std::fabs(frac - 0.5) > scaled * 4.5e-16 + 1e-300) {
                const uint64_t r = static_cast<uint64_t>(whole) + (frac > 0.5 ? 1 : 0);
                char digits[24];
                const auto dr = std::to_chars(digits, digits + sizeof digits, r);
                size_t n = static_cast<size_t>(dr.ptr - digits);
                char buf[48];
                char* q = buf;
                if (std::signbit(v)) *q++ = '-';  // printf keeps the sign of -0.04 as "-0.0"
                const size_t prec = static_cast<size_t>(precision);
                if (n <= prec) {  // 0.05 at %.2f: "0" and the zeros after the point
                    *q++ = '0';
                    if (prec) *q++ = '.';
                    for (size_t z = n; z < prec; ++z) *q++ = '0';
                    memcpy(q, digits, n);
                    q += n;
                } else {
                    memcpy(q, digits, n - prec);
                    q += n - prec;
                    if (prec) {
                        *q++ = '.';
                        memcpy(q, digits + n - prec, prec);
                        q += prec;
                    }
                }
                return text_putStr(p, end, std::string_view(buf, static_cast<size_t>(q - buf)));
            }
        }
    }
    char buf[400];  // DBL_MAX has 309 digits before the point; callers ask for at most 17 after
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, precision);
    if (r.ec != std::errc()) return p;
    return text_putStr(p, end, std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

// As printf("%0*x", width, v), or %0*X with upper.
inline char* text_putHex(char* p, char* end, unsigned v, int width, bool upper = false) {
    char buf[16];
    auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
    size_t n = static_cast<size_t>(r.ptr - buf);
    if (upper)
        for (size_t i = 0; i < n; ++i) buf[i] = static_cast<char>(buf[i] >= 'a' ? buf[i] - 'a' + 'A' : buf[i]);
    for (int pad = width - static_cast<int>(n); pad > 0; --pad) p = text_putStr(p, end, "0");
    return text_putStr(p, end, std::string_view(buf, n));
}

// A member: its key text (",\"gs\":") and the value. A number that is not finite has no
// JSON form, so such a member is left out rather than making the whole file unreadable.
inline char* text_putMember(char* p, char* end, std::string_view key, double v, int precision) {
    if (!std::isfinite(v)) return p;
    return text_putFixed(text_putStr(p, end, key), end, v, precision);
}
template <typename T, typename = std::enable_if_t<std::is_integral_v<T>>>
inline char* text_putMember(char* p, char* end, std::string_view key, T v) {
    return text_putInt(text_putStr(p, end, key), end, v);
}
// A member whose value is a text that needs no escaping: ",\"type\":\"adsr_icao\"".
inline char* text_putMember(char* p, char* end, std::string_view key, const char* text) {
    return text_putStr(text_putStr(text_putStr(text_putStr(p, end, key), end, "\""), end, text), end, "\"");
}
