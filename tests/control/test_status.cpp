// Status reporting: the ClientStats field rules and log block, the five-minute report
// and the MLAT watchdog on simulated time, and the traffic summary.
#include <gmock/gmock.h>

#include "control/status.h"
#include "modes/decode.h"
#include "modes/stats.h"
#include "modes/track.h"
#include "net/net_input.h"
#include "sim_output.h"
#include "simulator.h"
#include "test_link_util.h"

namespace {

class StatusTest : public linktest::LinkTest {};

// The ClientStats of every type-6 frame in the bytes.
std::vector<ClientStats> reports(const std::string& bytes) {
    std::vector<linktest::ParsedFrame> frames;
    std::string rest;
    EXPECT_TRUE(linktest::parseFrames(bytes, frames, rest));
    std::vector<ClientStats> out;
    for (const auto& f : frames) {
        if (f.type != PKT_CLIENT_STATS) continue;
        ClientStats cs;
        EXPECT_TRUE(cs.ParseFromString(f.payload));
        out.push_back(cs);
    }
    return out;
}

std::vector<std::string> setFields(const ClientStats& cs) {
    std::vector<const google::protobuf::FieldDescriptor*> fields;
    cs.GetReflection()->ListFields(cs, &fields);
    std::vector<std::string> names;
    for (const auto* f : fields) names.push_back(f->name());
    return names;
}

}  // namespace

TEST_F(StatusTest, FieldsFollowTheirRules) {
    struct Row {
        const char* name;
        int sourceMode;
        bool traffic;
        int vhf, mlat, uat;
        std::vector<std::string> fields;
    };
    const std::vector<Row> rows = {
        {"quiet minute, local", 0, false, 0, 0, 0, {"cpu_load", "cpu_temp"}},
        {"quiet minute, raw host", 1, false, 0, 0, 0, {"cpu_load", "net_mode", "cpu_temp"}},
        {"Beast host, all companions", 2, false, 1, 1, 1,
         {"cpu_load", "cpu_temp", "vhf_running", "mlat_running", "dump978_running"}},
        {"busy minute", 2, true, 0, 1, 0,
         {"messages_total", "unique_aircraft", "single_message_aircraft", "cpu_load", "remote_accepted",
          "remote_received_modeac", "remote_received_modes", "remote_rejected_bad", "remote_rejected_unknown_icao",
          "cpu_temp", "mlat_running"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        StatusInputs in;
        in.source_mode = r.sourceMode;
        in.vhf_running = r.vhf;
        in.mlat_running = r.mlat;
        in.uat_running = r.uat;
        if (r.traffic) {
            ReceiverStats& m = in.minute;
            m.messages_total = 900;
            m.unique_aircraft = 40;
            m.single_message_aircraft = 3;
            m.remote_accepted[0] = 800;
            m.remote_accepted[1] = 7;  // repaired messages are not reported
            m.remote_received_modeac = 50;
            m.remote_received_modes = 860;
            m.remote_rejected_bad = 20;
            m.remote_rejected_unknown_icao = 33;
        }
        ClientStats cs;
        status_fillClientStats(in, cs);
        EXPECT_EQ(setFields(cs), r.fields);
        EXPECT_EQ(cs.cpu_load(), 0.0f);
        EXPECT_EQ(cs.cpu_temp(), 0.0f);
        if (r.traffic) {
            EXPECT_EQ(cs.messages_total(), 900u);
            EXPECT_EQ(cs.remote_accepted(), 800u);
            EXPECT_EQ(cs.remote_rejected_unknown_icao(), 33u);
        }
    }
}

TEST_F(StatusTest, CpuLoadIsTheMinutesProcessorTimeOverItsLength) {
    StatusInputs in;
    in.minute.start = 1000;
    in.minute.end = 60999;  // 60000 ms with the +1
    in.minute.demod_cpu = {1, 500000000};       // 1500 ms
    in.minute.reader_cpu = {0, 999999};         // 0 ms (integer division)
    in.minute.background_cpu = {4, 500000000};  // 4500 ms
    ClientStats cs;
    status_fillClientStats(in, cs);
    EXPECT_FLOAT_EQ(cs.cpu_load(), 10.0f);
}

TEST_F(StatusTest, LogBlockInOrder) {
    linktest::LogCapture log(3);
    StatusInputs in;
    in.source_mode = 2;
    in.mlat_running = 1;
    in.minute.messages_total = 12;
    in.minute.remote_rejected_unknown_icao = 4;
    ClientStats cs;
    status_fillClientStats(in, cs);
    const std::vector<std::string> lines = {
        "************ STATS ************\n", "Local receiver:\n", "  0 samples processed\n",
        "12 total usable messages\n", "0 unique aircraft tracks\n",
        "0 aircraft tracks where only one message was seen\n", "CPU load: 0.0%\n", "  0 ms for demodulation\n",
        "  0 ms for reading from USB\n", "  0 ms for network input and background tasks\n",
        "[remote] 0 accepted messages\n", "[remote] 0 Mode AC messages\n", "[remote] 0 Mode S messages\n",
        "[remote] 0 Rejected messages (bad)\n", "[remote] 4 unknow ICAO\n", "2 Network mode\n", "0.00 CPU Temp\n",
        "VHF Is running: 0\n", "MLAT Is running: 1\n", "Dump978 Is running: 0\n", "ACARS Is running: 0\n"};
    const std::string text = log.text();
    size_t at = 0;
    for (const std::string& l : lines) {
        size_t p = text.find("[net_sendStats] " + l, at);
        ASSERT_NE(p, std::string::npos) << "missing or out of order: " << l << text;
        at = p + 1;
    }
}

TEST_F(StatusTest, ReportGoesOutOnlyWhileConnected) {
    int peer = adoptPair(0);
    EXPECT_EQ(net_sendStats(), 0);
    EXPECT_TRUE(linktest::drain(peer, 300).empty());
    link_adoptSocketForTests(-1, 0);
    close(peer);

    peer = adoptPair(1);
    EXPECT_EQ(net_sendStats(), 1);
    auto got = reports(linktest::drain(peer, 500));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].has_cpu_load());
    close(peer);
}

