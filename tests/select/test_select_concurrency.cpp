// The selector, the uploader and another producer running beside the decoding thread:
// nothing is lost or torn between the queues, and the thread sanitizer sees no race.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "select/select.h"
#include "link/skyvane.pb.h"
#include "select/upload.h"
#include "modes/decode.h"
#include "modes/track.h"
#include "select_frames.h"
#include "test_support.h"

namespace {

TEST(SelectConcurrency, PassesAndUploadsBesideTheDecoder) {
    if (!testsupport::dataAvailable("modes/sample_data_adsb.csv")) GTEST_SKIP() << "shared Mode S sample not present";
    const auto frames = selectframes::readFrames(testsupport::dataPath("modes/sample_data_adsb.csv"));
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
                for (uint32_t k = 0; k < 50; k += 7) selectframes::applyAs(f.bytes.data(), 0x300000 + k, t);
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
