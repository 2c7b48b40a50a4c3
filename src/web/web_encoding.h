// How the page's answers travel: gzip for clients that ask for it, compressed once per
// new body rather than per request, and the validators (ETag, If-None-Match) that let
// a browser keep what it has. The aircraft file alone is some 160 KB every second
// uncompressed; gzipped it is about a seventh of that.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Whether an Accept-Encoding value takes gzip ("gzip", "x-gzip" or "*", without q=0).
bool web_acceptsGzip(const std::string& acceptEncoding);

// The gzip form of a body (nullptr when zlib fails).
std::shared_ptr<const std::string> web_gzip(const std::string& body);

// A strong validator of the body: a quoted hash of its bytes.
std::string web_etag(const std::string& body);

// Whether an If-None-Match value ("*", or a list of tags, weak ones compared weakly)
// names this tag.
bool web_etagMatches(const std::string& ifNoneMatch, const std::string& etag);

// Bodies below this size go out as they are: gzip's own framing would eat the gain.
constexpr size_t kWebGzipMinBytes = 512;

// One path's body as last served, its tag and its gzip form, kept until the body
// changes. Keyed by path, so it holds at most one entry per route.
struct WebEncodedBody {
    std::string body;
    std::string etag;
    std::shared_ptr<const std::string> gzipped;  // nullptr: not compressed (yet)
};

class WebEncodingCache {
public:
    // The entry for this body at this path, compressed when wantGzip and the body is
    // large enough; a body equal to the last one of the path reuses its work.
    std::shared_ptr<const WebEncodedBody> get(const std::string& path, const std::string& body, bool wantGzip);
    // Bodies compressed since start, for tests and the benchmark.
    unsigned compressions() const;

private:
    struct Slot {
        std::string path;
        std::shared_ptr<const WebEncodedBody> entry;
    };
    mutable std::mutex mu_;
    std::vector<Slot> slots_;
    unsigned compressions_ = 0;
};

// The server's cache (its thread is the one user; tests read the count).
WebEncodingCache& web_encodingCache();
