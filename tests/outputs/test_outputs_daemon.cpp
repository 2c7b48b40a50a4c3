// The local outputs of the real daemon fed by the simulated fleet: a KXLN client decodes
// the sentences (Base64, XOR) and a loopback UDP socket takes the CAT021 datagrams; both
// must say what the feed-server stand-in received. tshark, where installed, decodes the
// datagrams independently. Every host is 127.0.0.1 on ports picked here.
#include <gtest/gtest.h>
#include <glib.h>
#include <google/protobuf/text_format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>

#include "link/skyvane.pb.h"
#include "test_support.h"

using testsupport::binPath;
using testsupport::fileExists;
using testsupport::freePort;
using testsupport::Process;
using testsupport::TempDir;

namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef";
// The daemon gets this as its xorkey and descramble undoes the scrambling with it, so both sides
// must keep using this one constant.
const std::string kXorKey = "5550123987";
using Bytes = std::vector<uint8_t>;

std::vector<FlightData> uploadedInOrder(const std::string& serverOut) {
    std::vector<FlightData> out;
    std::istringstream in(serverOut);
    std::string line;
    const std::string marker = "type=4 FlightPacket ";
    while (std::getline(in, line)) {
        const auto at = line.find(marker);
        if (at == std::string::npos) continue;
        FlightPacket p;
        if (google::protobuf::TextFormat::ParseFromString(line.substr(at + marker.size()), &p))
            for (const FlightData& fd : p.fdata()) out.push_back(fd);
    }
    return out;
}

// Takes one message without its closing ~*, because the key restarts at its first character for
// each message. The key has ten characters, so byte 10 is again XORed with the first one.
std::string descramble(const std::string& b64) {
    gsize len = 0;
    guchar* d = g_base64_decode(b64.c_str(), &len);
    // The length is passed explicitly because XOR gives a zero byte wherever text and key agree,
    // and a C string would end there.
    std::string out(reinterpret_cast<char*>(d), len);
    g_free(d);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ kXorKey[i % kXorKey.size()]);
    return out;
}

// Keeps empty fields so that field numbers stay fixed: "a,,b" gives three fields, and an empty
// string gives one empty field.
std::vector<std::string> splitFields(const std::string& s) {
    std::vector<std::string> f;
    size_t at = 0;
    for (size_t c; (c = s.find(',', at)) != std::string::npos; at = c + 1) f.push_back(s.substr(at, c - at));
    f.push_back(s.substr(at));
    return f;
}

// Drops trailing spaces and zero bytes, so that padding does not count when callsigns are
// compared.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == 0)) s.pop_back();
    return s;
}

