// The uploader: item to FlightData mapping, packing and splitting, the counters, and what
// happens to a cycle's items when the link is down or a send fails.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <functional>
#include <set>
#include <string>

#include "link/skyvane.pb.h"
#include "select/upload.h"
#include "log/log.h"
#include "test_support.h"

namespace {

// Asks protobuf reflection which fields are present and returns their names. Presence is separate
// from value in this message, so a field explicitly set to 0 or false is listed too. That is how
// the tests tell "sent as zero" from "not sent". The set drops the field-number order, so callers
// compare names only.
std::set<std::string> setFields(const FlightData& fd) {
    std::vector<const google::protobuf::FieldDescriptor*> fields;
    fd.GetReflection()->ListFields(fd, &fields);
    std::set<std::string> names;
    for (auto* f : fields) names.insert(f->name());
    return names;
}

// Each row switches on a single item field and names the one message field that may appear because
// of it. Comparing the whole set of present fields catches a missing mapping as well as a value
// landing in a second field. A newly mapped field is covered once it has a row here. The nav_modes
// rows have no has_ flag to set: the true value alone makes the field appear.
TEST(Upload, EveryItemFieldMapsToItsFlightDataField) {
    // The field string has to match the name in the protobuf descriptor, since it is compared with
    // what reflection reports. The getter widens to double so that integers, booleans, enums and
    // floating-point fields share one comparison.
    struct Case {
        const char* field;
        std::function<void(FlightItem&)> set;
        std::function<double(const FlightData&)> get;
        double expected;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"altitude", [](FlightItem& i) { i.has_altitude = true; i.altitude = -150; }, [](const FlightData& f) { return f.altitude(); }, -150},
        {"altitude_geo", [](FlightItem& i) { i.has_altitude_geo = true; i.altitude_geo = 36125; }, [](const FlightData& f) { return f.altitude_geo(); }, 36125},
        {"heading", [](FlightItem& i) { i.has_heading = true; i.heading = 27; }, [](const FlightData& f) { return f.heading(); }, 27},
        {"gnd_speed", [](FlightItem& i) { i.has_gnd_speed = true; i.gnd_speed = 44; }, [](const FlightData& f) { return f.gnd_speed(); }, 44},
        {"ias", [](FlightItem& i) { i.has_ias = true; i.ias = 25; }, [](const FlightData& f) { return f.ias(); }, 25},
        {"vert_rate", [](FlightItem& i) { i.has_vert_rate = true; i.vert_rate = -128; }, [](const FlightData& f) { return f.vert_rate(); }, -128},
        {"squawk", [](FlightItem& i) { i.has_squawk = true; i.squawk = 0x7700; }, [](const FlightData& f) { return f.squawk(); }, 0x7700},
        {"airborne", [](FlightItem& i) { i.has_airborne = true; i.airborne = false; }, [](const FlightData& f) { return f.airborne() ? 1 : 0; }, 0},
        {"is_mlat", [](FlightItem& i) { i.has_is_mlat = true; i.is_mlat = true; }, [](const FlightData& f) { return f.is_mlat(); }, 1},
        {"is_978", [](FlightItem& i) { i.has_is_978 = true; i.is_978 = true; }, [](const FlightData& f) { return f.is_978(); }, 1},
        {"nav_altitude_fms", [](FlightItem& i) { i.has_nav_altitude_fms = true; i.nav_altitude_fms = 24000; }, [](const FlightData& f) { return f.nav_altitude_fms(); }, 24000},
        {"nav_altitude_mcp", [](FlightItem& i) { i.has_nav_altitude_mcp = true; i.nav_altitude_mcp = 23008; }, [](const FlightData& f) { return f.nav_altitude_mcp(); }, 23008},
        {"nav_qnh", [](FlightItem& i) { i.has_nav_qnh = true; i.nav_qnh = 1013; }, [](const FlightData& f) { return f.nav_qnh(); }, 1013},
        {"nav_modes_autopilot", [](FlightItem& i) { i.nav_modes_autopilot = true; }, [](const FlightData& f) { return f.nav_modes_autopilot(); }, 1},
        {"nav_modes_vnav", [](FlightItem& i) { i.nav_modes_vnav = true; }, [](const FlightData& f) { return f.nav_modes_vnav(); }, 1},
        {"nav_modes_alt_hold", [](FlightItem& i) { i.nav_modes_alt_hold = true; }, [](const FlightData& f) { return f.nav_modes_alt_hold(); }, 1},
        {"nav_modes_approach", [](FlightItem& i) { i.nav_modes_approach = true; }, [](const FlightData& f) { return f.nav_modes_approach(); }, 1},
        {"nav_modes_lnav", [](FlightItem& i) { i.nav_modes_lnav = true; }, [](const FlightData& f) { return f.nav_modes_lnav(); }, 1},
        {"nav_modes_tcas", [](FlightItem& i) { i.nav_modes_tcas = true; }, [](const FlightData& f) { return f.nav_modes_tcas(); }, 1},
        {"wind_dir", [](FlightItem& i) { i.has_wind_dir = true; i.wind_dir = -4; }, [](const FlightData& f) { return f.wind_dir(); }, -4},
        {"wind_speed", [](FlightItem& i) { i.has_wind_speed = true; i.wind_speed = 58; }, [](const FlightData& f) { return f.wind_speed(); }, 58},
        {"temperature", [](FlightItem& i) { i.has_temperature = true; i.temperature = -56; }, [](const FlightData& f) { return f.temperature(); }, -56},
        {"pos_nic", [](FlightItem& i) { i.has_pos_nic = true; i.pos_nic = 8; }, [](const FlightData& f) { return f.pos_nic(); }, 8},
        {"nic_baro", [](FlightItem& i) { i.has_nic_baro = true; i.nic_baro = true; }, [](const FlightData& f) { return f.nic_baro(); }, 1},
        {"nac_p", [](FlightItem& i) { i.has_nac_p = true; i.nac_p = 10; }, [](const FlightData& f) { return f.nac_p(); }, 10},
        {"nac_v", [](FlightItem& i) { i.has_nac_v = true; i.nac_v = 2; }, [](const FlightData& f) { return f.nac_v(); }, 2},
        {"sil", [](FlightItem& i) { i.has_sil = true; i.sil = 3; }, [](const FlightData& f) { return f.sil(); }, 3},
        {"sil_type", [](FlightItem& i) { i.has_sil_type = true; i.sil_type = 3; }, [](const FlightData& f) { return f.sil_type(); }, SIL_PER_HOUR},
        {"gnd_speed_full", [](FlightItem& i) { i.has_gnd_speed_full = true; i.gnd_speed_full = 451.5; }, [](const FlightData& f) { return f.gnd_speed_full(); }, 451.5},
        {"vert_rate_full", [](FlightItem& i) { i.has_vert_rate_full = true; i.vert_rate_full = -1280; }, [](const FlightData& f) { return f.vert_rate_full(); }, -1280},
        {"ias_full", [](FlightItem& i) { i.has_ias_full = true; i.ias_full = 271; }, [](const FlightData& f) { return f.ias_full(); }, 271},
        {"heading_full", [](FlightItem& i) { i.has_heading_full = true; i.heading_full = 95.25; }, [](const FlightData& f) { return f.heading_full(); }, 95.25},
        {"tas", [](FlightItem& i) { i.has_tas = true; i.tas = 462; }, [](const FlightData& f) { return f.tas(); }, 462},
        {"track", [](FlightItem& i) { i.has_track = true; i.track = 92.5; }, [](const FlightData& f) { return f.track(); }, 92.5},
        {"true_heading", [](FlightItem& i) { i.has_true_heading = true; i.true_heading = 93.0; }, [](const FlightData& f) { return f.true_heading(); }, 93.0},
        {"adsb_version", [](FlightItem& i) { i.has_adsb_version = true; i.adsb_version = 2; }, [](const FlightData& f) { return f.adsb_version(); }, 2},
        {"adsr_version", [](FlightItem& i) { i.has_adsr_version = true; i.adsr_version = 1; }, [](const FlightData& f) { return f.adsr_version(); }, 1},
        {"tisb_version", [](FlightItem& i) { i.has_tisb_version = true; i.tisb_version = 0; }, [](const FlightData& f) { return f.tisb_version(); }, 0},
        {"mrar_wind_speed", [](FlightItem& i) { i.has_mrar_wind_speed = true; i.mrar_wind_speed = 42.5; }, [](const FlightData& f) { return f.mrar_wind_speed(); }, 42.5},
        {"mrar_wind_dir", [](FlightItem& i) { i.has_mrar_wind_dir = true; i.mrar_wind_dir = 270.0; }, [](const FlightData& f) { return f.mrar_wind_dir(); }, 270.0},
        {"mrar_pressure", [](FlightItem& i) { i.has_mrar_pressure = true; i.mrar_pressure = 238.0; }, [](const FlightData& f) { return f.mrar_pressure(); }, 238.0},
        {"mrar_temperature", [](FlightItem& i) { i.has_mrar_temperature = true; i.mrar_temperature = -52.5; }, [](const FlightData& f) { return f.mrar_temperature(); }, -52.5},
        {"mrar_turbulence", [](FlightItem& i) { i.has_mrar_turbulence = true; i.mrar_turbulence = 2; }, [](const FlightData& f) { return f.mrar_turbulence(); }, HAZARD_MODERATE},
        {"mrar_humidity", [](FlightItem& i) { i.has_mrar_humidity = true; i.mrar_humidity = 12.5; }, [](const FlightData& f) { return f.mrar_humidity(); }, 12.5},
        {"roll", [](FlightItem& i) { i.has_roll = true; i.roll = -1.5; }, [](const FlightData& f) { return f.roll(); }, -1.5},
    };
    // clang-format on
    for (const auto& c : cases) {
        // Item and message are new for each row, so presence left by one row cannot satisfy or
        // spoil the next.
        FlightItem item;
        // has_addr stays unset on purpose of the mapping being checked: the address reaches the
        // message from the value alone.
        item.addr = 0x4CA123;
        c.set(item);
        FlightData fd;
        upload_itemToFlightData(item, fd);
        // With the airborne row, for example, the set must be exactly addr and airborne although
        // the value is false. The tisb_version row does the same with 0.
        EXPECT_EQ(setFields(fd), (std::set<std::string>{"addr", c.field})) << c.field;
        // Exact equality works because the fractional values in the table, such as 451.5 and
        // 95.25, are exact in binary and survive a float field. A new row with a value like 0.1
        // would need the same precision on both sides.
        EXPECT_EQ(c.get(fd), c.expected) << c.field;
        EXPECT_EQ(fd.addr(), 0x4CA123);
    }
}

