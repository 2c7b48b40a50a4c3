// Connection and authentication: connecting to the feed server, the sharing-key exchange
// (or asking for a new key), the server's status replies, and the connection monitor.
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <cstdlib>
#include <ctime>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "config/config.h"
#include "link/link_health.h"
#include "link/link_internal.h"
#include "link/link_tls.h"
#include "link/skyvane.pb.h"
#include "log/log.h"
#include "skyvane_build.h"
#include "util/stop.h"
#include "util/sys.h"
#include "util/tcp.h"

using namespace linkstate;

namespace {

constexpr int kReconnectDelaySec = 60;
constexpr int kLookupTimeoutMs = 10000;
constexpr int kConnectTimeoutMs = 5000;

TcpResolver nameResolver() {
    TcpResolver r;
    {
        std::lock_guard<std::mutex> hl(state().hookMutex);
        r = state().resolver;
    }
    if (!r) r = [](const std::string& host, std::string& ip) { return sys_resolveIPv4(host, ip); };
    return r;
}

const std::string& configPath() { return feeder_config().config_file; }

// 64-bit on every board: the build number does not fit a 32-bit unsigned long.
uint64_t buildNumber() { return strtoull(SKYVANE_BUILD_TEXT, nullptr, 10); }

// Timers of the wait and the monitor run on the monotonic clock: this module itself may
// set the wall clock back by hours, which must not stall them.
int64_t monoMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

LinkIdentitySource identity() {
    LinkIdentitySource id;
    {
        std::lock_guard<std::mutex> hl(state().hookMutex);
        id = state().identity;
    }
    if (!id.cpuSerial) id.cpuSerial = [] { return sys_readCpuSerial(); };
    if (!id.macAddress) id.macAddress = [] { return sys_macAddressText(false); };
    return id;
}

// The CPU serial as 16 hex digits, else the plain MAC address; nullopt when neither.
std::optional<std::string> hardwareSerial() {
    LinkIdentitySource id = identity();
    uint64_t cpu = id.cpuSerial();
    if (cpu != 0) {
        char text[32];
        snprintf(text, sizeof text, "%016llx", (unsigned long long)cpu);
        return std::string(text);
    }
    log_info("CPU Serial empty. Use MAC address instead.\n");
    std::optional<std::string> mac = id.macAddress();
    if (mac && mac->empty()) mac.reset();
    return mac;
}

int runClockCommand(const std::string& cmd) {
    ClockCommandRunner r;
    {
        std::lock_guard<std::mutex> hl(state().hookMutex);
        r = state().clockRunner;
    }
    if (r) return r(cmd);
    // The clock commands are the one thing the service holds CAP_SYS_TIME for.
    return run_cmdWait(cmd, ChildCaps::KeepAmbient);
}

void setSockOptions(int fd) {
    // A server that vanished without a reset is found in about two minutes.
    tcp_setKeepAlive(fd);
    tcp_setIoTimeouts(fd, 5);
    // A path that went dead with data in flight is found in 45 s, not when the kernel
    // gives up retransmitting a quarter of an hour later.
    link_setDeadPathTimeout(fd);
}

// Sets the connected flag only while the connection still exists, so a link dropped
// during the key exchange can never look Up without a socket.
bool markConnectedIfOpen() {
    LinkState& s = state();
    std::lock_guard<std::mutex> sl(s.sendMutex);
    if (s.sock.load() < 0) return false;
    s.connected.store(1);
    return true;
}

// Bytes that have arrived on the connection and wait unread (caller holds recvMutex).
// Inside TLS only the records already taken count; what the socket holds is ciphertext.
uint64_t unreadBytes(const LinkState& s) {
    int n = 0;
    if (s.tls || s.sock.load() < 0 || ioctl(s.sock.load(), FIONREAD, &n) != 0 || n < 0) return 0;
    return (uint64_t)n;
}

// Arms the slot for a request about to go out on the connection now open. Whatever
// arrived before this moment, read or not, was sent before the server could have seen
// the request, so it never answers it: a server cannot answer our key before it has it.
void armExpected(int status, int id, bool anyOffset = false) {
    LinkState& s = state();
    uint64_t gen, from;
    {
        std::lock_guard<std::mutex> rl(s.recvMutex);
        gen = s.generation.load();
        from = anyOffset ? 0 : s.rxOffset.load() + unreadBytes(s);
    }
    std::lock_guard<std::mutex> pl(s.replyMutex);
    s.expectedStatus = status;
    s.arrived = 0;
    s.expectedId = id > 0 ? id : 0;
    s.expectedGeneration = gen;
    s.answerFrom = from;
}

// Empties the slot: a request that timed out, was refused or lost its connection leaves
// nothing armed for a later reply to match.
void disarmExpected() {
    LinkState& s = state();
    std::lock_guard<std::mutex> rl(s.replyMutex);
    s.expectedStatus = 0;
    s.expectedId = 0;
    s.arrived = 0;
}

// The waiting part of net_waitCmd, for a slot armed before the request went out (a
// reply from a nearby server may otherwise arrive before anyone waits for it).
int waitArmed(int status) {
    static const char* tag = "net_waitCmd";
    LinkState& s = state();
    int64_t nextTick = monoMs() + 1000;
    // A request whose send failed has dropped the link: no answer can come.
    if (link_socket() == -1) {
        log_info("Not connected to Velmor Server\n");
        disarmExpected();
        return 0;
    }
    const uint64_t gen = s.generation.load();
    int ticks = 0;
    for (;;) {
        bool stop = stop_requested();
        // Read before the reply slot: the receiver delivers a reply before it sees the
        // close that follows it, so a reply sent just before closing is still taken.
        bool closed = s.closedGeneration.load() == gen;
        // A refused key or version gets no other answer: stop waiting for one. Nor does
        // a connection that is gone (a reply that could not be taken drops it).
        bool refused = s.refusedGeneration.load() == gen || s.sock.load() < 0 || s.generation.load() != gen;
        int64_t now = monoMs();
        if (now >= nextTick) {
            nextTick = now + 1000;
            ticks++;
            log_debug(tag, 3, "Timeout...%d (of %d)\n", ticks, 10);
        }
        {
            std::lock_guard<std::mutex> rl(s.replyMutex);
            if (s.arrived == 1) {
                log_debug(tag, 3, "Expected CMD has arrived!\n");
                s.expectedStatus = 0;
                s.arrived = 0;
                s.expectedId = 0;
                return status;
            }
        }
        if (closed) log_debug(tag, 3, "Server closed the connection.\n");
        if (ticks > 9 || stop || closed || refused) {
            // A closed or refused connection has said all it will.
            if (!closed && !refused) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            log_debug(tag, 3, "Expected packet did not arrived :(\n");
            disarmExpected();
            return 0;
        }
        // Woken at once by the reply, the close or the refusal; the stop flag and the
        // seconds are looked at every 100 ms.
        std::unique_lock<std::mutex> rl(s.replyMutex);
        s.replyArrived.wait_for(rl, std::chrono::milliseconds(100), [&] {
            return s.arrived == 1 || s.closedGeneration.load() == gen || s.refusedGeneration.load() == gen ||
                   s.sock.load() < 0 || s.generation.load() != gen;
        });
    }
}

std::string readKey() {
    std::string key = ini_getString(configPath(), "client", "key", std::string()).value_or("");
    std::lock_guard<std::mutex> cl(feeder_config_mutex());
    feeder_config().key = key;
    return key;
}

std::optional<std::string> readSn() {
    std::optional<std::string> sn = ini_getString(configPath(), "client", "sn", std::nullopt);
    std::lock_guard<std::mutex> cl(feeder_config_mutex());
    feeder_config().sn = sn;
    return sn;
}

// Whether a reply of this status answers the request waiting in the slot (the caller
// holds replyMutex).
bool matchesSlot(const LinkState& s, int status, const ServerReply& reply) {
    return s.expectedStatus == status && (s.expectedId == 0 || !reply.has_id() || reply.id() == s.expectedId) &&
           s.expectedGeneration == s.generation.load() && s.frameStart.load() >= s.answerFrom;
}

bool answersWaitingRequest(int status, const ServerReply& reply) {
    LinkState& s = state();
    std::lock_guard<std::mutex> rl(s.replyMutex);
    return matchesSlot(s, status, reply);
}

// A new key is taken only by a station that has none: one with a key never asked.
bool configuredKeyEmpty() {
    return ini_getString(configPath(), "client", "key", std::string()).value_or("").empty();
}

void refuseSerial(const std::string& sn) {
    log_info("Station serial number from server refused: %s.\n", link_stationSerialFault(sn).c_str());
}

const char* clientTypeLine(int t) {
    switch (t) {
        case 0: return "Client type: Raspberry Pi\n";
        case 1: return "Client type: KXGW\n";
        case 2: return "Client type: Farline\n";
        case 3: return "Client type: Farline2\n";
        case 4: return "Client type: Other\n";
        case 5: return "Client type: PC/x86\n";
        case 6: return "Client type: PC/x64\n";
        case 9: return "Client type: Farline2-NG\n";
        default: return "Client type: Unknow client type from server.\n";
    }
}

}  // namespace

