// The KXLN channel: the $PTA sentences and their scrambled wire form, and the channel's
// threads on a real loopback port with clients that read, leave, reset, flood it with
// garbage or stop reading.
#include <gtest/gtest.h>
#include <glib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "outputs/kxln.h"
#include "test_support.h"
#include "util/stop.h"

using namespace std::chrono_literals;

namespace {

// Made of digits on purpose: a digit in the text that meets the same digit in the key scrambles to
// NUL, which the wire tests rely on.
const std::string kKey = "7364519028";

FlightItem addressOnly(int32_t addr) {
    FlightItem it;
    it.has_addr = true;
    it.addr = addr;
    return it;
}

// 2026-03-04 05:06:07 local time.
time_t fixedTime() {
    // tm_year counts from 1900 and tm_mon from 0, so 126 and 2 mean March 2026. With tm_isdst at
    // -1, mktime works out daylight saving itself, and the sentence shows the same local time in
    // whatever zone the test runs.
    struct tm t {};
    t.tm_year = 126;
    t.tm_mon = 2;
    t.tm_mday = 4;
    t.tm_hour = 5;
    t.tm_min = 6;
    t.tm_sec = 7;
    t.tm_isdst = -1;
    return mktime(&t);
}

TEST(KxlnSentence, Fields) {
    struct Case {
        const char* what;
        std::function<void(FlightItem&)> fill;
        const char* expected;
    };
    // Ground speed, heading, vertical rate and indicated speed are held in tens and written times
    // ten, so 34 gives 340 and -128 gives -1280; altitude is written as it is. The squawk holds
    // one digit per hex nibble and prints as four of them, so 0x0042 gives 0042.
    const Case cases[] = {
        {"address only: fourteen empty fields", [](FlightItem&) {},
         "$PTA,4CA1FA,20260304050607,,,,,,,,,,,,,,"},
        {"ground speed 347 kt kept as 34", [](FlightItem& i) { i.has_gnd_speed = true, i.gnd_speed = 347 / 10; },
         "$PTA,4CA1FA,20260304050607,,,340,,,,,,,,,,,"},
        {"heading 359.9 kept as 35", [](FlightItem& i) { i.has_heading = true, i.heading = static_cast<int>(359.9 / 10); },
         "$PTA,4CA1FA,20260304050607,,,,350,,,,,,,,,,"},
        {"latitude with 13 decimals",
         [](FlightItem& i) { i.has_position = true, i.latitude = 51.47, i.longitude = -0.4543; },
         "$PTA,4CA1FA,20260304050607,,,,,,,51.4700000000000,-0.4543000000000,,,,,,"},
        {"squawk 7700", [](FlightItem& i) { i.has_squawk = true, i.squawk = 0x7700; },
         "$PTA,4CA1FA,20260304050607,,,,,,,,,,7700,,,,"},
        {"squawk 0042 keeps its zeros", [](FlightItem& i) { i.has_squawk = true, i.squawk = 0x0042; },
         "$PTA,4CA1FA,20260304050607,,,,,,,,,,0042,,,,"},
        {"every field",
         [](FlightItem& i) {
             // Even with everything set, four of the fourteen fields stay empty: the one before
             // the latitude, the one after the squawk and the last two. The callsign keeps its
             // trailing space.
             i.has_callsign = true;
             std::memcpy(i.callsign, "EZY85MH ", 8);
             i.has_altitude = true, i.altitude = -125;
             i.has_gnd_speed = true, i.gnd_speed = 45;
             i.has_heading = true, i.heading = 9;
             i.has_vert_rate = true, i.vert_rate = -128;
             i.has_position = true, i.latitude = -33.9, i.longitude = 151.2;
             i.has_ias = true, i.ias = 25;
             i.has_squawk = true, i.squawk = 0x1200;
             i.has_airborne = true, i.airborne = true;
         },
         "$PTA,4CA1FA,20260304050607,EZY85MH ,-125,450,90,-1280,,-33.9000000000000,151.2000000000000,250,1200,,1,,"},
        {"on the ground", [](FlightItem& i) { i.has_airborne = true, i.airborne = false; },
         "$PTA,4CA1FA,20260304050607,,,,,,,,,,,,0,,"},
    };
    for (const Case& c : cases) {
        // Each case starts from an item with only an address, so its expected text shows just the
        // fields it fills.
        FlightItem it = addressOnly(0x4CA1FA);
        c.fill(it);
        EXPECT_EQ(kxln_sentence(it, fixedTime()), c.expected) << c.what;
    }
    FlightItem none;
    none.has_airborne = true;  // alone it says nothing
    EXPECT_EQ(kxln_sentence(none, fixedTime()), "");
    // One more field is enough for a sentence. The missing address is then written as 000000, and
    // the airborne flag that was left out alone now appears as 0.
    none.has_squawk = true;
    EXPECT_EQ(kxln_sentence(none, fixedTime()), "$PTA,000000,20260304050607,,,,,,,,,,0000,,0,,");
}

// The sentence's time past January 2038 (a 32-bit time_t could not even hold it).
TEST(KxlnSentence, TimePast2038) {
    struct tm t {};
    t.tm_year = 140;
    t.tm_mon = 2;
    t.tm_mday = 4;
    t.tm_hour = 5;
    t.tm_min = 6;
    t.tm_sec = 7;
    t.tm_isdst = -1;
    const time_t when = mktime(&t);
    ASSERT_NE(when, time_t(-1));
    FlightItem it;
    it.has_airborne = true;
    it.has_squawk = true;
    EXPECT_EQ(kxln_sentence(it, when), "$PTA,000000,20400304050607,,,,,,,,,,0000,,0,,");
}

std::string unbase64(const std::string& text) {
    gsize len = 0;
    guchar* d = g_base64_decode(text.c_str(), &len);
    // The length is passed explicitly because the scrambled bytes may contain NUL, which would end
    // a C string early.
    std::string out(reinterpret_cast<char*>(d), len);
    g_free(d);
    return out;
}

// The messages of a stream: Base64 between "~*" separators, descrambled.
std::vector<std::string> decodeStream(const std::string& stream, const std::string& key, std::string* rest = nullptr) {
    std::vector<std::string> out;
    size_t at = 0;
    // Neither character of the separator belongs to the Base64 alphabet, so it cannot turn up
    // inside a message. Each piece is descrambled from the start of the key.
    for (size_t end; (end = stream.find("~*", at)) != std::string::npos; at = end + 2)
        out.push_back(kxln_xorText(unbase64(stream.substr(at, end - at)), key));
    // What follows the last separator is a message still under way, or nothing if the stream ended
    // cleanly.
    if (rest) *rest = stream.substr(at);
    return out;
}

TEST(KxlnWire, ScrambleIsSymmetricAndKeepsEveryByte) {
    // The digits of the time text meet the key's digits: the scrambled text holds NULs.
    const std::string text = "$PTA,000000,7364519028";
    const std::string s = kxln_xorText(text, "00000000000000000000007364519028");
    // The six zeros of the address meet zeros in this key and become NUL, so the size proves that
    // the text was not cut at the first of them.
    EXPECT_EQ(s.size(), text.size());
    EXPECT_EQ(kxln_xorText(text, kKey).substr(0, 1), std::string(1, static_cast<char>('$' ^ '7')));
    EXPECT_EQ(kxln_xorText(kxln_xorText(text, kKey), kKey), text);
    // The text equals the first four characters of the key, so each one cancels to zero. Four zero
    // bytes are AAAAAA== in Base64.
    const std::string nul = kxln_xorText("7364", kKey);
    EXPECT_EQ(nul, std::string(4, '\0'));
    const std::string wire = kxln_wireForm("7364", kKey);
    EXPECT_EQ(wire, "AAAAAA==~*");
    EXPECT_EQ(decodeStream(wire, kKey), std::vector<std::string>{"7364"});
    // An empty key sends the text as it is.
    EXPECT_EQ(kxln_wireForm(kxln_greeting(), ""), std::string("JFZFUiwyMDIzMTEyMDE1MDAwMA==~*"));
    EXPECT_EQ(kxln_greeting(), "$VER,20231120150000");
}

TEST(KxlnWire, OnePacketOnASocket) {
    kxln_setSettingsForTests(0, kKey);
    int sv[2];
    // A connected pair takes the place of a client. Nothing reads until both calls are done, which
    // works because one short sentence fits in the socket buffer.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_EQ(kxln_sendKXLNPacket(sv[0], addressOnly(0xABCDEF)), 1);
    FlightItem nothing;
    EXPECT_EQ(kxln_sendKXLNPacket(sv[0], nothing), 1);  // nothing to say: nothing sent
    // Closing the sending end gives the read loop below its end of stream; without it the loop
    // would block.
    close(sv[0]);
    std::string stream;
    char buf[4096];
    for (ssize_t n; (n = read(sv[1], buf, sizeof buf)) > 0;) stream.append(buf, static_cast<size_t>(n));
    close(sv[1]);
    std::string rest;
    const auto got = decodeStream(stream, kKey, &rest);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].substr(0, 12), "$PTA,ABCDEF,");
    // With one message and no remainder, the stream ends on a separator and the empty item added
    // nothing to it.
    EXPECT_EQ(rest, "");
}