TEST(Upload, PositionCallsignAndTheFieldsNeverSent) {
    FlightItem item;
    item.addr = 0x406B90;
    item.has_position = true;
    item.latitude = 52.25;
    item.longitude = 3.91;
    item.has_callsign = true;
    // Copies nine bytes: eight characters, the last a space, plus the terminating zero.
    std::memcpy(item.callsign, "EZY85MG ", 9);
    // The selector fills these; the wire does not carry them.
    item.has_nav_heading = true;
    item.nav_heading = 180;
    item.has_nav_altitude_src = true;
    item.nav_altitude_src = 3;
    item.nav_altitude_src_mask = 1u << 8;
    FlightData fd;
    upload_itemToFlightData(item, fd);
    EXPECT_EQ(setFields(fd), (std::set<std::string>{"addr", "latitude", "longitude", "callsign"}));
    EXPECT_EQ(fd.latitude(), 52.25);
    // 3.91 has no exact binary form, so this equality holds only while the coordinate stays a
    // double from item to message.
    EXPECT_EQ(fd.longitude(), 3.91);
    // The padding space must survive: the callsign is passed on untrimmed.
    EXPECT_EQ(fd.callsign(), "EZY85MG ");

    // An item without an address still carries addr, as 0: the field is required.
    FlightItem none;
    FlightData fd0;
    upload_itemToFlightData(none, fd0);
    EXPECT_EQ(setFields(fd0), (std::set<std::string>{"addr"}));
    // IsInitialized is true only when the required fields are present. Without addr the message
    // would fail this check.
    EXPECT_TRUE(fd0.IsInitialized());
}

