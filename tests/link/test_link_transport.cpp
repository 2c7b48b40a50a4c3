// Wire messages, frame reassembly, the sender and the receiver thread.
#include <fcntl.h>
#include <poll.h>
#include <csignal>

#include <atomic>

#include "link/link_internal.h"
#include "test_link_util.h"

using namespace linktest;
using linkstate::FrameAssembler;

namespace {

// Taking integers lets a test write zero bytes, at which a plain string literal would be cut off,
// and values above 0x7F without a cast.
std::string bytesOf(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s.push_back((char)b);
    return s;
}

// The marker 7E 23, then the size 00 03, which counts the type byte and two payload bytes, then
// type 3 and the payload 08 01, that is ping_id = 1. Seven bytes in all.
std::string pingFrame() { return bytesOf({0x7E, 0x23, 0x00, 0x03, 0x03, 0x08, 0x01}); }

// A negative id leaves the field out of the message altogether, which is not the same on the wire
// as sending a zero.
std::string serverReply(ServerReply::ReplyStatus st, int id = -1) {
    ServerReply r;
    r.set_status(st);
    if (id >= 0) r.set_id(id);
    return packed(r);
}

}  // namespace

TEST(LinkWire, MessagesPackAsTheServerExpects) {
    PingPong ping;
    ping.set_ping_id(1);
    // The key byte is the field number shifted left by three plus the wire type: field 1 as a
    // varint gives 08, followed by the value 01.
    EXPECT_EQ(packed(ping), bytesOf({0x08, 0x01}));

    FlightData fd;
    fd.set_addr(0x4840D6);
    // An address alone makes a complete message; nothing else in FlightData is required.
    EXPECT_TRUE(fd.IsInitialized());
    FlightData back;
    ASSERT_TRUE(back.ParseFromString(packed(fd)));
    EXPECT_EQ(back.addr(), 0x4840D6);
    // A field that was not sent is reported as absent, so a reader can tell it from an altitude of
    // zero.
    EXPECT_FALSE(back.has_altitude());

    // Signed fields use zig-zag, so a descent costs as little as a climb.
    FlightData vr;
    vr.set_addr(1);
    vr.set_vert_rate(-1);
    // Zig-zag maps -1 to 1, so the value takes one byte where a plain varint would need ten. 0x58
    // is field 11 as a varint (11 * 8 + 0).
    EXPECT_EQ(packed(vr), bytesOf({0x08, 0x01, 0x58, 0x01}));

    ServerReply onlyStatus;
    // Two bytes make a complete reply, with the status as field 1. The id is optional, and code
    // that reads it must check for it first.
    ASSERT_TRUE(onlyStatus.ParseFromString(bytesOf({0x08, 0x04})));
    EXPECT_EQ(onlyStatus.status(), ServerReply::AUTH_OK);
    EXPECT_FALSE(onlyStatus.has_id());

    // Enumerations keep the server's numbering.
    EXPECT_EQ(RPI, 0);
    // These numbers themselves travel on the wire, so a changed or inserted value would alter the
    // meaning of messages without any error in packing or parsing.
    EXPECT_EQ(OTHER, 4);
    EXPECT_EQ(KXFL3, 9);
    EXPECT_EQ(SET_ADAPTIVE_RANGE, 39);
    EXPECT_EQ(ServerReply::AUTH_CLIENT_MIN_VERSION_ERROR, 9);
    EXPECT_EQ(ADDR_UNKNOWN, 9);
    EXPECT_EQ(SIL_PER_HOUR, 3);
    EXPECT_EQ(HAZARD_SEVERE, 3);
}