TEST(KxlnBind, APortInUseLeavesTheChannelOffAnEmptyKeyIsReported) {
    const int port = testsupport::freePort();
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The port is held by a listening socket on all addresses, so the channel's own bind must
    // fail.
    ASSERT_EQ(listen(holder, 1), 0);
    kxln_setSettingsForTests(port, "");
    testing::internal::CaptureStderr();
    // Run on the test's own thread, so its messages fall inside the capture.
    kxln_threadWaitNewKXLN();  // returns at once
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Bind failed on KXLN channel. Port: " + std::to_string(port) + "\n"), std::string::npos) << err;
    EXPECT_NE(err.find("the xorkey setting is empty, sentences are sent unscrambled"), std::string::npos) << err;
    // Port 0 means the channel is not listening; the fixture waits on the same function to learn
    // when it is.
    EXPECT_EQ(kxln_listeningPort(), 0);
    close(holder);
}

// ---- the channel's threads ----

class KxlnChannel : public ::testing::Test {
protected:
    // The stop flag, queue, slots and settings belong to the whole process and may hold leftovers
    // from an earlier test. They are all reset before the two threads start, because the threads
    // use them from then on.
    void SetUp() override {
        stop_resetForTests();
        flightQueue_take(kxln_queue());
        kxln_initSlots();
        kxln_setClientBudgetForTests(1000);
        port = testsupport::freePort();
        kxln_setSettingsForTests(port, kKey);
        acceptor = std::thread(kxln_threadWaitNewKXLN);
        sender = std::thread(kxln_threadSendDataKXLN);
        // The acceptor binds on its own thread, so a test may connect only once the listening port
        // is reported.
        ASSERT_TRUE(testsupport::waitFor([&] { return kxln_listeningPort() == port; }, 5s));
    }
    void TearDown() override {
        // Descriptors that a test closed itself are set to -1, because their number may already
        // belong to another socket.
        for (int fd : clients)
            if (fd >= 0) close(fd);
        // Comes before the joins, since both threads run until they are told to stop. The flag is
        // cleared again only after they have ended, or a thread could miss the request.
        stop_request();
        if (acceptor.joinable()) acceptor.join();
        if (sender.joinable()) sender.join();
        EXPECT_EQ(kxln_activeClients(), 0) << "every handler released its slot";
        stop_resetForTests();
        kxln_setClientBudgetForTests(1000);
    }
    int connectClient() {
        int fd = testsupport::connectLoopback(port);
        EXPECT_GE(fd, 0);
        // Recorded so that TearDown closes it, even when the test stops at a failed assertion.
        clients.push_back(fd);
        return fd;
    }
    // Reads until `messages` whole messages arrived (or the stream ended / time ran out).
    static std::vector<std::string> readMessages(int fd, size_t messages, std::chrono::milliseconds timeout = 5s,
                                                 bool* closed = nullptr) {
        // Each call starts with an empty buffer and returns all whole messages it has read, which
        // may be more than were asked for. Bytes of a partial message are lost when it returns, so
        // a test reads the greeting before it queues items.
        std::string stream;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::vector<std::string> got;
        while (std::chrono::steady_clock::now() < deadline) {
            got = decodeStream(stream, kKey);
            if (got.size() >= messages) break;
            struct pollfd p {fd, POLLIN, 0};
            // Short waits bring the loop back to its deadline check even when the client receives
            // nothing.
            if (poll(&p, 1, 50) <= 0) continue;
            char buf[65536];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            // Covers an orderly close and a reset alike; closed stays false when only the time ran
            // out.
            if (n <= 0) {
                if (closed) *closed = true;
                break;
            }
            stream.append(buf, static_cast<size_t>(n));
        }
        // Decodes again because the last bytes may have come in after the decode at the top of the
        // loop.
        return decodeStream(stream, kKey);
    }
    static void queueItem(const FlightItem& it) {
        FlightQueue& q = kxln_queue();
        // The sender thread empties the same list, so the insertion needs the queue's lock. Adding
        // at the front keeps the newest item first.
        std::lock_guard<std::mutex> l(q.mutex);
        q.items.push_front(it);
    }
    static uint64_t nowMs() {
        using namespace std::chrono;
        // Uses the system clock, because item timestamps are milliseconds since the epoch.
        return static_cast<uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
    }

