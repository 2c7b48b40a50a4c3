// A flood of local clients against the running daemon, as a hostile host on the LAN
// would send it: 1,100 connections to the raw output port from 69 addresses, with the
// daemon held to 256 descriptors. The feed link stays up and uploading, the state files
// keep being written, the page answers, the refusals are counted and logged once, the
// source connection, dropped meanwhile, is made again, and so is the feed link when the
// feed server drops it: its reconnection needs descriptors the flood would otherwise take.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include "test_support.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef";

int portIn(const std::string& config, const std::string& key) {
    std::smatch m;
    std::regex re("\n" + key + "=([0-9]+)\n");
    return std::regex_search(config, m, re) ? std::stoi(m[1]) : -1;
}

// A non-blocking connect to 127.0.0.1:port from 127.0.0.<host>; -1 when refused at once.
int startConnect(int host, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in me{}, to{};
    me.sin_family = to.sin_family = AF_INET;
    me.sin_addr.s_addr = htonl(0x7f000000u | unsigned(host));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(uint16_t(port));
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0 ||
        (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

// The body of GET path on the page, with its status; "" and -1 on failure.
std::string get(int port, const std::string& path, int* status) {
    *status = -1;
    int fd = connectLoopback(port, 2s);
    if (fd < 0) return "";
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 3000) <= 0) break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, size_t(n));
    }
    close(fd);
    if (out.rfind("HTTP/1.1 ", 0) == 0) *status = std::stoi(out.substr(9, 3));
    size_t body = out.find("\r\n\r\n");
    return body == std::string::npos ? "" : out.substr(body + 4);
}

double fileNow(const std::string& path) {
    auto text = tryReadFile(path);
    std::smatch m;
    static const std::regex re("\"now\" : ([0-9.]+)");
    return text && std::regex_search(*text, m, re) ? std::stod(m[1]) : 0;
}

// Local address of the listening socket on the port, from the kernel's table.
std::string listeningAddress(int port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    char want[8];
    snprintf(want, sizeof want, ":%04X", port);
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state;
        f >> slot >> local >> remote >> state;
        if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == want)
            return local.substr(0, local.size() - 5);
    }
    return "";
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

}  // namespace

