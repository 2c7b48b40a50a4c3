// The running daemon as a station owner's tools see it: fed by the replay tool (an
// external Beast or raw host) or by a stand-in local decoder, serving its raw, Beast
// and BaseStation outputs over loopback and writing its state files.
#include <gtest/gtest.h>

#include <jansson.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <sstream>
#include <thread>

#include "test_support.h"

using namespace std::chrono_literals;
using testsupport::Process;
using testsupport::TempDir;

namespace {

const char* kSample = "modes/sample_data_adsb.csv";

// A client socket that collects everything it receives on its own thread.
using Collector = testsupport::SocketReader;

struct Json {
    explicit Json(const std::string& text) { root = json_loads(text.c_str(), 0, nullptr); }
    ~Json() { json_decref(root); }
    json_t* root = nullptr;
};

class StationTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::dataAvailable(kSample)) GTEST_SKIP() << "recorded sample not available";
        for (int* p : {&kxln, &feedPort, &beastIn, &rawIn, &beastOut, &rawOut, &sbsOut, &asterix, &sourcePort})
            *p = testsupport::freePort();
        mkdir(dir.file("json").c_str(), 0755);
    }
    void TearDown() override {
        if (daemon) {
            daemon->signal(SIGTERM);
            daemon->wait(10s);
        }
    }

    // Every host is 127.0.0.1 and every port one this test picked.
    void writeConfig(const std::string& clientExtra, const std::string& networkExtra) {
        testsupport::StationIni ini = testsupport::StationIni::localPortsOnly(dir.path(), dir.file("json"), 3);
        ini.set("client", "kxln_port", kxln).set("server", "a_port", feedPort);
        ini.set("network", "beast_input_port", beastIn).set("network", "intern_port", rawIn);
        ini.set("network", "beast_output_port", beastOut).set("network", "raw_output_port", rawOut);
        ini.set("network", "sbs_output_port", sbsOut).set("asterix", "port", asterix);
        ini.set("web", "port", testsupport::freePort());
        ini.merge(clientExtra, "client").merge(networkExtra, "network");
        testsupport::writeFile(dir.file("skyvane.ini"), ini.text());
    }
    void startDaemon(const std::vector<std::string>& options = {}) {
        std::vector<std::string> argv{testsupport::binPath("skyvane"), "--config", dir.file("skyvane.ini")};
        argv.insert(argv.end(), options.begin(), options.end());
        daemon = std::make_unique<Process>(argv);
    }
    std::unique_ptr<Process> startReplay(const std::string& format, int port, const std::string& rate) {
        return std::make_unique<Process>(std::vector<std::string>{
            testsupport::binPath("skyvane-replay"), "--file", testsupport::dataPath(kSample), "--format", format,
            "--port", std::to_string(port), "--rate", rate, "--once"});
    }
    std::string stateFile(const std::string& name) { return testsupport::tryReadFile(dir.file("json/" + name)).value_or(""); }

    bool aircraftFileShowsTheFlight() {
        Json j(stateFile("skyvane_aircraft.json"));
        json_t* list = json_object_get(j.root, "aircraft");
        for (size_t i = 0; i < json_array_size(list); ++i) {
            json_t* a = json_array_get(list, i);
            if (std::string(json_string_value(json_object_get(a, "hex")) ?: "") != "406b90") continue;
            return json_object_get(a, "flight") && json_object_get(a, "alt_baro") && json_object_get(a, "lat") &&
                   json_object_get(a, "lon");
        }
        return false;
    }

    TempDir dir;
    int kxln = 0, feedPort = 0, beastIn = 0, rawIn = 0, beastOut = 0, rawOut = 0, sbsOut = 0, asterix = 0,
        sourcePort = 0;
    std::unique_ptr<Process> daemon;
};

std::vector<std::string> splitFields(const std::string& line) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string x;
    while (std::getline(ss, x, ',')) f.push_back(x);
    if (!line.empty() && line.back() == ',') f.push_back("");
    return f;
}

// The first BaseStation line of the given type for the address, split into fields.
std::vector<std::string> sbsLine(const std::string& all, const std::string& type, const std::string& hex) {
    std::string prefix = "MSG," + type + ",1,1," + hex + ",1,";
    size_t p = all.find(prefix);
    if (p == std::string::npos) return {};
    size_t e = all.find("\r\n", p);
    return splitFields(all.substr(p, e == std::string::npos ? std::string::npos : e - p));
}

size_t countOf(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + what.size())) ++n;
    return n;
}

}  // namespace

