// The station page server on its own: the routes and their refusals, the in-memory
// coverage and rate history, the metrics against the statistics file, and a real
// server on loopback under hostile clients (huge headers and URLs, bodies, slow and
// never-reading clients, many connections at once).
#include <gtest/gtest.h>
#include <jansson.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <ctime>
#include <functional>
#include <random>
#include <regex>
#include <thread>

#include "modes/decode.h"
#include "modes/mode_ac.h"
#include "modes/position.h"
#include "modes/stats.h"
#include "modes/track.h"
#include "state/json_state.h"
#include "config/config.h"
#include "gunzip.h"
#include "sim_track.h"
#include "simulator.h"
#include "test_support.h"
#include "util/station_hints.h"
#include "skyvane_build.h"
#include "util/admit.h"
#include "web/assets.h"
#include "web/web_encoding.h"
#include "web/web_metrics.h"
#include "web/web_server.h"
#include "web/web_state.h"

using namespace testsupport;

namespace {

const char* kAircraft =
    "{ \"now\" : 1797600000.0,\n  \"messages\" : 5,\n  \"aircraft\" : [\n"
    "    {\"hex\":\"406b90\",\"flight\":\"EZY85MH \",\"lat\":53.500000,\"lon\":13.400000,\"messages\":10},\n"
    "    {\"hex\":\"3c6444\",\"messages\":3}\n  ]\n}\n";

std::string findPromtool() {
    RunResult r = run({"/bin/sh", "-c", "command -v promtool"});
    return r.status == 0 && !r.out.empty() ? r.out.substr(0, r.out.find('\n')) : "";
}

// An answer split into its head and its body.
struct Split {
    std::string head, body;
    int status = -1;
    bool has(const std::string& header) const { return head.find("\r\n" + header + "\r\n") != std::string::npos; }
    std::string header(const std::string& name) const {
        size_t p = head.find("\r\n" + name + ": ");
        if (p == std::string::npos) return "";
        p += name.size() + 4;
        return head.substr(p, head.find("\r\n", p) - p);
    }
};
Split split(const std::string& bytes) {
    Split s;
    size_t end = bytes.find("\r\n\r\n");
    s.head = bytes.substr(0, end + 2);
    s.body = end == std::string::npos ? "" : bytes.substr(end + 4);
    if (bytes.rfind("HTTP/1.1 ", 0) == 0) s.status = std::stoi(bytes.substr(9, 3));
    return s;
}

}  // namespace

TEST(WebState, KeepsOnlyTheTextsThePageServes) {
    // The history ring's files go through the same hook; keeping them would hold a second
    // copy of the whole ring for a page that never serves them.
    web_resetStateForTests();
    web_publish("skyvane_history_7.json", std::string(4096, ' ') + "{}", 1797600000000);
    web_publish("skyvane_receiver.json", "{\"version\" : \"x\"}\n", 1797600000000);
    EXPECT_EQ(web_stateText("skyvane_history_7.json"), nullptr);
    ASSERT_NE(web_stateText("skyvane_receiver.json"), nullptr);
    EXPECT_EQ(web_route("GET", "/data/receiver.json").status, 200);
}

TEST(WebRoutes, ServesThePageTheStateFilesAndRefusesTheRest) {
    web_resetStateForTests();
    // Before the first write a data endpoint says so instead of serving nothing.
    EXPECT_EQ(web_route("GET", "/data/aircraft.json").status, 503);
    web_publish("skyvane_aircraft.json", kAircraft, 1797600000000);
    web_publish("skyvane_status.json", "{\"skyvane\" : 1}\n", 1797600000000);

    struct Case {
        const char* method;
        const char* url;
        int status;
        const char* typeHas;
    };
    for (const Case& c : {Case{"GET", "/", 200, "text/html"}, Case{"HEAD", "/", 200, "text/html"},
                          Case{"GET", "/index.html", 200, "text/html"}, Case{"GET", "/app.js", 200, "javascript"},
                          Case{"GET", "/style.css", 200, "text/css"}, Case{"GET", "/data/aircraft.json", 200, "json"},
                          Case{"GET", "/data/status.json", 200, "json"}, Case{"GET", "/data/receiver.json", 503, ""},
                          Case{"GET", "/data/coverage.json", 200, "json"}, Case{"GET", "/data/history.json", 200, "json"},
                          Case{"GET", "/metrics", 200, "version=0.0.4"}, Case{"GET", "/nope", 404, ""},
                          Case{"GET", "/../etc/passwd", 404, ""}, Case{"GET", "/data/../app.js", 404, ""},
                          Case{"GET", "/data/skyvane_aircraft.json", 404, ""}, Case{"GET", "//app.js", 404, ""},
                          Case{"POST", "/", 405, ""}, Case{"PUT", "/metrics", 405, ""},
                          Case{"DELETE", "/data/status.json", 405, ""}}) {
        SCOPED_TRACE(std::string(c.method) + " " + c.url);
        WebResponse r = web_route(c.method, c.url);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.type.find(c.typeHas), std::string::npos) << r.type;
    }
    // The same bytes the writer handed over.
    EXPECT_EQ(web_route("GET", "/data/aircraft.json").body, kAircraft);
}

