// The serial dongle against a stand-in on a pseudo-terminal: line attributes, the
// command and reply protocol, the set-up and reset sequences byte for byte, the data
// lines through the raw line input into the tracker, bad input, and a device that
// goes away and comes back.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "fake_dongle.h"
#include "log/log.h"
#include "main/app.h"
#include "modes/decode.h"
#include "modes/stats.h"
#include "modes/track.h"
#include "serial/serial.h"
#include "sim_output.h"
#include "simulator.h"
#include "test_support.h"
#include "util/stop.h"

using namespace std::chrono_literals;
using namespace serialtest;
using testsupport::waitFor;

namespace {

// Relative to the test data directory. The one test that reads it skips itself when the sample is
// absent, so the others run without it.
const char* kSample = "modes/sample_data_adsb.csv";

// Short waits so a failing query costs milliseconds, not seconds.
SerialTiming quickTiming() {
    SerialTiming t;
    t.replyWait = 100ms;
    t.retryPause = 10ms;
    t.versionWait = 500ms;
    t.drainLimit = 1000ms;
    // The idle-wait test divides by this interval, written there as 0.050, so the two must change
    // together.
    t.pollInterval = 50ms;
    t.reopenFirst = 50ms;
    t.reopenMax = 200ms;
    return t;
}

// Used only in failure messages: two upper-case digits per byte and a space after each command, so
// kDisable prints as "FF550901 ".
std::string hexOf(const std::vector<Command>& cmds) {
    std::string s;
    char b[4];
    for (const auto& c : cmds) {
        for (uint8_t x : c) {
            snprintf(b, sizeof b, "%02X", x);
            s += b;
        }
        s += ' ';
    }
    return s;
}

// Up to n commands starting at index from, clamped to what exists. A generous n makes the
// comparison strict: slice(all, 9, 100) returns everything after the nine set-up commands, so one
// surplus command fails the test.
std::vector<Command> slice(const std::vector<Command>& v, size_t from, size_t n) {
    if (from >= v.size()) return {};
    return std::vector<Command>(v.begin() + static_cast<long>(from),
                                v.begin() + static_cast<long>(std::min(v.size(), from + n)));
}

// Counts matches that do not overlap, resuming the search just after each one. The text looked for
// must not be empty, or the position would never advance.
size_t countOf(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + what.size())) ++n;
    return n;
}

// Recorded frames as the dongle sends them.
std::vector<std::string> recordedLines() {
    std::vector<std::string> out;
    for (const std::string& l : testsupport::readLines(testsupport::dataPath(kSample))) {
        // The frame is the text between the first two quotes of the row. Without any quote, a is
        // npos and a + 1 wraps round to 0, which is harmless because the check that follows drops
        // the row.
        size_t a = l.find('"'), b = l.find('"', a + 1);
        if (a == std::string::npos || b == std::string::npos) continue;
        std::string line(1, '*');
        line.append(l, a + 1, b - a - 1);
        line.append(";\r\n");
        out.push_back(std::move(line));
    }
    return out;
}

