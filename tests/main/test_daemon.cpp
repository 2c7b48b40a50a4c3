// The daemon as a user runs it: options, key handling, network-mode checks, the pid
// file and an orderly stop. Every configuration points every host at 127.0.0.1 on
// ports picked here, and every file into the test's own folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "test_support.h"

using testsupport::binPath;
using testsupport::fileExists;
using testsupport::freePort;
using testsupport::readFile;
using testsupport::run;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// Exactly 32 characters, the length the --setkey message demands; the refusal test cuts it to 31
// to get the nearest wrong length.
const std::string kKey = "0123456789abcdef0123456789abcdef";

// A complete configuration that keeps everything on this machine.
std::string safeConfig(const TempDir& dir, const std::string& pidPath, int sourcePort) {
    testsupport::StationConfig c;
    // SetKeyThenShowKey looks for this line after a key is stored, to show that saving keeps text
    // that is not a setting.
    c.comment = "# test station\n";
    c.folder = dir.path();
    // Passed apart from the folder so that a test can aim the pid file at a missing or unusable
    // place while the other files stay in the test's folder.
    c.pidFile = pidPath;
    c.sourcePort = sourcePort;
    return testsupport::stationConfigText(c);
}

// Gives each test a fresh folder holding a complete configuration, which the test may edit before
// running the program. Runs that end by themselves go through run or runWith and are judged by
// status and output; a daemon that must be signalled is held as a testsupport::Process instead.
class ProcessFrame : public ::testing::Test {
protected:
    void SetUp() override {
        ini = dir.file("skyvane.ini");
        pid = dir.file("skyvane.pid");
        writeFile(ini, safeConfig(dir, pid, freePort()));
    }
    testsupport::RunResult runWith(std::vector<std::string> args) {
        // The program and its configuration go in front, so the test's own options follow them.
        // args is a copy, so the case tables that callers pass in stay unchanged.
        args.insert(args.begin(), {binPath("skyvane"), "--config", ini});
        return run(args);
    }
    TempDir dir;
    std::string ini, pid;
};

TEST_F(ProcessFrame, VersionOptions) {
    struct Case {
        const char* option;
        const char* out;
    };
    // Output is compared whole: the first two forms end in a newline, while the version3 form is
    // the bare build number without one.
    const Case cases[] = {
        {"--version", "Skyvane v1.0.10 (build 20231120150000)\n"},
        {"-v", "Skyvane v1.0.10 (build 20231120150000)\n"},
        {"--version2", "Skyvane v1.0.10 (build 20231120150000 Arch: raspberry)\n"},
        {"-v2", "Skyvane v1.0.10 (build 20231120150000 Arch: raspberry)\n"},
        {"--version3", "20231120150000"},
        {"-v3", "20231120150000"},
    };
    for (const auto& c : cases) {
        // Ends at once: the options after it (even a bad one) are never looked at.
        auto r = run({binPath("skyvane"), c.option, "--setkey", "short", "--config", dir.file("absent.ini")});
        // Status 0 also shows that the bad key was not judged, since a key of the wrong length
        // ends with status 1.
        EXPECT_EQ(r.status, 0) << c.option;
        EXPECT_EQ(r.out, c.out) << c.option;
    }
}

