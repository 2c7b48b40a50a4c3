// The real daemon with its serial_device set to a stand-in dongle's pseudo-terminal:
// the dongle is set up and reset byte for byte, its traffic reaches the aircraft file
// and the raw output, and no network source is connected even in network mode.
#include <gtest/gtest.h>

#include <jansson.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "fake_dongle.h"
#include "sim_output.h"
#include "simulator.h"
#include "test_support.h"

using namespace std::chrono_literals;
using namespace serialtest;
using testsupport::Process;
using testsupport::waitFor;

namespace {

// Runs the skyvane program against a scripted dongle and checks both ends: the commands the dongle
// received, and what the daemon put on its raw port, in its state files and in its logs.
// SerialStation holds the directory, the ports and the process. Each test links the dongle's path
// to the configured device name and writes the configuration before it starts the daemon.
// Collector gathers raw output on its own thread while the test body polls with waitFor, and
// Listener counts connections that must not happen. The dongle is looked at again after SIGTERM,
// because the shutdown traffic is checked too.
const char* kSample = "modes/sample_data_adsb.csv";

// Cuts the quoted hex out of each CSV line and frames it as the dongle sends it, so a line holding
// "8D40" becomes *8D40; followed by CR LF.
std::vector<std::string> recordedLines() {
    std::vector<std::string> out;
    for (const std::string& l : testsupport::readLines(testsupport::dataPath(kSample))) {
        // With no quote at all, a + 1 wraps to 0 and the second search fails as well, so the check
        // below drops the line before a or b is used for arithmetic.
        size_t a = l.find('"'), b = l.find('"', a + 1);
        if (a == std::string::npos || b == std::string::npos) continue;
        std::string line(1, '*');
        line.append(l, a + 1, b - a - 1);
        line.append(";\r\n");
        out.push_back(std::move(line));
    }
    return out;
}

// Counts matches that do not overlap, since each search resumes behind the last match. The
// searched text must not be empty, or the position would never advance.
size_t countOf(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + what.size())) ++n;
    return n;
}

// A listening socket that only counts who connects to it.
class Listener {
public:
    explicit Listener(int port) {
        // Nothing is accepted until accepted() runs. The kernel completes connections into the
        // backlog meanwhile, so a test can ask once at its end and still see an earlier dial.
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0) {
            ::close(fd_);
            // A negative descriptor marks failure for ok() and keeps the destructor from closing
            // the socket a second time.
            fd_ = -1;
        }
    }
    ~Listener() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // Drains the connections that are pending now and returns their number. It counts from the
    // previous call on, not since construction.
    int accepted() {
        int n = 0;
        for (;;) {
            struct pollfd p = {fd_, POLLIN, 0};
            // A timeout of 0 makes this a pure check, so accept() is reached only when a
            // connection is waiting and the test does not hang.
            if (::poll(&p, 1, 0) <= 0) return n;
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return n;
            ::close(c);
            ++n;
        }
    }

private:
    int fd_ = -1;
};

// Everything a raw output client receives, collected on its own thread.
using Collector = testsupport::SocketReader;

// Owns one parsed document for a scope. Text that does not parse, such as an empty state file,
// leaves root null. Jansson's getters accept null and answer null or 0, so callers can look things
// up without checking first.
struct Json {
    explicit Json(const std::string& text) { root = json_loads(text.c_str(), 0, nullptr); }
    ~Json() { json_decref(root); }
    json_t* root = nullptr;
};

// utime + stime of a process, in seconds.
double processCpu(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The second field of the stat line is the program name in parentheses and may itself contain
    // spaces or brackets. Cutting behind the last ')' and its space makes the next word field 3,
    // where the loop starts counting. The process must still exist, because substr throws on an
    // empty text.
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);
    // The kernel counts in clock ticks: at 100 ticks a second, 250 ticks are 2.5 s.
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

