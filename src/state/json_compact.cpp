// The compact form of JSON text: members separated by "," and ":" alone, reals with at
// most 10 significant digits, strings checked as UTF-8, as a dump of the parsed text
// gives them.
#include "state/json_internal.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace jsonstate {

namespace {

// The page's copy is written in the form a compact dump of the parsed file gives
// (members separated by "," and ":" alone, reals with at most 10 significant digits),
// so it stays byte for byte what the page served when it parsed the file.

// A real as the dump writes it: "%.10g", always with a '.' or an exponent, and the
// exponent without '+' or leading zeros.
std::string compactReal(double v) {
    char buf[64];
    int n = snprintf(buf, sizeof buf, "%.10g", v);
    std::string out(buf, n > 0 ? size_t(n) : 0);
    for (char& c : out)
        if (c == ',') c = '.';  // a decimal comma from the locale
    if (out.find_first_of(".e") == std::string::npos) out += ".0";
    size_t e = out.find('e');
    if (e != std::string::npos) {
        size_t start = e + 1;
        if (out[start] == '-') ++start;
        size_t end = e + 2;  // behind the sign printf always writes
        while (end < out.size() && out[end] == '0') ++end;
        out.erase(start, end - start);
    }
    return out;
}

// Appends one code point as UTF-8.
void putUtf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | c >> 6);
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | c >> 12);
        out += char(0x80 | (c >> 6 & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | c >> 18);
        out += char(0x80 | (c >> 12 & 0x3F));
        out += char(0x80 | (c >> 6 & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

}  // namespace

// Appends the text as a compact dump quotes it; false when it is not valid UTF-8 (or
// holds a NUL), which a reader of the file would refuse.
bool putCompactString(std::string& out, std::string_view text) {
    out += '"';
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* end = p + text.size();
    while (p < end) {
        unsigned char c = *p;
        if (c == 0) return false;
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            const unsigned char* q = p;
            while (q < end && *q >= 0x20 && *q < 0x80 && *q != '"' && *q != '\\') ++q;
            out.append(reinterpret_cast<const char*>(p), size_t(q - p));
            p = q;
            continue;
        }
        if (c < 0x80) {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char b[8];
                    snprintf(b, sizeof b, "\\u%04X", c);
                    out += b;
                } else {
                    out += char(c);
                }
            }
            ++p;
            continue;
        }
        // A multi-byte sequence: the shortest form of a scalar value only.
        int n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        if (n == 0 || end - p < n) return false;
        uint32_t v = c & (0xFF >> (n + 1));
        for (int i = 1; i < n; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            v = v << 6 | (p[i] & 0x3F);
        }
        if ((n == 3 && (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF))) || (n == 4 && (v < 0x10000 || v > 0x10FFFF)))
            return false;
        out.append(reinterpret_cast<const char*>(p), size_t(n));
        p += n;
    }
    out += '"';
    return true;
}

namespace {

// Rewrites JSON text in the compact form, checking it as a reader would. Used for the
// members the providers append as text.
class Compactor {
public:
    Compactor(const std::string& text, std::string& out) : p_(text.data()), end_(text.data() + text.size()), out_(out) {}

