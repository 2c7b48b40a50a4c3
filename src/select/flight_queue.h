// The queues that carry FlightItem records (modes/flight_item.h) to the uploader and
// the KXLN channel.
#pragma once

#include <forward_list>
#include <mutex>

#include "modes/flight_item.h"

// A queue of items: newest at the front. Producers push under `mutex`; a consumer takes
// the whole list under it and owns what it took.
struct FlightQueue {
    std::mutex mutex;
    std::forward_list<FlightItem> items;
};

// The two queues of the process. Lock order: upload_queue before kxln_queue, always.
FlightQueue& upload_queue();
FlightQueue& kxln_queue();

// Pushes one item at the head of the upload queue (takes its lock): for producers
// other than the selector, such as the UAT intake.
void upload_queuePush(FlightItem item);
// Takes the whole list of a queue, leaving it empty.
std::forward_list<FlightItem> flightQueue_take(FlightQueue& q);

// Whether something consumes kxln_queue. Until a consumer says so, the selector frees
// its KXLN copies in the same pass instead of letting the queue grow.
void kxln_setConsumerPresent(bool present);
bool kxln_consumerPresent();
