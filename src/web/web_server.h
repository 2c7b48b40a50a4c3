// The station page and metrics server: libmicrohttpd with its own small thread pool,
// read-only, everything served from memory. Routes: "/" (the page and its files),
// "/data/aircraft.json", "/data/stats.json", "/data/status.json", "/data/receiver.json"
// (the state files' bytes), "/data/coverage.json", "/data/history.json",
// "/data/range.json" (the page's plots), "/data/hints.json" (what its cards advise) and
// "/metrics"; anything else is 404, any method but GET and HEAD 405, and a
// request with a body 413.
#pragma once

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
