// `skyvane --status` against the real daemon: fed by the simulator and talking to the
// feed-server stand-in, then with the source gone, with the key refused and with a
// source that connects but never sends. Every host is 127.0.0.1 on ports picked here.
#include <gtest/gtest.h>
#include <jansson.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "test_support.h"

using namespace testsupport;

namespace {

// Each test starts a feed server, a message source and the daemon, all on loopback, and then runs
// the status command again and again until the expected verdict appears. The fixture's helpers
// pass the chosen ports on through its members, so the server and the source must be started
// before startDaemon writes them into the configuration. status() turns one run of the command
// into a Verdict, and waitStatus() repeats it until a condition holds or time runs out. The key
// set here goes into that configuration and must not turn up in the text output.
const std::string kKey = "0123456789abcdef0123456789abcdef";

// The maps are keyed by step name. Looking up a step that was not reported gives an empty string,
// so a comparison with "ok" or "fail" simply does not hold. The exit code starts at -1, which none
// of the tests expects.
struct Verdict {
    int exitCode = -1;
    std::map<std::string, std::string> level;  // step -> ok/warn/fail
    std::map<std::string, std::string> hint;
    std::string json;
};

class StatusCommand : public ::testing::Test {
protected:
    // A skip in SetUp keeps the test body from running, but TearDown is still called, so that one
    // has to cope with a daemon that was never started.
    void SetUp() override {
        for (const char* tool : {"skyvane", "skyvane-feedserver", "skyvane-sim"})
            if (!fileExists(binPath(tool))) GTEST_SKIP() << tool << " is not built";
    }
    void startServer(const std::vector<std::string>& extra = {}) {
        serverPort = freePort();
        std::vector<std::string> argv{binPath("skyvane-feedserver"), "--port", std::to_string(serverPort),
                                      "--no-frames"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        server = std::make_unique<Process>(argv);
        // Waits until the server reports that it is listening. A daemon started earlier could find
        // the port closed and begin with a failed connection.
        ASSERT_TRUE(waitFor([&] { return server->out().find("listening 127.0.0.1:") != std::string::npos; },
                            std::chrono::seconds(8)))
            << server->err();
    }
    void startSim() {
        sourcePort = freePort();
        source = std::make_unique<Process>(std::vector<std::string>{binPath("skyvane-sim"), "--port",
                                                                    std::to_string(sourcePort), "--aircraft", "40",
                                                                    "--lat", "52.5", "--lon", "13.4"});
        // Any output at all counts as the sign that the simulator is up; its wording does not
        // matter.
        ASSERT_TRUE(waitFor([&] { return !source->out().empty(); }, std::chrono::seconds(8))) << source->err();
    }
    // Does not wait for the daemon to be ready. The tests leave that to waitStatus, which also
    // covers the time it needs to connect.
    void startDaemon() {
        StationConfig sc;
        sc.folder = dir.path();
        sc.serverPort = serverPort;
        sc.sourcePort = sourcePort;
        sc.key = kKey;
        ini = dir.file("skyvane.ini");
        writeFile(ini, stationConfigText(sc));
        daemon = std::make_unique<Process>(std::vector<std::string>{binPath("skyvane"), "--config", ini});
    }
    Verdict status() {
        Verdict v;
        RunResult r = run({binPath("skyvane"), "--status", "--json", "--config", ini});
        v.exitCode = r.status;
        v.json = r.out;
        json_error_t err;
        json_t* j = json_loads(r.out.c_str(), 0, &err);
        // Output that is not JSON leaves both maps empty but keeps the exit code and the raw text,
        // so polling can go on and a failed check can still print what came out.
        if (!j) return v;
        EXPECT_EQ(json_integer_value(json_object_get(j, "schema_version")), 1);
        EXPECT_EQ(json_integer_value(json_object_get(j, "exit_code")), r.status);
        size_t i;
        json_t* s;
        json_array_foreach(json_object_get(j, "steps"), i, s) {
            std::string name = json_string_value(json_object_get(s, "step"));
            v.level[name] = json_string_value(json_object_get(s, "level"));
            json_t* h = json_object_get(s, "hint");
            // A step without a hint may carry no string here. json_string_value then returns null,
            // from which a std::string must not be built, so the type is checked first.
            v.hint[name] = json_is_string(h) ? json_string_value(h) : "";
        }
        // The names, levels and hints were copied into strings above, so the verdict stays valid
        // after the tree is freed.
        json_decref(j);
        return v;
    }
    // Polls the command until pred holds (the daemon needs a few seconds to connect and
    // to fill its one-minute window).
    Verdict waitStatus(const std::function<bool(Verdict)>& pred, int seconds = 40) {
        // Kept outside the lambda so that the last verdict is returned even when time runs out.
        // Reaching the return does not mean that pred held, which is why the tests check the
        // verdict again.
        Verdict last;
        waitFor(
            [&] {
                last = status();
                return pred(last);
            },
            std::chrono::seconds(seconds));
        return last;
    }
    void skipWithoutSerial() {
        if ((daemon->out() + daemon->err()).find("Could not get any type of serial") != std::string::npos)
            GTEST_SKIP() << "this machine has neither a CPU serial nor a MAC address";
    }
    void TearDown() override {
        // The pointer is empty when the test was skipped or has already stopped the daemon itself.
        // Otherwise the daemon must end within 10 s of SIGTERM, which every test checks this way.
        if (!daemon) return;
        daemon->signal(SIGTERM);
        EXPECT_TRUE(daemon->wait(std::chrono::seconds(10)).has_value());
    }

    // Members are destroyed in reverse order, so the folder goes last, after the processes that
    // use the files in it.
    TempDir dir;
    std::string ini;
    int serverPort = 0, sourcePort = 0;
    std::unique_ptr<Process> server, source, daemon;
};

}  // namespace

TEST_F(StatusCommand, HealthyStationThenTheSourceGoes) {
    startServer();
    startSim();
    startDaemon();
    Verdict v = waitStatus([](Verdict v) { return v.exitCode == 0; });
    skipWithoutSerial();
    ASSERT_EQ(v.exitCode, 0) << v.json;
    for (const char* step : {"configuration", "daemon", "source", "decoding", "feed link", "companions",
                             "local outputs"})
        EXPECT_EQ(v.level[step], "ok") << step << "\n" << v.json;

    // The text form: one line per step.
    RunResult text = run({binPath("skyvane"), "-st", "-c", ini});
    EXPECT_EQ(text.status, 0);
    EXPECT_NE(text.out.find("  ok    source         external beast host 127.0.0.1:"), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find(kKey), std::string::npos) << "the key is never shown";

    // The source dies: the source step fails and the decoding step says why.
    source->signal(SIGTERM);
    // Waits for the simulator to be gone, so that the polling below looks at a source that has
    // really ended.
    ASSERT_TRUE(source->wait(std::chrono::seconds(5)).has_value());
    // The predicate takes its verdict by value because operator[] of a map may insert an entry and
    // cannot be used on a const object.
    v = waitStatus([](Verdict v) { return v.level["source"] == "fail"; });
    EXPECT_EQ(v.level["source"], "fail") << v.json;
    EXPECT_NE(v.hint["source"].find("127.0.0.1:" + std::to_string(sourcePort)), std::string::npos) << v.json;
    EXPECT_EQ(v.level["decoding"], "fail");
    EXPECT_NE(v.hint["decoding"].find("source"), std::string::npos);
    EXPECT_EQ(v.exitCode, 2);

    // And once the daemon is gone: exit code 3.
    daemon->signal(SIGTERM);
    ASSERT_TRUE(daemon->wait(std::chrono::seconds(10)).has_value());
    // Empties the pointer so that TearDown does not signal a process that has already been waited
    // for.
    daemon.reset();
    // One run is enough: the daemon has already exited, so there is no state left to wait for.
    v = status();
    EXPECT_EQ(v.exitCode, 3) << v.json;
    EXPECT_EQ(v.level["daemon"], "fail");
}

TEST_F(StatusCommand, RefusedKeyFailsTheLinkWithAHint) {
    startServer({"--auth", "refuse"});
    startSim();
    startDaemon();
    // Waiting for the hint as well as the level matters, because the link can fail for other
    // reasons before the server's refusal has arrived.
    Verdict v = waitStatus([](Verdict v) { return v.level["feed link"] == "fail" && v.hint["feed link"].find("key=") != std::string::npos; });
    skipWithoutSerial();
    EXPECT_EQ(v.level["feed link"], "fail") << v.json;
    EXPECT_NE(v.hint["feed link"].find("key="), std::string::npos) << v.json;
    // The refusal must stay with the link: the simulator still delivers, so the source step has to
    // remain ok while the exit code is 2.
    EXPECT_EQ(v.level["source"], "ok") << v.json;
    EXPECT_EQ(v.exitCode, 2);
}

TEST_F(StatusCommand, ConnectedButSilentSourceWarns) {
    startServer();
    // A source that accepts the connection and never sends a byte.
    sourcePort = freePort();
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(lfd, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(sourcePort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The socket only listens and accept is never called. The kernel completes the handshake for
    // connections waiting in the queue, so the daemon sees a connected source that stays silent.
    ASSERT_EQ(listen(lfd, 4), 0);
    startDaemon();
    // Before the daemon's first status file every step is "warn" too: wait for the
    // source's own verdict.
    Verdict v = waitStatus([](Verdict v) {
        return v.level["source"] == "warn" && v.hint["source"].find("antenna") != std::string::npos;
    });
    EXPECT_EQ(v.level["source"], "warn") << v.json;
    EXPECT_NE(v.hint["source"].find("antenna"), std::string::npos);
    // Only the lower bound is fixed, as the verdicts of the other steps also count towards the
    // exit code.
    EXPECT_GE(v.exitCode, 1);
    close(lfd);
}