// A FlightItem with every field a busy aircraft sends, addressed i.
FlightItem busyItem(int i) {
    // The index varies address, callsign, altitudes and position, so items stay distinguishable,
    // while the remaining values are constant. Having many fields set makes each item large enough
    // that 3000 of them overflow one packet, which the splitting tests depend on.
    FlightItem it;
    it.has_addr = true;
    it.addr = 0x400000 + i;
    it.has_callsign = true;
    // Gives eight characters for an index of up to seven digits: 42 becomes T0000042.
    std::snprintf(it.callsign, sizeof it.callsign, "T%07d", i);
    it.has_altitude = it.has_altitude_geo = it.has_position = it.has_heading_full = true;
    it.altitude = 30000 + i;
    it.altitude_geo = 30400 + i;
    it.latitude = 50 + i * 1e-4;
    it.longitude = 8 + i * 1e-4;
    it.heading_full = 123.4;
    it.has_gnd_speed_full = it.has_vert_rate_full = it.has_squawk = it.has_ias_full = it.has_tas = true;
    it.gnd_speed_full = 444.4;
    it.vert_rate_full = -1088;
    it.squawk = 0x1000;
    it.ias_full = 280;
    it.tas = 460;
    it.has_track = it.has_true_heading = it.has_roll = it.has_airborne = true;
    it.track = 120.5;
    it.true_heading = 121.5;
    it.roll = 2.5;
    it.airborne = true;
    return it;
}

