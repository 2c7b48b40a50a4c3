// Arbitrary bytes through the UAT report path as the reader sees them: cut into reads
// of varying length, split into lines, each line parsed and, when accepted, queued. The
// upload queue is emptied after every input so memory stays bounded.
#include <cstddef>
#include <cstdint>
#include <string>

#include "companions/uat.h"
#include "feed/flight_item.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte chooses how the rest is cut into reads (1 to 256 bytes each), so
    // the corpus explores line ends falling anywhere in a read. A small line limit
    // now and then reaches the over-long path without megabyte inputs.
    const uint8_t shape = data[0];
    const size_t limit = (shape & 0x80) ? 64 : UatLineSplitter::kDefaultMaxLine;
    UatLineSplitter splitter(limit);
    const char* p = reinterpret_cast<const char*>(data + 1);
    size_t left = size - 1;
    size_t step = static_cast<size_t>(shape & 0x7f) + 1;
    while (left > 0) {
        const size_t n = step < left ? step : left;
        splitter.feed(p, n, [](std::string_view line) { uat_store978data(std::string(line)); });
        p += n;
        left -= n;
        step = (step * 7 + 3) % 256 + 1;
    }
    splitter.reset();
    flightQueue_take(upload_queue());
    return 0;
}
