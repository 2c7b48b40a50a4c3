// The feed end to end with the real daemon: a Beast source on loopback (the recorded
// flight through skyvane-replay, or the simulated fleet through skyvane-sim), the daemon
// in network Beast mode, and the feed-server stand-in reading the FlightPackets.
// Every host is 127.0.0.1 on ports picked here; every file lives in the test's folder.
#include <gtest/gtest.h>
#include <google/protobuf/text_format.h>
#include <signal.h>

#include <cmath>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include "link/skyvane.pb.h"
#include "test_support.h"

using testsupport::binPath;
using testsupport::fileExists;
using testsupport::freePort;
using testsupport::Process;
using testsupport::TempDir;

namespace {

// Starts the daemon between a source of Beast traffic and a server that prints what it receives,
// then judges the feed from that printed text. The fixture holds the processes and the server's
// port. The server comes first because startDaemon writes its port into the config, and the source
// comes next because the daemon needs its port too. receivedPackets turns the server's output back
// into FlightPackets, which one test checks against a known flight and the other against the
// simulator's truth file.
const std::string kKey = "0123456789abcdef0123456789abcdef";

// Only the server and source ports come from the caller. The other ports are drawn from
// freePort(), one per call of p(), so a run depends on no fixed port. The stream prints six
// significant digits, so 52.0 goes in as 52 and 13.4 as 13.4.
std::string stationConfig(const TempDir& dir, int serverPort, int sourcePort, double lat, double lon) {
    auto p = [] { return std::to_string(freePort()); };
    std::ostringstream o;
    o << "[client]\nkey=" << kKey << "\ndebug_level=1\nnetwork_mode=true\n"
      << "pid=" << dir.file("skyvane.pid") << "\njson_dir=" << dir.path() << "/\ndump_closed=true\n"
      << "kxln_closed=true\nkxln_port=" << p() << "\nlat=" << lat << "\nlon=" << lon << "\n"
      << "[server]\na_host=127.0.0.1\na_port=" << serverPort << "\n"
      << "[network]\nexternal_host=127.0.0.1\nexternal_port=" << sourcePort << "\nmode=beast\n"
      << "beast_input_port=" << p() << "\nintern_port=" << p() << "\nbeast_output_port=" << p()
      << "\nraw_output_port=" << p() << "\nsbs_output_port=" << p() << "\n"
      << "[asterix]\nenabled=0\nhost=127.0.0.1\nport=" << p() << "\n"
      << "[mlat]\nautostart_mlat=0\nserver=127.0.0.1:" << p() << "\n"
      << "[dump978]\ndump978_enabled=0\nautostart_dump978=0\ndump978_port=" << p() << "\n"
      << "[acars]\nautostart_acars=0\nserver=127.0.0.1:" << p() << "\n"
      << "[rtl_power]\nrfsurvey_url=https://127.0.0.1:" << p() << "/upload_rtlpower.php\n"
      << "rfsurvey_file=" << dir.file("survey.csv") << "\n"
      << "[web]\nport=" << p() << "\n";
    return o.str();
}

// Every FlightPacket the stand-in printed, in arrival order.
std::vector<FlightPacket> receivedPackets(const std::string& serverOut) {
    std::vector<FlightPacket> out;
    std::istringstream in(serverOut);
    std::string line;
    const std::string marker = "type=4 FlightPacket ";
    while (std::getline(in, line)) {
        // The marker may stand anywhere in the line. What follows its 20 characters is the message
        // in protobuf text form.
        const auto at = line.find(marker);
        if (at == std::string::npos) continue;
        FlightPacket p;
        // A line that does not parse is dropped. While the server is still printing, a last line
        // cut off inside an open brace is skipped now and read whole on the next call.
        if (google::protobuf::TextFormat::ParseFromString(line.substr(at + marker.size()), &p)) out.push_back(p);
    }
    return out;
}

// Strips trailing spaces and zero bytes, so "EZY85MH " compares equal to "EZY85MH". The empty
// check must come before back(), which is undefined on an empty string.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == 0)) s.pop_back();
    return s;
}

