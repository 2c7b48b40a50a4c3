// Framing and transport of the aggregator link: the sender every producer calls, the
// receiver thread that reassembles frames, and the link's shared state.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <utility>

#include <google/protobuf/unknown_field_set.h>

#include "link/link_health.h"
#include "link/link_internal.h"
#include "link/link_tls.h"
#include "link/skyvane.pb.h"
#include "log/log.h"
#include "util/stop.h"

using namespace linktls;

namespace linkstate {

LinkState& state() {
    static LinkState s;
    return s;
}

void wakeReceiver(LinkState& s) {
    const uint64_t one = 1;
    if (s.wakeFd >= 0) (void)!write(s.wakeFd, &one, sizeof one);
}

bool closeLinkHoldingSend() {
    LinkState& s = state();
    std::lock_guard<std::mutex> rl(s.recvMutex);
    int fd = s.sock.exchange(-1);
    const bool wasUp = s.connected.exchange(0) == 1;
    s.authGeneration.store(-1);
    ssl_st* tls = std::exchange(s.tls, nullptr);
    tls_release(tls);
    if (fd >= 0) close(fd);
    wakeReceiver(s);
    {
        // A request waiting for its answer on this connection waits no more.
        std::lock_guard<std::mutex> pl(s.replyMutex);
    }
    s.replyArrived.notify_all();
    return wasUp && fd >= 0;
}

std::string linkPeer() {
    LinkState& s = state();
    std::lock_guard<std::mutex> pl(s.peerMutex);
    return s.peer;
}

void setLinkPeer(const std::string& peer) {
    LinkState& s = state();
    std::lock_guard<std::mutex> pl(s.peerMutex);
    s.peer = peer;
}

void reportLinkDown(const char* why) {
    log_message(LogPriority::Warning, "Feed link to %s lost (%s).\n", linkPeer().c_str(), why);
}

void closeLink(const char* why) {
    bool wasUp;
    {
        std::lock_guard<std::mutex> sl(state().sendMutex);
        wasUp = closeLinkHoldingSend();
    }
    if (wasUp) reportLinkDown(why);
}

namespace {
// The server closed (or reset) connection fd of generation gen, or it ended with error
// err (a dead path: no answer within the user time-out): it is closed here at once, so
// the loss is seen (and logged, with its cause) now rather than at the next failed send.
void closeClosedByPeer(int fd, uint64_t gen, int err) {
    LinkState& s = state();
    bool wasUp = false;
    {
        std::lock_guard<std::mutex> sl(s.sendMutex);
        {
            // The connection changes only with sendMutex held too, so it stays as seen.
            std::lock_guard<std::mutex> rl(s.recvMutex);
            if (s.sock.load() != fd || s.generation.load() != gen) return;  // already replaced
        }
        wasUp = closeLinkHoldingSend();
    }
    link_noteLoss(err);
    if (wasUp) reportLinkDown(link_lossReason(err));
}
}  // namespace

void installSocket(int fd, ssl_st* tls) {
    LinkState& s = state();
    std::lock_guard<std::mutex> sl(s.sendMutex);
    std::lock_guard<std::mutex> rl(s.recvMutex);
    int old = s.sock.exchange(fd);
    s.connected.store(0);
    link_noteLoss(0);
    s.generation.fetch_add(1);
    s.rxOffset.store(0);
    ssl_st* oldTls = std::exchange(s.tls, tls);
    if (oldTls != tls) tls_release(oldTls);
    if (old >= 0 && old != fd) close(old);
    wakeReceiver(s);
}

std::string maskKey(const std::string& key) {
    if (key.size() <= 4) return std::string(key.size(), '*');
    return std::string(key.size() - 4, '*') + key.substr(key.size() - 4);
}

void reportSigpipe() {
    int n = state().sigpipeCount.exchange(0);
    for (int i = 0; i < n; i++) log_debug("net_sigpipe_handler", 2, "SIGPIPE caught......but not crashing!\n");
}

void installSigpipeHandler() {
    struct sigaction sa {};
    sa.sa_handler = net_sigpipe_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGPIPE, &sa, nullptr);
}

// ---- Frame reassembly ------------------------------------------------------------------