// Runs the real reader function on a thread of its own, against a FakeDongle that the test body
// owns. Tracker, statistics, counters, settings and the stop flag are reached through free
// functions and outlive a test, so they are put back around each one. The usual course is
// startReader, a wait for the nine set-up commands, lines queued on the dongle, then stopReader.
class SerialTest : public ::testing::Test {
protected:
    void SetUp() override {
        modesInit();
        track_clear();
        track_setOutputHandler(nullptr);
        statsReset(&stats_current());
        modesSettings().dump_quiet = 1;
        modesSettings().dump_mode_ac = 1;
        serial_resetCountersForTests();
        serial_setTiming(quickTiming());
        stop_resetForTests();
        // The log goes to a fresh file in this test's own directory, so message counts start from
        // zero.
        logFile = dir.file("log.txt");
        log_setLogFile(logFile);
        log_setDebugLevel(2);
    }
    // The reader has to be joined before anything it uses is closed or cleared, and the stop flag
    // may be lowered only after that join, or the thread could miss the request. Locals of the
    // test body are already destroyed here, so a reader still running has by now lost its dongle.
    void TearDown() override {
        stopReader();
        serial_close();
        log_setLogFile("");
        log_setDebugLevel(0);
        stop_resetForTests();
        track_clear();
    }
    void startReader(const std::string& device, int speed = 921600, int att = 0, int bias = 0, int oldFw = 0) {
        SerialSettings s;
        s.device = device;
        s.speed = speed;
        s.attenuator = att;
        s.biast = bias;
        s.old_firmware = oldFw;
        // Settings are stored before the thread starts, so the reader cannot begin with those of
        // an earlier test.
        serial_setSettings(s);
        reader = std::thread(serial_threadGetSerialData);
    }
    // Seconds from the stop flag to the end of the thread.
    double stopReader() {
        // Makes a second call harmless: TearDown calls this again after tests that have already
        // stopped the reader themselves.
        if (!reader.joinable()) return 0;
        auto t0 = std::chrono::steady_clock::now();
        // The request must precede the join, since the reader otherwise keeps waiting for data and
        // the join would not return.
        stop_request();
        reader.join();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    // Returns the whole log so far, or an empty string when it cannot be read. Message counts
    // taken from it therefore add up over the test.
    std::string log() { return testsupport::tryReadFile(logFile).value_or(""); }
    bool commandsAtLeast(FakeDongle& d, size_t n) {
        return waitFor([&] { return d.commands().size() >= n; }, 10s);
    }
    // Mode S and Mode A/C messages are counted separately, and the sum is read under the
    // statistics lock because the reader thread updates it. It covers the current record only, so
    // a test that also rolls the statistics has to add the all-time record.
    uint64_t decoded() {
        auto lk = statsLock();
        return stats_current().remote_received_modes + stats_current().remote_received_modeac;
    }

    testsupport::TempDir dir;
    std::string logFile;
    std::thread reader;
};

}  // namespace

TEST(SerialProtocol, RepliesAndSpeeds) {
    struct ReplyCase {
        std::string bytes;
        int value;
    };
    // The explicit lengths matter: without one, the string holding a zero value byte would end
    // right after the '#'. The value byte is returned as it is, so 'A' gives 0x41, and a malformed
    // reply gives -1, which no byte value can be mistaken for.
    const ReplyCase replies[] = {
        {std::string("#\x03;\n", 4), 3},
        {std::string("#\x00;\n", 4), 0},
        {std::string("#A;\n", 4), 0x41},
        {std::string("#\x03;\n\n", 5), -1},  // a byte too many
        {std::string("#\x03;x", 4), -1},     // no line feed
        {std::string("*\x03;\n", 4), -1},
        {std::string("#\x03:\n", 4), -1},
        {std::string("#\x03;", 3), -1},
        {"", -1},
    };
    for (const auto& c : replies)
        EXPECT_EQ(serial_parseReply(reinterpret_cast<const uint8_t*>(c.bytes.data()), static_cast<long>(c.bytes.size())),
                  c.value)
            << testing::PrintToString(c.bytes);

    struct SpeedCase {
        int baud;
        speed_t code;
        int effective;
    };
    // The last three rates, 9600, 0 and 1000000, are not supported and fall back to 921600, both
    // in the returned code and in the effective rate.
    const SpeedCase speeds[] = {{57600, B57600, 57600},    {115200, B115200, 115200}, {230400, B230400, 230400},
                                {460800, B460800, 460800}, {500000, B500000, 500000}, {576000, B576000, 576000},
                                {921600, B921600, 921600}, {9600, B921600, 921600},   {0, B921600, 921600},
                                {1000000, B921600, 921600}};
    for (const auto& c : speeds) {
        // Starts at a value no case expects, so the check below also shows that the function
        // filled it in.
        int eff = 0;
        EXPECT_EQ(serial_speedFor(c.baud, &eff), c.code) << c.baud;
        EXPECT_EQ(eff, c.effective) << c.baud;
    }
}

