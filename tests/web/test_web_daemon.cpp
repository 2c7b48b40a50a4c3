// The station page served by the real daemon fed by the simulator: the data endpoints
// serve the very bytes of the state files, Prometheus' own checker accepts the metrics
// and they agree with the files, and headless Chromium renders the page with the fleet
// in its table, the scope and the plots drawn and no script error.
#include <gtest/gtest.h>
#include <jansson.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <jansson.h>

#include <regex>
#include <set>
#include <sstream>

#include "gunzip.h"
#include "skyvane_build.h"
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
                                                                 std::to_string(sourcePort), "--aircraft", std::to_string(fleet()),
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
        // The coverage goes beside the state files, not into a service's folder.
        unsetenv("STATE_DIRECTORY");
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
    // Aircraft the simulator flies around the station.
    virtual int fleet() const { return 40; }
    void startDaemon() {
        daemon = std::make_unique<Process>(
            std::vector<std::string>{binPath("skyvane"), "--config", dir.file("skyvane.ini")});
    }
    void TearDown() override {
        if (daemon) {
            daemon->signal(SIGTERM);
            EXPECT_TRUE(daemon->wait(std::chrono::seconds(10)).has_value());
        }
    }
    // The body of GET path, "" on failure; extraHeaders end in CRLF; head gets the
    // answer's head.
    std::string get(const std::string& path, int* status = nullptr, const std::string& extraHeaders = "",
                    std::string* head = nullptr) {
        int fd = connectLoopback(webPort);
        if (fd < 0) return "";
        std::string req =
            "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders + "Connection: close\r\n\r\n";
        send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        std::string out = testsupport::readUntilClosed(fd, std::chrono::seconds(5));
        close(fd);
        if (status) *status = out.size() > 12 ? std::stoi(out.substr(9, 3)) : -1;
        size_t body = out.find("\r\n\r\n");
        if (head) *head = out.substr(0, body == std::string::npos ? out.size() : body + 2);
        return body == std::string::npos ? "" : out.substr(body + 4);
    }

    TempDir dir;
    int webPort = 0;
    std::unique_ptr<Process> sim, daemon;
};

}  // namespace

