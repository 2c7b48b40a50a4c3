// skyvane-feedserver: a small stand-in for the aggregator's feed server, for tests and
// the demo. It listens on 127.0.0.1 (or another address of the loopback range), speaks
// the framed protocol, answers key checks and key requests as configured, sends
// commands or raw bytes on request and prints every frame it receives as one line.
// With --tls-cert and --tls-key it serves the same protocol inside TLS.
#include <arpa/inet.h>
#include <fcntl.h>
#include <google/protobuf/text_format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "link/link.h"
#include "link/skyvane.pb.h"

namespace {

// The handler only stores to this flag. The loop in run() tests it on each pass, and its poll
// timeout bounds how long an idle server takes to notice.
std::atomic<int> g_stop{0};
void onSignal(int) { g_stop.store(1); }

const char* kUsage =
    "usage: skyvane-feedserver --port PORT [options]\n"
    "  --port PORT            listen on 127.0.0.1:PORT\n"
    "  --listen ADDR          listen on ADDR instead, an address of the loopback range 127.0.0.0/8\n"
    "                         (a test network namespace's own)\n"
    "  --auth MODE            answer AuthFeeder: accept (default), refuse, silent, known, minversion\n"
    "                         (known: accept only keys given with --key or created here)\n"
    "  --key KEY              a known key (repeatable)\n"
    "  --reply-id N           id put into replies to AuthFeeder (default 2; 0: no id)\n"
    "  --sn SN                station serial sent with AUTH_OK\n"
    "  --client-type N        client_type sent with AUTH_OK\n"
    "  --time-offset SECONDS  send time = now + SECONDS with AUTH_OK\n"
    "  --error-text TEXT      error_text of refusals\n"
    "  --create MODE          answer RequestSK: ok (default), error, missing-sn, silent\n"
    "  --new-key KEY          key handed out by RequestSK (default: 32 random hex digits)\n"
    "  --new-sn SN            serial handed out by RequestSK (default SV0000000001)\n"
    "  --commands FILE        commands to run ('-': standard input)\n"
    "  --summary SECONDS      print a FlightPacket summary every SECONDS\n"
    "  --no-frames            do not print received frames\n"
    "  --stamp                start every printed line with the wall-clock time (t=SECONDS.mmm)\n"
    "  --rcvbuf BYTES         receive buffer of each connection (a stopped server's window closes sooner)\n"
    "  --tls-cert FILE        serve TLS with this certificate (PEM; the chain may follow it)\n"
    "  --tls-key FILE         the certificate's private key (PEM)\n"
    "Commands, one per line: wait-client | sleep MS | control TEXT | reply TEXT |\n"
    "  frame TYPE HEX | raw HEX | close | exit   (TEXT: protobuf text format)\n";

struct Options {
    int port = 0;
    std::string listen = "127.0.0.1";
    std::string auth = "accept";
    std::set<std::string> keys;
    int replyId = 2;
    std::string sn;
    int clientType = -1;
    bool haveTimeOffset = false;
    long long timeOffset = 0;
    std::string errorText;
    std::string create = "ok";
    std::string newKey;
    std::string newSn = "SV0000000001";
    std::string commands;
    int summarySec = 0;
    bool printFrames = true;
    bool stamp = false;
    int rcvbuf = 0;
    std::string tlsCert;
    std::string tlsKey;
};

const char* typeName(unsigned t) {
    switch (t) {
        case PKT_AUTH_FEEDER: return "AuthFeeder";
        case PKT_SERVER_REPLY: return "ServerReply";
        case PKT_PING_PONG: return "PingPong";
        case PKT_FLIGHT_PACKET: return "FlightPacket";
        case PKT_SYS_INFORMATION: return "SysInformation";
        case PKT_CLIENT_STATS: return "ClientStats";
        case PKT_REQUEST_SK: return "RequestSK";
        case PKT_CONTROL_COMMAND: return "ControlCommand";
        default: return nullptr;
    }
}

// Must cover the same types as typeName: onFrame prints the name without a null check once a
// message has been created, and casts the result to the class chosen here. An unknown type gives
// null.
std::unique_ptr<google::protobuf::Message> newMessage(unsigned t) {
    switch (t) {
        case PKT_AUTH_FEEDER: return std::make_unique<AuthFeeder>();
        case PKT_SERVER_REPLY: return std::make_unique<ServerReply>();
        case PKT_PING_PONG: return std::make_unique<PingPong>();
        case PKT_FLIGHT_PACKET: return std::make_unique<FlightPacket>();
        case PKT_SYS_INFORMATION: return std::make_unique<SysInformation>();
        case PKT_CLIENT_STATS: return std::make_unique<ClientStats>();
        case PKT_REQUEST_SK: return std::make_unique<RequestSK>();
        case PKT_CONTROL_COMMAND: return std::make_unique<ControlCommand>();
        default: return nullptr;
    }
}

// The single-line printer can leave a space after the last field, which is trimmed so that output
// lines end cleanly.
std::string oneLine(const google::protobuf::Message& m) {
    google::protobuf::TextFormat::Printer p;
    p.SetSingleLineMode(true);
    std::string out;
    p.PrintToString(m, &out);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// hi holds the first digit of a pair, or -1 between pairs. Spaces and colons are skipped wherever
// they stand, so "7e 23" and "7:e23" both give the bytes 7e 23. An odd number of digits fails at
// the end, and empty text succeeds with no bytes.
bool parseHex(const std::string& text, std::string& out) {
    out.clear();
    int hi = -1;
    for (char c : text) {
        if (c == ' ' || c == ':') continue;
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else return false;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back((char)(hi * 16 + v));
            hi = -1;
        }
    }
    return hi < 0;
}

struct Client {
    int id = 0;
    int fd = -1;
    std::string in;
    SSL* ssl = nullptr;        // with TLS
    bool handshaking = false;  // TLS handshake not finished yet
    bool wantWrite = false;    // the handshake waits for the socket to take bytes
};

// The reason of the first queued OpenSSL error, and the queue cleared.
std::string sslError() {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "connection closed";
    const char* r = ERR_reason_error_string(e);
    return r ? r : "unknown error";
}

// These totals run from the start of the server and are not cleared after printing, so each
// summary line is cumulative. aircraft is a set, so an address seen many times counts once.
struct Summary {
    uint64_t packets = 0;
    uint64_t flights = 0;
    std::set<int32_t> aircraft;
    uint64_t fields = 0;
    std::map<std::string, uint64_t> byField;
};

class Server {
public:
    // The key is made once, here, so all key requests in one run get the same key.
    explicit Server(Options o) : opt_(std::move(o)) {
        if (opt_.newKey.empty()) {
            std::random_device rd;
            static const char* hex = "0123456789abcdef";
            for (int i = 0; i < 32; i++) opt_.newKey.push_back(hex[rd() % 16]);
        }
    }

