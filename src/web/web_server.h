// The station page and metrics server: a small HTTP/1.1 server on one thread of its
// own, read-only, everything served from memory. Routes: "/" (the page and its files),
// "/data/aircraft.json", "/data/stats.json", "/data/status.json", "/data/receiver.json"
// (the state files; the status copy without the station's MAC and local address),
// "/data/coverage.json", "/data/history.json", "/data/range.json" (the page's plots),
// "/data/hints.json" (what its cards advise) and "/metrics"; anything else is 404, any
// method but GET and HEAD 405, a request with a body 413 and a malformed request 400. A
// connection must send a whole request within 10 s of connecting (or of its previous
// answer), and one address may hold 8 connections.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "state/json_state.h"

struct WebSettings {
    bool enabled = true;
    int port = 32080;
    std::string bind;  // "" = all interfaces
};

// [web] enabled, port, bind; bind defaults to 127.0.0.1 when dump_closed is set.
WebSettings web_settingsFromConfig(const std::string& configPath, bool dumpClosed);

// Starts the server (a bind failure is logged once and the daemon runs on without the
// page). Returns true when it listens.
bool web_start(const WebSettings& settings);
void web_stop();

// The daemon's wiring: the settings from the file, the state-file hand-over and the
// station position for the coverage plot. The coverage file is saved by the page's
// thread every 10 minutes while the page runs, and at web_stop.
void web_startFromConfig();

// The state-file hand-over, called on the thread that writes the files (the one that
// reads the source): the page takes the text, its figures and the status file's page
// copy (see web_publish); no disk work here.
void web_onStateFile(const char* file, const std::shared_ptr<const std::string>& text,
                     const JsonAircraftSummary* aircraft, const std::optional<std::string>* statusPage);

// The folder the coverage is kept in ("" = none, ends in '/'): the service's state
// folder ($STATE_DIRECTORY) when it has one, else the state files' folder.
std::string web_coverageFolder(const std::string& jsonDir);

// The response to one request, for tests that need no socket.
struct WebResponse {
    int status = 200;
    std::string type;
    std::string body;
};
WebResponse web_route(const std::string& method, const std::string& url);

// Bounds of the server, per connection and in all.
constexpr unsigned kWebConnectionLimit = 64;
constexpr unsigned kWebPerAddressLimit = 8;
constexpr size_t kWebMaxRequestHead = 32 * 1024;
constexpr uint64_t kWebRequestTimeoutMs = 10000;
// A connection takes no request after this long: the answer to a request it sends later
// closes it (so it is gone at most one send time-out after).
constexpr uint64_t kWebConnectionLifetimeMs = 60000;
// 0: back to kWebConnectionLifetimeMs.
void web_setConnectionLifetimeForTests(uint64_t ms);

// Where the head of the request at the start of buf ends (just past its empty line),
// or 0 while it is incomplete; with lines, also its lines before the empty one, without
// their line ends. The one place that frames a head: the server and web_answer alike.
size_t web_splitHead(const std::string& buf, std::vector<std::string>* lines);
size_t web_requestHeadEnd(const std::string& buf);

// The answer to one request head (request line and headers up to the blank line), as
// the bytes that go on the wire, and whether the connection closes after it. No socket
// involved: the server and the tests call it alike.
struct WebAnswer {
    std::string bytes;
    bool close = true;
};
WebAnswer web_answer(const std::string& head);
