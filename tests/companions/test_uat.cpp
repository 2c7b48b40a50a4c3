// The UAT intake without sockets: its settings, the decoder process run through a
// stand-in script, the report parser with its type rules, and the line splitter over
// every way a stream can be cut.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "companions/uat.h"
#include "config/config.h"
#include "select/flight_queue.h"
#include "log/log.h"
#include "state/json_state.h"
#include "test_support.h"

namespace {

// The daemon hands the intake's reports to the upload queue; so do these tests.
[[maybe_unused]] const bool kReportsQueued = [] {
    // Runs during static initialisation, before main() and so before the first test. The constant
    // exists only to give the call a place at namespace scope and is not read anywhere.
    uat_setReportSink(upload_queuePush);
    return true;
}();

using Words = std::vector<std::string>;

// Empties the shared upload queue and returns copies with the newest item first. Called for its
// effect alone, it clears what earlier tests have left.
std::vector<FlightItem> takeQueue() {
    std::vector<FlightItem> out;
    for (auto& it : flightQueue_take(upload_queue())) out.push_back(it);
    return out;
}

}  // namespace

// ---- Settings ------------------------------------------------------------------------

TEST(UatConfig, DefaultsFollowTheKnownCommand) {
    testsupport::TempDir dir;
    const std::string ini = dir.file("skyvane.ini");
    const std::string program = dir.file("dump978-kx");
    // An empty file at the path is enough for the loader to accept it as an installed program.
    testsupport::writeFile(program, "");
    const std::string missing = dir.file("absent");
    // Without a dump978_enabled key the flag follows the command: 1 if there is one, 0 if not. A
    // value that is given wins and is kept as it stands, even 2 without a program. Autostart is 0
    // unless it is set.
    struct Case {
        const char* what;
        std::string file;
        // Points into the strings `program` and `missing` above, which therefore have to outlive
        // the table.
        const char* defaultProgram;
        std::optional<std::string> cmd;
        int enabled, autostart;
        // The two messages are separate steps. The default is tried when the command is missing or
        // empty, and "not found" follows when that program is absent too. With the program
        // installed, the first message appears without the second.
        bool triedDefault, notFound;
    } cases[] = {
        {"nothing set, no program", "[client]\n", missing.c_str(), std::nullopt, 0, 0, true, true},
        {"nothing set, program installed", "[client]\n", program.c_str(), program, 1, 0, true, false},
        {"command set", "[dump978]\ndump978_cmd=/opt/uat --x\n", missing.c_str(), "/opt/uat --x", 1, 0, false, false},
        {"empty command counts as none", "[dump978]\ndump978_cmd=\n", missing.c_str(), std::nullopt, 0, 0, true, true},
        {"explicitly disabled", "[dump978]\ndump978_cmd=/opt/uat\ndump978_enabled=0\nautostart_dump978=1\n",
         missing.c_str(), "/opt/uat", 0, 1, false, false},
        {"enabled without a program", "[dump978]\ndump978_enabled=2\n", missing.c_str(), std::nullopt, 2, 0, true,
         true},
    };
    // The level is raised before the loads because their debug messages are compared, and set to 0
    // once the loop is through.
    log_setDebugLevel(3);
    for (const auto& c : cases) {
        testsupport::writeFile(ini, c.file);
        testing::internal::CaptureStdout();
        // File and default program are both passed in, so the result does not depend on what is
        // installed on the machine.
        const int autostart = uat_loadUatConfigFrom(ini, c.defaultProgram);
        const std::string out = testing::internal::GetCapturedStdout();
        const UatSettings s = uat_settings();
        EXPECT_EQ(s.cmd, c.cmd) << c.what;
        EXPECT_EQ(s.enabled, c.enabled) << c.what;
        EXPECT_EQ(uat_enabled(), c.enabled) << c.what;
        EXPECT_EQ(autostart, c.autostart) << c.what;
        EXPECT_EQ(out.find("No 978 cmd defined! Let's try default....\n") != std::string::npos, c.triedDefault)
            << c.what;
        EXPECT_EQ(out.find("No 978 binary found\n") != std::string::npos, c.notFound) << c.what;
    }
    log_setDebugLevel(0);
    // The loaded settings belong to the whole process, so an empty set is stored for the tests
    // that follow.
    uat_setSettings({});
}

