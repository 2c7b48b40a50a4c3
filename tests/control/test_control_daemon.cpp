// Control commands and status reports through the live daemon: the feed-server stand-in
// sends frames over loopback, the daemon executes them against its configuration file
// and runs the companion stand-ins this test writes. Every host is 127.0.0.1 on ports
// picked here; every file lives in the test's folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <jansson.h>
#include <unistd.h>

#include <memory>
#include <sstream>

#include "control_test_util.h"
#include "test_support.h"

using controltest::allKeys;
using controltest::KeyMap;
using testsupport::binPath;
using testsupport::freePort;
using testsupport::Process;
using testsupport::TempDir;

namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef";

std::string hexOf(const std::string& bytes) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(d[c >> 4]);
        out.push_back(d[c & 15]);
    }
    return out;
}

class DaemonControl : public ::testing::Test {
protected:
    // extra: settings merged into the station configuration (with their section headers).
    // authenticates: the server accepts the key (the test waits for that); wrapper: words
    // put in front of the daemon's command line (setpriv).
    void start(const std::string& extra = "", std::vector<std::string> serverOpts = {}, bool authenticates = true,
               std::vector<std::string> wrapper = {}) {
        int port = freePort();
        std::vector<std::string> argv = {binPath("skyvane-feedserver"), "--port", std::to_string(port), "--commands",
                                         "-"};
        argv.insert(argv.end(), serverOpts.begin(), serverOpts.end());
        server = std::make_unique<Process>(argv);
        ASSERT_TRUE(serverSays("listening 127.0.0.1:")) << server->err();
        ini = dir.file("skyvane.ini");
        testsupport::StationConfig station;
        station.folder = dir.path();
        station.serverPort = port;
        station.sourcePort = sourcePort;
        station.key = kKey;
        station.debugLevel = 3;
        station.comment = "# test station\n";
        testsupport::writeFile(ini, testsupport::StationIni(station).merge(extra).text());
        wrapper.insert(wrapper.end(), {binPath("skyvane"), "--config", ini});
        daemon = std::make_unique<Process>(wrapper);
        bool authed = serverSays("type=1 AuthFeeder");
        if ((daemon->out() + daemon->err()).find("Could not get any type of serial") != std::string::npos)
            GTEST_SKIP() << "this machine has neither a CPU serial nor a MAC address";
        ASSERT_TRUE(authed) << daemon->err();
        if (authenticates) {
            ASSERT_TRUE(daemonSays("Key accepted by server."));
        }
    }
    bool serverSays(const std::string& s, int ms = 8000) {
        return testsupport::waitFor([&] { return server->out().find(s) != std::string::npos; },
                                    std::chrono::milliseconds(ms));
    }
    size_t daemonCount(const std::string& s) {
        const std::string t = daemon->out() + daemon->err();
        size_t n = 0;
        for (size_t p = t.find(s); p != std::string::npos; p = t.find(s, p + 1)) n++;
        return n;
    }
    bool daemonSays(const std::string& s, int ms = 8000, size_t times = 1) {
        return testsupport::waitFor([&] { return daemonCount(s) >= times; }, std::chrono::milliseconds(ms));
    }
    // Sends the command lines, then a CTR_OTHER marker, and waits until the daemon has
    // executed the marker.
    bool commands(const std::string& lines, int ms = 15000) {
        const size_t before = daemonCount("Control type: 0 (CTR_OTHER)");
        server->writeStdin(lines + "control type: CTR_OTHER\n");
        return daemonSays("Control type: 0 (CTR_OTHER)", ms, before + 1);
    }
    void stopDaemon() {
        daemon->signal(SIGTERM);
        auto status = daemon->wait(std::chrono::seconds(10));
        ASSERT_TRUE(status.has_value()) << "the daemon did not stop";
        EXPECT_EQ(*status, 0) << daemon->err();
    }
    // A companion stand-in: records each start (its pid) and waits to be stopped.
    std::string standIn(const std::string& name) {
        const std::string path = dir.file(name);
        // The trap comes first: a stop may follow as soon as the start is recorded.
        testsupport::writeFile(path, "#!/bin/sh\ntrap 'echo $$ >> \"" + dir.file(name + ".stops") +
                                         "\"; kill $!; exit 0' TERM\necho $$ >> '" + dir.file(name + ".starts") +
                                         "'\nsleep 60 &\nwait\n");
        chmod(path.c_str(), 0755);
        return path;
    }
    std::vector<std::string> lines(const std::string& name) {
        return testsupport::fileExists(dir.file(name)) ? testsupport::readLines(dir.file(name))
                                                       : std::vector<std::string>{};
    }

