// The multilateration client: its command line, the start conditions, and a stand-in
// client started, supervised by the watchdog and stopped.
#include "companion_fixture.h"

#include "companions/mlat.h"
#include "control/status.h"

namespace {

using Words = std::vector<std::string>;

// Holds complete settings that meet the start conditions, so a test that alters one field of its
// own copy can tie the outcome to that field. The ports and input_type are left alone here; the
// values dump1090, 32457 and 32004 in the expected command are therefore defaults.
MlatSettings station() {
    MlatSettings s;
    s.cmd = "/opt/mlat/client";
    s.server = "127.0.0.1:40900";
    s.lat = 52.5;
    s.lon = -13.25;
    s.alt = 120;
    s.sn = "SV0000000555";
    return s;
}

// The client's pid is state of the whole process, read through mlat_pid(). It is forgotten before
// and after each test, because a leftover pid would make the next start believe a client already
// runs.
class Mlat : public CompanionFixture {
protected:
    void SetUp() override {
        CompanionFixture::SetUp();
        mlat_forgetPid();
    }
    void TearDown() override {
        // A client still running at the end goes into standIns() before its pid is forgotten.
        // Afterwards mlat_pid() could no longer name it and the process would be lost to the base
        // class.
        if (mlat_pid() > 0) standIns().push_back(mlat_pid());
        mlat_forgetPid();
        CompanionFixture::TearDown();
    }
    // The text in `extra` lands behind the [mlat] section and is read as keys of that section. The
    // ports are set apart from the defaults seen above, which lets a later check prove that a
    // start takes them from feeder_config().
    void writeConfig(const std::string& extra) {
        testsupport::writeFile(ini, "[client]\nlat=52.5\nlon=13.4\nalt=0\nsn=SV0000000555\n[mlat]\nmlat_cmd=" +
                                        standIn("mlat") + " --fixed\nserver=127.0.0.1:40900\n" + extra);
        feeder_config().beast_output_port = "31457";
        feeder_config().beast_input_port = "31004";
        mlat_loadMlatConfig();
    }
};

}  // namespace

TEST(MlatCommand, EverySettingInItsPlace) {
    // Latitude and longitude are printed with six decimals, so 52.5 becomes 52.500000, while the
    // altitude stays a whole number.
    const Words tail = {"--input-type", "dump1090", "--input-connect", "127.0.0.1:32457", "--server", "127.0.0.1:40900",
                        "--lat", "52.500000", "--lon", "-13.250000", "--alt", "120", "--user", "SV0000000555",
                        "--results", "beast,connect,127.0.0.1:32004"};
    Words expect = {"/opt/mlat/client"};
    expect.insert(expect.end(), tail.begin(), tail.end());
    EXPECT_EQ(mlat_buildCommand(station()), expect);

    MlatSettings s = station();
    s.input_type = "beast";
    s.server = "mlat.example.invalid:41000";
    s.alt = 0;
    s.beast_output_port = "40457";
    s.beast_input_port = "40004";
    s.cmd = "/opt/a folder/client";  // a program path is split like any command line
    Words w = mlat_buildCommand(s);
    EXPECT_EQ(Words(w.begin(), w.begin() + 2), (Words{"/opt/a", "folder/client"}));
    const Words changed = {"--input-type", "beast", "--input-connect", "127.0.0.1:40457", "--server",
                           "mlat.example.invalid:41000", "--lat", "52.500000", "--lon", "-13.250000", "--alt", "0",
                           "--user", "SV0000000555", "--results", "beast,connect,127.0.0.1:40004"};
    EXPECT_EQ(Words(w.begin() + 2, w.end()), changed);

    // A long server list is passed whole, as one argument.
    s.server = std::string(400, 'x') + ":40900";
    w = mlat_buildCommand(s);
    // The split program path takes words 0 and 1, and the input type and input address take 2 to
    // 5. That puts --server at 6 and its value at 7.
    EXPECT_EQ(w[7], s.server);
}

