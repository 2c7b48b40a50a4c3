#include "state/json_history.h"

#include <zlib.h>

#include <cstring>
#include <limits>

namespace {

// Raw deflate (no header or checksum: the slot knows the text's length) at level 6:
// a 500-aircraft list (263 kB) takes 3 ms here and keeps 36 kB; level 1 takes a third
// of the time and keeps half as much again, level 9 three times the time for 7 % less.
constexpr int kLevel = 6;
constexpr int kWindowBits = -15;

bool deflateText(std::string_view text, std::unique_ptr<char[]>& out, size_t& outSize) {
    if (text.size() > std::numeric_limits<uInt>::max()) return false;
    z_stream zs{};
    if (deflateInit2(&zs, kLevel, Z_DEFLATED, kWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    const uLong bound = deflateBound(&zs, uLong(text.size()));
    std::unique_ptr<char[]> buf(new (std::nothrow) char[bound]);
    bool ok = false;
    if (buf) {
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
        zs.avail_in = uInt(text.size());
        zs.next_out = reinterpret_cast<Bytef*>(buf.get());
        zs.avail_out = uInt(bound);
        ok = deflate(&zs, Z_FINISH) == Z_STREAM_END && zs.total_out < text.size();
    }
    const size_t n = zs.total_out;
    deflateEnd(&zs);
    if (!ok) return false;
    out.reset(new (std::nothrow) char[n]);  // exactly what it takes, not the bound
    if (!out) return false;
    memcpy(out.get(), buf.get(), n);
    outSize = n;
    return true;
}

}  // namespace

JsonHistorySlot::JsonHistorySlot(const JsonHistorySlot& other)
    : packedSize_(other.packedSize_), textSize_(other.textSize_), stored_(other.stored_),
      deflated_(other.deflated_) {
    if (other.packed_) {
        packed_.reset(new char[packedSize_]);
        memcpy(packed_.get(), other.packed_.get(), packedSize_);
    }
}

JsonHistorySlot& JsonHistorySlot::operator=(const JsonHistorySlot& other) {
    if (this != &other) *this = JsonHistorySlot(other);
    return *this;
}

JsonHistorySlot& JsonHistorySlot::operator=(std::string_view text) {
    std::unique_ptr<char[]> packed;
    size_t size = 0;
    deflated_ = deflateText(text, packed, size);
    if (!deflated_) {  // too short to shrink, or no memory for deflate: keep it as it is
        size = text.size();
        packed.reset(size ? new char[size] : nullptr);
        if (size) memcpy(packed.get(), text.data(), size);
    }
    packed_ = std::move(packed);
    packedSize_ = size;
    textSize_ = text.size();
    stored_ = true;
    return *this;
}

JsonHistorySlot& JsonHistorySlot::operator=(std::nullopt_t) {
    packed_.reset();
    packedSize_ = textSize_ = 0;
    stored_ = deflated_ = false;
    return *this;
}

std::string JsonHistorySlot::text() const {
    if (!stored_ || textSize_ == 0) return {};
    if (!deflated_) return std::string(packed_.get(), packedSize_);
    std::string out(textSize_, '\0');
    z_stream zs{};
    if (inflateInit2(&zs, kWindowBits) != Z_OK) return {};
    zs.next_in = reinterpret_cast<Bytef*>(packed_.get());
    zs.avail_in = uInt(packedSize_);
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = uInt(out.size());
    const int rc = inflate(&zs, Z_FINISH);
    const bool whole = rc == Z_STREAM_END && zs.total_out == textSize_;
    inflateEnd(&zs);
    return whole ? out : std::string();
}
