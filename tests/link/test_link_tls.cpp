// The link inside TLS, against the feed-server stand-in serving throw-away certificates
// on 127.0.0.1: what a good server gets, and how each server that must not be trusted
// is refused before the key goes out, and tried again by the monitor.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "test_link_util.h"
#include "tls_certs.h"

using namespace linktest;
using testsupport::Process;

namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef";

class LinkTls : public LinkTest {
protected:
    // A failure to make the certificates is not reported here; SetUp asks ok() before each test.
    static void SetUpTestSuite() { certs = new TlsCerts(); }
    static void TearDownTestSuite() {
        delete certs;
        certs = nullptr;
    }
    // A failed ASSERT in SetUp makes GoogleTest skip the test body but still run TearDown, which
    // therefore has to work with no server started.
    void SetUp() override {
        LinkTest::SetUp();
        ASSERT_TRUE(certs->ok()) << certs->error();
        setTls(certs->caFile(), "");
        ini_setString(ini, "client", "key", kKey);
        // "localhost" (and an empty host) are answered here: no resolver is asked about
        // any name, and no fallback address is used.
        link_setNameResolver([](const std::string& host, std::string& ip) {
            // Non-zero tells the link that the name was not resolved; zero means that ip has been
            // filled in.
            if (host != "localhost" && !host.empty()) return 1;
            ip = "127.0.0.1";
            return 0;
        });
    }
    // feeder_config() outlives the test, so TLS settings left in it would carry over to whatever
    // test runs next in the same program.
    void TearDown() override {
        server.reset();
        FeederConfig& cfg = feeder_config();
        cfg.tls = 0;
        cfg.tls_ca.clear();
        cfg.tls_pin.clear();
        LinkTest::TearDown();
    }
    // An empty ca selects the system store, and an empty pin means that no pin is compared.
    void setTls(const std::string& ca, const std::string& pin) {
        FeederConfig& cfg = feeder_config();
        cfg.tls = 1;
        cfg.tls_ca = ca;
        cfg.tls_pin = pin;
    }
    // Starts the stand-in serving TLS with the given pair, or plain TCP without one.
    void startServer(const TlsCerts::Pair* pair, std::vector<std::string> opts = {}) {
        server.reset();
        if (pair) opts.insert(opts.begin(), {"--tls-cert", pair->cert, "--tls-key", pair->key});
        int port = 0;
        server = startFeedServer(opts, port);
        ASSERT_TRUE(server);
        feeder_config().a_port = port;
    }
    bool waitOut(const std::string& s, int ms = 5000) { return waitForOutput(*server, s, ms); }
    void command(const std::string& line) { server->writeStdin(line + "\n"); }

    static TlsCerts* certs;
    std::unique_ptr<Process> server;
};

TlsCerts* LinkTls::certs = nullptr;

// Whether a socket listens on 127.0.0.1:port (found in /proc/net/tcp, so that looking
// does not make a connection the listener would serve).
bool listening(int port) {
    char want[32];
    snprintf(want, sizeof want, "0100007F:%04X", port);
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    while (std::getline(tcp, line)) {
        std::istringstream in(line);
        std::string slot, local, remote, st;
        // State 0A is LISTEN. Comparing it as well keeps out established connections that have the
        // same local address and port. The heading line of the table drops out by itself, as its
        // second word is no address.
        if (in >> slot >> local >> remote >> st && local == want && st == "0A") return true;
    }
    return false;
}

