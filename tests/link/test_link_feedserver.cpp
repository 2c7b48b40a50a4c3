// The link against the feed-server stand-in, a separate process speaking the protocol.
#include <atomic>

#include "link/link_health.h"
#include "test_link_util.h"
#include "util/station_hints.h"

using namespace linktest;
using testsupport::Process;

namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef";

class LinkWithServer : public LinkTest {
protected:
    // Starts the stand-in with the given options; commands can be written to its stdin.
    void startServer(std::vector<std::string> opts) {
        server = startFeedServer(opts, port);
        ASSERT_TRUE(server);
        feeder_config().a_port = port;
    }
    bool waitOut(const std::string& s, int ms = 5000) { return waitForOutput(*server, s, ms); }
    void command(const std::string& line) { server->writeStdin(line + "\n"); }
    void setKey(const std::string& key) { ini_setString(ini, "client", "key", key); }

    int port = 0;
    std::unique_ptr<Process> server;
};

}  // namespace

TEST_F(LinkWithServer, ConfiguredKeyIsAcceptedAndTheLinkComesUp) {
    LogCapture log;
    startServer({"--sn", "SV0000000777", "--client-type", "1", "--time-offset", "3600"});
    setKey(kKey);
    Receiver rx;
    ASSERT_EQ(net_initial_com(), 1);
    EXPECT_EQ(link_connected(), 1);
    EXPECT_TRUE(log.has("Client type: KXGW\n"));
    EXPECT_EQ(ini_getString(ini, "client", "sn", std::nullopt).value_or(""), "SV0000000777");

    ASSERT_TRUE(waitOut("type=5 SysInformation")) << server->out();
    EXPECT_NE(server->out().find("frame 1 type=1 AuthFeeder sk: \"" + kKey +
                                 "\" client_type: RPI client_version: 20231120150000 serial: \"00000000c0ffee42\""),
              std::string::npos)
        << server->out();
    // A server that reports a gateway-type client corrects the clock.
    ASSERT_EQ(clock().size(), 2u);
    EXPECT_EQ(clock()[0].rfind("date -s \"@", 0), 0u);
    EXPECT_EQ(clock()[1], "hwclock -uw");

    EXPECT_EQ(sendPing(), 1);
    EXPECT_TRUE(waitOut("type=3 PingPong ping_id: 1"));
}

TEST_F(LinkWithServer, EmptyKeyObtainsAKeyThatTheNextAttemptUses) {
    LogCapture log;
    const std::string created = "00112233445566778899aabbccddeeff";
    startServer({"--auth", "known", "--new-key", created, "--new-sn", "SV0000004242"});
    Receiver rx;
    ASSERT_EQ(net_initial_com(), 1);
    EXPECT_EQ(link_socket(), -1) << "the connection that obtained a key is closed";
    EXPECT_EQ(ini_getString(ini, "client", "key", std::nullopt).value_or(""), created);
    EXPECT_EQ(ini_getString(ini, "client", "sn", std::nullopt).value_or(""), "SV0000004242");
    EXPECT_TRUE(waitOut("type=7 RequestSK client_type: RPI serial: \"00000000c0ffee42\" client_version: 20231120150000"))
        << server->out();

    ASSERT_EQ(net_initial_com(), 1);
    EXPECT_EQ(link_connected(), 1);
    EXPECT_TRUE(waitOut("sk: \"" + created + "\""));
}

