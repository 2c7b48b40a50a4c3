// Decodes a gzip body in the page's tests, as a browser would.
#pragma once

#include <zlib.h>

#include <string>

// The body of a gzip stream, or "<not gzip>" when it does not decode whole.
inline std::string gunzip(const std::string& z) {
    z_stream zs{};
    if (inflateInit2(&zs, 31) != Z_OK) return "<not gzip>";
    std::string out;
    char buf[65536];
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data()));
    zs.avail_in = uInt(z.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(buf, sizeof buf - zs.avail_out);
    }
    bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
    inflateEnd(&zs);
    return whole ? out : "<not gzip>";
}