TEST(SerialProtocol, LinesAreCutWhateverTheReadsAndOverlongLinesAreDroppedWhole) {
    SerialLineAssembler a;
    std::vector<std::string> got;
    auto collect = [&](char* line, int len) {
        // The callback gets a length and a terminated string, and the two must agree.
        EXPECT_EQ(static_cast<int>(strlen(line)), len);
        got.emplace_back(line, static_cast<size_t>(len));
    };
    // Five line feeds, so five lines: one keeps its carriage return, one is plain, the 10240-byte
    // one is dropped, one is plain again and the last is empty but still delivered. The stream
    // ends in a line feed, so the assembler carries nothing over into the next split.
    const std::string stream = "*8D406B90;\r\n*02E1;\n" + std::string(10240, 'A') + "\n*5D406B90;\n\n";
    // Every way of splitting the stream into reads gives the same lines.
    for (size_t step : {size_t{1}, size_t{3}, size_t{149}, stream.size()}) {
        got.clear();
        for (size_t i = 0; i < stream.size(); i += step)
            a.feed(stream.data() + i, std::min(step, stream.size() - i), collect);
        EXPECT_EQ(got, (std::vector<std::string>{"*8D406B90;\r", "*02E1;", "*5D406B90;", ""})) << step;
    }
    // The same assembler serves all four step sizes and meets one overlong line in each. The count
    // is per line dropped, however many reads the line was spread over.
    EXPECT_EQ(a.overlong(), 4u);
    // A line of exactly the limit passes; one byte more does not.
    got.clear();
    // The limit does not include the line feed. The length passed to feed is the limit plus 1 for
    // the first line, then the limit plus 4 for "y\nz\n", hence twice the limit plus 5. The short
    // "z" shows that the assembler recovers after a drop.
    std::string atLimit(kSerialMaxLine, 'x');
    a.feed((atLimit + "\n" + atLimit + "y\nz\n").c_str(), 2 * atLimit.size() + 5, collect);
    EXPECT_EQ(got, (std::vector<std::string>{atLimit, "z"}));
}

