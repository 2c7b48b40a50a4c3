#include "web/web_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include <jansson.h>

#include "config/config.h"
#include "log/log.h"
#include "state/json_state.h"
#include "util/station_hints.h"
#include "util/admit.h"
#include "web/assets.h"
#include "web/web_encoding.h"
#include "web/web_metrics.h"
#include "web/web_state.h"

namespace {

// An answer that has gone out is followed by a short drain of what the client still
// sends (a refused body), so closing does not reset the connection under the answer.
constexpr uint64_t kDrainMs = 2000;
// A client that does not take its answer in this long is closed.
constexpr uint64_t kSendTimeoutMs = 30000;
constexpr size_t kReadChunk = 16 * 1024;

// No request is taken after a connection's lifetime (tests shorten it).
std::atomic<uint64_t> g_lifetimeMs{kWebConnectionLifetimeMs};

// Wall clock rather than steady clock, because web_collectMetrics subtracts the start time of the
// status file from it.
int64_t wallMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

uint64_t monoMs() {
    using namespace std::chrono;
    return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

const char* kJson = "application/json; charset=utf-8";

const WebAsset* findAsset(const std::string& url) {
    std::string path = url == "/" ? "/index.html" : url;
    for (const WebAsset& a : web_pageAssets())
        if (path == a.path) return &a;
    return nullptr;
}

const char* reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
    }
}

WebAnswer render(const WebResponse& r, bool withBody, bool cacheable, bool close) {
    WebAnswer a;
    a.close = close;
    std::string& o = a.bytes;
    o.reserve(r.body.size() + 320);
    o += "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
    o += "Content-Type: " + r.type + "\r\n";
    o += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    o += "X-Content-Type-Options: nosniff\r\n";
    o += cacheable ? "Cache-Control: max-age=300\r\n" : "Cache-Control: no-store\r\n";
    o += "Content-Security-Policy: default-src 'self'; img-src 'self' data:; frame-ancestors 'none'\r\n";
    if (r.status == 405) o += "Allow: GET, HEAD\r\n";
    if (close) o += "Connection: close\r\n";
    o += "\r\n";
    if (withBody) o += r.body;
    return a;
}

WebAnswer refuse(int status, const char* text) { return render(WebResponse{status, "text/plain", text}, true, false, true); }

std::string headerValue(const std::vector<std::string>& lines, const char* name);

// A 200 answer with its validator, gzipped for a client that takes it, or a bodiless
// 304 when the client already holds this version. The page's files may be kept for
// five minutes; everything else is the station now, so a browser asks again each time
// (and gets a 304 for a history or coverage that has not changed).
WebAnswer renderEncoded(const WebResponse& r, const std::string& path, bool withBody, bool close,
                        const std::vector<std::string>& headerLines) {
    if (r.status != 200) return render(r, withBody, false, close);
    const bool gzip = web_acceptsGzip(headerValue(headerLines, "Accept-Encoding"));
    std::shared_ptr<const WebEncodedBody> e = web_encodingCache().get(path, r.body, gzip);
    const bool zipped = gzip && e->gzipped;
    // The gzip form is another representation and gets a tag of its own.
    const std::string etag = zipped ? e->etag.substr(0, e->etag.size() - 1) + "-gz\"" : e->etag;
    const bool fresh = web_etagMatches(headerValue(headerLines, "If-None-Match"), etag);
    const std::string& body = zipped ? *e->gzipped : e->body;
    WebAnswer a;
    a.close = close;
    std::string& o = a.bytes;
    o.reserve((fresh || !withBody ? 0 : body.size()) + 400);
    o += fresh ? "HTTP/1.1 304 Not Modified\r\n" : "HTTP/1.1 200 OK\r\n";
    if (!fresh) {
        o += "Content-Type: " + r.type + "\r\n";
        o += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        if (zipped) o += "Content-Encoding: gzip\r\n";
    }
    o += "ETag: " + etag + "\r\n";
    o += "Vary: Accept-Encoding\r\n";
    o += "X-Content-Type-Options: nosniff\r\n";
    o += findAsset(path) ? "Cache-Control: max-age=300\r\n" : "Cache-Control: no-cache\r\n";
    o += "Content-Security-Policy: default-src 'self'; img-src 'self' data:; frame-ancestors 'none'\r\n";
    if (close) o += "Connection: close\r\n";
    o += "\r\n";
    if (withBody && !fresh) o += body;
    return a;
}

