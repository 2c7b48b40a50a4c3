// The station page served by the real daemon fed by the simulator: the data endpoints
// serve the very bytes of the state files, Prometheus' own checker accepts the metrics
// and they agree with the files, and headless Chromium renders the page with the fleet
// in its table, the scope and the plots drawn and no script error.
#include <gtest/gtest.h>
#include <jansson.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <set>

#include "test_support.h"
#include "web/web_state.h"

using namespace testsupport;

namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef";

std::string findProgram(const std::vector<std::string>& names) {
    for (const std::string& n : names) {
        RunResult r = run({"/bin/sh", "-c", "command -v " + n});
        if (r.status == 0 && !r.out.empty()) return r.out.substr(0, r.out.find('\n'));
    }
    return "";
}

class StationPage : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"skyvane", "skyvane-sim"})
            if (!fileExists(binPath(tool))) GTEST_SKIP() << tool << " is not built";
        int sourcePort = freePort();
        sim = std::make_unique<Process>(std::vector<std::string>{binPath("skyvane-sim"), "--port",
                                                                 std::to_string(sourcePort), "--aircraft", "40",
                                                                 "--lat", "52.5", "--lon", "13.4", "--seed", "7"});
        ASSERT_TRUE(waitFor([&] { return !sim->out().empty(); }, std::chrono::seconds(8))) << sim->err();
        StationConfig sc;
        sc.folder = dir.path();
        sc.sourcePort = sourcePort;
        sc.webPort = webPort = freePort();
        sc.key = kKey;
        sc.lat = 52.5;
        sc.lon = 13.4;
        writeFile(dir.file("skyvane.ini"), stationConfigText(sc));
        daemon = std::make_unique<Process>(
            std::vector<std::string>{binPath("skyvane"), "--config", dir.file("skyvane.ini")});
        // Aircraft with callsigns and positions in the file.
        ASSERT_TRUE(waitFor(
            [&] {
                auto a = tryReadFile(dir.file("skyvane_aircraft.json"));
                return a && std::count(a->begin(), a->end(), '{') > 10 && a->find("\"flight\"") != std::string::npos;
            },
            std::chrono::seconds(20)))
            << daemon->err();
    }
    void TearDown() override {
        if (daemon) {
            daemon->signal(SIGTERM);
            EXPECT_TRUE(daemon->wait(std::chrono::seconds(10)).has_value());
        }
    }
    // The body of GET path, "" on failure.
    std::string get(const std::string& path, int* status = nullptr) {
        int fd = connectLoopback(webPort);
        if (fd < 0) return "";
        std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        std::string out;
        char buf[65536];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0) break;
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, size_t(n));
        }
        close(fd);
        if (status) *status = out.size() > 12 ? std::stoi(out.substr(9, 3)) : -1;
        size_t body = out.find("\r\n\r\n");
        return body == std::string::npos ? "" : out.substr(body + 4);
    }

    TempDir dir;
    int webPort = 0;
    std::unique_ptr<Process> sim, daemon;
};

}  // namespace

TEST_F(StationPage, DataEndpointsServeTheStateFilesBytes) {
    for (const char* f : {"aircraft", "receiver"}) {
        SCOPED_TRACE(f);
        // The files are rewritten every second: the endpoint and the file agree on one of
        // a few tries.
        bool same = waitFor(
            [&] {
                std::string served = get(std::string("/data/") + f + ".json");
                auto file = tryReadFile(dir.file(std::string("skyvane_") + f + ".json"));
                return file && !served.empty() && served == *file;
            },
            std::chrono::seconds(10));
        EXPECT_TRUE(same);
    }
    // The status copy is the file without the station's MAC and local address.
    bool same = waitFor(
        [&] {
            auto file = tryReadFile(dir.file("skyvane_status.json"));
            std::string served = get("/data/status.json");
            auto page = file ? web_pageStatusCopy(*file) : std::nullopt;
            return page && served == *page;
        },
        std::chrono::seconds(10));
    EXPECT_TRUE(same);
    json_t* served = json_loads(get("/data/status.json").c_str(), 0, nullptr);
    ASSERT_NE(served, nullptr);
    EXPECT_EQ(json_object_get(served, "mac"), nullptr);
    EXPECT_EQ(json_object_get(served, "ip"), nullptr);
    EXPECT_NE(json_object_get(served, "sn"), nullptr);
    json_decref(served);
    auto file = tryReadFile(dir.file("skyvane_status.json"));
    ASSERT_TRUE(file);
    EXPECT_NE(file->find("\"mac\": "), std::string::npos) << "the file keeps what it always wrote";
}