TEST(UatConfig, TheMainLoaderReadsTheSectionAndAPortInRange) {
    testsupport::TempDir dir;
    const std::string ini = dir.file("skyvane.ini");
    // Connects the UAT loader to the [dump978] section. config_load() can then fill the UAT
    // settings along with its own port and parameter fields.
    uat_registerHooks();
    // A port outside the range or without digits falls back to 28380. For example, 70000 is above
    // 65535, the highest TCP port.
    struct Case {
        const char* port;
        int expect;
    } cases[] = {{"28400", 28400}, {"70000", 28380}, {"-1", 28380}, {"abc", 28380}};
    for (const auto& c : cases) {
        testsupport::writeFile(ini, std::string("[client]\n[dump978]\ndump978_cmd=/opt/uat\nautostart_dump978=1\n") +
                                        "dump978_port=" + c.port + "\n");
        FeederConfig cfg;
        std::string arg0 = "skyvane", arg1 = "--config", arg2 = ini;
        // argv has to point to writable characters, hence the local strings. The closing nullptr
        // follows the C convention and is not part of the count of 3.
        char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // A result of -1 does not mean that nothing was read: the section and the port are filled
        // in all the same, as the checks below show.
        EXPECT_EQ(config_load(cfg, 3, argv), -1);
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(cfg.dump978_port, c.expect) << c.port;
        EXPECT_EQ(cfg.dump978_soapy_params.value_or(""), "--sdr driver=rtlsdr --sdr-auto-gain");
        EXPECT_EQ(uat_settings().cmd.value_or(""), "/opt/uat");
        EXPECT_EQ(uat_autostart(), 1);
    }
    // Takes the loader off again, so that later calls of config_load() in this process do not
    // change the UAT settings.
    config_setSectionLoader(ConfigSection::Dump978, nullptr);
    uat_setSettings({});
}

TEST(UatConfig, CommandIsPassedWholeHoweverLong) {
    // The extra parameters are split at blanks and come before the port, which closes the command.
    EXPECT_EQ(uat_buildCommand("/usr/bin/dump978-kx", "--sdr driver=rtlsdr --sdr-auto-gain", 28380),
              (Words{"/usr/bin/dump978-kx", "--sdr", "driver=rtlsdr", "--sdr-auto-gain", "--json-port", "28380"}));
    // Two blanks in a row yield no empty word, and an empty parameter string adds none. The
    // decoder would otherwise receive "" as an argument.
    EXPECT_EQ(uat_buildCommand("/opt/uat  --fixed", "", 1), (Words{"/opt/uat", "--fixed", "--json-port", "1"}));
    // Far beyond what a 300-byte command buffer would have held.
    const std::string longArg = "--sdr=" + std::string(400, 'x');
    const Words w = uat_buildCommand("/opt/" + std::string(200, 'p'), longArg + " --b", 28380);
    // The five words are the program, the long argument, --b, --json-port and the port. A
    // shortened command would lose words from the end.
    ASSERT_EQ(w.size(), 5u);
    EXPECT_EQ(w[1], longArg);
    EXPECT_EQ(w.back(), "28380");
}

// ---- The decoder process -------------------------------------------------------------

