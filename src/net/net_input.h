// Turning what arrives from the data source into decoder input: Beast frames, raw hex
// lines (with or without their timestamps), and the settings string sent to a Beast
// peer right after connecting.
#pragma once

struct NetClient;

// frame points at the type byte (after 0x1A). Always 0: bad input is dropped, never
// a reason to close the connection.
int net_handleBeastFrame(NetClient* client, char* frame);
// line is NUL-terminated and may be modified.
int net_handleRawLine(NetClient* client, char* line);
// As net_handleRawLine, but the timestamps are skipped (external raw hosts and the
// serial dongle, which calls it with no client).
int net_handleExternalLine(NetClient* client, char* line);

// Sends each letter as 0x1A '1' letter in one write.
void net_sendBeastSettings(NetClient* client, const char* letters);

// Around the handling of the frames of one read on this thread: the statistics lock is
// then taken once for all of them rather than once per frame.
void net_inputBatchBegin();
void net_inputBatchEnd();