class SerialStation : public ::testing::Test {
protected:
    void SetUp() override {
        for (int* p : {&kxln, &feedPort, &beastIn, &rawIn, &beastOut, &rawOut, &sbsOut, &asterix, &sourcePort, &uat})
            *p = testsupport::freePort();
        mkdir(dir.file("json").c_str(), 0755);
        link = dir.file("ttyDongle");
    }
    void TearDown() override {
        if (daemon) {
            daemon->signal(SIGTERM);
            daemon->wait(10s);
        }
    }
    // Every host is 127.0.0.1 and every port one this test picked.
    void writeConfig(const std::string& client, const std::string& network, const std::string& serial) {
        testsupport::StationIni ini = testsupport::StationIni::localPortsOnly(dir.path(), dir.file("json"), 2);
        ini.set("client", "kxln_port", kxln).set("server", "a_port", feedPort);
        ini.set("network", "beast_input_port", beastIn).set("network", "intern_port", rawIn);
        ini.set("network", "beast_output_port", beastOut).set("network", "raw_output_port", rawOut);
        ini.set("network", "sbs_output_port", sbsOut).set("asterix", "port", asterix);
        ini.set("dump978", "dump978_port", uat).set("serial", "serial_device", link);
        ini.merge(client, "client").merge(network, "network").merge(serial, "serial");
        testsupport::writeFile(dir.file("skyvane.ini"), ini.text());
    }
    void startDaemon() {
        daemon = std::make_unique<Process>(
            std::vector<std::string>{testsupport::binPath("skyvane"), "--config", dir.file("skyvane.ini")});
    }
    std::string stateFile(const std::string& name) {
        return testsupport::tryReadFile(dir.file("json/" + name)).value_or("");
    }
    bool aircraftFileShowsTheFlight() {
        Json j(stateFile("skyvane_aircraft.json"));
        json_t* list = json_object_get(j.root, "aircraft");
        for (size_t i = 0; i < json_array_size(list); ++i) {
            json_t* a = json_array_get(list, i);
            if (std::string(json_string_value(json_object_get(a, "hex")) ?: "") != "406b90") continue;
            return json_object_get(a, "flight") && json_object_get(a, "alt_baro") && json_object_get(a, "lat");
        }
        return false;
    }
    // Stops the daemon as systemd does; its exit status.
    int stopDaemon() {
        daemon->signal(SIGTERM);
        auto st = daemon->wait(15s);
        return st.value_or(-1);
    }

    testsupport::TempDir dir;
    std::string link;
    int kxln = 0, feedPort = 0, beastIn = 0, rawIn = 0, beastOut = 0, rawOut = 0, sbsOut = 0, asterix = 0,
        sourcePort = 0, uat = 0;
    std::unique_ptr<Process> daemon;
};

}  // namespace