namespace {

// Pid, settings, hooks and the SIGCHLD action are all shared by the process. SetUp puts them into
// a known state and TearDown undoes this, so the order of the tests does not matter.
class UatProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // No auto-reap here: the running check must see through a zombie by itself.
        struct sigaction sa;
        // Zeroing also clears sa_flags. With the default action and no SA_NOCLDWAIT flag, an ended
        // child stays a zombie until someone waits for it.
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = SIG_DFL;
        sigaction(SIGCHLD, &sa, &savedChld_);
        // A full copy is kept, so a test may change any field of the global configuration without
        // having to restore it.
        saved_ = feeder_config();
        feeder_config().dump978_port = 28999;
        feeder_config().dump978_soapy_params = "--sdr driver=test";
        uat_forgetProcess();
        // Waits are noted and skipped. The checks then read the requested seconds and the tests
        // lose no time on them.
        companion_setSleeper([this](int s) { sleeps.push_back(s); });
        companion_setStateChangedHook([this] { ++reports; });
        log_setDebugLevel(1);
    }
    void TearDown() override {
        // The pid is fetched before the process is forgotten, since afterwards a remaining child
        // could be neither killed nor reaped. SIGKILL is used because it cannot be trapped, and
        // the blocking waitpid() therefore returns soon.
        const pid_t pid = uat_pid();
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        uat_forgetProcess();
        uat_setSettings({});
        // The sleeper and the hook captured `this`, so they have to be removed before the fixture
        // object goes away.
        companion_setSleeper(nullptr);
        companion_setSpawner(nullptr);
        companion_setStateChangedHook(nullptr);
        log_setDebugLevel(0);
        feeder_config() = saved_;
        // Comes after the waitpid() above, which still had to run under the default handling of
        // ended children.
        sigaction(SIGCHLD, &savedChld_, nullptr);
    }
    // A stand-in UAT decoder: records its arguments, writes no output, and on SIGTERM
    // notes it and exits.
    std::string standIn() {
        // The arguments are written one per line to args.tmp and then renamed. A rename within one
        // directory happens in a single step, so a test that sees "args" finds it complete.
        const std::string path = dir.file("uat.sh");
        // The trap comes first: the test stops the stand-in as soon as "args" is there.
        testsupport::writeFile(path, "#!/bin/sh\ntrap 'echo term > " + dir.file("term") + "; exit 0' TERM\n" +
                                         "for a in \"$@\"; do echo \"$a\"; done > " + dir.file("args.tmp") +
                                         "\nmv " + dir.file("args.tmp") + " " + dir.file("args") +
                                         "\nwhile true; do sleep 0.05; done\n");
        chmod(path.c_str(), 0755);
        return path;
    }
    // Sets the command and the flag; the port and the extra parameters come from the
    // feeder_config() values set in SetUp.
    void useCommand(const std::string& cmd) {
        UatSettings s;
        s.cmd = cmd;
        s.enabled = 1;
        uat_setSettings(s);
    }
    testsupport::TempDir dir;
    std::vector<int> sleeps;
    int reports = 0;
    FeederConfig saved_;
    struct sigaction savedChld_;
};

}  // namespace

TEST_F(UatProcessTest, StartStopWithTheStandIn) {
    useCommand(standIn() + " --fixed");
    testing::internal::CaptureStdout();
    uat_start978();
    const pid_t first = uat_pid();
    ASSERT_GT(first, 0);
    // The start makes one wait of 3 s before it looks whether the process survived.
    EXPECT_EQ(sleeps, std::vector<int>{3});
    EXPECT_EQ(uat_check978Running(), 1);
    ASSERT_TRUE(testsupport::waitFor([&] { return testsupport::fileExists(dir.file("args")); },
                                     std::chrono::seconds(5)));
    // Read line by line, this shows that --sdr and driver=test arrive as two arguments and that
    // the port is the one from the configuration.
    EXPECT_EQ(testsupport::readLines(dir.file("args")),
              (Words{"--fixed", "--sdr", "driver=test", "--json-port", "28999"}));

    uat_start978();  // already running: no second process
    EXPECT_EQ(uat_pid(), first);
    // A start brings no report here, in contrast to the multilateration client, whose starts are
    // counted.
    EXPECT_EQ(reports, 0);

    uat_stop978();
    EXPECT_EQ(sleeps, (std::vector<int>{3, 2}));
    EXPECT_EQ(reports, 1) << "a stop is reported at once";
    EXPECT_TRUE(testsupport::fileExists(dir.file("term")) ||
                testsupport::waitFor([&] { return testsupport::fileExists(dir.file("term")); },
                                     std::chrono::seconds(3)));
    // The stand-in has exited and nothing reaps it automatically: the check must.
    EXPECT_TRUE(testsupport::waitFor([] { return uat_check978Running() == 0; }, std::chrono::seconds(3)));
    // The check that found the process gone has also cleared the pid, so nothing can signal that
    // number later, when the system may have given it to another process.
    EXPECT_EQ(uat_pid(), 0);
    // With nothing running, a stop prints its message and changes nothing; the report count stays
    // at 1.
    uat_stop978();
    EXPECT_EQ(reports, 1);
    const std::string out = testing::internal::GetCapturedStdout();
    // The log shows the words joined by single blanks, which is why the expected line can be put
    // together from the script path and the fixed arguments.
    const std::string line = "Starting dump978 with this command: '" + standIn() +
                             " --fixed --sdr driver=test --json-port 28999'\n";
    for (const std::string& l : {line, std::string("Ok, dump978 started! Pid is: ") + std::to_string(first) + "\n",
                                 std::string("Looks like dump978 is already running.\n"),
                                 std::string("Succesfully stopped dump978!\n"),
                                 std::string("dump978 is not running.\n")})
        EXPECT_NE(out.find(l), std::string::npos) << l << "\n" << out;
}