TEST_F(SerialTest, LineAttributesOnAPseudoTerminal) {
    FakeDongle d;
    ASSERT_TRUE(d.ok());
    ASSERT_GE(serial_open(d.path()), 0);
    SerialSettings s;
    s.speed = 9600;  // not one the dongle speaks
    serial_setSettings(s);
    ASSERT_EQ(serial_set_interface_attribs(serial_descriptor(), 1), 0);
    struct termios t = d.slaveAttributes();
    if (!testsupport::underEmulation()) {  // the emulator does not carry the 921600 baud setting through its terminal translation
        EXPECT_EQ(cfgetospeed(&t), B921600);
        EXPECT_EQ(cfgetispeed(&t), B921600);
    }
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_TRUE(t.c_cflag & CREAD);
    EXPECT_TRUE(t.c_cflag & CLOCAL);
    EXPECT_FALSE(t.c_cflag & (PARENB | CSTOPB | CRTSCTS));
    EXPECT_TRUE(t.c_lflag & ICANON);
    EXPECT_FALSE(t.c_lflag & (ISIG | ECHO | ECHOE | ECHONL | IEXTEN));
    EXPECT_FALSE(t.c_iflag & (INPCK | INLCR | ICRNL | IUCLC | IXON | IXANY | IXOFF | IMAXBEL));
    EXPECT_FALSE(t.c_oflag & OPOST);
    EXPECT_EQ(t.c_cc[VEOF], 4);
    EXPECT_EQ(t.c_cc[VEOL], 0);
    EXPECT_EQ(t.c_cc[VEOL2], 0);
    EXPECT_NE(log().find("Serial device speed set to 921600\n"), std::string::npos);
    EXPECT_NE(log().find("Interface in canonical mode\n"), std::string::npos);

    s.speed = 230400;
    serial_setSettings(s);
    ASSERT_EQ(serial_set_interface_attribs(serial_descriptor(), 0), 0);
    t = d.slaveAttributes();
    EXPECT_EQ(cfgetospeed(&t), B230400);
    EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ECHOE | ISIG));
    EXPECT_EQ(t.c_cc[VTIME], 10);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_NE(log().find("Interface in non-canonical mode\n"), std::string::npos);
    // Nothing was written to the dongle by setting the line up.
    EXPECT_TRUE(d.received().empty());

    // Not a terminal: refused at open, and the attributes cannot be set on it.
    std::string plain = dir.file("plain");
    testsupport::writeFile(plain, "x");
    EXPECT_EQ(serial_open(plain), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(serial_descriptor(), -1);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(serial_set_interface_attribs(fds[0], 1), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Error from tcgetattr: "), std::string::npos);
    close(fds[0]);
    close(fds[1]);
}

TEST_F(SerialTest, QueriesAndTheirReplies) {
    FakeDongle d;
    ASSERT_TRUE(d.ok());
    ASSERT_GE(serial_open(d.path()), 0);
    ASSERT_EQ(serial_set_interface_attribs(serial_descriptor(), 0), 0);
    struct Case {
        Reply reply;
        int expected;
    };
    const Case cases[] = {{Reply::Normal, 2}, {Reply::FiveBytes, -1}, {Reply::NoLineFeed, -1}, {Reply::None, -1}};
    for (const auto& c : cases) {
        d.setReply(0x06, c.reply);
        size_t before = d.commands().size();
        // The attenuator command for "on" and the dongle's report of it.
        EXPECT_EQ(serial_setAttenuator(2, 0), c.expected) << static_cast<int>(c.reply);
        EXPECT_EQ(slice(d.commands(), before, 10), (std::vector<Command>{setAtt(2), kQAtt}));
        EXPECT_EQ(d.reg(0x06), 2);
        // Whatever a bad reply left behind is gone before the next case.
        usleep(150000);
        const size_t sent = d.commands().size();
        serial_disableData();
        // The dongle's reader takes the command in on its own thread (slowly under load
        // or emulation): the next case counts from after it.
        EXPECT_TRUE(testsupport::waitFor([&] { return d.commands().size() > sent; }, std::chrono::seconds(5)));
        EXPECT_EQ(d.commands().back(), kDisable);
    }
    d.setReply(0x07, Reply::Normal);
    EXPECT_EQ(serial_setBiasT(1, 0), 1);
    EXPECT_EQ(serial_setLed(3, 0), 3);
    EXPECT_EQ(serial_queryValue(kSerialQueryLed), 3);

    // Disable first: the data-off command goes before the set command.
    size_t before = d.commands().size();
    EXPECT_EQ(serial_setLed(0, 1), 0);
    EXPECT_EQ(slice(d.commands(), before, 10), (std::vector<Command>{kDisable, setLed(0), kQLed}));

    // The firmware version byte 0x41 is 1.65.
    auto v = serial_getDongleVersion(0);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->major, 1);
    EXPECT_EQ(v->minor, 65);
    EXPECT_NE(log().find("Minor version: 65, Major version: 1\n"), std::string::npos);
    // A dongle that never answers it: given up after the wait, not waited for for ever.
    d.setReply(0x0F, Reply::None);
    EXPECT_FALSE(serial_getDongleVersion(0).has_value());

    // Without a line every command says so and fails.
    serial_close();
    EXPECT_EQ(serial_disableData(), -1);
    EXPECT_EQ(serial_enableData(), -1);
    EXPECT_EQ(serial_queryValue(kSerialQueryLed), -1);
    EXPECT_FALSE(serial_getDongleVersion(0).has_value());
    std::string l = log();
    EXPECT_NE(l.find("Error disabling serial data: invalid serial connection.\n"), std::string::npos);
    EXPECT_NE(l.find("Error enabling serial data: invalid serial connection.\n"), std::string::npos);
    EXPECT_EQ(countOf(l, "Error getting serial data: invalid serial connection.\n"), 2u);
}

