// The service framework over real loopback sockets: listening rules, accepting,
// reading with its buffer rules, flushing, dropping slow clients, heartbeats and the
// Beast output switch, the connection limits and the descriptor reserve.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cstring>
#include <map>

#include "log/log.h"
#include "net/net_input.h"
#include "net/net_output.h"
#include "net/net_sock.h"
#include "net_fixture.h"
#include "net_messages.h"

using namespace nettest;

namespace {

// A new service is made on each call, so the count covers just the given list. The service
// outlives the call: its ports stay open after the function returns, which the connect in
// PortListRules depends on.
int listenerCount(const char* ports) {
    NetService* s = net_createService("Test service", nullptr, nullptr, READ_IGNORE, nullptr, nullptr);
    net_listenService(s, "127.0.0.1", ports);
    return s->listener_count;
}

const char* kDf17 = kDf17Hex;

// The '3' frame is 23 bytes long: escape, type, six timestamp bytes, one signal byte and 14
// message bytes. None of the timestamp bytes is 0x1a, so nothing there is doubled, and the tests
// below can cut the frame at fixed offsets.
std::string df17Frame() { return beastFrame('3', 0x123456, 0x80, hexBytes(kDf17)); }

}  // namespace

TEST_F(NetTest, PortListRules) {
    EXPECT_EQ(listenerCount("0"), 0);
    EXPECT_EQ(listenerCount(""), 0);
    EXPECT_EQ(listenerCount(nullptr), 0);
    int a = testsupport::freePort(), b = testsupport::freePort();
    EXPECT_EQ(listenerCount((std::to_string(a) + "," + std::to_string(b)).c_str()), 2);
    int c = testsupport::freePort(), d = testsupport::freePort();
    EXPECT_EQ(listenerCount((std::to_string(c) + " " + std::to_string(d)).c_str()), 2);
    // Port b is the second entry of the comma list, so this shows that the list was read to its
    // end. No pass runs here: the kernel completes the handshake for a listening socket without an
    // accept.
    int fd = testsupport::connectLoopback(b);
    EXPECT_GE(fd, 0);
    ::close(fd);
}

TEST_F(NetTest, ListeningFailuresAreFatal) {
    start();
    NetService* raw = net_services().raw_out;
    // EXPECT_EXIT runs the call in a child process, so the exit neither ends the test run nor
    // changes this process. The raw service already listens since start(), and the message shows
    // that it is refused for that reason, before port 1 matters.
    EXPECT_EXIT(net_listenService(raw, "127.0.0.1", "1"), testing::ExitedWithCode(1),
                "Tried to set up the service Raw TCP output twice!");
    NetService* s = net_createService("Busy service", nullptr, nullptr, READ_IGNORE, nullptr, nullptr);
    // The service is new, so the "twice" check does not apply. The bind fails because the raw
    // output already holds this port.
    EXPECT_EXIT(net_listenService(s, "127.0.0.1", std::to_string(rawOut).c_str()), testing::ExitedWithCode(1),
                "Error opening the listening port [0-9]+ \\(Busy service\\): bind: ");
}

TEST_F(NetTest, NewClientGetsOnlyWhatIsFormattedAfterItJoined) {
    start();
    int first = connectTo(rawOut);
    NetWriter* w = net_rawWriter();
    char* p = net_reserveWrite(w, 6);
    ASSERT_NE(p, nullptr);
    memcpy(p, "early\n", 6);
    // Commit takes the end of the written text, not a length, so six bytes written at p are
    // committed as p + 6. Nothing is sent yet; the bytes wait in the writer.
    net_commitWrite(w, p + 6);
    int second = connectTo(rawOut);  // attaching flushes "early" to the first client only
    p = net_reserveWrite(w, 5);
    memcpy(p, "late\n", 5);
    net_commitWrite(w, p + 5);
    net_flushWriter(w);
    EXPECT_EQ(readAvailable(first), "early\nlate\n");
    EXPECT_EQ(readAvailable(second), "late\n");
    EXPECT_EQ(net_connectionCount(net_services().raw_out), 2u);
}

