/*
 * Holds both item queues and the consumer flag in one object built on first use. Pushing and
 * taking lock the queue's own mutex; the flag is atomic and needs no lock.
 */
#include "select/flight_queue.h"

#include <atomic>

namespace {

// Both queues of the process, in one place.
struct QueueState {
    FlightQueue upload;
    FlightQueue kxln;
    std::atomic<bool> kxlnConsumer{false};
};

QueueState& queues() {
    static QueueState q;
    return q;
}

}  // namespace

FlightQueue& upload_queue() { return queues().upload; }
FlightQueue& kxln_queue() { return queues().kxln; }

void upload_queuePush(FlightItem item) {
    FlightQueue& q = upload_queue();
    std::lock_guard<std::mutex> lock(q.mutex);
    q.items.push_front(std::move(item));
}

std::forward_list<FlightItem> flightQueue_take(FlightQueue& q) {
    std::forward_list<FlightItem> out;
    std::lock_guard<std::mutex> lock(q.mutex);
    // The swap is constant time, so the lock is not held while the taken items are worked through.
    out.swap(q.items);
    return out;
}

void kxln_setConsumerPresent(bool present) { queues().kxlnConsumer.store(present); }
bool kxln_consumerPresent() { return queues().kxlnConsumer.load(); }

