#include "web/web_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <cstring>
#include <mutex>

#include "config/config.h"
#include "log/log.h"
#include "net/json_state.h"
#include "web/assets.h"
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

// Per-connection state between the calls libmicrohttpd makes for one request.
struct RequestState {
    bool sawBody = false;
};

MHD_Result queue(MHD_Connection* c, const WebResponse& r) {
    const WebAsset* asset = r.asset;
    MHD_Response* resp;
    if (asset)
        resp = MHD_create_response_from_buffer(asset->size, const_cast<char*>(asset->data), MHD_RESPMEM_PERSISTENT);
    else
        resp = MHD_create_response_from_buffer(r.body.size(), const_cast<char*>(r.body.data()), MHD_RESPMEM_MUST_COPY);
    if (!resp) return MHD_NO;
    MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, asset ? asset->type : r.type.c_str());
    MHD_add_response_header(resp, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(resp, "Cache-Control", asset ? "max-age=300" : "no-store");
    MHD_add_response_header(resp, "Content-Security-Policy",
                            "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
    if (r.status == MHD_HTTP_METHOD_NOT_ALLOWED) MHD_add_response_header(resp, "Allow", "GET, HEAD");
    MHD_Result ret = MHD_queue_response(c, unsigned(r.status), resp);
    MHD_destroy_response(resp);
    return ret;
}

WebRequestHead headOf(MHD_Connection* c, const char* url, const char* method) {
    WebRequestHead h;
    h.method = method;
    h.url = url;
    h.contentLength = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    h.transferEncoding = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING) != nullptr;
    return h;
}

MHD_Result handle(void*, MHD_Connection* c, const char* url, const char* method, const char*, const char*,
                  size_t* uploadSize, void** reqCls) {
    auto* st = static_cast<RequestState*>(*reqCls);
    if (!st) {
        st = new RequestState();
        *reqCls = st;
        WebResponse refusal = web_checkHead(headOf(c, url, method));
        if (refusal.status != 0) return queue(c, refusal);
        return MHD_YES;
    }
    if (*uploadSize) {
        // A body without a length header: refuse it, without keeping any of it.
        st->sawBody = true;
        *uploadSize = 0;
        return MHD_YES;
    }
    return queue(c, web_answer(headOf(c, url, method), st->sawBody));
}

void completed(void*, MHD_Connection*, void** reqCls, MHD_RequestTerminationCode) {
    delete static_cast<RequestState*>(*reqCls);
    *reqCls = nullptr;
}

}  // namespace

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
    std::lock_guard<std::mutex> lk(server().mu);
    if (server().daemon) MHD_stop_daemon(server().daemon);
    server().daemon = nullptr;
}

void web_startFromConfig() {
    const FeederConfig& cfg = feeder_config();
    web_setStation(cfg.lat, cfg.lon);
    json_setPublishHook([](const char* file, const std::string& text) { web_publish(file, text, web_wallMs()); });
    web_start(web_settingsFromConfig(cfg.config_file, cfg.dump_closed != 0));
}
