// Connection and authentication: server replies, clock correction, the key rules of a
// connection attempt, and the monitor cycle driven with explicit time.
#include <atomic>
#include <condition_variable>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <netinet/tcp.h>
#include <sys/ioctl.h>

#include "link/link_internal.h"
#include "black_hole.h"
#include "test_link_util.h"

using namespace linktest;

namespace {

std::string reply(ServerReply::ReplyStatus st, const std::function<void(ServerReply&)>& fill = {}) {
    ServerReply r;
    r.set_status(st);
    if (fill) fill(r);
    return packed(r);
}

std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Accepts one connection from the link, sends it the greeting frames at once, and
// answers each frame it reads with the frames the test's function returns (an empty
// one closes the connection).
class ScriptedServer {
public:
    using Respond = std::function<std::vector<std::string>(const ParsedFrame&)>;
    explicit ScriptedServer(Respond respond, std::vector<std::string> greeting = {})
        : respond_(std::move(respond)), greeting_(std::move(greeting)) {
        t_ = std::thread([this] { run(); });
    }
    ~ScriptedServer() {
        stop_ = true;
        t_.join();
    }
    int port() const { return l_.port(); }
    std::vector<ParsedFrame> frames() {
        std::lock_guard<std::mutex> lk(m_);
        return frames_;
    }
    bool accepted() const { return accepted_; }

private:
    void run() {
        int fd = -1;
        while (!stop_ && fd < 0) fd = l_.acceptOne(100);
        if (fd < 0) return;
        accepted_ = true;
        for (const std::string& out : greeting_) send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        std::string in;
        timeval tv{0, 100000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        while (!stop_) {
            char buf[4096];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n == 0) break;
            if (n < 0) continue;
            in.append(buf, (size_t)n);
            std::vector<ParsedFrame> got;
            std::string rest;
            if (!parseFrames(in, got, rest)) break;
            in = rest;
            for (const auto& f : got) {
                {
                    std::lock_guard<std::mutex> lk(m_);
                    frames_.push_back(f);
                }
                for (const std::string& out : respond_(f)) {
                    if (out.empty()) stop_ = true;
                    else send(fd, out.data(), out.size(), MSG_NOSIGNAL);
                }
            }
        }
        close(fd);
    }

    Listener l_;
    Respond respond_;
    std::vector<std::string> greeting_;
    std::thread t_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> accepted_{false};
    std::mutex m_;
    std::vector<ParsedFrame> frames_;
};

}  // namespace

// ---- Server replies --------------------------------------------------------------------

class LinkReply : public LinkTest {
protected:
    // As sendKey leaves the slot: its AUTH_OK is awaited, so the reply authenticates.
    void awaitAuthOk() { link_setExpectedReplyForTests(ServerReply::AUTH_OK, 2); }
    // As sendKeyRequest leaves it on a station without a key.
    void awaitNewKey() { link_setExpectedReplyForTests(ServerReply::SK_CREATE_OK, 3); }
};

TEST_F(LinkReply, ExpectedSlotMatchesStatusAndId) {
    struct Case {
        int expStatus, expId;
        ServerReply::ReplyStatus status;
        int id;  // -1: none
        int arrived;
    } cases[] = {
        {4, 2, ServerReply::AUTH_OK, -1, 1},  // no id: any waiting request whose status matches
        {4, 2, ServerReply::AUTH_OK, 2, 1},
        {4, 2, ServerReply::AUTH_OK, 5, 0},
        {4, 0, ServerReply::AUTH_OK, 5, 1},  // no expected id: any id
        {4, 2, ServerReply::OK, 2, 0},
        {6, 3, ServerReply::SK_CREATE_OK, 3, 1},
        {6, 3, ServerReply::AUTH_OK, 3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "expect " << c.expStatus << "/" << c.expId << " got " << c.status << "/" << c.id);
        link_resetForTests();
        int peer = adoptPair();
        link_setExpectedReplyForTests(c.expStatus, c.expId);
        proccess_ServerReplyPacket(bytes(reply(c.status, [&](ServerReply& r) {
            if (c.id >= 0) r.set_id(c.id);
            if (c.status == ServerReply::SK_CREATE_OK) {
                r.set_sk(std::string(32, 'k'));
                r.set_sn("SV0000000099");
            }
        })));
        EXPECT_EQ(link_expectedReplyForTests().arrived, c.arrived);
        close(peer);
    }
}

