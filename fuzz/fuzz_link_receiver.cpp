// The link on what a feed server (or anyone in its place) might send. The link runs on
// one end of a socket pair; the fuzzer writes on the other end, in random chunks, and
// runs the real receiver pass, which reassembles the frames and dispatches them: server
// replies (built field by field with the wire classes, so every status, key, serial,
// clock and client type comes up), control commands, frames of other types and plain
// garbage. Between frames the fuzzer may arm the reply a request waits for, send the
// link's own packets, and run the monitor pass. Optionally the input then plays the
// server of a whole key exchange: the link connects (to a listener of the fuzzer's on
// loopback, the name resolved by a stand-in), sends its key or asks for one, and gets
// the input's frames as the answer.
// The receiver may store a new key or serial in the configuration file and may ask for a
// clock correction: the file is a private temporary one and the clock commands are only
// recorded, never run.
// Input: byte 0 seeds the chunk sizes; byte 1 holds options: 0x01 the link counts as
// authenticated, 0x02 the configured key is empty (the key request instead of the key),
// 0x04 (with none of 0x78) the records answer a key exchange instead of arriving on an
// idle link; then
// records, each an op byte (% 8) followed by its operands:
//   0 bytes as they are: a length byte, the bytes
//   1 a ServerReply: status byte, field-presence byte, then each field it says
//     (0x01 error_text, 0x04 sk, 0x08 sn: a length byte and the text; 0x02 id: 2 bytes;
//     0x10 time: 2 bytes of minutes around now; 0x20 client_type: 1 byte)
//   2 a ControlCommand: type byte, a length byte and the value
//   3 a frame of any type: type byte, a length byte and the payload
//   4 arm the expected reply: status byte, id byte
//   5 deliver what was built so far and run the receiver on it
//   6 the link sends one of its packets (a ping, the system information, a packet of
//     the frame size the operand gives)
//   7 a monitor pass: a byte of results (connected, ping, reconnect), a byte of minutes
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "config/config.h"
#include "link/link.h"
#include "link/link_internal.h"
#include "link/skyvane.pb.h"
#include "fuzz_util.h"
#include "log/log.h"
#include "util/stop.h"

