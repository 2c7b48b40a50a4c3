// A small JSON object writer for the tool's one-object-per-line output: keys come out
// in the order they are written, strings are escaped.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace decodetool {

class JsonWriter {
public:
    void beginObject();
    void endObject();
    // Starts a nested object or list under a key.
    void beginObject(std::string_view key);
    void beginArray(std::string_view key);
    void endArray();

    void str(std::string_view key, std::string_view value);
    void integer(std::string_view key, long long value);
    void uinteger(std::string_view key, unsigned long long value);
    // `digits` significant digits, as printf's %g would give them.
    void number(std::string_view key, double value, int digits = 10);
    void boolean(std::string_view key, bool value);
    void strings(std::string_view key, const std::vector<std::string_view>& values);
    // A list element (inside beginArray).
    void element(std::string_view value);

    const std::string& text() const { return out_; }
    void clear();

    static void escape(std::string& out, std::string_view s);

private:
    void comma();
    void writeKey(std::string_view key);
    std::string out_;
    std::vector<bool> first_;  // per open container: nothing written yet
};

}  // namespace decodetool