class FeedEndToEnd : public ::testing::Test {
protected:
    // A skip raised in SetUp keeps the test body from running, so the tests need not check for
    // these two tools themselves.
    void SetUp() override {
        for (const char* tool : {"skyvane", "skyvane-feedserver"})
            if (!fileExists(binPath(tool))) GTEST_SKIP() << tool << " is not built";
    }
    // Must run before startDaemon, which copies serverPort into the config. It waits for the
    // listening line before the daemon is started.
    void startServer() {
        serverPort = freePort();
        server = std::make_unique<Process>(std::vector<std::string>{binPath("skyvane-feedserver"), "--port",
                                                                    std::to_string(serverPort)});
        ASSERT_TRUE(waitOut(*server, "listening 127.0.0.1:")) << server->err();
    }
    // Does not wait for the daemon to be ready. The tests wait for its effects instead: packets at
    // the server, or the end of the traffic.
    void startDaemon(int sourcePort, double lat, double lon) {
        ini = dir.file("skyvane.ini");
        testsupport::writeFile(ini, stationConfig(dir, serverPort, sourcePort, lat, lon));
        daemon = std::make_unique<Process>(std::vector<std::string>{binPath("skyvane"), "--config", ini});
    }
    // Searches everything printed so far, so text that came out before the call counts as well.
    static bool waitOut(Process& p, const std::string& s, int ms = 8000) {
        return testsupport::waitFor([&] { return p.out().find(s) != std::string::npos; },
                                    std::chrono::milliseconds(ms));
    }
    // A clean stop means exit status 0 and both farewell lines on stdout. These must match what
    // the daemon prints to the letter, "Successfull" included.
    void stopDaemon() {
        daemon->signal(SIGTERM);
        auto status = daemon->wait(std::chrono::seconds(8));
        // Must be fatal: an empty status means the 8 s ran out, and the next line dereferences it.
        ASSERT_TRUE(status.has_value()) << "the daemon did not stop";
        EXPECT_EQ(*status, 0) << daemon->err();
        EXPECT_NE(daemon->out().find("Exited prepareData Successfull!\n"), std::string::npos);
        EXPECT_NE(daemon->out().find("Exited sendData Successfull!\n"), std::string::npos);
    }
    // Called after a wait, when the daemon has had time to print the message. Both of its streams
    // are searched together.
    void skipWithoutSerial() {
        if ((daemon->out() + daemon->err()).find("Could not get any type of serial") != std::string::npos)
            GTEST_SKIP() << "this machine has neither a CPU serial nor a MAC address";
    }

    // Members are destroyed in reverse order, so the daemon goes first, then the source and the
    // server, and the folder with their files last.
    TempDir dir;
    std::string ini;
    int serverPort = 0;
    std::unique_ptr<Process> server, source, daemon;
};

