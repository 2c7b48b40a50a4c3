// Remote control commands from the aggregator (frame type 8): each changes a setting in
// the configuration file (so it survives a restart) and the running value, or starts,
// stops or restarts a companion program. No reply is sent; the effect shows in later
// status reports.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Unpacks and executes one command on the receiver thread. A payload that does not
// unpack is reported and dropped; a type outside the enumeration, or a command without
// the field its type needs, does nothing; a value its setting cannot hold, or a command
// line while [client] remote_command_lines is off, is refused with a log line. Whether
// the server may command the station at all is the link's check, made before this is
// called.
void cmd_proccess_ctr_cmd_packet(std::vector<uint8_t> payload);

// The enumeration's name of a command type, "UNKNOWN" for a number outside it.
std::string cmd_typeName(int type);

// Longest upload password a survey request keeps.
constexpr size_t kSurveyPasswordMax = 500;
