// Small helpers shared by the fuzz targets: a reader over the input bytes and a
// deterministic chunk-size generator, so a crash replays exactly from its file; private
// temporary files and folders; and the loopback sockets the stand-ins (servers,
// decoders, clients) use. Anything that cannot be set up ends the run at once.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace fuzzutil {

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
    size_t left() const { return static_cast<size_t>(end_ - p_); }
    bool empty() const { return p_ == end_; }
    uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
    unsigned u16() {
        unsigned hi = byte();
        return hi << 8 | byte();
    }
    uint32_t u24() {
        uint32_t v = byte();
        v = v << 8 | byte();
        return v << 8 | byte();
    }
    // Copies up to n bytes (zero-filling the rest) and returns how many were there.
    size_t bytes(uint8_t* out, size_t n) {
        size_t k = 0;
        for (; k < n && p_ < end_; ++k) out[k] = *p_++;
        for (size_t i = k; i < n; ++i) out[i] = 0;
        return k;
    }
    const uint8_t* pos() const { return p_; }
    void skip(size_t n) { p_ += n < left() ? n : left(); }

private:
    const uint8_t* p_;
    const uint8_t* end_;
};

// Chunk sizes from 1 to max, as a socket might deliver a stream.
class Chunks {
public:
    explicit Chunks(uint32_t seed) : s_(seed * 2654435761u | 1u) {}
    size_t next(size_t max) {
        s_ ^= s_ << 13;
        s_ ^= s_ >> 17;
        s_ ^= s_ << 5;
        return 1 + s_ % max;
    }

private:
    uint32_t s_;
};

// $TMPDIR (scripts/fuzz.sh points it at memory) or /tmp, with "/skyvane-fuzz-<name>-XXXXXX".
inline std::string tempTemplate(const char* name) {
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/skyvane-fuzz-" + name + "-XXXXXX";
}

// A new private folder; the caller removes it.
inline std::string tempFolder(const char* name) {
    std::string dir = tempTemplate(name);
    if (!mkdtemp(dir.data())) std::abort();
    return dir;
}

// A new empty private file; the caller removes it.
inline std::string tempFile(const char* name) {
    std::string path = tempTemplate(name);
    const int fd = mkstemp(path.data());
    if (fd < 0) std::abort();
    close(fd);
    return path;
}

inline void writeFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::close(fd) != 0)
        std::abort();
}

// A socket of the type (SOCK_STREAM, SOCK_DGRAM) bound to 127.0.0.1 on a port the
// system picks, listening when backlog > 0; *port is that port.
inline int loopbackSocket(int type, int backlog, int* port) {
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (backlog > 0 && listen(fd, backlog) != 0) ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        std::abort();
    *port = ntohs(a.sin_port);
    return fd;
}

// poll on one descriptor, taken up again when a signal interrupts it (libFuzzer's own
// timer sends them), for the time that is left of ms (-1: no limit). Returns as poll.
inline int pollOne(int fd, short events, int ms, short* revents = nullptr) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
    for (;;) {
        pollfd p{fd, events, 0};
        int left = ms;
        if (ms >= 0) {
            const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            left = rest > 0 ? static_cast<int>(rest) : 0;
        }
        const int r = poll(&p, 1, left);
        if (r < 0 && errno == EINTR) continue;
        if (revents) *revents = p.revents;
        return r;
    }
}

// A blocking connection to 127.0.0.1:port. A connect interrupted by a signal goes on in
// the background: it is waited for, not failed.
inline int connectLoopback(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0) std::abort();
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (errno != EINTR) std::abort();
    int err = 0;
    socklen_t len = sizeof err;
    if (pollOne(fd, POLLOUT, 10000) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
        std::abort();
    return fd;
}

// The next connection to the listener, within ms (-1: however long it takes).
inline int acceptOne(int listener, int ms = -1) {
    if (pollOne(listener, POLLIN, ms) != 1) std::abort();
    int fd;
    do {
        fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) std::abort();
    return fd;
}

}  // namespace fuzzutil