TEST_F(StationPage, MetricsPassPromtoolAndAgreeWithTheFiles) {
    std::string metrics = get("/metrics");
    ASSERT_NE(metrics.find("skyvane_build_info{"), std::string::npos) << metrics;
    std::string promtool = findProgram({"promtool"});
    if (!promtool.empty()) {
        RunResult r = run({promtool, "check", "metrics"}, std::chrono::seconds(30), metrics);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    } else {
        std::cout << "promtool not installed: format check skipped\n";
    }
    // Aircraft now, and clients of each service as the status file says.
    bool agree = waitFor(
        [&] {
            std::string m = get("/metrics");
            auto file = tryReadFile(dir.file("skyvane_aircraft.json"));
            if (!file) return false;
            int n = 0;
            for (size_t p = file->find("{\"hex\":"); p != std::string::npos; p = file->find("{\"hex\":", p + 1)) ++n;
            return m.find("\nskyvane_aircraft " + std::to_string(n) + "\n") != std::string::npos &&
                   m.find("skyvane_output_clients{service=\"sbs_out\"} 0\n") != std::string::npos;
        },
        std::chrono::seconds(10));
    EXPECT_TRUE(agree) << get("/metrics");
}

TEST_F(StationPage, ChromiumRendersTheStationWorking) {
    std::string chromium = findProgram({"chromium", "chromium-browser", "google-chrome"});
    if (chromium.empty()) GTEST_SKIP() << "Chromium is not installed";
    TempDir profile;
    std::vector<std::string> base{chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                  "--user-data-dir=" + profile.path(), "--window-size=1280,1700",
                                  "--virtual-time-budget=5000"};
    if (geteuid() == 0) base.push_back("--no-sandbox");
    const std::string url = "http://127.0.0.1:" + std::to_string(webPort) + "/";

    // The fleet's callsigns, as the daemon tracked them just before the page loaded, are
    // in its table (the page reads a newer list, which holds them too unless an aircraft
    // left meanwhile).
    std::string file = readFile(dir.file("skyvane_aircraft.json"));
    std::set<std::string> callsigns;
    std::regex flight("\"flight\":\"([A-Z0-9]+) *\"");
    for (auto it = std::sregex_iterator(file.begin(), file.end(), flight); it != std::sregex_iterator(); ++it)
        callsigns.insert((*it)[1]);
    ASSERT_GE(callsigns.size(), 5u);
    std::vector<std::string> dump = base;
    dump.push_back("--dump-dom");
    dump.push_back(url);
    RunResult dom = run(dump, std::chrono::seconds(90));
    ASSERT_EQ(dom.status, 0) << dom.err.substr(0, 3000);

    size_t shown = 0;
    for (const std::string& c : callsigns) shown += dom.out.find("<td>" + c + "</td>") != std::string::npos;
    EXPECT_GE(shown * 10, callsigns.size() * 7) << shown << " of " << callsigns.size() << "\n" << dom.out.substr(0, 3000);

    // Scope, coverage and both charts were drawn, the cards filled, and no script error.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(dom.out, m, std::regex("id=\"scope\"[^>]*data-drawn=\"([0-9]+)\""))) << dom.out;
    EXPECT_GT(std::stoi(m[1]), 5);
    ASSERT_TRUE(std::regex_search(dom.out, m, std::regex("id=\"coverage\"[^>]*data-drawn=\"([0-9]+)\"")));
    EXPECT_GT(std::stoi(m[1]), 3);
    EXPECT_TRUE(std::regex_search(dom.out, std::regex("id=\"rate-chart\"[^>]*data-drawn=")));
    EXPECT_TRUE(std::regex_search(dom.out, std::regex("id=\"count-chart\"[^>]*data-drawn=")));
    EXPECT_NE(dom.out.find("<pre id=\"errors\" hidden=\"\"></pre>"), std::string::npos) << "script errors";
    EXPECT_NE(dom.out.find("id=\"source-state\">connected<"), std::string::npos);
    // The sharing key appears nowhere, in the page or in what it reads.
    EXPECT_EQ(dom.out.find(kKey), std::string::npos);
    for (const char* path : {"/data/status.json", "/data/aircraft.json", "/data/receiver.json", "/metrics"})
        EXPECT_EQ(get(path).find(kKey.substr(0, 12)), std::string::npos) << path;

    // A screenshot for people, kept in the build folder.
    std::string shot = binPath("station-page.png");
    std::vector<std::string> snap = base;
    snap.push_back("--screenshot=" + shot);
    snap.push_back(url);
    RunResult s = run(snap, std::chrono::seconds(90));
    EXPECT_EQ(s.status, 0) << s.err.substr(0, 2000);
    EXPECT_TRUE(fileExists(shot));
    std::cout << "screenshot: " << shot << "\n";
}
