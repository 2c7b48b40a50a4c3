// State of the aggregator link, shared by its sources (not for other modules).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <sys/eventfd.h>
#include <vector>

#include "config/config.h"
#include "link/link.h"
#include "util/tcp.h"

struct ssl_st;

namespace linkstate {

// Reassembles frames from the received byte stream: "~#", 16-bit N (big-endian), type,
// N-1 payload bytes. Bytes before a marker are counted as garbage; a frame that does not
// fit the 4096-byte buffer is dropped when the buffer fills.
class FrameAssembler {
public:
    static constexpr size_t kCapacity = 4096;
    // Called with each complete frame; returning false stops the feeding (the rest of
    // the data is not looked at).
    using Deliver = std::function<bool(std::vector<uint8_t> frame)>;

    void feed(const uint8_t* data, size_t len, const Deliver& deliver);
    // Forgets a partly received frame (the garbage count stays).
    void clear() {
        count_ = 0;
        expected_ = 0;
    }
    size_t count() const { return count_; }
    uint64_t garbage() const { return garbage_; }
    // During a delivery: how many bytes of the data being fed have been taken, the
    // delivered frame's last one included.
    size_t fed() const { return fed_; }

private:
    bool feedByte(uint8_t b, const Deliver& deliver);

    uint8_t buf_[kCapacity];
    size_t count_ = 0;
    unsigned expected_ = 0;
    uint64_t garbage_ = 0;
    size_t fed_ = 0;
};

// What the receiver thread keeps between passes.
struct ReceiverState {
    FrameAssembler assembler;
    uint64_t generation = 0;
    bool tlsWantsWrite = false;  // the session's last read needs the socket writable
};
// One receiver pass: waits for data (or for the connection to change, or the stop
// flag; at most a second), reads what is there and dispatches every complete frame.
void receiverPass(ReceiverState& rs);

struct LinkState {
    // The connection. Replaced or closed only with both sendMutex and recvMutex held, so
    // a sender or the receiver never works on a descriptor that was closed (and maybe
    // reused) under it; readers without a lock only test it.
    std::atomic<int> sock{-1};
    std::atomic<int> connected{0};
    // Incremented with every new connection so the receiver can drop a frame that the
    // previous connection left half received.
    std::atomic<uint64_t> generation{0};
    // Signalled whenever the connection is installed or closed, so the receiver can
    // wait without a short time-out and still never keep waiting on a closed socket.
    int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The generation whose peer closed (or reset) the connection, as the receiver saw it;
    // 0 while none. A reply wait on that connection ends at once.
    std::atomic<uint64_t> closedGeneration{0};

    // The TLS session over sock ([server] tls), null on a plain connection. Replaced
    // with sock. A session takes one call at a time, while the receiver reads (holding
    // recvMutex) and a sender writes (holding sendMutex): every call into it is also made
    // under tlsMutex. Whoever holds both sendMutex and recvMutex has it alone.
    ssl_st* tls = nullptr;

    std::mutex sendMutex;  // one frame at a time
    std::mutex recvMutex;  // the receiver's socket reads
    std::mutex tlsMutex;   // one call into the TLS session at a time (after the two above)

    std::atomic<uint64_t> bytesSent{0};
    std::atomic<uint64_t> bytesReceived{0};
    std::atomic<uint64_t> garbage{0};  // mirror of the receiver's count, for readers
    std::mutex trafficMutex;
    uint64_t packetsTotal = 0;
    uint64_t packetsPeriod = 0;

    std::atomic<int> drainTimeoutMs{5000};
    std::atomic<int> handshakeTimeoutMs{10000};

