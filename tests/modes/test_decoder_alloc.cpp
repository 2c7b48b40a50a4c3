// The message path must not allocate: a counting operator new watches the decoder.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "decoder_test_util.h"
#include "modes/addr_filter.h"
#include "modes/mode_ac.h"
#include "test_support.h"

namespace {
// Raised by the replaced operator new below. The test compares two readings, so allocations by the
// test's own set-up do not count.
std::atomic<long> g_allocations{0};
}

// The default array form forwards here, so vectors, strings and new[] are all counted. Memory
// comes from malloc because using new here would recurse. A request for 0 bytes becomes 1, since
// malloc(0) may return null and would look like exhaustion.
void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

using namespace dtest;

TEST(DecoderAllocation, NoneOnTheMessagePath) {
    resetDecoder();
    std::vector<Frame> frames;
    for (const char* name : {"modes/sample_data_adsb.csv", "modes/sample_data_commb_df20.csv",
                             "modes/sample_data_commb_df21.csv"}) {
        if (!testsupport::dataAvailable(name)) continue;
        for (const auto& line : testsupport::readLines(testsupport::dataPath(name))) {
            // The 28-digit field, quoted or not.
            size_t pos = 0;
            while (pos < line.size()) {
                size_t end = line.find(',', pos);
                if (end == std::string::npos) end = line.size();
                std::string f = line.substr(pos, end - pos);
                // A quoted field has 30 characters, and dropping both ends leaves the 28 tested
                // next.
                if (!f.empty() && f.front() == '"') f = f.substr(1, f.size() - 2);
                if (f.size() == 28) frames.push_back(fromHex(f));
                pos = end + 1;
            }
        }
    }
    // Hand-built frames cover what the recordings lack: all-calls, DF18, Mode A/C.
    Squitter anon(0x00ABCD, 18, 1);
    anon.me(1, 5, 31).me(41, 43, 2);
    frames.push_back(anon.seal());
    frames.push_back(fromHex("5D4CA2D158CF3D"));
    frames.push_back(Frame{});
    // Read after the frames are built, because push_back and the strings allocate.
    const long before = g_allocations.load();
    int decoded = 0;
    // The second pass meets addresses the first has taught, and moves the expiry time from 0 to
    // 70000.
    for (int pass = 0; pass < 2; ++pass) {
        for (const Frame& f : frames) {
            ModesMessage mm{};
            decoded += modesDecodeMessage(&mm, f.data()) == 0;
            addressFilterExpire(static_cast<uint64_t>(pass) * 70000);
        }
    }
    ModesMessage ac{};
    modesDecodeModeA(&ac, 0x7700);
    EXPECT_EQ(g_allocations.load() - before, 0);
    // Without this, a run that rejected all frames would pass.
    EXPECT_GT(decoded, 0);
}