TEST_F(SerialTest, SetUpStreamAndResetByteForByte) {
    FakeDongle d;
    ASSERT_TRUE(d.ok());
    // Data in flight from before the set-up is drained, never decoded.
    d.send("*8DABCDEF58B9858721735E76B697;\n*02E1;\n");
    ASSERT_TRUE(waitFor([&] { return d.linesSent(); }, 5s));
    startReader(d.path(), 921600, /*att*/ 1, /*bias*/ 1);
    ASSERT_TRUE(commandsAtLeast(d, 9)) << hexOf(d.commands()) << log();
    // Attenuator setting 1 travels as the value 2, while Bias-T setting 1 travels as 1.
    EXPECT_EQ(d.commands(), setUpSequence(2, 1)) << hexOf(d.commands());
    EXPECT_TRUE(d.streaming());
    EXPECT_EQ(d.reg(0x08), 3);

    // Simulated traffic, every line through the raw line input.
    sim::SimConfig cfg;
    cfg.aircraft = 30;
    cfg.mode_ac = false;
    cfg.seed = 7;
    sim::Simulator sky(cfg);
    std::vector<std::string> lines;
    std::set<uint32_t> heard;
    for (int i = 0; i < 3000; ++i) {
        sim::SimFrame f;
        sky.next(f);
        char buf[sim::kMaxFormattedFrame];
        size_t n = sim::formatRaw(f, buf, false);
        lines.emplace_back(buf, n);
        // The top five bits of the first byte are the downlink format: 0x8D >> 3 is 17, an
        // extended squitter. Such a frame carries the aircraft address in clear in bytes 1 to 3,
        // so 8D 40 6B 90 gives 0x406B90, and the tracker must know that address afterwards.
        if (f.len == 14 && (f.data[0] >> 3) == 17) heard.insert(static_cast<uint32_t>(f.data[1] << 16 | f.data[2] << 8 | f.data[3]));
    }
    d.queueLines(lines);
    // Waits for at least the expected number, then compares exactly, so that an extra message,
    // such as the frame sent before the set-up, shows as well.
    ASSERT_TRUE(waitFor([&] { return decoded() >= lines.size(); }, 20s)) << decoded() << "\n" << log();
    EXPECT_EQ(decoded(), lines.size());  // nothing lost, the drained line not among them
    EXPECT_EQ(serial_counters().lines, lines.size());
    {
        // The guard covers the lookups because the reader thread is still running and may change
        // the table. It is released before the reader is stopped.
        TrackReadGuard g;
        EXPECT_EQ(track_find(0xABCDEF), nullptr);
        for (uint32_t a : heard) EXPECT_NE(track_find(a), nullptr) << std::hex << a;
    }
    EXPECT_FALSE(heard.empty());

    double took = stopReader();
    // The stand-in reads what was written on its own time.
    ASSERT_TRUE(commandsAtLeast(d, 17)) << hexOf(d.commands());
    const auto all = d.commands();
    // The reader thread sends the reset itself after seeing the stop flag, so these are commands
    // 10 to 17 on the same line.
    EXPECT_EQ(slice(all, 9, 100), resetSequence()) << hexOf(all);
    EXPECT_TRUE(d.streaming());  // left streaming
    EXPECT_EQ(d.reg(0x06), 0);
    EXPECT_EQ(d.reg(0x07), 0);
    EXPECT_EQ(serial_descriptor(), -1);
    std::string l = log();
    EXPECT_NE(l.find("Serial dongle FW version: 1.65\n"), std::string::npos) << l;
    EXPECT_NE(l.find("Setting serial dongle attenuator to ON\n"), std::string::npos);
    EXPECT_NE(l.find("Setting serial dongle Bias-T do ON\n"), std::string::npos);
    EXPECT_NE(l.find("Reseting Serial Dongle options.\n"), std::string::npos);
    EXPECT_EQ(l.find("Error"), std::string::npos) << l;
    printf("[ figure ] stop flag to thread end, reset included: %.3f s\n", took);
}