TEST(WebPage, NeedsNothingFromOutsideTheStation) {
    ASSERT_GE(web_pageAssets().size(), 3u);
    std::regex external(R"((src|href)\s*=\s*["']?(https?:)?//)", std::regex::icase);
    for (const WebAsset& a : web_pageAssets()) {
        std::string body(a.data, a.size);
        EXPECT_FALSE(std::regex_search(body, external)) << a.path;
        EXPECT_EQ(body.find("http://"), std::string::npos) << a.path;
        EXPECT_EQ(body.find("https://"), std::string::npos) << a.path;
        EXPECT_EQ(body.find("@import"), std::string::npos) << a.path;
    }
}

TEST(WebCoverage, FarthestPerSectorOverTheLast24Hours) {
    CoverageMap m;
    const int64_t h = 3600000, t0 = 1797600000000 / h * h;
    m.add(5, 100000, 1, 1, t0);         // sector 0
    m.add(9.99, 150000, 2, 2, t0 + 10);  // sector 0, farther
    m.add(10, 50000, 3, 3, t0);          // sector 1
    m.add(359.9, 70000, 4, 4, t0);       // sector 35
    m.add(-0.5, 80000, 5, 5, t0);        // = 359.5: sector 35
    m.add(NAN, 90000, 0, 0, t0);         // ignored
    EXPECT_DOUBLE_EQ(m.farthestM(0, t0), 150000);
    EXPECT_DOUBLE_EQ(m.farthestM(1, t0), 50000);
    EXPECT_DOUBLE_EQ(m.farthestM(35, t0), 80000);
    // A smaller value later does not shrink the sector; 23 h on it is still counted.
    m.add(1, 10000, 0, 0, t0 + 23 * h);
    EXPECT_DOUBLE_EQ(m.farthestM(0, t0 + 23 * h), 150000);
    // 24 h on the first hour's bucket has aged out.
    EXPECT_DOUBLE_EQ(m.farthestM(0, t0 + 24 * h), 10000);
    EXPECT_DOUBLE_EQ(m.farthestM(1, t0 + 24 * h), 0);
    std::string json = m.json(t0 + 24 * h);
    EXPECT_EQ(json.rfind("{\"sectors\":[{\"bearing\":0,\"distance_km\":10.0", 0), 0u) << json;
    EXPECT_NE(json.find(",null,"), std::string::npos);
}

TEST(WebHistory, KeepsTheLastTwoHoursOfMinutes) {
    RateHistory h;
    for (int i = 0; i < 300; ++i) h.addMinute(int64_t(i) * 60000, uint64_t(i), i % 7, i % 3);
    EXPECT_EQ(h.size(), 120u);
    std::string json = h.json();
    EXPECT_EQ(json.find("\"messages\":179,"), std::string::npos);
    EXPECT_NE(json.find("{\"t\":10800,\"messages\":180,"), std::string::npos) << json.substr(0, 200);
    EXPECT_NE(json.find("\"messages\":299,"), std::string::npos);
}

TEST(WebState, AircraftCountsAndCoverageFromTheAircraftFile) {
    web_resetStateForTests();
    web_setStation(52.5, 13.4);
    EXPECT_EQ(web_countAircraft(kAircraft).total, 2);
    EXPECT_EQ(web_countAircraft(kAircraft).withPosition, 1);
    web_publish("skyvane_aircraft.json", kAircraft, 1797600000000);
    // One degree of latitude north: sector 0, about 111 km.
    std::string cov = web_coverageJson(1797600000000);
    EXPECT_NE(cov.find("{\"bearing\":0,\"distance_km\":111."), std::string::npos) << cov;
    // A statistics file closes a minute into the history, with the aircraft counts of the
    // latest list.
    web_publish("skyvane_stats.json", "{\n\"last1min\":{\"start\":1797599940.0,\"end\":1797600000.0,\"messages\":420}\n}\n",
                1797600000000);
    EXPECT_EQ(web_historyJson(), "{\"minutes\":[{\"t\":1797600000,\"messages\":420,\"aircraft\":2,\"positions\":1}]}");
    // Garbage never breaks the state.
    web_publish("skyvane_aircraft.json", "{not json", 1797600001000);
    web_publish("skyvane_stats.json", "[]", 1797600001000);
    EXPECT_EQ(web_countAircraft("{not json").total, 0);
}

// The writer hands the aircraft list over as data: the page must come to the very
// counts and coverage it got from parsing the same text, on a sky full of positions.
TEST(WebState, AircraftAsDataGiveWhatParsingTheFileGave) {
    const uint64_t now = sim::fillTrackerForAMinute(300, 3);
    const sim::SimConfig cfg;  // the sky's station, where the simulated fleet flies
    JsonAircraftSummary summary;
    const std::string text = json_aircraftTextAt(now, &summary);
    EXPECT_EQ(json_aircraftTextAt(now), text);
    AircraftCounts counted = web_countAircraft(text);
    EXPECT_GT(counted.withPosition, 100);
    EXPECT_EQ(summary.total, counted.total);
    EXPECT_EQ(static_cast<int>(summary.positions.size()), counted.withPosition);

    const char* stats = "{\n\"last1min\":{\"start\":1797599940.0,\"end\":1797600060.0,\"messages\":420}\n}\n";
    auto pageOf = [&](bool asData) {
        web_resetStateForTests();
        web_setStation(cfg.lat, cfg.lon);
        if (asData)
            web_publish("skyvane_aircraft.json", std::make_shared<const std::string>(text), int64_t(now), &summary);
        else
            web_publish("skyvane_aircraft.json", text, int64_t(now));
        web_publish("skyvane_stats.json", stats, int64_t(now));
        return web_coverageJson(int64_t(now)) + web_historyJson() + *web_stateText("skyvane_aircraft.json");
    };
    const std::string parsed = pageOf(false);
    EXPECT_NE(parsed.find("\"distance_km\""), std::string::npos);
    EXPECT_EQ(pageOf(true), parsed);
    track_clear();
}

// The coverage takes distance and bearing with the station's trigonometry done once: the
// figures must be bit for bit those of greatCircleMeters and of the bearing as the plot
// took it before, over stations and positions all over the globe and next to the station.
TEST(WebState, CoverageDistanceAndBearingAreTheFiguresTheyWere) {
    auto bearingBefore = [](double lat1, double lon1, double lat2, double lon2) {
        const double d2r = M_PI / 180;
        double p1 = lat1 * d2r, p2 = lat2 * d2r, dl = (lon2 - lon1) * d2r;
        double y = sin(dl) * cos(p2);
        double x = cos(p1) * sin(p2) - sin(p1) * cos(p2) * cos(dl);
        double b = atan2(y, x) / d2r;
        return b < 0 ? b + 360 : b;
    };
    std::mt19937_64 rng(40);
    std::uniform_real_distribution<double> lat(-90.0, 90.0), lon(-180.0, 180.0), near(-0.05, 0.05);
    for (int i = 0; i < 200000; ++i) {
        const double sLat = i % 100 == 0 ? 0.0 : lat(rng), sLon = lon(rng);
        const bool close = i % 3 == 0;
        const double aLat = close ? std::clamp(sLat + near(rng) * (i % 2 ? 1 : 0.01), -90.0, 90.0) : lat(rng);
        const double aLon = close ? sLon + near(rng) * (i % 2 ? 1 : 0.01) : lon(rng);
        double m, b;
        web_distanceAndBearing(sLat, sLon, aLat, aLon, &m, &b);
        const double wantM = greatCircleMeters(sLat, sLon, aLat, aLon), wantB = bearingBefore(sLat, sLon, aLat, aLon);
        ASSERT_EQ(memcmp(&m, &wantM, sizeof m), 0) << sLat << "," << sLon << " to " << aLat << "," << aLon;
        ASSERT_EQ(memcmp(&b, &wantB, sizeof b), 0) << sLat << "," << sLon << " to " << aLat << "," << aLon;
    }
}

// Texts no writer of ours produces must still leave the plots readable JSON: a
// position off the globe prints wider than the plot's fields, and an end time beyond
// any clock cannot even be converted.
TEST(WebState, AbsurdValuesInTheFilesLeaveThePlotsReadable) {
    web_resetStateForTests();
    web_setStation(52.5, 13.4);
    web_publish("skyvane_aircraft.json",
                "{\"aircraft\":[{\"hex\":\"1\",\"lat\":1e200,\"lon\":1e250},"
                "{\"hex\":\"2\",\"lat\":-91,\"lon\":13.4},{\"hex\":\"3\",\"lat\":53.5,\"lon\":13.4}]}",
                1797600000000);
    const std::string cov = web_coverageJson(1797600000000);
    json_t* j = json_loads(cov.c_str(), 0, nullptr);
    EXPECT_NE(j, nullptr) << cov;
    json_decref(j);
    EXPECT_NE(cov.find("{\"bearing\":0,\"distance_km\":111."), std::string::npos) << "the real position counts";
    EXPECT_EQ(cov.find("\"bearing\":180"), std::string::npos) << "the one below the pole does not";

    for (const char* end : {"1e300", "-1e300", "1e12"}) {
        SCOPED_TRACE(end);
        web_resetStateForTests();
        web_publish("skyvane_stats.json", std::string("{\"last1min\":{\"end\":") + end + ",\"messages\":7}}",
                    1797600000000);
        EXPECT_EQ(web_historyJson(), "{\"minutes\":[{\"t\":1797600000,\"messages\":7,\"aircraft\":0,\"positions\":0}]}")
            << "the minute is kept at the time it arrived";
    }
}

// The metrics' last-minute figure is the statistics file's "last1min", and the totals
// are the counters the file's blocks are made of.
TEST(WebMetrics, MatchTheStatisticsFile) {
    {
        auto lk = statsLock();
        StatsRecords& rec = statsRecords();
        rec = StatsRecords();
        ReceiverStats& m = rec.stats_1min[3];
        rec.stats_newest_1min = 3;
        m.start = 1797599940000;
        m.end = 1797600000000;
        m.messages_total = 4321;
        m.cpr_global_ok = 600;
        m.cpr_local_ok = 60;
        rec.stats_alltime.cpr_global_ok = 5000;
        rec.stats_current.cpr_local_ok = 7;
        rec.stats_alltime.remote_received_modes = 1000;
        rec.stats_alltime.remote_accepted[0] = 900;
        rec.stats_alltime.remote_accepted[1] = 20;
        rec.stats_alltime.remote_rejected_bad = 80;
        rec.stats_alltime.messages_by_df[17] = 700;
        rec.stats_current.remote_received_modes = 10;
        rec.stats_current.remote_received_modeac = 5;
    }
    std::string stats = json_statsTextFrom(statsSnapshot(), JsonStatsOptions{});
    std::smatch sm;
    ASSERT_TRUE(std::regex_search(stats, sm, std::regex("\"last1min\":\\{[^}]*?\"messages\":([0-9]+)")) ||
                std::regex_search(stats, sm, std::regex("\"last1min\".*?,\"messages\":([0-9]+),\"messages_by_df\"")))
        << stats.substr(0, 600);
    std::string metrics = web_metricsText(web_collectMetrics(1797600000000));
    EXPECT_NE(metrics.find("\nskyvane_last_minute_messages " + sm[1].str() + "\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("skyvane_messages_received_total{kind=\"mode_s\"} 1010\n"), std::string::npos);
    EXPECT_NE(metrics.find("skyvane_messages_received_total{kind=\"mode_ac\"} 5\n"), std::string::npos);
    EXPECT_NE(metrics.find("skyvane_messages_accepted_total 920\n"), std::string::npos);
    EXPECT_NE(metrics.find("skyvane_messages_repaired_total{bits=\"1\"} 20\n"), std::string::npos);
    EXPECT_NE(metrics.find("skyvane_messages_rejected_total{reason=\"bad\"} 80\n"), std::string::npos);
    EXPECT_NE(metrics.find("skyvane_messages_tracked_total{df=\"17\"} 700\n"), std::string::npos);
    EXPECT_NE(metrics.find("skyvane_build_info{version=\"1.0.10\""), std::string::npos);
    // The release's package version beside the program's, which the feed server sees.
    EXPECT_NE(metrics.find(",package_version=\"" SKYVANE_PACKAGE_VERSION "\"} 1\n"), std::string::npos);
    EXPECT_EQ(std::string(SKYVANE_PACKAGE_VERSION).rfind(std::string(SKYVANE_VERSION) + "-", 0), 0u);
    EXPECT_NE(metrics.find("\nskyvane_positions_per_second 11.000\n"), std::string::npos) << "660 in the minute";
    EXPECT_NE(metrics.find("\nskyvane_positions_total 5007\n"), std::string::npos);
    // Every sample line belongs to a family announced with HELP and TYPE.
    std::istringstream in(metrics);
    std::string line, family;
    while (std::getline(in, line)) {
        if (line.rfind("# TYPE ", 0) == 0) family = line.substr(7, line.find(' ', 7) - 7);
        if (line.empty() || line[0] == '#') continue;
        EXPECT_EQ(line.rfind(family, 0), 0u) << line;
    }
    auto lk = statsLock();
    statsRecords() = StatsRecords();
}

namespace {

// A real server on a port of the test's own.
class WebServer : public ::testing::Test {
protected:
    void SetUp() override {
        web_resetStateForTests();
        web_publish("skyvane_aircraft.json", kAircraft, 1797600000000);
        WebSettings s;
        s.port = port = freePort();
        s.bind = "127.0.0.1";
        ASSERT_TRUE(web_start(s));
    }
    void TearDown() override { web_stop(); }

    int connectTo() { return connectLoopback(port); }
    // Sends a request and reads the whole answer (the server closes with
    // "Connection: close"); "" when nothing came within the time-out.
    std::string exchange(const std::string& request, int timeoutMs = 5000) {
        int fd = connectTo();
        if (fd < 0) return "";
        size_t off = 0;
        while (off < request.size()) {
            ssize_t n = send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += size_t(n);
        }
        std::string out;
        char buf[65536];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) <= 0) break;
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, size_t(n));
        }
        close(fd);
        return out;
    }
    static int statusOf(const std::string& response) {
        if (response.rfind("HTTP/1.", 0) != 0 || response.size() < 12) return -1;
        return std::stoi(response.substr(9, 3));
    }
    std::string get(const std::string& path) {
        return exchange("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    }

    int port = 0;
};

}  // namespace

