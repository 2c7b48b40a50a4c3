// The pieces of skyvane-decode: reading one input line, decoding it, and writing the
// result as one JSON object. Kept apart so extra modes can hook in per message.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "json_writer.h"
#include "modes/modes_message.h"

namespace decodetool {

// One message as read from a line.
struct InputMessage {
    std::string raw;       // the message hex digits as they stood in the line
    uint8_t bytes[14] = {};
    int nbytes = 0;        // 2 (Mode A/C), 7 or 14
    uint64_t timestamp = 0;    // receiver clock from '@', '%' or '<' lines
    double signal_level = 0;   // from '<' lines
    bool has_time = false;     // a CSV line gave a Unix time
    double unix_time = 0;      // seconds
};

enum class LineKind { Message, Skip, Error };

// Parses one line (without its line feed). Blank lines and lines starting with '#' are
// skipped; anything else that holds no message is an error with a reason in *error.
LineKind parseLine(std::string_view line, InputMessage* out, std::string* error);

struct ToolOptions {
    bool all = false;      // decode every frame whatever its address
    bool verbose = false;  // text dump instead of JSON
    std::vector<std::string> files;
};

// Decodes one message into *mm (zero-filled here) and returns the decoder's result.
int decodeInput(const InputMessage& in, const ToolOptions& opt, ModesMessage* mm);

// Writes the keys of one decoded message into an open JSON object.
void writeMessageFields(JsonWriter& w, const InputMessage& in, const ModesMessage& mm, int result);

// Extension points for further modes (e.g. running the messages through a tracker).
struct DecodeHooks {
    // Runs on every decoded message after its own keys were written and before the
    // object is closed; may add keys. Also called for rejected messages.
    std::function<void(const InputMessage& in, ModesMessage& mm, int result, JsonWriter& w)> onMessage;
    // Runs once after the last line of the last input.
    std::function<void(std::FILE* out)> onEnd;
};

// Reads every input (standard input when opt.files is empty) and prints the results.
// Returns the process exit status: 0, or 1 when an input file could not be opened.
int runDecodeTool(const ToolOptions& opt, const DecodeHooks& hooks, std::FILE* in, std::FILE* out,
                  std::FILE* err);

}  // namespace decodetool