TEST_F(SerialTest, RecordedTrafficReachesTheTracker) {
    if (!testsupport::dataAvailable(kSample)) GTEST_SKIP() << "recorded sample not available";
    FakeDongle d;
    ASSERT_TRUE(d.ok());
    startReader(d.path());
    ASSERT_TRUE(commandsAtLeast(d, 9));
    std::vector<std::string> lines = recordedLines();
    ASSERT_EQ(lines.size(), 2000u);
    d.queueLines(lines);
    ASSERT_TRUE(waitFor([&] { return decoded() >= 2000; }, 20s)) << decoded();
    {
        auto lk = statsLock();
        EXPECT_EQ(stats_current().remote_received_modes, 2000u);
        EXPECT_EQ(stats_current().remote_accepted[0], 2000u);
    }
    // Held to the end of the body, since the aircraft found is read through a pointer while the
    // reader is still alive. It is gone again before TearDown clears the tracker.
    TrackReadGuard g;
    const Aircraft* a = track_find(0x406B90);
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->callsign, "EZY85MH ");
    // The whole sample comes from one aircraft, so its message count equals the number of lines.
    EXPECT_EQ(a->messages, 2000);
}

TEST_F(SerialTest, OldFirmwareWritesNothingAndReadsFromTheFirstMoment) {
    FakeDongle d;
    ASSERT_TRUE(d.ok());
    d.queueLines({"*8D406B909945DE10000405999BE4;\n", "*8D406B909945DE10000405999BE4;\n"});
    startReader(d.path(), 9600, 1, 1, /*old firmware*/ 1);
    ASSERT_TRUE(waitFor([&] { return decoded() >= 2; }, 10s)) << log();
    double took = stopReader();
    EXPECT_EQ(d.received(), "");
    // Still a raw line at the dongle's speed: nothing echoed.
    struct termios t = d.slaveAttributes();
    if (!testsupport::underEmulation()) {  // the emulator does not carry the 921600 baud setting through its terminal translation
        EXPECT_EQ(cfgetospeed(&t), B921600);
    }
    EXPECT_FALSE(t.c_lflag & ECHO);
    EXPECT_EQ(log().find("Disabling serial dongle data"), std::string::npos);
    printf("[ figure ] old firmware, stop flag to thread end: %.3f s\n", took);
}

TEST_F(SerialTest, BadRepliesAndBadLinesAreLoggedOnceAndDataStillFlows) {
    FakeDongle d;
    ASSERT_TRUE(d.ok());
    // Each query fails in one way: no version reply, one byte too many for the LED, no line feed
    // for the attenuator and silence for the Bias-T. None of them may cut the set-up short.
    d.setReply(0x0F, Reply::None);
    d.setReply(0x08, Reply::FiveBytes);
    d.setReply(0x06, Reply::NoLineFeed);
    d.setReply(0x07, Reply::None);
    startReader(d.path());
    ASSERT_TRUE(commandsAtLeast(d, 9)) << log();
    EXPECT_EQ(d.commands(), setUpSequence(0, 0)) << hexOf(d.commands());
    // The command that turns data on comes last in the set-up, so once the ninth command has
    // arrived, the failures of the earlier steps are in the log.
    std::string l = log();
    EXPECT_EQ(countOf(l, "Function to get dongle FW version returned NULL!\n"), 1u) << l;
    EXPECT_EQ(countOf(l, "Error setting serial dongle LED (-1)\n"), 1u);
    EXPECT_EQ(countOf(l, "Error setting serial dongle attenuator.\n"), 1u);
    EXPECT_EQ(countOf(l, "Error setting serial dongle Bias-T.\n"), 1u);
    EXPECT_TRUE(d.streaming());

    // Binary garbage, end-of-file characters, a 10 KiB line, then good lines.
    std::string garbage;
    // 37 is odd, so i * 37 runs through all 256 byte values before repeating, and 600 bytes
    // contain each value at least twice, including zero, the line feed and 0x04.
    for (int i = 0; i < 600; ++i) garbage.push_back(static_cast<char>((i * 37) & 0xff));
    // The first line feed closes the garbage so that it cannot stick to what follows. In canonical
    // mode 0x04 at the start of a line makes a read return zero bytes, which must not be taken for
    // a lost device.
    garbage += "\n\x04\x04\n";
    d.queueLines({garbage, std::string(10240, '5') + "\n", garbage, "*8D406B909945DE10000405999BE4;\n",
                  std::string(10240, '*') + ";\n", "*8D406B909945DE10000405999BE4;\n"});
    ASSERT_TRUE(waitFor([&] {
        // The guard is taken anew at each poll, so the reader can update the tracker in between.
        // Exactly 2 messages are expected, one for each good line, so nothing in the garbage may
        // count for this aircraft.
        TrackReadGuard g;
        const Aircraft* a = track_find(0x406B90);
        return a && a->messages == 2;
    }, 10s)) << log();
    // At least 2, for the two 10 KiB lines. The garbage can add more: its line feeds lie 256 bytes
    // apart, leaving 255 bytes between them, which is over the limit of 148.
    EXPECT_GE(serial_counters().overlong, 2u);
    EXPECT_GE(serial_counters().binary, 1u);
    l = log();
    EXPECT_EQ(countOf(l, "lines longer than 148 bytes dropped\n"), 1u) << l;
    EXPECT_EQ(countOf(l, "sends unreadable data"), 1u) << l;
}

