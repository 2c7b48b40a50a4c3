// The daemon as a user runs it: options, key handling, network-mode checks, the pid
// file and an orderly stop. Every configuration points every host at 127.0.0.1 on
// ports picked here, and every file into the test's own folder.
#include <gtest/gtest.h>
#include <algorithm>
#include <sstream>
#include <pwd.h>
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

// The long-standing lines first, verbatim and in their order (scripts read them), then
// the options added since as a block of their own.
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
        "\t--showkey [-sw]\t\t\t\tShow current sharing key set in  configuration file.\n"
        "\t--setkey [-sk] <sharing key>\t\tSet sharing key and store in configuration file.\n"
        "\t--set-network-mode <on / off>\t\tEnable or disable network mode (get data from external host).\n"
        "\t--set-network-protocol <beast/raw>\tSet network protocol for external host.\n"
        "\t--set-network-port <port>\t\tSet network port for external host.\n"
        "\t--no-start\t\t\t\tDon't start application, just set options and save to configuration file.\n"
        "\t--help [-h]\t\t\t\tDisplay this message.\n"
        "\n"
        "\t--debug-level [-dl] <level>\t\tShow trace lines up to this level for this run.\n"
        "\t--debug-filter [-df] <text>\t\tShow only the trace lines that contain the text.\n"
        "\t--set-network-host [-snh] <host>\tSet network host (name or address) for external host.\n"
        "\t--wait-for-config\t\t\tWith settings missing, wait for them and a reload instead of exiting.\n"
        "\t--status [-st] [--json]\t\t\tShow the running station's health step by step and exit.\n"
        "\t--version [-v] / --version2 [-v2] / --version3 [-v3]\tPrint the version and exit.\n"
        "\n");
}

// How the command line is read, as a script sees it: exit status, standard output,
// and what standard error says. Unknown words are ignored with a warning; a value that
// is missing or refused ends the run with status 1; the setters confirm on standard
// error, so standard output of --showkey and --no-start is only their own text.
TEST_F(ProcessFrame, OptionTable) {
    const std::string noKey =
        "\nYour sharing key is not set or is not valid. If is not set, a new sharing key will be create on first "
        "connection.\nConfiguration file: " + ini + "\n\n";
    const std::string withKey = "\nSharing key: " + kKey + "\nLink this sharing key to your account at https://";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;  // standard output from its start ("" = nothing)
        std::vector<std::string> err;  // pieces of standard error
        bool written;  // the file changed
    };
    const std::vector<Case> cases = {
        {{"--no-strat", "--no-start"}, 0, "", {"Unknown option '--no-strat' ignored.\n"}, false},
        {{"-x", "value", "-sw"}, 0, noKey, {"Unknown option '-x' ignored.\n", "Unknown option 'value' ignored.\n"}, false},
        {{"--interactive", "--no-start"}, 0, "", {}, false},
        {{"--setkey", kKey, "--showkey"}, 0, withKey, {"key set in " + ini + "\n"}, true},
        {{"--set-network-mode", "off", "--no-start"}, 0, "", {"network mode off set in " + ini + "\n"}, true},
        {{"--setkey"}, 1, "", {"Invalid argument for sharing key.\n", "Usage: skyvane"}, false},
        {{"--set-network-protocol", "-x"}, 1, "", {"Invalid argument for network protocol.\n"}, false},
        {{"--set-network-mode", "on", "--debug-level"}, 1, "", {"Invalid argument for debug level"}, false},
        {{"--setkey", kKey.substr(1) + "\\"}, 1, "", {"Invalid sharing key: it holds a backslash.\n"}, false},
    };
    const std::string before = readFile(ini);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        writeFile(ini, before);
        auto r = runWith(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);
        if (c.out.empty()) {
            EXPECT_EQ(r.out, "");
        }
        for (const std::string& piece : c.err) EXPECT_NE(r.err.find(piece), std::string::npos) << piece << r.err;
        if (c.err.empty()) {
            EXPECT_EQ(r.err, "");
        }
        EXPECT_EQ(readFile(ini) != before, c.written);
        EXPECT_EQ(r.err.find("Starting Skyvane Version"), std::string::npos) << r.err;
        EXPECT_FALSE(fileExists(pid));
    }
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
    // What was stored is said on standard error, without the key.
    EXPECT_EQ(r.err, "key set in " + ini + "\n");
    EXPECT_EQ(r.out.rfind("\nSharing key: " + kKey + "\n", 0), 0u) << r.out;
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
    // A value that is missing: the reason, a usage line, status 1, nothing written and
    // nothing started.
    const Case usage[] = {
        {{"--set-network-protocol", "-x"}, "Invalid argument for network protocol.\n"},
        {{"--setkey"}, "Invalid argument for sharing key.\n"},
    };
    for (const auto& c : usage) {
        auto r = runWith(c.args);
        EXPECT_EQ(r.status, 1) << c.args[0];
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
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "network mode on set in " + ini + "\n");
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