TEST_F(LinkReply, FailureStatusesDropTheLinkWithTheirMessage) {
    struct Case {
        ServerReply::ReplyStatus status;
        const char* text;  // null: no error_text
        const char* message;
        bool drops;
    } cases[] = {
        {ServerReply::AUTH_ERROR, "unknown key", "Error authenticating Sharing-Key: unknown key\n", true},
        {ServerReply::AUTH_ERROR, nullptr, "Error authenticating Sharing-Key\n", true},
        {ServerReply::AUTH_CLIENT_MIN_VERSION_ERROR, "too old", "Invalid client version: too old\n", true},
        {ServerReply::AUTH_CLIENT_MIN_VERSION_ERROR, nullptr, "Invalid client version\n", true},
        {ServerReply::SK_CREATE_ERROR, "busy", "Error creating new Sharing-Key: busy\n", true},
        {ServerReply::SK_CREATE_ERROR, nullptr, "Error creating new Sharing-Key\n", true},
        {ServerReply::SK_CREATE_OK, nullptr, "Missing information from server.\n", true},  // sk only, no sn
        {ServerReply::OK, "fine", "Server Reply Status received: 1\n", false},
        {ServerReply::AUTH_INTERNAL_ERROR, "x", "Server Reply Status received: 8\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        link_resetForTests();
        LogCapture log;
        int peer = adoptPair();
        if (c.status == ServerReply::SK_CREATE_OK) awaitNewKey();
        proccess_ServerReplyPacket(bytes(reply(c.status, [&](ServerReply& r) {
            if (c.text) r.set_error_text(c.text);
            if (c.status == ServerReply::SK_CREATE_OK) r.set_sk(std::string(32, 'k'));
        })));
        EXPECT_TRUE(log.has(c.message)) << log.text();
        EXPECT_EQ(link_socket() == -1, c.drops);
        EXPECT_EQ(log.has("Forced disconnection done.\n"), c.drops);
        close(peer);
    }
    // A key without serial was not stored.
    EXPECT_EQ(ini_getString(ini, "client", "key", std::nullopt), std::nullopt);
}

TEST_F(LinkReply, NewKeyAndSerialAreStoredInTheFile) {
    awaitNewKey();
    proccess_ServerReplyPacket(bytes(reply(ServerReply::SK_CREATE_OK, [](ServerReply& r) {
        r.set_sk("0123456789abcdef0123456789abcdef");
        r.set_sn("SV1234567890");
    })));
    EXPECT_EQ(ini_getString(ini, "client", "key", std::nullopt).value_or(""), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(ini_getString(ini, "client", "sn", std::nullopt).value_or(""), "SV1234567890");
}

TEST_F(LinkReply, AuthOkStoresALongSerialAndTheClientType) {
    LogCapture log;
    awaitAuthOk();
    proccess_ServerReplyPacket(bytes(reply(ServerReply::AUTH_OK, [](ServerReply& r) { r.set_sn("SHORT12345"); })));
    EXPECT_EQ(ini_getString(ini, "client", "sn", std::nullopt), std::nullopt) << "10 characters are not a serial";
    EXPECT_EQ(link_serverClientType(), OTHER);

    proccess_ServerReplyPacket(bytes(reply(ServerReply::AUTH_OK, [](ServerReply& r) {
        r.set_sn("SV0000000042");
        r.set_client_type(KXFL2);
    })));
    EXPECT_EQ(ini_getString(ini, "client", "sn", std::nullopt).value_or(""), "SV0000000042");
    EXPECT_EQ(feeder_config().sn.value_or(""), "SV0000000042");
    EXPECT_EQ(link_serverClientType(), KXFL2);
    EXPECT_TRUE(log.has("Client type: Farline2\n"));
}

TEST_F(LinkReply, ClientTypeLines) {
    const char* lines[] = {"Client type: Raspberry Pi\n", "Client type: KXGW\n",   "Client type: Farline\n",
                           "Client type: Farline2\n",     "Client type: Other\n",  "Client type: PC/x86\n",
                           "Client type: PC/x64\n",       "Client type: Unknow client type from server.\n",
                           "Client type: Unknow client type from server.\n", "Client type: Farline2-NG\n"};
    awaitAuthOk();
    for (int t = 0; t <= 9; t++) {
        SCOPED_TRACE(t);
        LogCapture log;
        proccess_ServerReplyPacket(bytes(reply(ServerReply::AUTH_OK, [&](ServerReply& r) { r.set_client_type((ClientType)t); })));
        EXPECT_TRUE(log.has(lines[t])) << log.text();
        EXPECT_EQ(link_serverClientType(), t);
    }
}

// Raw payloads, for values a newer server may send that our schema does not name.
TEST_F(LinkReply, ValuesNewerThanTheSchema) {
    struct Case {
        const char* name;
        std::string payload;
        const char* message;
        bool drops;
        int clientType;  // server-reported client type afterwards
        int arrived;     // completes the waiting AUTH_OK request
    } cases[] = {
        {"unknown status", std::string("\x08\x0a", 2), "Server Reply Status received: 10\n", false, OTHER, 0},
        {"AUTH_OK, unknown client type", std::string("\x08\x04\x38\x0c", 4),
         "Client type: Unknow client type from server.\n", false, 12, 1},
        {"no status at all", std::string("\x38\x01", 2), "Invalid packet data for ServerReply type.\n", true, OTHER, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        link_resetForTests();
        LogCapture log;
        int peer = adoptPair();
        link_setExpectedReplyForTests(ServerReply::AUTH_OK, 2);
        proccess_ServerReplyPacket(bytes(c.payload));
        EXPECT_TRUE(log.has(c.message)) << log.text();
        EXPECT_EQ(link_socket() == -1, c.drops);
        EXPECT_EQ(link_serverClientType(), c.clientType);
        EXPECT_EQ(link_expectedReplyForTests().arrived, c.arrived);
        close(peer);
    }
}

// ---- Clock correction ------------------------------------------------------------------

TEST_F(LinkReply, ClockIsCorrectedOnlyBeyondFiveMinutes) {
    const uint64_t local = 1700000000;
    struct Case {
        int64_t serverAhead;
        bool sets;
        const char* dif;
    } cases[] = {
        {301, true, "Dif=-301"}, {299, false, nullptr}, {300, false, nullptr},
        {-300, false, nullptr},  {-301, true, "Dif=301"}, {86400, true, "Dif=-86400"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serverAhead);
        {
            std::lock_guard<std::mutex> l(clockMutex);
            clockCommands.clear();
        }
        LogCapture log;
        uint64_t server = (uint64_t)((int64_t)local + c.serverAhead);
        linkstate::clockCorrection(server, local);
        if (c.sets) {
            std::vector<std::string> want = {"date -s \"@" + std::to_string(server) + "\"", "hwclock -uw"};
            EXPECT_EQ(clock(), want);
            EXPECT_TRUE(log.has(std::string("Time difference from server is more than 5 minutes (") + c.dif +
                                ", Server=" + std::to_string(server) + ", Local=" + std::to_string(local) +
                                "). Setting new local time.\n"))
                << log.text();
            EXPECT_TRUE(log.has("Done setting date.\n"));
        } else {
            EXPECT_TRUE(clock().empty());
        }
    }
}

TEST_F(LinkReply, ClockCommandThatFailsIsReported) {
    LogCapture log;
    link_setClockCommandRunner([](const std::string&) { return 1; });
    linkstate::clockCorrection(1700001000, 1700000000);
    EXPECT_EQ(log.count("Could not set system time\n"), 2u);
    EXPECT_TRUE(log.has("Done setting date.\n"));
}

TEST_F(LinkReply, ClockFollowsTheServerReportedClientType) {
    const uint64_t farAhead = (uint64_t)time(nullptr) + 3600;
    auto authOk = [&](int clientType) {
        proccess_ServerReplyPacket(bytes(reply(ServerReply::AUTH_OK, [&](ServerReply& r) {
            r.set_time(farAhead);
            if (clientType >= 0) r.set_client_type((ClientType)clientType);
        })));
    };
    awaitAuthOk();
    authOk(-1);  // still OTHER from the start
    EXPECT_TRUE(clock().empty());
    authOk(RPI);
    EXPECT_TRUE(clock().empty());
    authOk(PC_X64);
    EXPECT_TRUE(clock().empty());
    authOk(KXGW);
    EXPECT_EQ(clock().size(), 2u);
    authOk(-1);  // the stored type still allows it
    EXPECT_EQ(clock().size(), 4u);
    authOk(KXFL);
    authOk(KXFL2);
    EXPECT_EQ(clock().size(), 8u);
    EXPECT_EQ(clock()[0], "date -s \"@" + std::to_string(farAhead) + "\"");
}

// ---- Who may make the station act ------------------------------------------------------

// A reply nothing asked for, as a server that never accepted the key (or anyone
// answering on its address) could send: nothing is stored, the clock is not touched,
// and the drop is logged once per connection.
TEST_F(LinkReply, UnaskedRepliesStoreNothing) {
    const uint64_t farAhead = (uint64_t)time(nullptr) + 3600;
    const std::string goodKey = "0123456789abcdef0123456789abcdef";
    struct Case {
        const char* name;
        int slot;            // status awaited (0: nothing)
        int slotId;
        const char* key;     // configured key
        ServerReply::ReplyStatus status;
        int id;              // -1: none
    } cases[] = {
        {"AUTH_OK while nothing waits", 0, 0, "", ServerReply::AUTH_OK, -1},
        {"AUTH_OK while a key request waits", ServerReply::SK_CREATE_OK, 3, "", ServerReply::AUTH_OK, -1},
        {"AUTH_OK for another request", ServerReply::AUTH_OK, 2, "", ServerReply::AUTH_OK, 5},
        {"SK_CREATE_OK while nothing waits", 0, 0, "", ServerReply::SK_CREATE_OK, -1},
        {"SK_CREATE_OK while the key check waits", ServerReply::AUTH_OK, 2, "", ServerReply::SK_CREATE_OK, -1},
        {"SK_CREATE_OK to a station with a key", ServerReply::SK_CREATE_OK, 3,
         "ffffffffffffffffffffffffffffffff", ServerReply::SK_CREATE_OK, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        link_resetForTests();
        link_setClockCommandRunner([this](const std::string& cmd) {
            std::lock_guard<std::mutex> l(clockMutex);
            clockCommands.push_back(cmd);
            return 0;
        });
        testsupport::writeFile(ini, std::string("[client]\nkey=") + c.key + "\n");
        const std::string before = testsupport::readFile(ini);
        LogCapture log;
        int peer = adoptPair(0);
        if (c.slot) link_setExpectedReplyForTests(c.slot, c.slotId);
        auto hostile = [&] {
            return bytes(reply(c.status, [&](ServerReply& r) {
                if (c.id >= 0) r.set_id(c.id);
                r.set_sk(goodKey);
                r.set_sn("HIJACKED0001");
                r.set_client_type(KXGW);
                r.set_time(farAhead);
            }));
        };
        for (int i = 0; i < 3; i++) proccess_ServerReplyPacket(hostile());
        EXPECT_EQ(testsupport::readFile(ini), before);
        EXPECT_EQ(link_serverClientType(), OTHER);
        EXPECT_TRUE(clock().empty());
        EXPECT_EQ(link_expectedReplyForTests().arrived, 0);
        EXPECT_EQ(log.count("that nothing on this connection asked for; ignored"), 1u) << log.text();
        EXPECT_NE(link_socket(), -1) << "dropped, not disconnected";
        close(peer);

        // A new connection logs its own drop.
        peer = adoptPair(0);
        proccess_ServerReplyPacket(hostile());
        EXPECT_EQ(log.count("that nothing on this connection asked for; ignored"), 2u);
        EXPECT_EQ(testsupport::readFile(ini), before);
        close(peer);
    }
}

// The serial an AUTH_OK carries: longer than 10 characters and of the same form, or
// nothing is written.
TEST_F(LinkReply, AuthOkSerialFollowsTheSameForm) {
    struct Case {
        std::string sn;
        bool stored;
        const char* refusal;
    } cases[] = {
        {"T-EGLL123456", true, nullptr},
        {"SV_0000000002", true, nullptr},
        {std::string(40, 'Z'), true, nullptr},
        {"SHORT-1234", false, nullptr},  // 10 characters: not a serial, and not a fault either
        {"SV0000000002 -x", true, nullptr},
        {"-SV000000002", false, "Station serial number from server refused: it starts with '-'.\n"},
        {"SV0000000002\r", false, "Station serial number from server refused: it holds a control character"},
        {" SV0000000002", false, "Station serial number from server refused: it starts with a blank.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.sn));
        LogCapture log;
        testsupport::writeFile(ini, "[client]\nsn=SV0000000001\n");
        awaitAuthOk();
        proccess_ServerReplyPacket(bytes(reply(ServerReply::AUTH_OK, [&](ServerReply& r) { r.set_sn(c.sn); })));
        EXPECT_EQ(ini_getString(ini, "client", "sn", std::nullopt), c.stored ? c.sn : "SV0000000001");
        if (c.refusal) {
            EXPECT_TRUE(log.has(c.refusal)) << log.text();
        } else {
            EXPECT_FALSE(log.has("refused")) << log.text();
        }
    }
}

// Control commands through the receiver: dropped until the server answers our key with
// AUTH_OK on this connection, obeyed from then on, and dropped again on the next one.
TEST_F(LinkReply, CommandsAreObeyedOnlyAfterTheKeyWasAcceptedOnThisConnection) {
    std::mutex m;
    std::vector<int> ran;
    link_setControlCommandHandler([&](const ControlCommand& c, int32_t) {
        std::lock_guard<std::mutex> l(m);
        ran.push_back(c.type());
    });
    auto command = [](CommandType t) {
        ControlCommand c;
        c.set_type(t);
        return link_frame(PKT_CONTROL_COMMAND, packed(c));
    };
    auto ranSoFar = [&] {
        std::lock_guard<std::mutex> l(m);
        return ran;
    };
    LogCapture log;
    Receiver rx;
    int peer = adoptPair(0);
    // An AUTH_OK that answers nothing is no authentication either.
    std::string early = command(START_MLAT) + command(START_VHF) +
                        link_frame(PKT_SERVER_REPLY, reply(ServerReply::AUTH_OK)) + command(STOP_MLAT);
    ASSERT_EQ(send(peer, early.data(), early.size(), 0), (ssize_t)early.size());
    ASSERT_TRUE(log.waitFor("that nothing on this connection asked for"));
    ASSERT_TRUE(testsupport::waitFor([&] { return log.count("Packet type: CTR_CMD.") == 3; },
                                     std::chrono::milliseconds(3000)));
    EXPECT_TRUE(ranSoFar().empty());
    EXPECT_EQ(log.count("Control command from the server before it accepted our key; ignored"), 1u);

    // Our key check is answered: the command right behind the answer is obeyed.
    awaitAuthOk();
    std::string accepted = link_frame(PKT_SERVER_REPLY, reply(ServerReply::AUTH_OK, [](ServerReply& r) {
                               r.set_id(2);
                           })) +
                           command(START_ACARS);
    ASSERT_EQ(send(peer, accepted.data(), accepted.size(), 0), (ssize_t)accepted.size());
    ASSERT_TRUE(testsupport::waitFor([&] { return ranSoFar().size() == 1; }, std::chrono::milliseconds(3000)));
    EXPECT_EQ(ranSoFar(), std::vector<int>{START_ACARS});
    close(peer);

    // A new connection starts unauthenticated.
    peer = adoptPair(0);
    std::string next = command(STOP_ACARS);
    ASSERT_EQ(send(peer, next.data(), next.size(), 0), (ssize_t)next.size());
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return log.count("Control command from the server before it accepted our key; ignored") == 2; },
        std::chrono::milliseconds(3000)));
    EXPECT_EQ(ranSoFar(), std::vector<int>{START_ACARS});
    close(peer);
}

// ---- Connection attempts ---------------------------------------------------------------

class LinkConnect : public LinkTest {
protected:
    void setKey(const std::string& key) { ini_setString(ini, "client", "key", key); }
};

TEST_F(LinkConnect, ShortKeyIsRefusedWithoutConnecting) {
    LogCapture log;
    Listener l;
    feeder_config().a_port = l.port();
    setKey(std::string(31, 'a'));
    EXPECT_EQ(net_initial_com(), 0);
    EXPECT_TRUE(log.has("Error: invalid sharing-key. Check your key and try again.\n"));
    EXPECT_TRUE(log.has("If you don't have a sharing-key, leave field 'key' empty (in skyvane.ini) and the feeder will "
                        "try to auto-generate a new sharing key.\n"));
    EXPECT_EQ(l.acceptOne(200), -1) << "no connection may be attempted";
    EXPECT_EQ(link_socket(), -1);
}

TEST_F(LinkConnect, NoServerMeansRetryLater) {
    LogCapture log;
    { Listener gone; feeder_config().a_port = gone.port(); }
    setKey(std::string(32, 'a'));
    EXPECT_EQ(net_initial_com(), 0);
    EXPECT_TRUE(log.has("Can't connect to Velmor Server. Retry in 60 seconds.\n"));
    EXPECT_EQ(link_socket(), -1);
}

TEST_F(LinkConnect, ConnectToAHostThatDropsAttemptsEndsOnTheStopFlag) {
    testsupport::BlackHole hole;
    feeder_config().a_port = hole.port();
    setKey(std::string(32, 'a'));
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop_request();
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(net_initial_com(), 0);
    auto took = std::chrono::steady_clock::now() - start;
    stopper.join();
    // Well under the 5 s connect time-out: the attempt watched the stop flag.
    EXPECT_LT(took, std::chrono::milliseconds(2500));
    EXPECT_EQ(link_socket(), -1);
}

TEST_F(LinkConnect, ConnectToAHostThatDropsAttemptsGivesUpAfterFiveSeconds) {
    LogCapture log;
    testsupport::BlackHole hole;
    feeder_config().a_port = hole.port();
    setKey(std::string(32, 'a'));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(net_connect(), 0);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(4900));
    EXPECT_LT(took, std::chrono::seconds(15));
    EXPECT_TRUE(log.has("Can't connect to Velmor Server. Retry in 60 seconds.\n"));
    EXPECT_EQ(link_socket(), -1);
}

TEST_F(LinkConnect, NameLookupGoesThroughTheResolverAndIsBounded) {
    // Never the system resolver: a lookup of a name would leave this machine.
    Listener server;
    feeder_config().a_host = "feed.example.test";
    feeder_config().a_port = server.port();
    std::vector<std::string> asked;
    link_setNameResolver([&asked](const std::string& host, std::string& ip) {
        asked.push_back(host);
        ip = "127.0.0.1";
        return 0;
    });
    ASSERT_EQ(net_connect(), 1);
    EXPECT_EQ(asked, std::vector<std::string>{"feed.example.test"});
    int peer = server.acceptOne();
    EXPECT_GE(peer, 0);
    // Keep-alive is on, with probes that find a dead server in about two minutes.
    int fd = link_socket(), on = 0, idle = 0, intvl = 0, cnt = 0;
    socklen_t len = sizeof on;
    getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len);
    getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
    getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, &len);
    getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, &len);
    EXPECT_EQ(on, 1);
    EXPECT_EQ(idle, 60);
    EXPECT_LE(idle + intvl * cnt, 150);
    EXPECT_GE(idle + intvl * cnt, 90);
    // The link socket blocks again once connected (its reads and sends use time-outs).
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    if (peer >= 0) close(peer);
    link_resetForTests();

    // A lookup that never answers: the stop flag ends the wait. (Its state is shared,
    // not on this stack: the helper outlives the wait.)
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool release = false, finished = false;
    };
    auto gate = std::make_shared<Gate>();
    link_setNameResolver([gate](const std::string&, std::string&) {
        std::unique_lock<std::mutex> lk(gate->m);
        gate->cv.wait(lk, [&] { return gate->release; });
        gate->finished = true;
        gate->cv.notify_all();
        return -1;
    });
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop_request();
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(net_connect(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    stopper.join();
    link_setNameResolver(nullptr);
    std::unique_lock<std::mutex> lk(gate->m);
    gate->release = true;
    gate->cv.notify_all();
    gate->cv.wait(lk, [&] { return gate->finished; });
}

TEST_F(LinkConnect, LongKeyIsSentUnchangedAndTheLinkComesUp) {
    LogCapture log;
    const std::string key(33, 'z');
    setKey(key);
    ScriptedServer server([](const ParsedFrame& f) -> std::vector<std::string> {
        if (f.type != PKT_AUTH_FEEDER) return {};
        return {link_frame(PKT_SERVER_REPLY, reply(ServerReply::AUTH_OK, [](ServerReply& r) {
                          r.set_id(2);
                          r.set_sn("SV0000000007");
                      }))};
    });
    feeder_config().a_port = server.port();
    Receiver rx;
    EXPECT_EQ(net_initial_com(), 1);
    EXPECT_EQ(link_connected(), 1);
    EXPECT_TRUE(log.has("Connection established.\n"));
    EXPECT_TRUE(log.has("Connection with Kestrix server OK! Key accepted by server.\n"));
    EXPECT_TRUE(log.has("This is your station serial number: SV0000000007\n"));
    EXPECT_FALSE(log.has(key)) << "the key is never logged";

    ASSERT_TRUE(testsupport::waitFor([&] { return server.frames().size() >= 2; }, std::chrono::seconds(3)));
    auto frames = server.frames();
    AuthFeeder auth;
    ASSERT_EQ(frames[0].type, (unsigned)PKT_AUTH_FEEDER);
    ASSERT_TRUE(auth.ParseFromString(frames[0].payload));
    EXPECT_EQ(auth.sk(), key);
    EXPECT_EQ(auth.client_type(), RPI);
    EXPECT_EQ(auth.client_version(), 20231120150000ULL);
    EXPECT_EQ(auth.serial(), "00000000c0ffee42");
    EXPECT_EQ(frames[1].type, (unsigned)PKT_SYS_INFORMATION);
    SysInformation info;
    ASSERT_TRUE(info.ParseFromString(frames[1].payload));
    EXPECT_EQ(info.sysname(), "Linux");
    EXPECT_FALSE(info.machine().empty());
}

TEST_F(LinkConnect, HardwareSerialFallsBackToTheMacAddress) {
    struct Case {
        uint64_t cpu;
        std::optional<std::string> mac;
        bool sent;
        std::string serial;
    } cases[] = {
        {0, std::string("02fc00000001"), true, "02fc00000001"},
        {0, std::nullopt, false, ""},
        {0, std::string("12345"), false, ""},  // too short to identify a station
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serial);
        link_resetForTests();
        LogCapture log;
        link_setIdentitySource({[&] { return c.cpu; }, [&] { return c.mac; }});
        int peer = adoptPair(0);
        link_setDrainTimeoutForTests(100);
        std::thread answer;
        if (c.sent) {
            answer = std::thread([] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                proccess_ServerReplyPacket(bytes(reply(ServerReply::AUTH_OK)));
            });
        }
        EXPECT_EQ(sendKey(), c.sent ? 1 : 0);
        if (answer.joinable()) answer.join();
        EXPECT_TRUE(log.has("CPU Serial empty. Use MAC address instead.\n"));
        std::vector<ParsedFrame> frames;
        std::string rest;
        ASSERT_TRUE(parseFrames(drain(peer, 300), frames, rest));
        if (c.sent) {
            ASSERT_EQ(frames.size(), 1u);
            AuthFeeder a;
            ASSERT_TRUE(a.ParseFromString(frames[0].payload));
            EXPECT_EQ(a.serial(), c.serial);
        } else {
            EXPECT_TRUE(frames.empty());
            EXPECT_TRUE(log.has(c.mac ? "Invalid CPU Serial size\n" : "Could not get any type of serial for SK validation\n"));
        }
        close(peer);
    }
}