    int port = 0;
    std::thread acceptor, sender;
    std::vector<int> clients;
};

TEST_F(KxlnChannel, GreetingThenSentencesNewestFirst) {
    const int fd = connectClient();
    auto got = readMessages(fd, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "$VER,20231120150000");
    // The client may read its greeting before the channel counts it as greeted, so the test waits
    // for the count before it queues anything.
    ASSERT_TRUE(testsupport::waitFor([] { return kxln_greetedClients() == 1; }, 5s));

    FlightItem old = addressOnly(0x111111);
    old.timestamp = nowMs() - 120000;  // late, but still sent
    FlightItem fresh = addressOnly(0x222222);
    fresh.timestamp = nowMs();
    fresh.has_squawk = true;
    fresh.squawk = 0x0042;
    queueItem(old);
    queueItem(fresh);
    got = readMessages(fd, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].substr(0, 12), "$PTA,222222,");
    // The last eight characters are the squawk and the four commas after it, which shows that the
    // value sits in its own field and kept its zeros.
    EXPECT_EQ(got[0].substr(got[0].size() - 8), "0042,,,,");
    EXPECT_EQ(got[1].substr(0, 12), "$PTA,111111,");
}

TEST_F(KxlnChannel, ItemsWithoutClientsAreDropped) {
    for (int i = 0; i < 5; ++i) queueItem(addressOnly(0x100000 + i));
    // With nobody connected the sender still takes the items; if they stayed queued, the next
    // client would receive old positions.
    ASSERT_TRUE(testsupport::waitFor(
        [] {
            FlightQueue& q = kxln_queue();
            std::lock_guard<std::mutex> l(q.mutex);
            return q.items.empty();
        },
        5s));
    std::this_thread::sleep_for(1200ms);  // past the sender's next pass
    const int fd = connectClient();
    // Asks for two messages although one is expected, so the call runs its full 2.5 seconds and
    // would catch a sentence that came late.
    const auto got = readMessages(fd, 2, 2500ms);
    ASSERT_EQ(got.size(), 1u) << "only the greeting";
    EXPECT_EQ(got[0], "$VER,20231120150000");
}