TEST(Upload, LargeBatchSplitsIntoPacketsUnderTheFrameLimitLosingNothing) {
    std::forward_list<FlightItem> items;
    const int n = 3000;
    for (int i = 0; i < n; ++i) items.push_front(busyItem(i));  // newest first: n-1 .. 0
    const std::vector<PackedBatch> batches = upload_packItems(std::move(items));
    // Fatal, because with a single batch the checks below would say nothing about splitting.
    ASSERT_GT(batches.size(), 1u);
    size_t total = 0;
    // The last item pushed is at the front, so the first address expected is 0x400000 + 2999 =
    // 0x400BB7.
    int expectAddr = 0x400000 + n - 1;
    for (const PackedBatch& b : batches) {
        // Two separate bounds: the packing budget may be reached exactly, while the link's payload
        // maximum must stay strictly above the packet size.
        EXPECT_LE(b.bytes.size(), kUploadPacketBudget);
        EXPECT_LT(b.bytes.size(), static_cast<size_t>(kLinkMaxPayload));
        FlightPacket p;
        ASSERT_TRUE(p.ParseFromArray(b.bytes.data(), static_cast<int>(b.bytes.size())));
        // The count travels beside the serialized bytes and has to agree with them, since it
        // cannot be read from the bytes without parsing.
        EXPECT_EQ(static_cast<size_t>(p.fdata_size()), b.count);
        // The expected address runs on across batches without a reset, so an item lost, repeated
        // or swapped at a packet boundary fails here.
        for (const FlightData& fd : p.fdata()) EXPECT_EQ(fd.addr(), expectAddr--);  // queue order kept
        total += b.count;
    }
    // Needed besides the address check, which would still pass if items were missing from the very
    // end.
    EXPECT_EQ(total, static_cast<size_t>(n));

    // A small batch stays one packet.
    std::forward_list<FlightItem> few;
    for (int i = 0; i < 10; ++i) few.push_front(busyItem(i));
    EXPECT_EQ(upload_packItems(std::move(few)).size(), 1u);
}

// Records what the uploader sends.
struct FakeLink {
    // Tests set this to 0 for a link that is down.
    int connected = 1;
    // What send returns: 1 stands for success, -1 for a failed send.
    int sendResult = 1;
    std::vector<FlightPacket> sent;
    std::vector<uint32_t> types;
    uint64_t counted = 0;
    // Kept apart from the sum because a one-item packet may legitimately raise the counter by 0.
    // Only the number of calls shows that the counter was left alone.
    int countCalls = 0;

