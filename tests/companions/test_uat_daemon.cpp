// The UAT intake end to end with the real daemon: it starts a stand-in UAT decoder,
// reads JSON lines from a local server playing the decoder's port, and the
// feed-server stand-in receives each report as one FlightData marked is_978. At
// SIGTERM the daemon stops the stand-in decoder. Every host is 127.0.0.1 on ports
// picked here; every file lives in the test's folder.
#include <gtest/gtest.h>
#include <google/protobuf/text_format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "link/skyvane.pb.h"
#include "test_support.h"

using testsupport::binPath;
using testsupport::fileExists;
using testsupport::freePort;
using testsupport::Process;
using testsupport::TempDir;
using namespace std::chrono_literals;

namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef";

std::vector<FlightData> receivedFlights(const std::string& serverOut) {
    std::vector<FlightData> out;
    std::istringstream in(serverOut);
    std::string line;
    const std::string marker = "type=4 FlightPacket ";
    while (std::getline(in, line)) {
        const auto at = line.find(marker);
        if (at == std::string::npos) continue;
        FlightPacket p;
        // The output is read while the server is still writing, so the last line may be
        // incomplete. A line that does not parse is skipped, and a later poll reads it again.
        if (!google::protobuf::TextFormat::ParseFromString(line.substr(at + marker.size()), &p)) continue;
        for (const FlightData& fd : p.fdata()) out.push_back(fd);
    }
    return out;
}

// send may take fewer bytes than offered, so the loop goes on from the offset reached.
// MSG_NOSIGNAL turns a connection closed by the daemon into a false result instead of a SIGPIPE
// that would end the test program.
bool sendAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

class UatEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"skyvane", "skyvane-feedserver"})
            if (!fileExists(binPath(tool))) GTEST_SKIP() << tool << " is not built";
    }
    void TearDown() override {
        if (listenFd >= 0) close(listenFd);
    }
    int listenUat() {
        listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int port = freePort();
        sa.sin_port = htons(static_cast<uint16_t>(port));
        EXPECT_EQ(bind(listenFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        listen(listenFd, 2);
        timeval tv{20, 0};
        setsockopt(listenFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return port;
    }
    std::string standIn() {
        const std::string path = dir.file("uat-decoder.sh");
        // The trap comes first: a stop may follow as soon as "args" is there.
        testsupport::writeFile(path, "#!/bin/sh\ntrap 'echo term > " + dir.file("term") + "; exit 0' TERM\n" +
                                         "for a in \"$@\"; do echo \"$a\"; done > " + dir.file("args.tmp") +
                                         "\nmv " + dir.file("args.tmp") + " " + dir.file("args") +
                                         "\nwhile true; do sleep 0.05; done\n");
        chmod(path.c_str(), 0755);
        return path;
    }
    std::string config(int serverPort, int uatPort, int enabled = 1) {
        testsupport::StationConfig station;
        station.folder = dir.path();
        station.key = kKey;
        station.debugLevel = 1;
        station.serverPort = serverPort;
        testsupport::StationIni ini(station);
        ini.eraseSections({"web"}).set("dump978", "dump978_cmd", standIn()).set("dump978", "dump978_enabled", enabled);
        ini.set("dump978", "autostart_dump978", "1").set("dump978", "dump978_soapy_params", "--sdr driver=stand-in");
        ini.set("dump978", "dump978_port", uatPort);
        return ini.text();
    }
    static bool waitOut(Process& p, const std::string& s, std::chrono::milliseconds ms = 10s) {
        return testsupport::waitFor([&] { return p.out().find(s) != std::string::npos; }, ms);
    }
    std::string status() { return testsupport::tryReadFile(dir.file("skyvane_status.json")).value_or(""); }

    TempDir dir;
    int listenFd = -1;
};

}  // namespace

TEST_F(UatEndToEnd, ReportsReachTheFeedServerWholeAndOnce) {
    const int serverPort = freePort();
    Process server({binPath("skyvane-feedserver"), "--port", std::to_string(serverPort)});
    ASSERT_TRUE(waitOut(server, "listening 127.0.0.1:")) << server.err();
    const int uatPort = listenUat();
    const std::string ini = dir.file("skyvane.ini");
    testsupport::writeFile(ini, config(serverPort, uatPort));
    Process daemon({binPath("skyvane"), "--config", ini});

    // The reader connects on its own; the decoder stand-in is started with the
    // configured command line.
    const int c = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(c, 0) << daemon.out() << daemon.err();
    ASSERT_TRUE(testsupport::waitFor([&] { return fileExists(dir.file("args")); }, 10s)) << daemon.out();
    EXPECT_EQ(testsupport::readLines(dir.file("args")),
              (std::vector<std::string>{"--sdr", "driver=stand-in", "--json-port", std::to_string(uatPort)}));
    // Reports are only uploaded on an accepted link; the status file says when, and
    // shows the decoder running.
    const bool up = testsupport::waitFor(
        [&] {
            const std::string s = status();
            return s.find("\"connected\": 1") != std::string::npos && s.find("\"dump978\": 1") != std::string::npos;
        },
        20s);
    if ((daemon.out() + daemon.err()).find("Could not get any type of serial") != std::string::npos)
        GTEST_SKIP() << "this machine has neither a CPU serial nor a MAC address";
    ASSERT_TRUE(up) << status() << "\n" << daemon.out().substr(0, 4000);

    const std::string r1 =
        R"({"address":"a0b1c2","position":{"lat":39.8561,"lon":-104.6737},"ground_speed":455,"true_track":359.9,)"
        R"("vertical_velocity_geometric":-1280,"vertical_velocity_barometric":-1216})";
    const std::string r2 = R"({"address":"a0b1c3","position":{"lat":40,"lon":-104.5},"ground_speed":1203})";
    const std::string r3 = R"({"address":"a0b1c4"})";
    // Two reports in one write, the third cut across three, a bad line between.
    ASSERT_TRUE(sendAll(c, r1 + "\n" + r2.substr(0, 10)));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(sendAll(c, r2.substr(10) + "\nnot json\n" + r3.substr(0, 4)));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(sendAll(c, r3.substr(4, 6)));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(sendAll(c, r3.substr(10) + "\n"));

    auto uat = [&] {
        std::map<int32_t, std::vector<FlightData>> by;
        for (const FlightData& fd : receivedFlights(server.out()))
            if (fd.is_978()) by[fd.addr()].push_back(fd);
        return by;
    };
    ASSERT_TRUE(testsupport::waitFor([&] { return uat().size() == 3; }, 15s)) << server.out().substr(0, 4000);
    // Let another upload cycle or two pass: nothing may arrive twice.
    std::this_thread::sleep_for(2500ms);
    const auto by = uat();
    ASSERT_EQ(by.size(), 3u);
    for (const auto& [addr, list] : by) EXPECT_EQ(list.size(), 1u) << std::hex << addr;

    const FlightData& a = by.at(0xa0b1c2)[0];
    EXPECT_DOUBLE_EQ(a.latitude(), 39.8561);
    EXPECT_DOUBLE_EQ(a.longitude(), -104.6737);
    EXPECT_EQ(a.gnd_speed(), 45);
    EXPECT_EQ(a.heading(), 35);
    EXPECT_EQ(a.vert_rate(), -121) << "the barometric rate is kept";
    const FlightData& b = by.at(0xa0b1c3)[0];
    EXPECT_FALSE(b.has_latitude()) << "an integer latitude is not a position";
    EXPECT_EQ(b.gnd_speed(), 120);
    EXPECT_FALSE(b.has_heading());
    const FlightData& d = by.at(0xa0b1c4)[0];
    EXPECT_FALSE(d.has_latitude() || d.has_gnd_speed() || d.has_heading() || d.has_vert_rate());

    daemon.signal(SIGTERM);
    const auto st = daemon.wait(15s);
    ASSERT_TRUE(st.has_value()) << "the daemon did not stop";
    EXPECT_EQ(*st, 0) << daemon.err();
    EXPECT_TRUE(fileExists(dir.file("term"))) << "the UAT decoder is stopped at shutdown";
    const std::string out = daemon.out();
    for (const char* line : {"Creating dump978 thread...\n", "Lets check 978 to autostart....\n",
                             "978 not running! Let's start it\n", "dump978 connected!\n",
                             "Ok, dump978 started! Pid is: ", "Invalod JSON packet.\n", "Succesfully stopped dump978!\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line;
    close(c);
}

// Starts the daemon with enabled=0 and autostart_dump978=1. No feed server runs here: the start of
// the decoder must not depend on an upload link.
TEST_F(UatEndToEnd, AutostartWithoutReadingStartsOnlyTheDecoder) {
    const int uatPort = listenUat();
    const std::string ini = dir.file("skyvane.ini");
    testsupport::writeFile(ini, config(freePort(), uatPort, 0));
    Process daemon({binPath("skyvane"), "--config", ini});
    ASSERT_TRUE(waitOut(daemon, "Ok, dump978 started! Pid is: ", 15s)) << daemon.out();
    // No polling is needed: the started message follows the 3 s wait in uat_start978, which leaves
    // the script time to write its arguments.
    EXPECT_TRUE(fileExists(dir.file("args")));
    daemon.signal(SIGTERM);
    const auto st = daemon.wait(15s);
    ASSERT_TRUE(st.has_value()) << "the daemon did not stop";
    EXPECT_EQ(*st, 0) << daemon.err();
    EXPECT_TRUE(fileExists(dir.file("term")));
    const std::string out = daemon.out();
    EXPECT_NE(out.find("Lets check 978 to autostart....\n"), std::string::npos);
    EXPECT_EQ(out.find("Creating dump978 thread...\n"), std::string::npos);
    // Nobody ever connected to the report port.
    pollfd p{listenFd, POLLIN, 0};
    // A listening socket becomes readable when a connection waits to be accepted. With a timeout
    // of 0, poll returns at once, and 0 means that none is waiting.
    EXPECT_EQ(poll(&p, 1, 0), 0);
}
