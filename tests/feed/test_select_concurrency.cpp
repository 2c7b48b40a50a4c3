// The selector, the uploader and another producer running beside the decoding thread:
// nothing is lost or torn between the queues, and the thread sanitizer sees no race.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <fstream>
#include <thread>

#include "feed/select.h"
#include "feed/skyvane.pb.h"
#include "feed/upload.h"
#include "modes/crc.h"
#include "modes/decode.h"
#include "modes/track.h"
#include "test_support.h"

namespace {

std::vector<std::array<uint8_t, 14>> readFrames(const std::string& path) {
    std::vector<std::array<uint8_t, 14>> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const auto q1 = line.find('"');
        if (q1 == std::string::npos || line.size() < q1 + 29) continue;
        std::array<uint8_t, 14> f{};
        for (int i = 0; i < 14; ++i) f[i] = static_cast<uint8_t>(std::stoul(line.substr(q1 + 1 + 2 * i, 2), nullptr, 16));
        out.push_back(f);
    }
    return out;
}

TEST(SelectConcurrency, PassesAndUploadsBesideTheDecoder) {
    if (!testsupport::dataAvailable("modes/sample_data_adsb.csv")) GTEST_SKIP() << "shared Mode S sample not present";
    const auto frames = readFrames(testsupport::dataPath("modes/sample_data_adsb.csv"));
    modesInit();
    track_clear();
    flightQueue_take(upload_queue());

    std::atomic<bool> done{false};
    std::atomic<size_t> queuedBySelector{0}, queuedByOther{0}, uploaded{0};

    // The decoding thread: the recorded flight under 50 addresses, on a running clock.
    std::thread decoder([&] {
        uint64_t t = 1700000000000ull;
        for (int round = 0; round < 3; ++round)
            for (const auto& f : frames) {
                for (uint32_t k = 0; k < 50; k += 7) {
                    uint8_t b[14];
                    std::copy(f.begin(), f.end(), b);
                    const uint32_t addr = 0x300000 + k;
                    b[1] = static_cast<uint8_t>(addr >> 16);
                    b[2] = static_cast<uint8_t>(addr >> 8);
                    b[3] = static_cast<uint8_t>(addr);
                    b[11] = b[12] = b[13] = 0;
                    const uint32_t crc = modesChecksum(b, 112);
                    b[11] = static_cast<uint8_t>(crc >> 16);
                    b[12] = static_cast<uint8_t>(crc >> 8);
                    b[13] = static_cast<uint8_t>(crc);
                    ModesMessage mm{};
                    mm.sys_timestamp = t;
                    if (modesDecodeMessage(&mm, b) == 0) trackApplyMessage(&mm);
                }
                t += 300;
                if ((t / 300) % 200 == 0) trackPeriodicWork(t);
            }
        done = true;
    });
    std::thread selector([&] {
        uint64_t wall = 1700000000000ull;
        while (!done) {
            queuedBySelector += velmor_preparePass(SelectorSettings{}, [&] { return wall; });
            wall += 3000;
        }
    });
    // Another producer pushing straight onto the upload queue, as the UAT intake does.
    std::thread other([&] {
        while (!done) {
            FlightItem it;
            it.has_addr = true;
            it.addr = 0xABC;
            it.has_is_978 = it.is_978 = true;
            upload_queuePush(it);
            ++queuedByOther;
            std::this_thread::yield();
        }
    });
    UploadSink sink;
    sink.connected = [] { return 1; };
    sink.send = [&](std::unique_ptr<OutPacket> p) {
        FlightPacket fp;
        EXPECT_TRUE(fp.ParseFromArray(p->payload.data(), static_cast<int>(p->payload.size())));
        uploaded += static_cast<size_t>(fp.fdata_size());
        return 1;
    };
    sink.countSent = [](uint64_t) {};
    std::thread uploader([&] {
        while (!done) velmor_uploadPass(sink);
    });
    decoder.join();
    selector.join();
    other.join();
    uploader.join();
    velmor_uploadPass(sink);

    EXPECT_GT(queuedBySelector.load(), 0u);
    EXPECT_EQ(uploaded.load(), queuedBySelector.load() + queuedByOther.load()) << "every queued item was sent once";
    track_clear();
}

}  // namespace