TEST_F(SerialTest, WaitingForDataIsABlockingWaitAndTheStopIsSeenAtOnce) {
    FakeDongle d;
    ASSERT_TRUE(d.ok());
    startReader(d.path());
    ASSERT_TRUE(commandsAtLeast(d, 9));
    std::this_thread::sleep_for(200ms);  // past the set-up's last log lines
    clockid_t cpu;
    ASSERT_EQ(pthread_getcpuclockid(reader.native_handle(), &cpu), 0);
    auto cpuNow = [&] {
        struct timespec ts;
        clock_gettime(cpu, &ts);
        return ts.tv_sec + ts.tv_nsec / 1e9;
    };
    const uint64_t waits0 = serial_counters().waits;
    const double cpu0 = cpuNow();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1s);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpuUsed = cpuNow() - cpu0;
    const uint64_t waits = serial_counters().waits - waits0;
    // Each wait lasts its whole interval: a busy loop would count thousands.
    EXPECT_LE(waits, static_cast<uint64_t>(wall / 0.050) + 1);
    // At least one wait must have ended, which shows the reader is still cycling and not stuck in
    // a single long one.
    EXPECT_GE(waits, 1u);
    printf("[ figure ] idle reader: %.1f us of CPU per second of waiting, %llu waits of 50 ms\n", cpuUsed / wall * 1e6,
           static_cast<unsigned long long>(waits));
    double took = stopReader();
    printf("[ figure ] stop flag to thread end, reset included: %.3f s\n", took);
}

TEST_F(SerialTest, DeviceThatGoesAwayIsReopenedWithOneLogLinePerOutage) {
    // The station names the dongle by a link, as udev does; the test repoints it.
    const std::string link = dir.file("dongle");
    auto pointTo = [&](const std::string& target) {
        std::string tmp = link + ".new";
        unlink(tmp.c_str());
        ASSERT_EQ(symlink(target.c_str(), tmp.c_str()), 0);
        // rename replaces the link in one step, so a retry at any moment finds either the old
        // target or the new one. The new link is made under another name because symlink does not
        // overwrite.
        ASSERT_EQ(rename(tmp.c_str(), link.c_str()), 0);
    };
    // Absent at start: said once, retried quietly until it is plugged in.
    startReader(link);
    // Several failures have to pass before the log is checked, or a single "Error opening" line
    // would prove nothing about the silent retries.
    ASSERT_TRUE(waitFor([] { return serial_counters().openFailures >= 3; }, 10s));
    auto first = std::make_unique<FakeDongle>(0x42);
    ASSERT_TRUE(first->ok());
    pointTo(first->path());
    ASSERT_TRUE(commandsAtLeast(*first, 9)) << log();
    first->queueLines({"*8D406B909945DE10000405999BE4;\n"});
    ASSERT_TRUE(waitFor([&] { return decoded() >= 1; }, 10s));
    EXPECT_EQ(countOf(log(), "Error opening " + link + ": No such file or directory\n"), 1u) << log();

    for (int outage = 1; outage <= 2; ++outage) {
        // Unplugged: the link goes first, so no retry can open a terminal that someone
        // else gets the number of.
        unlink(link.c_str());
        first->hangUp();
        const uint64_t failures = serial_counters().openFailures;
        // Four further failures show that the reader keeps trying during the outage, and the log
        // count below shows that it does so quietly.
        ASSERT_TRUE(waitFor([&] { return serial_counters().openFailures >= failures + 4; }, 10s)) << log();
        EXPECT_EQ(serial_descriptor(), -1);
        // Plugged back: set up again, and its data flows.
        auto next = std::make_unique<FakeDongle>(0x43);
        ASSERT_TRUE(next->ok());
        pointTo(next->path());
        ASSERT_TRUE(commandsAtLeast(*next, 9)) << log();
        EXPECT_EQ(next->commands(), setUpSequence(0, 0));
        const uint64_t before = decoded();
        next->queueLines({"*8D406B909945DE10000405999BE4;\n"});
        ASSERT_TRUE(waitFor([&] { return decoded() > before; }, 10s));
        first = std::move(next);

        std::string l = log();
        EXPECT_EQ(countOf(l, "Serial device " + link + " lost (hung up); reopening it\n"), static_cast<size_t>(outage))
            << l;
        // One more than the outages, because the first plug-in after the absent start is reported
        // as a return too.
        EXPECT_EQ(countOf(l, "Serial device " + link + " is back\n"), static_cast<size_t>(outage + 1));
        EXPECT_EQ(countOf(l, "Error opening"), 1u) << l;
    }
    // The absence at the start counts as an outage, followed by the two hang-ups. Each of the
    // three ended in one successful open.
    EXPECT_EQ(serial_counters().outages, 3u);
    EXPECT_EQ(serial_counters().opens, 3u);
    stopReader();
    ASSERT_TRUE(commandsAtLeast(*first, 17));
    EXPECT_EQ(slice(first->commands(), 9, 100), resetSequence());
}