// A capture file of UDP datagrams to 127.0.0.1:port (raw IPv4 link type).
void writePcap(const std::string& path, const std::vector<Bytes>& datagrams, int port) {
    std::ofstream f(path, std::ios::binary);
    // Numbers go out in the machine's own byte order; a pcap reader learns that order from the
    // magic number written first.
    auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    // The global header: magic, format version 2.4, two zero fields, the largest capture length,
    // and the raw IPv4 link type, which is why packets below start at the IP header with no
    // Ethernet part.
    u32(0xa1b2c3d4);
    u16(2);
    u16(4);
    u32(0);
    u32(0);
    u32(65535);
    u32(228);
    uint32_t sec = 1700000000;
    for (const Bytes& d : datagrams) {
        // 20 bytes of IPv4 header plus 8 of UDP come before the payload. Bytes not set below stay
        // zero, among them the UDP checksum, where zero means that none was computed.
        Bytes pkt(28 + d.size());
        const size_t total = pkt.size();
        pkt[0] = 0x45;
        // Network order, high byte first: a total of 300 is stored as 1, 44.
        pkt[2] = static_cast<uint8_t>(total >> 8);
        pkt[3] = static_cast<uint8_t>(total);
        pkt[8] = 64;
        pkt[9] = 17;
        // The source address starts at byte 12 and the destination at byte 16; setting the first
        // and fourth byte of each gives 127.0.0.1.
        for (int i : {12, 16}) pkt[i] = 127, pkt[i + 3] = 1;
        // The IPv4 header checksum is the inverted one's complement sum of the ten 16-bit words.
        // It must run after the other header bytes are set and while bytes 10 and 11 are still
        // zero. Carries are folded back in: 0x1A2B3 becomes 0xA2B4.
        uint32_t sum = 0;
        for (int i = 0; i < 20; i += 2) sum += static_cast<uint32_t>(pkt[i] << 8 | pkt[i + 1]);
        while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
        pkt[10] = static_cast<uint8_t>(~sum >> 8);
        pkt[11] = static_cast<uint8_t>(~sum);
        pkt[20] = 0x9C, pkt[21] = 0x40;  // source port 40000
        pkt[22] = static_cast<uint8_t>(port >> 8), pkt[23] = static_cast<uint8_t>(port);
        // The UDP length counts its own 8 header bytes as well as the payload.
        pkt[24] = static_cast<uint8_t>((8 + d.size()) >> 8), pkt[25] = static_cast<uint8_t>(8 + d.size());
        std::copy(d.begin(), d.end(), pkt.begin() + 28);
        // Each packet's record header holds seconds, microseconds, captured length and original
        // length. The two lengths are equal because nothing is cut off.
        u32(sec++);
        u32(0);
        u32(static_cast<uint32_t>(total));
        u32(static_cast<uint32_t>(total));
        f.write(reinterpret_cast<const char*>(pkt.data()), static_cast<std::streamsize>(total));
    }
}

// What tshark printed for one record. The starting values mean "not printed": a NAN latitude
// excludes the record from matching, and INT32_MIN is used for the level because zero and negative
// levels are possible.
struct DecodedRecord {
    int sac = -1, sic = -1;
    int addr = -1;
    double lat = NAN, lon = NAN;
    int fl = INT32_MIN;
    std::string callsign;
    bool hasCallsign = false;
};

class OutputsEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"skyvane", "skyvane-feedserver", "skyvane-sim"})
            if (!fileExists(binPath(tool))) GTEST_SKIP() << tool << " is not built";
    }
    void TearDown() override {
        // This also runs when the test skipped or stopped before opening the socket, in which case
        // udp is still -1.
        if (udp >= 0) close(udp);
    }

    // Members are destroyed in reverse order, so the daemon, simulator and server objects go
    // before the folder that holds the daemon's configuration.
    TempDir dir;
    int udp = -1;
    std::unique_ptr<Process> server, sim, daemon;
};