TEST_F(LinkConnect, EmptyKeyObtainsANewKeyThenClosesTheLink) {
    LogCapture log;
    const std::string newKey = "fedcba9876543210fedcba9876543210";
    link_setIdentitySource({[] { return (uint64_t)0; }, [] { return std::nullopt; }});
    ScriptedServer server([&](const ParsedFrame& f) -> std::vector<std::string> {
        if (f.type != PKT_REQUEST_SK) return {};
        return {link_frame(PKT_SERVER_REPLY, reply(ServerReply::SK_CREATE_OK, [&](ServerReply& r) {
                          r.set_id(3);
                          r.set_sk(newKey);
                          r.set_sn("SV0000000123");
                      }))};
    });
    feeder_config().a_port = server.port();
    Receiver rx;
    EXPECT_EQ(net_initial_com(), 1);
    EXPECT_EQ(link_socket(), -1);
    EXPECT_EQ(link_connected(), 0);
    EXPECT_EQ(ini_getString(ini, "client", "key", std::nullopt).value_or(""), newKey);
    EXPECT_EQ(feeder_config().key, newKey);
    EXPECT_EQ(feeder_config().sn.value_or(""), "SV0000000123");
    EXPECT_TRUE(log.has("Empty sharing key. We will try to create a new one for you!\n"));
    EXPECT_TRUE(log.has("Your new key is ****************************3210. Please save this key for future use."));
    EXPECT_TRUE(log.has("This key is also saved in configuration file (" + ini + ")\n"));
    EXPECT_FALSE(log.has(newKey));

    auto frames = server.frames();
    ASSERT_EQ(frames.size(), 1u);
    RequestSK req;
    ASSERT_TRUE(req.ParseFromString(frames[0].payload));
    EXPECT_EQ(req.client_type(), RPI);
    EXPECT_EQ(req.client_version(), 20231120150000ULL);
    EXPECT_FALSE(req.has_serial()) << "without any serial the request goes without one";
}

