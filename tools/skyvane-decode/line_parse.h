// Reading one recorded input line: bare hex, "*hex;", ":hex;", "@ts hex;", "%ts hex;",
// "<ts sig hex;", or CSV with a Unix time first and the frame in a later field. Shared by
// skyvane-decode and skyvane-replay so both read recordings the same way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace decodetool {

// One message as read from a line.
struct InputMessage {
    std::string raw;       // the message hex digits as they stood in the line
    uint8_t bytes[14] = {};
    int nbytes = 0;        // 2 (Mode A/C), 7 or 14
    uint64_t timestamp = 0;    // receiver clock from '@', '%' or '<' lines
    bool has_timestamp = false;  // the line was one of those forms
    int signal = -1;           // signal byte from '<' lines, -1 when the line had none
    double signal_level = 0;   // from '<' lines: (signal / 255) squared
    bool has_time = false;     // a CSV line gave a Unix time
    double unix_time = 0;      // seconds
};

enum class LineKind { Message, Skip, Error };

// Parses one line (without its line feed). Blank lines and lines starting with '#' are
// skipped; anything else that holds no message is an error with a reason in *error.
// Mode A/C (4 hex digits) is read from the raw forms only, and also as bare hex when
// bareModeAC is set.
LineKind parseLine(std::string_view line, InputMessage* out, std::string* error, bool bareModeAC = false);

}  // namespace decodetool
