// The station page's files, built into the binary from src/web/page (no file is read
// at run time, so no request can name a path on the station).
#pragma once

#include <cstddef>
#include <vector>

struct WebAsset {
    const char* path;  // "/index.html", "/app.js", ...
    const char* type;  // Content-Type
    const char* data;
    size_t size;
};
const std::vector<WebAsset>& web_pageAssets();