// The simulated sky through the real input, decoder and statistics minute, reported over
// the link: the report carries the counts of the minute that closed.
TEST_F(StatusTest, ReportCarriesTheClosedMinuteOfSimulatedTraffic) {
    modesInit();
    track_clear();
    modesSettings().dump_mode_ac = 1;
    statsRollMinute(0);
    statsReset(&stats_current());
    sim::SimConfig sc;
    sc.aircraft = 30;
    sc.seed = 7;
    sc.bit_error_fraction = 0.02;
    sc.noise_fraction = 0.02;
    sc.start_ms = 1700000000000LL;
    sim::Simulator s(sc);
    sim::SimFrame f;
    uint64_t modes = 0, modeac = 0;
    for (int i = 0; i < 20000; i++) {
        s.next(f);
        char line[sim::kMaxFormattedFrame + 1];
        size_t n = sim::formatRaw(f, line, false);
        line[n] = 0;
        (f.len == 2 ? modeac : modes)++;
        net_handleRawLine(nullptr, line);
    }
    statsRollMinute((uint64_t)sc.start_ms + 60000);
    const ReceiverStats minute = statsNewestMinute();
    ASSERT_EQ(minute.remote_received_modes, modes);
    ASSERT_EQ(minute.remote_received_modeac, modeac);

    int peer = adoptPair(1);
    FeederConfig& cfg = feeder_config();
    cfg.source_mode = 1;
    ASSERT_EQ(net_sendStats(), 1);
    cfg.source_mode = 0;
    auto got = reports(linktest::drain(peer, 500));
    close(peer);
    ASSERT_EQ(got.size(), 1u);
    const ClientStats& cs = got[0];
    EXPECT_EQ(cs.remote_received_modes(), modes);
    EXPECT_EQ(cs.remote_received_modeac(), modeac);
    EXPECT_EQ(cs.remote_accepted(), minute.remote_accepted[0]);
    EXPECT_GT(cs.remote_accepted(), modes / 2);
    EXPECT_EQ(cs.remote_rejected_bad(), minute.remote_rejected_bad);
    EXPECT_GT(cs.remote_rejected_bad(), 0u) << "the noise frames";
    EXPECT_EQ(cs.messages_total(), minute.messages_total);
    EXPECT_EQ(cs.unique_aircraft(), minute.unique_aircraft);
    EXPECT_GE(cs.unique_aircraft(), 25u);
    EXPECT_TRUE(cs.net_mode());
    EXPECT_FALSE(cs.has_samples_processed());
    EXPECT_FALSE(cs.has_pmu_temp());
    EXPECT_FALSE(cs.has_acars_running());
    track_clear();
}

TEST_F(StatusTest, FiveMinuteReportAndThirtySecondWatchdogOnSimulatedTime) {
    int autostart = 1, starts = 0, reportsDue = 0, sent = 0;
    bool connected = true;
    std::vector<int64_t> reportTimes;
    int64_t now = 5000;
    SendStatsActions a;
    a.mlatAutostart = [&] { return autostart; };
    a.mlatStart = [&] { starts++; };
    a.sendStats = [&] {
        reportsDue++;
        reportTimes.push_back(now);
        if (!connected) return 0;
        sent++;
        return 1;
    };
    SendStatsState st = status_sendStatsStart(now);
    // One pass a second, as the thread runs, for one simulated hour.
    for (int i = 1; i <= 3600; i++) {
        now = 5000 + i * 1000LL;
        connected = !(now > 5000 + 500000 && now < 5000 + 700000);  // down around the 10-minute mark
        if (now == 5000 + 1800000) autostart = 0;                    // switched off at 30 minutes
        velmor_sendStatsPass(st, now, a);
    }
    EXPECT_EQ(reportTimes.front(), 5000 + 300000) << "the first report comes five minutes after start";
    ASSERT_EQ(reportsDue, 12);
    for (size_t i = 1; i < reportTimes.size(); i++) EXPECT_EQ(reportTimes[i] - reportTimes[i - 1], 300000);
    EXPECT_EQ(sent, 11) << "the report due while the link was down is skipped, not delayed";
    // Checks at 30 s, 60 s ... while autostart is on (59 before it went off at 1800 s).
    EXPECT_EQ(starts, 59);
}