    TempDir dir;
    std::string ini;
    int sourcePort = 0;
    std::unique_ptr<Process> server;
    std::unique_ptr<Process> daemon;
};

}  // namespace

TEST_F(DaemonControl, CommandsChangeTheFileAndBadInputLeavesEveryOtherKey) {
    start();
    if (IsSkipped()) return;
    const KeyMap before = allKeys(ini);
    ASSERT_FALSE(before.empty());

    // A burst of 100 commands written in one go, as one read for the daemon.
    std::string burst;
    for (int i = 0; i < 100; i++) {
        ControlCommand c;
        c.set_type(i % 2 ? SET_ADAPTIVE_RANGE : SET_ADAPTIVE_BURST);
        c.set_value(std::to_string(i));
        burst += controltest::frameOf(c);
    }
    const std::string hostile = "1\\n[client]\\nkey=ffffffffffffffffffffffffffffffff\\n# x = [y]";
    std::ostringstream cmds;
    cmds << "control type: SET_LOCATION altitude: 120\n"
         << "control type: SET_DUMP_DEVICE\n"
         << "control type: RUN_RF_SURVEY min_freq: 100 max_freq: 200\n"
         << "control type: SET_VHF_FREQS value: \"" << std::string(10000, '9') << "\"\n"
         << "frame 8 082d2a0178\n"
         << "frame 8 ffffff\n"
         << "control type: SET_ACARS_FREQS value: \"" << hostile << "\"\n"
         << "raw " << hexOf(burst) << "\n"
         << "control type: SET_DUMP_GAIN value: \"49.6\"\n";
    ASSERT_TRUE(commands(cmds.str()));

    EXPECT_EQ(daemonCount("Control type: 38 (SET_ADAPTIVE_BURST)"), 50u);
    EXPECT_EQ(daemonCount("Control type: 39 (SET_ADAPTIVE_RANGE)"), 50u);
    EXPECT_TRUE(daemonSays("Control type: 45 (UNKNOWN)"));
    EXPECT_EQ(daemonCount("Invalid packet data for STR_CMD type."), 1u);
    EXPECT_EQ(daemonCount("Control type: 12 (SET_VHF_FREQS)"), 0u) << "a frame over 4096 bytes is never delivered";
    EXPECT_EQ(daemonCount("Control command value is not valid text; ignored."), 1u) << "line breaks are refused";

    bool parsed = false;
    KeyMap after = allKeys(ini, &parsed);
    ASSERT_TRUE(parsed);
    KeyMap expected = before;
    expected[{"client", "alt"}] = "120";
    expected[{"client", "dump_adaptive_burst"}] = "98";
    expected[{"client", "dump_adaptive_range"}] = "99";
    expected[{"client", "dump_gain"}] = "49.6";
    EXPECT_EQ(after, expected);
    EXPECT_NE(testsupport::readFile(ini).find("# test station"), std::string::npos);
    EXPECT_TRUE(daemon->running());
    // The running value: the status file shows the new altitude within its interval.
    const std::string status = dir.file("skyvane_status.json");
    auto statusSays = [&](const std::string& s) {
        return testsupport::waitFor(
            [&] {
                auto t = testsupport::tryReadFile(status);
                return t && t->find(s) != std::string::npos;
            },
            std::chrono::seconds(8));
    };
    EXPECT_TRUE(statusSays("\"alt\": 120,"));
    stopDaemon();

    // The setting survives a restart of the feeder.
    std::remove(status.c_str());
    daemon = std::make_unique<Process>(std::vector<std::string>{binPath("skyvane"), "--config", ini});
    EXPECT_TRUE(statusSays("\"alt\": 120,"));
    EXPECT_EQ(allKeys(ini), expected);
    stopDaemon();
}