TEST_F(SerialTest, DecodesBesideTheMainLoopsPeriodicWork) {
    // In serial mode the reader decodes on its own thread while the main loop ages the
    // address filter, expires aircraft, rolls the statistics and writes the state
    // files from the same tables (ThreadSanitizer watches this one).
    FakeDongle d;
    ASSERT_TRUE(d.ok());
    startReader(d.path());
    ASSERT_TRUE(commandsAtLeast(d, 9));
    sim::SimConfig cfg;
    cfg.aircraft = 50;
    cfg.seed = 11;
    cfg.bit_error_fraction = 0.05;
    sim::Simulator sky(cfg);
    std::vector<std::string> lines;
    for (int i = 0; i < 6000; ++i) {
        sim::SimFrame f;
        sky.next(f);
        char buf[sim::kMaxFormattedFrame];
        lines.emplace_back(buf, sim::formatRaw(f, buf, false));
    }
    d.queueLines(lines);
    const std::string json = dir.file("json");
    mkdir(json.c_str(), 0755);
    BackgroundState bg;
    int64_t now = app_nowMs();
    int passes = 0;
    // Simulated minutes pass quickly, so every rule of the pass runs while lines flow.
    // The statistics file comes with the first simulated minute (nine passes): a reader
    // that takes every line sooner must not end the loop before it.
    const auto giveUp = std::chrono::steady_clock::now() + 20s;
    while ((serial_counters().lines < lines.size() || passes < 10) && std::chrono::steady_clock::now() < giveUp) {
        background_pass(bg, now, json, 1000);
        now += 7000;
        ++passes;
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(serial_counters().lines, lines.size());
    StatsRecords rec = statsSnapshot();
    EXPECT_EQ(rec.stats_alltime.remote_received_modes + rec.stats_current.remote_received_modes +
                  rec.stats_alltime.remote_received_modeac + rec.stats_current.remote_received_modeac,
              lines.size())
        << passes;
    EXPECT_TRUE(testsupport::fileExists(json + "/skyvane_aircraft.json"));
    EXPECT_TRUE(testsupport::fileExists(json + "/skyvane_stats.json"));
}

TEST_F(SerialTest, NoDeviceConfiguredEndsAtOnce) {
    startReader("");
    // Joined without a stop request: the thread has to end by itself when the device name is
    // empty.
    reader.join();
    EXPECT_NE(log().find("Can't start serial communication. Device is null.\n"), std::string::npos);
}
