// The raw, Beast (cooked and verbatim) and BaseStation outputs. The tracker hands
// every processed message to net_queueOutput; each formatter writes only when its
// output has a client.
#pragma once

#include <cstdint>

struct ModesMessage;
struct Aircraft;
struct NetWriter;
struct NetService;

// Offers one message to BaseStation, raw, Beast verbatim and Beast cooked, in that order.
void net_queueOutput(const ModesMessage& mm, const Aircraft* a);

void net_writeRaw(const ModesMessage& mm);
void net_writeBeast(NetWriter* writer, uint64_t timestamp, const uint8_t* bytes, int length, double signalLevel);
void net_writeBaseStation(const ModesMessage& mm, const Aircraft* a);

// The signal byte of a Beast frame for a level of 0..1 (never 0 for a positive level).
int net_beastSignalByte(double level);
// BaseStation message type for the message, or 0 when it has none.
int net_baseStationType(const ModesMessage& mm);

void net_rawHeartbeat(NetService* service);
void net_beastHeartbeat(NetService* service);
void net_sbsHeartbeat(NetService* service);