void FrameAssembler::feed(const uint8_t* data, size_t len, const Deliver& deliver) {
    for (size_t i = 0; i < len; i++) {
        fed_ = i + 1;
        if (!feedByte(data[i], deliver)) return;
    }
}

bool FrameAssembler::feedByte(uint8_t b, const Deliver& deliver) {
    static const char* tag = "net_thread_WaitCmds";
    if (count_ >= kCapacity) {
        // The byte is not lost: it starts the fresh buffer below.
        log_debug(tag, 6, "Buffer is full!\n");
        clear();
    }
    buf_[count_++] = b;
    const size_t n = count_;
    if (n == 1) return true;

    if (buf_[0] != '~' || buf_[1] != '#') {
        log_debug(tag, 6,
                  "Checking for start of packet...start0=>%d, start1=>%d...buffer idx: %d, -1 => %d, -2 => %d\n",
                  buf_[0], buf_[1], (int)n, buf_[n - 1], buf_[n - 2]);
        if (buf_[n - 2] == '~' && buf_[n - 1] == '#') {
            log_debug(tag, 5, "Found start of Transmission bytes!! Position of first start byte: %d\n", (int)(n - 2));
            garbage_ += n - 2;
            clear();
            buf_[0] = '~';
            buf_[1] = '#';
            count_ = 2;
        }
        return true;
    }

    if (n == 4) {
        expected_ = (unsigned)buf_[2] * 256u + buf_[3];
        log_debug(tag, 6, "Packet Size Received.\n");
        log_debug(tag, 6, "First byte value (unsigned int: %u).\n", (unsigned)buf_[2]);
        log_debug(tag, 6, "Second byte value (unsigned int: %u).\n", (unsigned)buf_[3]);
        if (expected_ <= 2) {
            log_debug(tag, 6, "Invalid packet size received (too small, %u). Reseting buffer.\n", expected_);
            garbage_ += 3;
            clear();
        } else {
            log_debug(tag, 6, "Valid packet size received. Value: %u\n", expected_);
        }
        return true;
    }
    if (n >= 7 && n == expected_ + 4) {
        log_debug(tag, 6, "All data received!! Let's decode...\n");
        log_debug(tag, 6, "Garbage from this client: %llu\n", (unsigned long long)garbage_);
        std::vector<uint8_t> frame(buf_, buf_ + n);
        clear();
        return deliver(std::move(frame));
    }
    return true;
}

// ---- Receiver --------------------------------------------------------------------------

namespace {

// What one read from the connection gave.
enum class ReadOutcome { Data, Nothing, Closed };

// Reads once from fd, through the TLS session when the link has one. Called with
// recvMutex held.
// err receives the socket's error when the connection ended with one (0: closed).
ReadOutcome readOnce(LinkState& s, ReceiverState& rs, int fd, uint8_t* buf, size_t len, ssize_t& n,
                     int& err) {
    n = 0;
    err = 0;
    if (!s.tls) {
        rs.tlsWantsWrite = false;
        n = recv(fd, buf, len, MSG_DONTWAIT);
        if (n > 0) return ReadOutcome::Data;
        if (n < 0) err = errno;
        if (n == 0 || (err != EAGAIN && err != EWOULDBLOCK && err != EINTR)) return ReadOutcome::Closed;
        err = 0;
        return ReadOutcome::Nothing;
    }
    TlsResult r;
    {
        std::lock_guard<std::mutex> tl(s.tlsMutex);
        r = tls_read(s.tls, buf, len);
    }
    rs.tlsWantsWrite = r.what == TlsIo::WantWrite;
    switch (r.what) {
        case TlsIo::Done: n = (ssize_t)r.n; return ReadOutcome::Data;
        case TlsIo::WantRead:
        case TlsIo::WantWrite: return ReadOutcome::Nothing;
        default: {
            // The session keeps no errno of its own: the socket's pending error, if the
            // read did not take it already, or the one the read left.
            int e = 0;
            socklen_t el = sizeof e;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &el) == 0 && e != 0)
                err = e;
            else if (r.what == TlsIo::Failed && errno != EAGAIN && errno != EWOULDBLOCK)
                err = errno;
            return ReadOutcome::Closed;
        }
    }
}

}  // namespace