    // The callbacks capture this, so the FakeLink must outlive the sink and stay where it is. They
    // read connected and sendResult when called, so a test can change either between passes.
    UploadSink sink() {
        UploadSink s;
        s.connected = [this] { return connected; };
        // The callback owns the packet, which is freed on return, so the payload is parsed and a
        // copy kept first.
        s.send = [this](std::unique_ptr<OutPacket> p) {
            types.push_back(p->type);
            FlightPacket fp;
            EXPECT_TRUE(fp.ParseFromArray(p->payload.data(), static_cast<int>(p->payload.size())));
            // Recorded before the result is returned, so sent holds attempts, including those
            // reported as failed.
            sent.push_back(fp);
            return sendResult;
        };
        s.countSent = [this](uint64_t n) {
            counted += n;
            ++countCalls;
        };
        return s;
    }
};

class UploadPass : public ::testing::Test {
protected:
    // The queue is shared by the tests in this process. It is emptied before and after each test
    // by taking its items and discarding them, so leftovers cannot alter another test's counts.
    void SetUp() override { flightQueue_take(upload_queue()); }
    void TearDown() override { flightQueue_take(upload_queue()); }
    // Pushes n small items with rising addresses: queue(3) gives 0x100, 0x101 and 0x102 at
    // altitudes 0, 1000 and 2000.
    static void queue(int n) {
        for (int i = 0; i < n; ++i) {
            FlightItem it;
            it.has_addr = true;
            it.addr = 0x100 + i;
            it.has_altitude = true;
            it.altitude = 1000 * i;
            upload_queuePush(it);
        }
    }
};

TEST_F(UploadPass, EmptyQueueSendsNothing) {
    FakeLink link;
    const UploadResult r = velmor_uploadPass(link.sink());
    EXPECT_EQ(r.items, 0u);
    EXPECT_TRUE(link.sent.empty());
    // Stricter than checking the sum: an empty pass must not call the counter even with 0.
    EXPECT_EQ(link.countCalls, 0);
}

TEST_F(UploadPass, OrderIsTheReverseOfQueuingAndCountersAddNMinusOne) {
    struct Case {
        int n;
        uint64_t raised;  // on top of the one net_send_packet counts
    };
    // The cases run back to back on the same queue, so each pass must leave it empty or the next
    // one would send too many items.
    for (const Case c : {Case{3, 2}, Case{1, 0}, Case{2, 1}}) {
        FakeLink link;
        queue(c.n);
        const UploadResult r = velmor_uploadPass(link.sink());
        EXPECT_EQ(r.items, static_cast<size_t>(c.n));
        ASSERT_EQ(link.sent.size(), 1u);
        EXPECT_EQ(link.types[0], static_cast<uint32_t>(PKT_FLIGHT_PACKET));
        ASSERT_EQ(link.sent[0].fdata_size(), c.n);
        // For three items the packet holds 0x102, 0x101, 0x100: the item queued last goes first.
        for (int i = 0; i < c.n; ++i) EXPECT_EQ(link.sent[0].fdata(i).addr(), 0x100 + c.n - 1 - i);
        EXPECT_EQ(link.counted, c.raised) << c.n;
        EXPECT_TRUE(upload_queue().items.empty());
    }
}

TEST_F(UploadPass, LinkDownDropsTheCycle) {
    FakeLink link;
    link.connected = 0;
    queue(4);
    UploadResult r = velmor_uploadPass(link.sink());
    // Items are taken off the queue and counted even though the link is down. The same four then
    // show up as dropped.
    EXPECT_EQ(r.items, 4u);
    EXPECT_EQ(r.dropped, 4u);
    EXPECT_TRUE(link.sent.empty());
    EXPECT_EQ(link.countCalls, 0);
    // Nothing is kept for when the link comes back.
    link.connected = 1;
    r = velmor_uploadPass(link.sink());
    EXPECT_EQ(r.items, 0u);
    EXPECT_TRUE(link.sent.empty());
}

