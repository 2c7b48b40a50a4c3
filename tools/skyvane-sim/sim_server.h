// The simulator's TCP service on 127.0.0.1: every connected client gets the same
// stream. Sockets are non-blocking; a client that falls behind by more than the backlog
// limit misses whole batches until it catches up, so it never stalls the others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

class SimServer {
public:
    SimServer() = default;
    ~SimServer();
    SimServer(const SimServer&) = delete;
    SimServer& operator=(const SimServer&) = delete;

    // Listens on 127.0.0.1:port (0 picks a free port). False with errno set on failure.
    bool listen(int port);
    int port() const { return port_; }

    // Accepts clients, discards what they send (Beast settings), writes pending output.
    // Waits up to timeoutMs for something to do.
    void poll(int timeoutMs);
    // Queues one batch of whole frames for every client.
    void broadcast(const uint8_t* data, size_t n);

    size_t clientCount() const { return clients_.size(); }
    uint64_t acceptedCount() const { return accepted_; }
    uint64_t skippedBytes() const { return skipped_; }
    void setBacklogLimit(size_t bytes) { limit_ = bytes; }
    // Sent to every client first, before any batch (e.g. a receiver position report).
    void setGreeting(std::string bytes) { greeting_ = std::move(bytes); }

private:
    struct Client {
        int fd = -1;
        std::string out;
        size_t sent = 0;
    };
    bool flush(Client& c);  // false when the client is gone
    void closeClient(size_t i);

    int listenFd_ = -1;
    int port_ = 0;
    std::vector<Client> clients_;
    size_t limit_ = 1 << 20;
    std::string greeting_;
    uint64_t accepted_ = 0;
    uint64_t skipped_ = 0;
};

}  // namespace sim