TEST(LocalFlood, TheLinkTheFilesAndThePageKeepWorkingAndTheSourceAndTheLinkComeBack) {
    for (const char* tool : {"skyvane", "skyvane-sim", "skyvane-feedserver"})
        if (!fileExists(binPath(tool))) GTEST_SKIP() << tool << " is not built";
    // This process holds the flood's sockets.
    rlimit rl{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < 1400) GTEST_SKIP() << "the open-file limit is too low here";
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);

    TempDir dir;
    const int serverPort = freePort(), sourcePort = freePort();
    const std::vector<std::string> serverArgs = {binPath("skyvane-feedserver"), "--port", std::to_string(serverPort),
                                                 "--summary", "1", "--no-frames"};
    auto feedServer = std::make_unique<Process>(serverArgs);
    Process& server = *feedServer;
    ASSERT_TRUE(waitFor([&] { return server.out().find("listening") != std::string::npos; }, 5s)) << server.err();
    const std::vector<std::string> simArgs = {binPath("skyvane-sim"), "--port", std::to_string(sourcePort),
                                              "--aircraft", "30", "--lat", "52.5", "--lon", "13.4", "--seed", "3"};
    auto sim = std::make_unique<Process>(simArgs);
    ASSERT_TRUE(waitFor([&] { return !sim->out().empty(); }, 8s)) << sim->err();

    StationConfig sc;
    sc.folder = dir.path();
    sc.serverPort = serverPort;
    sc.sourcePort = sourcePort;
    sc.webPort = freePort();
    sc.key = kKey;
    std::string config = stationConfigText(sc);
    // No service limit in the way: the descriptor reserve is what this flood meets.
    config.replace(config.find("[network]\n"), 10, "[network]\nmax_clients=1000\nmax_clients_per_address=16\n");
    writeFile(dir.file("skyvane.ini"), config);
    const int rawOut = portIn(config, "raw_output_port"), kxln = portIn(config, "kxln_port");
    ASSERT_GT(rawOut, 0);
    Process daemon({"/bin/sh", "-c", "ulimit -n 256 && exec \"$0\" --config \"$1\"", binPath("skyvane"),
                    dir.file("skyvane.ini")});
    ASSERT_TRUE(waitFor([&] { return server.out().find("summary packets=") != std::string::npos; }, 15s))
        << server.out() << daemon.err();
    ASSERT_TRUE(waitFor([&] { return fileNow(dir.file("skyvane_aircraft.json")) > 0; }, 5s));

    // With kxln_closed=true the KXLN channel is for this machine only.
    ASSERT_TRUE(waitFor([&] { return !listeningAddress(kxln).empty(); }, 3s));
    EXPECT_EQ(listeningAddress(kxln), "0100007F");

    // In batches the listen queue takes whole, so no connection waits for a SYN retry.
    std::vector<int> flood;
    for (int i = 0; i < 1100; ++i) {
        int fd = startConnect(2 + i / 16, rawOut);
        if (fd >= 0) flood.push_back(fd);
        if (i % 250 == 249) std::this_thread::sleep_for(150ms);
    }
    ASSERT_GT(flood.size(), 1000u);
    // Every connection ends up held by the daemon (its status file counts them) or
    // closed by it.
    auto heldByDaemon = [&] {
        auto st = tryReadFile(dir.file("skyvane_status.json"));
        std::smatch m;
        static const std::regex re("\"raw_out\": ([0-9]+)");
        return st && std::regex_search(*st, m, re) ? size_t(std::stoul(m[1])) : size_t(0);
    };
    size_t closed = 0, held = 0;
    waitFor(
        [&] {
            closed = 0;
            std::vector<pollfd> p;
            for (int fd : flood) p.push_back(pollfd{fd, POLLIN, 0});
            poll(p.data(), p.size(), 0);
            for (const pollfd& q : p) {
                char c;
                closed += (q.revents & (POLLHUP | POLLERR)) ||
                          ((q.revents & POLLIN) && recv(q.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0);
            }
            held = heldByDaemon();
            return closed + held == flood.size();
        },
        12s);
    std::cout << "flood: " << held << " held, " << closed << " closed\n";
    EXPECT_EQ(closed + held, flood.size());
    EXPECT_GT(held, 50u);
    EXPECT_LT(held, 200u) << "no more clients than the descriptors allow";

    // While the flood's clients are held: the page answers, the files move on, the
    // link is the same connection and uploads.
    int status = -1;
    EXPECT_TRUE(waitFor([&] { return !get(sc.webPort, "/data/aircraft.json", &status).empty() && status == 200; },
                        5s));
    const double before = fileNow(dir.file("skyvane_aircraft.json"));
    EXPECT_TRUE(waitFor([&] { return fileNow(dir.file("skyvane_aircraft.json")) > before; }, 4s));
    const size_t summaries = count(server.out(), "summary packets=");
    EXPECT_TRUE(waitFor([&] { return count(server.out(), "summary packets=") > summaries; }, 4s));
    std::string metrics = get(sc.webPort, "/metrics", &status);
    std::smatch m;
    // Not fatal: the link's case below still tells whether it comes back.
    const bool counted =
        std::regex_search(metrics, m, std::regex("skyvane_local_clients_refused_total\\{service=\"raw_out\"\\} ([0-9]+)"));
    EXPECT_TRUE(counted) << metrics;
    if (counted) {
        EXPECT_EQ(std::stoul(m[1]), closed);
    }

    // The source goes away and comes back: a new outgoing connection, made while the
    // flood still holds its clients.
    sim->signal(SIGTERM);
    sim->wait(5s);
    auto sourceConnected = [&] {
        auto s = tryReadFile(dir.file("skyvane_status.json"));
        return s ? s->find("\"source_connected\": 1") != std::string::npos : false;
    };
    EXPECT_TRUE(waitFor([&] { return !sourceConnected(); }, 5s));
    sim = std::make_unique<Process>(simArgs);
    const auto restarted = std::chrono::steady_clock::now();
    EXPECT_TRUE(waitFor(sourceConnected, 10s)) << daemon.err();
    std::cout << "source back after "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count() << " s\n";

    EXPECT_EQ(server.out().find("closed 1"), std::string::npos) << "the link never dropped";
    const std::string firstMinute = daemon.out() + daemon.err();
    EXPECT_EQ(count(firstMinute, "Refused "), 1u) << "one line a minute, not one per client";

    // The feed server drops the link (a restart on the same port) while the flood still
    // holds its clients. The monitor makes the link again on its next minute, so allow
    // one cycle and a margin; the new server must see it authenticate and carry flights.
    const auto dropped = std::chrono::steady_clock::now();
    feedServer->signal(SIGTERM);
    feedServer->wait(5s);
    static const std::regex lostLine("Feed link to [^\n]* lost \\(");
    auto linkLost = [&] { return std::regex_search(daemon.out() + daemon.err(), lostLine); };
    EXPECT_TRUE(waitFor(linkLost, 10s)) << daemon.out() << daemon.err();
    feedServer = std::make_unique<Process>(serverArgs);
    Process& again = *feedServer;
    ASSERT_TRUE(waitFor([&] { return again.out().find("listening") != std::string::npos; }, 5s)) << again.err();
    static const std::regex flights("summary packets=[1-9][0-9]* flights=[1-9]");
    EXPECT_TRUE(waitFor(
        [&] {
            const std::string o = again.out();
            return o.find("AUTH_OK") != std::string::npos && std::regex_search(o, flights);
        },
        75s))
        << again.out() << daemon.out() << daemon.err();
    std::cout << "feed link back after "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - dropped).count() << " s\n";

    for (int fd : flood) close(fd);
    const std::string log = daemon.out() + daemon.err();
    EXPECT_EQ(log.find("Too many open files"), std::string::npos);
    // The refusals after the first line come as one count when its minute is over.
    EXPECT_LE(count(log, "Refused "), 2u) << "one line a minute, not one per client";
    EXPECT_EQ(get(sc.webPort, "/", &status).empty(), false);
    EXPECT_EQ(status, 200);
    daemon.signal(SIGTERM);
    EXPECT_TRUE(daemon.wait(10s).has_value());
}