TEST_F(StationPage, DataEndpointsServeTheStateFilesBytes) {
    // The page's address is said at start without any debug level, and the status file
    // carries the package version the page's header shows.
    EXPECT_NE(daemon->err().find("Station page on http://"), std::string::npos) << daemon->err();
    EXPECT_NE(daemon->err().find(":" + std::to_string(webPort) + "/\n"), std::string::npos) << daemon->err();
    auto statusFile = tryReadFile(dir.file("skyvane_status.json"));
    ASSERT_TRUE(statusFile);
    EXPECT_NE(statusFile->find("\"package_version\": \"" SKYVANE_PACKAGE_VERSION "\""), std::string::npos)
        << *statusFile;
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

    // The source, link and process figures say what the status file says (taken from
    // the same write: the metrics read the text the page serves).
    bool same = waitFor(
        [&] {
            std::string status = get("/data/status.json");
            std::string m = get("/metrics");
            auto member = [&](const char* key) {
                std::smatch sm;
                std::string re = std::string("\"") + key + "\": *(-?[0-9.]+)";
                return std::regex_search(status, sm, std::regex(re)) ? sm[1].str() : std::string("?");
            };
            if (status != get("/data/status.json")) return false;  // rewritten meanwhile: again
            const char* reason = member("connected") == "1" ? "up" : member("link_up") == "1" ? "authenticating"
                                                                                                : "unreachable";
            std::smatch start;
            bool startAgrees =
                std::regex_search(m, start, std::regex("\nprocess_start_time_seconds ([0-9.]+)\n")) &&
                std::abs(std::stod(start[1]) - std::stod(member("start_time"))) < 2;
            return m.find("skyvane_source_connected{mode=\"network\"} " + member("source_connected") + "\n") !=
                       std::string::npos &&
                   member("last_frame") != "0" &&
                   m.find("\nskyvane_source_last_message_timestamp_seconds " + member("last_frame") + "\n") !=
                       std::string::npos &&
                   m.find("\nskyvane_link_last_upload_timestamp_seconds " + member("last_upload") + "\n") !=
                       std::string::npos &&
                   m.find(std::string("skyvane_link_state{state=\"") + reason + "\"} 1\n") != std::string::npos &&
                   startAgrees;
        },
        std::chrono::seconds(10));
    EXPECT_TRUE(same) << get("/data/status.json") << "\n" << get("/metrics");
    std::string m = get("/metrics");
    for (const char* fam : {"\nprocess_open_fds ", "\nprocess_max_fds ", "\nprocess_cpu_seconds_total ",
                            "\nprocess_resident_memory_bytes ", "\nskyvane_positions_total ",
                            "\nskyvane_range_max_meters ", "skyvane_aircraft_signal_dbfs{rank=\"p50\"} "})
        EXPECT_NE(m.find(fam), std::string::npos) << fam << "\n" << m;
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
    // In its first minute the daemon has counted packets over seconds, not a minute; a
    // mouse clicks rather than taps.
    EXPECT_TRUE(std::regex_search(dom.out, std::regex("id=\"link-detail\">[^<]* packets? in [0-9]+ s<"))) << dom.out.substr(0, 3000);
    EXPECT_NE(dom.out.find(">click an aircraft in the scope or the table<"), std::string::npos);
    EXPECT_EQ(dom.out.find("data-stale="), std::string::npos) << "a daemon that answers";
    // No feed server here: the feed card says so and what to do, in the status command's words.
    EXPECT_NE(dom.out.find("id=\"link-state\">server unreachable<"), std::string::npos);
    std::smatch hint;
    std::string hints = get("/data/hints.json");
    ASSERT_TRUE(std::regex_search(hints, hint, std::regex("\"unreachable\":\"([^\"]+)\""))) << hints;
    EXPECT_NE(dom.out.find("id=\"link-hint\">" + hint[1].str() + "<"), std::string::npos) << hint[1];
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

TEST_F(StationPage, CoverageSurvivesARestart) {
    // Coverage from the fleet, the daemon stopped, then started again with the fleet gone:
    // the restarted page shows at least what the first one showed.
    auto sectorsOf = [](const std::string& json) {
        std::vector<double> km;
        std::regex cell("null|\"distance_km\":([0-9.]+)");
        for (auto it = std::sregex_iterator(json.begin(), json.end(), cell); it != std::sregex_iterator(); ++it)
            km.push_back((*it)[1].matched ? std::stod((*it)[1]) : 0);
        return km;
    };
    std::vector<double> before;
    ASSERT_TRUE(waitFor(
        [&] {
            before = sectorsOf(get("/data/coverage.json"));
            return std::count_if(before.begin(), before.end(), [](double k) { return k > 0; }) >= 5;
        },
        std::chrono::seconds(10)));
    daemon->signal(SIGTERM);
    ASSERT_TRUE(daemon->wait(std::chrono::seconds(10)).has_value());
    ASSERT_TRUE(fileExists(dir.file("skyvane_coverage.json")));
    sim->signal(SIGTERM);
    sim->wait(std::chrono::seconds(5));

    daemon = std::make_unique<Process>(std::vector<std::string>{binPath("skyvane"), "--config", dir.file("skyvane.ini")});
    std::vector<double> after;
    ASSERT_TRUE(waitFor(
        [&] {
            int status = 0;
            after = sectorsOf(get("/data/coverage.json", &status));
            return status == 200;
        },
        std::chrono::seconds(10)))
        << daemon->err();
    ASSERT_EQ(after.size(), 36u);
    ASSERT_EQ(before.size(), 36u);
    for (size_t s = 0; s < 36; ++s) EXPECT_GE(after[s], before[s]) << "sector " << s;
    EXPECT_EQ(daemon->out().find("coverage file"), std::string::npos) << daemon->out();
}

namespace {

// What tests/web/page_probe.py saw of the page, parsed; null on failure.
struct JsonFree {
    void operator()(json_t* j) const { json_decref(j); }
};
using Json = std::unique_ptr<json_t, JsonFree>;

Json probePage(const std::string& python, const std::string& chromium, const std::string& url,
               const std::vector<std::string>& extra, std::string& diagnostics) {
    std::vector<std::string> argv{python, std::string(SKYVANE_SOURCE_DIR) + "/tests/web/page_probe.py", chromium,
                                  url, "--seconds", "2"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    RunResult r = run(argv, std::chrono::seconds(90));
    diagnostics = r.out + r.err;
    if (r.status != 0) return nullptr;
    return Json(json_loads(r.out.c_str(), 0, nullptr));
}

double num(json_t* o, const char* key) {
    json_t* v = json_object_get(o, key);
    return json_is_number(v) ? json_number_value(v) : -1;
}
std::string str(json_t* o, const char* key) {
    json_t* v = json_object_get(o, key);
    return json_is_string(v) ? json_string_value(v) : "";
}

}  // namespace

// A phone (390 x 844, touch) and a desktop browser: nothing wider than the screen but the
// table, which scrolls sideways with address and callsign fixed; on the phone the cards
// in the first screen, with the scope below them, and a selection moves neither; a tap
// or click on an aircraft in the scope selects it there and in the table and shows its
// details, as the aircraft file has them; a click on a table row opens its details
// where the row is, in view.
TEST_F(StationPage, PhoneAndDesktopLayoutAndSelection) {
    std::string chromium = findProgram({"chromium", "chromium-browser", "google-chrome"});
    if (chromium.empty()) GTEST_SKIP() << "Chromium is not installed";
    std::string python = findProgram({"python3"});
    if (python.empty()) GTEST_SKIP() << "python3 is not installed";
    const std::string url = "http://127.0.0.1:" + std::to_string(webPort) + "/";
    struct View {
        const char* name;
        std::vector<std::string> args;
        bool phone;
    };
    for (const View& v : {View{"phone", {"--width", "390", "--height", "844", "--mobile", "--tap"}, true},
                          View{"desktop", {"--width", "1366", "--height", "900", "--tap", "--row"}, false}}) {
        SCOPED_TRACE(v.name);
        std::vector<std::string> args = v.args;
        std::string shot = binPath(std::string("station-page-") + v.name + ".png");
        args.insert(args.end(), {"--screenshot", shot});
        std::string diag;
        Json seen = probePage(python, chromium, url, args, diag);
        ASSERT_TRUE(seen) << diag;
        json_t* o = seen.get();
        EXPECT_EQ(str(o, "errors"), "") << "script errors";
        EXPECT_GT(num(o, "scopeDrawn"), 5);
        double viewport = num(o, "viewport");
        EXPECT_EQ(viewport, v.phone ? 390 : 1366);
        EXPECT_LE(num(o, "scrollWidth"), viewport) << diag;
        EXPECT_LE(num(o, "right"), viewport + 0.5) << "widest: " << str(o, "widest");
        json_t* sticky = json_object_get(o, "stickyColumns");
        ASSERT_EQ(json_array_size(sticky), 3u);
        EXPECT_STREQ(json_string_value(json_array_get(sticky, 0)), "sticky");
        EXPECT_STREQ(json_string_value(json_array_get(sticky, 1)), "sticky");
        EXPECT_STREQ(json_string_value(json_array_get(sticky, 2)), "static");
        if (v.phone) {
            EXPECT_TRUE(json_is_true(json_object_get(o, "tableScrolls"))) << "the table scrolls sideways";
            EXPECT_LE(num(o, "cardsBottom"), num(o, "viewHeight")) << "the cards in the first screen";
            EXPECT_LT(num(o, "cardsTop"), num(o, "scopeTop"));
            EXPECT_LT(num(o, "scopeTop"), num(o, "viewHeight") / 2) << "and the scope right below them";
        }

        json_t* tapped = json_object_get(o, "tapped");
        ASSERT_TRUE(json_is_object(tapped)) << diag;
        std::string hex = str(tapped, "hex");
        json_t* details = json_object_get(o, "details");
        ASSERT_TRUE(json_is_object(details)) << diag;
        EXPECT_EQ(str(details, "selected"), hex);
        EXPECT_EQ(str(details, "row"), hex) << "the table marks the same aircraft";
        EXPECT_EQ(str(details, "errors"), "");
        json_t* fields = json_object_get(details, "fields");
        EXPECT_EQ(str(fields, "address"), hex);
        for (const char* f : {"callsign", "squawk", "altitude", "speed", "track", "vertical-rate", "position", "signal",
                              "messages", "seen", "position-from"})
            EXPECT_NE(str(fields, f), "") << f;
        // The callsign and the signal are the aircraft file's.
        std::string file = readFile(dir.file("skyvane_aircraft.json"));
        std::smatch m;
        ASSERT_TRUE(std::regex_search(file, m, std::regex("\\{\"hex\":\"" + hex + "\"[^\\n]*")));
        std::string line = m[0];
        std::smatch fl;
        if (std::regex_search(line, fl, std::regex("\"flight\":\"([A-Z0-9]+) *\""))) {
            EXPECT_EQ(str(fields, "callsign"), fl[1].str());
        }
        EXPECT_NE(str(fields, "position"), "–");
        EXPECT_EQ(num(details, "cardsTop"), num(o, "cardsTop")) << "a selection moves the cards";
        if (!v.phone) {
            json_t* row = json_object_get(o, "row");
            json_t* rd = json_object_get(o, "rowDetails");
            ASSERT_TRUE(json_is_object(row) && json_is_object(rd)) << diag;
            EXPECT_EQ(str(rd, "selected"), str(row, "hex"));
            EXPECT_TRUE(json_is_true(json_object_get(rd, "shown"))) << diag;
            EXPECT_GE(num(rd, "top"), 0) << "the row's details in view";
            EXPECT_LE(num(rd, "bottom"), num(rd, "viewHeight")) << "the row's details in view";
            EXPECT_EQ(str(json_object_get(rd, "fields"), "address"), str(row, "hex"));
        }
        EXPECT_TRUE(fileExists(shot));
        std::cout << "screenshot: " << shot << "\n";
    }
}

// A feed server that refuses the key: the status file, the metrics and the page's feed
// card all say so, and the card gives the status command's hint.
TEST_F(StationPage, RefusedKeyShowsOnTheCardAndInTheMetrics) {
    if (!fileExists(binPath("skyvane-feedserver"))) GTEST_SKIP() << "skyvane-feedserver is not built";
    daemon->signal(SIGTERM);
    ASSERT_TRUE(daemon->wait(std::chrono::seconds(10)).has_value());
    int serverPort = freePort();
    Process server({binPath("skyvane-feedserver"), "--port", std::to_string(serverPort), "--no-frames", "--auth",
                    "refuse"});
    ASSERT_TRUE(waitFor([&] { return server.out().find("listening 127.0.0.1:") != std::string::npos; },
                        std::chrono::seconds(8)))
        << server.err();
    std::string ini = readFile(dir.file("skyvane.ini"));
    ini = std::regex_replace(ini, std::regex("a_port=[0-9]+"), "a_port=" + std::to_string(serverPort));
    writeFile(dir.file("skyvane.ini"), ini);
    daemon = std::make_unique<Process>(std::vector<std::string>{binPath("skyvane"), "--config", dir.file("skyvane.ini")});
    ASSERT_TRUE(waitFor(
        [&] {
            return std::regex_search(get("/data/status.json"), std::regex("\"link_reason\": *\"key_refused\""));
        },
        std::chrono::seconds(20)))
        << get("/data/status.json");
    EXPECT_NE(get("/metrics").find("skyvane_link_state{state=\"key_refused\"} 1\n"), std::string::npos);

    std::string chromium = findProgram({"chromium", "chromium-browser", "google-chrome"});
    if (chromium.empty()) GTEST_SKIP() << "Chromium is not installed";
    TempDir profile;
    std::vector<std::string> argv{chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                  "--user-data-dir=" + profile.path(), "--virtual-time-budget=4000", "--dump-dom",
                                  "http://127.0.0.1:" + std::to_string(webPort) + "/"};
    if (geteuid() == 0) argv.insert(argv.begin() + 1, "--no-sandbox");
    RunResult dom = run(argv, std::chrono::seconds(90));
    ASSERT_EQ(dom.status, 0) << dom.err.substr(0, 2000);
    EXPECT_NE(dom.out.find("id=\"link-state\">key refused<"), std::string::npos);
    std::smatch hint;
    std::string hints = get("/data/hints.json");
    ASSERT_TRUE(std::regex_search(hints, hint, std::regex("\"key_refused\":\"([^\"]+)\""))) << hints;
    EXPECT_NE(hint[1].str().find("key= in [client] of " + dir.file("skyvane.ini")), std::string::npos) << hint[1];
    EXPECT_NE(dom.out.find("id=\"link-hint\">" + hint[1].str() + "<"), std::string::npos) << hint[1];
    EXPECT_TRUE(std::regex_search(dom.out, std::regex("class=\"card fail\" id=\"card-link\"|id=\"card-link\" class=\"card fail\""))) << "shown as failing";
    server.signal(SIGTERM);
    server.wait(std::chrono::seconds(5));
}

// A feed server that does not speak TLS while tls=true: the status file, the metrics and
// the page's feed card name the TLS refusal, not an unreachable server, with the hint
// that names the settings to check.
TEST_F(StationPage, TlsRefusalShowsOnTheCardAsItsOwnState) {
    if (!fileExists(binPath("skyvane-feedserver"))) GTEST_SKIP() << "skyvane-feedserver is not built";
    daemon->signal(SIGTERM);
    ASSERT_TRUE(daemon->wait(std::chrono::seconds(10)).has_value());
    int serverPort = freePort();
    // A plain server that closes each connection at once: the handshake ends unanswered.
    writeFile(dir.file("commands"), "wait-client\nclose\nwait-client\nclose\nwait-client\nclose\n");
    Process server({binPath("skyvane-feedserver"), "--port", std::to_string(serverPort), "--no-frames", "--commands",
                    dir.file("commands")});
    ASSERT_TRUE(waitFor([&] { return server.out().find("listening 127.0.0.1:") != std::string::npos; },
                        std::chrono::seconds(8)))
        << server.err();
    std::string ini = readFile(dir.file("skyvane.ini"));
    ini = std::regex_replace(ini, std::regex("a_port=[0-9]+"), "a_port=" + std::to_string(serverPort) + "\ntls=true");
    writeFile(dir.file("skyvane.ini"), ini);
    daemon = std::make_unique<Process>(std::vector<std::string>{binPath("skyvane"), "--config", dir.file("skyvane.ini")});
    ASSERT_TRUE(waitFor(
        [&] { return std::regex_search(get("/data/status.json"), std::regex("\"link_reason\": *\"not_tls\"")); },
        std::chrono::seconds(20)))
        << get("/data/status.json") << daemon->err();
    std::string metrics = get("/metrics");
    EXPECT_NE(metrics.find("=\"not_tls\"} 1\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("=\"unreachable\"} 0\n"), std::string::npos) << metrics;

    std::string chromium = findProgram({"chromium", "chromium-browser", "google-chrome"});
    if (chromium.empty()) GTEST_SKIP() << "Chromium is not installed";
    TempDir profile;
    std::vector<std::string> argv{chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                  "--user-data-dir=" + profile.path(), "--virtual-time-budget=4000", "--dump-dom",
                                  "http://127.0.0.1:" + std::to_string(webPort) + "/"};
    if (geteuid() == 0) argv.insert(argv.begin() + 1, "--no-sandbox");
    RunResult dom = run(argv, std::chrono::seconds(90));
    ASSERT_EQ(dom.status, 0) << dom.err.substr(0, 2000);
    EXPECT_NE(dom.out.find("id=\"link-state\">TLS: server does not speak TLS<"), std::string::npos);
    std::smatch hint;
    std::string hints = get("/data/hints.json");
    ASSERT_TRUE(std::regex_search(hints, hint, std::regex("\"not_tls\":\"([^\"]+)\""))) << hints;
    EXPECT_NE(hint[1].str().find("[server] tls and a_port of " + dir.file("skyvane.ini")), std::string::npos)
        << hint[1];
    EXPECT_NE(dom.out.find("id=\"link-hint\">" + hint[1].str() + "<"), std::string::npos) << hint[1];
    server.signal(SIGTERM);
    server.wait(std::chrono::seconds(5));
}

// The first scrape of a daemon already lists every labelled counter, at 0 where nothing
// happened yet: the refusals of every local service (those the status file lists, and
// the page itself) and the messages of every downlink format.
TEST_F(StationPage, TheFirstScrapeHasEveryLabelledCounterAtZero) {
    std::string m = get("/metrics");
    ASSERT_NE(m.find("skyvane_build_info{"), std::string::npos) << m;
    for (int df = 0; df < 32; ++df)
        EXPECT_TRUE(std::regex_search(m, std::regex("\nskyvane_messages_tracked_total\\{df=\"" + std::to_string(df) +
                                                     "\"\\} [0-9]+\n")))
            << "df " << df;
    std::set<std::string> services{"web"};
    std::string status = get("/data/status.json");
    std::smatch clients;
    ASSERT_TRUE(std::regex_search(status, clients, std::regex("\"clients\": *\\{([^}]*)\\}"))) << status;
    std::string list = clients[1];
    std::regex name("\"([a-z_]+)\":");
    for (auto it = std::sregex_iterator(list.begin(), list.end(), name); it != std::sregex_iterator(); ++it)
        services.insert((*it)[1]);
    EXPECT_GE(services.size(), 5u) << list;
    for (const std::string& svc : services)
        EXPECT_NE(m.find("skyvane_local_clients_refused_total{service=\"" + svc + "\"} 0\n"), std::string::npos)
            << svc << "\n" << m;
}

// A client that asks for gzip gets the state files and the metrics gzipped, and they
// decode to the very bytes it would get otherwise.
TEST_F(StationPage, GzipServedAndDecoded) {
    bool same = waitFor(
        [&] {
            std::string head;
            int status = 0;
            std::string z = get("/data/aircraft.json", &status, "Accept-Encoding: gzip, deflate, br\r\n", &head);
            auto file = tryReadFile(dir.file("skyvane_aircraft.json"));
            return status == 200 && head.find("\r\nContent-Encoding: gzip\r\n") != std::string::npos && file &&
                   gunzip(z) == *file;
        },
        std::chrono::seconds(10));
    EXPECT_TRUE(same);
    std::string head;
    std::string metrics = gunzip(get("/metrics", nullptr, "Accept-Encoding: gzip\r\n", &head));
    EXPECT_NE(head.find("\r\nContent-Encoding: gzip\r\n"), std::string::npos) << head;
    EXPECT_NE(metrics.find("skyvane_build_info{"), std::string::npos) << metrics.substr(0, 200);
    std::string page = gunzip(get("/", nullptr, "Accept-Encoding: gzip\r\n", &head));
    EXPECT_NE(page.find("<title>Skyvane station</title>"), std::string::npos);
    EXPECT_NE(head.find("\r\nETag: \""), std::string::npos) << head;
    EXPECT_EQ(get("/", nullptr, "Accept-Encoding: gzip\r\n").size() * 2 < page.size(), true);
}

// A page left open while the daemon is frozen, or stops, marks itself stale (and dims
// what it shows) within 10 s, and clears the mark once the daemon answers again.
TEST_F(StationPage, MarkedStaleWhenTheDaemonStopsAndClearedWhenItReturns) {
    std::string chromium = findProgram({"chromium", "chromium-browser", "google-chrome"});
    if (chromium.empty()) GTEST_SKIP() << "Chromium is not installed";
    std::string python = findProgram({"python3"});
    if (python.empty()) GTEST_SKIP() << "python3 is not installed";
    Process probe({python, std::string(SKYVANE_SOURCE_DIR) + "/tests/web/page_probe.py", chromium,
                   "http://127.0.0.1:" + std::to_string(webPort) + "/", "--seconds", "2", "--watch-stale", "60"});
    ASSERT_TRUE(waitFor([&] { return probe.out().find("{\"loaded\": true}") != std::string::npos; },
                        std::chrono::seconds(60)))
        << probe.out() << probe.err();
    // Lines after "loaded": one per change of the mark.
    auto events = [&] {
        std::vector<Json> out;
        std::string text = probe.out();
        size_t p = text.find("{\"loaded\": true}");
        std::istringstream in(text.substr(p));
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line))
            if (json_t* j = json_loads(line.c_str(), 0, nullptr)) out.emplace_back(j);
        return out;
    };
    auto lastStale = [&] {
        auto ev = events();
        return ev.empty() ? std::string("?") : str(ev.back().get(), "stale");
    };
    ASSERT_TRUE(waitFor([&] { return lastStale() == ""; }, std::chrono::seconds(5))) << probe.out();

    // Frozen: the connection is taken, no answer comes.
    daemon->signal(SIGSTOP);
    auto frozen = std::chrono::steady_clock::now();
    bool markedFrozen = waitFor([&] { return lastStale() == "true"; }, std::chrono::seconds(10));
    auto frozenFor = std::chrono::steady_clock::now() - frozen;
    daemon->signal(SIGCONT);
    ASSERT_TRUE(markedFrozen) << probe.out();
    EXPECT_LT(frozenFor, std::chrono::seconds(10));
    ASSERT_TRUE(waitFor([&] { return lastStale() == ""; }, std::chrono::seconds(10))) << probe.out();

    daemon->signal(SIGTERM);
    ASSERT_TRUE(daemon->wait(std::chrono::seconds(10)).has_value());
    auto stopped = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitFor([&] { return lastStale() == "true"; }, std::chrono::seconds(10))) << probe.out();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(10));
    std::cout << "stale mark "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped).count()
              << " ms after the daemon stopped\n";
    {
        auto ev = events();
        json_t* e = ev.back().get();
        EXPECT_NE(str(e, "banner").find("Cannot reach the daemon since "), std::string::npos) << str(e, "banner");
        EXPECT_LT(num(e, "cardOpacity"), 0.9) << "the cards dimmed";
        EXPECT_LT(num(e, "scopeOpacity"), 0.9) << "the scope dimmed";
    }

    startDaemon();
    ASSERT_TRUE(waitFor([&] { return lastStale() == ""; }, std::chrono::seconds(20))) << probe.out() << daemon->err();
    auto ev = events();
    json_t* e = ev.back().get();
    EXPECT_EQ(str(e, "banner"), "");
    EXPECT_EQ(num(e, "cardOpacity"), 1);
    probe.signal(SIGTERM);
    probe.wait(std::chrono::seconds(10));
}