TEST_F(UatProcessTest, ExitedChildIsNotReportedRunning) {
    // A child that ends by itself stays a zombie until reaped; signal 0 still finds it.
    companion_setSpawner([](const Words&) {
        const pid_t c = fork();
        // The child is a copy of the test process. _exit() ends it without flushing the inherited
        // output buffers or running destructors, either of which could disturb the test's captured
        // output.
        if (c == 0) _exit(0);
        return c;
    });
    useCommand("/opt/uat");
    testing::internal::CaptureStdout();
    uat_start978();
    std::string out = testing::internal::GetCapturedStdout();
    // It may already be gone at the check after the (skipped) 3 s wait.
    if (uat_pid() > 0) {
        // The child still counted as running when the start checked it, so a later check has to
        // notice the exit and reap it.
        EXPECT_TRUE(testsupport::waitFor([] { return uat_check978Running() == 0; }, std::chrono::seconds(3)));
    } else {
        // The child had ended before that check, and the start itself must then report the
        // failure.
        EXPECT_NE(out.find("Error starting dump978\n"), std::string::npos);
    }
    EXPECT_EQ(uat_pid(), 0);
    testing::internal::CaptureStdout();
    uat_stop978();
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("dump978 is not running.\n"), std::string::npos);
    // Nothing was stopped by request, so no change of state is reported.
    EXPECT_EQ(reports, 0);
}

TEST_F(UatProcessTest, FailedSpawnAndMissingCommand) {
    SKYVANE_SKIP_UNDER_EMULATION("the emulator starts programs with fork, so a failed exec is not reported to posix_spawn");
    useCommand(dir.file("does-not-exist"));
    testing::internal::CaptureStdout();
    uat_start978();
    // A program that cannot be executed leaves no pid behind, so the next start is not taken for a
    // second one.
    EXPECT_EQ(uat_pid(), 0);
    // Empty settings carry no command, and the following start must end before it reaches the
    // spawner.
    uat_setSettings({});
    uat_start978();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Error starting dump978\n"), std::string::npos);
    EXPECT_NE(out.find("dump978 command line not defined.\n"), std::string::npos);
}

TEST_F(UatProcessTest, RestartStopsWaitsAndStartsAgain) {
    std::vector<Words> spawned;
    pid_t child = 0;
    companion_setSpawner([&](const Words& w) {
        spawned.push_back(w);
        child = fork();
        if (child == 0) {
            // pause() keeps the child alive until a signal comes. It has no SIGTERM handler of its
            // own, so the stop ends it right there.
            pause();
            _exit(0);
        }
        return child;
    });
    useCommand("/opt/uat");
    // The real 2 s wait gives the old process time to go; here the wait is for exactly that.
    companion_setSleeper([this](int s) {
        sleeps.push_back(s);
        // The 2 s wait belongs to the stop, so polling is done for that value alone; the 3 s waits
        // are merely recorded. The polled check also reaps the child, without which the zombie
        // would remain.
        if (s == 2) testsupport::waitFor([] { return uat_check978Running() == 0; }, std::chrono::seconds(3));
    });
    testing::internal::CaptureStdout();
    uat_restart978();  // not running: only a start
    const pid_t first = uat_pid();
    ASSERT_GT(first, 0);
    uat_restart978();
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(spawned.size(), 2u);
    // The first 3 is from the start by the first restart. The second restart gives 2 for the stop,
    // 3 for its own pause and 3 for the new start.
    EXPECT_EQ(sleeps, (std::vector<int>{3, 2, 3, 3}));
    EXPECT_NE(uat_pid(), first);
    EXPECT_EQ(uat_check978Running(), 1);
    // One stop, one report: the first restart had nothing to stop, and starts are not reported.
    EXPECT_EQ(reports, 1);
}