TEST_F(FeedEndToEnd, RecordedFlightReachesTheFeedServer) {
    if (!fileExists(binPath("skyvane-replay"))) GTEST_SKIP() << "skyvane-replay is not built";
    if (!testsupport::dataAvailable("modes/sample_data_adsb.csv")) GTEST_SKIP() << "shared Mode S sample not present";
    startServer();
    const int sourcePort = freePort();
    source = std::make_unique<Process>(std::vector<std::string>{
        binPath("skyvane-replay"), "--file", testsupport::dataPath("modes/sample_data_adsb.csv"), "--format",
        "beast", "--port", std::to_string(sourcePort), "--speed", "10"});
    startDaemon(sourcePort, 52.0, 4.0);

    // Address, callsign, altitude and a position, all carried by FlightPackets.
    auto complete = [&] {
        // The flags are gathered over all packets, since the callsign may come in one packet and
        // the position in another. Each poll starts again from the first packet.
        bool cs = false, alt = false, pos = false;
        for (const FlightPacket& p : receivedPackets(server->out()))
            for (const FlightData& fd : p.fdata()) {
                if (fd.addr() != 0x406B90) continue;
                cs = cs || (fd.has_callsign() && trimmed(fd.callsign()) == "EZY85MH");
                alt = alt || (fd.has_altitude() && fd.altitude() > 0 && fd.altitude() < 45000);
                pos = pos || (fd.has_latitude() && fd.has_longitude());
            }
        return cs && alt && pos;
    };
    // The result is kept rather than asserted here, so the check for a missing serial can run
    // before a timeout is reported as a failure.
    const bool ok = testsupport::waitFor(complete, std::chrono::seconds(30));
    skipWithoutSerial();
    EXPECT_TRUE(ok) << server->out().substr(0, 4000) << "\n---\n" << daemon->err().substr(0, 4000);

    const auto packets = receivedPackets(server->out());
    // NAN means no earlier position, so the first one is not compared. Three seconds at ten times
    // the pace are 30 s of flight: at 250 m/s that is 7.5 km, about 0.07 degree of latitude.
    double lastLat = NAN, lastLon = NAN;
    for (const FlightPacket& p : packets) {
        EXPECT_LE(p.fdata_size(), 1) << "one flight, one FlightData per batch";
        for (const FlightData& fd : p.fdata()) {
            EXPECT_EQ(fd.addr(), 0x406B90);
            // A report without a position leaves lastLat and lastLon alone, so the next one is
            // compared with the last known position.
            if (!fd.has_latitude()) continue;
            if (!std::isnan(lastLat)) {
                // 3 s apart at ten times the recorded pace: within half a degree.
                EXPECT_LT(std::fabs(fd.latitude() - lastLat), 0.5);
                EXPECT_LT(std::fabs(fd.longitude() - lastLon), 0.5);
            }
            lastLat = fd.latitude();
            lastLon = fd.longitude();
        }
    }
    stopDaemon();
}

// The squawk is kept as hex digits, so "7700" becomes 0x7700, the form in which it is compared
// with FlightData.
struct Truth {
    std::string kind, callsign;
    unsigned squawk = 0;
    bool onGround = false;
    double lat = 0, lon = 0;
    int altitude = 0;
};

// The map is keyed by address, and a later line for the same address replaces the earlier one, so
// the last state in the file wins.
std::map<int, Truth> readTruth(const std::string& path) {
    std::map<int, Truth> out;
    auto str = [](const std::string& l, const std::string& k) {
        std::smatch m;
        return std::regex_search(l, m, std::regex("\"" + k + "\":\"([^\"]*)\"")) ? m[1].str() : std::string();
    };
    // Matches bare numbers only: "lat":-6.26 gives -6.26, while a missing key or a quoted value
    // gives NAN.
    auto num = [](const std::string& l, const std::string& k) {
        std::smatch m;
        return std::regex_search(l, m, std::regex("\"" + k + "\":(-?[0-9.]+)")) ? std::stod(m[1].str()) : NAN;
    };
    for (const std::string& l : testsupport::readLines(path)) {
        if (l.empty()) continue;
        Truth t;
        t.kind = str(l, "kind");
        t.callsign = str(l, "callsign");
        // Every line that is not empty needs a quoted squawk and hex, because stoul throws on the
        // empty string that str returns for a missing key.
        t.squawk = static_cast<unsigned>(std::stoul(str(l, "squawk"), nullptr, 16));
        t.onGround = l.find("\"on_ground\":true") != std::string::npos;
        t.lat = num(l, "lat");
        t.lon = num(l, "lon");
        t.altitude = static_cast<int>(num(l, "altitude"));
        out[static_cast<int>(std::stoul(str(l, "hex"), nullptr, 16))] = t;
    }
    return out;
}