    // The members of an object whose opening brace came before the text: ",\"a\": 1,...".
    bool members() {
        while (space(), p_ < end_) {
            if (*p_++ != ',') return false;
            out_ += ',';
            if (!member()) return false;
        }
        return true;
    }

private:
    void space() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }
    bool member(int depth = 0) {
        space();
        if (!string()) return false;
        space();
        if (p_ == end_ || *p_++ != ':') return false;
        out_ += ':';
        return value(depth);
    }
    bool value(int depth) {
        space();
        if (p_ == end_ || depth > 32) return false;
        if (*p_ == '{' || *p_ == '[') {
            const bool object = *p_ == '{';
            const char close = object ? '}' : ']';
            out_ += *p_++;
            space();
            if (p_ < end_ && *p_ == close) {
                out_ += *p_++;
                return true;
            }
            for (;;) {
                if (object ? !member(depth + 1) : !value(depth + 1)) return false;
                space();
                if (p_ == end_) return false;
                char c = *p_++;
                out_ += c;
                if (c == close) return true;
                if (c != ',') return false;
            }
        }
        if (*p_ == '"') return string();
        for (const char* word : {"true", "false", "null"}) {
            size_t n = strlen(word);
            if (size_t(end_ - p_) >= n && memcmp(p_, word, n) == 0) {
                out_ += word;
                p_ += n;
                return true;
            }
        }
        return number();
    }
    bool number() {
        const char* start = p_;
        if (p_ < end_ && *p_ == '-') ++p_;
        if (p_ == end_ || !isdigit((unsigned char)*p_)) return false;
        if (*p_ == '0') ++p_;
        else while (p_ < end_ && isdigit((unsigned char)*p_)) ++p_;
        bool real = false, exponent = false;
        if (p_ < end_ && *p_ == '.') {
            real = true;
            if (++p_ == end_ || !isdigit((unsigned char)*p_)) return false;
            while (p_ < end_ && isdigit((unsigned char)*p_)) ++p_;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            real = exponent = true;
            if (++p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ == end_ || !isdigit((unsigned char)*p_)) return false;
            while (p_ < end_ && isdigit((unsigned char)*p_)) ++p_;
        }
        const size_t length = size_t(p_ - start);
        if (!real && length <= 18) {
            // Up to 18 digits fit a long long as they stand, and a dump prints them as
            // they are; only a negative zero loses its sign.
            if (length == 2 && start[0] == '-' && start[1] == '0')
                out_ += '0';
            else
                out_.append(start, length);
            return true;
        }
        std::string token(start, p_);
        if (real && !exponent && length < 300) {
            // "-12.50": what printing the value read back gives, without the reading.
            out_ += compactFixed(token);
            return true;
        }
        errno = 0;
        if (real) {
            double v = strtod(token.c_str(), nullptr);
            if (errno == ERANGE && std::isinf(v)) return false;
            out_ += compactReal(v);
        } else {
            long long v = strtoll(token.c_str(), nullptr, 10);
            if (errno == ERANGE) return false;
            out_ += std::to_string(v);
        }
        return true;
    }
    bool string() {
        if (p_ == end_ || *p_ != '"') return false;
        ++p_;
        std::string text;
        for (;;) {
            if (p_ == end_) return false;
            unsigned char c = static_cast<unsigned char>(*p_++);
            if (c == '"') break;
            if (c < 0x20) return false;
            if (c != '\\') {
                text += char(c);
                continue;
            }
            if (p_ == end_) return false;
            switch (char e = *p_++) {
            case '"': case '\\': case '/': text += e; break;
            case 'b': text += '\b'; break;
            case 'f': text += '\f'; break;
            case 'n': text += '\n'; break;
            case 'r': text += '\r'; break;
            case 't': text += '\t'; break;
            case 'u': {
                int32_t v = hex4();
                if (v < 0) return false;
                if (v >= 0xD800 && v <= 0xDBFF) {
                    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
                    p_ += 2;
                    int32_t low = hex4();
                    if (low < 0xDC00 || low > 0xDFFF) return false;
                    v = 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00);
                } else if (v >= 0xDC00 && v <= 0xDFFF) {
                    return false;
                }
                if (v == 0) return false;
                putUtf8(text, uint32_t(v));
                break;
            }
            default: return false;
            }
        }
        return putCompactString(out_, text);
    }
    int32_t hex4() {
        if (end_ - p_ < 4) return -1;
        int32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            char c = *p_++;
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0) return -1;
            v = v << 4 | d;
        }
        return v;
    }

    const char* p_;
    const char* end_;
    std::string& out_;
};

}  // namespace

// The compact form of a real the file writes with "%.Nf". When "%.10g" would print its
// digits as they are (at most 10 significant ones, no exponent), that is those digits
// without the trailing zeros; anything else is read back and printed again.
std::string compactFixed(const std::string& fixed) {
    const size_t sign = fixed[0] == '-' ? 1 : 0;
    const size_t dot = fixed.find('.');
    if (dot != std::string::npos && dot > sign) {
        std::string_view whole(fixed.data() + sign, dot - sign), frac(fixed.data() + dot + 1, fixed.size() - dot - 1);
        while (!frac.empty() && frac.back() == '0') frac.remove_suffix(1);
        const std::string_view minus(fixed.data(), sign);
        bool plain;
        if (whole == "0") {
            if (frac.empty()) return std::string(minus) + "0.0";
            size_t zeros = frac.find_first_not_of('0');
            plain = zeros <= 3 && frac.size() - zeros <= 10;
        } else {
            plain = whole[0] != '0' && whole.size() + frac.size() <= 10;
        }
        if (plain) return std::string(minus).append(whole).append(".").append(frac.empty() ? "0" : frac);
    }
    return compactReal(strtod(fixed.c_str(), nullptr));
}

bool compactMembers(const std::string& text, std::string& out) { return Compactor(text, out).members(); }

}  // namespace jsonstate
