#include "web/web_encoding.h"

#include <strings.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

std::string trimmed(const std::string& s, size_t b, size_t e) {
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return s.substr(b, e - b);
}

// The comma-separated elements of a header value, trimmed, empty ones left out.
std::vector<std::string> elements(const std::string& value) {
    std::vector<std::string> out;
    size_t b = 0;
    while (b <= value.size()) {
        size_t e = value.find(',', b);
        if (e == std::string::npos) e = value.size();
        std::string item = trimmed(value, b, e);
        if (!item.empty()) out.push_back(std::move(item));
        b = e + 1;
    }
    return out;
}

}  // namespace

bool web_acceptsGzip(const std::string& acceptEncoding) {
    for (const std::string& item : elements(acceptEncoding)) {
        size_t semi = item.find(';');
        std::string coding = trimmed(item, 0, semi == std::string::npos ? item.size() : semi);
        if (strcasecmp(coding.c_str(), "gzip") != 0 && strcasecmp(coding.c_str(), "x-gzip") != 0 && coding != "*")
            continue;
        // "gzip;q=0" refuses it; any other weight takes it.
        double q = 1;
        if (semi != std::string::npos) {
            std::string param = trimmed(item, semi + 1, item.size());
            if (param.size() > 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=')
                q = std::strtod(param.c_str() + 2, nullptr);
        }
        if (q > 0) return true;
    }
    return false;
}

std::shared_ptr<const std::string> web_gzip(const std::string& body) {
    z_stream zs{};
    // 31: a gzip header and trailer rather than zlib's. On the aircraft file (300
    // aircraft, 160 KB) level 8 with Z_FILTERED gives what level 9 gives (21.4 KB
    // against 23.4 KB at the default level 6) in 10 % less time; each body is
    // compressed once however many clients read it.
    if (deflateInit2(&zs, 8, Z_DEFLATED, 31, 8, Z_FILTERED) != Z_OK) return nullptr;
    auto out = std::make_shared<std::string>();
    out->resize(deflateBound(&zs, uLong(body.size())));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    zs.avail_in = uInt(body.size());
    zs.next_out = reinterpret_cast<Bytef*>(out->data());
    zs.avail_out = uInt(out->size());
    int rc = deflate(&zs, Z_FINISH);
    size_t used = zs.total_out;
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) return nullptr;
    out->resize(used);
    return out;
}

std::string web_etag(const std::string& body) {
    // FNV-1a over the bytes, with the length: enough to tell one version of a file
    // from the next.
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : body) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char buf[48];
    snprintf(buf, sizeof buf, "\"%016llx-%zx\"", (unsigned long long)h, body.size());
    return buf;
}

bool web_etagMatches(const std::string& ifNoneMatch, const std::string& etag) {
    for (std::string tag : elements(ifNoneMatch)) {
        if (tag == "*") return true;
        // If-None-Match compares weakly: W/"x" names "x" too.
        if (tag.rfind("W/", 0) == 0) tag.erase(0, 2);
        if (tag == etag) return true;
    }
    return false;
}

std::shared_ptr<const WebEncodedBody> WebEncodingCache::get(const std::string& path, const std::string& body,
                                                            bool wantGzip) {
    const bool compress = wantGzip && body.size() >= kWebGzipMinBytes;
    std::shared_ptr<const WebEncodedBody> same;
    {
        std::lock_guard<std::mutex> lk(mu_);
        for (const Slot& s : slots_) {
            if (s.path != path) continue;
            if (s.entry->body == body) {
                if (!compress || s.entry->gzipped) return s.entry;
                same = s.entry;
            }
            break;
        }
    }
    auto e = std::make_shared<WebEncodedBody>();
    e->body = body;
    e->etag = same ? same->etag : web_etag(body);
    if (compress) e->gzipped = web_gzip(body);
    std::lock_guard<std::mutex> lk(mu_);
    if (e->gzipped) ++compressions_;
    for (Slot& s : slots_) {
        if (s.path == path) {
            s.entry = e;
            return e;
        }
    }
    slots_.push_back(Slot{path, e});
    return e;
}

unsigned WebEncodingCache::compressions() const {
    std::lock_guard<std::mutex> lk(mu_);
    return compressions_;
}

WebEncodingCache& web_encodingCache() {
    static WebEncodingCache c;
    return c;
}
