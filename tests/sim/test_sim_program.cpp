// The skyvane-sim program as load tests and demos use it: files for skyvane-decode and
// skyvane-replay, and a Beast/raw TCP service on 127.0.0.1.
#include <gtest/gtest.h>

#include <jansson.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "modes/crc.h"
#include "simulator.h"
#include "test_support.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// A Json owns the one reference that json_loads hands out. Whatever json_object_get returns from
// it is borrowed: it must not be released, and it dies with the Json.
struct JsonDeleter {
    void operator()(json_t* j) const { json_decref(j); }
};
using Json = std::unique_ptr<json_t, JsonDeleter>;

// Malformed text gives an empty Json, so callers assert on the result before they look anything up
// in it.
Json parseJson(const std::string& line) {
    json_error_t err;
    return Json(json_loads(line.c_str(), 0, &err));
}

// A missing key and a value that is not a string both come back as "", because json_string_value
// returns null for either. A number under the key therefore reads as empty, which is why the
// squawk check further down tests the type first.
std::string jsonString(const Json& j, const char* key) {
    const char* s = json_string_value(json_object_get(j.get(), key));
    return s ? s : "";
}

std::string trimmed(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

std::string sim() { return binPath("skyvane-sim"); }

// Lower-case digits and the empty string both fail, so a frame line with nothing between its
// quotes is rejected too.
bool upperHex(const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

// `unix_time,"HEX"` with the time as seconds and three decimals.
bool splitCsv(const std::string& line, double& time, std::string& hex) {
    const size_t comma = line.find(',');
    // The order matters: comma < 5 is tested before line[comma - 4] is read, so the index cannot
    // wrap below zero. In `1700000000.125,"8D"` the comma is at 14 and the point must be at 10.
    // The last test leaves room for the comma, two quotes and at least one digit.
    if (comma == std::string::npos || comma < 5 || line[comma - 4] != '.' || line.size() < comma + 4) return false;
    if (line[comma + 1] != '"' || line.back() != '"') return false;
    const std::string t = line.substr(0, comma);
    // std::stod would also accept signs, exponents or leading blanks; this keeps them out.
    if (t.find_first_not_of("0123456789.") != std::string::npos) return false;
    time = std::stod(t);
    // Three characters besides the digits follow the time: the comma and two quotes. A
    // 45-character line with its comma at 14 leaves 45 - 14 - 3 = 28 digits, a long Mode S frame.
    hex = line.substr(comma + 2, line.size() - comma - 3);
    return upperHex(hex);
}

// Everything but the output, the format and the seed is fixed, so two calls with the same seed
// describe the same sky and their files can be compared. Callers may append further options to the
// returned list.
std::vector<std::string> simArgs(const std::string& out, const std::string& format, uint64_t seed) {
    return {sim(), "--aircraft", "60", "--duration", "20", "--seed", std::to_string(seed), "--start-time",
            "1700000000", "--lat", "47.5", "--lon", "8.5", "--write", out, "--file-format", format};
}

// Beast frames out of a byte stream: (type, timestamp, message bytes); stops at an
// incomplete frame and leaves it in `buf`.
struct BeastFrame {
    // The type is the ASCII digit from the stream, not a number. A type '5' report keeps timestamp
    // 0 and its whole 21-byte payload in msg; the other types keep only the message itself.
    char type;
    uint64_t timestamp;
    std::vector<uint8_t> msg;
};
// Appends to `out` and adds to `bad`, so one pair can collect over many calls on a growing buffer.
// `pos` moves past a frame only once it is complete; an unfinished one stays in `buf` from its
// 0x1a on and is parsed again from the start when more bytes have come.
size_t parseBeast(std::string& buf, std::vector<BeastFrame>& out, int& bad) {
    size_t pos = 0, frames = 0;
    while (pos < buf.size()) {
        // A byte that is not 0x1a where a frame should start is counted and skipped, one at a
        // time, until the stream is in step again. A lone 0x1a at the very end is kept, since its
        // type byte may still arrive.
        if (static_cast<uint8_t>(buf[pos]) != 0x1a || pos + 1 >= buf.size()) {
            if (static_cast<uint8_t>(buf[pos]) != 0x1a) ++bad, ++pos;
            else break;
            continue;
        }
        const char type = buf[pos + 1];
        // Seven bytes precede the message, so these lengths are what remains of the payload. The
        // 14 for type '5' makes 7 + 14 = 21, the size of a position report.
        const size_t msgLen = type == '1' ? 2 : type == '2' ? 7 : type == '3' ? 14 : type == '5' ? 14 : 0;
        if (msgLen == 0) {
            ++bad;
            pos += 2;
            continue;
        }
        std::vector<uint8_t> payload;
        size_t p = pos + 2;
        // The count is of bytes after unescaping: a 0x1a in the payload is sent twice. A type '3'
        // frame with two such bytes takes 2 + 21 + 2 = 25 bytes in the stream but still gives a
        // payload of 21.
        while (payload.size() < 7 + msgLen && p < buf.size()) {
            uint8_t b = static_cast<uint8_t>(buf[p++]);
            if (b == 0x1a) {
                // Leaving before the push keeps the payload one byte short, so the length check
                // below holds the frame back even when the split pair was its last byte.
                if (p >= buf.size()) break;
                if (static_cast<uint8_t>(buf[p]) != 0x1a) ++bad;
                ++p;
            }
            payload.push_back(b);
        }
        if (payload.size() < 7 + msgLen) break;
        BeastFrame f{type, 0, {}};
        if (type == '5') {  // position report: 21 bytes, no timestamp
            f.msg = payload;
        } else {
            // Six bytes, most significant first. The seventh, the signal level, is dropped by
            // starting the message at offset 7.
            for (int i = 0; i < 6; ++i) f.timestamp = f.timestamp << 8 | payload[i];
            f.msg.assign(payload.begin() + 7, payload.end());
        }
        out.push_back(std::move(f));
        ++frames;
        pos = p;
    }
    buf.erase(0, pos);
    return frames;
}

// Parity as the simulator promises it: squitters check to 0 (a DF11 to its code).
bool parityPlausible(const std::vector<uint8_t>& m) {
    // Mode A/C replies are two bytes without any parity, so there is nothing to check.
    if (m.size() == 2) return true;
    const int df = m[0] >> 3;
    const uint32_t s = modesChecksum(m.data(), static_cast<int>(m.size() * 8));
    if (df == 17 || df == 18) return s == 0;
    // The low seven bits may hold the interrogator's code: a remainder of 0x000005 passes,
    // 0x000080 does not.
    if (df == 11) return (s & ~0x7Fu) == 0;
    return true;  // Address/Parity: the syndrome is the sender's address
}

class SimProgram : public ::testing::Test {
protected:
    // Runs once before the first test, since parityPlausible relies on the checksum code.
    static void SetUpTestSuite() { modesChecksumBuildTables(1); }
};

TEST_F(SimProgram, FilesAreReproducibleAndAgreeAcrossForms) {
    TempDir dir;
    ASSERT_EQ(run(simArgs(dir.file("a.csv"), "csv", 9)).status, 0);
    const auto again = run(simArgs(dir.file("b.csv"), "csv", 9));
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.err.find("frames"), std::string::npos);
    ASSERT_EQ(run(simArgs(dir.file("c.csv"), "csv", 10)).status, 0);
    const std::string a = readFile(dir.file("a.csv"));
    EXPECT_GT(a.size(), 100000u);
    EXPECT_EQ(a, readFile(dir.file("b.csv")));
    EXPECT_NE(a, readFile(dir.file("c.csv")));

    // Every form holds the same frames in the same order.
    for (const char* form : {"hex", "raw", "raw-ts", "beast"}) ASSERT_EQ(run(simArgs(dir.file(form), form, 9)).status, 0);
    std::vector<std::string> hex;
    // Starting from the simulated start time also checks that the first frame is not earlier than
    // it. Equal times are allowed because the file rounds to milliseconds.
    double last = 1700000000.0;
    for (const auto& line : readLines(dir.file("a.csv"))) {
        double t = 0;
        std::string h;
        ASSERT_TRUE(splitCsv(line, t, h)) << line;
        ASSERT_GE(t, last);  // in time order, on the simulated clock
        last = t;
        hex.push_back(h);
    }
    // Together with the next check this puts the last frame within the final second of the 20 s
    // run.
    EXPECT_LE(last, 1700000020.0);
    EXPECT_GT(last, 1700000019.0);
    const auto bare = readLines(dir.file("hex"));
    const auto raw = readLines(dir.file("raw"));
    const auto rawTs = readLines(dir.file("raw-ts"));
    std::string beast = readFile(dir.file("beast"));
    std::vector<BeastFrame> frames;
    int bad = 0;
    parseBeast(beast, frames, bad);
    EXPECT_EQ(bad, 0);
    // Anything left in the buffer would be a frame cut off at the end of the file.
    EXPECT_TRUE(beast.empty());
    EXPECT_EQ(bare, hex);
    // The other forms also carry the Mode A/C replies, which CSV and bare hex leave out.
    ASSERT_EQ(raw.size(), frames.size());
    ASSERT_EQ(rawTs.size(), frames.size());
    size_t modeS = 0, modeAC = 0;
    char digits[40];
    // The Beast file serves as the reference: each frame is formatted as the raw and timestamped
    // lines should show it. `modeS` is a separate index into the CSV frames and stands still on
    // Mode A/C replies, so for a reply followed by two Mode S frames, i reaches 3 and modeS 2.
    for (size_t i = 0; i < frames.size(); ++i) {
        std::string h;
        for (uint8_t b : frames[i].msg) std::snprintf(digits, sizeof digits, "%02X", b), h += digits;
        ASSERT_EQ(raw[i], "*" + h + ";");
        // Twelve digits hold the full 48-bit timestamp, leading zeros included.
        std::snprintf(digits, sizeof digits, "@%012llX", static_cast<unsigned long long>(frames[i].timestamp));
        ASSERT_EQ(rawTs[i], digits + h + ";");
        ASSERT_TRUE(parityPlausible(frames[i].msg)) << h;
        if (frames[i].type == '1') {
            ASSERT_EQ(h.size(), 4u);
            ++modeAC;
            continue;
        }
        ASSERT_LT(modeS, hex.size());
        ASSERT_EQ(h, hex[modeS++]);
    }
    // Shows that the CSV holds no frames beyond those in the Beast file.
    EXPECT_EQ(modeS, hex.size());
    EXPECT_GT(modeAC, 0u);
}

TEST_F(SimProgram, DecodeToolFindsTheSimulatedFleet) {
    if (!fileExists(binPath("skyvane-decode"))) GTEST_SKIP() << "skyvane-decode not built";
    TempDir dir;
    auto args = simArgs(dir.file("sky.csv"), "csv", 4);
    args.insert(args.end(), {"--truth", dir.file("truth.json"), "--bit-errors", "0.05"});
    ASSERT_EQ(run(args).status, 0);
    const auto decoded = run({binPath("skyvane-decode"), dir.file("sky.csv")}, 60s);
    ASSERT_EQ(decoded.status, 0) << decoded.err;

    std::map<std::string, Json> truth;
    for (const auto& line : readLines(dir.file("truth.json"))) {
        Json j = parseJson(line);
        ASSERT_TRUE(j) << line;
        // std::move is only a cast here; the key is read from j before the assignment takes the
        // object over.
        truth[jsonString(j, "hex")] = std::move(j);
    }
    // The map is keyed by address, so 60 entries also show that no two aircraft share one.
    ASSERT_EQ(truth.size(), 60u);
    std::set<std::string> heard;
    size_t lines = 0, repaired = 0, altitudes = 0, speeds = 0;
    // The same simulation in-process gives the truth behind every line.
    sim::SimConfig cfg;
    // These values must match simArgs and the --bit-errors option above. Any difference changes
    // the sequence of frames, and the comparison with "raw" fails. No duration is needed, as the
    // loop ends with the decoder's output.
    cfg.aircraft = 60;
    cfg.seed = 4;
    cfg.start_ms = 1700000000000;
    cfg.lat = 47.5;
    cfg.lon = 8.5;
    cfg.bit_error_fraction = 0.05;
    sim::Simulator twin(cfg);
    sim::SimFrame frame;
    std::istringstream in(decoded.out);
    for (std::string line; std::getline(in, line);) {
        ++lines;
        Json j = parseJson(line);
        ASSERT_TRUE(j) << line;
        do twin.next(frame);
        while (frame.len == 2);  // Mode A/C replies are not part of a CSV recording
        std::string hexOfFrame;
        char digits[4];
        for (int i = 0; i < frame.len; ++i) std::snprintf(digits, sizeof digits, "%02X", frame.data[i]), hexOfFrame += digits;
        // Proves that twin and decoder are at the same frame before the twin's truth is used to
        // judge the line.
        ASSERT_EQ(jsonString(j, "raw"), hexOfFrame);
        if (json_integer_value(json_object_get(j.get(), "result")) != 0) continue;
        const sim::AircraftTruth truthNow = twin.truth(frame.aircraft, frame.sim_us);
        if (json_t* alt = json_object_get(j.get(), "alt_baro")) {
            // Altitudes are commonly sent in 25 ft steps, so rounding alone can cost up to 12.5
            // ft.
            EXPECT_NEAR(json_integer_value(alt), truthNow.alt_baro, 13) << line;
            ++altitudes;
        }
        if (json_t* gs = json_object_get(j.get(), "gs_selected"); gs && frame.kind == sim::MsgKind::Velocity) {
            EXPECT_NEAR(json_number_value(gs), truthNow.gs, 1.0) << line;
            ++speeds;
        }
        repaired += json_integer_value(json_object_get(j.get(), "correctedbits")) == 1;
        const std::string addr = jsonString(j, "addr");
        auto it = truth.find(addr);
        if (it == truth.end()) continue;  // Mode A/C codes
        heard.insert(addr);
        const Json& t = it->second;
        if (json_object_get(j.get(), "callsign")) {
            EXPECT_EQ(trimmed(jsonString(j, "callsign")), jsonString(t, "callsign"));
        }
        if (json_object_get(j.get(), "squawk")) {
            const json_t* sq = json_object_get(j.get(), "squawk");
            const std::string s = json_is_string(sq) ? json_string_value(sq) : std::to_string(json_integer_value(sq));
            EXPECT_EQ(s, jsonString(t, "squawk")) << line;
        }
    }
    // The decoder must answer every recorded frame with one line, including those it could not
    // decode.
    EXPECT_EQ(lines, readLines(dir.file("sky.csv")).size());
    EXPECT_GT(repaired, 0u);
    EXPECT_GT(altitudes, 1000u);
    EXPECT_GT(speeds, 1000u);
    for (const auto& [addr, t] : truth) {
        if (jsonString(t, "kind") == "modeac") continue;
        EXPECT_TRUE(heard.count(addr)) << addr << " " << jsonString(t, "kind");
    }
}

// The receive buffer is set before connecting because the TCP window is agreed during the
// handshake. With so little room, a client that does not read soon blocks the sender. Returns -1
// on failure; otherwise the caller closes the socket.
int connectSmallBuffer(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The program prints its port as the first line of its output. Waiting for the newline avoids
// parsing half a number, such as 54 out of 54321. Returns -1 if no full line comes within 5 s.
int portFrom(Process& p) {
    int port = -1;
    waitFor([&] { return p.out().find('\n') != std::string::npos; }, 5s);
    const std::string out = p.out();
    if (out.find('\n') != std::string::npos) port = std::stoi(out.substr(0, out.find('\n')));
    return port;
}

TEST_F(SimProgram, ServesBeastToEveryClientWhileOneStalls) {
    SKYVANE_SKIP_UNDER_EMULATION("the rate this checks is the real processor's");
    TempDir dir;
    Process p({sim(), "--port", "0", "--aircraft", "500", "--rate", "150000", "--truth", dir.file("truth.json"),
               "--beast-position", "--lat", "-33.9461", "--lon", "151.1772"});
    const int port = portFrom(p);
    ASSERT_GT(port, 0) << p.err();

    const int stalled = connectSmallBuffer(port);  // never reads
    ASSERT_GE(stalled, 0);
    ::send(stalled, "\x1a" "1C\x1a" "1d", 6, MSG_NOSIGNAL);  // Beast settings are read and ignored
    const int fd = connectLoopback(port);
    ASSERT_GE(fd, 0);
    // A 0.2 s receive timeout lets the loop below look at the clock even when nothing arrives.
    timeval tv{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string buf;
    std::vector<BeastFrame> frames;
    int bad = 0;
    std::set<uint64_t> mlat;
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < until) {
        char chunk[65536];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n > 0) buf.append(chunk, static_cast<size_t>(n));
        parseBeast(buf, frames, bad);
    }
    EXPECT_EQ(bad, 0);
    // First the receiver position, as a local decoder reports it.
    ASSERT_FALSE(frames.empty());
    ASSERT_EQ(frames[0].type, '5');
    ASSERT_EQ(frames[0].msg.size(), 21u);
    float latLon[2];
    // Latitude is in payload bytes 4 to 7 and longitude in 8 to 11, both as 32-bit floats.
    std::memcpy(latLon, frames[0].msg.data() + 4, 8);  // little-endian, as on this machine
    EXPECT_FLOAT_EQ(latLon[0], -33.9461f);
    EXPECT_FLOAT_EQ(latLon[1], 151.1772f);
    // The report is not a Mode S message, so it has to go before the parity check runs over the
    // rest.
    frames.erase(frames.begin());
    // About 450,000 frames in 3 s; the stalled client must not have held them back.
    EXPECT_GT(frames.size(), 300000u);
    size_t badParity = 0, mlatFrames = 0;
    for (const auto& f : frames) {
        badParity += !parityPlausible(f.msg);
        mlatFrames += f.timestamp == 0xFF004D4C4154ULL;
    }
    EXPECT_EQ(badParity, 0u);
    EXPECT_GT(mlatFrames, 0u);

    p.signal(SIGTERM);
    // The closing statistics and the truth file are read only after the process has ended.
    const auto status = p.wait(5s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << p.err();
    const std::string err = p.err();
    const size_t at = err.find(" bytes skipped for slow clients");
    ASSERT_NE(at, std::string::npos) << err;
    // `at` is the space after the number, so the search starts one before it and finds the space
    // in front. If there is none, npos + 1 wraps to 0 and the number starts the text.
    const size_t from = err.find_last_of(' ', at - 1) + 1;
    EXPECT_GT(std::stoull(err.substr(from, at - from)), 0u);  // the stalled client missed batches instead
    const auto truth = readLines(dir.file("truth.json"));
    EXPECT_EQ(truth.size(), 500u);
    for (const auto& line : truth) {
        Json j = parseJson(line);
        ASSERT_TRUE(j) << line;
        EXPECT_EQ(jsonString(j, "hex").size(), 6u);
        EXPECT_TRUE(json_is_number(json_object_get(j.get(), "lat")));
        EXPECT_TRUE(json_is_boolean(json_object_get(j.get(), "on_ground")));
    }
    ::close(fd);
    ::close(stalled);
}

TEST_F(SimProgram, RawServiceEndsAfterItsDuration) {
    Process p({sim(), "--port", "0", "--aircraft", "30", "--format", "raw", "--duration", "1.5", "--wait-client"});
    const int port = portFrom(p);
    ASSERT_GT(port, 0) << p.err();
    std::this_thread::sleep_for(300ms);  // the clock waits for the first client
    const int fd = connectLoopback(port);
    ASSERT_GE(fd, 0);
    std::string text;
    char chunk[4096];
    // Ends when the program closes the connection, so the test relies on --duration taking effect.
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) text.append(chunk, static_cast<size_t>(n));
    ::close(fd);
    const auto status = p.wait(5s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    std::istringstream in(text);
    size_t n = 0;
    for (std::string l; std::getline(in, l); ++n) {
        // A star and a semicolon around 4, 14 or 28 digits: Mode A/C, short and long Mode S.
        ASSERT_TRUE(l.size() == 6 || l.size() == 16 || l.size() == 30) << l;
        ASSERT_TRUE(l.front() == '*' && l.back() == ';' && upperHex(l.substr(1, l.size() - 2))) << l;
    }
    // 30 aircraft at their natural rates for 1.5 s, none of it lost before we joined.
    EXPECT_GT(n, 30u * 5);
    EXPECT_EQ(text.back(), '\n');
}

TEST_F(SimProgram, RejectsBadOptions) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // The 0.6 and 0.6 case has two values that are each within range and fail only as a sum. "csv"
    // is refused for the service's --format although --file-format takes it.
    const Case cases[] = {
        {{"--aircraft", "0"}, "bad value for --aircraft"},
        {{"--bit-errors", "1.5"}, "bad value for --bit-errors"},
        {{"--bit-errors", "0.6", "--noise", "0.6"}, "add up to more than 1"},
        {{"--format", "csv"}, "bad value for --format"},
        {{"--file-format", "xml"}, "bad value for --file-format"},
        {{"--port", "70000"}, "bad value for --port"},
        {{"stray"}, "unexpected argument"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{sim()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = run(argv, 5s);
        // Status 2 means a bad command line; a failure while running, such as the unwritable file
        // below, gives 1.
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    const auto help = run({sim(), "--help"}, 5s);
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("unix_time,\"HEX\""), std::string::npos);
    const auto unwritable = run({sim(), "--write", "/nonexistent/dir/x.csv", "--duration", "1"}, 5s);
    EXPECT_EQ(unwritable.status, 1);
    EXPECT_NE(unwritable.err.find("cannot write /nonexistent/dir/x.csv"), std::string::npos);
}

}  // namespace