TEST_F(UatProcessTest, StatusFileCarriesTheRunningFlag) {
    uat_registerHooks();
    // uat_registerHooks() also installs the section loader. This test needs only the status part,
    // so the loader is removed at once.
    config_setSectionLoader(ConfigSection::Dump978, nullptr);
    // Read before the start, this shows that the 1 below comes from the running process.
    EXPECT_EQ(json_statusInputs().dump978_running, 0);
    companion_setSpawner([](const Words&) {
        const pid_t c = fork();
        // The child has to be alive when the status is collected, so it waits in pause() until
        // TearDown kills it.
        if (c == 0) {
            pause();
            _exit(0);
        }
        return c;
    });
    useCommand("/opt/uat");
    testing::internal::CaptureStdout();
    uat_start978();
    testing::internal::GetCapturedStdout();
    const JsonStatusInputs in = json_statusInputs();
    EXPECT_EQ(in.dump978_running, 1);
    const std::string text = json_statusTextFrom(in);
    EXPECT_NE(text.find(", \"dump978\": 1"), std::string::npos) << text;
}

// ---- Reports -------------------------------------------------------------------------

TEST(UatReport, TypeRulesAndScalings) {
    // One row per rule. A new rule needs a JSON text, the expected result and, if the report is
    // accepted, a look at the resulting item.
    struct Case {
        const char* what;
        const char* json;
        // 1 means accepted, 0 means the text was parsed but gives nothing to queue, and -1 means
        // it was rejected. An array at the top level gives 0, whereas a bare string gives -1
        // although it is valid JSON.
        int rc;
        // Called for accepted reports only, so rows with another result pass nullptr.
        std::function<void(const FlightItem&)> check;
    } cases[] = {
        {"address only is queued", R"({"address":"a1b2c3"})", 1,
         [](const FlightItem& it) {
             EXPECT_TRUE(it.has_addr);
             EXPECT_EQ(it.addr, 0xa1b2c3);
             // The has_ flags tell an absent field from one with the value 0, so they must stay
             // false if the report says nothing.
             EXPECT_FALSE(it.has_position || it.has_gnd_speed || it.has_heading || it.has_vert_rate);
         }},
        {"full report", R"({"address":"ABC123","position":{"lat":47.5,"lon":-122.25},"ground_speed":455,)"
                        R"("true_track":359.9,"vertical_velocity_geometric":-640,"callsign":"N1","extra":[1,2]})",
         1,
         [](const FlightItem& it) {
             // Hex digits are accepted in upper and lower case.
             EXPECT_EQ(it.addr, 0xabc123);
             EXPECT_TRUE(it.has_position);
             // Latitude and longitude have to be JSON reals. An integer such as 47 makes the whole
             // position be ignored, as a later row shows.
             EXPECT_DOUBLE_EQ(it.latitude, 47.5);
             EXPECT_DOUBLE_EQ(it.longitude, -122.25);
             EXPECT_TRUE(it.has_gnd_speed);
             // The item holds tenths of the reported speed with the remainder cut off: 455 / 10 =
             // 45.5 becomes 45.
             EXPECT_EQ(it.gnd_speed, 45);
             EXPECT_TRUE(it.has_heading);
             // The track is treated alike: 359.9 / 10 = 35.99 becomes 35 and is not rounded up to
             // 36.
             EXPECT_EQ(it.heading, 35);
             EXPECT_TRUE(it.has_vert_rate);
             EXPECT_EQ(it.vert_rate, -64);
             // The report has a callsign, but the parser does not take it over; unknown members
             // such as "extra" do no harm either.
             EXPECT_FALSE(it.has_callsign);
         }},
        {"negative values truncate toward zero",
         R"({"address":"1","ground_speed":-19,"vertical_velocity_barometric":-655})", 1,
         [](const FlightItem& it) {
             // -19 / 10 = -1.9 becomes -1. Rounding down would give -2, and the same goes for
             // -655, which becomes -65 and not -66.
             EXPECT_EQ(it.gnd_speed, -1);
             EXPECT_EQ(it.vert_rate, -65);
         }},
        {"barometric rate wins", R"({"address":"1","vertical_velocity_geometric":1000,)"
                                 R"("vertical_velocity_barometric":-320})",
         1, [](const FlightItem& it) { EXPECT_EQ(it.vert_rate, -32); }},
        {"barometric first in the text wins too", R"({"address":"1","vertical_velocity_barometric":50,)"
                                                  R"("vertical_velocity_geometric":990})",
         1, [](const FlightItem& it) { EXPECT_EQ(it.vert_rate, 5); }},
        {"integer lat is ignored", R"({"address":"1","position":{"lat":47,"lon":-122.5}})", 1,
         [](const FlightItem& it) { EXPECT_FALSE(it.has_position); }},
        {"wrong JSON types are ignored",
         R"({"address":"1","ground_speed":455.0,"true_track":90,"vertical_velocity_geometric":"100",)"
         R"("vertical_velocity_barometric":null,"position":[1.5,2.5]})",
         1,
         [](const FlightItem& it) {
             // Each value has the wrong type for its field: speed and vertical rate must be
             // integers, the track a real and the position an object. So 455.0 and 90 are refused
             // for their type, not their size, and the report is still queued for its address.
             EXPECT_FALSE(it.has_gnd_speed || it.has_heading || it.has_vert_rate || it.has_position);
         }},
        {"a bad barometric rate leaves the geometric one",
         R"({"address":"1","vertical_velocity_barometric":1.5,"vertical_velocity_geometric":200})", 1,
         [](const FlightItem& it) { EXPECT_EQ(it.vert_rate, 20); }},
        {"values beyond the wire fields are dropped",
         R"({"address":"1","ground_speed":9223372036854775807,"true_track":1e300,)"
         R"("vertical_velocity_geometric":-9223372036854775807,"position":{"lat":1e300,"lon":2.5}})",
         1,
         [](const FlightItem& it) {
             // Even after the division by ten these numbers do not fit the item. Just the fields
             // concerned are dropped; converting them anyway would send meaningless values.
             EXPECT_FALSE(it.has_gnd_speed || it.has_heading || it.has_vert_rate || it.has_position);
         }},
        {"largest speed that fits", R"({"address":"1","ground_speed":21474836479})", 1,
         [](const FlightItem& it) { EXPECT_EQ(it.gnd_speed, 2147483647); }},
        {"fields without an address are not queued", R"({"position":{"lat":1.5,"lon":2.5},"ground_speed":10})", 0,
         nullptr},
        {"address that is not hex", R"({"address":"zz1234","ground_speed":10})", 0, nullptr},
        {"address too wide", R"({"address":"123456789","ground_speed":10})", 0, nullptr},
        {"address as a number", R"({"address":123456})", 0, nullptr},
        {"non-ICAO flag bit kept", R"({"address":"1abcdef"})", 1,
         [](const FlightItem& it) { EXPECT_EQ(it.addr, 0x1abcdef); }},
        {"no field at all", R"({"foo":1})", 0, nullptr},
        {"not an object", R"([{"address":"abc"}])", 0, nullptr},
        {"a bare string", R"("abc")", -1, nullptr},
        {"not JSON", "hello", -1, nullptr},
        {"NaN text", R"({"address":"1","true_track":NaN})", -1, nullptr},
        {"number too big for JSON integers", R"({"address":"1","ground_speed":99999999999999999999999})", -1,
         nullptr},
        {"real overflow", R"({"address":"1","true_track":1e999})", -1, nullptr},
        {"two documents in one text", R"({"address":"1"}{"address":"2"})", -1, nullptr},
        {"truncated", R"({"address":"1","posi)", -1, nullptr},
    };
    for (const auto& c : cases) {
        // A fresh item for each row, so a flag set by one report cannot show up in the next.
        FlightItem it;
        // The time is passed in and not read from a clock, which makes the timestamp of the item
        // predictable.
        EXPECT_EQ(uat_parseReport(c.json, 1234, it), c.rc) << c.what;
        if (c.rc == 1) {
            EXPECT_EQ(it.kind, 5) << c.what;
            EXPECT_EQ(it.timestamp, 1234u) << c.what;
            EXPECT_TRUE(it.has_is_978 && it.is_978) << c.what;
            if (c.check) c.check(it);
        }
    }
    FlightItem it;
    // The length 17 counts 15 characters of JSON, the NUL and the x. Without it the view would end
    // at the NUL and the text would pass as a valid report.
    EXPECT_EQ(uat_parseReport(std::string_view("{\"address\":\"1\"}\0x", 17), 0, it), -1) << "bytes after a NUL";
}