TEST_F(SerialStation, DongleReplacesTheNetworkSourceAndFeedsThePipeline) {
    if (!testsupport::dataAvailable(kSample)) GTEST_SKIP() << "recorded sample not available";
    FakeDongle dongle;
    ASSERT_TRUE(dongle.ok());
    ASSERT_EQ(symlink(dongle.path().c_str(), link.c_str()), 0);
    // Network mode names a host that listens: with a dongle it must never be dialled.
    Listener source(sourcePort);
    ASSERT_TRUE(source.ok());
    writeConfig("network_mode=true\n",
                "external_host=127.0.0.1\nexternal_port=" + std::to_string(sourcePort) + "\nmode=raw\n",
                "serial_speed=9600\nattenuator=1\n");
    startDaemon();
    Collector raw(rawOut);
    ASSERT_TRUE(raw.ok()) << daemon->err();
    ASSERT_TRUE(waitFor([&] { return dongle.commands().size() >= 9; }, 15s)) << daemon->out() << daemon->err();
    EXPECT_EQ(dongle.commands(), setUpSequence(2, 0));
    const struct termios line = dongle.slaveAttributes();
    if (!testsupport::underEmulation()) {  // the emulator does not carry the 921600 baud setting through its terminal translation
        EXPECT_EQ(cfgetospeed(&line), B921600);
    }

    // The main loop of a serial station accepts output clients about once a second:
    // probe with a frame of another aircraft until the raw client is served.
    const std::string probe = "*8D4840D6202CC371C32CE0576098;\n";
    for (int i = 0; i < 100 && raw.data().empty(); ++i) {
        dongle.queueLines({probe});
        waitFor([&] { return !raw.data().empty(); }, 200ms);
    }
    ASSERT_FALSE(raw.data().empty()) << daemon->out();
    // About 90 times the recorded pace, so the positions stay plausible.
    dongle.setPace(std::chrono::microseconds(4000));
    dongle.queueLines(recordedLines());
    ASSERT_TRUE(waitFor([&] { return aircraftFileShowsTheFlight(); }, 20s))
        << stateFile("skyvane_aircraft.json") << daemon->out();
    // Every recorded frame comes out, without timestamps (external lines carry none).
    auto recordedOut = [&] { return countOf(raw.data(), "\n") - countOf(raw.data(), probe); };
    ASSERT_TRUE(waitFor([&] { return recordedOut() >= 2000; }, 20s)) << recordedOut() << daemon->out();
    EXPECT_EQ(countOf(raw.data(), "*8D406B90"), 2000u);
    EXPECT_EQ(countOf(raw.data(), "@"), 0u);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(recordedOut(), 2000u);

    // The state files of a serial station: written on its slower loop, as designed.
    ASSERT_TRUE(waitFor([&] { return !stateFile("skyvane_receiver.json").empty(); }, 10s));
    EXPECT_EQ(stateFile("skyvane_receiver.json"),
              "{ \"version\" : \"1.0.10\", \"refresh\" : 1000, \"history\" : 1 }\n");
    Json status(stateFile("skyvane_status.json"));
    ASSERT_NE(status.root, nullptr);
    EXPECT_EQ(json_integer_value(json_object_get(status.root, "connected")), 0);
    EXPECT_STREQ(json_string_value(json_object_get(status.root, "ip")), "");

    // Idle now: the figure for the report.
    const double cpu0 = processCpu(daemon->pid());
    std::this_thread::sleep_for(2s);
    printf("[ figure ] idle serial station: %.1f ms of CPU in 2 s\n", (processCpu(daemon->pid()) - cpu0) * 1000);

    EXPECT_EQ(source.accepted(), 0);
    const std::string out = daemon->out(), err = daemon->err();
    EXPECT_NE(err.find("Using local serial device at '" + link + "', baud rate '9600'\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Serial dongle FW version: 1.65\n"), std::string::npos);
    EXPECT_NE(out.find("Serial device speed set to 921600\n"), std::string::npos);
    EXPECT_EQ(out.find("Can't connect to external host"), std::string::npos) << out;
    EXPECT_EQ(out.find("External host connected!"), std::string::npos);

    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(stopDaemon(), 0) << daemon->err();
    printf("[ figure ] SIGTERM to exit, dongle reset included: %.2f s\n",
           std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    // The stand-in reads what was written on its own time.
    ASSERT_TRUE(waitFor([&] { return dongle.commands().size() >= 17; }, 5s)) << dongle.commands().size();
    const auto all = dongle.commands();
    ASSERT_EQ(all.size(), 17u);
    EXPECT_EQ(std::vector<Command>(all.begin() + 9, all.end()), resetSequence());
    EXPECT_TRUE(dongle.streaming());
    EXPECT_EQ(daemon->err().find("ThreadSanitizer"), std::string::npos) << daemon->err();
    daemon.reset();
}

// The opposite case to the test above: old_firmware=1 means that nothing may be written to the
// device, neither at the start nor at shutdown, while its frames must still be tracked.
TEST_F(SerialStation, OldFirmwareDongleOnALocalStationWithoutADecoder) {
    FakeDongle dongle;
    ASSERT_TRUE(dongle.ok());
    ASSERT_EQ(symlink(dongle.path().c_str(), link.c_str()), 0);
    // Neither network mode nor a decoder command: the dongle is the source.
    writeConfig("", "", "old_firmware=1\n");
    // Simulated traffic, streaming from the first moment.
    sim::SimConfig cfg;
    cfg.aircraft = 5;
    cfg.mode_ac = false;
    cfg.seed = 3;
    sim::Simulator sky(cfg);
    std::vector<std::string> lines;
    // The frames are made and queued before the daemon starts, so it meets a device that is
    // already talking.
    for (int i = 0; i < 1000; ++i) {
        sim::SimFrame f;
        sky.next(f);
        char buf[sim::kMaxFormattedFrame];
        // formatRaw returns the length, which is passed on because the string is built from a
        // pointer and a count, not from a terminator.
        lines.emplace_back(buf, sim::formatRaw(f, buf, false));
    }
    dongle.queueLines(lines);
    auto tracksTheFleet = [&] {
        std::string file = stateFile("skyvane_aircraft.json");
        for (size_t i = 0; i < sky.aircraftCount(); ++i) {
            char hex[16];
            // Six lowercase digits with their quotes match a whole hex value in the file and not a
            // part of a longer one.
            snprintf(hex, sizeof hex, "\"%06x\"", sky.truth(i, sky.nextTimeUs()).addr & 0xffffff);
            // One known address is enough, since only the path from the device to the state file
            // is in question.
            if (file.find(hex) != std::string::npos) return true;
        }
        return false;
    };
    startDaemon();
    ASSERT_TRUE(waitFor(tracksTheFleet, 15s)) << stateFile("skyvane_aircraft.json") << daemon->out() << daemon->err();
    EXPECT_TRUE(daemon->running());
    EXPECT_EQ(daemon->err().find("Configuration is set to use local dongle"), std::string::npos);
    EXPECT_EQ(daemon->out().find("Local dump connected!"), std::string::npos);
    EXPECT_EQ(stopDaemon(), 0) << daemon->err();
    // Read after the daemon has gone, so a reset sent while it was stopping would show up here
    // too.
    EXPECT_EQ(dongle.received(), "");
    daemon.reset();
}
