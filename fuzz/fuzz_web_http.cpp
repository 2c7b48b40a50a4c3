// The station page's request handling without a socket: the request's bytes are read
// the way the HTTP server reads them (request line, header lines, then any body) and go
// through web_checkHead and web_answer, the two calls the server makes; beforehand the
// state files the page serves (and the coverage and rate history built from them) may
// be replaced by texts from the input. Checked on every answer: only GET and HEAD are
// ever answered 200 and every other method 405, a request with a body is refused, the
// status is one the page uses, and the plots' JSON always parses.
// Input: byte 0 says which state texts follow (0x01 aircraft, 0x02 statistics, 0x04
// status, 0x08 receiver, each a 2-byte length and the text) and whether a station
// position is set (0x10); byte 1 moves the clock by that many hours; the rest is the
// request.
#include <jansson.h>

#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_util.h"
#include "web/assets.h"
#include "web/web_server.h"
#include "web/web_state.h"

namespace {

bool sameText(std::string_view a, const char* b) {
    const size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The next line without its end; false when no line end is left.
bool nextLine(std::string_view& rest, std::string_view& line) {
    const size_t e = rest.find('\n');
    if (e == std::string_view::npos) return false;
    line = rest.substr(0, e);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    rest.remove_prefix(e + 1);
    return true;
}

bool knownStatus(int s) { return s == 200 || s == 404 || s == 405 || s == 413 || s == 503; }

void checkJson(const WebResponse& r) {
    json_error_t err;
    json_t* j = json_loadb(r.body.data(), r.body.size(), 0, &err);
    if (!j) __builtin_trap();  // the page could not read its own plot data
    json_decref(j);
}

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

    std::string_view rest(reinterpret_cast<const char*>(in.pos()), in.left());
    std::string_view line;
    if (!nextLine(rest, line)) return 0;  // no whole request line: the server waits for more
    const size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return 0;  // the server refuses such a line itself
    const size_t sp2 = line.find(' ', sp1 + 1);
    WebRequestHead head;
    head.method = std::string(line.substr(0, sp1));
    head.url = std::string(line.substr(sp1 + 1, sp2 == std::string_view::npos ? std::string_view::npos : sp2 - sp1 - 1));
    const size_t query = head.url.find('?');  // the server routes on the path alone
    if (query != std::string::npos) head.url.resize(query);
    std::string contentLength;
    bool haveLength = false;
    while (nextLine(rest, line) && !line.empty()) {
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = line.substr(0, colon), value = trim(line.substr(colon + 1));
        if (sameText(name, "Content-Length")) {
            contentLength = std::string(value);
            haveLength = true;
        } else if (sameText(name, "Transfer-Encoding")) {
            head.transferEncoding = true;
        }
    }
    if (haveLength) head.contentLength = contentLength.c_str();

    const bool readOnly = head.method == "GET" || head.method == "HEAD";
    // The header value as the server hands it over: a C string.
    const bool bodyAnnounced = head.transferEncoding || (haveLength && std::strcmp(head.contentLength, "0") != 0);
    WebResponse r = web_checkHead(head);
    if (r.status == 0) {
        if (!readOnly || bodyAnnounced) __builtin_trap();
        r = web_answer(head, !rest.empty());
        if (!rest.empty() && r.status != 413) __builtin_trap();  // a body must never be taken
    } else if (readOnly && !bodyAnnounced) {
        __builtin_trap();  // a plain GET refused before it was read
    }
    if (!knownStatus(r.status)) __builtin_trap();
    if ((r.status == 405) == readOnly) __builtin_trap();
    if (r.status == 200 && r.type.empty()) __builtin_trap();
    if (r.asset && (r.status != 200 || !r.body.empty())) __builtin_trap();
    if (r.status == 200 && (head.url == "/data/coverage.json" || head.url == "/data/history.json")) checkJson(r);
    return 0;
}
