// The link module: everything between the uploader and the aggregator's feed server. It
// owns the link (this header: socket, framing, authentication, counters) and the wire
// schema skyvane.proto, and includes no module above util and config. The selection
// and upload above it live in src/select, the control commands and status reports in
// src/control.
//
// The link to the aggregator's feed server: one TCP connection, framed messages in both
// directions, authentication with the sharing key, keep-alives and status replies.
//
// Producers (uploader, status reports, control commands) only need net_send_packet (or
// net_send_message) and link_connected(); both are safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/station_hints.h"

namespace google::protobuf {
class Message;
class MessageLite;
}
class ControlCommand;  // the generated message (skyvane.pb.h)

// Type byte of a frame: which message its payload carries.
enum LinkPacketType : uint32_t {
    PKT_AUTH_FEEDER = 1,
    PKT_SERVER_REPLY = 2,
    PKT_PING_PONG = 3,
    PKT_FLIGHT_PACKET = 4,
    PKT_SYS_INFORMATION = 5,
    PKT_CLIENT_STATS = 6,
    PKT_REQUEST_SK = 7,
    PKT_CONTROL_COMMAND = 8,
};

// Largest payload a frame can carry: its length + 1 must fit the 16-bit size field.
constexpr uint32_t kLinkMaxPayload = 65534;

// Bytes in front of every payload: "~#", N = payload length + 1 (16 bits, big-endian), type.
constexpr size_t kLinkHeaderSize = 5;
// The header of a frame carrying payloadLen (at most kLinkMaxPayload) bytes.
std::array<uint8_t, kLinkHeaderSize> link_frameHeader(uint32_t type, size_t payloadLen);
// Header and payload as one byte string, for peers and tests that write frames themselves.
std::string link_frame(uint32_t type, const std::string& payload);

// One frame to send: the packed message and its type code.
struct OutPacket {
    std::vector<uint8_t> payload;
    uint32_t type = 0;
};

// ---- Sending (any thread) --------------------------------------------------------------

// Sends one frame; the four parts of a frame are never interleaved with another
// caller's. Returns 1 when the whole frame went out, -1 otherwise; a failed send drops
// the connection (the monitor reconnects). A payload above kLinkMaxPayload is refused
// (-1) without touching the connection.
int net_send_packet(std::unique_ptr<OutPacket> packet);
// Packs msg and sends it as a frame of the given type (same results).
int net_send_message(uint32_t type, const google::protobuf::MessageLite& msg);

// For a received message read with ParsePartial: the value of varint field `number` that
// the parser kept aside, because proto2 does not store an enumeration value it does not
// know and the server may send newer ones. False when there is none.
bool link_unknownVarint(const google::protobuf::Message& m, int number, int32_t& out);

// ---- Link state ------------------------------------------------------------------------

// 1 once the server accepted the sharing key, 0 otherwise.
int link_connected();
// The connection's descriptor, -1 when there is none.
int link_socket();
// Closes the connection and logs "Forced disconnection done.".
void net_force_disconnect();
// Dotted IPv4 text of the local end of the connection; nullopt without one.
std::optional<std::string> net_localAddress();

// Traffic counters. link_traffic() reads them; link_takeTrafficPeriod() also resets the
// per-period packet count, under the same lock the sender uses.
struct LinkTraffic {
    uint64_t bytes_sent = 0;
    uint64_t bytes_received = 0;
    uint64_t packets_total = 0;
    uint64_t packets_period = 0;
};
LinkTraffic link_traffic();
// Connections made to the feed server since start.
uint64_t link_connectionCount();
LinkTraffic link_takeTrafficPeriod();
void link_resetBytesSent();
// Adds n to both packet counts (for a producer whose one frame stands for n packets).
void link_addPacketsSent(uint64_t n);
// Bytes discarded by the receiver before a frame marker (never reset).
uint64_t link_garbageCount();

// ---- Threads ---------------------------------------------------------------------------

// Receiver: reassembles frames and hands them to proccess_packet. Ends on the stop flag.
void net_thread_WaitCmds();
// Connection monitor: first connection attempt, then every 61 s a keep-alive or a new
// attempt. Ends on the stop flag.
void velmor_monitorConnection();
// The process's SIGPIPE handler (link sends never raise it; other writers may).
void net_sigpipe_handler(int sig);

// ---- Connection and authentication (monitor thread) -----------------------------------

int net_connect();
int net_initial_com();
int sendKey();
int sendKeyRequest();
int sendPing();
int net_waitCmd(int status, int id);
int net_sendSysInformation();

// ---- Received frames (receiver thread) -------------------------------------------------

void proccess_packet(std::vector<uint8_t> frame);
void proccess_ServerReplyPacket(std::vector<uint8_t> payload);

// ---- Hooks for the modules that come later, and for tests ------------------------------

// Receives every control command (frame type 8) on the receiver thread, once the
// server has accepted our key on the current connection (frames before that are dropped
// by proccess_packet). The link unpacks the payload once (link_parseControlCommand) and
// hands on the message with its type as a number, so a type newer than our schema
// arrives with its number; a payload that does not unpack never reaches the handler.
// Without a handler the command is unpacked, logged and nothing else.
using ControlCommandHandler = std::function<void(const ControlCommand& cmd, int32_t type)>;
void link_setControlCommandHandler(ControlCommandHandler handler);  // empty: default
void link_defaultControlCommand(std::vector<uint8_t> payload);
// Unpacks one command and logs its type ("Control type: %d (%s)"); a payload that does
// not unpack, or has no type, is reported ("Invalid packet data for STR_CMD type.") and
// gives false.
bool link_parseControlCommand(const std::vector<uint8_t>& payload, ControlCommand& cmd, int32_t& type);
// The enumeration's name of a command type, "UNKNOWN" for a number outside it.
std::string link_commandTypeName(int type);

