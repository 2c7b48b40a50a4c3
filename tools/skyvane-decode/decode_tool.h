// The pieces of skyvane-decode: decoding one input line (see line_parse.h) and writing
// the result as one JSON object. Kept apart so extra modes can hook in per message.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "json_writer.h"
#include "line_parse.h"
#include "modes/modes_message.h"

namespace decodetool {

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
