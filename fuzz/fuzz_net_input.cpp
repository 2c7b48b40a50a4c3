// Beast and raw input as a socket delivers it: the stream is cut into chunks of random
// size and handled exactly as the client reader does (buffer of NET_CLIENT_BUFFER bytes,
// framing by net_cutFrames, the real Beast, raw and external-line handlers, then the
// decoder and the tracker), or written on a real input connection that the network
// pass reads. A client is attached to every output service (raw, Beast cooked, Beast
// verbatim, BaseStation) through a socket pair, so the formatters, the writers and the
// sending run for every message; what they send is read and thrown away.
// Input: byte 0 picks the path (% 3: Beast, raw, external/serial line) and options:
// 0x04 BaseStation altitudes without GNSS, 0x08 the cooked Beast client asks for the
// verbatim stream for this input, 0x10 the stream goes through the input connection,
// 0x20 a minute passes first (heartbeats); byte 1 seeds the chunk sizes, byte 2 sets
// max_aircraft (1..256); the rest is the stream.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "log/log.h"
#include "modes/addr_filter.h"
#include "modes/decode.h"
#include "modes/track.h"
#include "net/net_input.h"
#include "net/net_io.h"

namespace {

// One end of a socket pair attached to a service; the fuzzer holds the other.
struct Peer {
    NetService* service = nullptr;
    NetClient* client = nullptr;  // valid only right after the attach
    int fd = -1;
};

enum { RAW_OUT, BEAST_OUT, VERBATIM_OUT, SBS_OUT, BEAST_IN, RAW_IN, EXTERNAL_IN, PEERS };
Peer g_peers[PEERS];
uint64_t g_now = 1000000;
int g_beastInPort = 0;

// A listener of the fuzzer's own on loopback, for the connections the daemon makes.
int g_listener = -1;
int g_listenerPort = 0;

int acceptOne() { return fuzzutil::acceptOne(g_listener); }

// The daemon closed its end (the peer reads end-of-file or an error).
bool alive(const Peer& p) {
    if (p.fd < 0) return false;
    char b;
    ssize_t n = recv(p.fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

// Each kind of connection the daemon has: output clients on socket pairs, the Beast
// input accepted on its listening port, the raw input it connects to itself (blocking),
// and the external input through the non-blocking connect.
void attach(int which, Peer& p) {
    if (p.fd >= 0) close(p.fd);
    p.fd = -1;
    p.client = nullptr;
    if (which == BEAST_IN) {
        p.fd = fuzzutil::connectLoopback(g_beastInPort);
        net_periodicWork(g_now);  // accepts it
        return;
    } else if (which == RAW_IN) {
        p.client = net_connectService(p.service, "127.0.0.1", g_listenerPort);
        p.fd = acceptOne();
    } else if (which == EXTERNAL_IN) {
        NetConnectAttempt at;
        if (!net_connectStart(at, "127.0.0.1", g_listenerPort, g_now, 5000)) __builtin_trap();
        while (net_connectPoll(at, g_now) == NetConnectResult::Pending) {
        }
        const int fd = net_connectTake(at);
        if (fd < 0) __builtin_trap();
        p.client = net_attachConnected(p.service, fd);
        p.fd = acceptOne();
    } else {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) __builtin_trap();
        p.client = net_attachConnected(p.service, sv[0]);
        p.fd = sv[1];
    }
    if (!p.client) __builtin_trap();
}

// Reads everything the daemon sent to one peer, so its client never falls behind.
void drain(Peer& p) {
    char buf[65536];
    while (recv(p.fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

void sendAll(int fd, const uint8_t* data, size_t len) {
    while (len > 0) {
        ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        len -= static_cast<size_t>(n);
    }
}

void pass() {
    g_now += 250;
    net_periodicWork(g_now);
    for (Peer& p : g_peers) drain(p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool init = [] {
        modesInit();
        log_setDisabled(1);  // the table-full reports
        g_listener = fuzzutil::loopbackSocket(SOCK_STREAM, 8, &g_listenerPort);
        // The Beast input listens on a loopback port picked here; the other services
        // listen nowhere, their clients come from socket pairs.
        const int probe = fuzzutil::loopbackSocket(SOCK_STREAM, 8, &g_beastInPort);
        close(probe);
        NetSettings ns;
        ns.bind_address = "127.0.0.1";
        ns.raw_output_ports = ns.beast_output_ports = ns.sbs_output_ports = "0";
        ns.raw_input_ports = "0";
        ns.beast_input_ports = std::to_string(g_beastInPort);
        net_initServices(ns);
        const NetServiceSet& set = net_services();
        g_peers[RAW_OUT].service = set.raw_out;
        g_peers[BEAST_OUT].service = set.beast_out;
        g_peers[VERBATIM_OUT].service = set.beast_verbatim_out;
        g_peers[SBS_OUT].service = set.sbs_out;
        g_peers[BEAST_IN].service = set.beast_in;
        g_peers[RAW_IN].service = set.raw_in;
        g_peers[EXTERNAL_IN].service = net_createRawInputService();
        return true;
    }();
    (void)init;
    fuzzutil::Reader in(data, size);
    const uint8_t flags = in.byte();
    const uint8_t path = flags % 3;
    fuzzutil::Chunks chunks(in.byte());
    ModesSettings& ms = modesSettings();
    ms = ModesSettings{};
    ms.max_aircraft = 1 + in.byte();
    track_clear();
    addressFilterInit();
    NetSettings ns = net_settings();
    ns.use_gnss = (flags & 0x04) ? 0 : 1;
    net_setSettings(ns);

    // A client the daemon dropped is replaced.
    for (int i = 0; i < PEERS; ++i) {
        Peer& p = g_peers[i];
        if (!alive(p)) attach(i, p);
    }
    if (flags & 0x20) g_now += NET_HEARTBEAT_INTERVAL_MS;
    if (flags & 0x08) {
        static const uint8_t verbatim[] = {0x1a, '1', 'V'};
        sendAll(g_peers[BEAST_OUT].fd, verbatim, sizeof verbatim);
    }
    pass();

    if (flags & 0x10) {
        Peer& p = g_peers[path == 0 ? BEAST_IN : path == 1 ? RAW_IN : EXTERNAL_IN];
        while (!in.empty()) {
            size_t n = chunks.next(4096);
            if (n > in.left()) n = in.left();
            sendAll(p.fd, in.pos(), n);
            in.skip(n);
            pass();
        }
    } else {
        NetReadMode mode = path == 0 ? READ_BEAST : READ_LINES;
        NetReadHandler handler =
            path == 0 ? net_handleBeastFrame : path == 1 ? net_handleRawLine : net_handleExternalLine;
        const std::string sep = path == 0 ? std::string() : std::string("\n");
        NetClient c;
        c.buflen = 0;
        while (!in.empty()) {
            int left = NET_CLIENT_BUFFER - c.buflen - 1;
            if (left <= 0) {  // as the reader does: a buffer full of non-frames starts afresh
                c.buflen = 0;
                left = NET_CLIENT_BUFFER;
            }
            size_t n = chunks.next(static_cast<size_t>(left));
            if (n > in.left()) n = in.left();
            std::memcpy(c.buf + c.buflen, in.pos(), n);
            in.skip(n);
            c.buflen += static_cast<int>(n);
            bool close = false;
            size_t used = net_cutFrames(mode, sep, c.buf, static_cast<size_t>(c.buflen),
                                        [&](char* frame) { return handler(&c, frame); }, &close);
            if (close) break;
            if (used == 0) continue;
            size_t rest = static_cast<size_t>(c.buflen) - used;
            std::memmove(c.buf, c.buf + used, rest);
            c.buflen = static_cast<int>(rest);
        }
    }
    // Whatever the writers still hold goes out now.
    for (NetWriter* w : {net_rawWriter(), net_beastCookedWriter(), net_beastVerbatimWriter(), net_sbsWriter()})
        net_flushWriter(w);
    if (flags & 0x08) {
        static const uint8_t cooked[] = {0x1a, '1', 'v'};
        sendAll(g_peers[BEAST_OUT].fd, cooked, sizeof cooked);
    }
    pass();
    if (track_count() > static_cast<size_t>(ms.max_aircraft)) __builtin_trap();
    return 0;
}
