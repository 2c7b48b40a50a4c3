// Reading a recorded message file and encoding its messages as a Beast or raw TCP
// source would send them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ReplayMessage {
    double time = -1;         // seconds: Unix time from CSV, receiver clock / 12e6 for @ and <; -1 none
    uint64_t timestamp = 0;   // 12 MHz receiver clock when the line carried one
    int signal = -1;          // signal byte when the line carried one
    std::vector<uint8_t> bytes;  // 2, 7 or 14
};

// One line of a recording: bare hex, "*hex;", ":hex;", "@ts hex;", "%ts hex;",
// "<ts sig hex;", or CSV with a Unix time first and the frame in a later field
// (quoted or not). False for blank lines, comments and anything unreadable.
bool replay_parseLine(const std::string& line, ReplayMessage& out);

std::vector<ReplayMessage> replay_readFile(const std::string& path, std::string* error);

// Beast frame: 0x1A, type, 6 timestamp bytes, signal byte, message; every 0x1A after
// the frame start is doubled. Empty for a length other than 2, 7 or 14.
std::string replay_beastFrame(uint64_t timestamp, uint8_t signal, const std::vector<uint8_t>& bytes);
// "*HEX;\n"
std::string replay_rawLine(const std::vector<uint8_t>& bytes);