TEST(UatReport, StoreQueuesAcceptedReportsOnly) {
    // Clears items left by other tests, because the size of the queue is checked below.
    takeQueue();
    log_setDebugLevel(4);
    testing::internal::CaptureStdout();
    // The counters keep running for the whole process, so the test compares differences and not
    // absolute values.
    const UatCounters before = uat_counters();
    EXPECT_EQ(uat_store978data(R"({"address":"abc123","ground_speed":300})"), 1);
    EXPECT_EQ(uat_store978data("not json"), -1);
    EXPECT_EQ(uat_store978data(R"({"ground_speed":300})"), 0);
    EXPECT_EQ(uat_store978data(R"({"address":"def456"})"), 1);
    const std::string out = testing::internal::GetCapturedStdout();
    log_setDebugLevel(0);
    const UatCounters after = uat_counters();
    // Every line falls into one class: 4 lines are 2 queued, 1 invalid and 1 empty. A report with
    // a speed but no address counts as empty.
    EXPECT_EQ(after.lines - before.lines, 4u);
    EXPECT_EQ(after.queued - before.queued, 2u);
    EXPECT_EQ(after.invalid - before.invalid, 1u);
    EXPECT_EQ(after.empty - before.empty, 1u);
    EXPECT_NE(out.find("Invalod JSON packet.\n"), std::string::npos);
    EXPECT_NE(out.find("Sending UAT packet...\n"), std::string::npos);
    const auto q = takeQueue();
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0].addr, 0xdef456);  // newest at the head
    EXPECT_EQ(q[1].addr, 0xabc123);
    // The item holds 30 for a reported speed of 300, the same division by ten as in the parser
    // test.
    EXPECT_EQ(q[1].gnd_speed, 30);
    // A time in seconds would be about a thousand times smaller and fail this bound.
    EXPECT_GT(q[0].timestamp, 1600000000000u) << "wall-clock milliseconds";
}