// The size field is big-endian and counts the type byte too: a payload of 0x1233 bytes gives 12
// 34, and an empty one gives 00 01. The largest payload gives FF FF, the most two bytes can hold.
TEST(LinkWire, FrameHeaderCarriesTheSizeInBothBytes) {
    struct Case {
        uint32_t type;
        size_t payload;
        std::string header;
    } cases[] = {
        {PKT_PING_PONG, 2, bytesOf({0x7E, 0x23, 0x00, 0x03, 0x03})},
        {PKT_FLIGHT_PACKET, 0x1233, bytesOf({0x7E, 0x23, 0x12, 0x34, 0x04})},
        {PKT_FLIGHT_PACKET, kLinkMaxPayload, bytesOf({0x7E, 0x23, 0xFF, 0xFF, 0x04})},
        {PKT_CONTROL_COMMAND, 0, bytesOf({0x7E, 0x23, 0x00, 0x01, 0x08})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        const std::string payload(c.payload, 'p');
        const std::string f = link_frame(c.type, payload);
        EXPECT_EQ(f, c.header + payload);
        // The header can also be built alone from the payload's length. Both ways must give the
        // same bytes, or the peer would lose its place in the stream.
        const auto hdr = link_frameHeader(c.type, c.payload);
        EXPECT_EQ(std::string(hdr.begin(), hdr.end()), c.header);
    }
}

// ---- Reassembly ------------------------------------------------------------------------

struct AssemblyCase {
    const char* name;
    std::string input;
    // Frames are delivered complete, with marker, size and type in front of the payload.
    std::vector<std::string> frames;
    // Bytes skipped outside a delivered frame. A size below 3 is not accepted as a frame, and such
    // a header adds 3 to the count, as the rows N=0 to N=2 show.
    uint64_t garbage;
};

TEST(LinkAssembler, DeliversFramesAndCountsGarbage) {
    const std::string ping = pingFrame();
    // The payload holds a marker followed by bytes that could pass for a size. It must not start a
    // new frame, because the outer size already covers it. The length 6 is given explicitly as the
    // text contains a zero byte.
    const std::string markerInPayload = link_frame(4, std::string("a~#\x00\x03z", 6));
    std::string big(4092 - 1, 'x');  // N = 4092: the largest frame that fits (4096 bytes)
    const std::string largest = link_frame(4, big);
    // One byte past the limit: 4 bytes of marker and size plus N = 4093 make 4097.
    std::string tooBig = link_frame(4, std::string(4093 - 1, 'y'));  // 4097 bytes

    const std::vector<AssemblyCase> cases = {
        {"ping", ping, {ping}, 0},
        {"two stray bytes", "ab" + ping, {ping}, 2},
        {"stray tilde", "~" + ping, {ping}, 1},
        {"N=0", bytesOf({0x7E, 0x23, 0, 0}) + ping, {ping}, 3},
        {"N=1", bytesOf({0x7E, 0x23, 0, 1}) + ping, {ping}, 3},
        {"N=2", bytesOf({0x7E, 0x23, 0, 2}) + ping, {ping}, 3},
        {"marker inside payload", markerInPayload, {markerInPayload}, 0},
        {"back to back", ping + markerInPayload + ping, {ping, markerInPayload, ping}, 0},
        {"largest frame", largest + ping, {largest, ping}, 0},
        // The buffer fills at 4096 bytes; the frame's last byte is then garbage.
        {"oversized frame", tooBig + ping, {ping}, 1},
        {"unknown type still framed", link_frame(99, "zz"), {link_frame(99, "zz")}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // TCP keeps no message boundaries, so the result must not depend on how the bytes are cut.
        // Each input is fed whole, byte by byte, and in threes, where the last piece may be
        // shorter.
        for (size_t step : {c.input.size(), (size_t)1, (size_t)3}) {
            FrameAssembler a;
            std::vector<std::string> got;
            for (size_t i = 0; i < c.input.size(); i += step) {
                size_t n = std::min(step, c.input.size() - i);
                a.feed((const uint8_t*)c.input.data() + i, n, [&](std::vector<uint8_t> f) {
                    got.emplace_back(f.begin(), f.end());
                    return true;
                });
            }
            EXPECT_EQ(got, c.frames) << "step " << step;
            EXPECT_EQ(a.garbage(), c.garbage) << "step " << step;
            // Every input ends with a complete frame, so nothing may stay behind in the buffer.
            EXPECT_EQ(a.count(), 0u) << "step " << step;
        }
    }
}

TEST(LinkAssembler, GarbageWithoutMarkerNeverDeliversAndBufferRecovers) {
    FrameAssembler a;
    int delivered = 0;
    auto deliver = [&](std::vector<uint8_t>) {
        delivered++;
        return true;
    };
    // More than twice the 4096 bytes the buffer holds, so it has to discard data on the way
    // instead of growing or stopping.
    std::string junk(10000, 'j');
    a.feed((const uint8_t*)junk.data(), junk.size(), deliver);
    EXPECT_EQ(delivered, 0);
    EXPECT_LE(a.count(), FrameAssembler::kCapacity);
    std::string p = pingFrame();
    // Whatever junk is still buffered stands in front of this ping and must not hide it.
    a.feed((const uint8_t*)p.data(), p.size(), deliver);
    EXPECT_EQ(delivered, 1);
}

// ---- Sending ---------------------------------------------------------------------------

class LinkSend : public LinkTest {};

TEST_F(LinkSend, PingGoesOutAsSevenBytesAndIsCounted) {
    int peer = adoptPair();
    EXPECT_EQ(sendPing(), 1);
    // Five header bytes and two of payload, which is also the 7 that bytes_sent must show: the
    // counter includes the header.
    EXPECT_EQ(drain(peer, 500), pingFrame());
    LinkTraffic t = link_traffic();
    EXPECT_EQ(t.bytes_sent, 7u);
    EXPECT_EQ(t.packets_total, 1u);
    EXPECT_EQ(t.packets_period, 1u);
    // Taking the period returns its count and sets it back to zero, while the running total stays
    // as it is.
    LinkTraffic taken = link_takeTrafficPeriod();
    EXPECT_EQ(taken.packets_period, 1u);
    EXPECT_EQ(link_traffic().packets_period, 0u);
    EXPECT_EQ(link_traffic().packets_total, 1u);
    close(peer);
}

TEST_F(LinkSend, FailedSendDropsTheLink) {
    LogCapture log;
    int peer = adoptPair();
    // With the other end closed, the write itself fails. The link must then give up its socket,
    // because the caller gets no more than the -1.
    close(peer);
    auto p = std::make_unique<OutPacket>();
    p->type = PKT_FLIGHT_PACKET;
    p->payload = {1, 2, 3};
    EXPECT_EQ(net_send_packet(std::move(p)), -1);
    EXPECT_EQ(link_socket(), -1);
    EXPECT_EQ(link_connected(), 0);
    EXPECT_TRUE(log.has("Error sending data to server\n"));
    EXPECT_TRUE(log.has("Forced disconnection done.\n"));
    // A packet that could not be sent is not counted.
    EXPECT_EQ(link_traffic().packets_total, 0u);

    // No socket at all: the same failure, and sendPing reports it without sending.
    EXPECT_EQ(sendPing(), 0);
    // The two calls report failure differently: sendPing with 0, net_send_message with -1.
    EXPECT_EQ(net_send_message(PKT_PING_PONG, PingPong()), -1);
}

TEST_F(LinkSend, OversizedPayloadIsRefusedWithoutDroppingTheLink) {
    int peer = adoptPair();
    auto p = std::make_unique<OutPacket>();
    p->type = PKT_FLIGHT_PACKET;
    // One byte more than the size field can express: with the type byte the size would be 65536,
    // which does not fit in 16 bits.
    p->payload.assign(kLinkMaxPayload + 1, 0);
    EXPECT_EQ(net_send_packet(std::move(p)), -1);
    // Unlike a failed write, this refusal comes before any byte has gone out. The stream is still
    // at a frame boundary and the connection can be kept.
    EXPECT_NE(link_socket(), -1);
    EXPECT_EQ(link_connected(), 1);
    EXPECT_EQ(drain(peer, 300), "");
    close(peer);
}

namespace {

// A loopback connection with small buffers, so a large frame cannot go out at once.
struct SmallPipe {
    // The listener is a member, so it lives as long as the connection does.
    Listener l;
    int server = -1;
    int client = -1;
    SmallPipe() {
        int small = 4096;
        // An accepted socket inherits the buffer size of the listening one, so it is set there,
        // before the connection is made.
        setsockopt(l.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        client = socket(AF_INET, SOCK_STREAM, 0);
        setsockopt(client, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons((uint16_t)l.port());
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The kernel completes the connection from the listener's backlog, so connecting and
        // accepting can follow each other on one thread.
        connect(client, (sockaddr*)&sa, sizeof sa);
        server = l.acceptOne();
    }
    // The client end is not closed here: the tests hand it to the link with
    // link_adoptSocketForTests, and a second close could hit a descriptor that has been reused.
    ~SmallPipe() {
        if (server >= 0) close(server);
    }
};

}  // namespace

TEST_F(LinkSend, HalfSentFrameIsFinishedWhenTheServerReadsAgain) {
    SmallPipe pipe;
    ASSERT_GE(pipe.server, 0);
    link_adoptSocketForTests(pipe.client, 1);
    // Much longer than the 300 ms during which the server does not read, so the sender keeps
    // waiting instead of dropping the link.
    link_setDrainTimeoutForTests(5000);

    std::string payload(60000, '\0');
    // The byte at i is i * 7 modulo 256, for example 3 at i = 37, so a piece that is lost or sent
    // twice generally shifts the pattern and fails the comparison.
    for (size_t i = 0; i < payload.size(); i++) payload[i] = (char)(i * 7);
    std::atomic<int> result{0};
    std::thread sender([&] {
        auto p = std::make_unique<OutPacket>();
        p->type = PKT_FLIGHT_PACKET;
        p->payload.assign(payload.begin(), payload.end());
        result = net_send_packet(std::move(p));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // server not reading
    // The result starts at 0, which is neither the 1 of success nor the -1 of failure, so 0 means
    // that the call has not returned.
    EXPECT_EQ(result.load(), 0) << "the sender should still be finishing the frame";
    // Reading frees buffer space, and the sender can go on from the byte where it stopped.
    std::string got = drain(pipe.server, 3000);
    sender.join();
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(got, link_frame(PKT_FLIGHT_PACKET, payload));
    // The total includes the five header bytes and counts nothing twice, although the frame went
    // out in several writes.
    EXPECT_EQ(link_traffic().bytes_sent, got.size());
}

TEST_F(LinkSend, ServerThatStopsReadingNeverGetsAFrameGluedToAHalfOne) {
    LogCapture log;
    SmallPipe pipe;
    ASSERT_GE(pipe.server, 0);
    link_adoptSocketForTests(pipe.client, 1);
    // Short enough for the sender to give up while the server is still not reading.
    link_setDrainTimeoutForTests(300);

    std::vector<std::string> payloads;
    int ok = 0, r = 1;
    // The loop ends at the first failure, so the last entry of payloads is the frame that failed.
    // 200 frames come to about 520 kB, far more than the small buffers are meant to hold.
    for (int i = 0; i < 200 && r == 1; i++) {
        // Length and letter both vary, for example 2527 times 'b' at i = 27, so neighbouring
        // frames cannot be mistaken for each other.
        std::string pl(2500 + i, (char)('a' + i % 26));
        payloads.push_back(pl);
        auto p = std::make_unique<OutPacket>();
        p->type = PKT_FLIGHT_PACKET;
        p->payload.assign(pl.begin(), pl.end());
        r = net_send_packet(std::move(p));
        if (r == 1) ok++;
    }
    ASSERT_EQ(r, -1) << "the stalled server should have made a send fail";
    EXPECT_EQ(link_socket(), -1);
    EXPECT_EQ(link_connected(), 0);
    EXPECT_TRUE(log.has("Forced disconnection done.\n"));

    // The server reads now, after the link was dropped, and gets what the buffers had already
    // taken.
    std::string got = drain(pipe.server, 3000);
    std::vector<ParsedFrame> frames;
    std::string rest;
    ASSERT_TRUE(parseFrames(got, frames, rest));
    // A send that returned 1 must stand for a frame that arrives whole, and no frame may arrive
    // that was not reported as sent.
    ASSERT_EQ((int)frames.size(), ok);
    for (int i = 0; i < ok; i++) EXPECT_EQ(frames[i].payload, payloads[i]);
    // At most the start of the frame that failed, then the connection ended.
    std::string failed = link_frame(PKT_FLIGHT_PACKET, payloads.back());
    // The failed frame must not be complete at the receiver, or the sender would have reported a
    // delivered frame as lost.
    EXPECT_LT(rest.size(), failed.size());
    // What is left over may be empty; otherwise it has to be the beginning of that frame, with
    // nothing sent after it.
    EXPECT_EQ(rest, failed.substr(0, rest.size()));
}

TEST_F(LinkSend, FramesOfConcurrentSendersNeverInterleave) {
    // Loopback TCP: its buffers hold all 800 frames even when the reader falls behind (a
    // socket pair fills after a few hundred small sends, and a full link is a failure).
    Listener l;
    int c = testsupport::connectLoopback(l.port());
    ASSERT_GE(c, 0);
    int peer = l.acceptOne();
    ASSERT_GE(peer, 0);
    link_adoptSocketForTests(c, 1);
    std::string received;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        char buf[65536];
        while (true) {
            pollfd p{peer, POLLIN, 0};
            // The poll timeout lets the reader look at done every 50 ms. It leaves only when the
            // socket is idle as well, so bytes still on their way are read first.
            if (poll(&p, 1, 50) <= 0) {
                if (done) break;
                continue;
            }
            ssize_t n = recv(peer, buf, sizeof buf, 0);
            if (n <= 0) break;
            received.append(buf, (size_t)n);
        }
    });
    constexpr int kThreads = 4, kEach = 200;
    std::vector<std::thread> senders;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; t++)
        senders.emplace_back([t, &failures] {
            for (int i = 0; i < kEach; i++) {
                auto p = std::make_unique<OutPacket>();
                p->type = PKT_FLIGHT_PACKET;
                // Each thread fills its frames with its own letter and uses seven lengths: thread
                // 3 at i = 6 sends 50 + 39 + 6 = 95 times 'D'.
                p->payload.assign(50 + t * 13 + i % 7, (uint8_t)('A' + t));
                if (net_send_packet(std::move(p)) != 1) failures++;
            }
        });
    for (auto& s : senders) s.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    done = true;
    // received is an ordinary string written by the reader thread, so it may be looked at only
    // after this join.
    reader.join();
    EXPECT_EQ(failures.load(), 0);
    std::vector<ParsedFrame> frames;
    std::string rest;
    ASSERT_TRUE(parseFrames(received, frames, rest));
    EXPECT_EQ(rest, "");
    ASSERT_EQ(frames.size(), (size_t)kThreads * kEach);
    for (const auto& f : frames) {
        // Checked first because the next line uses the first byte of the payload.
        ASSERT_FALSE(f.payload.empty());
        // One foreign letter in a payload would mean that two sends were mixed inside a frame.
        // Mixing at the header would already have upset the parsing or the frame count.
        EXPECT_EQ(f.payload, std::string(f.payload.size(), f.payload[0]));
    }
    EXPECT_EQ(link_traffic().packets_total, (uint64_t)kThreads * kEach);
    close(peer);
}

// ---- Receiving -------------------------------------------------------------------------

class LinkReceive : public LinkTest {};

TEST_F(LinkReceive, DispatchesRepliesCommandsAndUnknownTypes) {
    LogCapture log;
    std::mutex m;
    std::vector<std::string> commands;
    // The handler runs on the receiver thread, so the list it fills is guarded by the mutex.
    link_setControlCommandHandler([&](const ControlCommand& c, int32_t) {
        std::lock_guard<std::mutex> l(m);
        commands.emplace_back(c.SerializeAsString());
    });
    int peer = adoptPair();
    Receiver rx;
    link_setExpectedReplyForTests(ServerReply::AUTH_OK, 2);

    ControlCommand cmd;
    cmd.set_type(SET_LOCATION);
    cmd.set_altitude(120);
    // Two stray bytes, then three frames in one write. A ping coming from the server is a type the
    // receiver does not handle, so it serves as the unknown one.
    std::string stream = "xy" + link_frame(PKT_PING_PONG, "\x08\x01") + link_frame(PKT_SERVER_REPLY, serverReply(ServerReply::AUTH_OK)) +
                         link_frame(PKT_CONTROL_COMMAND, packed(cmd));
    ASSERT_EQ(send(peer, stream.data(), stream.size(), 0), (ssize_t)stream.size());

    // The command is the last frame and frames are handled in order, so once it has arrived the
    // others have been dealt with too.
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            std::lock_guard<std::mutex> l(m);
            return !commands.empty();
        },
        std::chrono::seconds(3)));
    EXPECT_EQ(commands[0], packed(cmd));
    EXPECT_TRUE(log.has("Type not identified.\n"));
    EXPECT_EQ(link_expectedReplyForTests().arrived, 1);
    EXPECT_EQ(link_garbageCount(), 2u);
    // Stray bytes are included here: the traffic counter takes what was read from the socket, not
    // what was framed.
    EXPECT_EQ(link_traffic().bytes_received, stream.size());
    EXPECT_NE(link_socket(), -1) << "an unknown type must not disturb the connection";
    close(peer);
}

