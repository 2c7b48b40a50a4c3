// The station page and metrics server: libmicrohttpd with its own small thread pool,
// read-only, everything served from memory. Routes: "/" (the page and its files),
// "/data/aircraft.json", "/data/stats.json", "/data/status.json", "/data/receiver.json"
// (the state files' bytes), "/data/coverage.json", "/data/history.json" (the page's
// plots) and "/metrics"; anything else is 404, any method but GET and HEAD 405, and a
// request with a body 413.
#pragma once

#include <cstdint>
#include <string>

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
// station position for the coverage plot.
void web_startFromConfig();

struct WebAsset;

// The response to one request, for tests that need no socket. asset: one of the page's
// files, served from its built-in bytes (body is then empty).
struct WebResponse {
    int status = 200;
    std::string type;
    std::string body;
    const WebAsset* asset = nullptr;
};
WebResponse web_route(const std::string& method, const std::string& url);

// One request as the HTTP server has read it. The server calls web_checkHead once the
// head is in, then web_answer once the whole request is; both need no socket.
struct WebRequestHead {
    std::string method;
    std::string url;
    const char* contentLength = nullptr;  // the Content-Length header, when sent
    bool transferEncoding = false;        // a Transfer-Encoding header was sent
};
// A refusal decided by the head alone (405, 413), or status 0: read on.
WebResponse web_checkHead(const WebRequestHead& head);
// sawBody: body bytes came although the head announced none.
WebResponse web_answer(const WebRequestHead& head, bool sawBody);

// Wall-clock milliseconds, the time of the coverage plot and the metrics.
int64_t web_wallMs();
