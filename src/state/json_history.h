// One slot of the aircraft-list history ring. The ring keeps an hour of snapshots, 120
// texts of about half a kilobyte per aircraft each, so a slot holds its text deflated
// (a tenth of the size or less) and inflates it again when asked: the text given back
// is the one stored, byte for byte.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class JsonHistorySlot {
public:
    JsonHistorySlot() = default;
    JsonHistorySlot(const JsonHistorySlot& other);
    JsonHistorySlot(JsonHistorySlot&&) noexcept = default;
    JsonHistorySlot& operator=(const JsonHistorySlot& other);
    JsonHistorySlot& operator=(JsonHistorySlot&&) noexcept = default;

    // Stores a copy of `text` (an empty text is a stored text too, unlike an empty slot).
    JsonHistorySlot& operator=(std::string_view text);
    JsonHistorySlot& operator=(std::nullopt_t);

    bool has_value() const { return stored_; }
    explicit operator bool() const { return stored_; }
    // The stored text, rebuilt; empty for an empty slot.
    std::string text() const;
    std::string operator*() const { return text(); }

    size_t textBytes() const { return textSize_; }
    // What the slot holds in memory for its text.
    size_t storedBytes() const { return packedSize_; }

private:
    std::unique_ptr<char[]> packed_;
    size_t packedSize_ = 0;
    size_t textSize_ = 0;
    bool stored_ = false;
    bool deflated_ = false;  // false: kept as it is (deflate refused it, or it would not shrink)
};