    // Expected-reply slot: one request waits at a time.
    std::mutex replyMutex;
    // Signalled (with replyMutex taken) when a reply arrives and when the connection the
    // request waits on is closed or refused, so the wait ends then, not at its next look.
    std::condition_variable replyArrived;
    int expectedStatus = 0;
    int expectedId = 0;
    int arrived = 0;
    // The connection the request went out on, and the stream offset of the first byte
    // that arrived after it started out: only a reply starting there or later answers it.
    uint64_t expectedGeneration = 0;
    uint64_t answerFrom = 0;
    // Bytes taken from this connection so far (reset with each new one, under recvMutex),
    // and the offset at which the frame being delivered starts.
    std::atomic<uint64_t> rxOffset{0};
    std::atomic<uint64_t> frameStart{0};

    std::atomic<int> serverClientType{4};  // OTHER until the server tells
    std::atomic<int> lastReplyStatus{-1};  // last ServerReply status, -1: none yet
    std::atomic<int> tlsRefusal{0};        // TlsRefusal of the last connection attempt

    std::atomic<int> sigpipeCount{0};

    // The server's address ("ip:port") for the link's log lines; its own lock, taken last.
    std::mutex peerMutex;
    std::string peer;
    // The connection generation whose key exchange ended with its reason logged (the
    // server refused the key or version, or there was no serial to send): that line is
    // the last word about it, no time-out line follows and no reply is waited for.
    std::atomic<uint64_t> refusedGeneration{0};
    // The generation whose server accepted our key (AUTH_OK answering our AuthFeeder);
    // -1: none. Commands, clock corrections and serials are obeyed only on it.
    std::atomic<int64_t> authGeneration{-1};
    // The generation on which a dropped command / reply was last logged (-1: none).
    std::atomic<int64_t> unaskedCommandLogged{-1};
    std::atomic<int64_t> unaskedReplyLogged{-1};

    // Key and serial number live in FeederConfig; this lock keeps the monitor and the
    // receiver from tearing them while one writes. It is the settings record's own lock,
    // so every other reader of the record (the status file, the reports) is covered too.
    std::mutex& configMutex = feeder_config_mutex();

    std::mutex hookMutex;
    ControlCommandHandler controlHandler;
    ClockCommandRunner clockRunner;
    LinkIdentitySource identity;
    TcpResolver resolver;
    MonitorStep vhfStep;
    MonitorStep asterixStep;
    MonitorCompanionOps companions;
};

LinkState& state();

// Closes the connection (both locks taken here) and clears the connected flag; an
// authenticated link that ends is logged once, with the server's address and why.
void closeLink(const char* why = "closed by this station");
// The same, for a caller that already holds sendMutex; true when the link that ended
// was authenticated (the caller logs it with reportLinkDown once the lock is released).
bool closeLinkHoldingSend();
void reportLinkDown(const char* why);
// The server's address for log lines, as set by net_connect.
std::string linkPeer();
void setLinkPeer(const std::string& peer);
// Installs fd (with its TLS session, if any, which the link then owns) as the
// connection (both locks taken here); the previous one is closed.
void installSocket(int fd, ssl_st* tls = nullptr);

// The value of enumeration field `number` of a message read with ParsePartial: the known
// value when set, else the one the parser kept aside as unknown. False when neither.
bool enumField(const google::protobuf::Message& m, int number, int32_t& out);

// The key as shown in logs: all but its last four characters masked.
std::string maskKey(const std::string& key);

// True once the server accepted our key on the current connection.
bool authenticated();
// Records that it did (the receiver, on the AUTH_OK that answers our AuthFeeder).
void markAuthenticated();
// Logs, once per connection and kind, that a frame was dropped because nothing on this
// connection entitles the server to it.
enum class Unasked { Command, Reply };
void refuseUnauthenticated(Unasked what, int status = 0);

// Corrects the system clock from the server time (seconds) when it differs from
// localSec by more than 5 minutes, through the clock command runner.
void clockCorrection(uint64_t serverSec, uint64_t localSec);

// Logs the SIGPIPE line for signals caught since the last call (the handler itself
// only counts, so it never touches the log's locks).
void reportSigpipe();
void installSigpipeHandler();

}  // namespace linkstate