TEST_F(LinkReceive, BadPayloads) {
    struct Case {
        const char* name;
        unsigned type;
        // A reply that cannot be read ends the connection, while an unreadable command is reported
        // and skipped.
        bool dropsLink;
        const char* message;
    } cases[] = {
        {"server reply", PKT_SERVER_REPLY, true, "Invalid packet data for ServerReply type.\n"},
        {"control command", PKT_CONTROL_COMMAND, false, "Invalid packet data for STR_CMD type.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        int peer = adoptPair();
        Receiver rx;
        // 0xFF 0xFF: a field key that never ends; neither message can be read from it.
        std::string f = link_frame(c.type, "\xff\xff");
        send(peer, f.data(), f.size(), 0);
        ASSERT_TRUE(log.waitFor(c.message));
        if (c.dropsLink) {
            EXPECT_TRUE(testsupport::waitFor([] { return link_socket() == -1; }, std::chrono::seconds(2)));
            EXPECT_TRUE(log.has("Forced disconnection done.\n"));
        } else {
            // Nothing signals that a link was kept, so the test gives a wrong disconnection time
            // to happen before it looks.
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            EXPECT_NE(link_socket(), -1);
        }
        close(peer);
        // Each row starts from a fresh link. The clock command runner is set again after the
        // reset, with one that does nothing and returns 0.
        link_resetForTests();
        link_setClockCommandRunner([](const std::string&) { return 0; });
    }
}

TEST_F(LinkReceive, DefaultCommandHandlerNamesTheType) {
    struct Case {
        // The first byte is the key: 08 is field 1, the type, and 10 is field 2. The last row
        // therefore has a valid field but lacks the type, which makes the whole command invalid.
        std::string payload;
        const char* message;
    } cases[] = {
        {bytesOf({0x08, 0x05}), "Control type: 5 (START_MLAT)\n"},
        {bytesOf({0x08, 0x28}), "Control type: 40 (UNKNOWN)\n"},  // newer than our schema
        {bytesOf({0x10, 0x01}), "Invalid packet data for STR_CMD type.\n"},  // no type at all
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        LogCapture log(3);
        // The handler is called directly, so neither a connection nor a receiver takes part.
        link_defaultControlCommand(std::vector<uint8_t>(c.payload.begin(), c.payload.end()));
        EXPECT_TRUE(log.has(c.message)) << log.text();
    }
}

// The link unpacks each command once and hands the handler the message and its type
// number: a type newer than our schema arrives with its number, a payload that does not
// unpack is reported by the link and never reaches the handler, and the type is logged
// once per command.
TEST_F(LinkReceive, HandlerGetsEachCommandUnpackedOnce) {
    std::mutex m;
    std::vector<std::pair<int32_t, std::string>> got;  // (type, value)
    // The number comes beside the message because the generated class cannot hold an enumeration
    // value it does not know: for type 45, asking the message itself would not give 45.
    link_setControlCommandHandler([&](const ControlCommand& c, int32_t type) {
        std::lock_guard<std::mutex> l(m);
        got.emplace_back(type, c.value());
    });
    LogCapture log(3);
    int peer = adoptPair();
    Receiver rx;
    ControlCommand known;
    known.set_type(SET_DUMP_GAIN);
    known.set_value("49.6");
    // Four frames, of which three reach the handler. In the second, 08 2d is type 45 and 2a 01 'x'
    // is field 5, a string of length 1. The third cannot be unpacked, and a good command follows
    // it to show that the receiver carries on.
    std::string stream = link_frame(PKT_CONTROL_COMMAND, packed(known)) +
                         link_frame(PKT_CONTROL_COMMAND, bytesOf({0x08, 0x2d, 0x2a, 0x01, 'x'})) +  // type 45
                         link_frame(PKT_CONTROL_COMMAND, "\xff\xff") + link_frame(PKT_CONTROL_COMMAND, packed(known));
    ASSERT_EQ(send(peer, stream.data(), stream.size(), 0), (ssize_t)stream.size());
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            // The third call belongs to the last frame, so the bad one before it has been handled
            // by then and its log line can be counted.
            std::lock_guard<std::mutex> l(m);
            return got.size() == 3;
        },
        std::chrono::seconds(3)));
    using Got = std::vector<std::pair<int32_t, std::string>>;
    EXPECT_EQ(got, (Got{{SET_DUMP_GAIN, "49.6"}, {45, "x"}, {SET_DUMP_GAIN, "49.6"}}));
    EXPECT_EQ(log.count("Control type: 26 (SET_DUMP_GAIN)\n"), 2u);
    EXPECT_EQ(log.count("Control type: 45 (UNKNOWN)\n"), 1u);
    EXPECT_EQ(log.count("Invalid packet data for STR_CMD type.\n"), 1u);
    close(peer);
}

