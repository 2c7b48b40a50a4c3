// The daemon as a user runs it: options, key handling, network-mode checks, the pid
// file and an orderly stop. Every configuration points every host at 127.0.0.1 on
// ports picked here, and every file into the test's own folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.h"

using testsupport::binPath;
using testsupport::fileExists;
using testsupport::freePort;
using testsupport::readFile;
using testsupport::run;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef";

// A complete configuration that keeps everything on this machine.
std::string safeConfig(const TempDir& dir, const std::string& pidPath, int sourcePort) {
    testsupport::StationConfig c;
    c.comment = "# test station\n";
    c.folder = dir.path();
    c.pidFile = pidPath;
    c.sourcePort = sourcePort;
    return testsupport::stationConfigText(c);
}

class ProcessFrame : public ::testing::Test {
protected:
    void SetUp() override {
        ini = dir.file("skyvane.ini");
        pid = dir.file("skyvane.pid");
        writeFile(ini, safeConfig(dir, pid, freePort()));
    }
    testsupport::RunResult runWith(std::vector<std::string> args) {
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
        EXPECT_EQ(r.status, 0) << c.option;
        EXPECT_EQ(r.out, c.out) << c.option;
    }
}

TEST_F(ProcessFrame, HelpOnStandardError) {
    auto r = run({binPath("skyvane"), "-h"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(
        r.err,
        "Starting Skyvane Version 20231120150000\n"
        "\n"
        "\t--config [-c]\t <filename>\t\tSpecify configuration file to use. (default: /etc/skyvane.ini)\n"
        "\t--device [-d]\t <number>\t\tSpecify device number to use.\n"
        "\t--debug-level [-dl] <level>\t\tShow trace lines up to this level for this run.\n"
        "\t--debug-filter [-df] <text>\t\tShow only the trace lines that contain the text.\n"
        "\t--showkey [-sw]\t\t\t\tShow current sharing key set in  configuration file.\n"
        "\t--setkey [-sk] <sharing key>\t\tSet sharing key and store in configuration file.\n"
        "\t--set-network-mode <on / off>\t\tEnable or disable network mode (get data from external host).\n"
        "\t--set-network-protocol <beast/raw>\tSet network protocol for external host.\n"
        "\t--set-network-host [-snh] <host>\tSet network host (name or address) for external host.\n"
        "\t--set-network-port <port>\t\tSet network port for external host.\n"
        "\t--no-start\t\t\t\tDon't start application, just set options and save to configuration file.\n"
        "\t--status [-st] [--json]\t\t\tShow the running station's health step by step and exit.\n"
        "\t--version [-v] / --version2 [-v2] / --version3 [-v3]\tPrint the version and exit.\n"
        "\t--help [-h]\t\t\t\tDisplay this message.\n"
        "\n");
}

TEST_F(ProcessFrame, SetKeyThenShowKey) {
    auto none = runWith({"--showkey"});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out,
              "\nYour sharing key is not set or is not valid. If is not set, a new sharing key will be "
              "create on first "
              "connection.\nConfiguration file: " +
                  ini + "\n\n");

    auto r = runWith({"--setkey", kKey, "-sw"});
    EXPECT_EQ(r.status, 0);
    // What was stored is said first, without the key.
    EXPECT_EQ(r.out.rfind("key set in " + ini + "\n\nSharing key: " + kKey + "\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("Configuration file: " + ini + "\n\n"), std::string::npos);
    std::string text = readFile(ini);
    EXPECT_NE(text.find("key=" + kKey), std::string::npos);
    EXPECT_NE(text.find("# test station"), std::string::npos);
    EXPECT_EQ(r.err.find("Starting Skyvane Version"), std::string::npos);

    auto again = runWith({"-sw"});
    EXPECT_EQ(again.out.rfind("\nSharing key: " + kKey + "\n", 0), 0u);
}

TEST_F(ProcessFrame, ShortKeyAndOtherRefusedValuesLeaveFileUntouched) {
    const std::string before = readFile(ini);
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"--setkey", kKey.substr(0, 31)}, "Invalid sharing key. Sharing key must have exactly 32 chars.\n"},
        {{"--set-network-mode", "maybe", "--no-start"}, "Invalid argument for network mode.\n"},
        {{"--set-network-port", "port"}, "Invalid argument for network port.\n"},
    };
    for (const auto& c : cases) {
        auto r = runWith(c.args);
        EXPECT_EQ(r.status, 1) << c.args[0];
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(readFile(ini), before) << c.args[0];
    }
    // A command line that cannot be read: the reason, a usage line, status 2, nothing
    // written and nothing started.
    const Case usage[] = {
        {{"--set-network-protocol", "-x"}, "Invalid argument for network protocol.\n"},
        {{"--set-network-mode", "on", "--no-strat"}, "Unknown option '--no-strat'.\n"},
        {{"--setkey"}, "Invalid argument for sharing key.\n"},
    };
    for (const auto& c : usage) {
        auto r = runWith(c.args);
        EXPECT_EQ(r.status, 2) << c.args[0];
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Usage: skyvane [--config FILE] [OPTION...]; skyvane --help lists the options.\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("Starting Skyvane Version"), std::string::npos) << r.err;
        EXPECT_EQ(readFile(ini), before) << c.args[0];
        EXPECT_FALSE(fileExists(pid));
    }
}