TEST_F(WebServer, AnswersOverHttpWithTheRightStatuses) {
    EXPECT_EQ(statusOf(get("/")), 200);
    std::string a = get("/data/aircraft.json");
    EXPECT_EQ(statusOf(a), 200);
    EXPECT_EQ(a.substr(a.find("\r\n\r\n") + 4), kAircraft);
    EXPECT_EQ(statusOf(get("/missing")), 404);
    std::string head = exchange("HEAD /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(statusOf(head), 200);
    EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "") << "HEAD has no body";
    std::string post = exchange("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
    EXPECT_EQ(statusOf(post), 405);
    EXPECT_NE(post.find("Allow: GET, HEAD"), std::string::npos);
    // A GET with a body is refused.
    EXPECT_EQ(statusOf(exchange("GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nConnection: close\r\n\r\nabcd")), 413);
    EXPECT_EQ(statusOf(exchange("GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                                "4\r\nabcd\r\n0\r\n\r\n")),
              413);
}

TEST_F(WebServer, HostileRequestsAreRefusedAndTheServerServesOn) {
    // 10,000 headers and a 1 MiB URL exceed the per-connection memory: an error, or the
    // connection closed, never a crash.
    std::string many = "GET / HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < 10000; ++i) many += "X-H" + std::to_string(i) + ": v\r\n";
    many += "Connection: close\r\n\r\n";
    int s1 = statusOf(exchange(many));
    EXPECT_TRUE(s1 == -1 || s1 >= 400) << s1;
    std::string longUrl = "GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    int s2 = statusOf(exchange(longUrl));
    EXPECT_TRUE(s2 == -1 || s2 >= 400) << s2;
    EXPECT_EQ(statusOf(exchange("GARBAGE\r\n\r\n")) >= 400 || statusOf(exchange("GARBAGE\r\n\r\n")) == -1, true);
    EXPECT_EQ(statusOf(get("/")), 200);
}

TEST_F(WebServer, SlowAndStuckClientsDoNotHoldTheOthers) {
    // A client sending one byte at a time, one that connects and says nothing, and one
    // that asks for the script and never reads the answer.
    int slow = connectTo(), silent = connectTo(), stuck = connectTo();
    ASSERT_GE(slow, 0);
    ASSERT_GE(silent, 0);
    ASSERT_GE(stuck, 0);
    int small = 1024;
    setsockopt(stuck, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string req = "GET /app.js HTTP/1.1\r\nHost: x\r\n\r\n";
    for (int i = 0; i < 20; ++i) send(stuck, req.data(), req.size(), MSG_NOSIGNAL);
    std::atomic<bool> done{false};
    std::thread dribble([&] {
        const std::string r = "GET / HTTP/1.1\r\nHost: x\r\n";
        for (char c : r) {
            if (done) break;
            send(slow, &c, 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    for (int i = 0; i < 5; ++i) EXPECT_EQ(statusOf(get("/metrics")), 200);
    done = true;
    dribble.join();
    close(slow);
    close(silent);
    close(stuck);
}

TEST_F(WebServer, TwoHundredConnectionsAtOnceAreBounded) {
    std::vector<int> fds;
    for (int i = 0; i < 200; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) fds.push_back(fd);
        else close(fd);
    }
    // Those over the limit are closed by the server; every one of them is answered or
    // closed, and once they are gone the server serves as before.
    for (int fd : fds) {
        std::string r = "GET /data/aircraft.json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        send(fd, r.data(), r.size(), MSG_NOSIGNAL);
    }
    int answered = 0;
    for (int fd : fds) {
        pollfd p{fd, POLLIN, 0};
        char buf[64];
        if (poll(&p, 1, 5000) > 0 && recv(fd, buf, sizeof buf, 0) > 0) ++answered;
        close(fd);
    }
    EXPECT_GT(answered, 0);
    EXPECT_EQ(statusOf(get("/")), 200);
}

// What a client is told for each request line, without a socket.
TEST(WebRequests, MalformedRequestLinesAre400AndGoodOnesServed) {
    using namespace std::string_literals;
    web_resetStateForTests();
    web_publish("skyvane_aircraft.json", kAircraft, 1797600000000);
    auto statusOf = [](const std::string& head) {
        std::string b = web_answer(head).bytes;
        return b.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(b.substr(9, 3)) : -1;
    };
    struct Case {
        const char* what;
        std::string head;
        int status;
    } cases[] = {
        {"a plain GET", "GET /data/aircraft.json HTTP/1.1\r\nHost: x\r\n\r\n", 200},
        {"HTTP/1.0 with bare line feeds", "GET / HTTP/1.0\n\n", 200},
        {"a query is not part of the path", "GET /data/aircraft.json?t=1 HTTP/1.1\r\n\r\n", 200},
        {"NUL bytes in the method", "GET\0\0 /data/aircraft.json HTTP/1.1\r\n\r\n"s, 400},
        {"a NUL in the path", "GET /data/aircraft.json\0x HTTP/1.1\r\n\r\n"s, 400},
        {"a NUL in a header", "GET / HTTP/1.1\r\nHost: a\0b\r\n\r\n"s, 400},
        {"no version", "GET /data/aircraft.json\r\n\r\n", 400},
        {"an unknown version", "GET / HTTP/2.0\r\n\r\n", 400},
        {"a version in lower case", "GET / http/1.1\r\n\r\n", 400},
        {"two spaces", "GET  / HTTP/1.1\r\n\r\n", 400},
        {"a word after the version", "GET / HTTP/1.1 x\r\n\r\n", 400},
        {"a lower-case method", "get / HTTP/1.1\r\n\r\n", 400},
        {"a path that is not absolute", "GET data/aircraft.json HTTP/1.1\r\n\r\n", 400},
        {"a control character in the path", "GET /\x01 HTTP/1.1\r\n\r\n", 400},
        {"a header without a colon", "GET / HTTP/1.1\r\nHost x\r\n\r\n", 400},
        {"a header name with a space", "GET / HTTP/1.1\r\nHo st: x\r\n\r\n", 400},
        {"a bare CR inside a header", "GET / HTTP/1.1\r\nHost: a\rb\r\n\r\n", 400},
        {"a bare CR ending the request line", "GET / HTTP/1.1\r\r\nHost: x\r\n\r\n", 400},
        {"a bare CR as a header line", "GET / HTTP/1.1\r\n\r\rHost: x\r\n\r\n", 400},
        {"a head ended by LF CR LF", "GET / HTTP/1.1\r\nHost: x\n\r\n", 200},
        {"nothing but a line feed", "\r\n\r\n", 400},
        {"another method", "DELETE / HTTP/1.1\r\n\r\n", 405},
        {"a body", "GET / HTTP/1.1\r\nContent-Length: 3\r\n\r\n", 413},
        {"an unknown path", "GET /etc/passwd HTTP/1.1\r\n\r\n", 404},
    };
    for (const auto& c : cases) EXPECT_EQ(statusOf(c.head), c.status) << c.what;
    // HEAD: the headers of a GET, no body; the connection stays unless asked otherwise.
    WebAnswer head = web_answer("HEAD /data/aircraft.json HTTP/1.1\r\n\r\n");
    EXPECT_FALSE(head.close);
    EXPECT_NE(head.bytes.find("Content-Length: " + std::to_string(strlen(kAircraft)) + "\r\n"), std::string::npos);
    EXPECT_EQ(head.bytes.substr(head.bytes.size() - 4), "\r\n\r\n");
    EXPECT_TRUE(web_answer("GET / HTTP/1.1\r\nConnection: close\r\n\r\n").close);
    EXPECT_TRUE(web_answer("GET / HTTP/1.0\r\n\r\n").close);
    EXPECT_TRUE(web_answer("GET HTTP/1.1\r\n\r\n").close) << "a refused request closes";
    EXPECT_EQ(web_requestHeadEnd("GET / HTTP/1.1\r\nHost: x\r\n"), 0u);
    EXPECT_EQ(web_requestHeadEnd("GET / HTTP/1.1\r\n\r\nGET"), 18u);
    // The head ends at its first empty line, however each line is ended.
    EXPECT_EQ(web_requestHeadEnd("GET / HTTP/1.1\r\nHost: x\n\r\nGET"), 26u);
    EXPECT_EQ(web_requestHeadEnd("GET / HTTP/1.1\nHost: x\r\n\nGET"), 25u);
    EXPECT_EQ(web_requestHeadEnd("GET / HTTP/1.1\r\nHost: x\r\r\n"), 0u) << "a bare CR is no empty line";
}

// Pipelined requests are split where each head ends, and the head limit holds on the
// bytes as they arrive.
TEST_F(WebServer, HeadsAreSplitWhereTheyEndAndTheirLimitHolds) {
    auto statuses = [](const std::string& answers) {
        std::vector<int> out;
        for (size_t p = answers.find("HTTP/1.1 "); p != std::string::npos; p = answers.find("HTTP/1.1 ", p + 9))
            out.push_back(std::stoi(answers.substr(p + 9, 3)));
        return out;
    };
    EXPECT_EQ(statuses(exchange("GET /missing HTTP/1.1\r\nHost: x\n\r\n"
                                "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")),
              (std::vector<int>{404, 200}));
    EXPECT_EQ(statuses(exchange("GET /missing HTTP/1.1\nHost: x\r\n\n"
                                "GET /metrics HTTP/1.1\r\nConnection: close\r\n\r\n")),
              (std::vector<int>{404, 200}));
    auto withHead = [](size_t size) {
        std::string head = "GET /metrics HTTP/1.1\r\nConnection: close\r\nX-Pad: ";
        head += std::string(size - head.size() - 4, 'a') + "\r\n\r\n";
        return head;
    };
    EXPECT_EQ(statuses(exchange(withHead(kWebMaxRequestHead))), (std::vector<int>{200}));
    for (size_t size : {kWebMaxRequestHead + 1, size_t(40 * 1024), size_t(47 * 1024)})
        EXPECT_EQ(statuses(exchange(withHead(size))), (std::vector<int>{431})) << size;
    EXPECT_EQ(statusOf(get("/")), 200);
}

TEST(WebEncoding, WhichAcceptEncodingTakesGzipAndWhichTagsMatch) {
    struct Case {
        const char* value;
        bool gzip;
    };
    for (const Case& c : {Case{"gzip, deflate, br", true}, Case{"br;q=1.0, gzip;q=0.8, *;q=0.1", true},
                          Case{"GZIP", true}, Case{"x-gzip", true}, Case{"*", true}, Case{"", false},
                          Case{"identity", false}, Case{"deflate, br", false}, Case{"gzip;q=0", false},
                          Case{"gzip; q=0.000", false}, Case{"gzipped", false}, Case{" , ,gzip", true}}) {
        EXPECT_EQ(web_acceptsGzip(c.value), c.gzip) << c.value;
    }
    const std::string tag = web_etag("abc");
    EXPECT_EQ(tag.front(), '"');
    EXPECT_EQ(tag.back(), '"');
    EXPECT_NE(tag, web_etag("abd"));
    EXPECT_EQ(tag, web_etag("abc"));
    EXPECT_TRUE(web_etagMatches(tag, tag));
    EXPECT_TRUE(web_etagMatches("\"x\", W/" + tag, tag));
    EXPECT_TRUE(web_etagMatches("*", tag));
    EXPECT_FALSE(web_etagMatches("", tag));
    EXPECT_FALSE(web_etagMatches("\"x\"", tag));
    EXPECT_FALSE(web_etagMatches(tag.substr(1), tag));
}

// A browser that asks for gzip gets the file gzipped (and it decodes to the very bytes
// the daemon wrote), compressed once however often it is fetched; one that does not ask
// gets it as it is. Every answer carries a validator: the same tag back is a 304
// without a body, a new file a 200 again. The page's own files may be kept five
// minutes; the data is asked again every time.
TEST(WebEncoding, GzipForClientsThatAskOnceForEachNewFileWithValidators) {
    web_resetStateForTests();
    // A file the size of a busy station's: 300 aircraft.
    std::string fleet = "{ \"now\" : 1797600000.0,\n  \"messages\" : 5,\n  \"aircraft\" : [\n";
    for (int i = 0; i < 300; ++i) {
        char line[256];
        snprintf(line, sizeof line,
                 "    {\"hex\":\"%06x\",\"flight\":\"EZY%04d \",\"alt_baro\":%d,\"gs\":%d.0,\"lat\":%.6f,"
                 "\"lon\":%.6f,\"messages\":%d,\"seen\":0.%d,\"rssi\":-%d.%d}%s\n",
                 0x400000 + i * 7919, i, 1000 + i * 100, 200 + i, 52 + i / 300.0, 13 + i / 250.0, i * 3, i % 10,
                 10 + i % 20, i % 10, i == 299 ? "" : ",");
        fleet += line;
    }
    fleet += "  ]\n}\n";
    web_publish("skyvane_aircraft.json", fleet, 1797600000000);
    const std::string gzipReq = "GET /data/aircraft.json HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip, deflate, br\r\n\r\n";

    const unsigned before = web_encodingCache().compressions();
    Split z = split(web_answer(gzipReq).bytes);
    ASSERT_EQ(z.status, 200);
    EXPECT_EQ(z.header("Content-Encoding"), "gzip");
    EXPECT_EQ(z.header("Vary"), "Accept-Encoding");
    EXPECT_EQ(z.header("Content-Length"), std::to_string(z.body.size()));
    EXPECT_EQ(z.header("Cache-Control"), "no-cache");
    EXPECT_EQ(gunzip(z.body), fleet);
    EXPECT_LT(z.body.size() * 4, fleet.size()) << "gzip pays on a file like this";
    // Fetched again (as every open page does each second): the same bytes, no new work.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(split(web_answer(gzipReq).bytes).body, z.body);
    EXPECT_EQ(web_encodingCache().compressions(), before + 1);

    struct Case {
        const char* what;
        const char* accept;
        bool gzip;
    };
    for (const Case& c : {Case{"no Accept-Encoding", nullptr, false}, Case{"gzip refused", "gzip;q=0", false},
                          Case{"only others", "br, deflate", false}, Case{"gzip among others", "br;q=1, gzip;q=0.5", true}}) {
        SCOPED_TRACE(c.what);
        std::string req = "GET /data/aircraft.json HTTP/1.1\r\n";
        if (c.accept) req += std::string("Accept-Encoding: ") + c.accept + "\r\n";
        Split a = split(web_answer(req + "\r\n").bytes);
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.header("Content-Encoding"), c.gzip ? "gzip" : "");
        EXPECT_EQ(c.gzip ? gunzip(a.body) : a.body, fleet);
        EXPECT_FALSE(a.header("ETag").empty());
    }
    // HEAD: the headers of the gzipped GET, no body.
    Split head = split(web_answer("HEAD /data/aircraft.json HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n").bytes);
    EXPECT_EQ(head.header("Content-Length"), std::to_string(z.body.size()));
    EXPECT_EQ(head.body, "");

    // The tag back: 304, no body; the two forms have tags of their own.
    const std::string tag = z.header("ETag");
    const std::string plainTag = split(web_answer("GET /data/aircraft.json HTTP/1.1\r\n\r\n").bytes).header("ETag");
    EXPECT_NE(tag, plainTag);
    Split same = split(web_answer("GET /data/aircraft.json HTTP/1.1\r\nAccept-Encoding: gzip\r\nIf-None-Match: " +
                                  tag + "\r\n\r\n").bytes);
    EXPECT_EQ(same.status, 304);
    EXPECT_EQ(same.body, "");
    EXPECT_EQ(same.header("ETag"), tag);
    EXPECT_EQ(same.header("Content-Length"), "");
    EXPECT_EQ(split(web_answer("GET /data/aircraft.json HTTP/1.1\r\nIf-None-Match: " + plainTag + "\r\n\r\n").bytes)
                  .status,
              304);
    // A new file: a 200 with the new bytes, compressed once more.
    std::string next = fleet;
    next.replace(next.find("\"messages\" : 5"), 15, "\"messages\" : 6");
    web_publish("skyvane_aircraft.json", next, 1797600001000);
    Split fresh = split(web_answer("GET /data/aircraft.json HTTP/1.1\r\nAccept-Encoding: gzip\r\nIf-None-Match: " +
                                   tag + "\r\n\r\n").bytes);
    EXPECT_EQ(fresh.status, 200);
    EXPECT_EQ(gunzip(fresh.body), next);
    EXPECT_NE(fresh.header("ETag"), tag);
    EXPECT_EQ(web_encodingCache().compressions(), before + 2);

    // The page's files: gzipped, cacheable for five minutes, with a validator.
    for (const char* path : {"/", "/app.js", "/style.css"}) {
        SCOPED_TRACE(path);
        Split a = split(web_answer(std::string("GET ") + path + " HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n").bytes);
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.header("Cache-Control"), "max-age=300");
        EXPECT_EQ(a.header("Content-Encoding"), "gzip");
        const WebAsset* asset = nullptr;
        for (const WebAsset& w : web_pageAssets())
            if (std::string(w.path) == (std::string(path) == "/" ? "/index.html" : path)) asset = &w;
        ASSERT_NE(asset, nullptr);
        EXPECT_EQ(gunzip(a.body), std::string(asset->data, asset->size));
        EXPECT_EQ(split(web_answer(std::string("GET ") + path + " HTTP/1.1\r\nAccept-Encoding: gzip\r\nIf-None-Match: " +
                                   a.header("ETag") + "\r\n\r\n").bytes)
                      .status,
                  304);
    }
    // Small bodies and refusals go out as they are.
    web_publish("skyvane_status.json", "{\"skyvane\" : 1}\n", 1797600000000);
    EXPECT_EQ(split(web_answer("GET /data/status.json HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n").bytes)
                  .header("Content-Encoding"),
              "");
    Split missing = split(web_answer("GET /nope HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n").bytes);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "not found\n");
    EXPECT_EQ(missing.header("ETag"), "");
    web_resetStateForTests();
}

TEST(WebMetrics, LabelledCountersExistAtZeroFromTheStart) {
    // rate() and increase() need a sample before the first event to see that event.
    web_resetStateForTests();
    admit_resetForTests();
    {
        auto lk = statsLock();
        statsRecords() = StatsRecords();
    }
    for (const char* service : {"raw_out", "web", "kxln"}) admit_registerService(service);
    std::string m = web_metricsText(web_collectMetrics(1797600000000));
    for (int df = 0; df < 32; ++df)
        EXPECT_NE(m.find("skyvane_messages_tracked_total{df=\"" + std::to_string(df) + "\"} 0\n"), std::string::npos)
            << df;
    for (const char* service : {"raw_out", "web", "kxln"})
        EXPECT_NE(m.find(std::string("skyvane_local_clients_refused_total{service=\"") + service + "\"} 0\n"),
                  std::string::npos)
            << service << "\n" << m;
    // Registering again keeps the count.
    admit_countRefusal("web", AdmitResult::ServiceFull, "127.0.0.1", ClientLimits{}, 0);
    admit_registerService("web");
    EXPECT_EQ(admit_refusedByService()["web"], 1u);
    admit_resetForTests();
}

// The shipped alert rules, tested as code with Prometheus' own tool: each alert fires in
// its situation at the time its summary names and not before (the link that moves
// between authenticating and unreachable included), and none on a healthy station or
// on one that has just started.
TEST(AlertRules, PromtoolUnitTestsPass) {
    std::string promtool = findPromtool();
    if (promtool.empty()) GTEST_SKIP() << "promtool is not installed (Debian's prometheus package)";
    RunResult r = run({promtool, "test", "rules", std::string(SKYVANE_SOURCE_DIR) + "/packaging/skyvane-alerts.test.yml"},
                      std::chrono::seconds(60));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("SUCCESS"), std::string::npos) << r.out << r.err;
}

TEST(WebState, ThePageStatusCopyLeavesOutTheMacAndTheLocalAddress) {
    web_resetStateForTests();
    JsonStatusInputs in;
    in.mac = "b8:27:eb:12:34:56";
    in.ip = "127.0.0.1";
    in.sn = "SV0000000001";
    in.lat = 52.5;
    in.extra = ",\"clients\": {\"raw_out\": 2}";
    const std::string file = json_statusTextFrom(in);
    web_publish("skyvane_status.json", file, 1797600000000);
    auto copy = web_stateText("skyvane_status.json");
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->find("b8:27:eb"), std::string::npos) << *copy;
    EXPECT_EQ(copy->find("127.0.0.1"), std::string::npos) << *copy;
    json_t* root = json_loads(copy->c_str(), 0, nullptr);
    ASSERT_NE(root, nullptr) << *copy;
    EXPECT_EQ(json_object_get(root, "mac"), nullptr);
    EXPECT_EQ(json_object_get(root, "ip"), nullptr);
    EXPECT_STREQ(json_string_value(json_object_get(root, "sn")), "SV0000000001");
    EXPECT_DOUBLE_EQ(json_real_value(json_object_get(root, "lat")), 52.5);
    EXPECT_EQ(json_integer_value(json_object_get(json_object_get(root, "clients"), "raw_out")), 2);
    json_decref(root);
    // A text that does not parse is not served at all.
    web_publish("skyvane_status.json", "{\"mac\": \"b8:27:eb:12:34:56\", \"lat\": nan}\n", 1797600001000);
    EXPECT_EQ(web_route("GET", "/data/status.json").body, *copy);
}

// The status writer makes the page's copy from the file's own inputs instead of parsing
// the file every second: the bytes must be those the parsed file gives, whatever the
// configuration and the providers put in.
TEST(WebState, ThePageStatusCopyFromTheInputsIsTheParsedFilesCopy) {
    const std::string health =
        ",\"pid\": 4242,\"start_time\": 1797599000,\"source_mode\": \"network\",\"source_connected\": 1,"
        "\"window_s\": 59.8,\"received_1min\": 1234,\"accepted_1min\": 0,\"rejected_1min\": 0,"
        "\"link_up\": 1,\"last_reply\": -1,\"last_upload\": 1797599990,\"link_reason\": \"up\",\"clients\": "
        "{\"raw_out\": 2,\"beast_in\": 0}";
    struct Case {
        const char* name;
        std::function<void(JsonStatusInputs&)> set;
    };
    const Case cases[] = {
        {"defaults", [](JsonStatusInputs&) {}},
        {"a running station",
         [&](JsonStatusInputs& in) {
             in.mac = "b8:27:eb:12:34:56";
             in.ip = "127.0.0.1";
             in.sn = "SV0000000001";
             in.lat = 52.123456;
             in.lon = -0.00001;  // "-0.0000" in the file
             in.alt = 34;
             in.vhf_gain = 38.6;
             in.vhf_running = in.mlat_running = in.connected = 1;
             in.start_datetime = "2026-12-18 14:00:00";
             in.extra = ",\"pid\": 4242,\"window_s\": 60.0,\"clients\": {}";
         }},
        {"no position, huge gain, empty lists",
         [](JsonStatusInputs& in) {
             in.lat = std::nan("");
             in.lon = 13.4;
             in.vhf_gain = 1e20;  // an exponent in the copy
             in.vhf_freqs = "";
             in.extra = ",\"list\": [], \"deep\": [[1, 2.50], {\"a\": -0}, true, null], \"tiny\": 1.5e-7";
         }},
        {"texts that need escapes",
         [](JsonStatusInputs& in) {
             in.vhf_mode = "sc\"an\\\n\t\x01\x7f";
             in.vhf_freqs = "118000000 121500000 / 136975000";
             in.sn = "Stra\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x9b\xab";
             in.start_datetime = std::string("cut\0here", 8);
         }},
        {"health members", [&](JsonStatusInputs& in) { in.extra = health; }},
        // What the parsed file could not give, the copy cannot give either.
        {"a serial that is not UTF-8", [](JsonStatusInputs& in) { in.sn = "SV\xff"; }},
        {"an overlong sequence", [](JsonStatusInputs& in) { in.vhf_mode = "\xc0\xaf"; }},
        {"a broken provider", [](JsonStatusInputs& in) { in.extra = ",\"clients\": {\"raw_out\": 2"; }},
        {"an integer out of range", [](JsonStatusInputs& in) { in.extra = ",\"n\": 99999999999999999999"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JsonStatusInputs in;
        c.set(in);
        const std::string file = json_statusTextFrom(in);
        EXPECT_EQ(json_statusPageTextFrom(in), web_pageStatusCopy(file)) << file;
    }
    JsonStatusInputs in;
    in.extra = health;
    ASSERT_TRUE(json_statusPageTextFrom(in));
    EXPECT_NE(json_statusPageTextFrom(in)->find(",\"window_s\":59.8,"), std::string::npos);
}

// The same over a large sample of the numbers providers write (reals of every length,
// integers up to the edge of their range, signs and zeros) and of the inputs' own reals:
// the copy reads them from the text without a round trip through printf, and must
// still print what the parsed file gives.
TEST(WebState, ThePageStatusCopyOfEveryNumberIsTheParsedFilesCopy) {
    std::mt19937_64 rng(40);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    auto real = [&](int precision, double scale) {
        char buf[64];
        snprintf(buf, sizeof buf, "%.*f", precision, unit(rng) * scale);
        return std::string(buf);
    };
    for (int i = 0; i < 3000; ++i) {
        JsonStatusInputs in;
        in.lat = unit(rng) * 90;
        in.lon = unit(rng) * 180;
        in.vhf_gain = i % 7 == 0 ? unit(rng) * 1e12 : unit(rng) * 60;
        std::string extra;
        for (int k = 0; k < 12; ++k) {
            const double scale = std::pow(10.0, double(rng() % 16) - 5);
            extra += ",\"r" + std::to_string(k) + "\": " + real(int(rng() % 12), scale);
        }
        const long long ints[] = {0, -1, 7, (long long)(rng() % 1000000), -(long long)(rng() >> 2),
                                  (long long)(rng() >> 1), 999999999999999999LL, -99999999999999999LL};
        for (size_t k = 0; k < std::size(ints); ++k) extra += ",\"n" + std::to_string(k) + "\": " + std::to_string(ints[k]);
        extra += ",\"z\": -0,\"zr\": -0.000,\"w\": 0.00001000,\"t\": 123456789012.5";
        in.extra = extra;
        const std::string file = json_statusTextFrom(in);
        const auto copy = json_statusPageTextFrom(in), parsed = web_pageStatusCopy(file);
        ASSERT_TRUE(copy && parsed) << file;
        const size_t at = size_t(std::mismatch(copy->begin(), copy->end(), parsed->begin(), parsed->end()).first -
                                 copy->begin());
        ASSERT_EQ(*copy, *parsed) << "from " << copy->substr(at > 40 ? at - 40 : 0, 80) << "\nparsed "
                                  << parsed->substr(at > 40 ? at - 40 : 0, 80);
    }
}

TEST_F(WebServer, ARequestNotWholeWithin10SecondsIsClosedAndOthersAreServed) {
    // Clients that send one byte every 3 s never go silent for the 10 s, yet each is
    // closed 10 s after it connected; meanwhile a normal request from the same address
    // is answered.
    const auto start = std::chrono::steady_clock::now();
    std::vector<int> slow;
    for (int i = 0; i < 7; ++i) slow.push_back(connectTo());
    for (int fd : slow) ASSERT_GE(fd, 0);
    const std::string req = "GET / HTTP/1.1\r\nHost: x\r\n";
    std::vector<bool> closed(slow.size(), false);
    std::vector<double> closedAfter(slow.size(), 0);
    size_t sent = 0;
    bool servedMeanwhile = false;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(14)) {
        double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (size_t(t / 3) >= sent && sent < req.size()) {
            for (size_t i = 0; i < slow.size(); ++i)
                if (!closed[i]) send(slow[i], &req[sent], 1, MSG_NOSIGNAL);
            ++sent;
        }
        if (!servedMeanwhile && t > 5) servedMeanwhile = statusOf(get("/data/aircraft.json")) == 200;
        std::vector<pollfd> p;
        for (int fd : slow) p.push_back(pollfd{fd, POLLIN, 0});
        poll(p.data(), p.size(), 200);
        for (size_t i = 0; i < slow.size(); ++i) {
            char b[256];
            if (closed[i] || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            if (recv(slow[i], b, sizeof b, MSG_DONTWAIT) <= 0) {
                closed[i] = true;
                closedAfter[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            }
        }
        if (std::all_of(closed.begin(), closed.end(), [](bool c) { return c; })) break;
    }
    EXPECT_TRUE(servedMeanwhile);
    for (size_t i = 0; i < slow.size(); ++i) {
        EXPECT_TRUE(closed[i]) << i;
        EXPECT_GE(closedAfter[i], 9.5) << i;
        EXPECT_LE(closedAfter[i], 12.5) << i;
        close(slow[i]);
    }
    EXPECT_EQ(statusOf(get("/")), 200);
}

TEST_F(WebServer, TheNinthConnectionFromOneAddressIsRefusedAndCounted) {
    admit_resetForTests();
    std::vector<int> held;
    for (unsigned i = 0; i < kWebPerAddressLimit; ++i) held.push_back(connectTo());
    int ninth = connectTo();
    ASSERT_GE(ninth, 0);
    // Closed at once by the server, without an answer.
    pollfd p{ninth, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 3000), 1);
    char b[64];
    EXPECT_LE(recv(ninth, b, sizeof b, 0), 0);
    close(ninth);
    // The eight are still open and served.
    for (int fd : held) {
        pollfd q{fd, POLLIN, 0};
        EXPECT_EQ(poll(&q, 1, 0), 0) << "still open";
    }
    const std::string req = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
    send(held[0], req.data(), req.size(), MSG_NOSIGNAL);
    std::string answer;
    while (answer.find("skyvane_build_info") == std::string::npos) {
        pollfd q{held[0], POLLIN, 0};
        if (poll(&q, 1, 3000) <= 0) break;
        ssize_t n = recv(held[0], b, sizeof b, 0);
        if (n <= 0) break;
        answer.append(b, size_t(n));
    }
    EXPECT_EQ(statusOf(answer), 200);
    EXPECT_NE(answer.find("skyvane_local_clients_refused_total{service=\"web\"} 1\n"), std::string::npos) << answer;
    for (int fd : held) close(fd);
    // Once they are gone, the address is served again.
    EXPECT_TRUE(waitFor([&] { return statusOf(get("/")) == 200; }, std::chrono::seconds(3)));
}

TEST(WebSettingsTest, DefaultsAndTheLoopbackBindWithDumpClosed) {
    TempDir d;
    std::string ini = d.file("s.ini");
    writeFile(ini, "[client]\nlat=1\n");
    WebSettings s = web_settingsFromConfig(ini, false);
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.port, 32080);
    EXPECT_EQ(s.bind, "");
    EXPECT_EQ(web_settingsFromConfig(ini, true).bind, "127.0.0.1");
    writeFile(ini, "[web]\nenabled=false\nport=70000\nbind=0.0.0.0\n");
    s = web_settingsFromConfig(ini, true);
    EXPECT_FALSE(s.enabled);
    EXPECT_EQ(s.port, 32080) << "an out-of-range port falls back to the default";
    EXPECT_EQ(s.bind, "0.0.0.0");
    // A port that is taken: logged, and the caller runs on.
    int taken = freePort();
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(taken));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(lfd, 1), 0);
    WebSettings busy;
    busy.port = taken;
    busy.bind = "127.0.0.1";
    EXPECT_FALSE(web_start(busy));
    web_stop();
    close(lfd);
}

TEST(WebProcess, ReadsTheProcessFiguresAsProcHasThem) {
    // The command name may hold spaces and a closing parenthesis.
    const std::string self =
        "4242 (sky vane) x) S 1 4242 4242 0 -1 4194560 500 0 0 0 250 150 0 0 20 0 3 0 12000 104857600 2560 "
        "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 2 0 0 0 0 0\n";
    const std::string stat = "cpu  1 2 3 4\nintr 5\nbtime 1797500000\nprocesses 9\n";
    std::optional<ProcessFigures> p = web_parseProcess(self, stat, 100, 4096);
    ASSERT_TRUE(p.has_value());
    EXPECT_DOUBLE_EQ(p->cpuSeconds, 4.0);  // (250 + 150) ticks at 100 per second
    EXPECT_DOUBLE_EQ(p->startTimeS, 1797500120.0);
    EXPECT_DOUBLE_EQ(p->virtualBytes, 104857600.0);
    EXPECT_DOUBLE_EQ(p->residentBytes, 2560.0 * 4096);
    struct Bad {
        const char* self;
        const char* stat;
    };
    for (const Bad& b : {Bad{"", "btime 1\n"}, Bad{"12 (x) S 1 2 3", "btime 1\n"},
                         Bad{self.c_str(), "cpu 1\n"}, Bad{self.c_str(), "btime x\n"}}) {
        SCOPED_TRACE(b.stat);
        EXPECT_FALSE(web_parseProcess(b.self, b.stat, 100, 4096).has_value());
    }

    // This very process: its descriptors are counted, and its start lies in the past.
    std::optional<ProcessFigures> before = web_readProcess();
    ASSERT_TRUE(before.has_value());
    int fds[3] = {dup(0), dup(0), dup(0)};
    std::optional<ProcessFigures> after = web_readProcess();
    for (int fd : fds) close(fd);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->openFds, before->openFds + 3);
    rlimit rl{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    EXPECT_EQ(after->maxFds, double(rl.rlim_cur));
    if (!testsupport::underEmulation()) {  // the emulator's /proc/self/stat gives no sizes
        EXPECT_GT(after->residentBytes, 1 << 20);
        EXPECT_GE(after->virtualBytes, after->residentBytes);
    }
    double now = double(time(nullptr));
    EXPECT_LE(after->startTimeS, now + 1);
    EXPECT_GT(after->startTimeS, now - 3600);
}

TEST(WebMetrics, QuantilesOfTheSignal) {
    std::vector<double> none;
    EXPECT_TRUE(web_quantiles(none).empty());
    std::vector<double> one{-12.5};
    EXPECT_EQ(web_quantiles(one), (std::vector<double>{-12.5, -12.5, -12.5, -12.5}));
    std::vector<double> v;
    for (int i = 10; i >= 0; --i) v.push_back(-double(i) * 3);  // -30 .. 0, unsorted
    EXPECT_EQ(web_quantiles(v), (std::vector<double>{-27, -15, -3, 0}));
}

TEST(WebMetrics, LinkReasonSourceAndUploadFromTheStatusFile) {
    struct Case {
        int connected, linkUp, lastReply;
        const char* reason;
    };
    for (const Case& c : {Case{1, 1, 0, "up"}, Case{0, 1, -1, "authenticating"}, Case{0, 0, 5, "key_refused"},
                          Case{0, 1, 5, "key_refused"}, Case{0, 0, 9, "version_refused"},
                          Case{0, 0, -1, "unreachable"}, Case{0, 0, 0, "unreachable"}}) {
        SCOPED_TRACE(c.reason);
        web_resetStateForTests();
        char status[512];
        snprintf(status, sizeof status,
                 "{\"connected\": %d,\"source_mode\": \"network\",\"source_connected\": 1,\"link_up\": %d,"
                 "\"last_reply\": %d,\"last_upload\": 1797599990,\"last_frame\": 1797599999,\"clients\": {}}\n",
                 c.connected, c.linkUp, c.lastReply);
        web_publish("skyvane_status.json", status, 1797600000000);
        std::string m = web_metricsText(web_collectMetrics(1797600000000));
        for (LinkReason r : kLinkReasons) {
            std::string name = station_linkReasonName(r);
            EXPECT_NE(m.find("skyvane_link_state{state=\"" + name + "\"} " + (name == c.reason ? "1" : "0") + "\n"),
                      std::string::npos)
                << name << "\n" << m;
        }
        EXPECT_NE(m.find("skyvane_source_connected{mode=\"network\"} 1\n"), std::string::npos);
        EXPECT_NE(m.find("skyvane_source_last_message_timestamp_seconds 1797599999\n"), std::string::npos);
        EXPECT_NE(m.find("skyvane_link_last_upload_timestamp_seconds 1797599990\n"), std::string::npos);
    }
    // Without a status file yet there is no link state to claim.
    web_resetStateForTests();
    EXPECT_EQ(web_metricsText(web_collectMetrics(1797600000000)).find("skyvane_link_state"), std::string::npos);
}

// A TLS refusal is its own value of the link state, as the daemon writes it: never the
// "unreachable" the bare figures would read as. The label's name is not the point here.
TEST(WebMetrics, TlsRefusalsAreTheirOwnLinkStates) {
    for (const char* reason : {"tls_name", "tls_ca", "tls_pin", "not_tls", "tls_timeout", "tls_refused"}) {
        SCOPED_TRACE(reason);
        web_resetStateForTests();
        std::string status = std::string("{\"connected\": 0,\"link_up\": 0,\"last_reply\": -1,\"link_reason\": \"") +
                             reason + "\",\"clients\": {}}\n";
        web_publish("skyvane_status.json", status.c_str(), 1797600000000);
        std::string m = web_metricsText(web_collectMetrics(1797600000000));
        EXPECT_NE(m.find(std::string("=\"") + reason + "\"} 1\n"), std::string::npos) << m;
        EXPECT_NE(m.find("=\"unreachable\"} 0\n"), std::string::npos) << m;
        // Each has its own hint, naming the setting to check.
        bool known = false;
        LinkReason r = station_linkReasonFromName(reason, &known);
        EXPECT_TRUE(known);
        std::string hint = station_linkHint(r, "/etc/skyvane.ini");
        EXPECT_NE(hint.find("[server]"), std::string::npos) << hint;
        EXPECT_EQ(hint.find("internet connection"), std::string::npos) << hint;
    }
    EXPECT_EQ(station_linkReasonWithTls(LinkReason::Unreachable, TlsRefusal::Pin), LinkReason::TlsPin);
    // A refusal by the feed server itself outranks what TLS said before.
    EXPECT_EQ(station_linkReasonWithTls(LinkReason::KeyRefused, TlsRefusal::Pin), LinkReason::KeyRefused);
    EXPECT_EQ(station_linkReasonWithTls(LinkReason::Unreachable, TlsRefusal::None), LinkReason::Unreachable);
}

TEST(WebMetrics, RangeSignalAndProcessFamiliesPassPromtool) {
    web_resetStateForTests();
    web_setStation(52.5, 13.4);
    const int64_t t0 = 1797600000000;
    web_publish("skyvane_aircraft.json", kAircraft, t0);  // 111 km north
    web_publish("skyvane_aircraft.json",
                "{\"now\":1.0,\"aircraft\":[{\"hex\":\"aaaaaa\",\"lat\":52.6,\"lon\":13.4,\"seen\":0.5,\"rssi\":-8.0},"
                "{\"hex\":\"bbbbbb\",\"seen\":2.0,\"rssi\":-20.0},{\"hex\":\"cccccc\",\"seen\":90.0,\"rssi\":-1.0}]}",
                t0 + 30000);
    std::string m = web_metricsText(web_collectMetrics(t0 + 30000));
    // The farthest of the minute, then nothing once it is a minute old.
    std::smatch sm;
    ASSERT_TRUE(std::regex_search(m, sm, std::regex("\nskyvane_range_max_meters ([0-9]+)\n"))) << m;
    EXPECT_NEAR(std::stod(sm[1]), 111195, 200);
    std::string later = web_metricsText(web_collectMetrics(t0 + 61000));
    ASSERT_TRUE(std::regex_search(later, sm, std::regex("\nskyvane_range_max_meters ([0-9]+)\n")));
    EXPECT_NEAR(std::stod(sm[1]), 11120, 200) << "only the 30 s one is left in the minute";
    // Signal of the aircraft heard in the last minute only (not the one seen 90 s ago).
    EXPECT_NE(m.find("skyvane_aircraft_signal_dbfs{rank=\"max\"} -8.0\n"), std::string::npos) << m;
    EXPECT_NE(m.find("skyvane_aircraft_signal_dbfs{rank=\"p10\"} -20.0\n"), std::string::npos);
    for (const char* fam : {"process_cpu_seconds_total ", "process_resident_memory_bytes ", "process_virtual_memory_bytes ",
                            "process_open_fds ", "process_max_fds ", "process_start_time_seconds "})
        EXPECT_NE(m.find(std::string("\n") + fam), std::string::npos) << fam;

    std::string promtool = findPromtool();
    if (promtool.empty()) GTEST_SKIP() << "promtool is not installed";
    RunResult r = run({promtool, "check", "metrics"}, std::chrono::seconds(30), m);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    RunResult rules = run({promtool, "check", "rules", std::string(SKYVANE_SOURCE_DIR) + "/packaging/skyvane-alerts.yml"});
    EXPECT_EQ(rules.status, 0) << rules.out << rules.err;
    web_resetStateForTests();
    web_setStation(0, 0);
}

TEST(WebRange, FarthestPerSecondForAMinuteAndPerTenMinutesForTwoHours) {
    RangeHistory h;
    const int64_t t0 = 1797600000000 / RangeHistory::kSlotMs * RangeHistory::kSlotMs;
    h.add(50000, t0);
    h.add(80000, t0 + 500);
    h.add(NAN, t0 + 600);
    h.add(-1, t0 + 700);
    h.add(30000, t0 + 40000);
    EXPECT_DOUBLE_EQ(h.lastMinuteM(t0 + 40000), 80000);
    EXPECT_DOUBLE_EQ(h.lastMinuteM(t0 + 60999), 30000) << "the first second has left the minute";
    EXPECT_DOUBLE_EQ(h.lastMinuteM(t0 + 101000), 0);
    // A step back of the clock never adds an entry out of order.
    h.add(90000, t0 + 10000);
    EXPECT_DOUBLE_EQ(h.lastMinuteM(t0 + 40000), 90000);
    for (int i = 1; i <= 20; ++i) h.add(1000.0 * i, t0 + i * RangeHistory::kSlotMs);
    std::string json = h.json();
    EXPECT_EQ(std::count(json.begin(), json.end(), '{'), 1 + long(RangeHistory::kSlots)) << json;
    EXPECT_NE(json.find("\"max_km\":20.0}]}"), std::string::npos) << json;
    EXPECT_EQ(json.find("\"max_km\":90.0"), std::string::npos) << "the first slot aged out";
}

TEST(WebHints, TheCardsGetTheStatusCommandsTexts) {
    WebResponse r = web_route("GET", "/data/hints.json");
    ASSERT_EQ(r.status, 200);
    for (LinkReason reason : kLinkReasons) {
        std::string hint = station_linkHint(reason, feeder_config().config_file);
        EXPECT_NE(r.body.find(std::string("\"") + station_linkReasonName(reason) + "\":\""), std::string::npos);
        if (!hint.empty()) {
            EXPECT_NE(r.body.find(hint.substr(0, 40)), std::string::npos) << hint;
        }
    }
    ConfigGaps noPosition;
    noPosition.position = true;
    std::vector<std::string> advice = config_gapAdvice(noPosition, feeder_config().config_file);
    ASSERT_FALSE(advice.empty());
    EXPECT_NE(r.body.find(advice[0].substr(0, 30)), std::string::npos) << advice[0];
    EXPECT_NE(r.body.find(kHintNoAircraftPosition), std::string::npos);
}

TEST(WebCoverage, SavedAndRestoredAndADamagedFileLeavesItAlone) {
    const int64_t h = 3600000, t0 = 1797600000000 / h * h;
    CoverageMap m;
    m.add(5, 150000, 53.8, 13.5, t0);
    m.add(95, 80000, 52.5, 14.6, t0 + 2 * h);
    m.add(200, 1234.5, 52.49, 13.39, t0 + 23 * h);
    std::string saved = m.saveText(52.5, 13.4);
    CoverageMap back;
    std::string why;
    ASSERT_TRUE(back.loadText(saved, 52.5, 13.4, why)) << why;
    EXPECT_EQ(back.json(t0 + 23 * h), m.json(t0 + 23 * h));
    EXPECT_EQ(back.saveText(52.5, 13.4), saved);
    // Even at its fullest the file stays far below the bound it is read with.
    CoverageMap full;
    for (int hour = 0; hour < 24; ++hour)
        for (int s = 0; s < 36; ++s) full.add(s * 10 + 5, 399999.9 + s, -89.12345, -179.12345, t0 + hour * h);
    EXPECT_LT(full.saveText(-89.5, -179.5).size(), kCoverageFileMax / 4);

    std::string cells36 = "null";
    for (int i = 1; i < 36; ++i) cells36 += ",null";
    struct Case {
        std::string text;
        const char* why;
    };
    const std::string head = "{\"coverage\":1,\"station\":[52.5,13.4],\"buckets\":[";
    for (const Case& c :
         {Case{saved.substr(0, saved.size() / 2), "not JSON"}, Case{"", "not JSON"},
          Case{"{\"coverage\":2,\"station\":[52.5,13.4],\"buckets\":[]}", "not a coverage file"},
          Case{"[1,2]", "not a coverage file"}, Case{std::string(kCoverageFileMax + 1, ' '), "larger"},
          Case{"{\"coverage\":1,\"station\":[48.1,11.6],\"buckets\":[]}", "another station position"},
          Case{head + "{\"hour\":5,\"cells\":[null]}]}", "a damaged bucket"},
          Case{head + "{\"hour\":-5,\"cells\":[" + cells36 + "]}]}", "a damaged bucket"},
          Case{head + "{\"hour\":5,\"cells\":[[1e400,1,1]," + cells36.substr(5) + "]}]}", "not JSON"},
          Case{head + "{\"hour\":5,\"cells\":[[-3,1,1]," + cells36.substr(5) + "]}]}", "a damaged cell"},
          Case{head + "{\"hour\":5,\"cells\":[[3,\"x\",1]," + cells36.substr(5) + "]}]}", "a damaged cell"},
          Case{head + "{\"hour\":5,\"cells\":[" + cells36 + "]},{\"hour\":29,\"cells\":[" + cells36 + "]}]}",
               "two buckets for one hour"}}) {
        SCOPED_TRACE(c.text.substr(0, 120));
        CoverageMap kept = m;
        EXPECT_FALSE(kept.loadText(c.text, 52.5, 13.4, why));
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        EXPECT_EQ(kept.json(t0 + 23 * h), m.json(t0 + 23 * h)) << "a refused file changes nothing";
    }
}

TEST(WebCoverage, KeptInAFileThatIsReplacedWhole) {
    TempDir d;
    const std::string file = d.file("skyvane_coverage.json");
    const int64_t now = 1797600000000;
    web_resetStateForTests();
    web_setStation(52.5, 13.4);
    writeFile(file, "{\"coverage\":1,\"station\":[52.5");  // a write cut short
    web_keepCoverageIn(file);
    EXPECT_EQ(web_coverageJson(now).find("distance_km"), std::string::npos);
    web_publish("skyvane_aircraft.json", kAircraft, now);
    std::string before = web_coverageJson(now);
    ASSERT_NE(before.find("\"distance_km\":111."), std::string::npos);
    web_saveCoverage(true);  // not due yet: just restored
    EXPECT_EQ(readFile(file), "{\"coverage\":1,\"station\":[52.5");
    web_saveCoverage(false);
    // No temporary file left beside it, and a fresh start reads it back.
    RunResult ls = run({"/bin/ls", "-A", d.path()});
    EXPECT_EQ(ls.out, "skyvane_coverage.json\n");
    web_resetStateForTests();
    web_keepCoverageIn(file);
    EXPECT_EQ(web_coverageJson(now), before);
    // A folder that is gone: the save fails and says so, nothing crashes.
    web_keepCoverageIn(d.file("gone/skyvane_coverage.json"));
    web_saveCoverage(false);
    web_resetStateForTests();
    web_setStation(0, 0);
}

// The aircraft file is handed over on the thread that reads the source, and the save
// syncs the file and its folder (seconds on a busy SD card): that thread never writes
// the coverage, the page's own thread does, even when a save is due at every file.
TEST(WebCoverage, SavedByThePagesThreadNotByTheStateFileWriter) {
    TempDir d;
    const std::string file = d.file("skyvane_coverage.json");
    web_resetStateForTests();
    web_setStation(52.5, 13.4);
    web_keepCoverageIn(file);
    web_setCoverageSavePeriodForTests(std::chrono::milliseconds(0));
    JsonAircraftSummary summary;
    summary.total = 1;
    summary.positions.push_back({53.5, 13.4});
    const auto text = std::make_shared<const std::string>(kAircraft);
    for (int i = 0; i < 3; ++i) web_onStateFile("skyvane_aircraft.json", text, &summary, nullptr);
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_NE(web_coverageJson(now).find("\"distance_km\":111."), std::string::npos);
    EXPECT_FALSE(fileExists(file)) << "the state-file writer saved the coverage";

    WebSettings ws;
    ws.port = freePort();
    ws.bind = "127.0.0.1";
    ASSERT_TRUE(web_start(ws));
    const bool saved = waitFor([&] { return fileExists(file); }, std::chrono::seconds(10));
    web_stop();
    ASSERT_TRUE(saved) << "the page's thread saved no coverage";
    EXPECT_NE(readFile(file).find("[111"), std::string::npos) << readFile(file);
    web_resetStateForTests();
    web_setStation(0, 0);
}

TEST(WebCoverage, KeptInTheServicesStateFolderElseBesideTheStateFiles) {
    unsetenv("STATE_DIRECTORY");
    EXPECT_EQ(web_coverageFolder("/dev/shm/"), "/dev/shm/");
    EXPECT_EQ(web_coverageFolder("/run/x"), "/run/x/");
    EXPECT_EQ(web_coverageFolder(""), "");
    setenv("STATE_DIRECTORY", "/var/lib/skyvane:/var/lib/other", 1);
    EXPECT_EQ(web_coverageFolder("/dev/shm/"), "/var/lib/skyvane/");
    EXPECT_EQ(web_coverageFolder(""), "/var/lib/skyvane/");
    unsetenv("STATE_DIRECTORY");
}

namespace {

// Slow-header clients from 127.0.0.2 onwards, perNet connections from each of `nets`
// addresses, each sending the start of a request that never ends; a connection the
// server drops is made again 50 ms later, as an attacker refilling would.
class SlowHeaderFlood {
public:
    SlowHeaderFlood(int port, int nets, int perNet) : port_(port), slots_(size_t(nets * perNet)) {
        for (size_t i = 0; i < slots_.size(); ++i) slots_[i].net = 2 + int(i) / perNet;
        thread_ = std::thread([this] { run(); });
    }
    ~SlowHeaderFlood() {
        stop_ = true;
        thread_.join();
        for (Slot& s : slots_)
            if (s.fd >= 0) close(s.fd);
    }
    uint64_t connections() const { return made_.load(); }

private:
    struct Slot {
        int net = 2;
        int fd = -1;
        bool connected = false;
        std::chrono::steady_clock::time_point reopen{};
    };
    void open(Slot& s) {
        s.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(0x7f000000u | uint32_t(s.net));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(uint16_t(port_));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (s.fd < 0 || bind(s.fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
            (connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
            if (s.fd >= 0) close(s.fd);
            s.fd = -1;
            return;
        }
        s.connected = false;
        made_++;
    }
    void run() {
        const std::string start = "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Slow: ";
        std::vector<pollfd> p(slots_.size());
        while (!stop_) {
            for (size_t i = 0; i < slots_.size(); ++i) {
                if (slots_[i].fd < 0 && std::chrono::steady_clock::now() >= slots_[i].reopen) open(slots_[i]);
                p[i] = pollfd{slots_[i].fd, short(slots_[i].connected ? POLLIN : POLLOUT), 0};
            }
            poll(p.data(), p.size(), 10);
            for (size_t i = 0; i < slots_.size(); ++i) {
                Slot& s = slots_[i];
                if (s.fd < 0 || !p[i].revents) continue;
                char b[512];
                bool gone = (p[i].revents & (POLLERR | POLLHUP)) != 0;
                if (!gone && !s.connected) {
                    s.connected = true;
                    gone = send(s.fd, start.data(), start.size(), MSG_NOSIGNAL) <= 0;
                } else if (!gone) {
                    gone = recv(s.fd, b, sizeof b, MSG_DONTWAIT) <= 0;
                }
                if (gone) {
                    close(s.fd);
                    s.fd = -1;
                    s.reopen = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
                }
            }
        }
    }

    const int port_;
    std::vector<Slot> slots_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> made_{0};
    std::thread thread_;
};

// One GET /metrics from 127.0.0.<net>: whether a 200 came back within the time.
bool answeredFrom(int port, int net, std::chrono::milliseconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f000000u | uint32_t(net));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
        if (fd >= 0) close(fd);
        return false;
    }
    auto left = [&] {
        return int(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                            until - std::chrono::steady_clock::now())
                                            .count()));
    };
    pollfd w{fd, POLLOUT, 0};
    const std::string req = "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    std::string got;
    if (poll(&w, 1, left()) == 1 && !(w.revents & (POLLERR | POLLHUP)) &&
        send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size())) {
        char b[4096];
        while (got.size() < 12) {
            pollfd r{fd, POLLIN, 0};
            if (poll(&r, 1, left()) != 1) break;
            ssize_t n = recv(fd, b, sizeof b, 0);
            if (n <= 0) break;
            got.append(b, size_t(n));
        }
    }
    close(fd);
    return got.rfind("HTTP/1.1 200 ", 0) == 0;
}

}  // namespace