TEST_F(LinkReceive, FrameCutOffByADisconnectionDoesNotSwallowTheNextConnection) {
    LogCapture log;
    int first = adoptPair();
    Receiver rx;
    // The full frame has 45 bytes (4 + 1 + 40), so after these 20 the receiver is still waiting
    // for 25 more.
    std::string half = link_frame(PKT_CONTROL_COMMAND, std::string(40, 'q')).substr(0, 20);
    send(first, half.data(), half.size(), 0);
    // The connection may be replaced only after the receiver has read the half frame; otherwise
    // there would be no leftover for the test to be about.
    ASSERT_TRUE(testsupport::waitFor([] { return link_traffic().bytes_received == 20; }, std::chrono::seconds(2)));

    int second = adoptPair();  // the old connection is gone
    close(first);
    link_setExpectedReplyForTests(ServerReply::AUTH_OK, 2);
    // Had the old bytes been kept, this short reply would be taken as part of the missing 25 and
    // would never be recognised.
    std::string reply = link_frame(PKT_SERVER_REPLY, serverReply(ServerReply::AUTH_OK, 2));
    send(second, reply.data(), reply.size(), 0);
    EXPECT_TRUE(testsupport::waitFor([] { return link_expectedReplyForTests().arrived == 1; }, std::chrono::seconds(2)));
    close(second);
}