bool isTokenChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || strchr("!#$%&'*+-.^_`|~", c);
}

bool equalsNoCase(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

std::string trimmed(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// The value of the first header of that name ("" when there is none).
std::string headerValue(const std::vector<std::string>& lines, const char* name) {
    for (size_t i = 1; i < lines.size(); ++i) {
        size_t colon = lines[i].find(':');
        if (colon != std::string::npos && strncasecmp(lines[i].c_str(), name, colon) == 0 && name[colon] == '\0')
            return trimmed(lines[i].substr(colon + 1));
    }
    return "";
}

// One connection of the server thread.
struct Conn {
    enum State { Reading, Writing, Draining } state = Reading;
    int fd = -1;
    std::string peer;
    std::string in;
    std::string out;
    size_t outOff = 0;
    bool closeAfter = false;
    uint64_t deadline = 0;  // monotonic ms: the whole request, the send, or the drain
    uint64_t opened = 0;    // monotonic ms: accepted
    uint64_t waitingSince = 0;  // monotonic ms: since when it owes a whole request (Reading)
};

// Every deadline ends within the lifetime and one more send time-out, whatever the
// client does.
void setDeadline(Conn& c, uint64_t at) {
    c.deadline = std::min(at, c.opened + g_lifetimeMs.load() + kSendTimeoutMs);
}

// An answer that ends its connection, although the request would have kept it.
void closeAfterAnswer(WebAnswer& a) {
    if (a.close) return;
    size_t headEnd = a.bytes.find("\r\n\r\n");
    if (headEnd != std::string::npos) a.bytes.insert(headEnd + 2, "Connection: close\r\n");
    a.close = true;
}

void stopLocked(struct Server& sv);

struct Server {
    std::mutex mu;  // listenFd, wake and thread between web_start and web_stop
    int listenFd = -1;
    int wake[2] = {-1, -1};
    std::thread thread;
    // exit() on a start-up failure runs this while the thread still serves.
    ~Server() { stopLocked(*this); }
};

void stopLocked(Server& sv) {
    if (sv.listenFd < 0) return;
    char b = 1;
    if (write(sv.wake[1], &b, 1) < 0) {
        // A full pipe already wakes the thread.
    }
    if (sv.thread.joinable()) sv.thread.join();
    ::close(sv.listenFd);
    ::close(sv.wake[0]);
    ::close(sv.wake[1]);
    sv.listenFd = -1;
    sv.wake[0] = sv.wake[1] = -1;
}

Server& server() {
    static Server s;
    return s;
}

void closeConn(Conn& c) {
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
}

// Sends what the socket takes; false when the connection is done with (failed, or
// answered and not to be kept).
bool pump(Conn& c, uint64_t now);

// Takes every complete request in c.in, one at a time, as answers go out.
void startAnswer(Conn& c, uint64_t now) {
    size_t end = web_requestHeadEnd(c.in);
    // The limit holds for the head however the bytes came in: a head that is whole but
    // too long is refused like one that has not ended within it.
    if (end > kWebMaxRequestHead || (end == 0 && c.in.size() > kWebMaxRequestHead)) {
        WebAnswer a = refuse(431, "request head too large\n");
        c.out = std::move(a.bytes);
        c.in.clear();
        c.closeAfter = true;
    } else if (end == 0) {
        return;
    } else {
        WebAnswer a = web_answer(c.in.substr(0, end));
        c.in.erase(0, end);
        // A connection past its lifetime gets this answer and is closed.
        if (now >= c.opened + g_lifetimeMs.load()) closeAfterAnswer(a);
        c.out = std::move(a.bytes);
        c.closeAfter = a.close;
    }
    c.outOff = 0;
    c.state = Conn::Writing;
    setDeadline(c, now + kSendTimeoutMs);
}

bool pump(Conn& c, uint64_t now) {
    while (c.outOff < c.out.size()) {
        ssize_t n = send(c.fd, c.out.data() + c.outOff, c.out.size() - c.outOff, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c.outOff += size_t(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
    std::string().swap(c.out);
    c.outOff = 0;
    if (c.closeAfter) {
        shutdown(c.fd, SHUT_WR);
        c.state = Conn::Draining;
        c.in.clear();
        setDeadline(c, now + kDrainMs);
        return true;
    }
    // Kept alive: the next request has its own 10 s.
    c.state = Conn::Reading;
    c.waitingSince = now;
    setDeadline(c, now + kWebRequestTimeoutMs);
    startAnswer(c, now);
    return c.state == Conn::Reading || pump(c, now);
}

// Reads what is there; false when the peer closed or the read failed.
bool readSome(Conn& c, uint64_t now) {
    char buf[kReadChunk];
    for (;;) {
        ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) return false;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        if (c.state == Conn::Draining) continue;
        c.in.append(buf, size_t(n));
        if (c.state == Conn::Reading) {
            startAnswer(c, now);
            if (c.state == Conn::Writing) return pump(c, now);
        }
        // Bytes beyond a head the server is still answering wait in the socket.
        if (c.in.size() > kWebMaxRequestHead) return true;
    }
}

// Connections closed to make room, and what the last log line reported.
struct Evictions {
    uint64_t total = 0;
    unsigned unlogged = 0;
    uint64_t lastLogMs = 0;
    bool logged = false;
    std::string lastPeer;
};

void logEvictions(Evictions& e, uint64_t now, bool force) {
    if (e.unlogged == 0 || !(force || !e.logged || now - e.lastLogMs >= 60000)) return;
    log_info("Station page full: closed %u connection%s that had sent no whole request, the last from %s.\n",
             e.unlogged, e.unlogged == 1 ? "" : "s", e.lastPeer.empty() ? "?" : e.lastPeer.c_str());
    e.unlogged = 0;
    e.lastLogMs = now;
    e.logged = true;
}

// Makes room for a newcomer on a full page: the connection that has waited longest for
// a whole request goes. One answered, or being answered, stays. False when every
// connection is being answered.
bool evictOldestWaiting(std::list<Conn>& conns, Evictions& ev, uint64_t now) {
    Conn* oldest = nullptr;
    for (Conn& c : conns)
        if (c.fd >= 0 && c.state == Conn::Reading && (!oldest || c.waitingSince < oldest->waitingSince)) oldest = &c;
    if (!oldest) return false;
    ev.total++;
    ev.unlogged++;
    ev.lastPeer = oldest->peer;
    closeConn(*oldest);
    conns.remove_if([](const Conn& c) { return c.fd < 0; });
    logEvictions(ev, now, false);
    return true;
}

void acceptAll(int listenFd, std::list<Conn>& conns, Evictions& ev, uint64_t now) {
    const ClientLimits limits{kWebConnectionLimit, kWebPerAddressLimit};
    for (;;) {
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        std::string peer = admit_peerAddress(fd);
        unsigned fromPeer = 0;
        for (const Conn& c : conns) fromPeer += c.peer == peer;
        AdmitResult verdict = admit_check(fd, unsigned(conns.size()), fromPeer, limits, kAdmitPageFdReserve);
        // A full page closes a connection that is not asking for anything, so a few
        // hosts holding slots with unfinished requests cannot shut the others out.
        if (verdict == AdmitResult::ServiceFull && fromPeer < limits.max_per_address &&
            evictOldestWaiting(conns, ev, now))
            verdict = admit_check(fd, unsigned(conns.size()), fromPeer, limits, kAdmitPageFdReserve);
        if (verdict != AdmitResult::Admitted) {
            ::close(fd);
            admit_countRefusal("web", verdict, peer, limits, now);
            continue;
        }
        Conn c;
        c.fd = fd;
        c.peer = std::move(peer);
        c.opened = c.waitingSince = now;
        setDeadline(c, now + kWebRequestTimeoutMs);
        conns.push_back(std::move(c));
        // A request that came with the connection is taken now: a newcomer answered at
        // once is not the next one closed to make room.
        if (!readSome(conns.back(), now)) {
            closeConn(conns.back());
            conns.pop_back();
        }
    }
}

void serve(int listenFd, int wakeFd) {
    std::list<Conn> conns;
    Evictions evictions;
    std::vector<pollfd> polls;
    std::vector<Conn*> owners;
    for (;;) {
        uint64_t now = monoMs();
        int timeout = 1000;
        polls.assign({pollfd{wakeFd, POLLIN, 0}, pollfd{listenFd, POLLIN, 0}});
        owners.assign(2, nullptr);
        for (Conn& c : conns) {
            polls.push_back(pollfd{c.fd, short(c.state == Conn::Writing ? POLLOUT : POLLIN), 0});
            owners.push_back(&c);
            timeout = std::min<int64_t>(timeout, c.deadline > now ? int64_t(c.deadline - now) : 0);
        }
        if (poll(polls.data(), polls.size(), timeout) < 0 && errno != EINTR) break;
        if (polls[0].revents) break;
        // At least once a second: the coverage file is written here, off the thread
        // that decodes (its syncs would hold up the input, and every output with it).
        web_saveCoverage(true);
        now = monoMs();
        for (size_t i = 2; i < polls.size(); ++i) {
            Conn& c = *owners[i];
            if (!polls[i].revents) continue;
            bool keep = c.state == Conn::Writing && !(polls[i].revents & (POLLERR | POLLHUP)) ? pump(c, now)
                                                                                               : readSome(c, now);
            if (!keep) closeConn(c);
        }
        for (Conn& c : conns)
            if (c.fd >= 0 && now >= c.deadline) closeConn(c);
        conns.remove_if([](const Conn& c) { return c.fd < 0; });
        if (polls[1].revents) acceptAll(listenFd, conns, evictions, now);
        logEvictions(evictions, now, false);
    }
    logEvictions(evictions, monoMs(), true);
    for (Conn& c : conns) closeConn(c);
}

// The source card's hints for the configured source, as `skyvane --status` words them.
json_t* sourceHintsJson(const FeederConfig& cfg) {
    const char* mode = cfg.serial_device ? "serial" : cfg.source_mode == 0 ? "local" : "network";
    json_t* o = json_object();
    json_object_set_new(o, "not_connected",
                        json_string(station_sourceHint(mode, cfg.external_host.value_or("127.0.0.1"), cfg.external_port,
                                                       cfg.network_proto.value_or("beast"),
                                                       cfg.serial_device.value_or(""))
                                        .c_str()));
    json_object_set_new(o, "silent", json_string(kHintSourceSilent));
    return o;
}

// The hints the page's cards show, the very texts `skyvane --status` prints.
std::string hintsJson() {
    const std::string path = feeder_config().config_file;
    json_t* root = json_object();
    json_t* link = json_object();
    for (LinkReason r : kLinkReasons)
        json_object_set_new(link, station_linkReasonName(r), json_string(station_linkHint(r, path).c_str()));
    json_object_set_new(root, "link", link);
    ConfigGaps noPosition;
    noPosition.position = true;
    std::string position;
    for (const std::string& line : config_gapAdvice(noPosition, path)) position += (position.empty() ? "" : "; ") + line;
    json_object_set_new(root, "station_position", json_string(position.c_str()));
    json_object_set_new(root, "aircraft_position", json_string(kHintNoAircraftPosition));
    json_object_set_new(root, "source", sourceHintsJson(feeder_config()));
    char* text = json_dumps(root, JSON_COMPACT);
    std::string out = text ? text : "{}";
    free(text);
    json_decref(root);
    return out;
}

}  // namespace

void web_onStateFile(const char* file, const std::shared_ptr<const std::string>& text,
                     const JsonAircraftSummary* aircraft, const std::optional<std::string>* statusPage) {
    web_publish(file, text, wallMs(), aircraft, statusPage);
}

std::string web_coverageFolder(const std::string& jsonDir) {
    // The service's own state folder outlives a reboot; the state files' folder (RAM by
    // default) at least outlives a restart.
    const char* state = getenv("STATE_DIRECTORY");
    std::string dir = state && *state ? std::string(state) : jsonDir;
    if (dir.empty()) return "";
    // systemd may list several folders separated by ':'; the first is ours.
    dir = dir.substr(0, dir.find(':'));
    return dir.back() == '/' ? dir : dir + "/";
}

size_t web_splitHead(const std::string& buf, std::vector<std::string>* lines) {
    // Lines end in CRLF or a bare LF, as most servers take them; the first empty line
    // ends the head. A CR anywhere else stays in its line (and is refused there).
    size_t pos = 0;
    for (;;) {
        size_t nl = buf.find('\n', pos);
        if (nl == std::string::npos) return 0;
        size_t end = nl > pos && buf[nl - 1] == '\r' ? nl - 1 : nl;
        if (end == pos) return nl + 1;
        if (lines) lines->emplace_back(buf, pos, end - pos);
        pos = nl + 1;
    }
}

size_t web_requestHeadEnd(const std::string& buf) { return web_splitHead(buf, nullptr); }

WebAnswer web_answer(const std::string& head) {
    // A NUL anywhere would let a C-string comparison see another method or path.
    if (head.find('\0') != std::string::npos) return refuse(400, "malformed request\n");
    std::vector<std::string> lines;
    // A head without its empty line is taken whole, as if it had one.
    if (web_splitHead(head, &lines) == 0) {
        lines.clear();
        web_splitHead(head + "\r\n\r\n", &lines);
    }
    if (lines.empty()) return refuse(400, "malformed request\n");
    // A bare CR would end the line for some parsers and not for others.
    for (const std::string& line : lines)
        if (line.find('\r') != std::string::npos) return refuse(400, "malformed request\n");
    // Request line: method SP target SP version, nothing else.
    const std::string& rl = lines[0];
    size_t sp1 = rl.find(' ');
    size_t sp2 = sp1 == std::string::npos ? sp1 : rl.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos || rl.find(' ', sp2 + 1) != std::string::npos)
        return refuse(400, "malformed request\n");
    std::string method = rl.substr(0, sp1), target = rl.substr(sp1 + 1, sp2 - sp1 - 1), version = rl.substr(sp2 + 1);
    bool methodOk = !method.empty() && method.size() <= 16;
    for (char c : method) methodOk = methodOk && c >= 'A' && c <= 'Z';
    bool targetOk = !target.empty() && target[0] == '/';
    for (char c : target) targetOk = targetOk && c > 0x20 && c < 0x7f;
    if (!methodOk || !targetOk || (version != "HTTP/1.1" && version != "HTTP/1.0"))
        return refuse(400, "malformed request\n");
    bool keepAlive = version == "HTTP/1.1";
    bool hasBody = false;
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string& h = lines[i];
        size_t colon = h.find(':');
        bool nameOk = colon != std::string::npos && colon > 0;
        for (size_t k = 0; nameOk && k < colon; ++k) nameOk = isTokenChar(h[k]);
        if (!nameOk) return refuse(400, "malformed request\n");
        std::string name = h.substr(0, colon), value = trimmed(h.substr(colon + 1));
        if (equalsNoCase(name, "Connection")) {
            if (equalsNoCase(value, "close")) keepAlive = false;
            else if (equalsNoCase(value, "keep-alive")) keepAlive = true;
        } else if (equalsNoCase(name, "Content-Length")) {
            if (value != "0") hasBody = true;
        } else if (equalsNoCase(name, "Transfer-Encoding")) {
            hasBody = true;
        }
    }
    if (method != "GET" && method != "HEAD")
        return render(WebResponse{405, "text/plain", "GET or HEAD only\n"}, true, false, true);
    // The body is never read: the connection closes after the answer.
    if (hasBody) return refuse(413, "no request body here\n");
    std::string path = target.substr(0, target.find('?'));
    WebResponse r = web_route("GET", path);
    return renderEncoded(r, path, method == "GET", !keepAlive, lines);
}

void web_setConnectionLifetimeForTests(uint64_t ms) { g_lifetimeMs.store(ms ? ms : kWebConnectionLifetimeMs); }

WebResponse web_route(const std::string& method, const std::string& url) {
    if (method != "GET" && method != "HEAD") return WebResponse{405, "text/plain", "GET or HEAD only\n"};
    if (const WebAsset* a = findAsset(url)) return WebResponse{200, a->type, std::string(a->data, a->size)};
    for (const std::string& f : web_servedStateFiles()) {
        if (url == "/data/" + f + ".json") {
            auto text = web_stateText(std::string("skyvane_") + f + ".json");
            if (!text) return WebResponse{503, "text/plain", "not written yet\n"};
            return WebResponse{200, kJson, *text};
        }
    }
    if (url == "/data/coverage.json") return WebResponse{200, kJson, web_coverageJson(wallMs())};
    if (url == "/data/history.json") return WebResponse{200, kJson, web_historyJson()};
    if (url == "/data/range.json") return WebResponse{200, kJson, web_rangeJson()};
    if (url == "/data/hints.json") return WebResponse{200, kJson, hintsJson()};
    if (url == "/metrics")
        return WebResponse{200, "text/plain; version=0.0.4; charset=utf-8", web_metricsText(web_collectMetrics(wallMs()))};
    return WebResponse{404, "text/plain", "not found\n"};
}

WebSettings web_settingsFromConfig(const std::string& path, bool dumpClosed) {
    WebSettings s;
    s.enabled = ini_getBool(path, "web", "enabled", 1) == 1;
    s.port = ini_getPort(path, "web", "port", 32080);
    // An empty address means all interfaces. With dumpClosed the default is loopback only, but a
    // bind setting in the file takes precedence.
    s.bind = ini_getString(path, "web", "bind", std::string(dumpClosed ? "127.0.0.1" : "")).value_or("");
    return s;
}

bool web_start(const WebSettings& ws) {
    Server& sv = server();
    std::lock_guard<std::mutex> lk(sv.mu);
    if (!ws.enabled || sv.listenFd >= 0) return sv.listenFd >= 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(ws.port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!ws.bind.empty() && inet_pton(AF_INET, ws.bind.c_str(), &addr.sin_addr) != 1) {
        log_info("Station page: invalid bind address '%s'; the page is off.\n", ws.bind.c_str());
        return false;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 256) != 0 ||
        pipe2(sv.wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        int err = errno;
        if (fd >= 0) ::close(fd);
        log_info("Station page: cannot listen on %s:%d (%s); the daemon runs on without it.\n",
                 ws.bind.empty() ? "*" : ws.bind.c_str(), ws.port, strerror(err));
        return false;
    }
    try {
        sv.thread = std::thread(serve, fd, sv.wake[0]);
    } catch (const std::system_error& e) {
        log_info("Station page: cannot start its thread (%s); the daemon runs on without it.\n", e.what());
        ::close(fd);
        ::close(sv.wake[0]);
        ::close(sv.wake[1]);
        sv.wake[0] = sv.wake[1] = -1;
        return false;
    }
    sv.listenFd = fd;
    admit_registerService("web");
    // Said at every start, whatever the debug level: it is how an owner finds the page.
    log_info("Station page on http://%s:%d/\n", ws.bind.empty() ? "0.0.0.0" : ws.bind.c_str(), ws.port);
    return true;
}

void web_stop() {
    {
        Server& sv = server();
        std::lock_guard<std::mutex> lk(sv.mu);
        stopLocked(sv);
    }
    web_saveCoverage(false);
}

void web_startFromConfig() {
    const FeederConfig& cfg = feeder_config();
    web_setStation(cfg.lat, cfg.lon);
    if (std::string dir = web_coverageFolder(cfg.json_dir); !dir.empty()) web_keepCoverageIn(dir + "skyvane_coverage.json");
    json_setPublishHook(web_onStateFile);
    web_start(web_settingsFromConfig(cfg.config_file, cfg.dump_closed != 0));
}
