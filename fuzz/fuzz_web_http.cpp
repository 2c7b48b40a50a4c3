// The station page's request handling on the bytes a client sends, as the server
// thread takes them: web_requestHeadEnd finds each head, web_answer answers it, and
// while the answer keeps the connection the next head in the bytes follows (pipelined
// requests). Beforehand the state files the page serves (and the coverage and rate
// history built from them) may be replaced by texts from the input. Checked on every
// answer: it is a well-formed HTTP/1.1 status line with a status the page uses, its
// Content-Length is what follows the head (nothing after a HEAD; a 304 has neither), a
// head with a NUL byte is refused, only GET and HEAD are ever answered 200 or 304, a
// refused request closes the connection, and the plots' JSON always parses (gunzipped
// first when the answer is gzipped).
// A head's lines end in CRLF or a bare LF, and a CR anywhere else is refused (400); a
// head is one routine's split, the same for the loop here as for web_answer.
// With 0x20 the bytes also go to the real server, listening on a loopback port picked
// here, on one connection: the server must answer the first whole request as
// web_answer does (431 for a head over the limit) and close the connection after an
// answer that says so. The client never half-closes and ends with a reset, so no
// connection is left in TIME_WAIT on either side.
// Input: byte 0 says which state texts follow (0x01 aircraft, 0x02 statistics, 0x04
// status, 0x08 receiver, each a 2-byte length and the text), whether a station position
// is set (0x10) and whether the server gets the bytes too (0x20); byte 1 moves the clock
// by that many hours; the rest is what the client sends.
#include <arpa/inet.h>
#include <jansson.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../tests/web/gunzip.h"
#include "fuzz_util.h"
#include "web/web_server.h"
#include "web/web_state.h"

namespace {

bool knownStatus(int s) {
    return s == 200 || s == 304 || s == 400 || s == 404 || s == 405 || s == 413 || s == 503;
}

// A CR that does not end a line.
bool hasBareCr(const std::string& head) {
    for (size_t i = 0; i < head.size(); ++i)
        if (head[i] == '\r' && (i + 1 == head.size() || head[i + 1] != '\n')) return true;
    return false;
}

void checkJson(const std::string& body) {
    json_error_t err;
    json_t* j = json_loadb(body.data(), body.size(), 0, &err);
    if (!j) __builtin_trap();  // the page could not read its own plot data
    json_decref(j);
}

// One answer against the head it answers.
void check(const std::string& head, const WebAnswer& a) {
    const std::string& o = a.bytes;
    if (o.compare(0, 9, "HTTP/1.1 ") != 0 || o.size() < 12) __builtin_trap();
    const int status = std::atoi(o.substr(9, 3).c_str());
    if (!knownStatus(status)) __builtin_trap();
    const size_t headEnd = o.find("\r\n\r\n");
    if (headEnd == std::string::npos) __builtin_trap();
    const std::string answerHead = o.substr(0, headEnd + 2);
    const std::string body = o.substr(headEnd + 4);
    const std::string method = head.substr(0, head.find(' '));
    if (status == 304) {
        // The client holds this version: no body, and only after GET or HEAD.
        if (!body.empty() || answerHead.find("\r\nETag: ") == std::string::npos) __builtin_trap();
        if (method != "GET" && method != "HEAD") __builtin_trap();
        return;
    }
    const size_t cl = answerHead.find("\r\nContent-Length: ");
    if (cl == std::string::npos) __builtin_trap();
    const unsigned long length = std::strtoul(answerHead.c_str() + cl + 18, nullptr, 10);

    const bool isHead = method == "HEAD";
    if (body.size() != (isHead && status != 405 && status != 400 && status != 413 ? 0 : length)) __builtin_trap();
    if (head.find('\0') != std::string::npos && status != 400) __builtin_trap();
    if (hasBareCr(head) && status != 400) __builtin_trap();
    std::vector<std::string> lines;
    if (web_splitHead(head, &lines) != head.size()) __builtin_trap();  // one split, one end
    if (status == 200 && method != "GET" && !isHead) __builtin_trap();
    if (status != 200 && status != 404 && status != 503 && !a.close) __builtin_trap();  // refusals close
    if (status == 200 && !isHead) {
        const size_t sp = head.find(' ');
        const std::string target = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
        const std::string path = target.substr(0, target.find('?'));
        const bool gzipped = answerHead.find("\r\nContent-Encoding: gzip\r\n") != std::string::npos;
        if (path == "/data/coverage.json" || path == "/data/history.json") checkJson(gzipped ? gunzip(body) : body);
    }
}

int pickPort() {
    int port = 0;
    close(fuzzutil::loopbackSocket(SOCK_STREAM, 0, &port));
    return port;
}

// The page's server on loopback, started on first use (the process ends it at exit).
int serverPort() {
    static const int port = [] {
        for (int attempt = 0; attempt < 20; ++attempt) {
            WebSettings ws;
            ws.port = pickPort();
            ws.bind = "127.0.0.1";
            if (web_start(ws)) return ws.port;
        }
        std::abort();
    }();
    return port;
}

// The server's first answer to these bytes on one connection ("" when the bytes hold no
// whole head: they are sent, and the connection reset). withBody: whether the answer
// carries the body its Content-Length gives; untilClose: read on to the server's close.
// The client sends no FIN: at thousands of inputs a second, connections in TIME_WAIT
// would run the loopback ports out. Its reset after the answer leaves nothing behind.
std::string throughServer(const std::string& bytes, bool wholeHead, bool withBody, bool untilClose) {
    const int fd = fuzzutil::connectLoopback(serverPort());
    const linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the server closed after a refusal
        off += size_t(n);
    }
    std::string got;
    char buf[65536];
    auto answerWhole = [&] {
        const size_t end = got.find("\r\n\r\n");
        if (end == std::string::npos) return false;
        const size_t cl = got.find("\r\nContent-Length: ");
        const size_t length = cl < end ? std::strtoul(got.c_str() + cl + 18, nullptr, 10) : 0;
        return got.size() >= end + 4 + (withBody ? length : 0);
    };
    while (wholeHead && (untilClose || !answerWhole())) {
        if (fuzzutil::pollOne(fd, POLLIN, 5000) != 1) __builtin_trap();  // no answer, or no close after it
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got.append(buf, size_t(n));
    }
    close(fd);
    return got;
}