namespace linkstate {

// Corrects the system clock from the server time when it is more than 5 minutes off;
// localSec is the local time the comparison uses.
void clockCorrection(uint64_t serverSec, uint64_t localSec) {
    static const char* tag = "proccess_ServerReplyPacket";
    log_debug(tag, 3, "Date/Time received: %lu\n", (unsigned long)serverSec);
    log_debug(tag, 3, "Current timestamp: %lu\n", (unsigned long)localSec);
    int32_t dif = (int32_t)(uint32_t)(localSec - serverSec);
    if (dif <= 300 && dif >= -300) return;
    log_info("Time difference from server is more than 5 minutes (Dif=%d, Server=%lu, Local=%lu). Setting new local "
             "time.\n",
             dif, (unsigned long)serverSec, (unsigned long)localSec);
    char cmd[100];
    snprintf(cmd, sizeof cmd, "date -s \"@%lu\"", (unsigned long)serverSec);
    if (runClockCommand(cmd) != 0) log_info("Could not set system time\n");
    if (runClockCommand("hwclock -uw") != 0) log_info("Could not set system time\n");
    log_info("Done setting date.\n");
}

}  // namespace linkstate

// ---- Connection ------------------------------------------------------------------------

int net_connect() {
    static const char* tag = "net_connect";
    installSigpipeHandler();
    closeLink();

    std::string host;
    int port;
    bool tlsOn;
    linktls::TlsSettings tlsSettings;
    {
        std::lock_guard<std::mutex> cl(feeder_config_mutex());
        const FeederConfig& cfg = feeder_config();
        host = cfg.a_host;
        port = cfg.a_port;
        tlsOn = cfg.tls != 0;
        tlsSettings.caFile = cfg.tls_ca;
        tlsSettings.pin = cfg.tls_pin;
    }
    std::string ip;
    // The lookup and the connect are both bounded and watch the stop flag: a server
    // (or a name server) that drops packets must not hold the monitor, or shutdown.
    struct in_addr numeric;
    int resolved = inet_pton(AF_INET, host.c_str(), &numeric) == 1
                       ? (ip = host, 0)
                       : tcp_resolveBounded(nameResolver(), host, ip, kLookupTimeoutMs);
    if (resolved != 0) {
        log_debug(tag, 2, "Could not resolve hostname....using default IP.\n");
        ip = SKYVANE_FALLBACK_IPV4;
    }
    log_debug(tag, 3, "Host %s resolved as %s\n", host.c_str(), ip.c_str());

    int fd = stop_requested() ? -1 : tcp_connectBounded(ip, port, kConnectTimeoutMs, nullptr);
    ssl_st* tls = nullptr;
    bool ok = fd >= 0;
    if (ok) setSockOptions(fd);
    // Each attempt says afresh whether TLS refused it: an unreachable server is not one.
    TlsRefusal refusal = TlsRefusal::None;
    if (ok && tlsOn) {
        // The certificate must be for the host as configured, whatever address it had.
        tls = linktls::tls_connect(fd, host, tlsSettings, state().handshakeTimeoutMs.load(), &refusal);
        ok = tls != nullptr;
    } else if (ok) {
        // The link's reads and sends work on a blocking socket with time-outs.
        int flags = fcntl(fd, F_GETFL);
        if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    state().tlsRefusal.store(int(refusal));
    if (!ok) {
        log_info("Can't connect to Velmor Server. Retry in %d seconds.\n", kReconnectDelaySec);
        log_debug(tag, 3, "Can't connect to %s on port %d\n", ip.c_str(), port);
        if (fd >= 0) close(fd);
        return 0;
    }
    // Installed only once connected, so no producer ever sends on a half-open socket.
    setLinkPeer(ip + ":" + std::to_string(port));
    installSocket(fd, tls);
    log_info("Connection established.\n");
    log_debug(tag, 3, "Connected to %s on port %d\n", ip.c_str(), port);
    return 1;
}

int net_initial_com() {
    static const char* tag = "net_initial_com";
    log_debug(tag, 7, "Starting initial protocol...\n");
    installSigpipeHandler();
    std::string key = readKey();

    // A key the file holds in a form the server would never have issued (see
    // link_isValidSharingKey) is refused like a short one.
    if ((!key.empty() && key.size() < 32) || !link_isValidSharingKey(key)) {
        log_info("Error: invalid sharing-key. Check your key and try again.\n");
        log_info("If you don't have a sharing-key, leave field 'key' empty (in skyvane.ini) and the feeder will try to "
                 "auto-generate a new sharing key.\n");
        closeLink();
        return 0;
    }
    if (!net_connect()) return 0;

    if (key.empty()) {
        log_info("Empty sharing key. We will try to create a new one for you!\n");
        if (sendKeyRequest() == 1) {
            readSn();
            std::string newKey = readKey();
            if (newKey.size() == 32) {
                // The key itself stays out of the log: it is in the configuration file.
                log_info("Your new key is %s. Please save this key for future use. You will have to know this key to "
                         "link this receiver to your account in %s. This key is also saved in configuration file "
                         "(%s)\n",
                         maskKey(newKey).c_str(), SKYVANE_WEB_SITE, configPath().c_str());
                closeLink();
                return 1;
            }
            log_info("Key received from server is invalid.\n");
            closeLink();
            return 0;
        }
        log_info("Timeout waiting for new key. Will try again in 30 seconds.\n");
        closeLink();
        return 0;
    }

    log_debug(tag, 7, "Sending sharing key to server...\n");
    if (sendKey() == 1 && markConnectedIfOpen()) {
        log_info("Connection with Kestrix server OK! Key accepted by server.\n");
        log_message(LogPriority::Info, "Feed link to %s is up.\n", linkPeer().c_str());
        std::optional<std::string> sn;
        {
            std::lock_guard<std::mutex> cl(feeder_config_mutex());
            sn = feeder_config().sn;
        }
        if (sn && sn->size() > 10) log_info("This is your station serial number: %s\n", sn->c_str());
        if (link_connected() == 1) net_sendSysInformation();
        return 1;
    }
    log_info("Could not start connection. Timeout.\n");
    // A server that took the connection and let our key go unanswered was reached: the
    // link reads as not answering, not as unreachable (a refusal keeps its own reason).
    const bool heldOpen = link_socket() != -1;
    closeLink();
    if (heldOpen) link_noteLoss(ETIMEDOUT);
    return 0;
}

int sendKey() {
    static const char* tag = "sendKey";
    if (link_socket() == -1) {
        log_debug(tag, 5, "Socket not created!\n");
        return 0;
    }
    log_debug(tag, 3, "Sending key....\n");
    std::optional<std::string> serial = hardwareSerial();
    if (!serial) {
        log_info("Could not get any type of serial for SK validation\n");
        state().refusedGeneration.store(state().generation.load());
        return 0;
    }
    if (serial->size() <= 9) {
        log_info("Invalid CPU Serial size\n");
        state().refusedGeneration.store(state().generation.load());
        return 0;
    }
    AuthFeeder auth;
    {
        std::lock_guard<std::mutex> cl(feeder_config_mutex());
        auth.set_sk(feeder_config().key);
    }
    auth.set_client_type(RPI);
    auth.set_client_version(buildNumber());
    auth.set_serial(*serial);
    armExpected(ServerReply::AUTH_OK, 2);
    net_send_message(PKT_AUTH_FEEDER, auth);
    log_debug(tag, 3, "Step 1 of sending key\n");
    int r = waitArmed(ServerReply::AUTH_OK);
    log_debug(tag, 3, "WaitCMD done!\n");
    if (r == ServerReply::AUTH_OK) {
        log_debug(tag, 7, "Got OK from server!\n");
        return 1;
    }
    log_debug(tag, 7, "Got no response from server\n");
    return 0;
}

int sendKeyRequest() {
    static const char* tag = "sendKeyRequest";
    if (link_socket() == -1) {
        log_debug(tag, 5, "Socket not created!\n");
        return 0;
    }
    log_debug(tag, 3, "Requesting new key!\n");
    std::optional<std::string> serial = hardwareSerial();
    RequestSK req;
    req.set_client_type(RPI);
    if (serial) req.set_serial(*serial);
    req.set_client_version(buildNumber());
    armExpected(ServerReply::SK_CREATE_OK, 3);
    net_send_message(PKT_REQUEST_SK, req);
    if (waitArmed(ServerReply::SK_CREATE_OK) == ServerReply::SK_CREATE_OK) {
        log_debug(tag, 3, "SK Created!\n");
        return 1;
    }
    log_debug(tag, 3, "No response from server\n");
    return 0;
}

int sendPing() {
    static const char* tag = "sendPing";
    if (link_socket() == -1) {
        log_debug(tag, 7, "Socket not created!\n");
        return 0;
    }
    PingPong ping;
    ping.set_ping_id(1);
    if (net_send_message(PKT_PING_PONG, ping) < 0) {
        log_debug(tag, 5, "Error sending ACK packet.\n");
        return -1;
    }
    return 1;
}

int net_waitCmd(int status, int id) {
    installSigpipeHandler();
    if (link_socket() == -1) {
        log_info("Not connected to Velmor Server\n");
        return 0;
    }
    armExpected(status, id);
    return waitArmed(status);
}

// ---- Server replies --------------------------------------------------------------------

void proccess_ServerReplyPacket(std::vector<uint8_t> payload) {
    static const char* tag = "proccess_ServerReplyPacket";
    LinkState& s = state();
    ServerReply reply;
    int32_t status = 0;
    if (!reply.ParsePartialFromArray(payload.data(), (int)payload.size()) ||
        !enumField(reply, ServerReply::kStatusFieldNumber, status)) {
        log_info("Invalid packet data for ServerReply type.\n");
        net_force_disconnect();
        return;
    }
    log_debug(tag, 6, "Server Reply Status received: %d\n", status);

    // A reply that stores something or touches the clock is obeyed only as the answer to
    // our own request, or on a connection whose server already accepted our key.
    const bool answers = answersWaitingRequest(status, reply);
    if (status == ServerReply::AUTH_OK) {
        if (answers) markAuthenticated();
        if (!authenticated()) {
            refuseUnauthenticated(Unasked::Reply, status);
            return;
        }
    } else if (status == ServerReply::SK_CREATE_OK && !(answers && configuredKeyEmpty())) {
        refuseUnauthenticated(Unasked::Reply, status);
        return;
    }
    s.lastReplyStatus.store(status);

    if (status == ServerReply::SK_CREATE_OK) {
        if (reply.has_sk() && reply.has_sn()) {
            // Both or neither: a key stored without its serial (or the reverse) would
            // leave the station half re-registered.
            bool keyOk = link_isValidSharingKey(reply.sk());
            bool snOk = link_isValidStationSerial(reply.sn());
            if (!keyOk)
                log_info("New sharing key from server refused: %s.\n", config_plainValueFault(reply.sk()).c_str());
            if (!snOk) refuseSerial(reply.sn());
            if (keyOk && snOk) {
                ini_setString(configPath(), "client", "key", reply.sk());
                ini_setString(configPath(), "client", "sn", reply.sn());
            }
        } else {
            log_info("Missing information from server.\n");
            net_force_disconnect();
        }
    }

    switch (status) {
        case ServerReply::AUTH_OK:
            if (reply.has_sn() && reply.sn().size() > 10) {
                if (link_isValidStationSerial(reply.sn())) {
                    ini_setString(configPath(), "client", "sn", reply.sn());
                    readSn();
                } else {
                    refuseSerial(reply.sn());
                }
            }
            {
                int32_t ct = 0;
                if (enumField(reply, ServerReply::kClientTypeFieldNumber, ct)) {
                    s.serverClientType.store(ct);
                    log_info("%s", clientTypeLine(ct));
                }
            }
            {
                int ct = s.serverClientType.load();
                if ((ct == 1 || ct == 2 || ct == 3) && reply.has_time())
                    clockCorrection(reply.time(), (uint64_t)time(nullptr));
            }
            break;
        case ServerReply::AUTH_ERROR:
            s.refusedGeneration.store(s.generation.load());
            if (reply.has_error_text())
                log_info("Error authenticating Sharing-Key: %s\n", log_escape(reply.error_text()).c_str());
            else
                log_info("Error authenticating Sharing-Key\n");
            net_force_disconnect();
            break;
        case ServerReply::AUTH_CLIENT_MIN_VERSION_ERROR:
            s.refusedGeneration.store(s.generation.load());
            if (reply.has_error_text())
                log_info("Invalid client version: %s\n", log_escape(reply.error_text()).c_str());
            else
                log_info("Invalid client version\n");
            net_force_disconnect();
            break;
        case ServerReply::SK_CREATE_ERROR:
            if (reply.has_error_text())
                log_info("Error creating new Sharing-Key: %s\n", log_escape(reply.error_text()).c_str());
            else
                log_info("Error creating new Sharing-Key\n");
            net_force_disconnect();
            break;
        default:
            break;
    }

    // The waiting request is woken only now, once the reply's serial, client type and
    // clock are in place, so it never reads them half done.
    std::lock_guard<std::mutex> rl(s.replyMutex);
    if (matchesSlot(s, status, reply)) s.arrived = 1;
    s.replyArrived.notify_all();
}

int link_lastServerStatus() { return state().lastReplyStatus.load(); }

TlsRefusal link_lastTlsRefusal() { return TlsRefusal(state().tlsRefusal.load()); }

int link_serverClientType() { return state().serverClientType.load(); }

// ---- Monitor ---------------------------------------------------------------------------

MonitorActions link_defaultMonitorActions() {
    MonitorActions a;
    a.isConnected = [] { return link_connected(); };
    a.ping = [] { return sendPing(); };
    a.reconnect = [] {
        closeLink();
        return net_initial_com();
    };
    return a;
}

namespace {

// A requested rewrite of the airband configuration, then the streamer's autostart.
void monitorVhfStep(const MonitorCompanionOps& ops) {
    static const char* tag = "velmor_monitorConnection";
    if (ops.createVhfConfig && ini_getBool(configPath(), "vhf", "force_create", 0) == 1) {
        log_debug(tag, 1, "VHF Configuration file creating requested. doing.....");
        if (ops.createVhfConfig() == 1) {
            log_debug(tag, 1, "done!\n");
            if (ops.checkVhfRunning && ops.checkVhfRunning() == 1 && ops.restartVhf) ops.restartVhf();
        } else {
            log_debug(tag, 1, "error creating vhf configuration.\n");
        }
        ini_setString(configPath(), "vhf", "force_create", "false");
    }
    if (ops.vhfAutostart && ops.checkVhfRunning && ops.startVhf && ops.vhfAutostart() == 1 &&
        ops.checkVhfRunning() != 1)
        ops.startVhf();
}

// A requested reload of the ASTERIX settings.
void monitorAsterixStep(const MonitorCompanionOps& ops) {
    static const char* tag = "velmor_monitorConnection";
    if (!ops.asterixReload || ini_getBool(configPath(), "asterix", "force_reload", 0) != 1) return;
    log_debug(tag, 1, "ASTERIX Reload requested. doing.....");
    ops.asterixReload();
    ini_setString(configPath(), "asterix", "force_reload", "false");
    log_debug(tag, 1, "Reload done!\n");
}

}  // namespace

bool velmor_monitorPass(MonitorState& st, int64_t nowMs, const MonitorActions& actions) {
    static const char* tag = "velmor_monitorConnection";
    // A clock that went back starts the count again instead of silencing the monitor
    // until it catches up.
    if (st.countFromMs < 0 || nowMs < st.countFromMs) {
        st.countFromMs = nowMs;
        return false;
    }
    if (nowMs - st.countFromMs < 60000) return false;

    MonitorStep vhf, asterix;
    MonitorCompanionOps ops;
    {
        std::lock_guard<std::mutex> hl(state().hookMutex);
        vhf = state().vhfStep;
        asterix = state().asterixStep;
        ops = state().companions;
    }
    if (vhf)
        vhf();
    else
        monitorVhfStep(ops);
    if (asterix)
        asterix();
    else
        monitorAsterixStep(ops);

    if (actions.isConnected() == 1) {
        log_debug(tag, 5, "[MONITOR4] Connection OK. Sending Ping...\n");
        actions.ping();
    } else {
        log_debug(tag, 5, "[MONITOR1] Connection not initialized. Trying init protocol.\n");
        actions.reconnect();
    }
    st.countFromMs = -1;
    return true;
}

void velmor_monitorConnection() {
    installSigpipeHandler();
    if (stop_sleep(std::chrono::seconds(1))) {
        net_initial_com();
        MonitorState st;
        MonitorActions actions = link_defaultMonitorActions();
        while (stop_sleep(std::chrono::seconds(1))) {
            velmor_monitorPass(st, monoMs(), actions);
            link_healthPass(monoMs(), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::system_clock::now().time_since_epoch())
                                                 .count());
        }
    }
    log_debug("velmor_monitorConnection", 1, "Exited thread_monitorConnection Successfull!\n");
}