TEST_F(KxlnChannel, TenSlotsEleventhClosedFreedSlotReused) {
    std::vector<int> fds;
    for (int i = 0; i < kKxlnSlots; ++i) {
        fds.push_back(connectClient());
        // Waiting for each greeting before the next connect makes the slots fill in connection
        // order, so fds[3] holds slot 3.
        ASSERT_EQ(readMessages(fds.back(), 1).size(), 1u) << "client " << i;
    }
    EXPECT_EQ(kxln_activeClients(), 10);
    bool closed = false;
    const int eleventh = connectClient();
    // The refused client gets no greeting, and closed tells the end of its connection from a mere
    // timeout.
    EXPECT_TRUE(readMessages(eleventh, 1, 5s, &closed).empty());
    EXPECT_TRUE(closed) << "a client without a slot is closed at once";

    close(fds[3]);
    clients[3] = -1;
    // The slot is released by the channel's own thread some time after the close. Connecting
    // earlier could find all ten still taken.
    ASSERT_TRUE(testsupport::waitFor([] { return kxln_activeClients() == 9; }, 5s));
    testing::internal::CaptureStderr();
    const int next = connectClient();
    const auto got = readMessages(next, 1);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(err.find("[Slot 3] New KXLN connection from IP 127.0.0.1"), std::string::npos) << err;
    EXPECT_EQ(kxln_activeClients(), 10);
}

TEST_F(KxlnChannel, ResetsReleaseTheirSlots) {
    // The second round can fill all ten slots only if the first released each one.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < kKxlnSlots; ++i) {
            const int fd = connectClient();
            ASSERT_EQ(readMessages(fd, 1).size(), 1u);
            struct linger l {1, 0};  // close with a reset
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            close(fd);
            clients.back() = -1;
        }
        ASSERT_TRUE(testsupport::waitFor([] { return kxln_activeClients() == 0; }, 5s)) << "round " << round;
    }
}