TEST_F(ProcessFrame, SetNetworkModeWithNoStart) {
    writeFile(ini, "[client]\n");
    auto r = runWith({"--interactive", "--set-network-mode", "on", "--no-start"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "network mode on set in " + ini + "\n");
    EXPECT_EQ(r.err.find("Starting Skyvane"), std::string::npos);
    EXPECT_NE(readFile(ini).find("[client]\nnetwork_mode=true\n"), std::string::npos) << readFile(ini);
}

TEST_F(ProcessFrame, MissingConfigurationFile) {
    auto r = run({binPath("skyvane"), "-c", dir.file("absent.ini")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Configuration file (" + dir.file("absent.ini") + ") doesn't exist.\n"),
              std::string::npos);
    EXPECT_FALSE(fileExists(dir.file("absent.ini")));
}

TEST_F(ProcessFrame, UnconfiguredSourceWaitsInsteadOfExiting) {
    const bool decoderInstalled = fileExists("/usr/bin/dump1090-kx") || fileExists("/usr/local/bin/dump1090-kx");
    struct Case {
        const char* name;
        std::string from, to;
        std::vector<std::string> messages;
    };
    const std::string cmd = "sudo skyvane --config " + ini;
    const std::vector<Case> cases = {
        {"no host",
         "external_host=127.0.0.1\n",
         "",
         {"When 'network_mode' is enabled, you must specify one remote host for connection using\n",
          "'external_host' parameter in [network] section of configuration file.\n",
          "If it's your first time running this program, please check configuration file and setup\n",
          "basic configuration.\n", "Skyvane is not configured yet, so it feeds nothing and waits:\n",
          "no source: network mode is on but [network] external_host in " + ini + " is missing or invalid: " + cmd +
              " --set-network-host HOST --no-start",
          "After changing the configuration: sudo systemctl reload skyvane"}},
        {"no port",
         "external_port=",
         "unused_port=",
         {"When 'network_mode' is enabled, you must specify one remote port for connection using\n",
          "'external_port' parameter in [network] section of configuration file.\n", "basic configuration.\n",
          cmd + " --set-network-port PORT --no-start"}},
        {"unknown protocol",
         "mode=beast\n",
         "mode=avr\n",
         {"Unknow network mode (avr). Only RAW and BEAST are supported at this time.\n", "basic configuration.\n",
          cmd + " --set-network-protocol beast --no-start"}},
        {"local mode without a decoder program",
         "network_mode=true\n",
         "network_mode=false\n",
         {"Configuration is set to use local dongle, but skyvane\n", "dumpkx_cmd=/usr/bin/dump1090-kx\n",
          "no decoder program: set dumpkx_cmd in [client] of " + ini}},
    };
    const std::string good = readFile(ini);
    for (const auto& c : cases) {
        if (decoderInstalled && c.from == "network_mode=true\n") continue;
        SCOPED_TRACE(c.name);
        std::string text = good;
        size_t at = text.find(c.from);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, c.from.size(), c.to);
        writeFile(ini, text);
        testsupport::Process p({binPath("skyvane"), "--config", ini});
        ASSERT_TRUE(testsupport::waitFor([&] { return p.err().find("After changing the configuration") != std::string::npos; },
                                         std::chrono::seconds(10)))
            << p.err();
        for (const std::string& m : c.messages) EXPECT_NE(p.err().find(m), std::string::npos) << m << "\n" << p.err();
        // Known to be alive (the pid file), nothing started: SIGTERM ends the wait at once.
        EXPECT_TRUE(p.running());
        EXPECT_EQ(readFile(pid), std::to_string(p.pid()) + "\n");
        EXPECT_EQ(p.err().find("Start date/time"), std::string::npos);
        p.signal(SIGTERM);
        EXPECT_EQ(p.wait(std::chrono::seconds(5)), 0) << p.err();
        EXPECT_FALSE(fileExists(pid));
    }
    // A host that cannot be resolved is a real fault: the process ends.
    std::string text = good;
    text.replace(text.find("external_host=127.0.0.1\n"), 24, "external_host=no-such-host.invalid\n");
    writeFile(ini, text);
    auto r = runWith({});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Could not resolve host name specified in 'external_host'.\n"), std::string::npos) << r.err;
    EXPECT_FALSE(fileExists(pid));
}

// The owner's first hour: the service comes up unconfigured, --status names the gap and
// the command, the owner runs it with the reload, and the daemon starts feeding.
TEST_F(ProcessFrame, FreshInstallStartsOnReload) {
    int sourcePort = freePort();
    writeFile(ini, safeConfig(dir, pid, sourcePort));
    std::string text = readFile(ini);
    text.replace(text.find("external_host=127.0.0.1\n"), 24, "");
    writeFile(ini, text);
    int source = testsupport::listenLoopback(sourcePort);
    ASSERT_GE(source, 0);

    testsupport::Process p({binPath("skyvane"), "--config", ini});
    ASSERT_TRUE(testsupport::waitFor([&] { return p.err().find("After changing the configuration") != std::string::npos; },
                                     std::chrono::seconds(10)))
        << p.err();

    auto status = runWith({"--status"});
    EXPECT_EQ(status.status, 2) << status.out;
    EXPECT_NE(status.out.find("fail  configuration  no source (external_host)"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("sudo skyvane --config " + ini + " --set-network-host HOST --no-start"),
              std::string::npos)
        << status.out;
    EXPECT_NE(status.out.find("daemon         running, pid " + std::to_string(p.pid()) + ", waiting for its configuration"),
              std::string::npos)
        << status.out;

    auto set = runWith({"--set-network-host", "127.0.0.1", "--no-start"});
    EXPECT_EQ(set.status, 0);
    EXPECT_EQ(set.out, "network host 127.0.0.1 set in " + ini + "\n");
    // Still waiting until told to look again.
    EXPECT_EQ(p.err().find("Configuration complete"), std::string::npos);
    p.signal(SIGHUP);
    ASSERT_TRUE(testsupport::waitFor([&] { return p.err().find("Configuration complete: starting.\n") != std::string::npos; },
                                     std::chrono::seconds(10)))
        << p.err();
    // It runs now: the source is connected.
    EXPECT_TRUE(testsupport::readableWithin(source, std::chrono::seconds(10))) << p.err();
    EXPECT_TRUE(p.running());
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(std::chrono::seconds(10)), 0) << p.err();
    close(source);
}

TEST_F(ProcessFrame, StopsCleanlyOnSignal) {
    for (int sig : {SIGTERM, SIGINT}) {
        testsupport::Process p({binPath("skyvane"), "--config", ini});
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
        EXPECT_EQ(*status, 0);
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
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return p.out().find("PID Directory does not exist") != std::string::npos; },
        std::chrono::seconds(10)))
        << p.out();
    EXPECT_TRUE(testsupport::waitFor([&] { return p.err().find("Start date/time: ") != std::string::npos; },
                                     std::chrono::seconds(10)));
    EXPECT_TRUE(p.running());
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(std::chrono::seconds(10)), std::optional<int>(0));
    EXPECT_FALSE(fileExists(dir.file("no-folder")));
}

