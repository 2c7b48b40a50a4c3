// The local network layer: services (optionally listening), their clients, and the
// output buffer each output service copies to all of its clients. Everything runs
// from the background pass on the main thread, except that the output formatters may
// also be called by whatever thread feeds the decoder (the serial reader): one
// recursive lock, net_lock(), serialises the writers and the client list.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/admit.h"
#include "util/net_util.h"

enum NetReadMode { READ_IGNORE = 0, READ_BEAST = 1, READ_BEAST_COMMAND = 2, READ_LINES = 3 };

struct NetService;
struct NetClient;
struct NetWriter;

// Called with the client and the start of one frame (its type byte, after 0x1A) or
// one NUL-terminated line; nonzero closes the client.
using NetReadHandler = int (*)(NetClient* client, char* frame);
using NetHeartbeat = void (*)(NetService* service);

constexpr int NET_WRITER_SIZE = 1500;
constexpr int NET_FLUSH_SIZE = 1244;
constexpr uint64_t NET_FLUSH_INTERVAL_MS = 200;
constexpr uint64_t NET_HEARTBEAT_INTERVAL_MS = 60000;
constexpr int NET_CLIENT_BUFFER = 1024;
constexpr int NET_CLIENT_SNDBUF = 65536;
constexpr int NET_INPUT_RCVBUF = 1 << 20;  // receive buffer of input connections
// Output a client has not taken yet is kept for it, up to this much; a client that
// falls further behind has stopped reading and is dropped. About 0.4 s of the busiest
// output at 100,000 messages/s.
constexpr size_t NET_CLIENT_BACKLOG = 4u << 20;
// While a pass reads its inputs, flushed output is collected per client and sent in
// pieces of about this size (and at the end of the read), not one send per flush.
constexpr size_t NET_SEND_BATCH = 64u << 10;
// Most bytes one client may be read in one pass: about 5 MB/s (over 200,000 Beast
// frames a second) at a pass every 100 ms, far above any real source, while a flood
// still leaves the pass its other work.
constexpr size_t NET_READ_LIMIT_PER_PASS = 512 * 1024;

struct NetWriter {
    NetService* service = nullptr;
    std::unique_ptr<char[]> data;  // NET_WRITER_SIZE bytes once the service exists
    int dataUsed = 0;
    uint64_t lastWrite = 0;  // monotonic ms of the last flush that sent data
    NetHeartbeat sendHeartbeat = nullptr;
};

struct NetService {
    const char* descr = "";
    const char* key = "";  // short name in the status file and metrics ("raw_out")
    int listener_count = 0;
    std::vector<int> listener_fds;
    unsigned connections = 0;
    NetWriter* writer = nullptr;
    std::string read_sep;
    NetReadMode read_mode = READ_IGNORE;
    NetReadHandler read_handler = nullptr;
};

struct NetClient {
    int fd = -1;
    // Where an accepted client came in, and from which address: the limits count these
    // (a Beast client that switches to verbatim still counts against its listener).
    const NetService* accepted_on = nullptr;
    std::string peer;
    NetService* service = nullptr;
    int buflen = 0;
    uint64_t lastRead = 0;  // monotonic ms of the last bytes read (or of the attach)
    char buf[NET_CLIENT_BUFFER + 1];
    // Flushed output not yet taken by the socket: out[outOff, out.size()).
    std::vector<char> out;
    size_t outOff = 0;
    size_t backlog() const { return out.size() - outOff; }
};

// The services opened by net_initServices (null until then).
struct NetServiceSet {
    NetService* raw_out = nullptr;
    NetService* beast_out = nullptr;
    NetService* beast_verbatim_out = nullptr;
    NetService* sbs_out = nullptr;
    NetService* raw_in = nullptr;
    NetService* beast_in = nullptr;
};

// The settings the layer uses, copied in once from the configuration.
struct NetSettings {
    std::string bind_address;  // empty: all local addresses
    std::string raw_output_ports = "32458";
    std::string beast_output_ports = "32457";
    std::string sbs_output_ports = "32459";
    std::string raw_input_ports = "32008";
    std::string beast_input_ports = "32004";
    int use_gnss = 1;  // BaseStation altitudes and rates prefer GNSS
    ClientLimits limits;  // of each listening service
};

void net_setSettings(const NetSettings& settings);
NetSettings net_settings();
int net_useGnss();  // cheap read for the per-message path

std::recursive_mutex& net_lock();

// Opens the six local services with the configured port lists and installs the
// tracker's output hook. Fatal (status 1, message on stderr) when a listening port
// cannot be opened. The first form takes the settings from feeder_config().
void net_initServices();
void net_initServices(const NetSettings& settings);
struct FeederConfig;
NetSettings net_settingsFromConfig(const FeederConfig& cfg);
const NetServiceSet& net_services();

// The four output writers, owned by the layer.
NetWriter* net_rawWriter();
NetWriter* net_beastCookedWriter();
NetWriter* net_beastVerbatimWriter();
NetWriter* net_sbsWriter();