TEST_F(ProcessFrame, HelpOnStandardError) {
    // Run without --config, so the result must not depend on whether the default configuration
    // file exists on this machine.
    auto r = run({binPath("skyvane"), "-h"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(
        r.err,
        "Starting Skyvane Version 20231120150000\n"
        "\n"
        "\t--config [-c]\t <filename>\t\tSpecify configuration file to use. (default: /etc/skyvane.ini)\n"
        "\t--device [-d]\t <number>\t\tSpecify device number to use.\n"
        "\t--showkey [-sw]\t\t\t\tShow current sharing key set in  configuration file.\n"
        "\t--setkey [-sk] <sharing key>\t\tSet sharing key and store in configuration file.\n"
        "\t--set-network-mode <on / off>\t\tEnable or disable network mode (get data from external host).\n"
        "\t--set-network-protocol <beast/raw>\tSet network protocol for external host.\n"
        "\t--set-network-port <port>\t\tSet network port for external host.\n"
        "\t--no-start\t\t\t\tDon't start application, just set options and save to configuration file.\n"
        "\t--status [-st] [--json]\t\t\tShow the running station's health step by step and exit.\n"
        "\t--help [-h]\t\t\t\tDisplay this message.\n"
        "\n");
}

TEST_F(ProcessFrame, SetKeyThenShowKey) {
    // Having no key is not an error: the run explains it, names the file and ends with status 0.
    auto none = runWith({"--showkey"});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out,
              "\nYour sharing key is not set or is not valid. If is not set, a new sharing key will be "
              "create on first "
              "connection.\nConfiguration file: " +
                  ini + "\n\n");

    // Both options in one run: -sw must show the key that --setkey has just been given.
    auto r = runWith({"--setkey", kKey, "-sw"});
    EXPECT_EQ(r.status, 0);
    // rfind with position 0 can only match at the start, so this is a starts-with check; what
    // stands between the key and the file name is left open.
    EXPECT_EQ(r.out.rfind("\nSharing key: " + kKey + "\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("Configuration file: " + ini + "\n\n"), std::string::npos);
    std::string text = readFile(ini);
    EXPECT_NE(text.find("key=" + kKey), std::string::npos);
    EXPECT_NE(text.find("# test station"), std::string::npos);
    // The start-up banner is absent, so showing the key ended the run before the daemon started.
    EXPECT_EQ(r.err.find("Starting Skyvane Version"), std::string::npos);

    // A new process, so the key can only have come from the file.
    auto again = runWith({"-sw"});
    EXPECT_EQ(again.out.rfind("\nSharing key: " + kKey + "\n", 0), 0u);
}

TEST_F(ProcessFrame, ShortKeyAndOtherRefusedValuesLeaveFileUntouched) {
    const std::string before = readFile(ini);
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // One unusable value for each setting option; the 31-character key is one short of the
    // required 32.
    const Case cases[] = {
        {{"--setkey", kKey.substr(0, 31)}, "Invalid sharing key. Sharing key must have exactly 32 chars.\n"},
        {{"--set-network-mode", "maybe", "--no-start"}, "Invalid argument for network mode.\n"},
        {{"--set-network-protocol", "-x"}, "Invalid argument for network protocol.\n"},
        {{"--set-network-port", "port"}, "Invalid argument for network port.\n"},
    };
    for (const auto& c : cases) {
        auto r = runWith(c.args);
        EXPECT_EQ(r.status, 1) << c.args[0];
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // The whole file is compared, so a refused value may not cause even a harmless rewrite.
        EXPECT_EQ(readFile(ini), before) << c.args[0];
    }
}

TEST_F(ProcessFrame, SetNetworkModeWithNoStart) {
    // Only a group header, so the place of the added line can be checked exactly: directly below
    // [client].
    writeFile(ini, "[client]\n");
    // The two leading options must neither fail the run nor swallow the option after them; "on" is
    // then stored as true.
    auto r = runWith({"--interactive", "--unknown-option", "--set-network-mode", "on", "--no-start"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find("Starting Skyvane"), std::string::npos);
    EXPECT_NE(readFile(ini).find("[client]\nnetwork_mode=true\n"), std::string::npos) << readFile(ini);
}

TEST_F(ProcessFrame, MissingConfigurationFile) {
    // Calls run directly, because runWith would name the existing configuration first.
    auto r = run({binPath("skyvane"), "-c", dir.file("absent.ini")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Configuration file (" + dir.file("absent.ini") + ") doesn't exist.\n"),
              std::string::npos);
    EXPECT_FALSE(fileExists(dir.file("absent.ini")));
}

TEST_F(ProcessFrame, NetworkModeFailures) {
    // Each case makes one edit to a good configuration, replacing from with to, and lists texts
    // that must all appear on standard error.
    struct Case {
        const char* name;
        std::string from, to;
        std::vector<const char*> messages;
    };
    // An empty to deletes the line, and renaming external_port leaves its number in the file but
    // the setting absent. Names under .invalid are reserved and never resolve, so the last case
    // does not depend on the network.
    const Case cases[] = {
        {"no host",
         "external_host=127.0.0.1\n",
         "",
         {"When 'network_mode' is enabled, you must specify one remote host for connection using\n",
          "'external_host' parameter in [network] section of configuration file.\n",
          "If it's your first time running this program, please check configuration file and setup\n",
          "basic configuration.\n"}},
        {"no port",
         "external_port=",
         "unused_port=",
         {"When 'network_mode' is enabled, you must specify one remote port for connection using\n",
          "'external_port' parameter in [network] section of configuration file.\n",
          "basic configuration.\n"}},
        {"unknown protocol",
         "mode=beast\n",
         "mode=avr\n",
         {"Unknow network mode (avr). Only RAW and BEAST are supported at this time.\n",
          "basic configuration.\n"}},
        {"unresolvable host",
         "external_host=127.0.0.1\n",
         "external_host=no-such-host.invalid\n",
         {"Could not resolve host name specified in 'external_host'.\n"}},
    };
    // Every case starts again from this text, so one case's damage does not reach the next.
    const std::string good = readFile(ini);
    for (const auto& c : cases) {
        std::string text = good;
        size_t at = text.find(c.from);
        // Without this stop, a from text missing from the configuration would make replace throw
        // std::out_of_range.
        ASSERT_NE(at, std::string::npos);
        text.replace(at, c.from.size(), c.to);
        writeFile(ini, text);
        auto r = runWith({});
        EXPECT_EQ(r.status, 1) << c.name;
        for (const char* m : c.messages)
            EXPECT_NE(r.err.find(m), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(r.err.find("Starting Skyvane Version"), std::string::npos) << c.name;
        // The checks must fail before the pid file is written, or a refused start would leave one
        // behind.
        EXPECT_FALSE(fileExists(pid)) << c.name;
    }
}

TEST_F(ProcessFrame, StopsCleanlyOnSignal) {
    for (int sig : {SIGTERM, SIGINT}) {
        testsupport::Process p({binPath("skyvane"), "--config", ini});
        // The pid file is the sign that the daemon is up. The banner and network lines below are
        // read without further waiting, so they must be printed before it appears.
        ASSERT_TRUE(testsupport::waitFor([&] { return fileExists(pid); }, std::chrono::seconds(10)))
            << p.err();
        EXPECT_EQ(readFile(pid), std::to_string(p.pid()) + "\n");
        EXPECT_NE(p.err().find("Starting Skyvane Version 1.0.10 (build 20231120150000)\n"),
                  std::string::npos);
        EXPECT_NE(p.err().find("\t\tRemote host to fetch data: 127.0.0.1\n"), std::string::npos);
        EXPECT_NE(p.err().find("\t\tRemote protocol: BEAST\n"), std::string::npos);
        p.signal(sig);
        auto status = p.wait(std::chrono::seconds(10));
        ASSERT_TRUE(status.has_value());
        // A normal exit with status 0, not death by the signal.
        EXPECT_EQ(*status, 0);
        // The second round uses the same path: a file left here would satisfy its wait before the
        // new daemon had written its own.
        EXPECT_FALSE(fileExists(pid));
        EXPECT_NE(p.out().find(sig == SIGTERM ? "Exiting.... (sigterm)\n" : "Exiting.... (sigint)\n"),
                  std::string::npos);
        EXPECT_NE(p.err().find("Exit success!\n"), std::string::npos);
    }
}

TEST_F(ProcessFrame, MissingPidFolderStartsWithoutPidFile) {
    std::string missing = dir.file("no-folder/skyvane.pid");
    writeFile(ini, safeConfig(dir, missing, freePort()));
    testsupport::Process p({binPath("skyvane"), "--config", ini, "-dl", "3"});
    // The pid message comes on standard output and the start line on standard error, so each
    // stream is waited for separately.
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return p.out().find("PID Directory does not exist") != std::string::npos; },
        std::chrono::seconds(10)))
        << p.out();
    EXPECT_TRUE(testsupport::waitFor([&] { return p.err().find("Start date/time: ") != std::string::npos; },
                                     std::chrono::seconds(10)));
    // A missing folder costs only the pid file; the daemon keeps running and still stops normally.
    EXPECT_TRUE(p.running());
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(std::chrono::seconds(10)), std::optional<int>(0));
    // The daemon must not create the missing folder itself.
    EXPECT_FALSE(fileExists(dir.file("no-folder")));
}

TEST_F(ProcessFrame, UnwritablePidFileStopsStart) {
    // The folder exists but the pid name is taken by a folder: no one, root included,
    // can open it for writing.
    std::string taken = dir.file("run");
    ASSERT_EQ(mkdir(taken.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((taken + "/skyvane.pid").c_str(), 0755), 0);
    writeFile(ini, safeConfig(dir, taken + "/skyvane.pid", freePort()));
    // Here the start is expected to fail, so the program ends by itself and runWith can wait for
    // it.
    auto r = runWith({"-dl", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Cannot write pidfile: "), std::string::npos) << r.out;
    // The previous test sees this line once start-up gets past the pid file; its absence shows
    // that the failure stopped the start there.
    EXPECT_EQ(r.err.find("Start date/time"), std::string::npos);
}

}  // namespace