TEST_F(DaemonControl, RestartDumpStartsADeadDecoderAndRestartsALiveOne) {
    const std::string decoder = standIn("decoder");
    start("[client]\ndumpkx_cmd=" + decoder + "\n");
    if (IsSkipped()) return;
    ASSERT_TRUE(commands("control type: RESTART_DUMP\n"));
    ASSERT_TRUE(testsupport::waitFor([&] { return lines("decoder.starts").size() == 1; }, std::chrono::seconds(5)));
    EXPECT_EQ(daemonCount("Succesfully stopped dump1090-kx!"), 0u) << "a decoder that is not running is only started";
    EXPECT_TRUE(daemonSays("Ok, dump1090-kx started! Pid is: " + lines("decoder.starts")[0]));

    ASSERT_TRUE(commands("control type: RESTART_DUMP\n"));
    EXPECT_TRUE(daemonSays("Succesfully stopped dump1090-kx!"));
    EXPECT_EQ(lines("decoder.stops"), std::vector<std::string>{lines("decoder.starts")[0]});
    // The new decoder notes its start itself, a moment after the daemon started it.
    ASSERT_TRUE(testsupport::waitFor([&] { return lines("decoder.starts").size() >= 2; }, std::chrono::seconds(5)));
    ASSERT_EQ(lines("decoder.starts").size(), 2u);
    EXPECT_NE(lines("decoder.starts")[1], lines("decoder.starts")[0]);
    stopDaemon();
    EXPECT_TRUE(testsupport::waitFor([&] { return lines("decoder.stops").size() == 2; }, std::chrono::seconds(5)))
        << "shutdown stops the decoder it started";
}

TEST_F(DaemonControl, CompanionChangesAreReportedAtOnceWithTheirFields) {
    const std::string mlat = dir.file("mlat.sh");
    testsupport::writeFile(mlat, "#!/bin/sh\ntrap 'echo term >> \"" + dir.file("mlat.stops") +
                                     "\"; kill $!; exit 0' TERM\necho \"$*\" >> '" + dir.file("mlat.args") +
                                     "'\nsleep 60 &\nwait\n");
    chmod(mlat.c_str(), 0755);
    start("[mlat]\nmlat_cmd=" + mlat + "\n", {"--sn", "SV0000000555"});
    if (IsSkipped()) return;
    ASSERT_TRUE(daemonSays("This is your station serial number: SV0000000555"));
    ASSERT_TRUE(commands("control type: SET_LOCATION altitude: 120\ncontrol type: START_MLAT\n"));
    ASSERT_TRUE(serverSays("type=6 ClientStats cpu_load: 0 cpu_temp: 0 mlat_running: true\n"))
        << server->out().substr(server->out().size() > 2000 ? server->out().size() - 2000 : 0);
    ASSERT_TRUE(testsupport::waitFor([&] { return !lines("mlat.args").empty(); }, std::chrono::seconds(5)));
    const std::string args = lines("mlat.args")[0];
    EXPECT_NE(args.find("--lat 52.500000 --lon 13.400000 --alt 120 --user SV0000000555"), std::string::npos) << args;
    EXPECT_TRUE(daemonSays("MLAT Is running: 1"));
    EXPECT_TRUE(daemonSays("2 Network mode"));

    ASSERT_TRUE(commands("control type: STOP_MLAT\n"));
    EXPECT_TRUE(serverSays("type=6 ClientStats cpu_load: 0 cpu_temp: 0\n")) << "net_mode is absent in Beast mode";
    EXPECT_EQ(lines("mlat.stops").size(), 1u);
    EXPECT_TRUE(daemon->running());
    stopDaemon();
}

// ---- What a server may make the station do ---------------------------------------------

// A server that never accepts the key (anyone answering on the feed server's address)
// sends command lines and starts, and a new key: none of it is obeyed.
TEST_F(DaemonControl, ServerThatNeverAcceptedTheKeyIsNotObeyed) {
    const std::string mlat = standIn("mlat"), vhf = standIn("vhf");
    start("", {"--auth", "silent"}, false);
    if (IsSkipped()) return;
    const std::string file = testsupport::readFile(ini);
    server->writeStdin("control type: SET_MLAT_COMMAND value: \"" + mlat +
                       "\"\ncontrol type: START_MLAT\n"
                       "control type: SET_VHF_COMMAND value: \"" + vhf +
                       "\"\ncontrol type: START_VHF\n"
                       "reply status: SK_CREATE_OK sk: \"ffffffffffffffffffffffffffffffff\" sn: \"HIJACKED0001\"\n");
    ASSERT_TRUE(daemonSays("Server reply 6 that nothing on this connection asked for; ignored"));
    EXPECT_EQ(daemonCount("Control command from the server before it accepted our key; ignored"), 1u);
    EXPECT_EQ(daemonCount("Control type:"), 0u);
    stopDaemon();
    EXPECT_EQ(testsupport::readFile(ini), file);
    EXPECT_TRUE(lines("mlat.starts").empty());
    EXPECT_TRUE(lines("vhf.starts").empty());
}