// Starts the server, the simulator and the UDP receiver before the daemon that uses them, records
// both outputs until the traffic ends, stops the daemon, and only then compares everything with
// the uploads the server printed.
TEST_F(OutputsEndToEnd, KxlnSentencesAndCat021DatagramsSayWhatWasUploaded) {
    const int serverPort = freePort(), kxlnPort = freePort(), asterixPort = freePort();
    server = std::make_unique<Process>(
        std::vector<std::string>{binPath("skyvane-feedserver"), "--port", std::to_string(serverPort)});
    ASSERT_TRUE(testsupport::waitFor([&] { return server->out().find("listening 127.0.0.1:") != std::string::npos; },
                                     std::chrono::seconds(8)));
    sim = std::make_unique<Process>(std::vector<std::string>{
        binPath("skyvane-sim"), "--port", "0", "--aircraft", "12", "--seed", "11", "--lat", "52.5", "--lon", "13.4",
        "--radius", "120", "--duration", "15", "--wait-client", "--no-modeac"});
    // Waiting for the newline ensures the whole port number has arrived; without it, stoi could
    // read just the first digits.
    ASSERT_TRUE(testsupport::waitFor([&] { return sim->out().find('\n') != std::string::npos; },
                                     std::chrono::seconds(5)));
    const int sourcePort = std::stoi(sim->out());

    udp = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(asterixPort));
    // Bound before the daemon starts, so its first datagrams queue in the socket instead of being
    // lost.
    ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

    testsupport::StationConfig station;
    station.folder = dir.path();
    station.key = kKey;
    station.debugLevel = 1;
    station.serverPort = serverPort;
    station.sourcePort = sourcePort;
    testsupport::StationIni config(station);
    config.set("client", "kxln_port", kxlnPort).set("client", "xorkey", kXorKey).eraseSections({"web"});
    config.set("asterix", "enabled", "1").set("asterix", "port", asterixPort);
    // The sac and sic values given here are the ones expected in every record tshark decodes.
    config.set("asterix", "specs_folder", SKYVANE_TEST_SPECS_DIR).set("asterix", "sac", "12").set("asterix", "sic", "34");
    const std::string ini = dir.file("skyvane.ini");
    testsupport::writeFile(ini, config.text());
    daemon = std::make_unique<Process>(std::vector<std::string>{binPath("skyvane"), "--config", ini});
    testsupport::SocketReader kxlnReader(kxlnPort, std::chrono::seconds(8));
    ASSERT_TRUE(kxlnReader.ok()) << daemon->err();

    // Both outputs until the traffic ends, then one more selector pass.
    std::vector<Bytes> datagrams;
    // Reads datagrams for the given time. The 100 ms poll limit brings the loop back to its
    // deadline when nothing arrives, and a timeout or poll error just leads to another try.
    auto collect = [&](std::chrono::milliseconds forAtLeast) {
        const auto until = std::chrono::steady_clock::now() + forAtLeast;
        while (std::chrono::steady_clock::now() < until) {
            struct pollfd p = {udp, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            // Larger than any UDP payload over IPv4, so no datagram is cut short.
            char buf[65536];
            ssize_t n = recv(udp, buf, sizeof buf, 0);
            // One recv returns one datagram, so each entry keeps its boundaries; the length check
            // and the record count below depend on that.
            if (n > 0) datagrams.emplace_back(buf, buf + n);
        }
    };
    while (sim->running()) collect(std::chrono::milliseconds(500));
    collect(std::chrono::seconds(4));
    // The daemon is stopped and waited for before its output is read, since the exit messages
    // checked below appear only at shutdown.
    daemon->signal(SIGTERM);
    ASSERT_TRUE(daemon->wait(std::chrono::seconds(8)).has_value());
    const std::string stream = kxlnReader.data();
    if ((daemon->out() + daemon->err()).find("Could not get any type of serial") != std::string::npos)
        GTEST_SKIP() << "this machine has neither a CPU serial nor a MAC address";
    EXPECT_NE(daemon->err().find("ASTERIX CAT 021 Version Loaded: 2.4\n"), std::string::npos) << daemon->err();
    EXPECT_NE(daemon->out().find("Exited WaitNewKXLN Successfull!\n"), std::string::npos);
    EXPECT_NE(daemon->out().find("Exited SendDataKXLN Successfull!\n"), std::string::npos);

    const std::vector<FlightData> uploaded = uploadedInOrder(server->out());
    ASSERT_FALSE(uploaded.empty()) << server->out().substr(0, 2000);
    // The upload item of the same pass: same address, same position to the last digit.
    // The upload items of the same pass: same address, same position (a position can
    // repeat over a few passes, so every candidate is looked at).
    auto samePass = [&](int addr, double lat, double lon, double tolerance) {
        // The pointers refer to elements of uploaded, which is const and outlives them. The flight
        // level check later finds its place in the list by comparing these addresses.
        std::vector<const FlightData*> out;
        for (const FlightData& fd : uploaded)
            if (fd.addr() == addr && fd.has_latitude() && std::fabs(fd.latitude() - lat) <= tolerance &&
                std::fabs(fd.longitude() - lon) <= tolerance)
                out.push_back(&fd);
        return out;
    };

    // ---- KXLN ----
    ASSERT_EQ(stream.find("~*"), stream.find('~')) << "messages end with ~*";
    // Neither character of ~* belongs to the Base64 alphabet, so the mark cannot occur inside a
    // message and a plain search splits the stream.
    std::vector<std::string> messages;
    size_t at = 0;
    for (size_t end; (end = stream.find("~*", at)) != std::string::npos; at = end + 2)
        messages.push_back(descramble(stream.substr(at, end - at)));
    // A message cut off in the middle would leave a tail after the last mark and fail here.
    EXPECT_EQ(at, stream.size()) << "nothing after the last ~*";
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0], "$VER,20231120150000");
    int kxlnMatched = 0;
    for (size_t i = 1; i < messages.size(); ++i) {
        const auto f = splitFields(messages[i]);
        // Stops the test on a wrong count, because the fixed field numbers used below would
        // otherwise run past the end.
        ASSERT_EQ(f.size(), 17u) << messages[i];
        ASSERT_EQ(f[0], "$PTA");
        EXPECT_EQ(f[2].size(), 14u);
        // Without a latitude there is no position by which to find the upload item, so the
        // sentence is not compared.
        if (f[9].empty()) continue;
        const int addr = static_cast<int>(std::stoul(f[1], nullptr, 16));
        // Counts the digits after the point: "52.5000000000000" has 16 characters with the point
        // at index 2, and 16 - 2 - 1 = 13.
        EXPECT_EQ(f[9].size() - f[9].find('.') - 1, 13u);
        // Every sentence field against the upload item of its pass.
        auto agrees = [&](const FlightData& fd) {
            // The squawk's digits are its hex digits, so the value 0x1200 must read "1200".
            char sq[8];
            std::snprintf(sq, sizeof sq, "%04x", static_cast<unsigned>(fd.squawk()));
            // A value absent from the upload must be an empty field. Speed and heading are cut
            // down to whole tens, not rounded: 457 gives 45 * 10 = 450, and 359 gives 350.
            return trimmed(f[3]) == trimmed(fd.has_callsign() ? fd.callsign() : "") &&
                   f[4] == (fd.has_altitude() ? std::to_string(fd.altitude()) : "") &&
                   f[5] == (fd.has_gnd_speed_full() ? std::to_string(static_cast<int>(fd.gnd_speed_full() / 10) * 10)
                                                    : "") &&
                   f[6] == (fd.has_heading_full() ? std::to_string(static_cast<int>(fd.heading_full() / 10) * 10)
                                                  : "") &&
                   f[12] == (fd.has_squawk() ? sq : "") &&
                   f[14] == (fd.has_airborne() ? (fd.airborne() ? "1" : "0") : "");
        };
        // Rounding to 13 decimals shifts a coordinate by at most 5e-14, so this tolerance accepts
        // only the uploaded position itself.
        const auto candidates = samePass(addr, std::stod(f[9]), std::stod(f[10]), 1e-12);
        bool found = false;
        for (const FlightData* fd : candidates) found = found || agrees(*fd);
        std::string shown;
        for (const FlightData* fd : candidates) shown += fd->ShortDebugString() + "\n";
        EXPECT_TRUE(found) << messages[i] << "\n" << shown;
        kxlnMatched += found;
    }
    // Sentences without a position are skipped above, so a minimum of real matches keeps the test
    // from passing on almost nothing.
    EXPECT_GT(kxlnMatched, 10);

    // ---- CAT021, read by our own parser first ----
    ASSERT_FALSE(datagrams.empty());
    for (const Bytes& d : datagrams) {
        ASSERT_GE(d.size(), 4u);
        EXPECT_EQ(d[0], 21);
        // The length field is high byte first and includes the three header bytes, so 0x00 0x2A
        // means 42 bytes in all. Equality shows that the datagram holds exactly one data block.
        EXPECT_EQ(static_cast<size_t>(d[1] << 8 | d[2]), d.size());
    }

    // ---- and by tshark ----
    if (!fileExists("/usr/bin/tshark")) GTEST_SKIP() << "tshark is not installed";
    const std::string pcap = dir.file("cat021.pcap");
    writePcap(pcap, datagrams, asterixPort);
    // The port is picked at run time, so tshark must be told to decode it as ASTERIX. HOME points
    // to the temporary folder to keep a user's own tshark settings out of the result.
    const auto r = testsupport::run({"/usr/bin/tshark", "-r", pcap, "-V", "-d", "udp.port==" + std::to_string(asterixPort) + ",asterix"},
                                    std::chrono::seconds(60), "", {{"HOME", dir.path()}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("Malformed"), std::string::npos) << r.out.substr(0, 4000);
    EXPECT_EQ(r.out.find("Expert Info (Error"), std::string::npos);

    std::vector<DecodedRecord> recs;
    std::istringstream in(r.out);
    std::string line;
    // Three ways a value ends a line or appears in it: a plain number after a colon, a 0x number,
    // and a code in closing parentheses, where "(12)" gives 12.
    const std::regex num(":\\s*(-?[0-9.]+)\\s*$"), hex("0x([0-9a-fA-F]+)"), paren("\\(([0-9]+)\\)\\s*$");
    std::smatch m;
    while (std::getline(in, line)) {
        // A heading line opens a new record, and the item lines after it fill that record until
        // the next heading. Anything before the first heading is ignored.
        if (line.find("ASTERIX packet, Category 021") != std::string::npos) {
            recs.emplace_back();
            continue;
        }
        if (recs.empty()) continue;
        DecodedRecord& rec = recs.back();
        if (line.find("SAC, System Area Code") != std::string::npos && std::regex_search(line, m, paren))
            rec.sac = std::stoi(m[1]);
        else if (line.find("SIC, System Identification Code") != std::string::npos && std::regex_search(line, m, paren))
            rec.sic = std::stoi(m[1]);
        else if (line.find("Target Address:") != std::string::npos && std::regex_search(line, m, hex))
            rec.addr = static_cast<int>(std::stoul(m[1], nullptr, 16));
        else if (line.find("LAT, Latitude") != std::string::npos && std::regex_search(line, m, num))
            rec.lat = std::stod(m[1]);
        else if (line.find("LON, Longitude") != std::string::npos && std::regex_search(line, m, num))
            rec.lon = std::stod(m[1]);
        else if (line.find("Flight Level, [FL]") != std::string::npos && std::regex_search(line, m, num))
            rec.fl = static_cast<int>(std::lround(std::stod(m[1])));
        else if (line.find("Target Identification:") != std::string::npos) {
            rec.hasCallsign = true;
            rec.callsign = trimmed(line.substr(line.find(':') + 2));
        }
    }
    ASSERT_EQ(recs.size(), datagrams.size()) << "every datagram is one CAT021 record";
    int catMatched = 0;
    for (const DecodedRecord& rec : recs) {
        EXPECT_EQ(rec.sac, 12);
        EXPECT_EQ(rec.sic, 34);
        if (std::isnan(rec.lat) || rec.addr < 0) continue;
        // One LSB of 180/2^30 degrees, and the digits tshark prints.
        auto agrees = [&](const FlightData* fd) {
            // A callsign in the record must match the upload, but a record without one is not
            // rejected for that.
            if (rec.hasCallsign && (!fd->has_callsign() || rec.callsign != trimmed(fd->callsign()))) return false;
            if (rec.fl == INT32_MIN) return true;
            // The flight level of the pass: the altitude uploaded last for this aircraft
            // (an unchanged altitude is not resent).
            int alt = INT32_MIN;
            // Walks the uploads up to and including the candidate, keeping this aircraft's latest
            // altitude. The altitude is read before the break, so the candidate's own value
            // counts. If 37000 came earlier and the candidate has none, the level is 370.
            for (const FlightData& u : uploaded) {
                if (u.addr() == rec.addr && u.has_altitude()) alt = u.altitude();
                if (&u == fd) break;
            }
            return alt != INT32_MIN && rec.fl == alt / 100;
        };
        bool found = false;
        // One step of 180/2^30 degrees is about 1.68e-7, so 2e-7 allows for one step and a little
        // print rounding.
        for (const FlightData* fd : samePass(rec.addr, rec.lat, rec.lon, 2e-7)) found = found || agrees(fd);
        EXPECT_TRUE(found) << std::hex << rec.addr << std::dec << " " << rec.lat << " " << rec.lon << " FL " << rec.fl
                           << " " << rec.callsign;
        catMatched += found;
    }
    EXPECT_GT(catMatched, 10);
}