// Eight slow-header clients from each of 16 addresses, refilled as the page drops them,
// would fill its 64 connections; a host elsewhere is still answered. The flood lasts
// SKYVANE_WEB_FLOOD_SECONDS (default 10), with the ten requests spread over it.
TEST_F(WebServer, ASlowHeaderFloodFromSixteenAddressesLeavesRoomForOthers) {
    if (!waitFor([&] { return answeredFrom(port, 200, std::chrono::milliseconds(1000)); }, std::chrono::seconds(2)))
        GTEST_SKIP() << "no loopback address 127.0.0.200 to connect from here";
    const char* env = getenv("SKYVANE_WEB_FLOOD_SECONDS");
    const int seconds = env && atoi(env) > 0 ? atoi(env) : 10;
    SlowHeaderFlood flood(port, 16, 8);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    int answered = 0;
    for (int i = 0; i < 10; ++i) {
        const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(seconds * 100);
        answered += answeredFrom(port, 200, std::chrono::milliseconds(2000));
        std::this_thread::sleep_until(next);
    }
    std::cout << "answered " << answered << " of 10 over " << seconds << " s under the flood (" << flood.connections()
              << " flood connections made)\n";
    RecordProperty("answered_of_10", answered);
    EXPECT_GE(answered, 9);
}