TEST_F(StationTest, ExternalBeastHostFeedsEveryOutputAndTheStateFiles) {
    writeConfig("network_mode=true\n", "external_host=127.0.0.1\nexternal_port=" + std::to_string(sourcePort) +
                                           "\nmode=beast\n");
    startDaemon();
    // The clients join before the source starts, so they see the whole recording.
    Collector raw(rawOut), sbs(sbsOut), cooked(beastOut), verbatim(beastOut);
    ASSERT_TRUE(raw.ok() && sbs.ok() && cooked.ok() && verbatim.ok()) << daemon->err();
    verbatim.send(std::string("\x1a" "1V", 3));
    auto replay = startReplay("beast", sourcePort, "250");
    // While the flight plays: the aircraft file shows it with its callsign, altitude and
    // position. (The recording has a 10 s gap near its end, which a fast replay turns
    // into an impossible jump, so the position is looked for during the replay.)
    ASSERT_TRUE(testsupport::waitFor([&] { return aircraftFileShowsTheFlight(); }, 15s))
        << stateFile("skyvane_aircraft.json") << daemon->out();
    ASSERT_TRUE(testsupport::waitFor([&] { return countOf(raw.data(), "\n") >= 1990; }, 20s))
        << countOf(raw.data(), "\n") << "\n" << daemon->out() << daemon->err();

    // Raw: every recorded frame, with the timestamp the Beast source gave it.
    std::string r = raw.data();
    std::string first = r.substr(0, r.find('\n') + 1);
    EXPECT_EQ(first.size(), 43u) << first;
    EXPECT_EQ(first[0], '@');
    EXPECT_EQ(first.substr(13, 8), "8D406B90");
    // BaseStation: identification, positions and velocities of the flight.
    std::string s = sbs.data();
    std::vector<std::string> ident = sbsLine(s, "1", "406B90"), vel = sbsLine(s, "4", "406B90");
    // The first airborne position needs its odd/even pair: look for one that carries it.
    std::vector<std::string> pos;
    for (size_t p = s.find("MSG,3,"); p != std::string::npos && (pos.size() < 16 || pos[14].empty());
         p = s.find("MSG,3,", p + 1))
        pos = splitFields(s.substr(p, s.find("\r\n", p) - p));
    ASSERT_EQ(ident.size(), 22u) << s.substr(0, 400);
    EXPECT_FALSE(ident[10].empty());
    ASSERT_EQ(pos.size(), 22u) << s.substr(0, 400);
    EXPECT_FALSE(pos[11].empty());
    EXPECT_NE(pos[14].find('.'), std::string::npos);
    EXPECT_NE(pos[15].find('.'), std::string::npos);
    ASSERT_EQ(vel.size(), 22u);
    EXPECT_FALSE(vel[12].empty());
    // Beast: cooked and verbatim both carry every frame (the recording has no repairs).
    ASSERT_TRUE(testsupport::waitFor([&] { return countOf(cooked.data(), "\x1a" "3") >= 1990; }, 5s));
    EXPECT_GE(countOf(verbatim.data(), "\x1a" "3"), 1990u);

    Json status(stateFile("skyvane_status.json"));
    ASSERT_NE(status.root, nullptr);
    EXPECT_EQ(json_integer_value(json_object_get(status.root, "connected")), 0);
    EXPECT_EQ(stateFile("skyvane_receiver.json").rfind("{ \"version\" : \"1.0.10\", \"refresh\" : 1000, \"history\" : 1", 0), 0u);
    Json history(stateFile("skyvane_history_0.json"));
    EXPECT_NE(history.root, nullptr);

    // The source ends: the daemon notices and tries again, and the outputs stay up.
    ASSERT_TRUE(replay->wait(10s).has_value());
    EXPECT_TRUE(testsupport::waitFor([&] { return daemon->out().find("Reconnecting...") != std::string::npos; }, 10s));
    EXPECT_TRUE(daemon->running());
}

TEST_F(StationTest, ExternalRawHostAndTheListeningInputs) {
    writeConfig("network_mode=true\n", "external_host=127.0.0.1\nexternal_port=" + std::to_string(sourcePort) +
                                           "\nmode=raw\n");
    startDaemon();
    Collector raw(rawOut);
    ASSERT_TRUE(raw.ok()) << daemon->err();
    auto replay = startReplay("raw", sourcePort, "250");
    ASSERT_TRUE(testsupport::waitFor([&] { return aircraftFileShowsTheFlight(); }, 15s))
        << stateFile("skyvane_aircraft.json") << daemon->out();
    // External raw lines carry no timestamps downstream.
    ASSERT_TRUE(testsupport::waitFor([&] { return countOf(raw.data(), "\n") >= 1990; }, 20s)) << daemon->out();
    EXPECT_EQ(raw.data().rfind("*8D406B90", 0), 0u);
    EXPECT_EQ(countOf(raw.data(), "@"), 0u);

    // The source goes away; the station keeps serving while it retries. Tools may
    // also push traffic into the listening inputs; garbage never hurts.
    ASSERT_TRUE(replay->wait(10s).has_value());
    ASSERT_TRUE(testsupport::waitFor([&] { return daemon->out().find("Reconnecting...") != std::string::npos; }, 10s));
    Collector rawPush(rawIn), beastPush(beastIn);
    ASSERT_TRUE(rawPush.ok() && beastPush.ok());
    size_t before = countOf(raw.data(), "\n");
    rawPush.send("garbage\n*12;\n@0000000012348D406B909945DE10000405999BE4;\n");
    beastPush.send(std::string(2000, '\x55') + std::string("\x1a" "3\0\0\0\0\0\x01\x80", 9) +
                   std::string("\x8d\x40\x6b\x90\x99\x45\xde\x10\x00\x04\x05\x99\x9b\xe4", 14));
    ASSERT_TRUE(testsupport::waitFor([&] { return countOf(raw.data(), "\n") >= before + 2; }, 5s));
    std::string tail = raw.data().substr(raw.data().size() - 90);
    EXPECT_NE(tail.find("@0000000012348D406B909945DE10000405999BE4;\n"), std::string::npos) << tail;
    EXPECT_NE(tail.find("@0000000000018D406B909945DE10000405999BE4;\n"), std::string::npos) << tail;
}