TEST_F(LinkReceive, BytesAfterAReplyThatDropsTheLinkAreIgnored) {
    int calls = 0;
    link_setControlCommandHandler([&](const ControlCommand&, int32_t) { calls++; });
    int peer = adoptPair();
    Receiver rx;
    ControlCommand cmd;
    cmd.set_type(START_MLAT);
    // Both frames go out in one write, so the command can already be in the receiver's buffer when
    // the refused authentication drops the link.
    std::string stream = link_frame(PKT_SERVER_REPLY, serverReply(ServerReply::AUTH_ERROR)) + link_frame(PKT_CONTROL_COMMAND, packed(cmd));
    send(peer, stream.data(), stream.size(), 0);
    ASSERT_TRUE(testsupport::waitFor([] { return link_socket() == -1; }, std::chrono::seconds(2)));
    // Gives a command that was wrongly passed on the time to reach the handler.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(calls, 0);
    close(peer);
}

TEST_F(LinkReceive, ReceiverEndsOnTheStopFlagWhileConnected) {
    int peer = adoptPair();
    auto start = std::chrono::steady_clock::now();
    {
        // The end of this scope stops the receiver. No data comes in and the peer stays open, so
        // the thread has to notice the stop flag by itself rather than be woken by the socket.
        Receiver rx;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The limit covers the 50 ms of sleep and the whole shutdown, including the end of the
    // receiver thread.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    close(peer);
}

TEST_F(LinkReceive, LocalAddressOfTheConnection) {
    EXPECT_FALSE(net_localAddress().has_value());
    Listener l;
    int c = testsupport::connectLoopback(l.port());
    ASSERT_GE(c, 0);
    int s = l.acceptOne();
    link_adoptSocketForTests(c, 1);
    EXPECT_EQ(net_localAddress().value_or(""), "127.0.0.1");
    net_force_disconnect();
    // The address goes with the socket: after a disconnection there is no value, not the last one
    // known.
    EXPECT_FALSE(net_localAddress().has_value());
    close(s);
}

TEST_F(LinkReceive, SigpipeIsSurvivedAndReported) {
    LogCapture log(2);
    Receiver rx;  // installs the handler
    // The receiver needs time to install the handler. Without one, the default action of SIGPIPE
    // would end the whole test program at the raise below.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    raise(SIGPIPE);
    EXPECT_TRUE(log.waitFor("SIGPIPE caught......but not crashing!\n"));
}