// A long outage drops every cycle's items: the log says how many, once a minute, and the
// queue never holds more than one cycle.
TEST_F(UploadPass, DropsWhileTheLinkIsDownAreToldOnceAMinute) {
    testsupport::TempDir dir;
    const std::string logPath = dir.file("log.txt");
    testsupport::writeFile(logPath, "");
    log_setLogFile(logPath);
    FakeLink link;
    link.connected = 0;
    // Carries the running drop total and the time window from call to call, so it has to live
    // outside the loop.
    UploadDropReport rep;
    int lines = 0;
    for (int sec = 0; sec <= 600; ++sec) {
        queue(3);
        UploadResult r = velmor_uploadPass(link.sink());
        EXPECT_EQ(r.dropped, 3u);
        // Time is passed in as milliseconds, so ten minutes are simulated without waiting.
        if (upload_noteDropped(rep, r.dropped, 1000000 + int64_t(sec) * 1000)) lines++;
        EXPECT_TRUE(upload_queue().items.empty());
    }
    log_setLogFile("");
    // The loop makes 601 passes. The first line comes at second 60 after 61 passes, and the next
    // window opens with the drop that follows, so the second comes at 121 and the ninth at 548.
    // The remaining 52 passes do not fill a window.
    EXPECT_EQ(lines, 9);  // a line every 61 cycles: the one that reaches the minute counts too
    const std::string text = testsupport::readFile(logPath);
    // 61 passes of three items give the 183.
    EXPECT_NE(text.find("Feed link down: 183 aircraft updates dropped in the last 60 s; nothing is kept for later."),
              std::string::npos)
        << text;
    // Nothing dropped: nothing said.
    UploadDropReport quiet;
    // Runs past three minute marks, showing that elapsed time alone does not produce a line.
    for (int sec = 0; sec < 200; ++sec) EXPECT_FALSE(upload_noteDropped(quiet, 0, int64_t(sec) * 1000));
}

TEST_F(UploadPass, FailedSendIsNotCountedAndStopsTheCycle) {
    FakeLink link;
    link.sendResult = -1;
    // Enough large items for several packets, so stopping after the first one is observable.
    for (int i = 0; i < 3000; ++i) upload_queuePush(busyItem(i));
    const UploadResult r = velmor_uploadPass(link.sink());
    EXPECT_EQ(link.sent.size(), 1u);  // the link is gone after the first failure
    EXPECT_EQ(r.packets, 0u);
    // Covers the items in the failed packet as well as those in packets that were never tried.
    EXPECT_EQ(r.dropped, 3000u);
    EXPECT_EQ(link.countCalls, 0);
}

TEST_F(UploadPass, SplitBatchCountsEachPacket) {
    FakeLink link;
    for (int i = 0; i < 3000; ++i) upload_queuePush(busyItem(i));
    const UploadResult r = velmor_uploadPass(link.sink());
    ASSERT_GT(link.sent.size(), 1u);
    EXPECT_EQ(r.packets, link.sent.size());
    // n - 1 per packet plus the one net_send_packet adds: every aircraft counted once.
    EXPECT_EQ(link.counted + link.sent.size(), 3000u);
}

TEST_F(UploadPass, DefaultSinkRaisesTheLinksSentPacketCounters) {
    // The traffic counters outlive a single test, so they are cleared here for the exact values
    // below and again at the end for whatever runs next.
    link_resetForTests();
    const UploadSink sink = upload_defaultSink();
    EXPECT_EQ(sink.connected(), 0);  // no connection in a test process
    // Three items raise the counters by 2, and both the total and the period counter must move
    // together.
    sink.countSent(upload_counterRaise(3));
    const LinkTraffic t = link_traffic();
    EXPECT_EQ(t.packets_total, 2u);
    EXPECT_EQ(t.packets_period, 2u);
    // Items taken while the link is down are dropped without touching the counters.
    queue(2);
    EXPECT_EQ(velmor_uploadPass(sink).dropped, 2u);
    EXPECT_EQ(link_traffic().packets_total, 2u);
    link_resetForTests();
}

}  // namespace