TEST_F(Mlat, MissingParametersBlockTheStartButAltitudeZeroDoesNot) {
    std::vector<Words> spawned;
    // Recording the words and returning -1 launches nothing. One recorded call proves that the
    // conditions were met, and since no pid results, the next case doesn't meet a client that is
    // already running.
    companion_setSpawner([&](const Words& w) {
        spawned.push_back(w);
        return pid_t(-1);
    });
    // Zero counts as missing for latitude and longitude, yet it is a valid altitude; there, -999
    // blocks the start. A serial may be missing in two ways, unset or empty, and both must block.
    struct Case {
        const char* what;
        std::function<void(MlatSettings&)> set;
        bool starts;
    } cases[] = {
        {"complete", [](MlatSettings&) {}, true},
        {"altitude 0", [](MlatSettings& s) { s.alt = 0; }, true},
        {"altitude -999", [](MlatSettings& s) { s.alt = -999; }, false},
        {"latitude 0", [](MlatSettings& s) { s.lat = 0; }, false},
        {"longitude 0", [](MlatSettings& s) { s.lon = 0; }, false},
        {"no serial", [](MlatSettings& s) { s.sn.reset(); }, false},
        {"empty serial", [](MlatSettings& s) { s.sn = ""; }, false},
    };
    for (const auto& c : cases) {
        spawned.clear();
        MlatSettings s = station();
        c.set(s);
        testing::internal::CaptureStdout();
        mlat_startMLATWith(s);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(spawned.size(), c.starts ? 1u : 0u) << c.what;
        EXPECT_EQ(out.find("Can't start MLAT. Missing parameters.\n") != std::string::npos, !c.starts) << c.what;
        // A permitted start still ends in an error message, since the spawner above returned -1.
        if (c.starts) {
            EXPECT_NE(out.find("Error starting MLAT\n"), std::string::npos) << c.what;
        }
    }
    // Blanks alone split into no words at all. Without this condition the first option would take
    // the place of the program name.
    for (const char* cmd : {"", "   "}) {
        MlatSettings s = station();
        s.cmd = cmd;
        spawned.clear();
        testing::internal::CaptureStdout();
        mlat_startMLATWith(s);
        EXPECT_NE(testing::internal::GetCapturedStdout().find("MLAT command line not defined.\n"), std::string::npos);
        EXPECT_TRUE(spawned.empty());
    }
}

TEST_F(Mlat, LoaderReadsTheFileAndAStartTakesTheStationFromIt) {
    testsupport::writeFile(ini, "[client]\nlat=1.5\nlon=2.5\nalt=30\n[mlat]\nautostart_mlat=false\n");
    mlat_loadMlatConfig();
    MlatSettings s = mlat_currentSettings();
    EXPECT_FALSE(s.cmd.has_value()) << "no client program on this machine";
    EXPECT_EQ(s.input_type, "dump1090");
    // Only the part from the last colon on is compared, which pins the default port and leaves the
    // host open.
    EXPECT_EQ(s.server.substr(s.server.rfind(':')), ":40900");
    EXPECT_EQ(mlat_autostart(), 0);
    EXPECT_EQ(s.lat, 1.5);
    EXPECT_EQ(s.alt, 30);
    EXPECT_FALSE(s.sn.has_value());

    // The serial the aggregator assigns later is seen by the next start.
    testsupport::writeFile(ini, "[client]\nlat=1.5\nlon=2.5\nalt=30\nsn=SV0000000777\n[mlat]\nmlat_cmd=/x\n"
                                "input_type=beast\nserver=127.0.0.1:5\n");
    mlat_loadMlatConfig();
    s = mlat_currentSettings();
    EXPECT_EQ(s.cmd, "/x");
    EXPECT_EQ(s.input_type, "beast");
    EXPECT_EQ(s.server, "127.0.0.1:5");
    EXPECT_EQ(s.sn, "SV0000000777");
    // The first load had set this to 0 and the second file has no autostart_mlat key. The value 1
    // shows that a load restores the default and does not keep the earlier setting.
    EXPECT_EQ(mlat_autostart(), 1);
}

