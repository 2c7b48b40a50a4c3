// The companion programs with the real daemon, as a station owner runs it: started at
// start-up when marked for it, reported in the status file, stopped in order at
// shutdown; and an RF survey ordered by the aggregator, uploaded over HTTPS. Every
// companion is a stand-in script written here; every host is 127.0.0.1 on ports
// picked here.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <memory>

#include "survey_server.h"
#include "test_support.h"

using testsupport::binPath;
using testsupport::freePort;
using testsupport::Process;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::waitFor;
using testsupport::writeFile;

namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef";
// Used as the daemon's sn, the feed server's --sn and the upload user. These must agree for the
// login and the upload to be accepted.
const std::string kSerial = "SV0000000555";

// Changes the first match only. A missing match fails the test but returns the text unchanged, so
// a changed configuration template is noticed here and not as an odd daemon failure later.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// The value of the first "key=" line at or after `from`.
std::string ini_value(const std::string& text, const std::string& key, const std::string& from = "") {
    // Giving a section header as `from` picks the right line when several sections use the same
    // key, as with "server" in [mlat].
    size_t start = from.empty() ? 0 : text.find(from);
    // The leading line break keeps "sn=" from matching the end of a longer key; it also means a
    // key on the very first line is not found.
    size_t at = text.find("\n" + key + "=", start == std::string::npos ? 0 : start);
    EXPECT_NE(at, std::string::npos) << key;
    if (at == std::string::npos) return "";
    // Skips the line break, the key and the equals sign: in "\nsn=AB\n" the value starts 4
    // characters after the match.
    at += key.size() + 2;
    return text.substr(at, text.find('\n', at) - at);
}

// The text with the first "key=" line's value replaced.
std::string withValue(const std::string& text, const std::string& key, const std::string& value) {
    // The old value is part of the search text, so the whole line is exchanged and nothing of a
    // longer old value remains.
    return replaced(text, key + "=" + ini_value(text, key) + "\n", key + "=" + value + "\n");
}

size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class CompanionDaemon : public ::testing::Test {
protected:
    void TearDown() override {
        // The daemon goes first, as it normally stops its companions itself; only what remains
        // after that is killed below.
        if (daemon && daemon->running()) {
            daemon->signal(SIGTERM);
            daemon->wait(std::chrono::seconds(20));
        }
        // Stand-ins that wrote a pid file and outlived a failed test.
        for (const char* name : {"vhf.pid", "acars.pid"}) {
            auto text = testsupport::tryReadFile(dir.file(name));
            int pid = text ? atoi(text->c_str()) : 0;
            // Pids 0 and 1 are excluded because kill with 0 would signal the test's own process
            // group. Signal 0 only probes whether the process exists.
            if (pid > 1 && ::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
        }
    }
    // A stand-in companion: notes how it was started in NAME.args, its pid in
    // NAME.pid when asked, and "NAME term" in the shared order file on SIGTERM.
    std::string standIn(const std::string& name, bool writePid = false, const std::string& work = "") {
        std::string path = dir.file(name + ".sh");
        // The trap is set before the arguments are written, so once NAME.args exists a SIGTERM is
        // sure to be noted.
        std::string s = "#!/bin/sh\ntrap 'echo " + name + " term >> " + dir.file("order") + "; exit 0' TERM\n";
        s += "echo \"$*\" >> " + dir.file(name + ".args") + "\n";
        if (writePid) s += "echo $$ > " + dir.file(name + ".pid") + "\n";
        // A shell runs its trap only after the current foreground command ends, so the short
        // sleeps keep the reaction to SIGTERM quick. A script given its own work ends by itself
        // when that is done.
        s += work.empty() ? "while true; do sleep 0.05; done\n" : work;
        writeFile(path, s);
        chmod(path.c_str(), 0755);
        return path;
    }
    std::vector<std::string> argsOf(const std::string& name) {
        return testsupport::readLines(dir.file(name + ".args"));
    }
    // Standard output comes first and standard error after it, so comparing positions tells the
    // order in time only for lines of the same stream.
    std::string output() { return daemon->out() + daemon->err(); }
    bool daemonSays(const std::string& s, int ms = 20000) {
        return waitFor([&] { return output().find(s) != std::string::npos; }, std::chrono::milliseconds(ms));
    }
    // Returns without waiting for the daemon to be ready; callers wait for a message or a file.
    void startDaemon(const std::string& config) {
        ini = dir.file("skyvane.ini");
        writeFile(ini, config);
        daemon = std::make_unique<Process>(std::vector<std::string>{binPath("skyvane"), "--config", ini});
    }
    void stopDaemon() {
        daemon->signal(SIGTERM);
        auto status = daemon->wait(std::chrono::seconds(20));
        // A failed ASSERT leaves only this helper, not the calling test. The exit status must be
        // 0, so a daemon ended by the signal itself does not pass.
        ASSERT_TRUE(status.has_value()) << "the daemon did not stop";
        EXPECT_EQ(*status, 0) << daemon->err();
    }

    TempDir dir;
    std::string ini;
    std::unique_ptr<Process> daemon;
};

}  // namespace