TEST_F(ProcessFrame, UnwritablePidFileStopsStart) {
    // The folder exists but the pid name is taken by a folder: no one, root included,
    // can open it for writing.
    std::string taken = dir.file("run");
    ASSERT_EQ(mkdir(taken.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((taken + "/skyvane.pid").c_str(), 0755), 0);
    writeFile(ini, safeConfig(dir, taken + "/skyvane.pid", freePort()));
    auto r = runWith({"-dl", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Cannot write pidfile: "), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("Start date/time"), std::string::npos);
    // Without any trace level the reason is there too, with what holds the name.
    r = runWith({});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE((r.out + r.err).find("Cannot write the pid file " + taken +
                                   "/skyvane.pid: Is a directory; there is a folder owned by root (uid 0) already."),
              std::string::npos)
        << r.out << r.err;
}

// Another user's file planted at the pid path in a shared sticky folder cannot be
// replaced by the service's user: the start stops and says whose file is in the way.
TEST_F(ProcessFrame, APidFilePlantedInAStickyFolderIsNamedWithItsOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to plant a file as another user";
    if (!fileExists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv (util-linux) is not installed";
    const std::string shared = dir.file("shared");
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string planted = shared + "/skyvane.pid";
    writeFile(planted, "1\n");
    writeFile(ini, safeConfig(dir, planted, freePort()));
    ASSERT_EQ(chmod(ini.c_str(), 0644), 0);
    auto r = run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", binPath("skyvane"),
                  "--config", ini});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("Cannot write the pid file " + planted +
                                   ": Operation not permitted; there is a file owned by root (uid 0) already."),
              std::string::npos)
        << r.out << r.err;
    EXPECT_EQ(readFile(planted), "1\n");
}

}  // namespace