TEST_F(Mlat, StartsOnceIsSupervisedAndStops) {
    writeConfig("autostart_mlat=true\n");
    testing::internal::CaptureStdout();
    mlat_startMLAT();
    pid_t first = mlat_pid();
    ASSERT_GT(first, 0);
    EXPECT_EQ(mlat_checkMLATRunning(), 1);
    // The pid exists before the script has got as far as writing its arguments, so the record has
    // to be awaited before argsOf() is read.
    ASSERT_TRUE(waitArgs("mlat", 1));
    EXPECT_EQ(argsOf("mlat")[0],
              "--fixed --input-type dump1090 --input-connect 127.0.0.1:31457 --server 127.0.0.1:40900 --lat "
              "52.500000 --lon 13.400000 --alt 0 --user SV0000000555 --results beast,connect,127.0.0.1:31004");
    // The start asks for one wait of 3 s, which is recorded here and not slept through.
    EXPECT_EQ(takeSleeps(), std::vector<int>{3});
    EXPECT_EQ(reports.load(), 1);

    mlat_startMLAT();  // runs already
    EXPECT_EQ(mlat_pid(), first);

    // The status reporter's watchdog, driven with explicit time: armed at its start, due
    // 30 s later; with the client running it starts nothing.
    const SendStatsActions actions = status_defaultSendStatsActions();
    SendStatsState wd = status_sendStatsStart(1000000);
    // With the timer armed at 1000000 ms, 1029999 is 29999 ms later and one short of due; 1030000
    // is the first pass that checks.
    EXPECT_FALSE(velmor_sendStatsPass(wd, 1029999, actions).mlatChecked);
    EXPECT_TRUE(velmor_sendStatsPass(wd, 1030000, actions).mlatChecked);
    EXPECT_EQ(mlat_pid(), first);

    // Killed behind our back: seen as stopped (its zombie is reaped), started again.
    ::kill(first, SIGKILL);
    // The polled check does the work itself: the call that finds the client gone also sets the pid
    // back to 0, as the next assertion expects.
    ASSERT_TRUE(testsupport::waitFor([] { return mlat_checkMLATRunning() == 0; }, std::chrono::seconds(5)));
    EXPECT_EQ(mlat_pid(), 0);
    // The interval counts from the last check at 1030000, so the next one is due at 1060000.
    // Autostart is on, and that pass therefore brings the client back.
    EXPECT_FALSE(velmor_sendStatsPass(wd, 1059999, actions).mlatChecked);
    EXPECT_TRUE(velmor_sendStatsPass(wd, 1060000, actions).mlatChecked);
    pid_t second = mlat_pid();
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    ASSERT_TRUE(waitArgs("mlat", 2));
    EXPECT_EQ(argsOf("mlat").size(), 2u) << "exactly one more client";

    // Discards the wait recorded by the watchdog's start, so that the list compared below holds
    // just the stop's 2 s.
    takeSleeps();
    mlat_stopMLAT();
    EXPECT_EQ(takeSleeps(), std::vector<int>{2});
    EXPECT_TRUE(termed("mlat"));
    EXPECT_TRUE(testsupport::waitFor([] { return mlat_checkMLATRunning() == 0; }, std::chrono::seconds(5)));
    mlat_stopMLAT();
    std::string out = testing::internal::GetCapturedStdout();
    for (const char* line : {"Starting MLAT with this command: '", "Ok, MLAT started! Pid is: ",
                             "Looks like MLAT is already running.\n", "Succesfully stopped MLAT!\n",
                             "MLAT is not running.\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line;
    // The first start, the watchdog's start and the first stop make three. Neither the start
    // refused as already running nor the stop without a client adds a report.
    EXPECT_EQ(reports.load(), 3) << "two starts and one stop were reported";
}

TEST_F(Mlat, WatchdogLeavesAStoppedClientAloneWithoutAutostart) {
    writeConfig("autostart_mlat=false\n");
    SendStatsState wd = status_sendStatsStart(0);
    // mlatChecked says that the check was due and made, not that a client was started. The pid and
    // the missing argument file show that nothing was launched.
    EXPECT_TRUE(velmor_sendStatsPass(wd, 30000, status_defaultSendStatsActions()).mlatChecked);
    EXPECT_EQ(mlat_pid(), 0);
    EXPECT_FALSE(testsupport::fileExists(dir.file("mlat.args")));
}

TEST_F(Mlat, RestartStopsWaitsAndStarts) {
    writeConfig("");
    testing::internal::CaptureStdout();
    mlat_restartMLAT();  // not running: only a start
    pid_t first = mlat_pid();
    ASSERT_GT(first, 0);
    // A single 3 s wait belongs to a start; a stop would have put its 2 s in front.
    EXPECT_EQ(takeSleeps(), std::vector<int>{3});
    ASSERT_TRUE(waitArgs("mlat", 1));
    // The real waits give the old client time to go; here the wait is for exactly that.
    companion_setSleeper([&](int) {
        testsupport::waitFor(
            [&] {
                // waitpid returns the pid when it reaps the client here and a negative value when
                // the client was already reaped elsewhere. Either way the old process is gone; if
                // it still ran, the following start could be declined as already running.
                pid_t r = ::waitpid(first, nullptr, WNOHANG);
                return r == first || r < 0;
            },
            std::chrono::seconds(3));
    });
    mlat_restartMLAT();
    testing::internal::GetCapturedStdout();
    EXPECT_GT(mlat_pid(), 0);
    EXPECT_NE(mlat_pid(), first);
    EXPECT_TRUE(termed("mlat"));
}

TEST_F(Mlat, ConcurrentStartsRunOneClient) {
    writeConfig("");
    testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    // Testing for a client and spawning one must act as a single step. Otherwise two of these
    // threads could both find none and both launch.
    for (int i = 0; i < 4; ++i) threads.emplace_back([] { mlat_startMLAT(); });
    for (auto& t : threads) t.join();
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(waitArgs("mlat", 1));
    // waitArgs() is satisfied by the first record, so a surplus client gets 200 ms more to write
    // its own before they are counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(argsOf("mlat").size(), 1u);
}
