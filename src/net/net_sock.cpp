#include "net/net_sock.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "util/tcp.h"

namespace {

// Thread-local so that the serial thread and the main thread never tear each
// other's text; callers read it right after the failing call.
thread_local char g_lastError[256] = "";

// Longer text is cut to fit the buffer, and a newer failure replaces an older one.
__attribute__((format(printf, 1, 2))) void setError(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vsnprintf(g_lastError, sizeof g_lastError, format, ap);
    va_end(ap);
}

}  // namespace

// The pointer leads to the calling thread's own buffer, whose text changes with that thread's next
// failure.
const char* sock_lastError() { return g_lastError; }

int sock_createTcp(int family) {
    int s = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        setError("creating socket: %s", strerror(errno));
        return -1;
    }
    int on = 1;
    // Allows a port to be bound again while connections from an earlier run are still winding
    // down.
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
        setError("setsockopt SO_REUSEADDR: %s", strerror(errno));
        ::close(s);
        return -1;
    }
    return s;
}

int sock_setNonBlock(int socket) {
    // The present flags are read first so that adding O_NONBLOCK does not clear the others.
    int flags = fcntl(socket, F_GETFL);
    if (flags < 0) {
        setError("fcntl(F_GETFL): %s", strerror(errno));
        return -1;
    }
    if (fcntl(socket, F_SETFL, flags | O_NONBLOCK) < 0) {
        setError("fcntl(F_SETFL,O_NONBLOCK): %s", strerror(errno));
        return -1;
    }
    return 0;
}

int sock_setSendBuffer(int socket, int bytes) {
    if (setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) < 0) {
        setError("setsockopt SO_SNDBUF: %s", strerror(errno));
        return -1;
    }
    return 0;
}

int sock_connectTcp(const char* host, const char* port) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    int gai = tcp_lookup(host, port, &hints, &res);
    if (gai != 0) {
        setError("can't resolve %s: %s", host, gai_strerror(gai));
        return -1;
    }
    int result = -1;
    for (struct addrinfo* a = res; a; a = a->ai_next) {
        int s = sock_createTcp(a->ai_family);
        if (s < 0) continue;
        if (::connect(s, a->ai_addr, a->ai_addrlen) == 0) {
            result = s;
            break;
        }
        setError("connect: %s", strerror(errno));
        ::close(s);
    }
    freeaddrinfo(res);
    return result;
}

int sock_listenTcp(const char* port, const char* bindHost, int* sockets, int max) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    if (bindHost && !*bindHost) bindHost = nullptr;
    struct addrinfo* res = nullptr;
    int gai = tcp_lookup(bindHost, port, &hints, &res);
    if (gai != 0) {
        setError("can't resolve %s: %s", bindHost ? bindHost : "(any)", gai_strerror(gai));
        return -1;
    }
    int opened = 0;
    for (struct addrinfo* a = res; a && opened < max; a = a->ai_next) {
        int s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (s < 0) {
            setError("creating socket: %s", strerror(errno));
            continue;
        }
        int on = 1;
        if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
            setError("setsockopt SO_REUSEADDR: %s", strerror(errno));
            ::close(s);
            continue;
        }
        if (a->ai_family == AF_INET6) setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        if (::bind(s, a->ai_addr, a->ai_addrlen) < 0) {
            setError("bind: %s", strerror(errno));
            ::close(s);
            continue;
        }
        if (::listen(s, 511) < 0) {
            setError("listen: %s", strerror(errno));
            ::close(s);
            continue;
        }
        sockets[opened++] = s;
    }
    freeaddrinfo(res);
    return opened > 0 ? opened : -1;
}

int sock_accept(int listener) {
    for (;;) {
        // An interrupted call is repeated. On a non-blocking listener, an empty queue also ends in
        // -1.
        int s = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (s >= 0) return s;
        if (errno == EINTR) continue;
        setError("accept: %s", strerror(errno));
        return -1;
    }
}

ssize_t sock_writeAll(int socket, const void* data, size_t length) {
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < length) {
        // The kernel may take only part of the data, so the loop resumes after the bytes already
        // sent. MSG_NOSIGNAL turns a closed peer into an error instead of a signal.
        ssize_t n = ::send(socket, p + done, length - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The count sent so far is lost here. A full buffer on a non-blocking socket ends this
            // way too, so -1 does not mean that nothing went out.
            return -1;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}