TEST_F(StationTest, LocalDecoderIsStartedConnectedAndRestartedWhenItDies) {
    // The stand-in decoder records its arguments and serves part of the recording as
    // Beast on the port it was given, then exits.
    std::string script = dir.file("decoder.sh");
    testsupport::writeFile(script,
                           "#!/bin/sh\n"
                           "echo \"$*\" >> " + dir.file("invocations") + "\n"
                           "port=\n"
                           "while [ $# -gt 0 ]; do [ \"$1\" = --net-bo-port ] && port=$2; shift; done\n"
                           // timeout: never outlives the test, even if the daemon is killed.
                           "exec timeout 60 " + testsupport::binPath("skyvane-replay") + " --file " + testsupport::dataPath(kSample) +
                           " --port $port --rate 2000 --limit 600 --once > /dev/null\n");
    chmod(script.c_str(), 0755);
    int decoderBase = testsupport::freePort() - 100;
    writeConfig("dumpkx_cmd=" + script + "\nlat=51.5\nlon=-0.25\ndump_gain=-9.99\ndump_device=0\n",
                "external_port=" + std::to_string(decoderBase) + "\n");
    startDaemon();
    Collector cooked(beastOut);
    ASSERT_TRUE(cooked.ok());
    auto invocations = [&] { return testsupport::tryReadFile(dir.file("invocations")).value_or(""); };
    ASSERT_TRUE(testsupport::waitFor([&] { return !invocations().empty(); }, 5s)) << daemon->out();
    const std::string expected = "--write-json " + dir.file("json") +
                                 " --net --quiet --mlat --forward-mlat --net-bo-port " +
                                 std::to_string(decoderBase + 100) +
                                 " --lat 51.500000 --lon -0.250000 --gain -9.99 --device 0 --modeac --fix"
                                 " --adaptive-burst --adaptive-range --gnss\n";
    EXPECT_EQ(invocations(), expected);
    // Connected after the decoder came up (the first attempt may come too early).
    ASSERT_TRUE(testsupport::waitFor([&] { return countOf(cooked.data(), "\x1a" "3") >= 590; }, 15s))
        << daemon->out();
    EXPECT_NE(daemon->out().find("Local dump connected!"), std::string::npos);
    // It served its part and exited: the daemon starts it again.
    ASSERT_TRUE(testsupport::waitFor([&] { return countOf(invocations(), "\n") >= 2; }, 15s)) << daemon->out();
    EXPECT_NE(daemon->out().find("dump1090 doesn't seem to be running. Resetting connection..."), std::string::npos);
    EXPECT_EQ(invocations(), expected + expected);
    EXPECT_TRUE(testsupport::waitFor([&] { return countOf(cooked.data(), "\x1a" "3") >= 1180; }, 15s));
}

// Without a decoder program a plain run says so and ends with status 1; asked to wait
// (as the packaged unit asks), it says the same and waits, serving nothing.
TEST_F(StationTest, LocalModeWithoutADecoderCommandEndsOrWaitsForIt) {
    if (testsupport::fileExists("/usr/bin/dump1090-kx") || testsupport::fileExists("/usr/local/bin/dump1090-kx"))
        GTEST_SKIP() << "a decoder is installed on this machine";
    writeConfig("", "");
    startDaemon();
    EXPECT_EQ(daemon->wait(10s), 1) << daemon->err();
    EXPECT_NE(daemon->err().find("Configuration is set to use local dongle, but skyvane\n"), std::string::npos)
        << daemon->err();
    EXPECT_EQ(daemon->err().find("no decoder program: set dumpkx_cmd"), std::string::npos) << daemon->err();
    daemon.reset();

    startDaemon({"--wait-for-config"});
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return daemon->err().find("After changing the configuration") != std::string::npos; }, 10s))
        << daemon->err();
    std::string err = daemon->err();
    EXPECT_NE(err.find("Configuration is set to use local dongle, but skyvane\n"), std::string::npos) << err;
    EXPECT_NE(err.find("dumpkx_cmd=/usr/bin/dump1090-kx\n"), std::string::npos);
    EXPECT_NE(err.find("dumpkx_cmd goes in [client] of "), std::string::npos) << err;
    // The notice says the program is missing; the advice does not say it again.
    EXPECT_EQ(err.find("no decoder program"), std::string::npos) << err;
    // Nothing is served while it waits.
    EXPECT_LT(testsupport::connectLoopback(beastOut, 200ms), 0);
    EXPECT_TRUE(daemon->running());
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait(10s), 0);
    daemon.reset();
}