TEST_F(LinkConnect, NewKeyOfTheWrongLengthIsNotAccepted) {
    LogCapture log;
    ScriptedServer server([&](const ParsedFrame& f) -> std::vector<std::string> {
        if (f.type != PKT_REQUEST_SK) return {};
        return {link_frame(PKT_SERVER_REPLY, reply(ServerReply::SK_CREATE_OK, [&](ServerReply& r) {
                          r.set_sk("short");
                          r.set_sn("SV0000000123");
                      }))};
    });
    feeder_config().a_port = server.port();
    Receiver rx;
    EXPECT_EQ(net_initial_com(), 0);
    EXPECT_TRUE(log.has("Key received from server is invalid.\n"));
    EXPECT_EQ(link_socket(), -1);
}

// Keys and serials the server hands out, through the live link: a station without a key
// asks for one and stores what comes in whatever form the server issues it (any length,
// any letters), refusing only what would not stay one value in the file or on the MLAT
// client's command line; the key stored is the one the next attempt sends. Both halves
// or neither are written.
TEST_F(LinkConnect, NewKeyAndSerialAreTakenInTheServersFormOrRefusedWhole) {
    const std::string hex = "0123456789abcdef0123456789abcdef";
    struct Case {
        std::string sk, sn;
        const char* refusal;  // null: stored
    } cases[] = {
        {hex, "SV0000000001", nullptr},
        {"0123456789ABCDEF0123456789abcdeg", "T-EGLL123456", nullptr},           // not hex
        {"kx-7Hq2_pZr9/Tw+Lm0=Xc4~Nb8!Yd3$", "SV_0000_0001", nullptr},           // 32, any letters
        {std::string(40, 'k'), std::string(40, 'S'), nullptr},                  // longer than 32
        {"31-chars-" + std::string(22, 'x'), "SV0000000001", nullptr},          // stored, then refused locally
        {hex, "SV 0000000001", nullptr},                                        // one argv entry all the same
        {hex, "SV0000000001;x#y", nullptr},                                     // no meaning inside a value
        {hex + "\n[server]", "SV0000000001", "New sharing key from server refused: it holds a control character"},
        {"\t" + hex, "SV0000000001", "New sharing key from server refused: it holds a control character"},
        {" " + hex, "SV0000000001", "New sharing key from server refused: it starts with a blank"},
        {hex + " ", "SV0000000001", "New sharing key from server refused: it ends with a blank"},
        {hex.substr(0, 31) + "\\", "SV0000000001", "New sharing key from server refused: it holds a backslash"},
        {"\xff" + hex.substr(1), "SV0000000001", "New sharing key from server refused: it is not UTF-8 text"},
        {hex, "SV000000\n[x]", "Station serial number from server refused: it holds a control character"},
        {hex, "SV0000000001 ", "Station serial number from server refused: it ends with a blank"},
        {hex, "SV\\0000000001", "Station serial number from server refused: it holds a backslash"},
        {hex, "-SV0000000001", "Station serial number from server refused: it starts with '-'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.sk) + " / " + testing::PrintToString(c.sn));
        link_resetForTests();
        link_setIdentitySource({[] { return (uint64_t)0x00000000c0ffee42ULL; }, [] { return std::nullopt; }});
        testsupport::writeFile(ini, "[client]\n");
        LogCapture log;
        {
            ScriptedServer server([&](const ParsedFrame& f) -> std::vector<std::string> {
                if (f.type != PKT_REQUEST_SK) return {};
                return {link_frame(PKT_SERVER_REPLY, reply(ServerReply::SK_CREATE_OK, [&](ServerReply& r) {
                                  r.set_id(3);
                                  r.set_sk(c.sk);
                                  r.set_sn(c.sn);
                              }))};
            });
            feeder_config().a_port = server.port();
            Receiver rx;
            EXPECT_EQ(net_initial_com(), c.refusal == nullptr && c.sk.size() == 32 ? 1 : 0);
            EXPECT_EQ(link_socket(), -1) << "the key request's connection is always closed";
        }
        if (c.refusal) {
            EXPECT_EQ(testsupport::readFile(ini), "[client]\n") << "neither half is written";
            EXPECT_TRUE(log.has(c.refusal)) << log.text();
            continue;
        }
        EXPECT_FALSE(log.has("refused")) << log.text();
        EXPECT_EQ(ini_getString(ini, "client", "key", std::nullopt), c.sk);
        EXPECT_EQ(ini_getString(ini, "client", "sn", std::nullopt), c.sn);
        EXPECT_EQ(log.has("Key received from server is invalid.\n"), c.sk.size() != 32) << log.text();
        if (c.sk.size() < 32) {
            // Stored as the server gave it; refused locally from then on.
            EXPECT_EQ(net_initial_com(), 0);
            EXPECT_TRUE(log.has("Error: invalid sharing-key. Check your key and try again.\n"));
            continue;
        }
        // The next attempt authenticates with the key exactly as stored.
        ScriptedServer server([](const ParsedFrame& f) -> std::vector<std::string> {
            if (f.type != PKT_AUTH_FEEDER) return {};
            return {link_frame(PKT_SERVER_REPLY, reply(ServerReply::AUTH_OK, [](ServerReply& r) { r.set_id(2); }))};
        });
        feeder_config().a_port = server.port();
        Receiver rx;
        ASSERT_EQ(net_initial_com(), 1) << log.text();
        AuthFeeder auth;
        ASSERT_FALSE(server.frames().empty());
        ASSERT_TRUE(auth.ParseFromString(server.frames()[0].payload));
        EXPECT_EQ(auth.sk(), c.sk);
        if (c.sn.size() > 10) {
            EXPECT_TRUE(log.has("This is your station serial number: " + c.sn + "\n"));
        }
    }
}

TEST_F(LinkConnect, RequestWhoseSendFailedDoesNotWaitForAnAnswer) {
    struct Case {
        const char* name;
        int (*request)();
    } cases[] = {{"sendKey", sendKey}, {"sendKeyRequest", sendKeyRequest}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        link_resetForTests();
        link_setIdentitySource({[] { return (uint64_t)0x00000000c0ffee42ULL; }, [] { return std::nullopt; }});
        LogCapture log;
        int peer = adoptPair(0);
        close(peer);  // the server is gone: the send fails and drops the link
        EXPECT_EQ(c.request(), 0);
        EXPECT_EQ(link_socket(), -1);
        EXPECT_TRUE(log.has("Error sending data to server\n"));
        EXPECT_TRUE(log.has("Not connected to Velmor Server\n")) << log.text();
        EXPECT_FALSE(log.has("Timeout...1 (of 10)\n")) << "no answer can come on a closed link";
    }
}

TEST_F(LinkConnect, WaitCmdWithoutConnection) {
    LogCapture log;
    EXPECT_EQ(net_waitCmd(ServerReply::AUTH_OK, 2), 0);
    EXPECT_TRUE(log.has("Not connected to Velmor Server\n"));
}

TEST_F(LinkConnect, WaitCmdEndsEarlyOnTheStopFlag) {
    int peer = adoptPair(0);
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop_request();
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(net_waitCmd(ServerReply::AUTH_OK, 2), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    stopper.join();
    close(peer);
}

// A server that closes during the wait for its reply ends the wait at once, with the
// outcome of a time-out; a reply sent just before the close is still taken.
// The line that says why a key exchange failed comes first: a refused key (the wait for
// a reply ends at once, the server's text arrives escaped) or no serial to send; then
// the attempt's own closing line, as after any failed exchange. No link line.
TEST_F(LinkConnect, FailedKeyExchangeEndsWithItsReason) {
    struct Case {
        const char* name;
        bool serial;
        std::string reason;
    } cases[] = {
        {"refused", true, "Error authenticating Sharing-Key: unknown\\x1b[2J key\\n\n"},
        {"no serial", false, "Could not get any type of serial for SK validation\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        link_resetForTests();
        if (!c.serial) link_setIdentitySource({[] { return (uint64_t)0; }, [] { return std::nullopt; }});
        LogCapture log;
        setKey(std::string(32, 'k'));
        ScriptedServer server([](const ParsedFrame& f) -> std::vector<std::string> {
            if (f.type != PKT_AUTH_FEEDER) return {};
            return {link_frame(PKT_SERVER_REPLY, reply(ServerReply::AUTH_ERROR,
                                                       [](ServerReply& r) { r.set_error_text("unknown\x1b[2J key\n"); }))};
        });
        feeder_config().a_port = server.port();
        Receiver rx;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(net_initial_com(), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "no 10 s wait for a reply";
        const std::string text = log.text();
        ASSERT_NE(text.find(c.reason), std::string::npos) << text;
        const size_t closing = text.find("Could not start connection. Timeout.\n");
        ASSERT_NE(closing, std::string::npos) << text;
        EXPECT_GT(closing, text.find(c.reason)) << text;
        EXPECT_EQ(log.count("Could not start connection. Timeout.\n"), 1u) << text;
        EXPECT_FALSE(log.has("Feed link to")) << text;
        EXPECT_EQ(link_connected(), 0);
    }
}

// A server that sends AUTH_OK (asking for a clock correction) and a command the moment
// it accepts has answered nothing: not after a refused connection left the reply slot
// armed, and not when that AUTH_OK waits unread in the socket while our key goes out.
TEST_F(LinkConnect, AnAuthOkSentBeforeOurKeyAnswersNothing) {
    std::atomic<int> commands{0};
    link_setControlCommandHandler([&](const ControlCommand&, int32_t) { commands++; });
    setKey(std::string(32, 'k'));
    ControlCommand start;
    start.set_type(START_MLAT);
    const std::string greeting = link_frame(PKT_SERVER_REPLY, reply(ServerReply::AUTH_OK, [](ServerReply& r) {
                                     r.set_id(2);
                                     r.set_client_type(ClientType(1));
                                     r.set_time(uint64_t(time(nullptr)) + 3600);
                                 })) +
                                 link_frame(PKT_CONTROL_COMMAND, packed(start));
    // Our key is never answered: the server closes when it comes.
    auto closeOnKey = [](const ParsedFrame& f) -> std::vector<std::string> {
        if (f.type == PKT_AUTH_FEEDER) return {""};
        return {};
    };
    auto checkNothingObeyed = [&](const LogCapture& log) {
        EXPECT_EQ(link_connected(), 0);
        EXPECT_TRUE(clock().empty()) << "the clock commands ran";
        EXPECT_EQ(commands.load(), 0) << "the command was obeyed";
        EXPECT_FALSE(log.has("Key accepted by server")) << log.text();
        EXPECT_EQ(link_expectedReplyForTests().status, 0) << "no slot is left armed";
    };

    {
        SCOPED_TRACE("after a refused connection, the AUTH_OK read before our key goes out");
        LogCapture log;
        Receiver rx;
        {
            ScriptedServer refusing([](const ParsedFrame& f) -> std::vector<std::string> {
                if (f.type != PKT_AUTH_FEEDER) return {};
                return {link_frame(PKT_SERVER_REPLY, reply(ServerReply::AUTH_ERROR))};
            });
            feeder_config().a_port = refusing.port();
            EXPECT_EQ(net_initial_com(), 0);
        }
        ScriptedServer greeter(closeOnKey, {greeting});
        feeder_config().a_port = greeter.port();
        // The serial is asked for just before the key goes out: by then the greeting is in.
        link_setIdentitySource({[] {
                                    const uint64_t before = linkstate::state().bytesReceived.load();
                                    testsupport::waitFor(
                                        [&] { return linkstate::state().bytesReceived.load() > before; },
                                        std::chrono::milliseconds(2000));
                                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                                    return (uint64_t)0x00000000c0ffee42ULL;
                                },
                                [] { return std::nullopt; }});
        EXPECT_EQ(net_initial_com(), 0);
        checkNothingObeyed(log);
    }
    link_resetForTests();
    link_setControlCommandHandler([&](const ControlCommand&, int32_t) { commands++; });
    link_setClockCommandRunner([this](const std::string& c) {
        std::lock_guard<std::mutex> l(clockMutex);
        clockCommands.push_back(c);
        return 0;
    });
    {
        SCOPED_TRACE("on a first connection, the AUTH_OK read only after our key went out");
        LogCapture log;
        ScriptedServer greeter(closeOnKey, {greeting});
        feeder_config().a_port = greeter.port();
        // The greeting is in the socket before our key goes out, and the receiver starts
        // only once the server has our key.
        link_setIdentitySource({[] {
                                    testsupport::waitFor(
                                        [] {
                                            int n = 0;
                                            return ioctl(link_socket(), FIONREAD, &n) == 0 && n > 0;
                                        },
                                        std::chrono::milliseconds(2000));
                                    return (uint64_t)0x00000000c0ffee42ULL;
                                },
                                [] { return std::nullopt; }});
        std::optional<Receiver> rx;
        std::thread late([&] {
            testsupport::waitFor(
                [&] {
                    for (const ParsedFrame& f : greeter.frames())
                        if (f.type == PKT_AUTH_FEEDER) return true;
                    return false;
                },
                std::chrono::milliseconds(5000));
            rx.emplace();
        });
        EXPECT_EQ(net_initial_com(), 0);
        late.join();
        rx.reset();
        checkNothingObeyed(log);
    }
}

// An authenticated link says once that it is up and, the moment the server closes it,
// once that it is lost, both with the server's address.
TEST_F(LinkConnect, LinkUpAndLossAreLoggedWhenTheyHappen) {
    LogCapture log;
    setKey(std::string(32, 'k'));
    auto server = std::make_unique<ScriptedServer>([](const ParsedFrame& f) -> std::vector<std::string> {
        if (f.type != PKT_AUTH_FEEDER) return {};
        return {link_frame(PKT_SERVER_REPLY, reply(ServerReply::AUTH_OK, [](ServerReply& r) { r.set_id(2); }))};
    });
    const std::string peer = "127.0.0.1:" + std::to_string(server->port());
    feeder_config().a_port = server->port();
    Receiver rx;
    ASSERT_EQ(net_initial_com(), 1) << log.text();
    EXPECT_TRUE(log.has("Feed link to " + peer + " is up.\n")) << log.text();
    server.reset();  // the server closes its end
    // No send is needed to notice: the receiver sees the close.
    EXPECT_TRUE(log.waitFor("Feed link to " + peer + " lost (closed by the server).\n")) << log.text();
    EXPECT_EQ(link_connected(), 0);
    EXPECT_EQ(link_socket(), -1);
    net_force_disconnect();  // already down: nothing more to say
    EXPECT_EQ(log.count("Feed link to " + peer + " lost"), 1u) << log.text();
}

TEST_F(LinkConnect, ServerThatClosesDuringTheWaitEndsItAtOnce) {
    struct Case {
        const char* name;
        std::string key;
        const char* message;
    } cases[] = {
        {"key sent", std::string(32, 'k'), "Could not start connection. Timeout.\n"},
        {"key requested", "", "Timeout waiting for new key. Will try again in 30 seconds.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        link_resetForTests();
        link_setIdentitySource({[] { return (uint64_t)0x00000000c0ffee42ULL; }, [] { return std::nullopt; }});
        LogCapture log(3);
        setKey(c.key);
        Listener l;
        feeder_config().a_port = l.port();
        std::atomic<bool> closedByServer{false};
        std::thread server([&] {
            int fd = l.acceptOne(5000);
            if (fd < 0) return;
            drain(fd, 500);  // the request
            close(fd);
            closedByServer = true;
        });
        Receiver rx;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(net_initial_com(), 0);
        auto took = std::chrono::steady_clock::now() - start;
        server.join();
        EXPECT_TRUE(closedByServer);
        // The time-out is 10 s; the close comes within a second of the request.
        EXPECT_LT(took, std::chrono::seconds(5)) << log.text();
        EXPECT_TRUE(log.has(c.message)) << log.text();
        EXPECT_TRUE(log.has("Expected packet did not arrived :(\n"));
        EXPECT_FALSE(log.has("Timeout...9 (of 10)\n"));
        EXPECT_EQ(link_socket(), -1);
        EXPECT_EQ(link_connected(), 0);
    }
}

TEST_F(LinkConnect, ReplyJustBeforeTheCloseIsStillTaken) {
    LogCapture log(3);
    int peer = adoptPair(0);
    std::thread server([&] {
        drain(peer, 300);
        std::string r = link_frame(PKT_SERVER_REPLY, reply(ServerReply::AUTH_OK, [](ServerReply& m) { m.set_id(2); }));
        send(peer, r.data(), r.size(), MSG_NOSIGNAL);
        close(peer);
    });
    Receiver rx;
    EXPECT_EQ(sendKey(), 1) << log.text();
    server.join();
}

// ---- Monitor cycle ---------------------------------------------------------------------

namespace {

// Actions of a link that stays up: every cycle is a keep-alive, counted in pings.
MonitorActions upLink(int& pings) {
    MonitorActions a;
    a.isConnected = [] { return 1; };
    a.ping = [&pings] {
        pings++;
        return 1;
    };
    a.reconnect = [] { return 0; };
    return a;
}

}  // namespace

TEST(LinkMonitor, CycleRunsEverySixtyOneSeconds) {
    link_resetForTests();
    std::vector<std::string> calls;
    int connected = 0;
    link_setMonitorSteps([&] { calls.push_back("vhf"); }, [&] { calls.push_back("asterix"); });
    MonitorActions a;
    a.isConnected = [&] { return connected; };
    a.ping = [&] {
        calls.push_back("ping");
        return 1;
    };
    a.reconnect = [&] {
        calls.push_back("connect");
        connected = 1;
        return 1;
    };
    MonitorState st;
    const int64_t t0 = 1700000000000;
    std::vector<int> cyclePasses;
    // One pass a second for ten minutes and a bit.
    for (int pass = 1; pass <= 620; pass++)
        if (velmor_monitorPass(st, t0 + (int64_t)(pass - 1) * 1000, a)) cyclePasses.push_back(pass);
    std::vector<int> want = {61, 122, 183, 244, 305, 366, 427, 488, 549, 610};
    EXPECT_EQ(cyclePasses, want);
    ASSERT_GE(calls.size(), 6u);
    std::vector<std::string> first(calls.begin(), calls.begin() + 6);
    EXPECT_EQ(first, (std::vector<std::string>{"vhf", "asterix", "connect", "vhf", "asterix", "ping"}));
    link_resetForTests();
}

TEST(LinkMonitor, ClockGoingBackRestartsTheCount) {
    link_resetForTests();
    int cycles = 0;
    const MonitorActions a = upLink(cycles);
    MonitorState st;
    const int64_t t0 = 1700000000000;
    EXPECT_FALSE(velmor_monitorPass(st, t0, a));
    EXPECT_FALSE(velmor_monitorPass(st, t0 + 30000, a));
    // Set back by an hour: the keep-alive is due 60 s after the jump, not an hour later.
    const int64_t back = t0 + 31000 - 3600000;
    for (int i = 0; i < 60; i++) EXPECT_FALSE(velmor_monitorPass(st, back + i * 1000, a)) << i;
    EXPECT_TRUE(velmor_monitorPass(st, back + 60000, a));
    EXPECT_EQ(cycles, 1);
}

TEST(LinkMonitor, SlowPassesStillWaitSixtySecondsAfterTheLastCycle) {
    link_resetForTests();
    int cycles = 0;
    const MonitorActions a = upLink(cycles);
    MonitorState st;
    EXPECT_FALSE(velmor_monitorPass(st, 0, a));
    EXPECT_FALSE(velmor_monitorPass(st, 59999, a));
    EXPECT_TRUE(velmor_monitorPass(st, 75000, a));  // a late pass runs the due cycle once
    EXPECT_FALSE(velmor_monitorPass(st, 76000, a));
    EXPECT_FALSE(velmor_monitorPass(st, 135999, a));
    EXPECT_TRUE(velmor_monitorPass(st, 136000, a));
    EXPECT_EQ(cycles, 2);
}

class LinkMonitorSteps : public LinkTest {};

TEST_F(LinkMonitorSteps, RequestedVhfRewriteAutostartAndAsterixReload) {
    struct Case {
        const char* name;
        const char* file;  // settings besides [client]
        bool registered;   // the companions have registered their operations
        int created, running, autostart;
        std::vector<std::string> calls;
        std::vector<std::string> logged;
        const char* forceCreateAfter;  // null: key absent
        const char* forceReloadAfter;
    } cases[] = {
        {"rewrite, streamer runs", "[vhf]\nforce_create=true\n", true, 1, 1, 0, {"create", "restart"},
         {"VHF Configuration file creating requested. doing.....", "done!\n"}, "false", nullptr},
        {"rewrite fails", "[vhf]\nforce_create=1\n", true, 0, 1, 0, {"create"},
         {"error creating vhf configuration.\n"}, "false", nullptr},
        {"rewrite, stopped streamer with autostart", "[vhf]\nforce_create=true\n", true, 1, 0, 1, {"create", "start"},
         {"done!\n"}, "false", nullptr},
        {"nothing requested, autostart, running", "[vhf]\nforce_create=false\n", true, 1, 1, 1, {}, {}, "false",
         nullptr},
        {"asterix reload", "[asterix]\nforce_reload=true\n", true, 1, 1, 0, {"asterix"},
         {"ASTERIX Reload requested. doing.....", "Reload done!\n"}, nullptr, "false"},
        {"companions not built in", "[vhf]\nforce_create=true\n[asterix]\nforce_reload=true\n", false, 1, 0, 1, {},
         {}, "true", "true"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::writeFile(ini, std::string("[client]\n") + c.file);
        LogCapture log(1);
        std::vector<std::string> calls;
        MonitorCompanionOps ops;
        if (c.registered) {
            ops.createVhfConfig = [&] {
                calls.push_back("create");
                return c.created;
            };
            ops.checkVhfRunning = [&] { return c.running; };
            ops.restartVhf = [&] { calls.push_back("restart"); };
            ops.startVhf = [&] { calls.push_back("start"); };
            ops.vhfAutostart = [&] { return c.autostart; };
            ops.asterixReload = [&] { calls.push_back("asterix"); };
        }
        link_setMonitorCompanions(ops);
        int pings = 0;
        const MonitorActions a = upLink(pings);
        MonitorState st;
        EXPECT_FALSE(velmor_monitorPass(st, 0, a));
        ASSERT_TRUE(velmor_monitorPass(st, 60000, a));
        EXPECT_EQ(calls, c.calls);
        for (const std::string& l : c.logged) EXPECT_TRUE(log.has(l)) << l << "\n" << log.text();
        auto after = [&](const char* section, const char* key) {
            return ini_getString(ini, section, key, std::nullopt);
        };
        EXPECT_EQ(after("vhf", "force_create"), c.forceCreateAfter ? std::optional<std::string>(c.forceCreateAfter)
                                                                   : std::nullopt);
        EXPECT_EQ(after("asterix", "force_reload"), c.forceReloadAfter ? std::optional<std::string>(c.forceReloadAfter)
                                                                       : std::nullopt);
    }
}
