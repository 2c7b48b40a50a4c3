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

// The rare copy of a text cut at the end of the buffer, out of line: it keeps the
// common whole copy small, and the compiler's bounds guesses away from it.
[[gnu::noinline]] inline void text_copyCut(char* p, const char* s, size_t n) { memcpy(p, s, n); }

[[gnu::always_inline]] inline char* text_putStr(char* p, char* end, std::string_view s) {
    // Whole or cut in two branches, so that a key of known length is copied inline
    // rather than through a call that takes the shorter of two lengths.
    if (p < end && s.size() <= static_cast<size_t>(end - p))
        memcpy(p, s.data(), s.size());
    else if (p < end)
        text_copyCut(p, s.data(), static_cast<size_t>(end - p));
    return p + s.size();
}

// text_putStr for a text of at most 32 bytes formatted on the stack (a number): copied
// with a few fixed-size moves instead of a call, exactly its bytes and no more.
[[gnu::always_inline]] inline char* text_putShort(char* p, char* end, const char* s, size_t n) {
    if (p >= end) return p + n;
    const size_t room = static_cast<size_t>(end - p);
    if (n > room) {  // cut
        text_copyCut(p, s, room);
    } else if (n >= 16) {
        memcpy(p, s, 16);
        memcpy(p + n - 16, s + n - 16, 16);
    } else if (n >= 8) {
        memcpy(p, s, 8);
        memcpy(p + n - 8, s + n - 8, 8);
    } else if (n >= 4) {
        memcpy(p, s, 4);
        memcpy(p + n - 4, s + n - 4, 4);
    } else if (n > 0) {
        p[0] = s[0];
        p[n / 2] = s[n / 2];
        p[n - 1] = s[n - 1];
    }
    return p + n;
}

// Decimal, as %d / %u / %ld / %llu of the same value.
template <typename T, typename = std::enable_if_t<std::is_integral_v<T>>>
inline char* text_putInt(char* p, char* end, T v) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return text_putShort(p, end, buf, static_cast<size_t>(r.ptr - buf));
}

// The rounding of text_putFixed's quick way: |v| scaled by 10^precision and rounded to a
// whole number as printf rounds it, where binary arithmetic settles that. Exact unless
// the scaled value lies so close to a rounding tie that the one rounding of the product
// could flip the side: those few, huge values and other precisions give false.
inline bool text_roundFixed(double v, int precision, uint64_t* r) {
    static constexpr double kScale[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
    if (precision < 0 || precision > 9) return false;
    const double scaled = std::fabs(v) * kScale[precision];
    if (!(scaled < 4e15)) return false;
    // Below 2^52 and not negative, truncation is floor and the whole part is exact.
    const int64_t truncated = static_cast<int64_t>(scaled);
    const double whole = static_cast<double>(truncated);
    const double frac = scaled - whole;
    if (!(std::fabs(frac - 0.5) > scaled * 4.5e-16 + 1e-300)) return false;
    *r = static_cast<uint64_t>(truncated) + (frac > 0.5 ? 1 : 0);
    return true;
}

// As printf("%.*f", precision, v), including "-0.0", "nan", "-nan", "inf" and "-inf".
// "00" to "99": two decimal digits are one division and one two-byte copy.
inline constexpr char text_kDigitPairs[] =
    "0001020304050607080910111213141516171819202122232425262728293031323334353637383940414243444546474849"
    "5051525354555657585960616263646566676869707172737475767778798081828384858687888990919293949596979899";

// Out of line: inlined, it would make its callers too big to be inlined themselves.
[[gnu::noinline]] inline char* text_putFixed(char* p, char* end, double v, int precision) {
    if (!std::isfinite(v)) {  // printf's spellings, where to_chars has its own
        const bool neg = std::signbit(v);
        return text_putStr(p, end, std::isnan(v) ? (neg ? "-nan" : "nan") : (neg ? "-inf" : "inf"));
    }
    uint64_t r;
    if (text_roundFixed(v, precision, &r)) {
        // Right to left: the digits after the point (zeros where r has run out: 0.05
        // at %.2f), the point, then at least one before it.
        // Two digits a step where there are two.
        char buf[32];
        char* const last = buf + sizeof buf;
        char* q = last;
        int after = precision;
        for (; after >= 2; after -= 2) {
            q -= 2;
            memcpy(q, text_kDigitPairs + 2 * (r % 100), 2);
            r /= 100;
        }
        if (after) {
            *--q = static_cast<char>('0' + r % 10);
            r /= 10;
        }
        if (precision) *--q = '.';
        for (; r >= 100; r /= 100) {
            q -= 2;
            memcpy(q, text_kDigitPairs + 2 * (r % 100), 2);
        }
        if (r >= 10) {
            q -= 2;
            memcpy(q, text_kDigitPairs + 2 * r, 2);
        } else {
            *--q = static_cast<char>('0' + r);
        }
        if (std::signbit(v)) *--q = '-';  // printf keeps the sign of -0.04 as "-0.0"
        return text_putShort(p, end, q, static_cast<size_t>(last - q));
    }
    char buf[400];  // DBL_MAX has 309 digits before the point; callers ask for at most 17 after
    auto exact = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, precision);
    if (exact.ec != std::errc()) return p;
    return text_putStr(p, end, std::string_view(buf, static_cast<size_t>(exact.ptr - buf)));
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
[[gnu::always_inline]] inline char* text_putMember(char* p, char* end, std::string_view key, double v, int precision) {
    if (!std::isfinite(v)) return p;
    return text_putFixed(text_putStr(p, end, key), end, v, precision);
}
template <typename T, typename = std::enable_if_t<std::is_integral_v<T>>>
[[gnu::always_inline]] inline char* text_putMember(char* p, char* end, std::string_view key, T v) {
    return text_putInt(text_putStr(p, end, key), end, v);
}
// A member whose value is a text that needs no escaping: ",\"type\":\"adsr_icao\"".
[[gnu::always_inline]] inline char* text_putMember(char* p, char* end, std::string_view key, const char* text) {
    return text_putStr(text_putStr(text_putStr(text_putStr(p, end, key), end, "\""), end, text), end, "\"");
}