// ---- The line splitter ---------------------------------------------------------------

namespace {

// Feeds one splitter piece by piece, as successive reads from a connection would, and adds up the
// lines it reports as dropped. The splitter is the caller's, so its state can be inspected or used
// further afterwards.
std::vector<std::string> splitInPieces(UatLineSplitter& sp, const std::vector<std::string>& pieces,
                                       size_t* dropped = nullptr) {
    std::vector<std::string> lines;
    size_t d = 0;
    // The callback gets a string_view, which owns no memory. The line is copied into a string at
    // once, since the view need not stay valid after the call.
    for (const auto& p : pieces) d += sp.feed(p.data(), p.size(), [&](std::string_view l) { lines.emplace_back(l); });
    if (dropped) *dropped = d;
    return lines;
}

}  // namespace

TEST(UatLines, EveryCutGivesTheSameLines) {
    const std::string a = R"({"address":"a1"})", b = R"({"address":"b2","ground_speed":10})";
    const std::string stream = a + "\n" + b + "\n";
    // Each row cuts a stream holding the same two reports and must give exactly a and b. The hard
    // cut is the one between CR and LF: the CR ends one read, and only the next read shows that it
    // belonged to the line end. Blank lines, including one made of CR and LF, produce no output.
    std::vector<std::pair<const char*, std::vector<std::string>>> cuts = {
        {"one read", {stream}},
        {"two in one read, then nothing", {stream, ""}},
        {"one across three reads", {a.substr(0, 3), a.substr(3, 6), a.substr(9) + "\n" + b + "\n"}},
        {"cut right before the line end", {a, "\n" + b, "\n"}},
        {"cut right after the line end", {a + "\n", b + "\n"}},
        {"CRLF line ends", {a + "\r\n" + b.substr(0, 5), b.substr(5) + "\r", "\n"}},
        {"blank lines between", {"\n\n" + a + "\n\r\n", "\n" + b + "\n\n"}},
    };
    std::vector<std::string> bytes;
    // Single bytes put a cut at every position of the stream, which covers what the hand-made rows
    // leave out.
    for (char c : stream) bytes.emplace_back(1, c);
    cuts.push_back({"a byte at a time", bytes});
    for (const auto& [what, pieces] : cuts) {
        UatLineSplitter sp;
        EXPECT_EQ(splitInPieces(sp, pieces), (std::vector<std::string>{a, b})) << what;
        // After the last line end nothing may be left over, or it would be put in front of the
        // next report.
        EXPECT_EQ(sp.pending(), 0u) << what;
    }
    UatLineSplitter sp;
    EXPECT_TRUE(splitInPieces(sp, {a}).empty()) << "a partial line waits for the rest";
    // The 16 bytes of the unfinished line are held back in full.
    EXPECT_EQ(sp.pending(), a.size());
    // Needed when a connection is lost in the middle of a line; without it the held bytes would be
    // joined to the first line of the next connection.
    sp.reset();
    EXPECT_EQ(splitInPieces(sp, {b + "\n"}), std::vector<std::string>{b}) << "nothing of the lost line is left";
}