TEST_F(NetTest, OutputWithoutClientsFormatsNothing) {
    start();
    // Reserving returns null while the writer has no clients, so a formatter must check the
    // pointer before it writes. With dataUsed still 0, nothing is left over for a client that
    // joins later.
    EXPECT_EQ(net_reserveWrite(net_rawWriter(), 10), nullptr);
    EXPECT_EQ(net_reserveWrite(net_rawWriter(), NET_WRITER_SIZE + 1), nullptr);
    EXPECT_EQ(net_rawWriter()->dataUsed, 0);
}

namespace {

// Everything the socket holds right now, without waiting.
std::string drain(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        // Zero (peer closed) and -1 (nothing waiting, or an error) both end the loop, so a caller
        // cannot tell a closed connection from an idle one by an empty result.
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// A consumer that never reads, with a tiny receive window.
int stuckClient(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 1024;
    // The buffer has to be shrunk before connect, because the receive window is negotiated in the
    // handshake. The sender then soon finds no room, and the rest piles up in the server's
    // backlog.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One 1000-byte line of the given letter through the raw writer, flushed.
void writeChunk(char letter) {
    NetWriter* w = net_rawWriter();
    char* p = net_reserveWrite(w, 1000);
    // A failed ASSERT in this helper returns from the helper alone, not from the test that called
    // it, so a caller's loop runs on after the failure is recorded.
    ASSERT_NE(p, nullptr);
    memset(p, letter, 999);
    p[999] = '\n';
    net_commitWrite(w, p + 1000);
    net_flushWriter(w);
}

}  // namespace

TEST_F(NetTest, ClientThatStopsReadingIsDroppedOnceItsBacklogIsFullOthersKeepEverything) {
    start();
    int stuck = stuckClient(rawOut), stuck2 = stuckClient(rawOut);
    ASSERT_GE(stuck, 0);
    ASSERT_GE(stuck2, 0);
    fds_.push_back(stuck);
    fds_.push_back(stuck2);
    int good = connectTo(rawOut);
    ASSERT_EQ(net_connectionCount(net_services().raw_out), 3u);

    std::string expected, received;
    size_t written = 0;
    // The bound holds memory: the stuck clients go once their backlogs pass it, not
    // before it (the kernel's buffers hold less than a megabyte here).
    for (int i = 0; net_connectionCount(net_services().raw_out) == 3 && written < 3 * NET_CLIENT_BACKLOG; ++i) {
        // The letter changes with each line, so a lost, repeated or swapped line shows up in the
        // final comparison, not just in the length.
        const char letter = static_cast<char>('a' + i % 26);
        writeChunk(letter);
        expected.append(999, letter).push_back('\n');
        written += 1000;
        // Reading the good client in each round keeps its own backlog from growing, so the bound
        // is reached by the two stuck ones.
        received += drain(good);
    }
    // The loop ends as soon as the count is no longer 3. A count of 1 therefore means that both
    // stuck clients went during the same writeChunk, having been sent the same bytes.
    EXPECT_EQ(net_connectionCount(net_services().raw_out), 1u);
    EXPECT_GE(written, NET_CLIENT_BACKLOG);
    EXPECT_EQ(net_droppedSlowClients(), 2u);

    // The drops are logged by the next pass, once, whatever their number.
    testing::internal::CaptureStderr();
    const uint64_t now = time_monoMs();
    net_periodicWork(now);
    // A second pass one second later would repeat the message if the first had not cleared what it
    // reported.
    net_periodicWork(now + 1000);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Dropped 2 clients that stopped reading, the last of Raw TCP output ("), std::string::npos)
        << log;
    EXPECT_EQ(log.find("Dropped", log.find("Dropped") + 1), std::string::npos) << log;

    // The remaining client still gets every byte, in order.
    for (int i = 0; i < 5; ++i) {
        writeChunk('z');
        expected.append(999, 'z').push_back('\n');
    }
    net_sendBacklogs();
    received += readAvailable(good);
    EXPECT_EQ(received.size(), expected.size());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both very long strings.
    EXPECT_TRUE(received == expected);
    // Bytes delivered before the drop can still lie unread in the stuck socket and hide the close
    // behind them, so either a close or leftover data is accepted.
    EXPECT_TRUE(peerClosed(stuck, 2000) || drain(stuck).size() > 0);
}

TEST_F(NetTest, ReaderThatFallsBehindForAWhileGetsEverythingAndStays) {
    start();
    int late = connectTo(rawOut);
    // Megabytes more than the sockets hold, while the reader is busy elsewhere.
    std::string expected;
    // This makes 2000 * 1000 = 2,000,000 bytes. The amount must stay within what the client's
    // backlog and the socket buffers can hold, or the reader would be dropped as in the test
    // above.
    for (int i = 0; i < 2000; ++i) {
        const char letter = static_cast<char>('A' + i % 26);
        writeChunk(letter);
        expected.append(999, letter).push_back('\n');
    }
    ASSERT_EQ(net_connectionCount(net_services().raw_out), 1u);
    // Then it reads again, and the backlog follows as the passes run.
    std::string received;
    // The condition does the reading itself. Each drain makes room in the socket, which lets the
    // next pass send more of the backlog; without it the transfer would stall.
    ASSERT_TRUE(pumpUntil([&] {
        received += drain(late);
        return received.size() >= expected.size();
    }));
    EXPECT_TRUE(received == expected);
    EXPECT_EQ(net_connectionCount(net_services().raw_out), 1u);
    EXPECT_EQ(net_droppedSlowClients(), 0u);
}

TEST_F(NetTest, HeartbeatsAfterSixtySecondsOfSilence) {
    start();
    int raw = connectTo(rawOut), sbs = connectTo(sbsOut), beast = connectTo(beastOut);
    uint64_t now = time_monoMs();
    net_periodicWork(now + 59000);
    EXPECT_EQ(readAvailable(raw, 50), "");
    net_periodicWork(now + 61000);        // queues the heartbeats
    net_periodicWork(now + 61000 + 200);  // and the time flush sends them
    EXPECT_EQ(readAvailable(raw), "*0000;\n");
    EXPECT_EQ(readAvailable(sbs), "\r\n");
    // The length is given because the frame contains zero bytes: escape, type '1', then six
    // timestamp, one signal and two message bytes make 11. The literal is split since "\x1a1"
    // would be read as one longer hex escape.
    EXPECT_EQ(readAvailable(beast), std::string("\x1a" "1\0\0\0\0\0\0\0\0\0", 11));
}

TEST_F(NetTest, BeastCommandSwitchesBetweenCookedAndVerbatim) {
    start();
    int c = connectTo(beastOut);
    const NetServiceSet& set = net_services();
    sendAll(c, std::string("\x1a" "1V", 3));
    pumpUntil([&] { return net_connectionCount(set.beast_verbatim_out) == 1u; });
    EXPECT_EQ(net_connectionCount(set.beast_out), 0u);
    EXPECT_EQ(net_connectionCount(set.beast_verbatim_out), 1u);
    uint8_t bytes[7] = {0x5d, 0x40, 0x6b, 0x90, 0x11, 0x22, 0x33};
    net_writeBeast(net_beastCookedWriter(), 1, bytes, 7, 0.5);  // nobody left on cooked
    EXPECT_EQ(net_beastCookedWriter()->dataUsed, 0);
    net_writeBeast(net_beastVerbatimWriter(), 1, bytes, 7, 0.5);
    net_flushWriter(net_beastVerbatimWriter());
    // Escape, type, six timestamp bytes, one signal byte and seven message bytes make 16. No byte
    // after the leading escape is 0x1a, so none is doubled.
    EXPECT_EQ(readAvailable(c).size(), 16u);
    // Other letters are ignored; 'v' goes back.
    sendAll(c, std::string("\x1a" "1C\x1a" "1v", 6));
    pumpUntil([&] { return net_connectionCount(set.beast_out) == 1u; });
    EXPECT_EQ(net_connectionCount(set.beast_out), 1u);
    EXPECT_EQ(net_connectionCount(set.beast_verbatim_out), 0u);
}

TEST_F(NetTest, BeastInputResynchronisesAfterGarbageAndSplitFrames) {
    start();
    int in = connectTo(beastIn);
    std::string frame = df17Frame();
    // 1100 bytes without an escape fill the buffer; they are thrown away whole.
    sendAll(in, std::string(1100, 'g'));
    pump();
    // A frame split across two reads.
    sendAll(in, frame.substr(0, 9));
    pump();
    EXPECT_EQ(stats_current().remote_received_modes, 0u);
    // The first half ended after nine bytes, just before the message bytes. Type '7' is no known
    // frame, so the reader has to skip "junk" up to the next escape and still take the whole frame
    // behind it, which gives two messages.
    sendAll(in, frame.substr(9) + "\x1a" "7junk" + frame);
    pumpUntil([] { return stats_current().remote_received_modes >= 2u; });
    EXPECT_EQ(stats_current().remote_received_modes, 2u);
    EXPECT_EQ(stats_current().remote_accepted[0], 2u);
    EXPECT_EQ(net_connectionCount(net_services().beast_in), 1u);
}

TEST_F(NetTest, PeerClosingMidFrameOnlyDropsThatPeer) {
    start();
    // This socket is opened without connectTo, which would register it in fds_; the test closes it
    // itself.
    int a = testsupport::connectLoopback(beastIn);
    ASSERT_GE(a, 0);
    int b = connectTo(beastIn);
    EXPECT_EQ(net_connectionCount(net_services().beast_in), 2u);
    std::string frame = df17Frame();
    // Twelve bytes are the nine before the message plus three message bytes. They must neither
    // count as a message nor mix with what the other client sends.
    sendAll(a, frame.substr(0, 12));
    ::close(a);
    sendAll(b, frame);
    pumpUntil([] {
        return net_connectionCount(net_services().beast_in) == 1u && stats_current().remote_received_modes >= 1u;
    });
    EXPECT_EQ(net_connectionCount(net_services().beast_in), 1u);
    EXPECT_EQ(stats_current().remote_received_modes, 1u);
}

TEST_F(NetTest, RawInputLinesOverTheSocket) {
    start();
    int in = connectTo(rawIn);
    // Two lines are complete: a plain one and one with '@' and twelve timestamp digits, ended by
    // \r\n. The third is ignored, and the last lacks its ";\n", so the count must stop at 2 for
    // now.
    sendAll(in, std::string("*") + kDf17 + ";\n@00000000ABCD" + kDf17 + ";\r\nnot a line\n*" + kDf17);
    pumpUntil([] { return stats_current().remote_received_modes >= 2u; });
    pump();
    EXPECT_EQ(stats_current().remote_received_modes, 2u);
    sendAll(in, ";\n");  // the partial last line was kept
    pumpUntil([] { return stats_current().remote_received_modes >= 3u; });
    EXPECT_EQ(stats_current().remote_received_modes, 3u);
}

// A busy source's pass of bytes is taken in one large read, and cut a buffer at a
// time: frames across the cut, escaped bytes and over-long lines come out as they did
// when every kilobyte was a read of its own.
TEST_F(NetTest, APassOfABusySourceIsOneReadAndCutAsBefore) {
    start();
    int in = connectTo(beastIn);
    // 1700 frames (about 40 KB), every tenth with escaped 0x1A bytes in its timestamp
    // and signal, so that frames and escape pairs straddle the kilobyte cuts.
    std::string block;
    for (int i = 0; i < 1700; ++i)
        block += beastFrame('3', i % 10 == 0 ? 0x1a1a00001a00u : 0x123456u + static_cast<unsigned>(i),
                            i % 10 == 0 ? 0x1a : 0x80, hexBytes(kDf17));
    const uint64_t readsBefore = net_inputReads();
    sendAll(in, block);
    usleep(20000);  // loopback: the bytes wait in the daemon side's buffer
    pumpUntil([] { return stats_current().remote_received_modes >= 1700u; });
    EXPECT_EQ(stats_current().remote_received_modes, 1700u);
    EXPECT_EQ(stats_current().remote_accepted[0], 1700u);
    // A kilobyte per read took about 40; a loaded kernel may hand the bytes over late
    // in a piece or two more.
    EXPECT_LE(net_inputReads() - readsBefore, 4u);

    // Lines: one longer than the buffer loses the buffer's worth of its start and the
    // rest is taken as a line, however the bytes arrive; the lines around it are whole.
    int raw = connectTo(rawIn);
    statsReset(&stats_current());
    std::string lines;
    for (int i = 0; i < 30; ++i) lines += std::string("*") + kDf17 + ";\n";
    const std::string longLine = std::string(NET_CLIENT_BUFFER - 1, 'x') + "*" + kDf17 + ";\n";
    // Aligned so that the long line starts a buffer: the whole lines before it are
    // consumed first, and the buffer then fills with its 1023 x.
    const std::string stream = lines + longLine + lines;
    sendAll(raw, stream);
    pumpUntil([] { return stats_current().remote_received_modes >= 61u; });
    pump(3);
    EXPECT_EQ(stats_current().remote_received_modes, 61u);
}

// Output that frames of a pass fill is flushed on the pass's clock, not on a clock
// reading of its own: the time flush of what is left counts from the same clock.
TEST_F(NetTest, OutputFlushedWhileAPassReadsCountsFromThePassTime) {
    start();
    int out = connectTo(rawOut);
    int in = connectTo(rawIn);
    std::string lines;
    for (int i = 0; i < 45; ++i) lines += std::string("*") + kDf17 + ";\n";
    sendAll(in, lines);
    usleep(20000);
    // A pass clock well behind the real one shows which clock the flush used.
    const uint64_t pass = time_monoMs() - 100000;
    ASSERT_TRUE(testsupport::waitFor(
        [pass] {
            net_periodicWork(pass);
            return stats_current().remote_received_modes >= 45u;
        },
        std::chrono::seconds(5)));
    ASSERT_EQ(stats_current().remote_received_modes, 45u);
    std::string got = readAvailable(out, 100);
    EXPECT_GE(got.size(), static_cast<size_t>(NET_FLUSH_SIZE)) << "a full buffer went out during the read";
    net_periodicWork(pass + NET_FLUSH_INTERVAL_MS);
    got += readAvailable(out, 100);
    EXPECT_EQ(got.size(), 45u * 31u) << "the rest goes out one flush interval after, on the pass clock";
}

TEST_F(NetTest, OutgoingConnectAttachesAClientAndFailsQuietly) {
    start();
    int port = testsupport::freePort();
    NetService* s = net_createBeastInputService();
    EXPECT_EQ(net_connectService(s, "127.0.0.1", port), nullptr);
    EXPECT_NE(std::string(sock_lastError()).find("connect: "), std::string::npos);

    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    int on = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(lfd, 4), 0);
    fds_.push_back(lfd);
    NetClient* c = net_connectService(s, "127.0.0.1", port);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(net_connectionCount(s), 1u);
    int peer = ::accept(lfd, nullptr, nullptr);
    fds_.push_back(peer);
    net_sendBeastSettings(c, "CdfJV");
    EXPECT_EQ(readAvailable(peer), std::string("\x1a" "1C\x1a" "1d\x1a" "1f\x1a" "1J\x1a" "1V", 15));
    net_closeClient(c);
    EXPECT_EQ(net_connectionCount(s), 0u);
    EXPECT_TRUE(peerClosed(peer));
    log_setConsoleStyle(LogConsoleStyle::Terminal);  // the captured stream is a pipe
    testing::internal::CaptureStderr();
    net_closeClient(c);  // closed already (and not reaped yet): only a warning
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "warning: double close of net client\n");
    pump(1);
}

namespace {

// A blocking connect to 127.0.0.1:port from the loopback address 127.0.0.<host>.
int connectFrom(int host, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in me{}, to{};
    me.sin_family = to.sin_family = AF_INET;
    me.sin_addr.s_addr = htonl(0x7f000000u | unsigned(host));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(uint16_t(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

TEST_F(NetTest, ClientsBeyondTheServiceAndAddressLimitsAreClosedAtOnceAndCounted) {
    admit_resetForTests();
    settings.limits.max_clients = 4;
    settings.limits.max_per_address = 2;
    start();
    const NetServiceSet& set = net_services();
    // From 127.0.0.2: two taken, the third refused; 127.0.0.3 and .4 fill the service.
    struct Step {
        int host;
        bool admitted;
    } steps[] = {{2, true}, {2, true}, {2, false}, {3, true}, {3, true}, {4, false}};
    for (const Step& st : steps) {
        int fd = connectFrom(st.host, rawOut);
        ASSERT_GE(fd, 0);
        fds_.push_back(fd);
        pump(20);
        EXPECT_EQ(peerClosed(fd, st.admitted ? 50 : 2000), !st.admitted) << "127.0.0." << st.host;
    }
    EXPECT_EQ(net_connectionCount(set.raw_out), 4u);
    // The limits are per service: the BaseStation output still takes a client.
    int other = connectFrom(2, sbsOut);
    fds_.push_back(other);
    pump(20);
    EXPECT_FALSE(peerClosed(other, 50));
    // Only the raw output refused; every service listed from its start, at 0 until then.
    EXPECT_EQ(admit_refusedByService(),
              (std::map<std::string, uint64_t>{{"beast_in", 0}, {"beast_out", 0}, {"beast_verbatim_out", 0},
                                               {"raw_in", 0}, {"raw_out", 2}, {"sbs_out", 0}}));
    // A client that leaves makes room for its address again, although nothing was sent
    // that would have shown it gone.
    ::close(fds_[0]);
    fds_.erase(fds_.begin());
    usleep(20000);
    int again = connectFrom(2, rawOut);
    fds_.push_back(again);
    pump(20);
    EXPECT_FALSE(peerClosed(again, 50));
    EXPECT_EQ(net_connectionCount(set.raw_out), 4u);
}

TEST(Admission, TheDescriptorReserveRefusesBeforeTheLimitIsReached) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = 200;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    const ClientLimits limits{1000, 1000};
    EXPECT_EQ(admit_check(200 - kAdmitFdReserve - 1, 0, 0, limits), AdmitResult::Admitted);
    EXPECT_EQ(admit_check(200 - kAdmitFdReserve, 0, 0, limits), AdmitResult::NoDescriptors);
    // The page keeps serving a little longer than the stream services.
    EXPECT_EQ(admit_check(200 - kAdmitFdReserve, 0, 0, limits, kAdmitPageFdReserve), AdmitResult::Admitted);
    EXPECT_EQ(admit_check(200 - kAdmitPageFdReserve, 0, 0, limits, kAdmitPageFdReserve), AdmitResult::NoDescriptors);
    // Raised to the hard limit at start.
    EXPECT_EQ(admit_raiseFdLimit(), saved.rlim_max == RLIM_INFINITY ? -1 : long(saved.rlim_max));
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}