namespace {

// A busy station: 300 aircraft around it.
class BusyStationPage : public StationPage {
protected:
    int fleet() const override { return 300; }
};

}  // namespace

// An open page at 300 aircraft, as Chromium counts its transfer (headers and bodies as
// they travelled): at most 24 KiB a second.
TEST_F(BusyStationPage, TransfersAtMost24KiBASecond) {
    std::string chromium = findProgram({"chromium", "chromium-browser", "google-chrome"});
    if (chromium.empty()) GTEST_SKIP() << "Chromium is not installed";
    std::string python = findProgram({"python3"});
    if (python.empty()) GTEST_SKIP() << "python3 is not installed";
    std::string diag;
    Json seen = probePage(python, chromium, "http://127.0.0.1:" + std::to_string(webPort) + "/",
                          {"--transfer", "20"}, diag);
    ASSERT_TRUE(seen) << diag;
    json_t* t = json_object_get(seen.get(), "transfer");
    ASSERT_TRUE(json_is_object(t)) << diag;
    EXPECT_GE(num(t, "requests"), 30) << "the page polled all along";
    double file = double(readFile(dir.file("skyvane_aircraft.json")).size());
    EXPECT_GT(file, 100000) << "a busy station's aircraft file";
    EXPECT_LE(num(t, "bytesPerSecond"), 24 * 1024) << diag;
    std::cout << "page transfer: " << num(t, "bytesPerSecond") / 1024 << " KiB/s with an aircraft file of "
              << file / 1024 << " KiB\n";
}

