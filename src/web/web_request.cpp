// What the page answers, decided from the request alone: no socket, no server state but
// the texts and plots it serves. The server (web_server.cpp) calls web_checkHead and
// web_answer; tests and the fuzzer call them directly.
#include <chrono>
#include <cstring>

#include "web/assets.h"
#include "web/web_metrics.h"
#include "web/web_server.h"
#include "web/web_state.h"

namespace {

const char* kJson = "application/json; charset=utf-8";

// The match is exact, query string included: "/" becomes "/index.html", but "/?a=1" finds nothing.
const WebAsset* findAsset(const std::string& url) {
    std::string path = url == "/" ? "/index.html" : url;
    for (const WebAsset& a : web_pageAssets())
        if (path == a.path) return &a;
    return nullptr;
}

bool readOnly(const std::string& method) { return method == "GET" || method == "HEAD"; }

WebResponse noBody() { return WebResponse{413, "text/plain", "no request body here\n"}; }

}  // namespace

int64_t web_wallMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Status 0 means the head passes and no answer is due yet. The method is tested first, so a POST
// with a body gets 405, not 413.
WebResponse web_checkHead(const WebRequestHead& head) {
    if (!readOnly(head.method)) return WebResponse{405, "text/plain", "GET or HEAD only\n"};
    // The length is compared as text: "0" passes, "00" counts as a body, and so does any
    // Transfer-Encoding.
    if ((head.contentLength && strcmp(head.contentLength, "0") != 0) || head.transferEncoding) return noBody();
    return WebResponse{0, "", ""};
}

// The method is not looked at before the asset lookup, so web_checkHead must have passed this
// head. An asset travels as a pointer with an empty body; web_route copies its bytes instead.
WebResponse web_answer(const WebRequestHead& head, bool sawBody) {
    if (sawBody) return noBody();
    if (const WebAsset* a = findAsset(head.url)) return WebResponse{200, a->type, "", a};
    return web_route(head.method, head.url);
}

// HEAD gets the same answer as GET, body included.
WebResponse web_route(const std::string& method, const std::string& url) {
    if (!readOnly(method)) return WebResponse{405, "text/plain", "GET or HEAD only\n"};
    if (const WebAsset* a = findAsset(url)) return WebResponse{200, a->type, std::string(a->data, a->size)};
    static const char* files[] = {"aircraft", "stats", "status", "receiver"};
    for (const char* f : files) {
        // For example, "/data/stats.json" is answered from the state text "skyvane_stats.json".
        if (url == std::string("/data/") + f + ".json") {
            auto text = web_stateText(std::string("skyvane_") + f + ".json");
            // A known name without a text yet gives 503, which keeps it apart from the 404 for
            // unknown paths.
            if (!text) return WebResponse{503, "text/plain", "not written yet\n"};
            return WebResponse{200, kJson, *text};
        }
    }
    if (url == "/data/coverage.json") return WebResponse{200, kJson, web_coverageJson(web_wallMs())};
    if (url == "/data/history.json") return WebResponse{200, kJson, web_historyJson()};
    if (url == "/metrics")
        return WebResponse{200, "text/plain; version=0.0.4; charset=utf-8",
                           web_metricsText(web_collectMetrics(web_wallMs()))};
    return WebResponse{404, "text/plain", "not found\n"};
}