TEST(UatLines, OverlongLinesAreDroppedAndTheStreamResynchronises) {
    const std::string good = "{}";
    struct Case {
        const char* what;
        // The longest line content accepted, not counting CR or LF. With a limit of 8, eight
        // characters plus CR still pass, so the ninth byte cannot be judged before it is known to
        // be a CR.
        size_t limit;
        std::vector<std::string> pieces;
        std::vector<std::string> lines;
        // Counts lines, not bytes or reads. A long line spread over three reads counts once, and
        // what follows its line end is read normally again: of "12345", "6789abc" and "def\n"
        // nothing is delivered, but the {} after them is.
        size_t dropped;
    } cases[] = {
        {"exactly at the limit", 8, {"12345678\n" + good + "\n"}, {"12345678", good}, 0},
        {"at the limit with CR", 8, {"12345678\r\n"}, {"12345678"}, 0},
        {"one over in one read", 8, {"123456789\n" + good + "\n"}, {good}, 1},
        {"one over, CR after it", 8, {"123456789\r\n" + good + "\n"}, {good}, 1},
        {"over across reads", 8, {"12345", "6789abc", "def\n", good + "\n"}, {good}, 1},
        {"two long lines in a row", 8, {std::string(20, 'x') + "\n" + std::string(9, 'y') + "\n" + good + "\n"},
         {good},
         2},
        {"long line ending in a later read", 8, {std::string(30, 'x'), std::string(30, 'x'), "\n" + good + "\n"},
         {good},
         1},
    };
    for (const auto& c : cases) {
        UatLineSplitter sp(c.limit);
        size_t dropped = 0;
        EXPECT_EQ(splitInPieces(sp, c.pieces, &dropped), c.lines) << c.what;
        EXPECT_EQ(dropped, c.dropped) << c.what;
        // The total kept by the splitter must agree with the sum of what the single feed() calls
        // returned.
        EXPECT_EQ(sp.droppedTotal(), c.dropped) << c.what;
    }

    // A 1 MiB line at the real limit, fed as the reader does: nothing kept beyond the
    // limit, and the next report comes through.
    UatLineSplitter sp;
    const std::string report = R"({"address":"a1"})";
    const std::string huge(1 << 20, 'z');
    std::vector<std::string> pieces;
    // 1048576 bytes in steps of 4095 make 256 full pieces and a last one of 256 bytes, so the line
    // passes the limit long before its end is seen.
    for (size_t i = 0; i < huge.size(); i += 4095) pieces.push_back(huge.substr(i, 4095));
    // The line end of the huge line and the next report come in one read, so the splitter has to
    // switch from skipping to collecting within a single call.
    pieces.push_back("\n" + report + "\n");
    size_t maxPending = 0, dropped = 0;
    std::vector<std::string> lines;
    for (const auto& p : pieces) {
        dropped += sp.feed(p.data(), p.size(), [&](std::string_view l) { lines.emplace_back(l); });
        // Measured after each piece, because the amount at the end would not show how much was
        // held in between.
        maxPending = std::max(maxPending, sp.pending());
    }
    EXPECT_EQ(lines, std::vector<std::string>{report});
    EXPECT_EQ(dropped, 1u);
    // The one byte above the limit is room for a CR that may turn out to be part of the line end.
    // Beyond that, memory use must not grow with the length of the line.
    EXPECT_LE(maxPending, UatLineSplitter::kDefaultMaxLine + 1);
}