// Standard error in journal form (each line with its priority) into a file while it
// lives.
class StderrCapture {
public:
    StderrCapture() {
        // Anything still buffered belongs to the old standard error, so it is flushed before
        // descriptor 2 changes.
        fflush(stderr);
        saved_ = dup(2);
        int fd = open(dir_.file("err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // After dup2, descriptor 2 refers to the file on its own and fd can be closed. saved_
        // keeps the old target open for the destructor.
        dup2(fd, 2);
        close(fd);
        log_setConsoleStyle(LogConsoleStyle::Journal);
    }
    ~StderrCapture() {
        // The order matters here: flush while descriptor 2 still is the file, then put the old
        // target back, then close the spare copy. dir_ is destroyed after this body, so the file's
        // directory exists until the last write.
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        log_setConsoleStyle(LogConsoleStyle::Auto);
    }
    std::string text() const {
        fflush(stderr);
        return testsupport::readFile(dir_.file("err.txt"));
    }

private:
    testsupport::TempDir dir_;
    int saved_ = -1;
};

}  // namespace

TEST_F(LinkTls, GoodServerAuthenticatesAndCarriesFramesBothWays) {
    struct Case {
        const char* host;
        const char* sni;  // as the server saw it; an address is not sent as a name
    } cases[] = {{"127.0.0.1", "-"}, {"localhost", "localhost"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        // The locals are destroyed in reverse order at the end of each round, so the receiver
        // thread is gone before the recorder and the log capture it reports to.
        LogCapture log;
        CommandRecorder commands;
        startServer(&certs->good());
        feeder_config().a_host = c.host;
        Receiver rx;
        // The receiver must already run at this point: the server's answer to the key is read on
        // its thread, and net_initial_com returns 1 after that answer was accepted.
        ASSERT_EQ(net_initial_com(), 1) << log.text();
        EXPECT_EQ(link_connected(), 1);
        EXPECT_TRUE(log.has(std::string("TLS on: the feed server's certificate for ") + c.host + " is valid.\n"));
        // Once per connection at info, with the pin, without any debug level.
        EXPECT_EQ(log.count("TLS: protocol TLSv1.3, cipher TLS_"), 1u) << log.text();
        EXPECT_TRUE(log.has(", the feed server's public key pin is " + certs->pin(certs->good()) + ".\n"));
        EXPECT_EQ(link_lastTlsRefusal(), TlsRefusal::None);
        EXPECT_TRUE(waitOut(std::string("tls 1 TLSv1.3 sni=") + c.sni + "\n")) << server->out();
        EXPECT_TRUE(waitOut("frame 1 type=1 AuthFeeder sk: \"" + kKey + "\"")) << server->out();
        EXPECT_TRUE(waitOut("frame 1 type=5 SysInformation"));

        // A batch larger than one TLS record goes out whole.
        FlightPacket fp;
        for (int i = 0; i < 1200; i++) {
            FlightData* d = fp.add_fdata();
            d->set_addr(0x400000 + i);
            d->set_callsign("TEST" + std::to_string(i));
        }
        // 16384 bytes is the most plaintext one TLS record may carry; a smaller batch would leave
        // the split over records untested.
        ASSERT_GT(fp.ByteSizeLong(), 16384u);
        EXPECT_EQ(net_send_message(PKT_FLIGHT_PACKET, fp), 1);
        EXPECT_TRUE(waitOut("frame 1 type=4 FlightPacket fdata { addr: 4194304 callsign: \"TEST0\" }"));
        EXPECT_TRUE(waitOut("addr: 4195503 callsign: \"TEST1199\" }\n"));

        command("control type: START_MLAT");
        command("control type: STOP_MLAT");
        // The commands arrive on the receiver thread, so the test waits for both before it
        // compares their order.
        ASSERT_TRUE(commands.waitFor(2));
        EXPECT_EQ(commands.types(), (std::vector<int>{START_MLAT, STOP_MLAT}));
        EXPECT_EQ(sendPing(), 1);
        EXPECT_TRUE(waitOut("frame 1 type=3 PingPong ping_id: 1"));
        EXPECT_EQ(server->out().find("garbage"), std::string::npos) << server->out();
        net_force_disconnect();
        // Waiting for the close comes first; a search for an error line made earlier could pass
        // just because the line had not been printed yet.
        EXPECT_TRUE(waitOut("closed 1"));
        EXPECT_EQ(server->out().find("tls 1 error"), std::string::npos) << "the session ends with close_notify";
    }
}

TEST_F(LinkTls, PinPrintedByOpensslIsAccepted) {
    LogCapture log;
    const std::string pin = certs->pin(certs->good());
    // An empty pin would switch the comparison off, so the length is checked before the pin is
    // used.
    ASSERT_EQ(pin.size(), 64u);
    setTls(certs->caFile(), pin);
    startServer(&certs->good());
    feeder_config().a_host = "localhost";
    Receiver rx;
    ASSERT_EQ(net_initial_com(), 1) << log.text();
    EXPECT_TRUE(log.has("TLS: the feed server's public key matches tls_pin.\n"));
    EXPECT_TRUE(log.has("the feed server's public key pin is " + pin + ".\n"));
}

TEST_F(LinkTls, UntrustedServersAreRefusedBeforeTheKeyAndRetried) {
    const std::string goodPin = certs->pin(certs->good());
    ASSERT_EQ(goodPin.size(), 64u);
    struct Case {
        const char* what;
        const TlsCerts::Pair* pair;  // null: a plain TCP server
        std::string host;
        // A path, or empty for the system store.
        std::string ca;
        std::string pin;
        std::string serverCommand;  // sent to each connection
        // Pieces that must all appear in the log. Where the text between them depends on the TLS
        // library, the message is split around it. The first piece is also looked for in the
        // journal output and counted over both attempts, so it must occur once per attempt.
        std::vector<std::string> messages;
        TlsRefusal refusal;  // as the link keeps it for the status file
        const char* reason;  // the link reason it shows as
    } cases[] = {
        {"wrong name", &certs->otherName(), "localhost", certs->caFile(), "", "",
         {"TLS: the feed server's certificate is not valid for localhost (hostname mismatch; check a_host in "
          "[server]).\n"},
         TlsRefusal::Name, "tls_name"},
        // Names are matched against the SAN only, as current practice has it.
        {"the name only in the subject's CN", &certs->cnOnly(), "localhost", certs->caFile(), "", "",
         {"TLS: the feed server's certificate is not valid for localhost (hostname mismatch; check a_host in "
          "[server]).\n"},
         TlsRefusal::Name, "tls_name"},
        {"wrong address", &certs->otherName(), "127.0.0.1", certs->caFile(), "", "",
         {"TLS: the feed server's certificate is not valid for 127.0.0.1 (IP address mismatch; check a_host in "
          "[server]).\n"},
         TlsRefusal::Name, "tls_name"},
        {"unknown CA", &certs->selfSigned(), "localhost", certs->caFile(), "", "",
         {"TLS: the feed server's certificate is not signed by a CA trusted here (",
          "; trusted: " + certs->caFile() + ", tls_ca in [server]).\n"},
         TlsRefusal::Ca, "tls_ca"},
        {"not in the system store", &certs->good(), "localhost", "", "", "",
         {"TLS: the feed server's certificate is not signed by a CA trusted here (",
          "; trusted: the system store, tls_ca in [server]).\n"},
         TlsRefusal::Ca, "tls_ca"},
        {"CA file missing", &certs->good(), "localhost", "/nonexistent/ca.pem", "", "",
         {"TLS: cannot load the CA file /nonexistent/ca.pem ("}, TlsRefusal::Ca, "tls_ca"},
        {"pin mismatch", &certs->good(), "localhost", certs->caFile(), std::string(64, '0'), "",
         {"TLS: the feed server's public key does not match tls_pin in [server] (its pin is " + goodPin + ").\n"},
         TlsRefusal::Pin, "tls_pin"},
        {"plain server answering", nullptr, "127.0.0.1", certs->caFile(), "", "raw 7e 23 00 03 03 08 01",
         {"TLS: handshake with the feed server failed (wrong version number); is it serving TLS? (tls=true in "
          "[server])\n"},
         TlsRefusal::NotTls, "not_tls"},
        {"plain server closing", nullptr, "127.0.0.1", certs->caFile(), "", "close",
         {"TLS: handshake with the feed server failed (the connection was closed); is it serving TLS? (tls=true "
          "in [server])\n"},
         TlsRefusal::NotTls, "not_tls"},
        {"plain server waiting", nullptr, "127.0.0.1", certs->caFile(), "", "",
         {"TLS: no handshake with the feed server within 2 s; is it serving TLS? (tls=true in [server])\n"},
         TlsRefusal::Timeout, "tls_timeout"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        startServer(c.pair);
        feeder_config().a_host = c.host;
        setTls(c.ca, c.pin);
        // The waiting row expects these 1500 ms to be logged as "2 s", so the two have to be
        // changed together.
        link_setHandshakeTimeoutForTests(1500);
        Receiver rx;
        // The command is written before the connection exists, because net_initial_com returns
        // only when the attempt is over. The raw row answers with the seven bytes of a plain ping
        // frame, which do not begin like a TLS record.
        if (!c.serverCommand.empty()) command(c.serverCommand);
        {
            // The cause goes to the journal at warning priority, beside "Can't connect".
            StderrCapture console;
            EXPECT_EQ(net_initial_com(), 0);
            EXPECT_NE(console.text().find("<4>" + c.messages.front()), std::string::npos) << console.text();
        }
        for (const std::string& msg : c.messages) EXPECT_TRUE(log.has(msg)) << log.text();
        EXPECT_TRUE(log.has("Can't connect to Velmor Server. Retry in 60 seconds.\n"));
        // A refusal leaves no half-open link behind: the socket is gone, while the reason stays
        // readable afterwards.
        EXPECT_EQ(link_socket(), -1);
        EXPECT_EQ(link_connected(), 0);
        EXPECT_EQ(link_lastTlsRefusal(), c.refusal);
        // The general link reason is worked out first and then combined with the kept refusal,
        // which must decide the name.
        EXPECT_STREQ(station_linkReasonName(station_linkReasonWithTls(
                         station_linkReason(link_connected(), 0, link_lastServerStatus()), link_lastTlsRefusal())),
                     c.reason);

        // The monitor's next cycle tries again, and is refused the same way.
        ASSERT_TRUE(waitOut("closed 1")) << server->out();
        // This is sent after "closed 1" was seen, so the command goes to the second connection and
        // not to the one just ending.
        if (!c.serverCommand.empty()) command(c.serverCommand);
        MonitorState st;
        MonitorActions actions = link_defaultMonitorActions();
        // Time is an argument, so the 60 second retry is tested without waiting: the pass at 0
        // makes no attempt, the one at 60000 ms does.
        EXPECT_FALSE(velmor_monitorPass(st, 0, actions));
        EXPECT_TRUE(velmor_monitorPass(st, 60000, actions));
        EXPECT_TRUE(waitOut("connected 2"));
        EXPECT_EQ(log.count(c.messages.front()), 2u) << log.text();
        EXPECT_EQ(link_connected(), 0);
        // Checked last, so that the output of both connections is covered.
        EXPECT_EQ(server->out().find("AuthFeeder"), std::string::npos) << "the key never goes to such a server";
    }
}

// A stock TLS terminator in front of a plain server, as a site might run one: the
// session works with TLS 1.2 and 1.3 alike, and each connection logs what it agreed
// at info, with no debug level.
TEST_F(LinkTls, StockTerminatorInFrontOfAPlainServer) {
    const char* socat = access("/usr/bin/socat", X_OK) == 0 ? "/usr/bin/socat" : nullptr;
    if (!socat) GTEST_SKIP() << "socat is not installed";
    for (const char* proto : {"TLS1.2", "TLS1.3"}) {
        SCOPED_TRACE(proto);
        LogCapture log(0);
        startServer(nullptr);
        // startServer has just put the plain server's port in a_port. It is kept here because
        // a_port is about to be pointed at the terminator.
        const int plainPort = feeder_config().a_port;
        const int tlsPort = testsupport::freePort();
        Process terminator({socat,
                            "OPENSSL-LISTEN:" + std::to_string(tlsPort) + ",bind=127.0.0.1,reuseaddr,verify=0,cert=" +
                                certs->good().cert + ",key=" + certs->good().key +
                                ",openssl-min-proto-version=" + proto + ",openssl-max-proto-version=" + proto,
                            "TCP:127.0.0.1:" + std::to_string(plainPort)});
        // Connecting before socat listens would be refused. A trial connection is no way to find
        // out, since socat without its fork option serves a single connection and then ends.
        ASSERT_TRUE(testsupport::waitFor([&] { return listening(tlsPort); },
                                         std::chrono::seconds(5)))
            << terminator.err();
        feeder_config().a_host = "localhost";
        feeder_config().a_port = tlsPort;
        Receiver rx;
        ASSERT_EQ(net_initial_com(), 1) << log.text() << terminator.err();
        // socat's options and the link's log spell the protocol differently, "TLS1.2" against
        // "TLSv1.2".
        const std::string version = std::string(proto) == "TLS1.2" ? "TLSv1.2" : "TLSv1.3";
        EXPECT_EQ(log.count("TLS: protocol " + version + ", cipher "), 1u) << log.text();
        EXPECT_TRUE(waitOut("frame 1 type=1 AuthFeeder sk: \"" + kKey + "\"")) << server->out();
        net_force_disconnect();
        terminator.signal(SIGTERM);
        terminator.wait(std::chrono::seconds(5));
    }
}

TEST_F(LinkTls, ConcurrentSendersAndCommandsShareOneSession) {
    CommandRecorder commands;
    // Frames are summed up instead of printed one by one, so the test below looks for the packet
    // total.
    startServer(&certs->good(), {"--summary", "1", "--no-frames"});
    feeder_config().a_host = "localhost";
    Receiver rx;
    ASSERT_EQ(net_initial_com(), 1);

    constexpr int kThreads = 4, kEach = 50, kCommands = 50;
    std::atomic<int> failed{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; t++) {
        senders.emplace_back([t, &failed] {
            for (int i = 0; i < kEach; i++) {
                FlightPacket fp;
                // Sizes from a few bytes to more than one record.
                const int n = i == kEach - 1 ? 1500 : 1 + (i * 37 + t * 11) % 120;
                // Most batches have 1 to 120 entries: thread 1 at i = 2 sends 1 + (74 + 11) % 120
                // = 86. The last batch of each thread has 1500.
                for (int k = 0; k < n; k++) fp.add_fdata()->set_addr(t * 100000 + k);
                if (net_send_message(PKT_FLIGHT_PACKET, fp) != 1) failed++;
            }
        });
    }
    // The commands come in while the senders are writing, so both directions of the session are in
    // use at once. The altitudes 1 to 50 serve as sequence numbers.
    for (int i = 1; i <= kCommands; i++) command("control type: SET_LOCATION altitude: " + std::to_string(i));
    for (std::thread& t : senders) t.join();
    EXPECT_EQ(failed.load(), 0);
    // 4 threads with 50 batches each make 200 packets. The space after the number stops a longer
    // one such as 2000 from matching.
    EXPECT_TRUE(waitOut("summary packets=" + std::to_string(kThreads * kEach) + " ", 8000)) << server->out();
    ASSERT_TRUE(commands.waitFor(kCommands));
    std::vector<int> altitudes, expected;
    // An entry without a message becomes -1, which is not among the expected altitudes and so
    // shows up in the comparison.
    for (const auto& c : commands.snapshot()) altitudes.push_back(c ? c->altitude() : -1);
    for (int i = 1; i <= kCommands; i++) expected.push_back(i);
    // Comparing the whole list finds a lost, repeated or reordered command alike.
    EXPECT_EQ(altitudes, expected);
    EXPECT_EQ(server->out().find("garbage"), std::string::npos) << server->out();
    EXPECT_EQ(link_connected(), 1);
}