namespace {

std::string g_config;
int g_peer = -1;  // the fuzzer's end of the link
int g_listener = -1;
int g_port = 0;
linkstate::ReceiverState g_rs;
int64_t g_now = 1000000;

void writeConfig(bool emptyKey) {
    fuzzutil::writeFile(g_config, std::string("[client]\nkey=") + (emptyKey ? "" : "0123456789abcdef0123456789abcdef") +
                                      "\nsn=SKY000000123\n");
}

void drainPeer() {
    char buf[65536];
    while (recv(g_peer, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

// A fresh connection for the link whenever the previous one was dropped.
void ensureLink(bool authenticated) {
    if (link_socket() >= 0) return;
    if (g_peer >= 0) close(g_peer);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) __builtin_trap();
    link_adoptSocketForTests(sv[0], authenticated ? 1 : 0);
    g_peer = sv[1];
}

// Runs the receiver until it has read everything written to the link.
void receive() {
    for (int i = 0; i < 64; ++i) {
        const int fd = link_socket();
        int pending = 0;
        if (fd < 0 || ioctl(fd, FIONREAD, &pending) != 0 || pending == 0) return;
        linkstate::receiverPass(g_rs);
    }
}

void deliver(std::string& stream, fuzzutil::Chunks& chunks, bool authenticated) {
    size_t off = 0;
    while (off < stream.size()) {
        ensureLink(authenticated);
        size_t n = chunks.next(1024);
        if (n > stream.size() - off) n = stream.size() - off;
        if (send(g_peer, stream.data() + off, n, MSG_NOSIGNAL) <= 0) break;
        off += n;
        receive();
        drainPeer();
    }
    stream.clear();
}

std::string text(fuzzutil::Reader& in) {
    size_t n = in.byte();
    if (n > in.left()) n = in.left();
    std::string s(reinterpret_cast<const char*>(in.pos()), n);
    in.skip(n);
    return s;
}

// An enumeration field written by hand, so numbers the schema does not know go out too.
std::string withEnum(int number, unsigned value, const std::string& rest) {
    std::string out;
    out.push_back(static_cast<char>(number << 3));
    out.push_back(static_cast<char>(value & 0x7f));
    return out + rest;
}

std::string serverReply(fuzzutil::Reader& in) {
    const unsigned status = in.byte() % 12;
    const uint8_t has = in.byte();
    ServerReply r;
    if (has & 0x01) r.set_error_text(text(in));
    if (has & 0x02) r.set_id(static_cast<int32_t>(in.u16()));
    if (has & 0x04) r.set_sk(text(in));
    if (has & 0x08) r.set_sn(text(in));
    if (has & 0x10) r.set_time(static_cast<uint64_t>(time(nullptr) + (static_cast<int>(in.u16()) - 32768) * 60));
    std::string body = r.SerializePartialAsString();
    if (has & 0x20) body += withEnum(ServerReply::kClientTypeFieldNumber, in.byte() % 12, "");
    if (has & 0x40) return body;  // no status at all
    return withEnum(ServerReply::kStatusFieldNumber, status, body);
}

std::string controlCommand(fuzzutil::Reader& in) {
    const unsigned type = in.byte() % 48;
    ControlCommand c;
    c.set_value(text(in));
    return withEnum(ControlCommand::kTypeFieldNumber, type, c.SerializePartialAsString());
}

void sendOne(uint8_t which) {
    switch (which % 3) {
        case 0: sendPing(); break;
        case 1: net_sendSysInformation(); break;
        default: {
            auto p = std::make_unique<OutPacket>();
            p->type = PKT_CLIENT_STATS;
            p->payload.assign(static_cast<size_t>(which) * 260, 0x55);
            net_send_packet(std::move(p));
            break;
        }
    }
    drainPeer();
}

void monitorPass(uint8_t results, uint8_t minutes) {
    static MonitorState st;
    MonitorActions a;
    a.isConnected = [results] { return results & 1; };
    a.ping = [results] { return (results & 2) ? 1 : -1; };
    a.reconnect = [results] { return (results >> 2) & 1; };
    // Ask for the rewrite and the reload the monitor carries out.
    if (results & 8) ini_setString(g_config, "vhf", "force_create", "true");
    if (results & 16) ini_setString(g_config, "asterix", "force_reload", "true");
    g_now += static_cast<int64_t>(minutes) * 60000;
    velmor_monitorPass(st, g_now, a);
}

// The server's half of a key exchange: accepts the link's connection, answers with the
// input's frames, then closes, so every wait of the link ends at once.
void keyExchange(const std::string& answer, bool emptyKey) {
    std::thread server([&] {
        // The link may give up before it connects (a key it refuses to send).
        pollfd p{g_listener, POLLIN, 0};
        if (poll(&p, 1, 3000) != 1) return;
        int fd = accept4(g_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        size_t off = 0;
        while (off < answer.size()) {
            ssize_t n = send(fd, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        shutdown(fd, SHUT_WR);
        char buf[4096];
        while (recv(fd, buf, sizeof buf, 0) > 0) {
        }
        close(fd);
    });
    std::atomic<bool> done{false};
    std::thread receiver([&] {
        linkstate::ReceiverState rs;
        while (!done.load()) linkstate::receiverPass(rs);
    });
    // A reply that drops the link leaves the request waiting out its full time-out
    // (ten seconds) for an answer that cannot come; what follows the wait is the same
    // either way, so the fuzzer ends it the way a shutdown would.
    std::atomic<bool> exchanged{false};
    const uint64_t firstGeneration = linkstate::state().generation.load();
    std::thread watchdog([&] {
        while (!exchanged.load()) {
            if (linkstate::state().generation.load() > firstGeneration && link_socket() < 0) stop_request();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    writeConfig(emptyKey);
    net_initial_com();
    exchanged.store(true);
    watchdog.join();
    stop_resetForTests();
    net_force_disconnect();
    // The stop flag ends the receiver's wait at once, also the pause it takes after a
    // closed connection (a dead connection to wake it would cost that pause every time).
    done.store(true);
    stop_request();
    receiver.join();
    stop_resetForTests();
    server.join();
}

void setUp() {
    g_config = fuzzutil::tempFile("link");
    std::atexit([] { unlink(g_config.c_str()); });
    feeder_config().config_file = g_config;
    g_listener = fuzzutil::loopbackSocket(SOCK_STREAM, 4, &g_port);
    // The server's name never reaches a name server: the stand-in resolves it to loopback.
    feeder_config().a_host = "feed.fuzz.invalid";
    feeder_config().a_port = g_port;
    link_setNameResolver([](const std::string&, std::string& ip) {
        ip = "127.0.0.1";
        return 0;
    });
    link_setClockCommandRunner([](const std::string&) { return 0; });
    link_setIdentitySource(LinkIdentitySource{[] { return uint64_t(0x00000000c0ffee42); }, [] {
                                                  return std::optional<std::string>("b8:27:eb:00:00:01");
                                              }});
    link_setMonitorCompanions(MonitorCompanionOps{[] { return 1; }, [] { return 1; }, [] {}, [] {}, [] { return 1; },
                                                  [] {}});
    link_setDrainTimeoutForTests(50);
    log_setDisabled(1);  // the replies' log lines would drown the fuzzer's own
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool init = (setUp(), true);
    (void)init;
    fuzzutil::Reader in(data, size);
    fuzzutil::Chunks chunks(in.byte());
    const uint8_t options = in.byte();
    const bool authenticated = options & 0x01, emptyKey = options & 0x02;
    // A key exchange takes a few hundred milliseconds (the link polls for its reply):
    // few inputs ask for one, so the fuzzer keeps its pace.
    const bool exchange = (options & 0x7C) == 0x04;
    writeConfig(emptyKey);
    net_force_disconnect();  // each input on a connection of its own
    g_rs.assembler.clear();
    ensureLink(authenticated);

    std::string stream;
    while (!in.empty()) {
        const uint8_t op = in.byte();
        switch (op % 8) {
            case 0: stream += text(in); break;
            case 1: stream += link_frame(PKT_SERVER_REPLY, serverReply(in)); break;
            case 2: stream += link_frame(PKT_CONTROL_COMMAND, controlCommand(in)); break;
            case 3: {
                const uint8_t type = in.byte();
                stream += link_frame(type, text(in));
                break;
            }
            case 4: {
                const int status = in.byte() % 12;
                link_setExpectedReplyForTests(status, in.byte());
                break;
            }
            case 5:
                if (!exchange) deliver(stream, chunks, authenticated);
                break;
            case 6:
                ensureLink(authenticated);
                sendOne(in.byte());
                break;
            default: {
                const uint8_t results = in.byte();
                monitorPass(results, in.byte());
                break;
            }
        }
    }
    if (exchange)
        keyExchange(stream, emptyKey);
    else
        deliver(stream, chunks, authenticated);
    return 0;
}
