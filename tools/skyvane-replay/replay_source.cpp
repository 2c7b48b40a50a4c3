/*
 * Turns recorded text lines into messages, and messages back into the bytes that a Beast or raw
 * source puts on the wire.
 */
#include "replay_source.h"

#include <fstream>

#include "line_parse.h"
#include "net/beast_frame.h"

// The line forms are read by skyvane-decode's reader, so both tools accept the same files.
bool replay_parseLine(const std::string& line, ReplayMessage& out) {
    // Clears what an earlier line left behind, since replay_readFile reuses one message for the
    // whole file.
    out = ReplayMessage{};
    decodetool::InputMessage in;
    std::string error;
    if (decodetool::parseLine(line, &in, &error, /*bareModeAC=*/true) != decodetool::LineKind::Message)
        return false;
    out.bytes.assign(in.bytes, in.bytes + in.nbytes);
    out.timestamp = in.timestamp;
    out.signal = in.signal;
    // A Unix time wins over the receiver clock. Clock ticks become seconds, so 24000000 ticks give
    // 2.0; with neither, time stays -1.
    if (in.has_time)
        out.time = in.unix_time;
    else if (in.has_timestamp)
        out.time = static_cast<double>(in.timestamp) / 12e6;
    return true;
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
    // Lines that hold no message are skipped without setting the error, which is kept for a failed
    // open.
    while (std::getline(in, line))
        if (replay_parseLine(line, m)) msgs.push_back(m);
    return msgs;
}

std::string replay_beastFrame(uint64_t timestamp, uint8_t signal, const std::vector<uint8_t>& bytes) {
    char f[BEAST_MAX_FRAME];
    const int length = static_cast<int>(bytes.size());
    const char* end = beast_encodeFrame(f, timestamp, signal, bytes.data(), length);
    return std::string(f, static_cast<size_t>(end - f));
}

std::string replay_rawLine(const std::vector<uint8_t>& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string s = "*";
    for (uint8_t b : bytes) {
        // High digit first, so 0x8D becomes "8D".
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    s += ";\n";
    return s;
}
