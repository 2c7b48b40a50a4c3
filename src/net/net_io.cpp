#include "net/net_io.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "log/log.h"
#include "net/beast_frame.h"
#include "net/net_input.h"
#include "net/net_sock.h"
#include "util/net_util.h"
#include "util/stop.h"
#include "util/tcp.h"

namespace {

// All state of the layer. Services live until the process ends; clients until the
// reap after they were closed.
struct NetState {
    std::recursive_mutex mu;
    NetSettings settings;
    std::atomic<int> useGnss{1};
    std::vector<std::unique_ptr<NetService>> services;  // newest last
    std::vector<std::unique_ptr<NetClient>> clients;     // newest last
    NetServiceSet set;
    NetWriter rawWriter, beastCookedWriter, beastVerbatimWriter, sbsWriter;
    // Drops of clients that stopped reading: counted under the lock, logged by the
    // pass after it lets go of the lock, at most once a minute.
    uint64_t slowDrops = 0;
    unsigned slowDropsUnlogged = 0;
    const char* slowDropService = "";
    size_t slowDropBacklog = 0;
    uint64_t slowDropLastLog = 0;
    bool slowDropLogged = false;
    uint64_t inputReads = 0;  // recv calls on input clients that brought bytes, for the tests
};

// Clients attached to output services (those with a writer), so the per-message
// path can skip all formatting without taking the lock while nobody listens. Beside
// the state rather than in it: the test for every message is then a single load,
// without the first-use guard of the state.
constinit std::atomic<unsigned> g_outputClients{0};

// Set on the main thread while net_periodicWork reads its inputs: flushes then only
// queue, and the queued output goes out in large sends. Flushes on any other thread,
// or outside the read, send at once as they always did.
thread_local bool t_collecting = false;
// The pass's monotonic time while it reads: the output its frames fill is flushed with
// it (a few milliseconds of decoding early at most), rather than with a clock reading
// per flush, thousands a second with readers on every output.
thread_local uint64_t t_passMs = 0;

NetState& st() {
    static NetState s;
    return s;
}

[[noreturn]] void fatal(const char* format, const char* arg) {
    log_console(LogPriority::Err, format, arg);
    exit(1);
}

// Caller holds the lock. now: the layer's monotonic time.
NetClient* attachClient(NetService* service, int fd, uint64_t now) {
    std::unique_ptr<NetClient> c(new (std::nothrow) NetClient);
    if (!c) fatal("Out of memory allocating a new %s network client\n", service->descr);
    c->fd = fd;
    c->service = nullptr;
    c->buflen = 0;
    c->lastRead = now;
    // Input is read once per 100 ms pass: give a fast source room for a whole pass
    // rather than stalling it on a small window.
    if (service->read_mode == READ_BEAST || service->read_mode == READ_LINES) {
        int bytes = NET_INPUT_RCVBUF;
        (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
    NetClient* raw = c.get();
    st().clients.push_back(std::move(c));
    // A new client starts at a message boundary: nothing formatted before it joined.
    if (service->writer) {
        net_flushWriterAt(service->writer, now);
        g_outputClients.fetch_add(1, std::memory_order_relaxed);
    }
    service->connections++;
    raw->service = service;
    return raw;
}

// Caller holds the lock. The limits count the clients still open.
AdmitResult countAndCheck(const NetService* service, int fd, const std::string& peer) {
    unsigned all = 0, fromPeer = 0;
    for (const auto& c : st().clients) {
        if (c->fd < 0 || c->accepted_on != service) continue;
        ++all;
        if (c->peer == peer) ++fromPeer;
    }
    return admit_check(fd, all, fromPeer, st().settings.limits);
}

AdmitResult admitClient(const NetService* service, int fd, const std::string& peer) {
    AdmitResult verdict = countAndCheck(service, fd, peer);
    if (verdict != AdmitResult::ServiceFull && verdict != AdmitResult::AddressFull) return verdict;
    // Output clients are never read, so one that went away is only noticed at a
    // failing send: before refusing, drop those whose peer has closed.
    bool dropped = false;
    for (auto& c : st().clients) {
        if (c->fd < 0 || c->accepted_on != service) continue;
        struct pollfd p {c->fd, POLLRDHUP, 0};
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
            net_closeClient(c.get());
            dropped = true;
        }
    }
    return dropped ? countAndCheck(service, fd, peer) : verdict;
}

int beastFrameLength(char type) {
    switch (type) {
    case '1': return 11;
    case '2': return 16;
    case '3':
    case '4':
    case '5': return 23;
    default: return 0;
    }
}

}  // namespace

void net_setSettings(const NetSettings& settings) {
    std::lock_guard<std::recursive_mutex> lk(st().mu);
    st().settings = settings;
    st().useGnss.store(settings.use_gnss, std::memory_order_relaxed);
}

int net_useGnss() { return st().useGnss.load(std::memory_order_relaxed); }

NetSettings net_settings() {
    std::lock_guard<std::recursive_mutex> lk(st().mu);
    return st().settings;
}

std::recursive_mutex& net_lock() { return st().mu; }

const NetServiceSet& net_services() { return st().set; }

NetWriter* net_rawWriter() { return &st().rawWriter; }
NetWriter* net_beastCookedWriter() { return &st().beastCookedWriter; }
NetWriter* net_beastVerbatimWriter() { return &st().beastVerbatimWriter; }
NetWriter* net_sbsWriter() { return &st().sbsWriter; }

NetService* net_createService(const char* descr, NetWriter* writer, NetHeartbeat heartbeat, NetReadMode mode,
                              const char* sep, NetReadHandler handler) {
    std::lock_guard<std::recursive_mutex> lk(st().mu);
    std::unique_ptr<NetService> s(new (std::nothrow) NetService);
    if (!s) fatal("Out of memory allocating service %s\n", descr);
    s->descr = descr;
    s->read_mode = mode;
    s->read_sep = sep ? sep : "";
    s->read_handler = handler;
    if (writer) {
        writer->data.reset(new (std::nothrow) char[NET_WRITER_SIZE]);
        if (!writer->data) fatal("Out of memory allocating output buffer for service %s\n", descr);
        writer->service = s.get();
        writer->dataUsed = 0;
        writer->lastWrite = time_monoMs();
        writer->sendHeartbeat = heartbeat;
        s->writer = writer;
    }
    NetService* raw = s.get();
    st().services.push_back(std::move(s));
    return raw;
}

NetService* net_findIdleService(NetReadHandler handler) {
    std::lock_guard<std::recursive_mutex> lk(st().mu);
    for (auto& svc : st().services)
        if (svc->read_handler == handler && svc->listener_count == 0 && svc->connections == 0 && !svc->writer)
            return svc.get();
    return nullptr;
}

void net_listenService(NetService* service, const char* bindAddr, const char* ports) {
    std::lock_guard<std::recursive_mutex> lk(st().mu);
    if (service->listener_count > 0) fatal("Tried to set up the service %s twice!\n", service->descr);
    if (!ports || !*ports || strcmp(ports, "0") == 0) return;
    std::string list(ports);
    size_t pos = 0;
    while (pos <= list.size()) {
        size_t next = list.find_first_of(", ", pos);
        if (next == std::string::npos) next = list.size();
        std::string entry = list.substr(pos, std::min<size_t>(next - pos, 127));
        pos = next + 1;
        if (entry.empty()) continue;
        int fds[64];
        int n = sock_listenTcp(entry.c_str(), bindAddr, fds, 64);
        if (n < 0) {
            log_console(LogPriority::Err, "Error opening the listening port %s (%s): %s\n", entry.c_str(), service->descr,
                    sock_lastError());
            exit(1);
        }
        for (int i = 0; i < n; ++i) {
            sock_setNonBlock(fds[i]);
            service->listener_fds.push_back(fds[i]);
        }
        service->listener_count = static_cast<int>(service->listener_fds.size());
    }
}

NetClient* net_connectService(NetService* service, const char* host, int port) {
    char portText[32];
    snprintf(portText, sizeof portText, "%d", port);
    // The connect blocks: keep the lock free meanwhile for the serial thread.
    int fd = sock_connectTcp(host, portText);
    if (fd < 0) return nullptr;
    tcp_setKeepAlive(fd);
    return net_attachConnected(service, fd);
}

NetClient* net_attachConnected(NetService* service, int fd) {
    sock_setSendBuffer(fd, NET_CLIENT_SNDBUF);
    sock_setNonBlock(fd);
    std::lock_guard<std::recursive_mutex> lk(st().mu);
    return attachClient(service, fd, time_monoMs());
}

bool net_connectStart(NetConnectAttempt& at, const char* address, int port, uint64_t now, uint64_t timeoutMs) {
    net_connectAbort(at);
    std::string error;
    at.fd = tcp_connectStart(address, port, &error);
    at.deadline = now + timeoutMs;
    at.error = error;
    return at.fd >= 0;
}

NetConnectResult net_connectPoll(NetConnectAttempt& at, uint64_t now) {
    if (at.fd < 0) return NetConnectResult::Failed;
    TcpConnect r = tcp_connectPoll(at.fd, 0, &at.error);
    if (r == TcpConnect::Connected) return NetConnectResult::Connected;
    if (r == TcpConnect::Pending && now < at.deadline) return NetConnectResult::Pending;
    if (r == TcpConnect::Pending) at.error = "connect: timed out";
    net_connectAbort(at);
    return NetConnectResult::Failed;
}

void net_connectAbort(NetConnectAttempt& at) {
    if (at.fd >= 0) ::close(at.fd);
    at.fd = -1;
}

int net_connectTake(NetConnectAttempt& at) {
    int fd = at.fd;
    at.fd = -1;
    return fd;
}

void net_closeClient(NetClient* client) {
    std::lock_guard<std::recursive_mutex> lk(st().mu);
    if (!client->service) {
        log_console(LogPriority::Warning, "warning: double close of net client\n");
        return;
    }
    ::close(client->fd);
    if (client->service->writer) g_outputClients.fetch_sub(1, std::memory_order_relaxed);
    client->service->connections--;
    client->fd = -1;
    client->service = nullptr;
    std::vector<char>().swap(client->out);
    client->outOff = 0;
}

namespace {

// Caller holds the lock. Sends as much of the client's backlog as its socket takes;
// false when the socket failed (the caller closes the client).
bool sendBacklog(NetClient* c) {
    while (c->backlog() > 0) {
        ssize_t n = ::send(c->fd, c->out.data() + c->outOff, c->backlog(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c->outOff += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;
    }
    // All taken: start the buffer afresh, and give back the room a burst needed.
    c->outOff = 0;
    if (c->out.capacity() > 4 * NET_SEND_BATCH) {
        std::vector<char>().swap(c->out);
    } else {
        c->out.clear();
    }
    return true;
}

// Caller holds the lock. Appends to the client's backlog, or drops the client when
// that would pass the bound (it has stopped reading). False when dropped.
bool queueOutput(NetClient* c, const char* data, size_t len) {
    if (c->backlog() + len > NET_CLIENT_BACKLOG) {
        NetState& s = st();
        s.slowDrops++;
        s.slowDropsUnlogged++;
        s.slowDropService = c->service->descr;
        s.slowDropBacklog = c->backlog();
        net_closeClient(c);
        return false;
    }
    if (c->outOff > 0 && c->outOff >= c->out.size() / 2) {  // reuse the room already sent
        c->out.erase(c->out.begin(), c->out.begin() + static_cast<std::ptrdiff_t>(c->outOff));
        c->outOff = 0;
    }
    c->out.insert(c->out.end(), data, data + len);
    return true;
}

// Caller holds the lock. One client's share of a flush: sent at once when nothing
// waits before it, else behind the backlog; a short write keeps the rest.
void deliver(NetClient* c, const char* data, size_t len) {
    if (c->backlog() == 0 && !t_collecting) {
        ssize_t n;
        do {
            n = ::send(c->fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n == static_cast<ssize_t>(len)) return;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {  // the reader is gone
            net_closeClient(c);
            return;
        }
        const size_t sent = n > 0 ? static_cast<size_t>(n) : 0;
        queueOutput(c, data + sent, len - sent);
        return;
    }
    if (!queueOutput(c, data, len)) return;
    if ((!t_collecting || c->backlog() >= NET_SEND_BATCH) && !sendBacklog(c)) net_closeClient(c);
}

// Logs what queueOutput counted; called without the lock.
void logSlowDrops(uint64_t now) {
    NetState& s = st();
    const char* service;
    size_t backlog;
    unsigned count;
    {
        std::lock_guard<std::recursive_mutex> lk(s.mu);
        if (s.slowDropsUnlogged == 0) return;
        if (s.slowDropLogged && now - s.slowDropLastLog < 60000) return;
        service = s.slowDropService;
        backlog = s.slowDropBacklog;
        count = s.slowDropsUnlogged;
        s.slowDropsUnlogged = 0;
        s.slowDropLastLog = now;
        s.slowDropLogged = true;
    }
    if (count == 1)
        log_info("Dropped a client of %s that stopped reading (%zu bytes waiting)\n", service, backlog);
    else
        log_info("Dropped %u clients that stopped reading, the last of %s (%zu bytes waiting)\n", count, service,
                 backlog);
}

}  // namespace

void net_flushWriterAt(NetWriter* writer, uint64_t now) {
    std::lock_guard<std::recursive_mutex> lk(st().mu);
    if (!writer || !writer->service) return;
    // Only a flush that carried data counts as output: the flush a new client causes
    // must not postpone the heartbeat of every other client of the service.
    if (writer->dataUsed == 0) return;
    for (auto& c : st().clients) {
        if (c->service != writer->service) continue;
        deliver(c.get(), writer->data.get(), static_cast<size_t>(writer->dataUsed));
    }
    writer->dataUsed = 0;
    writer->lastWrite = now;
}

void net_sendBacklogs() {
    std::lock_guard<std::recursive_mutex> lk(st().mu);
    for (auto& c : st().clients)
        if (c->service && c->backlog() > 0 && !sendBacklog(c.get())) net_closeClient(c.get());
}

uint64_t net_inputReads() {
    std::lock_guard<std::recursive_mutex> lk(st().mu);
    return st().inputReads;
}

uint64_t net_droppedSlowClients() {
    std::lock_guard<std::recursive_mutex> lk(st().mu);
    return st().slowDrops;
}

void net_flushWriter(NetWriter* writer) { net_flushWriterAt(writer, t_collecting ? t_passMs : time_monoMs()); }

char* net_reserveWrite(NetWriter* writer, int length) {
    std::lock_guard<std::recursive_mutex> lk(st().mu);
    return net_reserveWriteLocked(writer, length);
}

void net_commitWrite(NetWriter* writer, char* end) {
    std::lock_guard<std::recursive_mutex> lk(st().mu);
    net_commitWriteLocked(writer, end);
}

char* net_reserveWriteLocked(NetWriter* writer, int length) {
    if (!writer || !writer->service || writer->service->connections == 0 || !writer->data) return nullptr;
    if (length > NET_WRITER_SIZE) return nullptr;
    if (writer->dataUsed + length >= NET_WRITER_SIZE) net_flushWriter(writer);
    return writer->data.get() + writer->dataUsed;
}

void net_commitWriteLocked(NetWriter* writer, char* end) {
    writer->dataUsed = static_cast<int>(end - writer->data.get());
    if (writer->dataUsed >= NET_FLUSH_SIZE) net_flushWriter(writer);
}

bool net_anyOutputClient() { return g_outputClients.load(std::memory_order_relaxed) != 0; }

NetOutputShared net_outputShared() { return {&st().mu, &g_outputClients, &st().useGnss}; }

unsigned net_connectionCount(const NetService* service) {
    if (!service) return 0;
    std::lock_guard<std::recursive_mutex> lk(st().mu);
    return service->connections;
}

int net_handleBeastCommand(NetClient* client, char* frame) {
    // frame[0] is '1', frame[1] the letter.
    std::lock_guard<std::recursive_mutex> lk(st().mu);
    NetService* target = nullptr;
    if (frame[1] == 'V')
        target = st().set.beast_verbatim_out;
    else if (frame[1] == 'v')
        target = st().set.beast_out;
    if (!target || !client->service || target == client->service) return 0;
    NetService* current = client->service;
    if (current->writer) net_flushWriter(current->writer);
    current->connections--;
    if (target->writer) net_flushWriter(target->writer);
    target->connections++;
    client->service = target;
    return 0;
}

namespace {

// The cut itself, with the frame handler inlined: the read path calls it for every
// frame, where a std::function would cost an indirect call and its wrapper each time.
template <class Fn>
size_t cutFrames(NetReadMode mode, const std::string& sep, char* buf, size_t len, Fn&& fn, bool* closeRequested) {
    *closeRequested = false;
    char* const end = buf + len;
    char* consumed = buf;
    switch (mode) {
    case READ_IGNORE:
        return len;
    case READ_BEAST:
    case READ_BEAST_COMMAND: {
        char* p = buf;
        for (;;) {
            // Frames follow each other: the next one mostly starts right where the last ended.
            char* som = p < end && *p == 0x1a ? p : static_cast<char*>(memchr(p, 0x1a, static_cast<size_t>(end - p)));
            if (!som) break;
            if (som + 1 >= end) {  // a lone escape at the end: keep it for the next read
                consumed = som;
                break;
            }
            int flen = mode == READ_BEAST ? beastFrameLength(som[1]) : (som[1] == '1' ? 3 : 0);
            if (flen == 0) {  // not a frame start: resynchronise on the next escape
                p = som + 1;
                continue;
            }
            char* eod = som + flen;
            char* q = som + 2;
            bool incomplete = false;
            // Most frames hold no escaped byte: then the frame is its plain length.
            bool plain = false;
            if (flen - 2 >= 8 && eod <= end && !beast_anyEscape(q, static_cast<size_t>(flen - 2))) {
                q = eod;
                plain = true;
            }
            while (q < eod) {
                if (q >= end) {
                    incomplete = true;
                    break;
                }
                if (*q == 0x1a) {  // escaped pair: one byte of payload, two on the wire
                    ++q;
                    ++eod;
                }
                ++q;
            }
            if (incomplete || eod > end) {
                consumed = som;
                break;
            }
            net_detail::t_plainFrame = plain ? som + 1 : nullptr;
            int r = fn(som + 1);
            net_detail::t_plainFrame = nullptr;
            consumed = eod;
            p = eod;
            if (r) {
                *closeRequested = true;
                break;
            }
        }
        return static_cast<size_t>(consumed - buf);
    }
    case READ_LINES: {
        *end = '\0';
        char* p = buf;
        for (;;) {
            // memmem, not strstr: a stray NUL byte must not hide the lines behind it.
            char* e = sep.empty() ? nullptr
                                  : static_cast<char*>(memmem(p, static_cast<size_t>(end - p), sep.data(), sep.size()));
            if (!e) break;
            *e = '\0';
            int r = fn(p);
            p = e + sep.size();
            consumed = p;
            if (r) {
                *closeRequested = true;
                break;
            }
        }
        return static_cast<size_t>(consumed - buf);
    }
    }
    return 0;
}

}  // namespace

size_t net_cutFrames(NetReadMode mode, const std::string& sep, char* buf, size_t len,
                     const std::function<int(char*)>& fn, bool* closeRequested) {
    return cutFrames(mode, sep, buf, len, fn, closeRequested);
}

namespace {

// One recv takes up to this much (a whole pass of a busy source), and the bytes are
// then cut through the client's buffer a buffer at a time, exactly as if each piece
// had been read on its own: the frames, the lines and where an over-long line is
// given up stay as they were, while the pass makes one system call (and the kernel
// one window update) instead of one per kilobyte.
constexpr size_t kReadStage = 64u << 10;

// Reads what is pending on one client, up to NET_READ_LIMIT_PER_PASS bytes, and hands
// out its frames. The read itself runs under the lock (another thread's flush may close
// the socket); the handlers run without it, so the decoder and tracker never nest
// inside the net lock. The limit and the stop flag keep a client that sends faster
// than we decode from holding the pass (and the outputs, files and shutdown) forever.
void readClient(NetClient* c, uint64_t now) {
    auto& mu = st().mu;
    thread_local std::unique_ptr<char[]> stage(new char[kReadStage]);
    size_t taken = 0;
    for (;;) {
        if (taken >= NET_READ_LIMIT_PER_PASS || stop_requested()) return;
        const size_t asked = std::min(kReadStage, NET_READ_LIMIT_PER_PASS - taken);
        ssize_t nread;
        {
            std::lock_guard<std::recursive_mutex> lk(mu);
            if (!c->service || c->fd < 0) return;
            nread = ::recv(c->fd, stage.get(), asked, MSG_DONTWAIT);
            if (nread > 0) st().inputReads++;
            if (nread == 0) {
                net_closeClient(c);
                return;
            }
            if (nread < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
                net_closeClient(c);
                return;
            }
        }
        c->lastRead = now;
        taken += static_cast<size_t>(nread);
        // Every frame of one read arrived by the time of the read: one clock reading for
        // all of them rather than one per frame.
        const uint64_t received = time_nowMs();
        const char* from = stage.get();
        size_t pending = static_cast<size_t>(nread);
        while (pending > 0) {
            NetService* service;
            {
                // A Beast command may have moved the client, another thread's flush
                // closed it.
                std::lock_guard<std::recursive_mutex> lk(mu);
                service = c->service;
                if (!service || c->fd < 0) return;
            }
            int left = NET_CLIENT_BUFFER - c->buflen - 1;
            if (left <= 0) {  // full of bytes that never formed a frame: start afresh
                c->buflen = 0;
                left = NET_CLIENT_BUFFER;
            }
            const size_t piece = std::min(pending, static_cast<size_t>(left));
            memcpy(c->buf + c->buflen, from, piece);
            from += piece;
            pending -= piece;
            c->buflen += static_cast<int>(piece);
            NetReadHandler handler = service->read_handler;
            bool closeRequested = false;
            net_detail::t_receivedMs = received;
            net_inputBatchBegin();
            size_t used = cutFrames(service->read_mode, service->read_sep, c->buf, static_cast<size_t>(c->buflen),
                                    [c, handler](char* frame) { return handler(c, frame); }, &closeRequested);
            net_inputBatchEnd();
            net_detail::t_receivedMs = 0;
            if (closeRequested) {
                std::lock_guard<std::recursive_mutex> lk(mu);
                if (c->service) net_closeClient(c);
                return;
            }
            size_t rest = static_cast<size_t>(c->buflen) - used;
            if (used > 0) memmove(c->buf, c->buf + used, rest);
            c->buflen = static_cast<int>(rest);
        }
        if (static_cast<size_t>(nread) != asked) return;
    }
}

}  // namespace

void net_periodicWork(uint64_t now) {
    auto& s = st();
    std::vector<NetClient*> readers;
    {
        std::lock_guard<std::recursive_mutex> lk(s.mu);
        // One poll over every listener tells which have a connection waiting: a failed
        // accept costs the kernel a socket made and thrown away, on every listener and
        // every pass, which was most of an idle daemon's time.
        thread_local std::vector<struct pollfd> polls;
        thread_local std::vector<NetService*> owners;
        polls.clear();
        owners.clear();
        for (auto& svc : s.services) {
            for (int lfd : svc->listener_fds) {
                polls.push_back(pollfd{lfd, POLLIN, 0});
                owners.push_back(svc.get());
            }
        }
        if (!polls.empty() && ::poll(polls.data(), polls.size(), 0) > 0) {
            for (size_t i = 0; i < polls.size(); ++i) {
                if (!(polls[i].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL))) continue;
                for (;;) {
                    int fd = sock_accept(polls[i].fd);
                    if (fd < 0) break;
                    std::string peer = admit_peerAddress(fd);
                    AdmitResult verdict = admitClient(owners[i], fd, peer);
                    if (verdict != AdmitResult::Admitted) {
                        // Closed at once: a flood must not cost us a descriptor per client.
                        ::close(fd);
                        admit_countRefusal(owners[i]->key, verdict, peer, s.settings.limits, now);
                        continue;
                    }
                    sock_setSendBuffer(fd, NET_CLIENT_SNDBUF);
                    sock_setNonBlock(fd);
                    NetClient* c = attachClient(owners[i], fd, now);
                    c->accepted_on = owners[i];
                    c->peer = std::move(peer);
                }
            }
        }
        for (auto& c : s.clients)
            if (c->service && c->service->read_handler) readers.push_back(c.get());
    }
    // Only this thread adds or frees clients, so the pointers stay valid.
    t_collecting = true;
    t_passMs = now;
    for (NetClient* c : readers) readClient(c, now);
    t_collecting = false;
    net_sendBacklogs();
    logSlowDrops(now);
    admit_flushLog(now);

    std::lock_guard<std::recursive_mutex> lk(s.mu);
    for (auto& svc : s.services) {
        NetWriter* w = svc->writer;
        if (!w) continue;
        if (svc->connections > 0 && w->sendHeartbeat && now >= w->lastWrite + NET_HEARTBEAT_INTERVAL_MS)
            w->sendHeartbeat(svc.get());
    }
    for (auto& svc : s.services) {
        NetWriter* w = svc->writer;
        if (w && w->dataUsed > 0 && now >= w->lastWrite + NET_FLUSH_INTERVAL_MS) net_flushWriterAt(w, now);
    }
    s.clients.erase(std::remove_if(s.clients.begin(), s.clients.end(),
                                   [](const std::unique_ptr<NetClient>& c) { return c->fd == -1; }),
                    s.clients.end());
}

void net_periodicWork() { net_periodicWork(time_monoMs()); }

uint64_t net_serviceLastRead(const NetService* service) {
    std::lock_guard<std::recursive_mutex> lk(st().mu);
    uint64_t last = 0;
    for (auto& c : st().clients)
        if (c->service == service && c->lastRead > last) last = c->lastRead;
    return last;
}

void net_closeServiceClients(NetService* service) {
    std::lock_guard<std::recursive_mutex> lk(st().mu);
    for (auto& c : st().clients)
        if (c->service == service) net_closeClient(c.get());
}

void net_resetForTests() {
    auto& s = st();
    std::lock_guard<std::recursive_mutex> lk(s.mu);
    for (auto& c : s.clients)
        if (c->fd >= 0) ::close(c->fd);
    s.clients.clear();
    for (auto& svc : s.services)
        for (int fd : svc->listener_fds) ::close(fd);
    s.services.clear();
    s.set = NetServiceSet{};
    g_outputClients.store(0, std::memory_order_relaxed);
    s.slowDrops = 0;
    s.slowDropsUnlogged = 0;
    s.slowDropLogged = false;
    s.inputReads = 0;
    for (NetWriter* w : {&s.rawWriter, &s.beastCookedWriter, &s.beastVerbatimWriter, &s.sbsWriter}) *w = NetWriter{};
}