// An authenticated server, on a station whose owner locked the command lines: those
// three commands are refused, numbers a setting cannot hold are refused, an unasked key
// is not taken, and everything else works as before.
TEST_F(DaemonControl, LockedCommandLinesAndImpossibleValuesOnAnAuthenticatedLink) {
    const std::string mlat = standIn("mlat");
    start("[client]\nremote_command_lines=false\n[mlat]\nmlat_cmd=" + mlat + "\n", {"--sn", "SV0000000555"});
    if (IsSkipped()) return;
    const std::string file = testsupport::readFile(ini);
    ASSERT_TRUE(commands("control type: SET_MLAT_COMMAND value: \"/bin/sh -c reboot\"\n"
                         "control type: SET_VHF_COMMAND value: \"/bin/sh -c reboot\"\n"
                         "control type: SET_ACARS_COMMAND value: \"/bin/sh -c reboot\"\n"
                         "control type: SET_LOCATION latitude: -inf\n"
                         "control type: SET_VHF_GAIN value: \"nan\"\n"
                         "reply status: SK_CREATE_OK sk: \"ffffffffffffffffffffffffffffffff\" sn: \"HIJACKED0001\"\n"));
    EXPECT_EQ(testsupport::readFile(ini), file);
    EXPECT_EQ(daemonCount("changes a command line, and remote_command_lines is off."), 3u);
    EXPECT_TRUE(daemonSays("Control command refused: SET_LOCATION latitude must be a number from -90 to 90."));
    EXPECT_TRUE(daemonSays("Control command refused: SET_VHF_GAIN value must be a number from 0 to 100."));
    EXPECT_TRUE(daemonSays("Server reply 6 that nothing on this connection asked for; ignored"));

    ASSERT_TRUE(commands("control type: SET_LOCATION altitude: 120\ncontrol type: START_MLAT\n"));
    EXPECT_TRUE(testsupport::waitFor([&] { return lines("mlat.starts").size() == 1; }, std::chrono::seconds(5)));
    // The status file holds the position as it is: valid JSON with the old latitude.
    const std::string status = dir.file("skyvane_status.json");
    double lat = 0;
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            auto t = testsupport::tryReadFile(status);
            if (!t || t->find("\"alt\": 120,") == std::string::npos) return false;
            json_t* root = json_loads(t->c_str(), 0, nullptr);
            if (!root) return false;
            lat = json_number_value(json_object_get(root, "lat"));
            json_decref(root);
            return true;
        },
        std::chrono::seconds(8)))
        << testsupport::tryReadFile(status).value_or("(no status file)");
    EXPECT_EQ(lat, 52.5);
    stopDaemon();
}

// The service may run with CAP_SYS_TIME as an ambient capability (for the clock
// correction); a companion the server starts must not inherit it.
TEST_F(DaemonControl, CompanionsStartWithoutTheServiceCapabilities) {
    const std::vector<std::string> setpriv = {"/usr/bin/setpriv", "--inh-caps", "+sys_time", "--ambient-caps",
                                              "+sys_time"};
    if (access(setpriv[0].c_str(), X_OK) != 0) GTEST_SKIP() << "no setpriv here";
    {
        std::vector<std::string> probe = setpriv;
        probe.push_back("/bin/true");
        Process p(probe);
        auto st = p.wait(std::chrono::seconds(5));
        if (!st || *st != 0) GTEST_SKIP() << "cannot grant an ambient capability here (not root)";
    }
    const std::string mlat = dir.file("mlat.sh");
    testsupport::writeFile(mlat, "#!/bin/sh\ngrep CapAmb /proc/self/status > '" + dir.file("mlat.caps.tmp") +
                                     "'\nmv '" + dir.file("mlat.caps.tmp") + "' '" + dir.file("mlat.caps") +
                                     "'\ntrap 'kill $!; exit 0' TERM\nsleep 60 &\nwait\n");
    chmod(mlat.c_str(), 0755);
    start("[mlat]\nmlat_cmd=" + mlat + "\n", {"--sn", "SV0000000555"}, true, setpriv);
    if (IsSkipped()) return;
    const std::string self = testsupport::readFile("/proc/" + std::to_string(daemon->pid()) + "/status");
    ASSERT_NE(self.find("CapAmb:\t0000000002000000"), std::string::npos) << "the daemon itself holds CAP_SYS_TIME";
    ASSERT_TRUE(commands("control type: SET_LOCATION altitude: 120\ncontrol type: START_MLAT\n"));
    ASSERT_TRUE(testsupport::waitFor([&] { return testsupport::fileExists(dir.file("mlat.caps")); },
                                     std::chrono::seconds(5)));
    EXPECT_EQ(testsupport::readFile(dir.file("mlat.caps")), "CapAmb:\t0000000000000000\n");
    stopDaemon();
}