void receiverPass(ReceiverState& rs) {
    LinkState& s = state();
    reportSigpipe();
    int fd = s.sock.load();
    // Bytes a TLS session has already decrypted do not show on the socket: read them
    // without waiting.
    bool tlsPending = false;
    {
        std::lock_guard<std::mutex> rl(s.recvMutex);
        if (fd >= 0 && s.sock.load() == fd && s.tls) {
            std::lock_guard<std::mutex> tl(s.tlsMutex);
            tlsPending = tls_pending(s.tls);
        }
    }
    // Waiting in poll delivers a frame as soon as it arrives. The stop flag and a new or
    // closed connection end the wait too, so nothing needs a short time-out: an idle
    // link costs no wake-ups. Without a wake descriptor, fall back to 100 ms.
    struct pollfd p[3] {};
    p[0].fd = stop_fd();
    p[0].events = POLLIN;
    p[1].fd = s.wakeFd;
    p[1].events = POLLIN;
    p[2].fd = fd;
    p[2].events = rs.tlsWantsWrite ? POLLOUT : POLLIN;
    const int timeoutMs = tlsPending ? 0 : s.wakeFd >= 0 && stop_fd() >= 0 ? 1000 : 100;
    const int ready = poll(p, fd >= 0 ? 3 : 2, timeoutMs);
    if (ready > 0 && (p[1].revents & POLLIN)) {
        uint64_t v;
        (void)!read(s.wakeFd, &v, sizeof v);
    }
    const bool readable = tlsPending || (ready > 0 && (p[2].revents & (POLLIN | POLLOUT | POLLHUP | POLLERR)));
    if (fd < 0 || !readable) return;

    uint8_t chunk[FrameAssembler::kCapacity];
    ssize_t n;
    uint64_t gen;
    ReadOutcome got;
    int err = 0;
    bool tls;
    uint64_t chunkStart = 0;  // stream offset of chunk[0] on this connection
    {
        std::lock_guard<std::mutex> rl(s.recvMutex);
        if (s.sock.load() != fd) return;  // replaced while we waited
        gen = s.generation.load();
        tls = s.tls != nullptr;
        got = readOnce(s, rs, fd, chunk, sizeof chunk, n, err);
        if (got == ReadOutcome::Data) chunkStart = s.rxOffset.fetch_add((uint64_t)n);
    }
    if (got == ReadOutcome::Nothing && tls) return;  // a TLS record without data: wait again
    if (got != ReadOutcome::Data) {
        // The peer closed (or reset) the connection: the link is dropped now, and a
        // request waiting for a reply on it stops waiting.
        if (got == ReadOutcome::Closed) {
            {
                std::lock_guard<std::mutex> pl(s.replyMutex);
                s.closedGeneration.store(gen);
            }
            s.replyArrived.notify_all();
            closeClosedByPeer(fd, gen, err);
        }
        stop_sleep(std::chrono::milliseconds(100));
        return;
    }
    if (gen != rs.generation) {
        // A frame cut off by the old connection must not swallow the new one's first bytes.
        rs.assembler.clear();
        rs.generation = gen;
    }
    s.bytesReceived.fetch_add((uint64_t)n);

    bool stale = false;
    rs.assembler.feed(chunk, (size_t)n, [&](std::vector<uint8_t> frame) {
        // Where the frame began in the stream: whether it can answer a request depends on
        // whether it arrived after the request went out.
        const uint64_t end = chunkStart + rs.assembler.fed();
        s.frameStart.store(end >= frame.size() ? end - frame.size() : 0);
        proccess_packet(std::move(frame));
        // A handler may have dropped the link; what was read after that frame belonged
        // to the closed connection.
        stale = s.sock.load() != fd || s.generation.load() != gen;
        return !stale;
    });
    if (stale) rs.assembler.clear();
    s.garbage.store(rs.assembler.garbage());
}

}  // namespace linkstate

using namespace linkstate;

// ---- Sending ---------------------------------------------------------------------------

namespace {

// Waits until fd can take more bytes, at most until deadline. False on time-out or error.
bool waitWritable(int fd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        struct pollfd p {};
        p.fd = fd;
        p.events = POLLOUT;
        int r = poll(&p, 1, (int)std::min<long long>(left.count(), 100));
        if (r < 0 && errno != EINTR) return false;
        if (r > 0) return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
        if (stop_requested()) return false;
    }
}

