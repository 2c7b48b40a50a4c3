// The uploader: once a second it takes everything queued on upload_queue, turns each
// item into a FlightData and sends the batch as FlightPacket frames.
#pragma once

#include <cstdint>
#include <forward_list>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "select/flight_queue.h"
#include "select/feed_threads.h"
#include "link/link.h"

class FlightData;

// A packed FlightPacket must fit one frame; batches are split so every packet stays
// well under the frame limit.
constexpr size_t kUploadPacketBudget = 32 * 1024;
static_assert(kUploadPacketBudget < kLinkMaxPayload);

// Fills a FlightData from an item: each field set exactly when the item flags it.
void upload_itemToFlightData(const FlightItem& item, FlightData& fd);

// One packed FlightPacket and the number of FlightData it carries.
struct PackedBatch {
    std::vector<uint8_t> bytes;
    size_t count = 0;
};
// Encodes a list (kept in its order, newest first) into as many packets as needed,
// each at most `budget` bytes packed. The items are consumed.
std::vector<PackedBatch> upload_packItems(std::forward_list<FlightItem> items, size_t budget = kUploadPacketBudget);

// What the uploader talks to; the defaults are the aggregator link's.
struct UploadSink {
    std::function<int()> connected;                            // link_connected()
    std::function<int(std::unique_ptr<OutPacket>)> send;       // net_send_packet()
    std::function<void(uint64_t)> countSent;                   // raise both sent-packet counters
};
UploadSink upload_defaultSink();

// Amount the sent-packet counters are raised for one sent packet of n FlightData, on top
// of the one net_send_packet counts itself.
uint64_t upload_counterRaise(size_t n);

struct UploadResult {
    size_t items = 0;     // taken from the queue
    size_t packets = 0;   // sent successfully
    size_t dropped = 0;   // items not delivered (link down or send failure)
};
// One uploader cycle: take the whole queue, encode, send when the link is up.
UploadResult velmor_uploadPass(const UploadSink& sink);

// Items that could not go (the link was down, or a send failed) are dropped, never kept:
// the queue holds at most one cycle's items. The drops are told in the log, at most once
// a minute: returns true when this call logged them.
struct UploadDropReport {
    uint64_t pending = 0;      // dropped since the last line
    int64_t sinceMs = -1;      // monotonic time of the first of them, -1: none
};
bool upload_noteDropped(UploadDropReport& rep, size_t dropped, int64_t monoMs);
// Items dropped since start.
uint64_t upload_droppedTotal();

// Wall-clock time (ms since the epoch) of the last cycle that sent a packet; 0 before.
int64_t upload_lastSentWallMs();

// Thread entry: a cycle every second until the stop flag.
void velmor_threadSendData();
