// The recorded ADS-B flight through the real decoder and tracker, the selector passes and
// the uploader, in simulated time: what reaches the aggregator is the flight's address,
// callsign, altitude and positions, throttled.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include "select/select.h"
#include "link/skyvane.pb.h"
#include "select/upload.h"
#include "modes/decode.h"
#include "modes/track.h"
#include "select_frames.h"
#include "test_support.h"

namespace {

using selectframes::Frame;

// Feeds recorded frames to the decoder and tracker and steps the selector and uploader by hand, so
// no threads and no real time are involved. The first test keeps the packets given to a fake sink
// and checks their content and how often each field is sent. The second puts three aircraft in the
// table and checks that the upload queue, the KXLN queue and the ASTERIX output hear of them in
// the same order. The table and the queues are shared by the whole process, so each test empties
// those it uses before it starts.
TEST(SelectPipeline, RecordedFlightReachesTheUploadThrottled) {
    if (!testsupport::dataAvailable("modes/sample_data_adsb.csv")) GTEST_SKIP() << "shared Mode S sample not present";
    const std::vector<Frame> frames = selectframes::readFrames(testsupport::dataPath("modes/sample_data_adsb.csv"));
    ASSERT_GT(frames.size(), 1000u);

    modesInit();
    track_clear();
    flightQueue_take(upload_queue());

    std::vector<FlightPacket> packets;
    UploadSink sink;
    sink.connected = [] { return 1; };
    // The sink takes ownership of the packet, so its content is parsed and copied into packets
    // before it goes. Returning 1 reports it as sent.
    sink.send = [&](std::unique_ptr<OutPacket> p) {
        FlightPacket fp;
        EXPECT_TRUE(fp.ParseFromArray(p->payload.data(), static_cast<int>(p->payload.size())));
        packets.push_back(fp);
        return 1;
    };
    sink.countSent = [](uint64_t) {};

    uint64_t nextPass = frames.front().ms + 3000;
    int passes = 0;
    auto runPass = [&](uint64_t t) {
        velmor_preparePass(SelectorSettings{}, [t] { return t; });
        velmor_uploadPass(sink);
        ++passes;
    };
    for (const Frame& f : frames) {
        // A loop, because a gap in the recording can span several passes. With the next pass at
        // 3000 and a frame at 10000, passes run at 3000, 6000 and 9000 before the frame is
        // decoded, so none sees a message from its future.
        while (f.ms >= nextPass) {
            runPass(nextPass);
            nextPass += 3000;
        }
        ModesMessage mm{};
        mm.sys_timestamp = f.ms;
        mm.signal_level = 0.5;
        if (modesDecodeMessage(&mm, f.bytes.data()) == 0) trackApplyMessage(&mm);
    }
    // Picks up the frames that came after the last 3 s boundary.
    runPass(nextPass);

    int withCallsign = 0, withAltitude = 0, withPosition = 0, fdataTotal = 0;
    std::string callsign;
    double lastLat = NAN, lastLon = NAN;
    for (const FlightPacket& p : packets) {
        for (const FlightData& fd : p.fdata()) {
            ++fdataTotal;
            EXPECT_EQ(fd.addr(), 0x406B90);
            if (fd.has_callsign()) {
                ++withCallsign;
                callsign = fd.callsign();
            }
            if (fd.has_altitude()) {
                ++withAltitude;
                EXPECT_GT(fd.altitude(), 0);
                EXPECT_LT(fd.altitude(), 50000);
            }
            if (fd.has_latitude()) {
                ++withPosition;
                // Fatal, because the longitude is read below without another check.
                ASSERT_TRUE(fd.has_longitude());
                EXPECT_LE(std::fabs(fd.latitude()), 90);
                if (!std::isnan(lastLat)) {
                    // Consecutive reports 3 s apart: an airliner moves well under 0.1 degree.
                    EXPECT_LT(std::fabs(fd.latitude() - lastLat), 0.1);
                    EXPECT_LT(std::fabs(fd.longitude() - lastLon), 0.1);
                }
                lastLat = fd.latitude();
                lastLon = fd.longitude();
            }
        }
    }
    // One flight: at most one FlightData per pass, one packet per pass at most.
    EXPECT_LE(fdataTotal, passes);
    EXPECT_GT(withPosition, passes / 2);
    EXPECT_GT(withAltitude, 0);
    EXPECT_GT(withCallsign, 0);
    EXPECT_FALSE(callsign.empty());
    // The callsign is unchanged for the whole flight: resent once a minute, not every pass.
    const double minutes = (frames.back().ms - frames.front().ms) / 60000.0;
    // At one a minute, a flight of 10.5 minutes sends the callsign 11 times, and the bound is 10 +
    // 3 = 13.
    EXPECT_LE(withCallsign, static_cast<int>(minutes) + 3);
    track_clear();
}

TEST(SelectPipeline, PassQueuesNewestFirstAndFreesKxlnCopiesWithoutAConsumer) {
    if (!testsupport::dataAvailable("modes/sample_data_adsb.csv")) GTEST_SKIP() << "shared Mode S sample not present";
    const std::vector<Frame> frames = selectframes::readFrames(testsupport::dataPath("modes/sample_data_adsb.csv"));
    modesInit();
    track_clear();
    flightQueue_take(upload_queue());
    flightQueue_take(kxln_queue());
    // Three aircraft, first heard in this order: the table holds them newest first.
    const uint32_t addrs[] = {0x3C0001, 0x3C0002, 0x3C0003};
    uint64_t t = 1700000000000ull;
    // The three aircraft get the same frames with the same time stamps, so only the order in which
    // they were first heard tells them apart.
    for (uint32_t a : addrs)
        for (size_t i = 0; i < 40; ++i) selectframes::applyAs(frames[i].bytes.data(), a, t + i * 10);
    const uint64_t wall = t + 5000;

    // The ASTERIX output hears of the same aircraft, in the same order, after the pass.
    std::vector<std::vector<uint32_t>> cat021;
    select_setCat021Output([&](const std::vector<Cat021Values>& v) {
        cat021.emplace_back();
        for (const Cat021Values& c : v) cat021.back().push_back(c.address);
    });
    // Both rounds use the same table and the same wall time, and must queue all three aircraft
    // each time. Taking the queues inside the loop leaves them empty for the next round.
    for (bool consumer : {false, true}) {
        kxln_setConsumerPresent(consumer);
        cat021.clear();
        EXPECT_EQ(velmor_preparePass(SelectorSettings{}, [&] { return wall; }), 3u);
        // Fatal, because cat021[0] is read next. The output must be called once per pass with all
        // aircraft together.
        ASSERT_EQ(cat021.size(), 1u);
        EXPECT_EQ(cat021[0], (std::vector<uint32_t>{0x3C0003, 0x3C0002, 0x3C0001}));
        std::vector<int> order;
        for (const FlightItem& it : flightQueue_take(upload_queue())) {
            order.push_back(it.addr);
            EXPECT_EQ(it.kind, 5);
            EXPECT_EQ(it.timestamp, wall);
        }
        EXPECT_EQ(order, (std::vector<int>{0x3C0003, 0x3C0002, 0x3C0001}));
        std::vector<int> kx;
        for (const FlightItem& it : flightQueue_take(kxln_queue())) kx.push_back(it.addr);
        if (consumer)
            EXPECT_EQ(kx, order);
        else
            EXPECT_TRUE(kx.empty()) << "KXLN copies are freed in the pass while nothing reads them";
    }
    // The output lambda refers to the local cat021, so it must be removed before the test returns.
    select_setCat021Output(nullptr);
    kxln_setConsumerPresent(false);
    track_clear();
}

}  // namespace