// Sends header and payload as one frame. A frame that the socket cannot take at all is a
// failure at once (a producer never stalls on a full link); a frame that went out in part
// is finished within the drain time-out, since half a frame would corrupt the stream.
bool sendFrame(int fd, const uint8_t* hdr, size_t hdrLen, const std::vector<uint8_t>& payload) {
    const size_t total = hdrLen + payload.size();
    size_t done = 0;
    bool deadlineSet = false;
    std::chrono::steady_clock::time_point deadline;
    while (done < total) {
        struct iovec iov[2];
        int cnt = 0;
        if (done < hdrLen) {
            iov[cnt].iov_base = const_cast<uint8_t*>(hdr + done);
            iov[cnt].iov_len = hdrLen - done;
            cnt++;
            if (!payload.empty()) {
                iov[cnt].iov_base = const_cast<uint8_t*>(payload.data());
                iov[cnt].iov_len = payload.size();
                cnt++;
            }
        } else {
            iov[cnt].iov_base = const_cast<uint8_t*>(payload.data() + (done - hdrLen));
            iov[cnt].iov_len = total - done;
            cnt++;
        }
        struct msghdr mh {};
        mh.msg_iov = iov;
        mh.msg_iovlen = cnt;
        ssize_t r = sendmsg(fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r < 0) {
            if (errno == EINTR) continue;
            if ((errno != EAGAIN && errno != EWOULDBLOCK) || done == 0) return false;
        } else {
            done += (size_t)r;
            if (done == total) break;
        }
        if (!deadlineSet) {
            deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(state().drainTimeoutMs.load());
            deadlineSet = true;
        }
        if (!waitWritable(fd, deadline)) return false;
    }
    return true;
}

