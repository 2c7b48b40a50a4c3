/*
 * Serves one byte stream to many TCP clients without blocking on any of them. broadcast only
 * appends to each client's own queue, and poll does the socket work: it accepts, reads and drops
 * input, then sends what is queued. listen comes first, and poll has to be called regularly or the
 * queues just fill up to the limit.
 */
#include "sim_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sim {

namespace {
bool setNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}
}  // namespace

SimServer::~SimServer() {
    for (auto& c : clients_) ::close(c.fd);
    if (listenFd_ >= 0) ::close(listenFd_);
}

bool SimServer::listen(int port) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) return false;
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listenFd_, 16) != 0 ||
        !setNonBlocking(listenFd_)) {
        // close can overwrite errno, so the reason for the failure is kept across it.
        const int e = errno;
        ::close(listenFd_);
        listenFd_ = -1;
        errno = e;
        return false;
    }
    // With port 0 the system chose the number, so it is read back from the socket.
    socklen_t len = sizeof sa;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    return true;
}

void SimServer::closeClient(size_t i) {
    ::close(clients_[i].fd);
    clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i));
}

bool SimServer::flush(Client& c) {
    while (c.sent < c.out.size()) {
        const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
        if (n > 0) {
            c.sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A full socket buffer is not a failure: the rest stays queued for a later poll.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        return false;
    }
    if (c.sent == c.out.size()) {
        c.out.clear();
        c.sent = 0;
    } else if (c.sent > (1u << 16)) {
        // Erasing moves the unsent tail, so it waits until more than 65536 sent bytes have built
        // up.
        c.out.erase(0, c.sent);
        c.sent = 0;
    }
    return true;
}

void SimServer::broadcast(const uint8_t* data, size_t n) {
    if (n == 0) return;
    for (auto& c : clients_) {
        // The backlog is tested before the append, so a queue can pass the limit by one batch, but
        // no batch is queued in part.
        if (c.out.size() - c.sent > limit_) {
            skipped_ += n;
            continue;
        }
        c.out.append(reinterpret_cast<const char*>(data), n);
    }
}

void SimServer::poll(int timeoutMs) {
    std::vector<pollfd> fds;
    fds.reserve(clients_.size() + 1);
    fds.push_back({listenFd_, POLLIN, 0});
    // POLLOUT is asked for only with data queued; an idle socket is normally writable and would
    // end each wait at once.
    for (auto& c : clients_) fds.push_back({c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
    const int r = ::poll(fds.data(), fds.size(), timeoutMs);
    if (r < 0) return;  // EINTR: the caller checks the stop flag
    if (fds[0].revents & POLLIN) {
        for (;;) {
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) break;
            // The new client has no entry in fds, so its greeting goes out on the next poll.
            clients_.push_back(Client{fd, greeting_, 0});
            ++accepted_;
        }
    }
    // Walk backwards so closing one does not disturb the indexes still to visit.
    for (size_t i = fds.size() - 1; i >= 1; --i) {
        const size_t ci = i - 1;
        if (ci >= clients_.size() || clients_[ci].fd != fds[i].fd) continue;
        bool alive = true;
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[512];
            // A result of 0 means the peer closed its side.
            const ssize_t n = ::recv(clients_[ci].fd, buf, sizeof buf, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) alive = false;
        }
        if (alive) alive = flush(clients_[ci]);
        if (!alive) closeClient(ci);
    }
}

}  // namespace sim