    int run();

private:
    bool setUpTls();
    void onReadable(size_t index);
    bool handshake(size_t index);
    void out(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    bool sendTo(Client& c, const std::string& bytes);
    bool sendMessage(Client& c, unsigned type, const google::protobuf::MessageLite& m);
    void onFrame(Client& c, unsigned type, const std::string& payload);
    void onAuth(Client& c, const AuthFeeder& a);
    void onKeyRequest(Client& c, const RequestSK& r);
    void parseInput(Client& c);
    void closeClient(size_t index);
    bool runCommand(const std::string& line);  // false: keep it queued (needs a client)
    void readCommands(bool eof);
    void printSummary();

    Options opt_;
    SSL_CTX* tls_ = nullptr;
    int listener_ = -1;
    std::vector<Client> clients_;
    int nextId_ = 1;
    std::deque<std::string> queue_;
    std::string stdinBuf_;
    bool stdinOpen_ = false;
    // Earliest time at which the next queued command may run; only the sleep command moves it.
    std::chrono::steady_clock::time_point notBefore_{};
    bool exit_ = false;
    Summary sum_;
};

void Server::out(const char* fmt, ...) {
    if (opt_.stamp) {
        struct timespec ts {};
        clock_gettime(CLOCK_REALTIME, &ts);
        fprintf(stdout, "t=%lld.%03ld ", (long long)ts.tv_sec, ts.tv_nsec / 1000000);
    }
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stdout, fmt, ap);
    va_end(ap);
    fputc('\n', stdout);
    fflush(stdout);
}

bool Server::sendTo(Client& c, const std::string& bytes) {
    size_t done = 0;
    if (c.ssl) {
        if (c.handshaking) return false;
        while (done < bytes.size()) {
            ERR_clear_error();
            int r = SSL_write(c.ssl, bytes.data() + done, (int)(bytes.size() - done));
            if (r > 0) {
                done += (size_t)r;
                continue;
            }
            int e = SSL_get_error(c.ssl, r);
            if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) return false;
            struct pollfd p = {c.fd, (short)(e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
            if (poll(&p, 1, 5000) <= 0) return false;
        }
        return true;
    }
    while (done < bytes.size()) {
        ssize_t r = send(c.fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += (size_t)r;
    }
    return true;
}

bool Server::sendMessage(Client& c, unsigned type, const google::protobuf::MessageLite& m) {
    std::string payload;
    m.SerializeToString(&payload);
    return sendTo(c, link_frame(type, payload));
}

void Server::onAuth(Client& c, const AuthFeeder& a) {
    std::string mode = opt_.auth;
    // "known" is settled into accept or refuse for this one request, on a local copy so that the
    // configured mode stays. The key set may have grown since the start, because onKeyRequest adds
    // to it.
    if (mode == "known") mode = opt_.keys.count(a.sk()) ? "accept" : "refuse";
    if (mode == "silent") return;
    ServerReply r;
    if (mode == "accept") {
        r.set_status(ServerReply::AUTH_OK);
        if (!opt_.sn.empty()) r.set_sn(opt_.sn);
        if (opt_.clientType >= 0) r.set_client_type((ClientType)opt_.clientType);
        // An offset of -60 sends a time one minute in the past. The sum is done in signed
        // arithmetic so that negative offsets work before the cast.
        if (opt_.haveTimeOffset) r.set_time((uint64_t)((long long)time(nullptr) + opt_.timeOffset));
    } else if (mode == "minversion") {
        r.set_status(ServerReply::AUTH_CLIENT_MIN_VERSION_ERROR);
        if (!opt_.errorText.empty()) r.set_error_text(opt_.errorText);
    } else {
        // Reached by "refuse" and by "known" with a key that is not in the set.
        r.set_status(ServerReply::AUTH_ERROR);
        if (!opt_.errorText.empty()) r.set_error_text(opt_.errorText);
    }
    if (opt_.replyId > 0) r.set_id(opt_.replyId);
    sendMessage(c, PKT_SERVER_REPLY, r);
    out("sent %d ServerReply %s", c.id, oneLine(r).c_str());
}

void Server::onKeyRequest(Client& c, const RequestSK&) {
    if (opt_.create == "silent") return;
    ServerReply r;
    if (opt_.create == "error") {
        r.set_status(ServerReply::SK_CREATE_ERROR);
        if (!opt_.errorText.empty()) r.set_error_text(opt_.errorText);
    } else {
        // "missing-sn" also reports success and hands out a key, but leaves out the serial, which
        // lets a client's handling of an incomplete reply be tested.
        r.set_status(ServerReply::SK_CREATE_OK);
        r.set_sk(opt_.newKey);
        if (opt_.create != "missing-sn") r.set_sn(opt_.newSn);
        // Remembering the key lets the client log in with it later under --auth known. It is a
        // set, so repeated requests add nothing.
        opt_.keys.insert(opt_.newKey);
    }
    r.set_id(3);
    sendMessage(c, PKT_SERVER_REPLY, r);
    out("sent %d ServerReply %s", c.id, oneLine(r).c_str());
}

void Server::onFrame(Client& c, unsigned type, const std::string& payload) {
    const char* name = typeName(type);
    // Unknown and unparsable frames are at most printed: they get no reply and do not enter the
    // summary. printFrames controls the output only, so replies and counting go on with
    // --no-frames.
    std::unique_ptr<google::protobuf::Message> m = newMessage(type);
    if (!m) {
        if (opt_.printFrames) out("frame %d type=%u unknown len=%zu", c.id, type, payload.size());
        return;
    }
    if (!m->ParseFromString(payload)) {
        if (opt_.printFrames) out("frame %d type=%u %s unparsable len=%zu", c.id, type, name, payload.size());
        return;
    }
    if (opt_.printFrames) out("frame %d type=%u %s %s", c.id, type, name, oneLine(*m).c_str());
    if (type == PKT_AUTH_FEEDER) onAuth(c, static_cast<const AuthFeeder&>(*m));
    if (type == PKT_REQUEST_SK) onKeyRequest(c, static_cast<const RequestSK&>(*m));
    if (type == PKT_FLIGHT_PACKET) {
        const auto& fp = static_cast<const FlightPacket&>(*m);
        sum_.packets++;
        for (const FlightData& fd : fp.fdata()) {
            sum_.flights++;
            sum_.aircraft.insert(fd.addr());
            // ListFields returns only the fields that are set. addr is left out because it is
            // counted through the aircraft set: an entry with addr and two other fields adds one
            // flight and two fields.
            std::vector<const google::protobuf::FieldDescriptor*> fields;
            fd.GetReflection()->ListFields(fd, &fields);
            for (const auto* f : fields) {
                if (f->name() == "addr") continue;
                sum_.fields++;
                sum_.byField[f->name()]++;
            }
        }
    }
}

// Frames the stream strictly; bytes before a marker are reported as garbage.
void Server::parseInput(Client& c) {
    for (;;) {
        // A frame is the marker "~#", a two-byte length, a type byte and the payload. The loop
        // takes out as many whole frames as the buffer holds and returns when more bytes are
        // needed, leaving the rest for the next call.
        if (c.in.size() < 2) return;
        if (c.in[0] != '~' || c.in[1] != '#') {
            // The search starts at 1 because position 0 has just been ruled out, so at least one
            // byte goes each time. With no marker in sight the last byte is kept, since it may be
            // the first half of one: "abc~" drops three bytes and keeps "~".
            size_t pos = c.in.find("~#", 1);
            size_t skip = pos == std::string::npos ? c.in.size() - 1 : pos;
            out("garbage %d bytes=%zu", c.id, skip);
            c.in.erase(0, skip);
            continue;
        }
        if (c.in.size() < 4) return;
        // The length is big-endian and covers the type byte as well as the payload. Bytes 00 05
        // give n = 5: one type byte, four payload bytes, and nine bytes for the whole frame with
        // its header.
        unsigned n = (unsigned char)c.in[2] * 256u + (unsigned char)c.in[3];
        // A zero length has no room for the type byte, and n - 1 below would wrap round. Only the
        // four header bytes are dropped, and the search for a marker goes on after them.
        if (n == 0) {
            out("garbage %d bytes=4", c.id);
            c.in.erase(0, 4);
            continue;
        }
        if (c.in.size() < n + 4) return;
        unsigned type = (unsigned char)c.in[4];
        std::string payload = c.in.substr(5, n - 1);
        // The payload is a copy, so the frame can leave the buffer before it is handled.
        c.in.erase(0, n + 4);
        onFrame(c, type, payload);
    }
}

void Server::closeClient(size_t index) {
    Client& c = clients_[index];
    if (!c.in.empty()) out("partial %d bytes=%zu", c.id, c.in.size());
    out("closed %d", c.id);
    if (c.ssl) {
        ERR_clear_error();
        if (!c.handshaking) SSL_shutdown(c.ssl);
        ERR_clear_error();
        SSL_free(c.ssl);
    }
    close(c.fd);
    clients_.erase(clients_.begin() + (long)index);
}

bool Server::runCommand(const std::string& line) {
    if (line.empty() || line[0] == '#') return true;
    size_t sp = line.find(' ');
    std::string verb = line.substr(0, sp);
    std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (verb == "sleep") {
        notBefore_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(atol(rest.c_str()));
        return true;
    }
    if (verb == "exit") {
        exit_ = true;
        return true;
    }
    if (clients_.empty() || clients_.back().handshaking) return false;
    Client& c = clients_.back();
    if (verb == "wait-client") return true;
    if (verb == "close") {
        closeClient(clients_.size() - 1);
        return true;
    }
    if (verb == "control" || verb == "reply") {
        const unsigned type = verb == "control" ? PKT_CONTROL_COMMAND : PKT_SERVER_REPLY;
        std::unique_ptr<google::protobuf::Message> m = newMessage(type);
        if (!google::protobuf::TextFormat::ParseFromString(rest, m.get())) {
            out("error bad %s text: %s", verb.c_str(), rest.c_str());
            return true;
        }
        sendMessage(c, type, *m);
        out("sent %d %s %s", c.id, typeName(type), oneLine(*m).c_str());
        return true;
    }
    if (verb == "frame" || verb == "raw") {
        std::string bytes;
        unsigned type = 0;
        std::string hex = rest;
        if (verb == "frame") {
            size_t s2 = rest.find(' ');
            type = (unsigned)atoi(rest.substr(0, s2).c_str());
            hex = s2 == std::string::npos ? "" : rest.substr(s2 + 1);
        }
        if (!parseHex(hex, bytes)) {
            out("error bad hex: %s", hex.c_str());
            return true;
        }
        if (verb == "frame") bytes = link_frame(type, bytes);
        sendTo(c, bytes);
        out("sent %d %s bytes=%zu", c.id, verb.c_str(), bytes.size());
        return true;
    }
    out("error unknown command: %s", line.c_str());
    return true;
}

// Queues the complete lines and keeps an unfinished one for the next read: "sleep 5\nex" queues
// "sleep 5" and holds "ex". At the end of input the held text is queued as a last line even
// without its line feed.
void Server::readCommands(bool eof) {
    size_t pos;
    while ((pos = stdinBuf_.find('\n')) != std::string::npos) {
        std::string line = stdinBuf_.substr(0, pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        queue_.push_back(line);
        stdinBuf_.erase(0, pos + 1);
    }
    if (eof && !stdinBuf_.empty()) {
        queue_.push_back(stdinBuf_);
        stdinBuf_.clear();
    }
}

void Server::printSummary() {
    std::string by;
    for (const auto& [name, count] : sum_.byField) {
        if (!by.empty()) by += ",";
        by += name + ":" + std::to_string(count);
    }
    out("summary packets=%llu flights=%llu aircraft=%zu fields=%llu by_field=%s", (unsigned long long)sum_.packets,
        (unsigned long long)sum_.flights, sum_.aircraft.size(), (unsigned long long)sum_.fields, by.c_str());
}

bool Server::setUpTls() {
    if (opt_.tlsCert.empty()) return true;
    tls_ = SSL_CTX_new(TLS_server_method());
    if (!tls_ || SSL_CTX_use_certificate_chain_file(tls_, opt_.tlsCert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_, opt_.tlsKey.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(tls_) != 1) {
        fprintf(stderr, "skyvane-feedserver: cannot use %s with %s: %s\n", opt_.tlsCert.c_str(), opt_.tlsKey.c_str(),
                sslError().c_str());
        return false;
    }
    SSL_CTX_set_mode(tls_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return true;
}

// Advances a client's TLS handshake; says how it ended. True once it is done.
bool Server::handshake(size_t index) {
    Client& c = clients_[index];
    ERR_clear_error();
    int r = SSL_do_handshake(c.ssl);
    if (r == 1) {
        c.handshaking = false;
        c.wantWrite = false;
        const char* sni = SSL_get_servername(c.ssl, TLSEXT_NAMETYPE_host_name);
        out("tls %d %s sni=%s", c.id, SSL_get_version(c.ssl), sni ? sni : "-");
        return true;
    }
    int e = SSL_get_error(c.ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        c.wantWrite = e == SSL_ERROR_WANT_WRITE;
        return false;
    }
    out("tls %d failed: %s", c.id, sslError().c_str());
    SSL_free(c.ssl);
    c.ssl = nullptr;
    c.handshaking = false;
    closeClient(index);
    return false;
}

// Reads what a client sent and handles every whole frame; closes it at the end of its stream.
void Server::onReadable(size_t index) {
    Client& c = clients_[index];
    // The first data may already be in with the end of the handshake.
    if (c.ssl && c.handshaking && !handshake(index)) return;
    char buf[65536];
    if (!c.ssl) {
        ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        if (n <= 0) {
            closeClient(index);
            return;
        }
        c.in.append(buf, (size_t)n);
        parseInput(c);
        return;
    }
    // Read until the session has nothing left: what it decrypted does not show on poll.
    for (;;) {
        ERR_clear_error();
        int n = SSL_read(c.ssl, buf, sizeof buf);
        if (n > 0) {
            c.in.append(buf, (size_t)n);
            continue;
        }
        int e = SSL_get_error(c.ssl, n);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) break;
        if (e != SSL_ERROR_ZERO_RETURN) out("tls %d error: %s", c.id, sslError().c_str());
        parseInput(c);
        closeClient(index);
        return;
    }
    parseInput(c);
}

int Server::run() {
    if (!setUpTls()) return 1;
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Set before listening, so every accepted connection has it.
    if (opt_.rcvbuf > 0) setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &opt_.rcvbuf, sizeof opt_.rcvbuf);
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)opt_.port);
    inet_pton(AF_INET, opt_.listen.c_str(), &sa.sin_addr);
    if (bind(listener_, (struct sockaddr*)&sa, sizeof sa) != 0 || listen(listener_, 8) != 0) {
        fprintf(stderr, "skyvane-feedserver: cannot listen on %s:%d: %s\n", opt_.listen.c_str(), opt_.port,
                strerror(errno));
        return 1;
    }
    socklen_t sl = sizeof sa;
    getsockname(listener_, (struct sockaddr*)&sa, &sl);
    out("listening %s:%d", opt_.listen.c_str(), ntohs(sa.sin_port));

    if (opt_.commands == "-") {
        stdinOpen_ = true;
    } else if (!opt_.commands.empty()) {
        std::ifstream f(opt_.commands);
        if (!f) {
            fprintf(stderr, "skyvane-feedserver: cannot read %s\n", opt_.commands.c_str());
            return 1;
        }
        std::string line;
        while (std::getline(f, line)) queue_.push_back(line);
    }

    auto nextSummary = std::chrono::steady_clock::now() + std::chrono::seconds(opt_.summarySec);
    while (!g_stop.load() && !exit_) {
        std::vector<struct pollfd> pfds;
        pfds.push_back({listener_, POLLIN, 0});
        if (stdinOpen_) pfds.push_back({0, POLLIN, 0});
        size_t firstClient = pfds.size();
        for (const Client& c : clients_) pfds.push_back({c.fd, (short)(c.wantWrite ? POLLOUT : POLLIN), 0});
        poll(pfds.data(), pfds.size(), 20);

        if (pfds[0].revents & POLLIN) {
            int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | (tls_ ? SOCK_NONBLOCK : 0));
            if (fd >= 0) {
                Client c{nextId_++, fd, {}};
                if (tls_) {
                    c.ssl = SSL_new(tls_);
                    SSL_set_fd(c.ssl, fd);
                    SSL_set_accept_state(c.ssl);
                    c.handshaking = true;
                }
                clients_.push_back(std::move(c));
                out("connected %d", clients_.back().id);
            }
        }
        if (stdinOpen_ && (pfds[1].revents & (POLLIN | POLLHUP))) {
            char buf[4096];
            ssize_t n = read(0, buf, sizeof buf);
            if (n <= 0) {
                stdinOpen_ = false;
                readCommands(true);
            } else {
                stdinBuf_.append(buf, (size_t)n);
                readCommands(false);
            }
        }
        // Walk backwards so a closed client can be removed in place.
        for (size_t i = clients_.size(); i-- > 0;) {
            size_t pi = firstClient + i;
            if (pi >= pfds.size() || pfds[pi].fd != clients_[i].fd) continue;
            if (!(pfds[pi].revents & (POLLIN | POLLOUT | POLLHUP | POLLERR))) continue;
            onReadable(i);
        }
        while (!queue_.empty() && std::chrono::steady_clock::now() >= notBefore_ && !exit_) {
            if (!runCommand(queue_.front())) break;
            queue_.pop_front();
        }
        if (opt_.summarySec > 0 && std::chrono::steady_clock::now() >= nextSummary) {
            nextSummary += std::chrono::seconds(opt_.summarySec);
            printSummary();
        }
    }
    if (opt_.summarySec > 0) printSummary();
    for (size_t i = clients_.size(); i-- > 0;) closeClient(i);
    close(listener_);
    SSL_CTX_free(tls_);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    bool havePort = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                fprintf(stderr, "skyvane-feedserver: %s needs a value\n%s", a.c_str(), kUsage);
                exit(2);
            }
            return argv[++i];
        };
        if (a == "--port") {
            o.port = atoi(value().c_str());
            havePort = true;
        } else if (a == "--listen") {
            o.listen = value();
            // Loopback range only: this stand-in never serves anything but this machine.
            struct in_addr ia {};
            if (inet_pton(AF_INET, o.listen.c_str(), &ia) != 1 || (ntohl(ia.s_addr) >> 24) != 127) {
                fprintf(stderr, "skyvane-feedserver: --listen takes an address of 127.0.0.0/8, not %s\n",
                        o.listen.c_str());
                return 2;
            }
        } else if (a == "--auth") o.auth = value();
        else if (a == "--key") o.keys.insert(value());
        else if (a == "--reply-id") o.replyId = atoi(value().c_str());
        else if (a == "--sn") o.sn = value();
        else if (a == "--client-type") o.clientType = atoi(value().c_str());
        else if (a == "--time-offset") {
            o.timeOffset = atoll(value().c_str());
            o.haveTimeOffset = true;
        } else if (a == "--error-text") o.errorText = value();
        else if (a == "--create") o.create = value();
        else if (a == "--new-key") o.newKey = value();
        else if (a == "--new-sn") o.newSn = value();
        else if (a == "--commands") o.commands = value();
        else if (a == "--summary") o.summarySec = atoi(value().c_str());
        else if (a == "--no-frames") o.printFrames = false;
        else if (a == "--stamp") o.stamp = true;
        else if (a == "--rcvbuf") o.rcvbuf = atoi(value().c_str());
        else if (a == "--tls-cert") o.tlsCert = value();
        else if (a == "--tls-key") o.tlsKey = value();
        else if (a == "--help" || a == "-h") {
            fputs(kUsage, stdout);
            return 0;
        } else {
            fprintf(stderr, "skyvane-feedserver: unknown option %s\n%s", a.c_str(), kUsage);
            return 2;
        }
    }
    static const std::set<std::string> authModes = {"accept", "refuse", "silent", "known", "minversion"};
    static const std::set<std::string> createModes = {"ok", "error", "missing-sn", "silent"};
    if (!havePort || !authModes.count(o.auth) || !createModes.count(o.create) ||
        o.tlsCert.empty() != o.tlsKey.empty()) {
        fputs(kUsage, stderr);
        return 2;
    }
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    Server s(std::move(o));
    return s.run();
}