// The same over a TLS session, header and payload in one record where they fit. As on
// a plain socket, a link that cannot take anything now is a failure at once, and a
// frame begun is finished within the drain time-out: a session cannot drop half a record.
bool sendFrameTls(LinkState& s, int fd, const uint8_t* hdr, size_t hdrLen, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> frame(hdr, hdr + hdrLen);
    frame.insert(frame.end(), payload.begin(), payload.end());
    struct pollfd p {};
    p.fd = fd;
    p.events = POLLOUT;
    if (poll(&p, 1, 0) != 1 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(s.drainTimeoutMs.load());
    size_t done = 0;
    while (done < frame.size()) {
        TlsResult r;
        {
            std::lock_guard<std::mutex> tl(s.tlsMutex);
            r = tls_write(s.tls, frame.data() + done, frame.size() - done);
        }
        if (r.what == TlsIo::Done) {
            done += r.n;
        } else if (r.what == TlsIo::WantWrite) {
            if (tcp_waitReady(fd, POLLOUT, deadline) != TcpWait::Ready) return false;
        } else if (r.what == TlsIo::WantRead) {
            // Only a handshake message from the peer asks for this; the receiver reads it.
            if (std::chrono::steady_clock::now() >= deadline || !stop_sleep(std::chrono::milliseconds(10))) return false;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

std::array<uint8_t, kLinkHeaderSize> link_frameHeader(uint32_t type, size_t payloadLen) {
    const unsigned N = (unsigned)payloadLen + 1;
    return {0x7E, 0x23, (uint8_t)(N >> 8), (uint8_t)(N & 0xFF), (uint8_t)(type & 0xFF)};
}

std::string link_frame(uint32_t type, const std::string& payload) {
    const std::array<uint8_t, kLinkHeaderSize> hdr = link_frameHeader(type, payload.size());
    std::string f(hdr.begin(), hdr.end());
    return f + payload;
}

int net_send_packet(std::unique_ptr<OutPacket> packet) {
    static const char* tag = "net_send_packet";
    if (!packet) return -1;
    LinkState& s = state();
    const size_t len = packet->payload.size();
    if (len > kLinkMaxPayload) {
        // Its size would not fit the frame header and would desynchronise the server.
        log_info("Error: packet too large to send (%zu bytes).\n", len);
        return -1;
    }
    const std::array<uint8_t, kLinkHeaderSize> hdr = link_frameHeader(packet->type, len);
    if (packet->type == PKT_PING_PONG) log_debug(tag, 5, "Sending ping packet.\n");

    bool wasUp;
    int err = 0;
    {
        std::lock_guard<std::mutex> sl(s.sendMutex);
        int fd = s.sock.load();
        const bool sent = fd >= 0 && (s.tls ? sendFrameTls(s, fd, hdr.data(), hdr.size(), packet->payload)
                                            : sendFrame(fd, hdr.data(), hdr.size(), packet->payload));
        if (sent) {
            s.bytesSent.fetch_add(hdr.size() + len);
            std::lock_guard<std::mutex> tl(s.trafficMutex);
            s.packetsTotal++;
            s.packetsPeriod++;
            return 1;
        }
        // A dead path shows as the socket's time-out error on the send that meets it.
        int e = 0;
        socklen_t el = sizeof e;
        err = errno == ETIMEDOUT ? ETIMEDOUT
              : fd >= 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &el) == 0 && e == ETIMEDOUT ? ETIMEDOUT
                                                                                               : 0;
        packet.reset();
        wasUp = closeLinkHoldingSend();
    }
    log_debug(tag, 3, "Error sending data to server\n");
    log_debug("net_force_disconnect", 3, "Forced disconnection done.\n");
    link_noteLoss(err);
    if (wasUp) reportLinkDown(err ? link_lossReason(err) : "sending failed");
    return -1;
}

bool link_unknownVarint(const google::protobuf::Message& m, int number, int32_t& out) {
    const google::protobuf::UnknownFieldSet& u = m.GetReflection()->GetUnknownFields(m);
    bool found = false;
    for (int i = 0; i < u.field_count(); i++) {
        const google::protobuf::UnknownField& f = u.field(i);
        if (f.number() == number && f.type() == google::protobuf::UnknownField::TYPE_VARINT) {
            out = (int32_t)f.varint();  // the last occurrence wins, as for a known value
            found = true;
        }
    }
    return found;
}

namespace linkstate {

bool enumField(const google::protobuf::Message& m, int number, int32_t& out) {
    const google::protobuf::FieldDescriptor* f = m.GetDescriptor()->FindFieldByNumber(number);
    const google::protobuf::Reflection* r = m.GetReflection();
    if (f && r->HasField(m, f)) {
        out = r->GetEnumValue(m, f);
        return true;
    }
    return link_unknownVarint(m, number, out);
}

}  // namespace linkstate

int net_send_message(uint32_t type, const google::protobuf::MessageLite& msg) {
    auto p = std::make_unique<OutPacket>();
    p->type = type;
    size_t size = msg.ByteSizeLong();
    p->payload.resize(size);
    if (size > 0 && !msg.SerializeToArray(p->payload.data(), (int)size)) return -1;
    return net_send_packet(std::move(p));
}

// ---- State -----------------------------------------------------------------------------

int link_connected() { return state().connected.load(); }
int link_socket() { return state().sock.load(); }

void net_force_disconnect() {
    closeLink();
    log_debug("net_force_disconnect", 3, "Forced disconnection done.\n");
}

std::optional<std::string> net_localAddress() {
    LinkState& s = state();
    std::lock_guard<std::mutex> rl(s.recvMutex);
    int fd = s.sock.load();
    if (fd < 0) return std::nullopt;
    struct sockaddr_in sa {};
    socklen_t sl = sizeof sa;
    if (getsockname(fd, (struct sockaddr*)&sa, &sl) != 0 || sa.sin_family != AF_INET) return std::nullopt;
    char text[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text)) return std::nullopt;
    return std::string(text);
}

uint64_t link_connectionCount() { return state().generation.load(); }

LinkTraffic link_traffic() {
    LinkState& s = state();
    LinkTraffic t;
    t.bytes_sent = s.bytesSent.load();
    t.bytes_received = s.bytesReceived.load();
    std::lock_guard<std::mutex> tl(s.trafficMutex);
    t.packets_total = s.packetsTotal;
    t.packets_period = s.packetsPeriod;
    return t;
}

LinkTraffic link_takeTrafficPeriod() {
    LinkState& s = state();
    LinkTraffic t;
    std::lock_guard<std::mutex> tl(s.trafficMutex);
    t.packets_total = s.packetsTotal;
    t.packets_period = s.packetsPeriod;
    s.packetsPeriod = 0;
    t.bytes_sent = s.bytesSent.load();
    t.bytes_received = s.bytesReceived.load();
    return t;
}

void link_resetBytesSent() { state().bytesSent.store(0); }

void link_addPacketsSent(uint64_t n) {
    LinkState& s = state();
    std::lock_guard<std::mutex> tl(s.trafficMutex);
    s.packetsTotal += n;
    s.packetsPeriod += n;
}
uint64_t link_garbageCount() { return state().garbage.load(); }

// ---- Receiver thread and dispatch ------------------------------------------------------

void net_sigpipe_handler(int) {
    // Only count here: logging takes locks that the interrupted thread may hold.
    state().sigpipeCount.fetch_add(1);
}

void net_thread_WaitCmds() {
    installSigpipeHandler();
    ReceiverState rs;
    while (!stop_requested()) receiverPass(rs);
    log_debug("net_thread_WaitCmds", 1, "Exited WaitCmds Successfull!\n");
}

void proccess_packet(std::vector<uint8_t> frame) {
    static const char* tag = "proccess_packet";
    if (frame.size() < 5) return;
    const unsigned type = frame[4];
    std::vector<uint8_t> payload(frame.begin() + 5, frame.end());
    frame.clear();
    frame.shrink_to_fit();
    log_debug(tag, 6, "Packet type: %u\n", type);
    if (type == PKT_SERVER_REPLY) {
        log_debug(tag, 6, "Packet type: SERVER_REPLY_STATUS.\n");
        proccess_ServerReplyPacket(std::move(payload));
    } else if (type == PKT_CONTROL_COMMAND) {
        log_debug(tag, 6, "Packet type: CTR_CMD.\n");
        if (!authenticated()) {
            refuseUnauthenticated(Unasked::Command);
            return;
        }
        ControlCommand cmd;
        int32_t cmdType = 0;
        if (!link_parseControlCommand(payload, cmd, cmdType)) return;
        payload.clear();
        payload.shrink_to_fit();
        ControlCommandHandler h;
        {
            std::lock_guard<std::mutex> hl(state().hookMutex);
            h = state().controlHandler;
        }
        if (h) h(cmd, cmdType);
    } else {
        log_info("Type not identified.\n");
    }
}

std::string link_commandTypeName(int type) {
    return CommandType_IsValid(type) ? CommandType_Name((CommandType)type) : std::string("UNKNOWN");
}

bool link_parseControlCommand(const std::vector<uint8_t>& payload, ControlCommand& cmd, int32_t& type) {
    // A type newer than the schema is kept aside by the parser; it is read from there so
    // the log names its number.
    if (!cmd.ParsePartialFromArray(payload.data(), (int)payload.size()) ||
        !enumField(cmd, ControlCommand::kTypeFieldNumber, type)) {
        log_info("Invalid packet data for STR_CMD type.\n");
        return false;
    }
    log_debug("cmd_proccess_ctr_cmd_packet", 3, "Control type: %d (%s)\n", (int)type,
              link_commandTypeName(type).c_str());
    return true;
}

void link_defaultControlCommand(std::vector<uint8_t> payload) {
    ControlCommand cmd;
    int32_t type = 0;
    link_parseControlCommand(payload, cmd, type);
}

void link_setControlCommandHandler(ControlCommandHandler handler) {
    std::lock_guard<std::mutex> hl(state().hookMutex);
    state().controlHandler = std::move(handler);
}

// ---- Tests -----------------------------------------------------------------------------

void link_setDrainTimeoutForTests(int ms) { state().drainTimeoutMs.store(ms); }
void link_setHandshakeTimeoutForTests(int ms) { state().handshakeTimeoutMs.store(ms); }

void link_adoptSocketForTests(int fd, int connected) {
    installSocket(fd);
    state().connected.store(connected);
    // Connected means the key was accepted: this connection's commands are obeyed.
    if (connected) markAuthenticated();
}