TEST_F(StatusTest, ReportDueWithTheLinkDownSendsNothingAndTheNextComesFiveMinutesLater) {
    int peer = adoptPair(0);
    SendStatsActions a = status_defaultSendStatsActions();
    a.mlatAutostart = [] { return 0; };
    SendStatsState st = status_sendStatsStart(0);
    EXPECT_TRUE(velmor_sendStatsPass(st, 300000, a).reportDue);
    EXPECT_TRUE(linktest::drain(peer, 300).empty());
    link_adoptSocketForTests(-1, 0);
    close(peer);
    peer = adoptPair(1);
    EXPECT_FALSE(velmor_sendStatsPass(st, 599999, a).reportDue);
    EXPECT_TRUE(velmor_sendStatsPass(st, 600000, a).reportDue);
    EXPECT_EQ(reports(linktest::drain(peer, 500)).size(), 1u);
    close(peer);
}

TEST(StatusScale, UnitsStepBy1024) {
    struct Row {
        uint64_t bytes;
        double value;
        const char* unit;
    } rows[] = {
        {0, 0, "B"},           {1023, 1023, "B"},          {1024, 1, "KB"},
        {1536, 1.5, "KB"},     {2048, 2, "KB"},            {1048576, 1, "MB"},
        {1610612736, 1.5, "GB"}, {1ULL << 60, 1, "EB"},    {~0ULL, 16, "EB"},
    };
    for (const Row& r : rows) {
        ScaledBytes s = status_scaleBytes(r.bytes);
        EXPECT_DOUBLE_EQ(s.value, r.value) << r.bytes;
        EXPECT_STREQ(s.unit, r.unit) << r.bytes;
    }
}

TEST_F(StatusTest, SummaryPrintsTrafficAndResetsThePeriodCount) {
    linktest::LogCapture log(1);
    // The summary takes its debug level from the file.
    testsupport::writeFile(ini, "[client]\ndebug_level=1\n");
    int peer = adoptPair(1);
    // One frame of 1536 bytes (5 header + 1531 payload).
    auto p = std::make_unique<OutPacket>();
    p->type = PKT_PING_PONG;
    p->payload.assign(1531, 0x55);
    ASSERT_EQ(net_send_packet(std::move(p)), 1);
    linktest::drain(peer, 300);
    velmor_trafficSummary();
    EXPECT_TRUE(log.has("******** Statistics updated every 60 seconds ********\n"));
    EXPECT_TRUE(log.has("Packets sent in the last 60 seconds: 1, Total packets sent since startup: 1\n"));
    EXPECT_TRUE(log.has("Data sent: 1.5 KB\n"));
    EXPECT_TRUE(log.has("[velmor_statistics] Data sent (bytes) 1536\n"));
    EXPECT_TRUE(log.has("Data received: 0 B\n"));

    p = std::make_unique<OutPacket>();
    p->type = PKT_PING_PONG;
    p->payload.assign(512 - 5, 0x55);
    ASSERT_EQ(net_send_packet(std::move(p)), 1);
    velmor_trafficSummary();
    EXPECT_TRUE(log.has("Packets sent in the last 60 seconds: 1, Total packets sent since startup: 2\n"));
    EXPECT_TRUE(log.has("Data sent: 2 KB\n"));
    EXPECT_EQ(log.count("Data sent (bytes)"), 1u) << "no byte count for a whole number";
    velmor_trafficSummary();
    EXPECT_TRUE(log.has("Packets sent in the last 60 seconds: 0, Total packets sent since startup: 2\n"));
    close(peer);
}

TEST_F(StatusTest, SummaryRefreshesTheDebugLevelFromTheFile) {
    FeederConfig& cfg = feeder_config();
    cfg.debug_level_from_cmdline = 0;
    testsupport::writeFile(ini, "[client]\ndebug_level=5\n");
    velmor_trafficSummary();
    EXPECT_EQ(log_debugLevel(), 5);
    testsupport::writeFile(ini, "[client]\n");
    velmor_trafficSummary();
    EXPECT_EQ(log_debugLevel(), 0) << "a removed key means the default";
    cfg.debug_level_from_cmdline = 1;
    cfg.cmdline_debug_level = 2;
    testsupport::writeFile(ini, "[client]\ndebug_level=7\n");
    velmor_trafficSummary();
    EXPECT_EQ(log_debugLevel(), 2) << "the command line wins";
    cfg.debug_level_from_cmdline = 0;
    cfg.cmdline_debug_level = -1;
    log_setDebugLevel(0);
}

TEST(StatusStatistics, SummaryOnThePassAfterSixtyCountedOnes) {
    StatisticsState st;
    int runs = 0;
    std::vector<int> at;
    for (int pass = 1; pass <= 200; pass++)
        if (velmor_statisticsPass(st, [&] { runs++; })) at.push_back(pass);
    EXPECT_EQ(at, (std::vector<int>{61, 122, 183}));
}