// Runs one clock-correction command line ("date -s ...", "hwclock -uw"); returns 0 on
// success. The default runs it through the shell. Tests install a recorder.
using ClockCommandRunner = std::function<int(const std::string& command)>;
void link_setClockCommandRunner(ClockCommandRunner runner);  // empty: default

// How the feed server's host name becomes an IPv4 text (0 on success). The default is
// the system resolver; the lookup runs on a helper thread with a 10 s deadline either
// way, and a numeric a_host is used as it is. Tests install a stand-in: any real
// lookup of a name would leave this machine.
using LinkNameResolver = std::function<int(const std::string& host, std::string& ipv4)>;
void link_setNameResolver(LinkNameResolver resolver);  // empty: default

// Where the hardware serial comes from: the CPU serial (0 = none) and the plain MAC
// address text (nullopt = none). Defaults read /proc/cpuinfo and the interfaces.
struct LinkIdentitySource {
    std::function<uint64_t()> cpuSerial;
    std::function<std::optional<std::string>()> macAddress;
};
void link_setIdentitySource(LinkIdentitySource source);  // empty members: defaults

// What the monitor cycle needs from the airband streamer and the ASTERIX output, which
// register them once they exist. Without createVhfConfig the cycle leaves a pending
// [vhf] force_create alone; without asterixReload, a pending [asterix] force_reload.
struct MonitorCompanionOps {
    std::function<int()> createVhfConfig;  // 1: configuration written
    std::function<int()> checkVhfRunning;  // 1: the streamer runs
    std::function<void()> restartVhf;
    std::function<void()> startVhf;
    std::function<int()> vhfAutostart;     // 1: autostart on
    std::function<void()> asterixReload;   // re-reads the [asterix] settings
};
void link_setMonitorCompanions(MonitorCompanionOps ops);
// Each owner registers only its own members: the airband streamer its five, the ASTERIX
// output its reload; the other members keep what was set.
void link_setMonitorVhfOps(std::function<int()> createVhfConfig, std::function<int()> checkVhfRunning,
                           std::function<void()> restartVhf, std::function<void()> startVhf,
                           std::function<int()> vhfAutostart);
void link_setMonitorAsterixReload(std::function<void()> asterixReload);

// The VHF and ASTERIX steps of the monitor cycle, run before the link check. Each one
// set here replaces the built-in step (which works through MonitorCompanionOps).
using MonitorStep = std::function<void()>;
void link_setMonitorSteps(MonitorStep vhf, MonitorStep asterix);

// What the server may store, in any length: a sharing key that is one plain value in the
// configuration file (config_isPlainValue: no control character or line break, no blank
// at either end, no backslash); a station serial of the same form that does not start
// with '-' (it is passed on as a command-line value). The same rule holds for a key
// given with --setkey or written into the file.
bool link_isValidSharingKey(const std::string& key);
bool link_isValidStationSerial(const std::string& sn);
// Why a serial is refused, "" when it is not.
std::string link_stationSerialFault(const std::string& sn);

// Client type last reported by the server in AUTH_OK (initially OTHER).
int link_serverClientType();
// Status of the last ServerReply received (AUTH_OK, AUTH_ERROR, ...), -1 before the
// first; kept across reconnections so a refused key stays visible while the link is down.
int link_lastServerStatus();
// Why TLS refused the last connection attempt (None: it did not, or no TLS); kept until
// the next attempt, so the reason stays visible while the link is down.
TlsRefusal link_lastTlsRefusal();

// ---- Monitor cycle, one pass at a time -------------------------------------------------

// The monitor thread calls velmor_monitorPass about once a second with the current
// time; every 61 s (the pass after 60 counted ones) it runs the cycle: the VHF and
// ASTERIX steps, then a keep-alive when connected or a new connection attempt.
struct MonitorState {
    int64_t countFromMs = -1;  // time of the first counted pass, -1: start counting
};
struct MonitorActions {
    std::function<int()> isConnected;
    std::function<int()> ping;
    std::function<int()> reconnect;  // closes the socket and runs net_initial_com
};
MonitorActions link_defaultMonitorActions();
// Returns true when the cycle ran in this pass.
bool velmor_monitorPass(MonitorState& state, int64_t nowMs, const MonitorActions& actions);

// ---- Tests only ------------------------------------------------------------------------

// Restores the link to its start state (closes the socket, clears counters, slot, hooks).
void link_resetForTests();
// Bounds the wait for a half-sent frame to drain (default 5000 ms, the send time-out).
void link_setDrainTimeoutForTests(int ms);
// Bounds the TLS handshake (default 10000 ms).
void link_setHandshakeTimeoutForTests(int ms);
// Adopts an already connected socket as the link (closing any current one); with
// connected = 1 it also counts as authenticated (the key was accepted on it).
void link_adoptSocketForTests(int fd, int connected);
// The expected-reply slot as (status, id, arrived).
struct ExpectedReply {
    int status = 0;
    int id = 0;
    int arrived = 0;
};
ExpectedReply link_expectedReplyForTests();
void link_setExpectedReplyForTests(int status, int id);