// The address the process pid listens on for port, as /proc shows it for that process's
// network ("00000000" every address, "0100007F" loopback); "" when it does not listen.
std::string listeningAddress(pid_t pid, int port) {
    // If the file cannot be opened, for instance because the process has gone, the loop reads
    // nothing and the result is "".
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/tcp");
    char want[8];
    // The table shows ports as four upper-case hex digits, so 8080 is searched for as ":1F90".
    snprintf(want, sizeof want, ":%04X", port);
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        std::string slot, local, remote, state;
        f >> slot >> local >> remote >> state;
        // State 0A is a listening socket. The local column is address, colon and port, so its last
        // five characters are the port part and the rest is the address.
        if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == want)
            return local.substr(0, local.size() - 5);
    }
    return "";
}

// The KXLN channel listens on every address unless kxln_closed keeps it to this machine;
// dump_closed, which closes the decoder's services, leaves it alone. Where the test may
// make a network namespace, the daemon runs in one of its own, so "every address" is
// only that namespace's loopback.
TEST(KxlnListeningAddress, FollowsKxlnClosedAndNotDumpClosed) {
    if (!fileExists(binPath("skyvane"))) GTEST_SKIP() << "skyvane is not built";
    // Tries the command once, because creating a network namespace needs rights the test may not
    // have.
    const bool ownNetwork = testsupport::run({"/usr/bin/unshare", "--net", "/bin/true"}).status == 0;
    // Both dump_closed values are run with kxln_closed missing and with it true, so an effect of
    // the wrong setting on the KXLN address would show.
    struct Case {
        const char* dumpClosed;
        const char* kxlnClosed;  // null: not in the file
        const char* address;
        bool decoderServicesClosed;
    } cases[] = {
        {"true", nullptr, "00000000", true},
        {"false", nullptr, "00000000", false},
        {"true", "true", "0100007F", true},
        {"false", "true", "0100007F", false},
        {"true", "false", "00000000", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("dump_closed=") + c.dumpClosed + " kxln_closed=" + (c.kxlnClosed ? c.kxlnClosed : "-"));
        TempDir dir;
        testsupport::StationConfig station;
        station.folder = dir.path();
        station.key = kKey;
        testsupport::StationIni config(station);
        const int kxlnPort = freePort(), rawOut = freePort();
        config.set("client", "kxln_port", kxlnPort).set("client", "dump_closed", c.dumpClosed);
        // The raw output port stands for the decoder's services: its address must follow
        // dump_closed while the KXLN address does not.
        config.set("network", "raw_output_port", rawOut).eraseSections({"web"});
        if (c.kxlnClosed)
            config.set("client", "kxln_closed", c.kxlnClosed);
        else
            config.erase("client", {"kxln_closed"});
        const std::string ini = dir.file("skyvane.ini");
        testsupport::writeFile(ini, config.text());
        std::vector<std::string> argv{binPath("skyvane"), "--config", ini};
        // unshare replaces itself with the daemon without forking, so daemon.pid() still names the
        // process whose /proc entry is read below.
        if (ownNetwork) argv.insert(argv.begin(), {"/usr/bin/unshare", "--net"});
        Process daemon(argv);
        ASSERT_TRUE(testsupport::waitFor([&] { return !listeningAddress(daemon.pid(), kxlnPort).empty(); },
                                         std::chrono::seconds(8)))
            << daemon.err();
        EXPECT_EQ(listeningAddress(daemon.pid(), kxlnPort), c.address);
        // Waited for separately, since one port listening does not mean that the other already is.
        ASSERT_TRUE(testsupport::waitFor([&] { return !listeningAddress(daemon.pid(), rawOut).empty(); },
                                         std::chrono::seconds(8)));
        EXPECT_EQ(listeningAddress(daemon.pid(), rawOut), c.decoderServicesClosed ? "0100007F" : "00000000");
        daemon.signal(SIGTERM);
        // A wait that times out gives an empty result, which is not equal to 0 and so fails too.
        EXPECT_EQ(daemon.wait(std::chrono::seconds(8)), 0) << daemon.err();
    }
}

}  // namespace