// The options the packaged unit starts the daemon with, beside --config.
std::vector<std::string> unitOptions() {
    std::string unit = testsupport::tryReadFile(binPath("../packaging/skyvane.service")).value_or("");
    size_t at = unit.find("\nExecStart=");
    if (at == std::string::npos) return {};
    std::istringstream line(unit.substr(at + 11, unit.find('\n', at + 1) - at - 11));
    std::vector<std::string> words;
    for (std::string w; line >> w;) words.push_back(w);
    std::vector<std::string> opts;
    for (size_t i = 1; i < words.size(); i++) {
        if (words[i] == "--config") {
            i++;
            continue;
        }
        opts.push_back(words[i]);
    }
    return opts;
}

// A user who may not enter the configuration's folder (the package's is the service
// user's) is told the file cannot be read, not that it is missing; --status names it.
TEST_F(ProcessFrame, ShowkeyAndStatusNameAFileTheUserMayNotRead) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    if (!getpwnam("nobody")) GTEST_SKIP() << "no user nobody";
    std::string setpriv;
    for (const char* p : {"/usr/bin/setpriv", "/bin/setpriv"})
        if (setpriv.empty() && access(p, X_OK) == 0) setpriv = p;
    if (setpriv.empty()) GTEST_SKIP() << "setpriv (util-linux) is not installed";
    TempDir closed;
    chmod(closed.path().c_str(), 0700);
    chmod(dir.path().c_str(), 0755);
    std::string conf = closed.file("skyvane.ini");
    writeFile(conf, "[client]\nkey=0123456789abcdef0123456789abcdef\n");
    std::vector<std::string> asNobody = {setpriv, "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                         binPath("skyvane"), "--config", conf};
    std::vector<std::string> showkey = asNobody;
    showkey.push_back("--showkey");
    auto r = run(showkey);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Configuration file (" + conf + ") cannot be read: Permission denied.\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("doesn't exist"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("0123456789abcdef"), std::string::npos);
    std::vector<std::string> status = asNobody;
    status.push_back("--status");
    r = run(status);
    EXPECT_NE(r.out.find("cannot read " + conf + ": Permission denied"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("sudo"), std::string::npos) << r.out;
}

// A configuration that lacks its source: a plain run says what is missing and ends with
// status 1, as scripts expect; run as the packaged unit runs it (--wait-for-config), it
// says the same, names the commands that fill the gap and waits.
TEST_F(ProcessFrame, UnconfiguredSourceEndsAPlainRunAndWaitsUnderTheUnit) {
    const std::vector<std::string> unit = unitOptions();
    ASSERT_NE(std::find(unit.begin(), unit.end(), "--wait-for-config"), unit.end()) << "the unit passes the option";
    const bool decoderInstalled = fileExists("/usr/bin/dump1090-kx") || fileExists("/usr/local/bin/dump1090-kx");
    struct Case {
        const char* name;
        std::string from, to;
        std::vector<std::string> messages;  // both runs
        std::vector<std::string> waiting;   // the waiting run
    };
    const std::string cmd = "sudo skyvane --config " + ini;
    const std::vector<Case> cases = {
        {"no host",
         "external_host=127.0.0.1\n",
         "",
         {"When 'network_mode' is enabled, you must specify one remote host for connection using\n",
          "'external_host' parameter in [network] section of configuration file.\n",
          "If it's your first time running this program, please check configuration file and setup\n",
          "basic configuration.\n"},
         {"Skyvane is not configured yet, so it feeds nothing and waits:\n",
          "no source: network mode is on but [network] external_host in " + ini + " is missing or invalid: " + cmd +
              " --set-network-host HOST --no-start",
          "After changing the configuration: sudo systemctl reload skyvane"}},
        {"no port",
         "external_port=",
         "unused_port=",
         {"When 'network_mode' is enabled, you must specify one remote port for connection using\n",
          "'external_port' parameter in [network] section of configuration file.\n", "basic configuration.\n"},
         {cmd + " --set-network-port PORT --no-start"}},
        {"unknown protocol",
         "mode=beast\n",
         "mode=avr\n",
         {"Unknow network mode (avr). Only RAW and BEAST are supported at this time.\n", "basic configuration.\n"},
         {cmd + " --set-network-protocol beast --no-start"}},
        {"local mode without a decoder program",
         "network_mode=true\n",
         "network_mode=false\n",
         {"Configuration is set to use local dongle, but skyvane\n", "dumpkx_cmd=/usr/bin/dump1090-kx\n"},
         {"dumpkx_cmd goes in [client] of " + ini + "; or take the data from another host: sudo skyvane"}},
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

        auto plain = runWith({});
        EXPECT_EQ(plain.status, 1) << plain.err;
        for (const std::string& m : c.messages) EXPECT_NE(plain.err.find(m), std::string::npos) << m << "\n" << plain.err;
        EXPECT_EQ(plain.err.find("not configured yet"), std::string::npos) << plain.err;
        EXPECT_FALSE(fileExists(pid));

        std::vector<std::string> argv{binPath("skyvane"), "--config", ini};
        argv.insert(argv.end(), unit.begin(), unit.end());
        testsupport::Process p(argv);
        ASSERT_TRUE(testsupport::waitFor([&] { return p.err().find("After changing the configuration") != std::string::npos; },
                                         std::chrono::seconds(10)))
            << p.err();
        for (const std::string& m : c.messages) EXPECT_NE(p.err().find(m), std::string::npos) << m << "\n" << p.err();
        for (const std::string& m : c.waiting) EXPECT_NE(p.err().find(m), std::string::npos) << m << "\n" << p.err();
        // Known to be alive (the pid file), nothing started: SIGTERM ends the wait at once.
        EXPECT_TRUE(p.running());
        EXPECT_EQ(readFile(pid), std::to_string(p.pid()) + "\n");
        EXPECT_EQ(p.err().find("Start date/time"), std::string::npos);
        p.signal(SIGTERM);
        EXPECT_EQ(p.wait(std::chrono::seconds(5)), 0) << p.err();
        EXPECT_FALSE(fileExists(pid));
    }
    // A host that cannot be resolved is a real fault: the process ends, waiting or not.
    std::string text = good;
    text.replace(text.find("external_host=127.0.0.1\n"), 24, "external_host=no-such-host.invalid\n");
    writeFile(ini, text);
    for (const std::vector<std::string>& opts : {std::vector<std::string>{}, unit}) {
        auto r = runWith(opts);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("Could not resolve host name specified in 'external_host'.\n"), std::string::npos) << r.err;
        EXPECT_FALSE(fileExists(pid));
    }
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

    std::vector<std::string> argv{binPath("skyvane"), "--config", ini};
    for (const std::string& o : unitOptions()) argv.push_back(o);
    testsupport::Process p(argv);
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
    EXPECT_EQ(set.err, "network host 127.0.0.1 set in " + ini + "\n");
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