TEST_F(CompanionDaemon, AutostartedReportedAndStoppedInOrder) {
    testsupport::StationConfig station;
    station.folder = dir.path();
    station.debugLevel = 5;
    std::string config = testsupport::stationConfigText(station);
    // A fixed serial and altitude make the MLAT command line below predictable.
    config = replaced(config, "[client]\n", "[client]\nalt=0\nsn=" + kSerial + "\n");
    // Matching the section header together with its first key puts the new lines into the right
    // section.
    config = replaced(config, "[mlat]\nautostart_mlat=0\n",
                      "[mlat]\nautostart_mlat=1\nmlat_cmd=" + standIn("mlat") + "\n");
    config = replaced(config, "[acars]\nautostart_acars=0\n",
                      "[acars]\nautostart_acars=1\npid=" + dir.file("acars.pid") + "\nacars_cmd=" +
                          standIn("acars", true) + " --fixed\n");
    config += "[vhf]\nautostart_vhf=1\ndevice=1\nicecast_host=127.0.0.1\nicecast_pwd=icecast-secret-1\n"
              "config_file=" + dir.file("airband.conf") + "\npid=" + dir.file("vhf.pid") + "\nvhf_cmd=" +
              standIn("vhf", true) + "\n";
    startDaemon(config);

    // The streamer's configuration is written as the file is read, for its owner only.
    ASSERT_TRUE(waitFor([&] { return testsupport::fileExists(dir.file("airband.conf")); }, std::chrono::seconds(10)));
    struct stat sb;
    ASSERT_EQ(stat(dir.file("airband.conf").c_str(), &sb), 0);
    // The mask keeps the permission bits only. The file holds the streaming password, so group and
    // others must have no access.
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    EXPECT_NE(readFile(dir.file("airband.conf")).find("            password = \"icecast-secret-1\";"),
              std::string::npos);

    ASSERT_TRUE(daemonSays("Ok, MLAT started! Pid is: ")) << output();
    EXPECT_TRUE(daemonSays("Ok, started! Pid is: "));
    // The ports are read back from the configuration text, so the expected command line follows
    // whatever the template chose.
    const std::string beastOut = ini_value(config, "beast_output_port");
    const std::string beastIn = ini_value(config, "beast_input_port");
    ASSERT_EQ(argsOf("mlat").size(), 1u);
    // The two ports must not be swapped: the client reads from the Beast output port and sends its
    // results back to the Beast input port.
    EXPECT_EQ(argsOf("mlat")[0], "--input-type dump1090 --input-connect 127.0.0.1:" + beastOut + " --server " +
                                     ini_value(config, "server", "[mlat]") +
                                     " --lat 52.500000 --lon 13.400000 --alt 0 --user " + kSerial +
                                     " --results beast,connect,127.0.0.1:" + beastIn);
    ASSERT_EQ(argsOf("acars").size(), 1u);
    EXPECT_EQ(argsOf("acars")[0], "--fixed");
    ASSERT_EQ(argsOf("vhf").size(), 1u);

    // The status file tells the companions' real states.
    ASSERT_TRUE(waitFor(
        [&] {
            // The three states are matched as one string, so all must be 1 in the same version of
            // the file.
            auto t = testsupport::tryReadFile(dir.file("skyvane_status.json"));
            return t && t->find("\"vhf\": 1,\"mlat\": 1,\"acars\": 1,") != std::string::npos;
        },
        std::chrono::seconds(10)))
        << testsupport::tryReadFile(dir.file("skyvane_status.json")).value_or("(no status file)");

    stopDaemon();
    EXPECT_EQ(testsupport::readLines(dir.file("order")),
              (std::vector<std::string>{"mlat term", "vhf term", "acars term"}));
    EXPECT_EQ(argsOf("mlat").size(), 1u) << "never a second client";
    // Searched after the daemon has ended, so the shutdown messages are covered too.
    EXPECT_EQ(output().find("icecast-secret-1"), std::string::npos) << "passwords are never logged";
}

