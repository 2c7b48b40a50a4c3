/*
 * Opens, tunes and waits on outgoing TCP sockets, with deadlines for connecting, for readiness and
 * for name lookups. tcp_connectBounded calls tcp_connectStart once and then tcp_connectPoll in
 * slices of at most 100 ms, looking at the stop flag between them; tcp_waitReady slices its wait
 * the same way. A blocking resolver can't be sliced, so tcp_resolveBounded runs it on a detached
 * thread and waits on shared state instead. The connect functions put the reason for a failure in
 * error when it is not null.
 */
#include "util/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "log/log.h"
#include "util/stop.h"

int tcp_setKeepAlive(int fd) { return tcp_setKeepAlive(fd, kTcpKeepIdleSec, kTcpKeepIntervalSec, kTcpKeepCount); }

// Each option is tried even after an earlier one failed, so a kernel that refuses one still gets
// the others; rc remembers that something failed.
int tcp_setKeepAlive(int fd, int idleSec, int intervalSec, int count) {
    int one = 1, idle = idleSec, intvl = intervalSec, cnt = count;
    int rc = 0;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) < 0) rc = -1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) < 0) rc = -1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl) < 0) rc = -1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt) < 0) rc = -1;
    return rc;
}

void tcp_setIoTimeouts(int fd, int seconds) {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct timeval tv {};
    // Zero seconds would mean no time-out at all to the kernel.
    tv.tv_sec = seconds;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0)
        log_info("Error: setsockopt failed for SO_RCVTIMEO (sock: %d)\n", fd);
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) < 0)
        log_info("Error: setsockopt failed for SO_SNDTIMEO (sock: %d)\n", fd);
}

int tcp_lookup(const char* host, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
    struct addrinfo h;
    memset(&h, 0, sizeof h);
    // The flags are added to a copy, so the caller's hints stay unchanged.
    if (hints) h = *hints;
    if (service) h.ai_flags |= AI_NUMERICSERV;
    if (host) {
        // The numeric flag goes on a second copy, leaving h fit for the real lookup. A dotted
        // address is answered here; "localhost" gives EAI_NONAME and goes on to the resolver.
        struct addrinfo numeric = h;
        numeric.ai_flags |= AI_NUMERICHOST;
        int rc = getaddrinfo(host, service, &numeric, res);
        // Anything but "this is not a numeric address" is the answer (a bad port, say).
        if (rc != EAI_NONAME) return rc;
    }
    return getaddrinfo(host, service, &h, res);
}

int tcp_connectStart(const std::string& address, int port, std::string* error) {
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof ss);
    socklen_t len = 0;
    // Both pointers view the same zeroed storage, so fields not set below, such as the IPv6 scope,
    // stay 0.
    auto* v4 = reinterpret_cast<struct sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<struct sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        // The cast keeps the low 16 bits, so port must already lie within 0..65535.
        v4->sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof *v4;
    } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof *v6;
    } else {
        if (error) *error = "not a numeric address: " + address;
        return -1;
    }
    int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (error) *error = std::string("creating socket: ") + strerror(errno);
        return -1;
    }
    // The result is ignored: a connection without keep-alive is still usable.
    tcp_setKeepAlive(fd);
    // Immediate success and a connect under way both return the socket; tcp_connectPoll later
    // tells how it ended.
    if (::connect(fd, reinterpret_cast<struct sockaddr*>(&ss), len) == 0 || errno == EINPROGRESS) return fd;
    if (error) *error = std::string("connect: ") + strerror(errno);
    ::close(fd);
    return -1;
}

TcpConnect tcp_connectPoll(int fd, int waitMs, std::string* error) {
    // A connecting socket turns writable on success and on failure alike, so SO_ERROR has to be
    // read below to tell them apart.
    struct pollfd p = {fd, POLLOUT, 0};
    int n = ::poll(&p, 1, waitMs);
    if (n < 0) {
        // A signal is no verdict on the connect; the caller's loop gets to check its stop flag and
        // deadline again.
        if (errno == EINTR) return TcpConnect::Pending;
        if (error) *error = std::string("poll: ") + strerror(errno);
        return TcpConnect::Failed;
    }
    if (n == 0) return TcpConnect::Pending;
    int err = 0;
    socklen_t len = sizeof err;
    // Reading SO_ERROR also clears it, so a failure shows up here once and fd should not be polled
    // again afterwards.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
    if (err == 0) return TcpConnect::Connected;
    if (error) *error = std::string("connect: ") + strerror(err);
    return TcpConnect::Failed;
}

int tcp_connectBounded(const std::string& address, int port, int timeoutMs, std::string* error) {
    int fd = tcp_connectStart(address, port, error);
    if (fd < 0) return -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!stop_requested()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The cast drops fractions, so less than a millisecond left counts as timed out instead of
        // spinning on zero-length polls. A timeoutMs of 0 fails without one poll.
        if (left.count() <= 0) {
            if (error) *error = "connect: timed out";
            break;
        }
        // With 250 ms to go and no answer, the waits are about 100, 100 and 50 ms.
        TcpConnect r = tcp_connectPoll(fd, static_cast<int>(std::min<int64_t>(left.count(), 100)), error);
        if (r == TcpConnect::Connected) return fd;
        if (r == TcpConnect::Failed) break;
    }
    // A stop replaces whatever reason was noted before it.
    if (stop_requested() && error) *error = "connect: stopped";
    ::close(fd);
    return -1;
}

// Stop flag and deadline are checked before the poll, so a deadline already past gives TimedOut
// even if fd is ready.
TcpWait tcp_waitReady(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        if (stop_requested()) return TcpWait::Stopped;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return TcpWait::TimedOut;
        struct pollfd p = {fd, events, 0};
        int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
        if (r > 0 || (r < 0 && errno != EINTR)) return TcpWait::Ready;
    }
}

namespace {
// What the lookup thread hands to the waiting caller. mu guards it all, and rc and ip mean
// something once done is set.
struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int rc = -1;
    std::string ip;
};
}  // namespace

int tcp_resolveBounded(const TcpResolver& resolver, const std::string& host, std::string& ipv4, int timeoutMs) {
    // The helper owns its share of the state: when the wait gives up it may still be
    // inside the lookup, and it must not write into a frame that is gone.
    auto lookup = std::make_shared<Lookup>();
    std::thread([lookup, resolver, host] {
        std::string ip;
        // The lock is not held during the lookup, or the waiting caller could not wake to give up.
        int rc = resolver(host, ip);
        std::lock_guard<std::mutex> lk(lookup->mu);
        lookup->rc = rc;
        lookup->ip = ip;
        lookup->done = true;
        lookup->cv.notify_all();
    }).detach();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lk(lookup->mu);
    while (!lookup->done && !stop_requested()) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        // The stop flag doesn't notify cv, hence the 100 ms cap. A spurious wake-up just goes
        // round the loop again.
        lookup->cv.wait_for(lk, std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                                            std::chrono::milliseconds(100)));
    }
    // Tests done, not why the loop ended, so an answer that arrived right at the deadline or the
    // stop still counts.
    if (!lookup->done) return -1;
    // ipv4 keeps its old value when the lookup failed.
    if (lookup->rc == 0) ipv4 = lookup->ip;
    return lookup->rc;
}