// A client that pipelines many requests and reads the answers slowly is closed once its
// connection has lived its lifetime: the answer then in progress says so and ends it.
TEST_F(WebServer, APipeliningSlowReaderIsClosedAfterTheConnectionsLifetime) {
    web_setConnectionLifetimeForTests(1500);
    // A small window, so what the kernels buffer does not hide when the server stops.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int window = 32 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    std::string reqs;
    for (int i = 0; i < 200; ++i) reqs += "GET /app.js HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(send(fd, reqs.data(), reqs.size(), MSG_NOSIGNAL), ssize_t(reqs.size()));
    const auto start = std::chrono::steady_clock::now();
    std::string got;
    bool ended = false;
    char b[16384];
    while (!ended && std::chrono::steady_clock::now() - start < std::chrono::seconds(8)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) != 1) continue;
        ssize_t n = recv(fd, b, sizeof b, 0);
        if (n <= 0) ended = true;
        else got.append(b, size_t(n));
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    web_setConnectionLifetimeForTests(0);
    close(fd);
    size_t answers = 0, last = 0;
    for (size_t p = got.find("HTTP/1.1 200 "); p != std::string::npos; p = got.find("HTTP/1.1 200 ", p + 1)) {
        ++answers;
        last = p;
    }
    EXPECT_TRUE(ended) << answers << " answers in " << took << " s";
    EXPECT_LT(took, 4.0);
    EXPECT_LT(answers, 200u);
    EXPECT_NE(got.find("Connection: close\r\n", last), std::string::npos) << "the last answer says it ends";
}