TEST_F(CompanionDaemon, SurveyOrderedByTheAggregatorPausesTheDecoder) {
    const std::string password = "survey-pass-7f3a";
    SurveyServer upload(kSerial, password);
    ASSERT_TRUE(upload.ok()) << upload.error();

    int serverPort = freePort();
    // "--commands -" lets the test send orders through the server's standard input later on.
    auto server = std::make_unique<Process>(std::vector<std::string>{
        binPath("skyvane-feedserver"), "--port", std::to_string(serverPort), "--commands", "-", "--sn", kSerial});
    ASSERT_TRUE(waitFor([&] { return server->out().find("listening 127.0.0.1:") != std::string::npos; },
                        std::chrono::seconds(8)));

    testsupport::StationConfig station;
    station.folder = dir.path();
    station.serverPort = serverPort;
    station.key = kKey;
    station.debugLevel = 3;
    // Local mode: the decoder's Beast port (external_port + 100) is one claimed here.
    station.sourcePort = freePort() - 100;
    std::string config = testsupport::stationConfigText(station);
    config = replaced(config, "network_mode=true\n",
                      "network_mode=false\nsn=" + kSerial + "\ndumpkx_cmd=" + standIn("decoder") + "\n");
    // The scanner's empty loop leaves its last argument in `last`, which is the output file. After
    // half a second it fills that file with 40000 bytes of "5", a size and content that can be
    // recognised at the other end.
    config = replaced(config, "[rtl_power]\n",
                      "[rtl_power]\nrfsurvey_cafile=" + upload.caFile() + "\nrtlpower_cmd=" +
                          standIn("scanner", false,
                                  "for last; do :; done\nsleep 0.5\n"
                                  "head -c 40000 /dev/zero | tr '\\0' '5' > \"$last\"\n") +
                          "\n");
    config = withValue(config, "rfsurvey_url", upload.url());
    startDaemon(config);

    ASSERT_TRUE(daemonSays("Dump1090-kx started!!!!!")) << output();
    // Kept as a bool and not asserted at once, because a machine without any usable serial cannot
    // log in and the test is then skipped.
    bool authed = waitFor([&] { return server->out().find("type=1 AuthFeeder") != std::string::npos; },
                          std::chrono::seconds(15));
    if (output().find("Could not get any type of serial") != std::string::npos)
        GTEST_SKIP() << "this machine has neither a CPU serial nor a MAC address";
    ASSERT_TRUE(authed) << output();
    // The order is sent only after the key was accepted, so that it reaches a logged-in feeder.
    ASSERT_TRUE(daemonSays("Key accepted by server."));

    server->writeStdin("control type: RUN_RF_SURVEY value: \"" + password +
                       "\" min_freq: 100.9 max_freq: 200 device: 1\n");
    ASSERT_TRUE(upload.says("PUT /upload_rtlpower.php user=" + kSerial + " bytes=40000", 40000))
        << output() << upload.log();
    // Compares the whole body, so a cut or altered upload fails even if its length was logged
    // correctly.
    EXPECT_EQ(upload.upload(1), std::string(40000, '5'));
    ASSERT_EQ(argsOf("scanner").size(), 1u);
    EXPECT_EQ(argsOf("scanner")[0], "-d 1 -f 100M:200M:2M -g 0 -c 20% -i 2m -1 " + dir.file("survey.csv"));

    // The decoder gave the dongle up for the sweep and gets it back afterwards.
    ASSERT_TRUE(waitFor([&] { return argsOf("decoder").size() == 2; }, std::chrono::seconds(20))) << output();
    std::string out = output();
    size_t stopped = out.find("Succesfully stopped dump1090-kx!");
    size_t scan = out.find("Starting rtl_power with this command: '");
    size_t size = out.find("Filesize after rtl_power: 40000");
    // Searched from the end, since the first start logged the same text before the survey. The
    // count of 2 further down proves that this is the second start.
    size_t restarted = out.rfind("Starting dump1090-kx with this command: '");
    ASSERT_NE(stopped, std::string::npos);
    ASSERT_NE(scan, std::string::npos);
    ASSERT_NE(size, std::string::npos);
    EXPECT_LT(stopped, scan);
    EXPECT_LT(scan, size);
    EXPECT_LT(size, restarted);
    // Read before the daemon is stopped, so it holds only the stop made for the survey. The
    // scanner ended by itself and left no line.
    EXPECT_EQ(testsupport::readLines(dir.file("order")), std::vector<std::string>{"decoder term"});
    EXPECT_EQ(countOf(out, "Starting dump1090-kx with this command: '"), 2u);

    stopDaemon();
    EXPECT_EQ(output().find(password), std::string::npos) << "the upload password is never logged";
}