TEST_F(KxlnChannel, GarbageFromAClientIsDiscarded) {
    const int noisy = connectClient();
    const int quiet = connectClient();
    ASSERT_EQ(readMessages(noisy, 1).size(), 1u);
    ASSERT_EQ(readMessages(quiet, 1).size(), 1u);
    const std::string garbage(1 << 20, '\xA5');
    size_t sent = 0;
    // send() may take only part of the 1 MiB at a time. If the channel did not read what clients
    // send, the buffers would fill and this loop would hang.
    while (sent < garbage.size()) {
        ssize_t n = send(noisy, garbage.data() + sent, garbage.size() - sent, 0);
        ASSERT_GT(n, 0);
        sent += static_cast<size_t>(n);
    }
    FlightItem it = addressOnly(0x333333);
    it.timestamp = nowMs();
    queueItem(it);
    // The noisy client must still get its sentence like the quiet one, and both must keep their
    // slots.
    for (int fd : {noisy, quiet}) {
        const auto got = readMessages(fd, 1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].substr(0, 12), "$PTA,333333,");
    }
    EXPECT_EQ(kxln_activeClients(), 2);
}

TEST_F(KxlnChannel, AClientThatStopsReadingIsDroppedTheOthersGetEverything) {
    // The stalled client takes slot 0, so it is served first in every batch.
    const int stalled = socket(AF_INET, SOCK_STREAM, 0);
    // Set before connect, because the receive buffer limits the window offered to the sender; this
    // is why the socket is not made with connectClient().
    int small = 4096;
    setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(connect(stalled, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    clients.push_back(stalled);
    const int reader = connectClient();
    // Only the count is awaited and the greeting is left unread, so it becomes the first message
    // in the drained stream.
    ASSERT_TRUE(testsupport::waitFor([] { return kxln_greetedClients() == 2; }, 5s));

    // About 6 MB: far more than the stalled client's buffers hold.
    std::forward_list<FlightItem> batch;
    // Items are pushed to the front, so the batch runs from the highest address down: 0x400000 +
    // 49999 = 0x40C34F first and 0x400000 last.
    for (int i = 0; i < 50000; ++i) {
        FlightItem it = addressOnly(0x400000 + i);
        it.timestamp = nowMs();
        it.has_position = true;
        it.latitude = 50 + i * 1e-5;
        it.longitude = 8;
        it.has_callsign = true;
        std::memcpy(it.callsign, "TEST1234", 8);
        batch.push_front(it);
    }
    std::mutex streamMutex;
    std::string stream;
    std::atomic<bool> reading{true};
    // Reads on its own thread because kxln_sendBatch runs on this one; otherwise the reading
    // client would stall as well and be dropped.
    std::thread drain([&] {
        char buf[65536];
        while (reading) {
            struct pollfd p {reader, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            ssize_t n = recv(reader, buf, sizeof buf, 0);
            if (n <= 0) break;
            std::lock_guard<std::mutex> l(streamMutex);
            stream.append(buf, static_cast<size_t>(n));
        }
    });
    kxln_setClientBudgetForTests(1500);
    // Called directly and not through the queue, which gives the number of clients served: only
    // the reader, since the other one runs out of its budget.
    const int served = kxln_sendBatch(batch, nowMs(), time(nullptr));
    EXPECT_EQ(served, 1);
    ASSERT_TRUE(testsupport::waitFor([] { return kxln_activeClients() == 1; }, 10s)) << "the stalled client is dropped";
    // Everything reached the reading client: the greeting and all 50000 sentences.
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            // The drain thread is still appending, so the stream is decoded under its lock. The
            // count is 50000 sentences plus the greeting.
            std::lock_guard<std::mutex> l(streamMutex);
            return decodeStream(stream, kKey).size() >= 50001;
        },
        10s));
    // Ends the drain loop within one 50 ms wait. After the join this thread alone uses the stream,
    // so the decode below needs no lock.
    reading = false;
    drain.join();
    const auto got = decodeStream(stream, kKey);
    ASSERT_EQ(got.size(), 50001u);
    // Index 0 is the greeting, so 1 is the first sentence of the batch. With the exact count and
    // the last address, this shows that the slow client cost the reader nothing.
    EXPECT_EQ(got[1].substr(0, 12), "$PTA,40C34F,");
    EXPECT_EQ(got.back().substr(0, 12), "$PTA,400000,");
}

}  // namespace
