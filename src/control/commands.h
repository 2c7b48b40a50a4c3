// Remote control commands from the aggregator (frame type 8): each changes a setting in
// the configuration file (so it survives a restart) and the running value, or starts,
// stops or restarts a companion program. No reply is sent; the effect shows in later
// status reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class ControlCommand;

// Unpacks and executes one command on the receiver thread. A payload that does not
// unpack is reported and dropped; a type outside the enumeration, or a command without
// the field its type needs, does nothing; a value its setting cannot hold, or a command
// line while [client] remote_command_lines is off, is refused with a log line. Whether
// the server may command the station at all is the link's check, made before this is
// called.
void cmd_proccess_ctr_cmd_packet(std::vector<uint8_t> payload);

// Executes a command the link has already unpacked (its ControlCommandHandler); type is
// the number the message carried, which may lie outside the enumeration.
void cmd_executeControlCommand(const ControlCommand& cmd, int32_t type);

// The enumeration's name of a command type, "UNKNOWN" for a number outside it.
std::string cmd_typeName(int type);

// The setting the row of a type writes ([section] key; both null for a command that
// writes none, or several); nullopt for a type without a row.
struct CommandSetting {
    const char* section;
    const char* key;
};
std::optional<CommandSetting> cmd_settingOf(int type);

// Longest upload password a survey request keeps.
constexpr size_t kSurveyPasswordMax = 500;
