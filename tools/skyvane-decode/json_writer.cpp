/*
 * Builds JSON by appending to one string, with a stack of flags, one per open object or list,
 * deciding where commas go. Opening a container pushes a flag and closing it pops one. Nesting is
 * not checked, so callers must pair each begin with its end.
 */
#include "json_writer.h"

#include <cmath>
#include <cstdio>

namespace decodetool {

void JsonWriter::escape(std::string& out, std::string_view s) {
    out.push_back('"');
    // Unsigned, so bytes from 0x80 up do not turn negative and match the control character test.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else if (c >= 0x80) {
                    // Input lines are not guaranteed UTF-8; keep the output valid JSON.
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
}

// Both must go: a flag left from an unclosed object would put a comma before the next one.
void JsonWriter::clear() {
    out_.clear();
    first_.clear();
}

// After "{" the flag is true, so the first key gets no comma and clears it; the second key then
// gets one. With nothing open, no comma is written.
void JsonWriter::comma() {
    if (first_.empty()) return;
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
}

void JsonWriter::writeKey(std::string_view key) {
    comma();
    escape(out_, key);
    out_.push_back(':');
}

void JsonWriter::beginObject() {
    comma();
    out_.push_back('{');
    first_.push_back(true);
}

void JsonWriter::beginObject(std::string_view key) {
    writeKey(key);
    out_.push_back('{');
    first_.push_back(true);
}

void JsonWriter::endObject() {
    out_.push_back('}');
    // The parent's flag was cleared when this object began, so its next entry gets a comma.
    if (!first_.empty()) first_.pop_back();
}

void JsonWriter::beginArray(std::string_view key) {
    writeKey(key);
    out_.push_back('[');
    first_.push_back(true);
}

void JsonWriter::endArray() {
    out_.push_back(']');
    if (!first_.empty()) first_.pop_back();
}

void JsonWriter::str(std::string_view key, std::string_view value) {
    writeKey(key);
    escape(out_, value);
}

void JsonWriter::integer(std::string_view key, long long value) {
    writeKey(key);
    out_ += std::to_string(value);
}

void JsonWriter::uinteger(std::string_view key, unsigned long long value) {
    writeKey(key);
    out_ += std::to_string(value);
}

void JsonWriter::number(std::string_view key, double value, int digits) {
    writeKey(key);
    // JSON has no form for NaN or infinity.
    if (!std::isfinite(value)) {
        out_ += "null";
        return;
    }
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.*g", digits, value);
    out_ += buf;
}

void JsonWriter::boolean(std::string_view key, bool value) {
    writeKey(key);
    out_ += value ? "true" : "false";
}

void JsonWriter::strings(std::string_view key, const std::vector<std::string_view>& values) {
    beginArray(key);
    for (auto v : values) element(v);
    endArray();
}

void JsonWriter::element(std::string_view value) {
    comma();
    escape(out_, value);
}

}  // namespace decodetool