TEST_F(LinkWithServer, RefusalsEndDown) {
    struct Case {
        std::vector<std::string> opts;
        const char* message;
    } cases[] = {
        {{"--auth", "refuse", "--error-text", "key unknown"}, "Error authenticating Sharing-Key: key unknown\n"},
        {{"--auth", "minversion"}, "Invalid client version\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        LogCapture log;
        startServer(c.opts);
        setKey(kKey);
        Receiver rx;
        EXPECT_EQ(net_initial_com(), 0);
        EXPECT_TRUE(log.has(c.message)) << log.text();
        // The refusal says why, then the attempt ends with its usual line.
        const size_t closing = log.text().find("Could not start connection. Timeout.\n");
        ASSERT_NE(closing, std::string::npos) << log.text();
        EXPECT_GT(closing, log.text().find(c.message)) << log.text();
        EXPECT_EQ(link_socket(), -1);
        EXPECT_EQ(link_connected(), 0);
    }
}

TEST_F(LinkWithServer, SilentServerEndsDownAfterTheWait) {
    LogCapture log(3);
    startServer({"--auth", "silent"});
    setKey(kKey);
    Receiver rx;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(net_initial_com(), 0);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::seconds(9));
    EXPECT_LT(took, std::chrono::seconds(15));
    EXPECT_TRUE(log.has("Timeout...10 (of 10)\n"));
    EXPECT_TRUE(log.has("Expected packet did not arrived :(\n"));
    EXPECT_TRUE(log.has("Could not start connection. Timeout.\n"));
    EXPECT_EQ(link_socket(), -1);
    // The server was reached: the link reads as not answering, not as unreachable.
    EXPECT_EQ(link_lostForNoAnswer(), 1);
    EXPECT_EQ(station_linkReason(link_connected(), 0, link_lastServerStatus(), link_lostForNoAnswer()),
              LinkReason::NoAnswer);
}

TEST_F(LinkWithServer, BrokenStreamResynchronises) {
    LogCapture log;
    CommandRecorder commands;
    startServer({});
    setKey(kKey);
    Receiver rx;
    ASSERT_EQ(net_initial_com(), 1);
    command("raw 41 42 7e");                        // junk, a lone tilde
    command("control type: START_MLAT");
    command("raw 7e 23 00 02");                     // impossible size
    command("control type: SET_LOCATION altitude: 120");
    command("frame 9 0102");                        // unknown type
    command("raw 7e 23 10 00 05");                  // 4096 announced: never completes ...
    command("raw " + std::string(2 * 5000, 'a'));   // ... the buffer fills and is dropped
    command("control type: STOP_MLAT");
    ASSERT_TRUE(commands.waitFor(3)) << server->out();
    EXPECT_EQ(commands.types(), (std::vector<int>{START_MLAT, SET_LOCATION, STOP_MLAT}));
    EXPECT_TRUE(log.has("Invalid packet size received (too small, 2). Reseting buffer.\n"));
    EXPECT_TRUE(log.has("Type not identified.\n"));
    EXPECT_TRUE(log.has("Buffer is full!\n"));
    EXPECT_GE(link_garbageCount(), 3u + 3u);
    EXPECT_EQ(link_connected(), 1);
}

TEST_F(LinkWithServer, ServerClosingMidFrameThenReconnecting) {
    LogCapture log;
    startServer({});
    setKey(kKey);
    Receiver rx;
    ASSERT_EQ(net_initial_com(), 1);
    ASSERT_TRUE(waitOut("type=5 SysInformation"));
    command("raw 7e 23 00 30 08 01 02");  // a frame that never ends
    command("close");
    ASSERT_TRUE(waitOut("closed 1"));
    // The receiver sees the close: the link is down without waiting for a send.
    EXPECT_TRUE(log.waitFor("lost (closed by the server).\n")) << log.text();
    EXPECT_EQ(link_connected(), 0);
    EXPECT_EQ(sendPing(), 0);
    // The next attempt is answered on a fresh connection despite the half frame.
    ASSERT_EQ(net_initial_com(), 1);
    EXPECT_EQ(link_connected(), 1);
    EXPECT_TRUE(waitOut("connected 2"));
}

TEST_F(LinkWithServer, SummaryCountsFlightPacketsAircraftAndFields) {
    startServer({"--summary", "1", "--no-frames"});
    setKey(kKey);
    Receiver rx;
    ASSERT_EQ(net_initial_com(), 1);
    FlightPacket fp;
    FlightData* a = fp.add_fdata();
    a->set_addr(0x4840D6);
    a->set_altitude(35000);
    a->set_callsign("KLM1023");
    FlightData* b = fp.add_fdata();
    b->set_addr(0x3C6444);
    b->set_altitude(1200);
    ASSERT_EQ(net_send_message(PKT_FLIGHT_PACKET, fp), 1);
    b->clear_altitude();  // an update of an aircraft already seen, with no field
    ASSERT_EQ(net_send_message(PKT_FLIGHT_PACKET, fp), 1);
    EXPECT_TRUE(waitOut("summary packets=2 flights=4 aircraft=2 fields=5 by_field=altitude:3,callsign:2")) << server->out();
    EXPECT_EQ(server->out().find("frame "), std::string::npos);
}