// The source lost: the source card says so with the status command's hint for this
// source (here the simulator's host and port).
TEST_F(StationPage, ALostSourceGetsTheStatusCommandsHint) {
    std::string chromium = findProgram({"chromium", "chromium-browser", "google-chrome"});
    if (chromium.empty()) GTEST_SKIP() << "Chromium is not installed";
    sim->signal(SIGTERM);
    sim->wait(std::chrono::seconds(5));
    ASSERT_TRUE(waitFor([&] { return std::regex_search(get("/data/status.json"), std::regex("\"source_connected\": *0")); },
                        std::chrono::seconds(20)))
        << get("/data/status.json");
    std::smatch hint;
    std::string hints = get("/data/hints.json");
    ASSERT_TRUE(std::regex_search(hints, hint, std::regex("\"not_connected\":\"([^\"]+)\""))) << hints;
    EXPECT_NE(hint[1].str().find("127.0.0.1:"), std::string::npos) << hint[1];
    TempDir profile;
    std::vector<std::string> argv{chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                  "--user-data-dir=" + profile.path(), "--virtual-time-budget=4000", "--dump-dom",
                                  "http://127.0.0.1:" + std::to_string(webPort) + "/"};
    if (geteuid() == 0) argv.insert(argv.begin() + 1, "--no-sandbox");
    RunResult dom = run(argv, std::chrono::seconds(90));
    ASSERT_EQ(dom.status, 0) << dom.err.substr(0, 2000);
    EXPECT_NE(dom.out.find("id=\"source-state\">not connected<"), std::string::npos);
    EXPECT_NE(dom.out.find("id=\"source-hint\">" + hint[1].str() + "<"), std::string::npos) << hint[1];
}
