#include "outputs/kxln.h"

#include <arpa/inet.h>
#include <glib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "config/config.h"
#include "log/log.h"
#include "skyvane_build.h"
#include "util/admit.h"
#include "util/stop.h"
#include "util/tcp.h"

namespace {

constexpr const char* kTagWait = "kxln_threadWaitNewKXLN";
constexpr const char* kTagHandler = "kxln_threadhandlerKXLNData";
constexpr const char* kTagSend = "kxln_threadSendDataKXLN";
constexpr const char* kTagPacket = "kxln_sendKXLNPacket";

struct Slot {
    bool active = false;
    bool greeted = false;  // the greeting went out: sentences may follow
    int sock = -1;
    in_addr_t peer = 0;
    std::thread handler;  // touched by the acceptor thread only
};

struct KxlnState {
    std::mutex slotMutex;  // active, greeted and sock of every slot
    Slot slots[kKxlnSlots];
    std::atomic<int> budgetMs{1000};
    std::atomic<int> listeningPort{0};
    uint64_t noSlotLoggedMs = 0;  // acceptor thread only
    std::mutex settingsMutex;
    bool testSettings = false;
    int testPort = 0;
    std::string testKey;
};

// The static is built on first use, which C++ makes safe when several threads call at once.
KxlnState& ks() {
    static KxlnState s;
    return s;
}

struct Settings {
    int port = 0;
    std::string key;
    bool loopbackOnly = false;  // kxln_closed: the channel is for this machine only
    ClientLimits limits;
};

Settings settings() {
    KxlnState& s = ks();
    {
        std::lock_guard<std::mutex> l(s.settingsMutex);
        if (s.testSettings) return {s.testPort, s.testKey, true, {unsigned(kKxlnSlots), unsigned(kKxlnSlots)}};
    }
    std::lock_guard<std::mutex> l(feeder_config_mutex());
    const FeederConfig& c = feeder_config();
    ClientLimits limits{std::min(unsigned(kKxlnSlots), unsigned(c.max_clients)), unsigned(c.max_clients_per_address)};
    return {c.kxln_port, c.xorkey, c.kxln_closed != 0, limits};
}

uint64_t monoMs() {
    using namespace std::chrono;
    return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

using Clock = std::chrono::steady_clock;

// Writes all of data before the deadline without ever blocking past it. False on a
// time-out or a send error (the peer went away).
bool sendBounded(int sock, const std::string& data, Clock::time_point deadline) {
    size_t done = 0;
    while (done < data.size()) {
        // The client socket itself is blocking, so MSG_DONTWAIT is what lets the deadline rule.
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // could end the process.
        ssize_t n = send(sock, data.data() + done, data.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        // Reached only when the socket takes no more data, so the deadline is not checked while
        // bytes still flow. A false result can leave part of data already sent, and the stream may
        // then end inside a sentence.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        struct pollfd p {sock, POLLOUT, 0};
        if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return false;
    }
    return true;
}

void setClientOptions(int fd) {
    tcp_setKeepAlive(fd, 120, 15, 20);
    tcp_setIoTimeouts(fd, 5);
}

// The size is passed explicitly because scrambled text may contain zero bytes. GLib allocates the
// result, so it is copied and then freed with g_free.
std::string base64(const std::string& bytes) {
    gchar* b = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string out(b ? b : "");
    g_free(b);
    return out;
}

// Gives a new client a slot and its handler; closes it at once when all are taken.
void acceptClient(int fd, const sockaddr_in& peer, const ClientLimits& limits) {
    KxlnState& s = ks();
    int slot = -1;
    std::thread previous;
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    AdmitResult verdict;
    {
        std::lock_guard<std::mutex> l(s.slotMutex);
        unsigned all = 0, fromPeer = 0;
        for (int i = 0; i < kKxlnSlots; ++i) {
            if (!s.slots[i].active) {
                if (slot < 0) slot = i;
                continue;
            }
            ++all;
            if (s.slots[i].peer == peer.sin_addr.s_addr) ++fromPeer;
        }
        verdict = slot < 0 ? AdmitResult::ServiceFull : admit_check(fd, all, fromPeer, limits);
        if (verdict != AdmitResult::Admitted) slot = -1;
        if (slot >= 0) {
            s.slots[slot].peer = peer.sin_addr.s_addr;
            s.slots[slot].active = true;
            s.slots[slot].greeted = false;
            s.slots[slot].sock = fd;
            previous = std::move(s.slots[slot].handler);
        }
    }
    if (slot < 0) {
        // Holding it open unserved would only leave the display waiting for nothing.
        // Under a flood this line comes at most once a minute, as the count's does.
        close(fd);
        const uint64_t now = monoMs();
        if (verdict == AdmitResult::ServiceFull && (s.noSlotLoggedMs == 0 || now - s.noSlotLoggedMs >= 60000)) {
            log_info("No more slot for kxln connection.\n");
            s.noSlotLoggedMs = now;
        }
        admit_countRefusal("kxln", verdict, ip, limits, now);
        return;
    }
    // The previous client's handler released this slot as its last step.
    if (previous.joinable()) previous.join();
    log_info("[Slot %d] New KXLN connection from IP %s, remote port %d, socket: %d\n", slot, ip,
             ntohs(peer.sin_port), fd);
    setClientOptions(fd);
    try {
        s.slots[slot].handler = std::thread(kxln_threadhandlerKXLNData, fd);
    } catch (const std::system_error&) {
        log_console(LogPriority::Err, "could not create [kxln] thread: %s\n", strerror(EAGAIN));
        std::lock_guard<std::mutex> l(s.slotMutex);
        close(fd);
        s.slots[slot] = Slot{};
    }
}

}  // namespace

// The key repeats over the text: with key "AB", the bytes of "abc" are combined with A, B and A.
// Applying the same key again restores the text, and the length never changes.
std::string kxln_xorText(const std::string& text, const std::string& key) {
    std::string out = text;
    if (key.empty()) return out;
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ key[i % key.size()]);
    return out;
}

std::string kxln_sentence(const FlightItem& it, time_t when) {
    // The airborne flag is not in this list, so an item with nothing but that flag gives an empty
    // string. Callers take the empty string as nothing to send.
    const bool anything = it.has_addr || it.has_callsign || it.has_altitude || it.has_gnd_speed || it.has_heading ||
                          it.has_vert_rate || it.has_position || it.has_ias || it.has_squawk;
    if (!anything) return {};
    char timeText[32] = "";
    struct tm t;
    // The stamp is local time as fourteen digits, so it depends on the time zone of the host.
    localtime_r(&when, &t);
    strftime(timeText, sizeof timeText, "%Y%m%d%H%M%S", &t);
    char callsign[9] = "";
    // At most eight characters are copied, and the source need not be terminated. The ninth byte
    // stays zero and ends the string.
    if (it.has_callsign) memcpy(callsign, it.callsign, strnlen(it.callsign, 8));
    char alt[21] = "", gs[11] = "", hdg[11] = "", vr[11] = "", lat[31] = "", lon[31] = "", ias[11] = "",
         sq[11] = "", air[2] = "";
    if (it.has_altitude) snprintf(alt, sizeof alt, "%d", it.altitude);
    // Speed, heading, vertical rate and IAS go out multiplied by ten, so a ground speed of 450 is
    // written as 4500. Altitude is written unscaled.
    if (it.has_gnd_speed) snprintf(gs, sizeof gs, "%d", it.gnd_speed * 10);
    if (it.has_heading) snprintf(hdg, sizeof hdg, "%d", it.heading * 10);
    if (it.has_vert_rate) snprintf(vr, sizeof vr, "%d", it.vert_rate * 10);
    if (it.has_position) {
        snprintf(lat, sizeof lat, "%.13f", it.latitude);
        snprintf(lon, sizeof lon, "%.13f", it.longitude);
    }
    if (it.has_ias) snprintf(ias, sizeof ias, "%d", it.ias * 10);
    // The squawk's hex digits are its code digits: a value of 0x0021 is written as 0021.
    if (it.has_squawk) snprintf(sq, sizeof sq, "%04x", static_cast<unsigned>(it.squawk));
    if (it.has_airborne) air[0] = it.airborne ? '1' : '0';
    char buf[4096];
    // A missing value leaves its field empty but keeps its comma, so each field stays at a fixed
    // position. The doubled commas are fields that are always empty.
    snprintf(buf, sizeof buf, "$PTA,%06X,%s,%-s,%s,%s,%s,%s,,%s,%s,%s,%s,,%s,,", static_cast<unsigned>(it.addr),
             timeText, callsign, alt, gs, hdg, vr, lat, lon, ias, sq, air);
    return buf;
}

std::string kxln_greeting() { return std::string("$VER,") + SKYVANE_BUILD_TEXT; }

// Neither character of the "~*" ending occurs in base64, so a receiver can split the stream on it.
// The key starts afresh with each sentence, so each can be decoded alone. A 20-byte text becomes
// 28 base64 characters plus 2, 30 bytes in all.
std::string kxln_wireForm(const std::string& text, const std::string& key) {
    return base64(kxln_xorText(text, key)) + "~*";
}

// Only the fields are reset: no socket is closed and no handler joined. Call it while no acceptor
// or handler is running.
void kxln_initSlots() {
    KxlnState& s = ks();
    std::lock_guard<std::mutex> l(s.slotMutex);
    for (Slot& slot : s.slots) {
        slot.active = false;
        slot.greeted = false;
        slot.sock = -1;
    }
}

int kxln_sendKXLNPacket(int sock, const FlightItem& item) {
    const std::string text = kxln_sentence(item, time(nullptr));
    if (text.empty()) return 1;
    const std::string wire = kxln_wireForm(text, settings().key);
    sendBounded(sock, wire, Clock::now() + std::chrono::milliseconds(ks().budgetMs.load()));
    // The last two bytes are the "~*" ending, which is left out of the log.
    log_debug(kTagPacket, 2, "Sent: %.*s\n", static_cast<int>(wire.size() - 2), wire.c_str());
    return 1;
}

// Returns how many clients took the whole batch, 0 when there was nothing to send or nobody to
// send to.
int kxln_sendBatch(const std::forward_list<FlightItem>& items, uint64_t nowMs, time_t when) {
    KxlnState& s = ks();
    // kxln_greetedClients takes slotMutex itself, so it has to be called before this function
    // locks that mutex.
    if (items.empty() || kxln_greetedClients() == 0) return 0;  // unsent items are simply freed
    const std::string key = settings().key;
    // The sentences are the same for every client: build the batch once.
    std::string batch;
    for (const FlightItem& it : items) {
        // The first test keeps the unsigned subtraction from wrapping when an item's time lies
        // ahead of nowMs. An age of exactly 60000 ms passes quietly, 60001 logs the warning, and
        // the late item is still sent.
        if (nowMs > it.timestamp && nowMs - it.timestamp > 60000)
            log_info("Warning: KXLN item %06X is late: now %" PRIu64 ", item time %" PRIu64 "\n",
                     static_cast<unsigned>(it.addr), nowMs, it.timestamp);
        const std::string text = kxln_sentence(it, when);
        if (text.empty()) continue;
        const std::string wire = kxln_wireForm(text, key);
        log_debug(kTagPacket, 2, "Sent: %.*s\n", static_cast<int>(wire.size() - 2), wire.c_str());
        batch += wire;
    }
    if (batch.empty()) return 0;
    int served = 0;
    // Under the slot lock, so no handler closes a socket (and the number is reused)
    // while it is written to. Each client gets a bounded share of time: one that cannot
    // keep up is dropped rather than holding the others back.
    std::lock_guard<std::mutex> l(s.slotMutex);
    for (int i = 0; i < kKxlnSlots; ++i) {
        Slot& slot = s.slots[i];
        if (!slot.active || !slot.greeted) continue;
        // The deadline starts anew for each client, so slow clients add up: at 1000 ms each, three
        // of them can hold the slot lock for about 3 s, and accepting or releasing a slot waits
        // that long.
        const auto deadline = Clock::now() + std::chrono::milliseconds(s.budgetMs.load());
        if (sendBounded(slot.sock, batch, deadline)) {
            ++served;
            continue;
        }
        log_info("KXLN at slot %d does not keep up with the sentences: dropped.\n", i);
        // Clearing greeted makes later batches skip this client, whose stream may now end
        // mid-sentence. The slot stays active until its handler has closed the socket, so it
        // cannot be given away early.
        slot.greeted = false;
        // The handler sees the end of the stream and releases the slot.
        shutdown(slot.sock, SHUT_RDWR);
    }
    return served;
}

void kxln_threadWaitNewKXLN() {
    KxlnState& s = ks();
    const Settings cfg = settings();
    if (cfg.key.empty()) log_info("KXLN: the xorkey setting is empty, sentences are sent unscrambled.\n");
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (ls < 0) {
        log_consoleOut(LogPriority::Err, "Could not create socket");
    }
    int one = 1;
    if (ls >= 0) setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(cfg.loopbackOnly ? INADDR_LOOPBACK : INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(cfg.port));
    if (ls < 0 || bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || listen(ls, 10) < 0) {
        log_info("Bind failed on KXLN channel. Port: %d\n", cfg.port);
        if (ls >= 0) close(ls);
        return;
    }
    log_debug(kTagWait, 2, "Socket is in non-blocking mode!\n");
    log_info("Socket for KXLN created. Waiting for connections on port %d\n", cfg.port);
    s.listeningPort.store(cfg.port);
    admit_registerService("kxln");

    while (!stop_requested()) {
        // A short wait, so the stop flag ends the thread within a fraction of a second.
        struct pollfd p {ls, POLLIN, 0};
        int rc = poll(&p, 1, 200);
        if (rc < 0) {
            if (errno != EINTR) {
                log_info("Unknow error while waiting for connection...\n");
                stop_sleep(std::chrono::milliseconds(200));
            }
            continue;
        }
        if (rc == 0) continue;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        // The client socket stays blocking (accept4 without SOCK_NONBLOCK).
        int fd = accept4(ls, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) continue;
        log_info("TCP Client (KXLN) requesting to connect...\n");
        acceptClient(fd, peer, cfg.limits);
    }
    close(ls);
    s.listeningPort.store(0);
    // The handlers end on the stop flag too; collect them so none outlives the process.
    for (Slot& slot : s.slots)
        if (slot.handler.joinable()) slot.handler.join();
    log_debug(kTagWait, 1, "Exited WaitNewKXLN Successfull!\n");
}

// Runs for the life of one client. It sends only the greeting; the sentences are written by the
// sender thread through the slot.
void kxln_threadhandlerKXLNData(int sock) {
    KxlnState& s = ks();
    log_debug(kTagHandler, 2, "Sock no data handler: %d\n", sock);
    int slot = -1;
    {
        std::lock_guard<std::mutex> l(s.slotMutex);
        for (int i = 0; i < kKxlnSlots; ++i)
            if (s.slots[i].active && s.slots[i].sock == sock) slot = i;
    }
    if (slot < 0) {
        log_info("[kxln_handle] Invalid slot for this kxln (%d)\n", -1);
        return;
    }
    log_debug(kTagHandler, 5, "Slot for this kxln connection is: %d\n", slot);

    const std::string wire = kxln_wireForm(kxln_greeting(), settings().key);
    log_debug(kTagHandler, 2, "Base64: %.*s\n", static_cast<int>(wire.size() - 2), wire.c_str());
    const bool greeted = sendBounded(sock, wire, Clock::now() + std::chrono::seconds(5));
    // The flag is set only after the greeting has gone out whole, so no sentence can come before
    // it or land inside it. If the greeting fails, the loop below is skipped and the slot is
    // released at once.
    if (greeted) {
        std::lock_guard<std::mutex> l(s.slotMutex);
        s.slots[slot].greeted = true;
    }

    char buf[4096];
    while (greeted && !stop_requested()) {
        struct pollfd p {sock, POLLIN, 0};
        // The 100 ms limit is how soon a quiet client's handler notices the stop flag.
        int rc = poll(&p, 1, 100);
        if (rc < 0 && errno != EINTR) break;
        if (rc <= 0) continue;
        // What the client sends is read and thrown away. Left unread, it would make poll return at
        // once each time and hide the end of the stream behind it.
        ssize_t n = recv(sock, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) break;  // the peer closed (or the sender dropped it)
        // A reset ends the client just as a close does; only "no data yet" goes on.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
    }

    log_debug(kTagHandler, 3, "KXLN [%d] disconnected. Cleaning lists...\n", sock);
    {
        // The close shares the lock with the sender's writes. Otherwise the system could reuse the
        // descriptor number for a new connection while a batch was still going to it.
        std::lock_guard<std::mutex> l(s.slotMutex);
        close(sock);
        s.slots[slot].sock = -1;
        s.slots[slot].greeted = false;
        s.slots[slot].active = false;
    }
    log_info("KXLN at slot %d disconnected.\n", slot);
}

void kxln_threadSendDataKXLN() {
    // From now on the selector's KXLN copies are kept for this thread.
    kxln_setConsumerPresent(true);
    while (!stop_requested()) {
        // Takes all that is queued, whether or not a client is connected, so a new client gets no
        // backlog from before its greeting.
        const std::forward_list<FlightItem> items = flightQueue_take(kxln_queue());
        using namespace std::chrono;
        const uint64_t nowMs =
            static_cast<uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
        kxln_sendBatch(items, nowMs, time(nullptr));
        stop_sleep(std::chrono::seconds(1));
    }
    // The consumer flag is dropped before the last take. In the other order, copies queued between
    // the two steps would stay behind with nobody to collect them.
    kxln_setConsumerPresent(false);
    flightQueue_take(kxln_queue());
    log_debug(kTagSend, 1, "Exited SendDataKXLN Successfull!\n");
}

// Counts taken slots, including clients whose greeting is still on its way or which were dropped
// but not yet released.
int kxln_activeClients() {
    KxlnState& s = ks();
    std::lock_guard<std::mutex> l(s.slotMutex);
    int n = 0;
    for (const Slot& slot : s.slots) n += slot.active;
    return n;
}

// Counts the clients a batch would go to now. The number can change as soon as the lock is
// released, so kxln_sendBatch checks each slot again.
int kxln_greetedClients() {
    KxlnState& s = ks();
    std::lock_guard<std::mutex> l(s.slotMutex);
    int n = 0;
    for (const Slot& slot : s.slots) n += slot.active && slot.greeted;
    return n;
}

// Gives 0 before the listener is up and again once the acceptor has closed it.
int kxln_listeningPort() { return ks().listeningPort.load(); }

void kxln_setClientBudgetForTests(int ms) { ks().budgetMs.store(ms); }

// From this call on, settings() returns these values and no longer reads the configuration.
void kxln_setSettingsForTests(int port, const std::string& key) {
    std::lock_guard<std::mutex> l(ks().settingsMutex);
    ks().testSettings = true;
    ks().testPort = port;
    ks().testKey = key;
}
