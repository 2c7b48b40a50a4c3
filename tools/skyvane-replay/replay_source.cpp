#include "replay_source.h"

#include <cctype>
#include <cstdlib>
#include <fstream>

namespace {

int hexVal(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool parseHexBytes(const std::string& s, std::vector<uint8_t>& out) {
    if (s.size() != 4 && s.size() != 14 && s.size() != 28) return false;
    out.clear();
    for (size_t i = 0; i < s.size(); i += 2) {
        int hi = hexVal(s[i]), lo = hexVal(s[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return true;
}

bool parseHexNumber(const std::string& s, uint64_t& v) {
    v = 0;
    for (char c : s) {
        int d = hexVal(c);
        if (d < 0) return false;
        v = v * 16 + static_cast<uint64_t>(d);
    }
    return true;
}

std::string trim(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && isspace(static_cast<unsigned char>(s[a]))) ++a;
    while (b > a && isspace(static_cast<unsigned char>(s[b - 1]))) --b;
    return s.substr(a, b - a);
}

}  // namespace

bool replay_parseLine(const std::string& raw, ReplayMessage& out) {
    out = ReplayMessage{};
    std::string line = trim(raw);
    if (line.empty() || line[0] == '#') return false;
    char first = line[0];
    if (first == '*' || first == ':' || first == '@' || first == '%' || first == '<') {
        if (line.back() != ';') return false;
        std::string body = line.substr(1, line.size() - 2);
        if (first == '@' || first == '%' || first == '<') {
            if (body.size() < 12) return false;
            if (!parseHexNumber(body.substr(0, 12), out.timestamp)) return false;
            out.time = static_cast<double>(out.timestamp) / 12e6;
            body = body.substr(12);
            if (first == '<') {
                uint64_t sig;
                if (body.size() < 2 || !parseHexNumber(body.substr(0, 2), sig)) return false;
                out.signal = static_cast<int>(sig);
                body = body.substr(2);
            }
        }
        return parseHexBytes(body, out.bytes);
    }
    if (line.find(',') != std::string::npos) {
        std::vector<std::string> fields;
        size_t pos = 0;
        for (;;) {
            size_t c = line.find(',', pos);
            std::string f = trim(line.substr(pos, c == std::string::npos ? std::string::npos : c - pos));
            if (f.size() >= 2 && f.front() == '"' && f.back() == '"') f = f.substr(1, f.size() - 2);
            fields.push_back(f);
            if (c == std::string::npos) break;
            pos = c + 1;
        }
        char* end = nullptr;
        double t = strtod(fields[0].c_str(), &end);
        // "nan", "inf" or a negative value is no time to pace by.
        if (fields[0].empty() || *end || !(t >= 0 && t < 1e16)) return false;
        for (size_t i = 1; i < fields.size(); ++i) {
            if ((fields[i].size() == 14 || fields[i].size() == 28) && parseHexBytes(fields[i], out.bytes)) {
                out.time = t;
                return true;
            }
        }
        return false;
    }
    return parseHexBytes(line, out.bytes);
}

std::vector<ReplayMessage> replay_readFile(const std::string& path, std::string* error) {
    std::vector<ReplayMessage> msgs;
    std::ifstream in(path);
    if (!in) {
        if (error) *error = "cannot open " + path;
        return msgs;
    }
    std::string line;
    ReplayMessage m;
    while (std::getline(in, line))
        if (replay_parseLine(line, m)) msgs.push_back(m);
    return msgs;
}

std::string replay_beastFrame(uint64_t timestamp, uint8_t signal, const std::vector<uint8_t>& bytes) {
    char type;
    switch (bytes.size()) {
    case 2: type = '1'; break;
    case 7: type = '2'; break;
    case 14: type = '3'; break;
    default: return {};
    }
    std::string f;
    f.reserve(2 * (bytes.size() + 9));
    f.push_back(0x1a);
    f.push_back(type);
    auto put = [&f](uint8_t b) {
        f.push_back(static_cast<char>(b));
        if (b == 0x1a) f.push_back(0x1a);
    };
    for (int i = 5; i >= 0; --i) put(static_cast<uint8_t>(timestamp >> (8 * i)));
    put(signal);
    for (uint8_t b : bytes) put(b);
    return f;
}

std::string replay_rawLine(const std::vector<uint8_t>& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string s = "*";
    for (uint8_t b : bytes) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    s += ";\n";
    return s;
}