NetService* net_createService(const char* descr, NetWriter* writer, NetHeartbeat heartbeat, NetReadMode mode,
                              const char* sep, NetReadHandler handler);
// Input services for outgoing connections. Services are never freed, so one that is
// left without listeners and without a connection is handed out again instead of
// growing the list at every reconnection attempt.
NetService* net_findIdleService(NetReadHandler handler);
NetService* net_createBeastInputService();
NetService* net_createRawInputService();
void net_listenService(NetService* service, const char* bindAddr, const char* ports);
// Blocking connect (keep-alive on), attached as a client; nullptr on failure.
NetClient* net_connectService(NetService* service, const char* host, int port);
// Attaches an already connected socket to the service (send buffer, non-blocking).
NetClient* net_attachConnected(NetService* service, int fd);

// An outgoing connect that never blocks: started once, then polled on each pass of
// the caller's loop until it connects, fails or passes its deadline (monotonic ms).
struct NetConnectAttempt {
    int fd = -1;  // -1: none in progress
    uint64_t deadline = 0;
    std::string error;  // why the last attempt failed
};
enum class NetConnectResult { Pending, Connected, Failed };
// address: numeric IPv4 or IPv6. False (reason in at.error) when it failed at once.
bool net_connectStart(NetConnectAttempt& at, const char* address, int port, uint64_t now, uint64_t timeoutMs);
// Connected: take the socket with net_connectTake. Failed: the socket is closed.
NetConnectResult net_connectPoll(NetConnectAttempt& at, uint64_t now);
int net_connectTake(NetConnectAttempt& at);
void net_connectAbort(NetConnectAttempt& at);
// Monotonic time of the latest bytes read from any client of the service (or of the
// latest attach); 0 when it has no client.
uint64_t net_serviceLastRead(const NetService* service);
// Closes every client of the service.
void net_closeServiceClients(NetService* service);

// One pass of accept, read, heartbeat, time flush and reap; now: monotonic ms
// (time_monoMs), the clock of every timer of the layer.
void net_periodicWork(uint64_t now);
namespace net_detail {
// Set by the read path while it hands out frames; read inline by the handlers, once per
// frame, through the two functions below.
inline thread_local uint64_t t_receivedMs = 0;
inline thread_local const char* t_plainFrame = nullptr;
}  // namespace net_detail
// Wall-clock ms at which the frames being handled were read (the reception time of a
// message); outside a read, the time now.
inline uint64_t net_receivedMs() { return net_detail::t_receivedMs ? net_detail::t_receivedMs : time_nowMs(); }
void net_periodicWork();

void net_closeClient(NetClient* client);
void net_flushWriter(NetWriter* writer);
void net_flushWriterAt(NetWriter* writer, uint64_t now);
char* net_reserveWrite(NetWriter* writer, int length);
void net_commitWrite(NetWriter* writer, char* end);
// The same for a caller that holds net_lock() already (the output formatters, once per
// message for every output): no second lock per write.
char* net_reserveWriteLocked(NetWriter* writer, int length);
void net_commitWriteLocked(NetWriter* writer, char* end);

// The `V`/`v` switch between the two Beast outputs.
int net_handleBeastCommand(NetClient* client, char* frame);

// Cuts buffered bytes into frames by read mode, calling fn for each complete one
// (a nonzero result stops the cut and is returned through *closeRequested).
// Returns the number of bytes consumed.
size_t net_cutFrames(NetReadMode mode, const std::string& sep, char* buf, size_t len,
                     const std::function<int(char*)>& fn, bool* closeRequested);
// While net_cutFrames hands out a Beast frame it found free of escaped bytes, that
// frame (from its type byte); else null. Its handler then takes the bytes as they
// stand instead of looking for escapes a second time.
inline const char* net_plainBeastFrame() { return net_detail::t_plainFrame; }

// Connection count of a service, read under the lock.
unsigned net_connectionCount(const NetService* service);

// Whether any output service has a client (no lock; a client joining meanwhile may
// miss the message in hand, as if it had joined a moment later).
bool net_anyOutputClient();

// The lock, the output client count and the GNSS preference, for the output
// formatters, which read them for every message: their addresses, taken once (the net
// layer's state lives as long as the process).
struct NetOutputShared {
    std::recursive_mutex* lock;
    const std::atomic<unsigned>* outputClients;
    const std::atomic<int>* useGnss;
};
NetOutputShared net_outputShared();

// Sends what the clients of output services still have queued, dropping those whose
// socket failed. net_periodicWork calls it after reading; tests may call it directly.
void net_sendBacklogs();
// Refused clients are counted in util/admit.h (admit_refusedByService).
// Clients dropped so far because they stopped reading (their backlog outgrew the bound).
uint64_t net_droppedSlowClients();
// recv calls on clients with a read handler that brought bytes so far (each takes up
// to 64 KiB).
uint64_t net_inputReads();

// Tests only: close every socket and forget every service and client.
void net_resetForTests();