// ---- Hooks and tests -------------------------------------------------------------------

void link_setClockCommandRunner(ClockCommandRunner runner) {
    std::lock_guard<std::mutex> hl(state().hookMutex);
    state().clockRunner = std::move(runner);
}

void link_setNameResolver(TcpResolver resolver) {
    std::lock_guard<std::mutex> hl(state().hookMutex);
    state().resolver = std::move(resolver);
}

void link_setIdentitySource(LinkIdentitySource source) {
    std::lock_guard<std::mutex> hl(state().hookMutex);
    state().identity = std::move(source);
}

void link_setMonitorCompanions(MonitorCompanionOps ops) {
    std::lock_guard<std::mutex> hl(state().hookMutex);
    state().companions = std::move(ops);
}

void link_setMonitorVhfOps(std::function<int()> createVhfConfig, std::function<int()> checkVhfRunning,
                           std::function<void()> restartVhf, std::function<void()> startVhf,
                           std::function<int()> vhfAutostart) {
    std::lock_guard<std::mutex> hl(state().hookMutex);
    MonitorCompanionOps& c = state().companions;
    c.createVhfConfig = std::move(createVhfConfig);
    c.checkVhfRunning = std::move(checkVhfRunning);
    c.restartVhf = std::move(restartVhf);
    c.startVhf = std::move(startVhf);
    c.vhfAutostart = std::move(vhfAutostart);
}