TEST_F(FeedEndToEnd, SimulatedFleetMatchesTheTruth) {
    if (!fileExists(binPath("skyvane-sim"))) GTEST_SKIP() << "skyvane-sim is not built";
    startServer();
    const std::string truthPath = dir.file("truth.jsonl");
    source = std::make_unique<Process>(std::vector<std::string>{
        binPath("skyvane-sim"), "--port", "0", "--aircraft", "20", "--seed", "7", "--lat", "52.5", "--lon", "13.4",
        "--radius", "150", "--duration", "20", "--wait-client", "--no-modeac", "--truth", truthPath});
    // Waits for the whole first line. Without the newline, a port such as 40123 could be read
    // while only part of its digits had arrived.
    ASSERT_TRUE(testsupport::waitFor([&] { return source->out().find('\n') != std::string::npos; },
                                     std::chrono::seconds(5)));
    const int sourcePort = std::stoi(source->out());
    startDaemon(sourcePort, 52.5, 13.4);

    auto status = source->wait(std::chrono::seconds(40));
    skipWithoutSerial();
    ASSERT_TRUE(status.has_value()) << "the simulator did not finish";
    // The last selector pass and upload after the end of the traffic.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    stopDaemon();

    const auto truth = readTruth(truthPath);
    ASSERT_FALSE(truth.empty());
    std::map<int, FlightData> last;  // newest position report per address
    std::map<int, std::string> callsigns;
    std::map<int, unsigned> squawks;
    std::map<int, int> altitudes;
    for (const FlightPacket& p : receivedPackets(server->out()))
        for (const FlightData& fd : p.fdata()) {
            // Each field has its own map because the newest packet may lack it. A report without a
            // position must not replace one that has it.
            if (fd.has_latitude()) last[fd.addr()] = fd;
            if (fd.has_callsign()) callsigns[fd.addr()] = trimmed(fd.callsign());
            if (fd.has_squawk()) squawks[fd.addr()] = static_cast<unsigned>(fd.squawk());
            if (fd.has_altitude()) altitudes[fd.addr()] = fd.altitude();
        }
    int compared = 0;
    for (const auto& [addr, t] : truth) {
        if (t.kind != "adsb") continue;
        auto it = last.find(addr);
        // An aircraft without a reported position is passed over here. The count at the end limits
        // how many may be missing.
        if (it == last.end()) continue;
        ++compared;
        // The last report is at most one pass and one upload older than the truth.
        EXPECT_NEAR(it->second.latitude(), t.lat, 0.05) << std::hex << addr;
        // Longitude gets more room because its degrees are shorter here: at 52.5 degrees north,
        // 0.08 degree of longitude is about as long as 0.049 degree of latitude.
        EXPECT_NEAR(it->second.longitude(), t.lon, 0.08) << std::hex << addr;
        if (callsigns.count(addr) && !t.callsign.empty()) {
            EXPECT_EQ(callsigns[addr], t.callsign) << std::hex << addr;
        }
        if (squawks.count(addr)) {
            EXPECT_EQ(squawks[addr], t.squawk) << std::hex << addr;
        }
        if (altitudes.count(addr) && !t.onGround) {
            EXPECT_NEAR(altitudes[addr], t.altitude, 500) << std::hex << addr;
        }
    }
    int adsb = 0;
    for (const auto& [addr, t] : truth) adsb += t.kind == "adsb";
    // What the aggregator received, framed, per aircraft and minute of traffic.
    size_t bytes = 0;
    std::set<int> heard;
    for (const FlightPacket& p : receivedPackets(server->out())) {
        bytes += p.ByteSizeLong() + 5;
        for (const FlightData& fd : p.fdata()) heard.insert(fd.addr());
    }
    // Avoids dividing by zero. The figure is only recorded: 10000 bytes for 20 aircraft in a third
    // of a minute give 1500.
    if (!heard.empty()) {
        const double perMinute = static_cast<double>(bytes) / static_cast<double>(heard.size()) / (20.0 / 60.0);
        RecordProperty("bytes_per_aircraft_minute", std::to_string(static_cast<int>(perMinute)));
        std::printf("feed volume: %zu bytes for %zu aircraft in 20 s: %.0f bytes per aircraft per minute\n", bytes,
                    heard.size(), perMinute);
    }
    // Multiplying first keeps the integer division useful: 20 aircraft give 40 / 3 = 13, while 2 /
    // 3 alone would be 0.
    EXPECT_GE(compared, adsb * 2 / 3) << "most ADS-B aircraft reached the feed server with positions";
}

}  // namespace
