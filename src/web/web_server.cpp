#include "web/web_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>
#include <mutex>

#include <jansson.h>

#include "config/config.h"
#include "log/log.h"
#include "net/json_state.h"
#include "util/station_hints.h"
#include "web/assets.h"
#include "web/web_metrics.h"
#include "web/web_state.h"

namespace {

// Bounds that keep a hostile or broken client from costing the station anything: few
// connections, small per-connection memory (so huge headers or URLs are refused), and
// an inactivity time-out.
constexpr unsigned kThreads = 2;
constexpr unsigned kConnectionLimit = 64;
constexpr unsigned kPerIpLimit = 32;
constexpr size_t kConnectionMemory = 32 * 1024;
constexpr unsigned kTimeoutS = 10;

struct Server {
    std::mutex mu;
    MHD_Daemon* daemon = nullptr;
};

Server& server() {
    static Server s;
    return s;
}

int64_t wallMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

const char* kJson = "application/json; charset=utf-8";

// Per-connection state between the calls libmicrohttpd makes for one request.
struct RequestState {
    bool sawBody = false;
};

MHD_Result queue(MHD_Connection* c, const WebResponse& r, bool isAsset, const WebAsset* asset) {
    MHD_Response* resp;
    if (isAsset)
        resp = MHD_create_response_from_buffer(asset->size, const_cast<char*>(asset->data), MHD_RESPMEM_PERSISTENT);
    else
        resp = MHD_create_response_from_buffer(r.body.size(), const_cast<char*>(r.body.data()), MHD_RESPMEM_MUST_COPY);
    if (!resp) return MHD_NO;
    MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, isAsset ? asset->type : r.type.c_str());
    MHD_add_response_header(resp, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(resp, "Cache-Control", isAsset ? "max-age=300" : "no-store");
    MHD_add_response_header(resp, "Content-Security-Policy",
                            "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
    if (r.status == MHD_HTTP_METHOD_NOT_ALLOWED) MHD_add_response_header(resp, "Allow", "GET, HEAD");
    MHD_Result ret = MHD_queue_response(c, unsigned(r.status), resp);
    MHD_destroy_response(resp);
    return ret;
}

const WebAsset* findAsset(const std::string& url) {
    std::string path = url == "/" ? "/index.html" : url;
    for (const WebAsset& a : web_pageAssets())
        if (path == a.path) return &a;
    return nullptr;
}

MHD_Result handle(void*, MHD_Connection* c, const char* url, const char* method, const char*, const char*,
                  size_t* uploadSize, void** reqCls) {
    auto* st = static_cast<RequestState*>(*reqCls);
    if (!st) {
        st = new RequestState();
        *reqCls = st;
        bool readOnly = !strcmp(method, MHD_HTTP_METHOD_GET) || !strcmp(method, MHD_HTTP_METHOD_HEAD);
        if (!readOnly) return queue(c, WebResponse{MHD_HTTP_METHOD_NOT_ALLOWED, "text/plain", "GET or HEAD only\n"}, false, nullptr);
        const char* len = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
        const char* te = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING);
        if ((len && strcmp(len, "0") != 0) || te)
            return queue(c, WebResponse{MHD_HTTP_CONTENT_TOO_LARGE, "text/plain", "no request body here\n"}, false,
                         nullptr);
        return MHD_YES;
    }
    if (*uploadSize) {
        // A body without a length header: refuse it, without keeping any of it.
        st->sawBody = true;
        *uploadSize = 0;
        return MHD_YES;
    }
    if (st->sawBody)
        return queue(c, WebResponse{MHD_HTTP_CONTENT_TOO_LARGE, "text/plain", "no request body here\n"}, false, nullptr);
    if (const WebAsset* a = findAsset(url)) return queue(c, WebResponse{}, true, a);
    return queue(c, web_route(method, url), false, nullptr);
}

void completed(void*, MHD_Connection*, void** reqCls, MHD_RequestTerminationCode) {
    delete static_cast<RequestState*>(*reqCls);
    *reqCls = nullptr;
}

// The hints the page's cards show, the very texts `skyvane --status` prints.
std::string hintsJson() {
    const std::string path = feeder_config().config_file;
    json_t* root = json_object();
    json_t* link = json_object();
    for (LinkReason r : kLinkReasons)
        json_object_set_new(link, station_linkReasonName(r), json_string(station_linkHint(r, path).c_str()));
    json_object_set_new(root, "link", link);
    json_object_set_new(root, "station_position", json_string(kHintStationPosition));
    json_object_set_new(root, "aircraft_position", json_string(kHintNoAircraftPosition));
    char* text = json_dumps(root, JSON_COMPACT);
    std::string out = text ? text : "{}";
    free(text);
    json_decref(root);
    return out;
}

}  // namespace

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

WebResponse web_route(const std::string& method, const std::string& url) {
    if (method != "GET" && method != "HEAD") return WebResponse{405, "text/plain", "GET or HEAD only\n"};
    if (const WebAsset* a = findAsset(url)) return WebResponse{200, a->type, std::string(a->data, a->size)};
    static const char* files[] = {"aircraft", "stats", "status", "receiver"};
    for (const char* f : files) {
        if (url == std::string("/data/") + f + ".json") {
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
    s.bind = ini_getString(path, "web", "bind", std::string(dumpClosed ? "127.0.0.1" : "")).value_or("");
    return s;
}

bool web_start(const WebSettings& ws) {
    std::lock_guard<std::mutex> lk(server().mu);
    if (!ws.enabled || server().daemon) return server().daemon != nullptr;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(ws.port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!ws.bind.empty() && inet_pton(AF_INET, ws.bind.c_str(), &addr.sin_addr) != 1) {
        log_info("Station page: invalid bind address '%s'; the page is off.\n", ws.bind.c_str());
        return false;
    }
    MHD_Daemon* d = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL, uint16_t(ws.port), nullptr, nullptr, &handle, nullptr,
        MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&addr), MHD_OPTION_THREAD_POOL_SIZE, kThreads,
        MHD_OPTION_CONNECTION_LIMIT, kConnectionLimit, MHD_OPTION_PER_IP_CONNECTION_LIMIT, kPerIpLimit,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_CONNECTION_TIMEOUT, kTimeoutS,
        MHD_OPTION_NOTIFY_COMPLETED, &completed, nullptr, MHD_OPTION_END);
    if (!d) {
        log_info("Station page: cannot listen on %s:%d (%s); the daemon runs on without it.\n",
                 ws.bind.empty() ? "*" : ws.bind.c_str(), ws.port, strerror(errno));
        return false;
    }
    server().daemon = d;
    log_debug("web_start", 1, "Station page on http://%s:%d/\n", ws.bind.empty() ? "0.0.0.0" : ws.bind.c_str(),
              ws.port);
    return true;
}

void web_stop() {
    {
        std::lock_guard<std::mutex> lk(server().mu);
        if (server().daemon) MHD_stop_daemon(server().daemon);
        server().daemon = nullptr;
    }
    web_saveCoverage(false);
}

void web_startFromConfig() {
    const FeederConfig& cfg = feeder_config();
    web_setStation(cfg.lat, cfg.lon);
    if (std::string dir = web_coverageFolder(cfg.json_dir); !dir.empty()) web_keepCoverageIn(dir + "skyvane_coverage.json");
    json_setPublishHook([](const char* file, const std::string& text) {
        web_publish(file, text, wallMs());
        if (strcmp(file, "skyvane_aircraft.json") == 0) web_saveCoverage(true);
    });
    web_start(web_settingsFromConfig(cfg.config_file, cfg.dump_closed != 0));
}