void link_setMonitorAsterixReload(std::function<void()> asterixReload) {
    std::lock_guard<std::mutex> hl(state().hookMutex);
    state().companions.asterixReload = std::move(asterixReload);
}

void link_setMonitorSteps(MonitorStep vhf, MonitorStep asterix) {
    std::lock_guard<std::mutex> hl(state().hookMutex);
    state().vhfStep = std::move(vhf);
    state().asterixStep = std::move(asterix);
}

ExpectedReply link_expectedReplyForTests() {
    LinkState& s = state();
    std::lock_guard<std::mutex> rl(s.replyMutex);
    return ExpectedReply{s.expectedStatus, s.expectedId, s.arrived};
}

void link_setExpectedReplyForTests(int status, int id) { armExpected(status, id, true); }

void link_resetForTests() {
    LinkState& s = state();
    closeLink();
    s.bytesSent.store(0);
    s.bytesReceived.store(0);
    {
        std::lock_guard<std::mutex> tl(s.trafficMutex);
        s.packetsTotal = 0;
        s.packetsPeriod = 0;
    }
    {
        std::lock_guard<std::mutex> rl(s.replyMutex);
        s.expectedStatus = 0;
        s.expectedId = 0;
        s.arrived = 0;
    }
    s.serverClientType.store(OTHER);
    s.lastReplyStatus.store(-1);
    s.tlsRefusal.store(0);
    s.authGeneration.store(-1);
    s.unaskedCommandLogged.store(-1);
    s.unaskedReplyLogged.store(-1);
    s.drainTimeoutMs.store(5000);
    s.handshakeTimeoutMs.store(10000);
    std::lock_guard<std::mutex> hl(s.hookMutex);
    s.controlHandler = nullptr;
    s.clockRunner = nullptr;
    s.identity = LinkIdentitySource{};
    s.resolver = nullptr;
    s.vhfStep = nullptr;
    s.asterixStep = nullptr;
    s.companions = MonitorCompanionOps{};
}