std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzutil::Reader in(data, size);
    const uint8_t flags = in.byte();
    const int64_t now = 1797600000000LL + int64_t(in.byte()) * 3600000;
    web_resetStateForTests();
    web_setStation(flags & 0x10 ? 52.5 : 0, flags & 0x10 ? 13.4 : 0);
    static const char* kFiles[] = {"skyvane_aircraft.json", "skyvane_stats.json", "skyvane_status.json",
                                   "skyvane_receiver.json"};
    for (int i = 0; i < 4; ++i) {
        if (!(flags & (1 << i))) continue;
        size_t n = in.u16();
        if (n > in.left()) n = in.left();
        web_publish(kFiles[i], std::string(reinterpret_cast<const char*>(in.pos()), n), now);
        in.skip(n);
    }

    std::string buf(reinterpret_cast<const char*>(in.pos()), in.left());
    if (flags & 0x20) {
        const size_t end = web_requestHeadEnd(buf);
        WebAnswer expected;
        if (end > kWebMaxRequestHead) {
            expected.bytes = "HTTP/1.1 431 Request Header Fields Too Large\r\n";
            expected.close = true;
        } else if (end > 0) {
            expected = web_answer(buf.substr(0, end));
        }
        const size_t expectedHead = expected.bytes.find("\r\n\r\n");
        const bool withBody = expectedHead == std::string::npos || expected.bytes.size() > expectedHead + 4 ||
                              expected.bytes.find("\r\nContent-Length: 0\r\n") != std::string::npos;
        const std::string got = throughServer(buf, end > 0, withBody, expected.close);
        if (end > 0 && statusLine(got) != statusLine(expected.bytes)) __builtin_trap();
    }
    for (;;) {
        const size_t end = web_requestHeadEnd(buf);
        if (end == 0) break;  // the server waits for more (or refuses an over-long head)
        if (end > buf.size()) __builtin_trap();
        const std::string head = buf.substr(0, end);
        const WebAnswer a = web_answer(head);
        check(head, a);
        if (a.close) break;
        buf.erase(0, end);
    }
    return 0;
}
