// The link over a real bad network: the daemon and the feed-server stand-in in network
// namespaces of their own, joined by a path that drops, loses or delays packets
// (netfault.sh). Each case prints its figures as "netfault: ..." lines.
//
// Runs as root with iproute2, nftables, vde-switch and vde-wirefilter; skips with the
// reason otherwise. The 10-minute partition runs only when SKYVANE_NETFAULT_PARTITION=1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "../link/tls_certs.h"
#include "link/skyvane.pb.h"
#include "test_support.h"

using testsupport::binPath;
using testsupport::Process;
using testsupport::TempDir;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kScript = SKYVANE_NETFAULT_SCRIPT;
const std::string kStation = "127.77.0.1";
const std::string kServer = "127.77.0.2";
const int kServerPort = 33755;
const std::string kKey = "0123456789abcdef0123456789abcdef";

// The programs are started without a shell (and so without PATH).
std::string tool(const std::string& name) {
    // Fixed directories are searched in this order and the first executable match wins, so with
    // copies in both /usr/sbin and /usr/bin the one in /usr/sbin is taken.
    for (const char* d : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"})
        if (access((std::string(d) + name).c_str(), X_OK) == 0) return d + name;
    // A tool found nowhere comes back as its bare name. FrozenServerIsNotTakingData relies on
    // this: access() on the bare name fails and the browser part is left out.
    return name;
}

// Reads the steady clock, so a change of the wall clock during a run cannot distort a measured
// span. Times printed by the server need wallNow() instead.
double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Counts the places where what begins. The search goes on one character after each hit, so
// overlapping matches count too.
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

// One run's network: station, path and server namespaces, removed with the object.
class Network {
public:
    Network(int delayMs = 0, int jitterMs = 0) {
        static std::atomic<int> serial{0};
        char name[16];
        // The name must differ between processes and between the networks of one process, hence
        // pid and serial. The mask keeps the pid to five hex digits so that the name fits the
        // buffer: pid 4242 with serial 0 gives "svnf10920".
        snprintf(name, sizeof name, "svnf%x%d", unsigned(getpid()) & 0xfffff, serial++);
        name_ = name;
        std::vector<std::string> argv = {kScript, "up", name_};
        // Jitter is passed on only together with a delay; a jitter given with a delay of 0 is
        // ignored.
        if (delayMs > 0) {
            argv.push_back(std::to_string(delayMs));
            argv.push_back(std::to_string(jitterMs));
        }
        auto r = testsupport::run(argv, std::chrono::seconds(60));
        ok_ = r.status == 0;
        // A constructor cannot use ASSERT_, so the script's output is kept here and build() turns
        // it into the test's failure.
        if (!ok_) error_ = r.out + r.err;
    }
    // Runs after a failed "up" as well, so whatever part of the network was made is still asked to
    // go.
    ~Network() { testsupport::run({kScript, "down", name_}, std::chrono::seconds(60)); }
    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    const std::string& name() const { return name_; }
    std::string ns(const std::string& end) const { return name_ + "-" + end; }
    // argv run inside one end ("st" or "sv").
    std::vector<std::string> in(const std::string& end, std::vector<std::string> argv) const {
        // "ip netns exec" replaces itself with the program by exec, so the pid that was started
        // becomes the program's own. rssKb() and the SIGSTOP of the frozen server depend on that.
        argv.insert(argv.begin(), {tool("ip"), "netns", "exec", ns(end)});
        return argv;
    }
    // Sets the path's fault while the programs run; "none" heals it. The percentage counts for
    // "loss" only. The function returns void because ASSERT_EQ needs that.
    void fault(const std::string& mode, int pct = 0) const {
        std::vector<std::string> argv = {kScript, "fault", name_, mode};
        if (mode == "loss") argv.push_back(std::to_string(pct));
        auto r = testsupport::run(argv, std::chrono::seconds(20));
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    // Established connections the station holds to the server.
    int stationConnections() const {
        // With -H ss prints no header, so every line that is not empty is one connection. The
        // state filter leaves out attempts still connecting and sockets already closing.
        auto r = testsupport::run(in("st", {tool("ss"), "-tnH", "state", "established", "dst",
                                            kServer + ":" + std::to_string(kServerPort)}),
                                  std::chrono::seconds(10));
        int n = 0;
        std::istringstream s(r.out);
        for (std::string line; std::getline(s, line);)
            if (!line.empty()) n++;
        return n;
    }

private:
    std::string name_, error_;
    bool ok_ = false;
};

// An HTTP GET of path on 127.0.0.1:port inside namespace ns, from a thread that joins it
// (a network namespace is per thread), so the test reads the station's own page.
std::string getInNamespace(const std::string& ns, int port, const std::string& path) {
    // Filled by the thread through a reference and read only after the join. It stays empty when
    // the namespace or the connection cannot be had, and metric() then gives -1.
    std::string out;
    std::thread t([&] {
        int nsfd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        // setns() moves only the calling thread, which ends after the request, so the test's own
        // thread never leaves its namespace.
        if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) {
            if (nsfd >= 0) close(nsfd);
            return;
        }
        close(nsfd);
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(uint16_t(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Bounds each recv(). When the page stalls for 5 s the read loop ends and what arrived so
        // far is returned.
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
            // HTTP/1.0 without keep-alive asks the server to close after the reply, and that close
            // is what ends the read loop. The reply's headers stay in the result; callers search
            // it by line or by substring.
            std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
            if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size())) {
                char buf[65536];
                for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, size_t(n));
            }
        }
        close(fd);
    });
    t.join();
    return out;
}

// The value of metric `name` (no labels) in a metrics text; -1 when absent.
double metric(const std::string& text, const std::string& name) {
    std::istringstream s(text);
    for (std::string line; std::getline(s, line);)
        if (line.rfind(name + " ", 0) == 0) return std::stod(line.substr(name.size() + 1));
    return -1;
}

// What the stand-in printed, read as the server saw it.
struct ServerView {
    // A worked count: 10 frames, 4 of them FlightPackets holding 9 aircraft together, make 10 - 4
    // + 9 = 15 counted packets.
    uint64_t frames = 0;  // every frame, of any type
    uint64_t flightPackets = 0;
    uint64_t flights = 0;           // FlightData entries
    uint64_t duplicatePackets = 0;  // FlightPackets whose text arrived before
    // Packets as the daemon counts them: one per frame, one per aircraft in a FlightPacket.
    uint64_t countedPackets() const { return frames - flightPackets + flights; }
};
// Parses the whole output anew at each call, so all figures are totals since the server started.
// Callers that want progress compare two calls.
ServerView readServer(const std::string& out) {
    ServerView v;
    std::set<std::string> seen;
    std::istringstream s(out);
    for (std::string line; std::getline(s, line);) {
        size_t at = line.find(" type=");
        // Only lines that report a frame count; the server's other messages, such as the one about
        // listening, are passed over.
        if (line.find("frame ") == std::string::npos || at == std::string::npos) continue;
        v.frames++;
        const std::string marker = "type=4 FlightPacket ";
        size_t fp = line.find(marker);
        if (fp == std::string::npos) continue;
        v.flightPackets++;
        // The text starts behind the marker and so leaves out the line's time stamp. Without that,
        // the same packet arriving twice would differ by its stamp and never be seen as a
        // duplicate.
        std::string text = line.substr(fp + marker.size());
        // The text format opens each repeated fdata entry with "fdata {", so the number of
        // openings is the number of aircraft in the packet.
        v.flights += count(text, "fdata {");
        if (!seen.insert(text).second) v.duplicatePackets++;
    }
    return v;
}

// Wall time (t=...) of the first line at or after `from` (a byte offset) that holds what.
double stampOf(const std::string& out, const std::string& what, size_t from = 0) {
    // The match may lie in the middle of a line, so the search goes back to the line's start for
    // the stamp. For "t=12.5 frame ..." stod stops at the space and gives 12.5. A missing text or
    // a line without a stamp gives -1.
    size_t p = out.find(what, from);
    if (p == std::string::npos) return -1;
    size_t ls = out.rfind('\n', p);
    ls = ls == std::string::npos ? 0 : ls + 1;
    if (out.compare(ls, 2, "t=") != 0) return -1;
    return std::stod(out.substr(ls + 2));
}

// Unix time in seconds, for comparison with the server's stamps and the daemon's timestamp
// metrics. Both ends run on this machine, and network namespaces share its wall clock.
double wallNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Resident memory from /proc. The 6 skips "VmRSS:", then stol passes over the blanks and stops
// before " kB". A process that has ended has no such line or no file, which gives -1.
long rssKb(pid_t pid) {
    auto s = testsupport::tryReadFile("/proc/" + std::to_string(pid) + "/status");
    if (!s) return -1;
    size_t p = s->find("VmRSS:");
    return p == std::string::npos ? -1 : std::stol(s->substr(p + 6));
}

// Each test calls build() for the network, then startAll() for server, simulator and daemon, and
// then applies its fault. The checks read what the programs print, the daemon's files and its
// metrics page.
class NetFault : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"skyvane", "skyvane-feedserver", "skyvane-sim"})
            if (!testsupport::fileExists(binPath(tool))) GTEST_SKIP() << tool << " is not built";
        auto r = testsupport::run({kScript, "check"}, std::chrono::seconds(20));
        // Exit status 77 from the script's check means that this machine lacks something the
        // harness needs; its output says what. Any other status but 0 is a failure, not a skip.
        if (r.status == 77) GTEST_SKIP() << "network fault harness: " << r.out;
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    void TearDown() override {
        // The programs end before their namespaces go.
        daemon.reset();
        // TearDown also runs after SetUp has skipped or failed. The pointers are then still null
        // and the resets do nothing.
        source.reset();
        server.reset();
        net.reset();
    }

    // Must come before startAll(), which starts every program through net->in().
    void build(int delayMs = 0, int jitterMs = 0) {
        net = std::make_unique<Network>(delayMs, jitterMs);
        ASSERT_TRUE(net->ok()) << net->error();
    }

    // Starts the programs in the order they depend on each other: the daemon's configuration needs
    // the simulator's port, and its first connection needs a listening server. Each start is
    // waited for, and on return the link has come up once.
    void startAll(bool tls = false, std::vector<std::string> serverOptions = {}) {
        // --stamp puts the "t=" time on the lines, which stampOf() and the partition test read.
        // --commands lets steadyCase() send commands through the server's standard input.
        std::vector<std::string> sv = {binPath("skyvane-feedserver"), "--listen", kServer,      "--port",
                                       std::to_string(kServerPort),   "--stamp",  "--commands", "-"};
        sv.insert(sv.end(), serverOptions.begin(), serverOptions.end());
        if (tls) {
            // Held by the fixture rather than locally, because the server and the daemon are given
            // paths from it and run on after this function returns.
            certs = std::make_unique<TlsCerts>();
            ASSERT_TRUE(certs->ok()) << certs->error();
            sv.insert(sv.end(), {"--tls-cert", certs->good().cert, "--tls-key", certs->good().key});
        }
        server = std::make_unique<Process>(net->in("sv", sv));
        // Without this wait the daemon could try to connect before the port is open, and its retry
        // delay would count against the wait for the first link.
        ASSERT_TRUE(testsupport::waitFor(
            [&] { return server->out().find("listening ") != std::string::npos; }, std::chrono::seconds(10)))
            << server->err();

        // Port 0 lets the system choose, and the simulator prints the port it got. The fixed seed
        // and position ask for the same traffic in every run.
        source = std::make_unique<Process>(
            net->in("st", {binPath("skyvane-sim"), "--port", "0", "--aircraft", "20", "--seed", "7", "--lat",
                           "52.5", "--lon", "13.4", "--radius", "150", "--no-modeac"}));
        // Waiting for the newline, not just for any output, ensures that the whole port number is
        // there before it is parsed.
        ASSERT_TRUE(testsupport::waitFor([&] { return source->out().find('\n') != std::string::npos; },
                                         std::chrono::seconds(10)));
        const int sourcePort = std::stoi(source->out());

        testsupport::StationConfig c;
        c.folder = dir.path();
        c.sourcePort = sourcePort;
        c.serverPort = kServerPort;
        c.key = kKey;
        c.debugLevel = 1;
        testsupport::StationIni ini(c);
        ini.set("server", "a_host", kServer).set("server", "a_port", kServerPort);
        if (tls) ini.set("server", "tls", "true").set("server", "tls_ca", certs->caFile());
        // The daemon's page is reachable only inside the station's namespace; metrics() goes there
        // with this port.
        webPort = ini.port("web", "port");
        iniPath = dir.file("skyvane.ini");
        testsupport::writeFile(iniPath, ini.text());
        daemon = std::make_unique<Process>(net->in("st", {binPath("skyvane"), "--config", iniPath}));
        ASSERT_TRUE(waitLinkUps(1, 30)) << log();
        if (log().find("Could not get any type of serial") != std::string::npos)
            GTEST_SKIP() << "this machine has neither a CPU serial nor a MAC address";
    }

    // Standard output comes first and standard error after it, so the order of lines from
    // different streams says nothing about time.
    std::string log() const { return daemon->out() + daemon->err(); }
    // Counts how often the link came up since the daemon started: 1 after startAll(), 2 after one
    // loss and return. A value still at 1 at the end of a test shows that the link was never set
    // up again.
    size_t linkUps() const {
        return count(log(), "Feed link to " + kServer + ":" + std::to_string(kServerPort) + " is up.");
    }
    bool waitLinkUps(size_t n, int seconds) const {
        return testsupport::waitFor([&] { return linkUps() >= n; }, std::chrono::seconds(seconds));
    }
    // The first line on this server's link that reports a loss, or an empty string when there is
    // none. Lines saying that the link is up begin the same way, so each candidate is checked for
    // " lost (".
    std::string lostLine() const {
        const std::string l = log();
        size_t p = l.find("Feed link to " + kServer);
        for (; p != std::string::npos; p = l.find("Feed link to " + kServer, p + 1)) {
            size_t e = l.find('\n', p);
            std::string line = l.substr(p, e == std::string::npos ? std::string::npos : e - p);
            if (line.find(" lost (") != std::string::npos) return line;
        }
        return "";
    }
    // n is a total since the server started, not a number of new packets; to wait for more, add to
    // an earlier count.
    bool waitFlights(uint64_t n, int seconds) const {
        return testsupport::waitFor([&] { return readServer(server->out()).flightPackets >= n; },
                                    std::chrono::seconds(seconds));
    }
    std::string metrics() const { return getInNamespace(net->ns("st"), webPort, "/metrics"); }
    static void figure(const std::string& text) {
        std::printf("netfault: %s\n", text.c_str());
        // Flushed at once so that the figure is out even if the test process ends early.
        std::fflush(stdout);
    }

    // A dead direction (or both) while uploading: noticed within the bound, named as it
    // is, and the link up again within one monitor cycle after the path heals.
    void deadPathCase(const std::string& mode, const std::string& label = "") {
        // Uploads must be flowing before the path dies, otherwise nothing would wait for an
        // acknowledgement and the check on unacknowledged bytes would mean nothing.
        ASSERT_TRUE(waitFlights(5, 30)) << server->out();
        const ServerView before = readServer(server->out());
        const auto t0 = Clock::now();
        net->fault(mode);
        // -1 means not sampled yet. If the link is reported lost before a sample was taken, it
        // stays -1 and the EXPECT_GT below fails.
        double unackedDuring = -1;
        bool lost = testsupport::waitFor(
            [&] {
                // Taken from the poll once 15 s have passed, while the daemon still holds the
                // connection. A failed read gives -1 and is tried again at the next poll.
                if (unackedDuring < 0 && secondsSince(t0) > 15)
                    unackedDuring = metric(metrics(), "skyvane_link_unacknowledged_bytes");
                return !lostLine().empty();
            },
            std::chrono::seconds(90));
        const double noticed = secondsSince(t0);
        ASSERT_TRUE(lost) << log();
        EXPECT_NE(lostLine().find("lost (no answer from the server for 45 s)"), std::string::npos)
            << lostLine();
        // The daemon's own limit is 45 s, as its message says; the other 15 s allow for the last
        // answer, the daemon's checks and the polling here.
        EXPECT_LE(noticed, 60.0);
        EXPECT_GT(unackedDuring, 0) << "uploads wait unacknowledged on a dead path";
        const std::string m = metrics();
        EXPECT_EQ(metric(m, "skyvane_link_authenticated"), 0);
        // The link's state names the cause too, until a connection gets through again.
        EXPECT_TRUE(testsupport::waitFor(
            [&] {
                return metrics().find("skyvane_link_state{state=\"no_answer\"} 1\n") != std::string::npos;
            },
            std::chrono::seconds(5)))
            << metrics();
        auto status = testsupport::run(net->in("st", {binPath("skyvane"), "--status", "--config", iniPath}),
                                       std::chrono::seconds(20));
        EXPECT_NE(status.out.find("it stopped answering on the last connection"), std::string::npos) << status.out;

        net->fault("none");
        const auto healed = Clock::now();
        // The second link counts from the start, the first being the one startAll() waited for.
        // The wait is longer than the 71 s allowed below, so a slow return is reported with its
        // time instead of as a plain timeout.
        ASSERT_TRUE(waitLinkUps(2, 90)) << log();
        const double back = secondsSince(healed);
        EXPECT_LE(back, 61.0 + 10.0) << "one monitor cycle, then the connection and the key exchange";
        ASSERT_TRUE(waitFlights(before.flightPackets + 5, 30));
        EXPECT_EQ(net->stationConnections(), 1);
        // A packet sent again over the new connection after it had already arrived on the old one
        // would show up here with the same text.
        EXPECT_EQ(readServer(server->out()).duplicatePackets, 0u);
        figure(mode + label + ": noticed " + std::to_string(noticed) + " s after the fault (" + lostLine() +
               "), unacknowledged bytes 15 s in: " + std::to_string(long(unackedDuring)) +
               ", link up again " + std::to_string(back) +
               " s after the heal, station connections after: " + std::to_string(net->stationConnections()));
    }

    // The link under a steady fault: key exchange, a command and uploads that keep pace.
    void steadyCase(const std::string& what, bool tls) {
        ASSERT_TRUE(waitFlights(3, 30)) << server->out();
        // The command is proved from end to end: the server reads it in text format, sends it over
        // the link, and the station writes the altitude into its configuration file.
        server->writeStdin("control type: SET_LOCATION altitude: 120\n");
        EXPECT_TRUE(testsupport::waitFor(
            [&] { return testsupport::readFile(iniPath).find("alt=120") != std::string::npos; },
            std::chrono::seconds(30)))
            << "the command reached the station";
        const long rssStart = rssKb(daemon->pid());
        const double m0 = metric(metrics(), "skyvane_link_sent_packets_total");
        const uint64_t s0 = readServer(server->out()).countedPackets();
        const auto t0 = Clock::now();
        double maxUnacked = 0, maxQueue = 0;
        while (secondsSince(t0) < 60) {
            const std::string m = metrics();
            // A failed read gives -1, which cannot raise a maximum that starts at 0.
            maxUnacked = std::max(maxUnacked, metric(m, "skyvane_link_unacknowledged_bytes"));
            maxQueue = std::max(maxQueue, metric(m, "skyvane_upload_queue_length"));
            std::this_thread::sleep_for(std::chrono::seconds(2));
        }
        // Must be read before the server's count. Together with m2 it encloses that count, since
        // the daemon keeps sending while the test looks.
        const double m1 = metric(metrics(), "skyvane_link_sent_packets_total");
        const double span = secondsSince(t0);
        // Everything sent until m1 reaches the server within a few round trips.
        std::this_thread::sleep_for(std::chrono::seconds(5));
        const uint64_t s1 = readServer(server->out()).countedPackets();
        // Read after s1, so the server cannot have received more than this. For example m1 = 1000,
        // s1 = 1080 five seconds later and m2 = 1085 pass; s1 = 990 would mean that packets got
        // lost.
        const double m2 = metric(metrics(), "skyvane_link_sent_packets_total");
        EXPECT_GE(double(s1), m1) << "packets sent but not received";
        EXPECT_LE(double(s1), m2);
        EXPECT_EQ(linkUps(), 1u) << "the link stayed up: " << lostLine();
        EXPECT_LT(maxUnacked, 64 * 1024) << "no backlog in the socket";
        EXPECT_LT(maxQueue, 200) << "no backlog in the upload queue";
        EXPECT_EQ(readServer(server->out()).duplicatePackets, 0u);
        const long rssEnd = rssKb(daemon->pid());
        char buf[512];
        // The sent rate covers the measured span only, while the server's count also includes the
        // 5 s after it, so its rate comes out somewhat higher on a healthy link.
        snprintf(
            buf, sizeof buf,
            "%s%s: %.1f packets/s sent, %.1f packets/s received by the server over %.0f s; the server had "
            "%llu packets, the daemon had sent %.0f 5 s before and %.0f then; unacknowledged bytes at most "
            "%.0f, upload queue at most %.0f; RSS %ld -> %ld kB",
            what.c_str(), tls ? " (TLS)" : "", (m1 - m0) / span, double(s1 - s0) / span, span,
            (unsigned long long)s1, m1, m2, maxUnacked, maxQueue, rssStart, rssEnd);
        figure(buf);
    }

    // Members are destroyed in reverse order: first the daemon, then the simulator and the server,
    // then the files, and the network last. Keep the processes declared after what they use.
    std::unique_ptr<Network> net;
    TempDir dir;
    std::unique_ptr<TlsCerts> certs;
    std::string iniPath;
    int webPort = 0;
    std::unique_ptr<Process> server, source, daemon;
};

TEST_F(NetFault, DeadPathWhileUploading) {
    // A fatal failure inside a helper returns only from that helper; this wrapper ends the test as
    // well, so nothing goes on with a missing network or program.
    ASSERT_NO_FATAL_FAILURE(build());
    ASSERT_NO_FATAL_FAILURE(startAll());
    deadPathCase("dead");
}

// Through TLS the dead path ends the session the same way, and is named the same.
TEST_F(NetFault, DeadPathWhileUploadingWithTls) {
    ASSERT_NO_FATAL_FAILURE(build());
    ASSERT_NO_FATAL_FAILURE(startAll(true));
    deadPathCase("dead", " (TLS)");
}

// The station gets no acknowledgements here either, so the loss must be noticed in the same time
// and carry the same words as with both directions dead.
TEST_F(NetFault, ServerDirectionOnlyDropped) {
    ASSERT_NO_FATAL_FAILURE(build());
    ASSERT_NO_FATAL_FAILURE(startAll());
    deadPathCase("server-silent");
}

// A path that comes back while the connection is still being retried: the connection
// recovers by itself, and there is never a second one.
TEST_F(NetFault, PathHealsBeforeTheTimeout) {
    ASSERT_NO_FATAL_FAILURE(build());
    ASSERT_NO_FATAL_FAILURE(startAll());
    ASSERT_TRUE(waitFlights(5, 30));
    net->fault("dead");
    // Well below the 45 s after which the daemon gives the connection up, so TCP's own
    // retransmission has to carry the uploads on.
    std::this_thread::sleep_for(std::chrono::seconds(12));
    // Marks the end of the output before the heal, so that only a packet received later can
    // satisfy the wait below.
    const size_t offset = server->out().size();
    net->fault("none");
    const double healed = wallNow();
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return server->out().find("type=4 FlightPacket", offset) != std::string::npos; },
        std::chrono::seconds(30)));
    const double resumed = stampOf(server->out(), "type=4 FlightPacket", offset) - healed;
    // Leaves time for a late loss report or a second connection to appear before the checks that
    // there was none.
    std::this_thread::sleep_for(std::chrono::seconds(10));
    EXPECT_EQ(lostLine(), "");
    EXPECT_EQ(linkUps(), 1u);
    EXPECT_EQ(count(server->out(), "connected "), 1u) << "the server saw one connection";
    EXPECT_EQ(net->stationConnections(), 1);
    EXPECT_EQ(readServer(server->out()).duplicatePackets, 0u);
    figure("dead for 12 s, then healed: uploads resumed " + std::to_string(resumed) +
           " s after the heal on the same connection");
}

// A server that stops reading (frozen, or overloaded) while its TCP still answers: the
// sends succeed into the socket, and only the acknowledgements tell. --status and the
// status file say so once the unacknowledged bytes have grown for 30 s.
TEST_F(NetFault, FrozenServerIsNotTakingData) {
    ASSERT_NO_FATAL_FAILURE(build());
    // A small receive buffer fills soon after the server stops reading, so unacknowledged bytes
    // begin to pile up early.
    ASSERT_NO_FATAL_FAILURE(startAll(false, {"--rcvbuf", "4096"}));
    ASSERT_TRUE(waitFlights(5, 30));
    server->signal(SIGSTOP);
    const auto t0 = Clock::now();
    const std::string statusFile = dir.file("skyvane_status.json");
    // The result is only stored here. An ASSERT before the SIGCONT below would leave the test with
    // the server still stopped.
    const bool said = testsupport::waitFor(
        [&] {
            auto s = testsupport::tryReadFile(statusFile);
            return s && s->find("\"link_not_taking_data\": 1") != std::string::npos;
        },
        std::chrono::seconds(150));
    const double after = secondsSince(t0);
    // Read while the server is still stopped; after SIGCONT the acknowledgements would come in and
    // the figures would be gone.
    const std::string m = metrics();
    auto status = testsupport::run(net->in("st", {binPath("skyvane"), "--status", "--config", iniPath}),
                                   std::chrono::seconds(20));
    // The page's feed card, as a browser on the station shows it.
    std::string dom;
    const std::string chromium = tool("chromium");
    // The browser is optional: without it the page is not checked, and the status file, --status
    // and metrics checks still hold the test.
    if (said && access(chromium.c_str(), X_OK) == 0) {
        TempDir profile;
        std::vector<std::string> argv{chromium,
                                      "--headless",
                                      "--disable-gpu",
                                      "--no-first-run",
                                      "--disable-background-networking",
                                      "--disable-component-update",
                                      "--disable-sync",
                                      "--user-data-dir=" + profile.path(),
                                      "--virtual-time-budget=4000",
                                      "--dump-dom",
                                      "http://127.0.0.1:" + std::to_string(webPort) + "/"};
        // Chromium refuses to run as root with its sandbox on. The option goes right behind the
        // program's path, which must stay first.
        if (geteuid() == 0) argv.insert(argv.begin() + 1, "--no-sandbox");
        dom = testsupport::run(net->in("st", argv), std::chrono::seconds(90)).out;
    }
    server->signal(SIGCONT);
    ASSERT_TRUE(said) << log();
    EXPECT_NE(status.out.find("the feed server is not taking data"), std::string::npos) << status.out;
    EXPECT_EQ(status.status, 1) << "a warning";
    if (access(chromium.c_str(), X_OK) == 0) {
        EXPECT_NE(dom.find("id=\"link-hint\">the feed server is not taking data<"), std::string::npos);
    }
    const double unacked = metric(m, "skyvane_link_unacknowledged_bytes");
    const double sinceAck = wallNow() - metric(m, "skyvane_link_last_ack_timestamp_seconds");
    EXPECT_GT(unacked, 0);
    EXPECT_GT(sinceAck, 25);
    // Shows why the separate warning is needed: judged by authentication alone, this link is in
    // order.
    EXPECT_EQ(metric(m, "skyvane_link_authenticated"), 1) << "the link itself looks up";
    // Reading again, the server takes it all and the warning goes.
    EXPECT_TRUE(testsupport::waitFor(
        [&] {
            auto s = testsupport::tryReadFile(statusFile);
            return s && s->find("\"link_not_taking_data\": 0") != std::string::npos;
        },
        std::chrono::seconds(30)));
    char buf[300];
    snprintf(buf, sizeof buf,
             "server stopped: \"not taking data\" after %.1f s, with %.0f bytes unacknowledged and the last "
             "acknowledgement %.0f s old; the link still up",
             after, unacked, sinceAck);
    figure(buf);
}

// The delay belongs to the network from its creation, so the connection and the key exchange in
// startAll() already run over the slow path.
TEST_F(NetFault, LatencyWithJitter) {
    ASSERT_NO_FATAL_FAILURE(build(300, 50));  // each way: 600 ms round trip, up to 100 ms of jitter
    ASSERT_NO_FATAL_FAILURE(startAll());
    steadyCase("600 ms round trip with 100 ms jitter", false);
}

TEST_F(NetFault, ThreePercentLossEachWay) {
    ASSERT_NO_FATAL_FAILURE(build());
    ASSERT_NO_FATAL_FAILURE(startAll());
    // The loss begins once the link is up; the command and the uploads then have to get through
    // it.
    net->fault("loss", 3);
    steadyCase("3 % loss each way", false);
}

TEST_F(NetFault, ThreePercentLossEachWayWithTls) {
    ASSERT_NO_FATAL_FAILURE(build());
    ASSERT_NO_FATAL_FAILURE(startAll(true));
    net->fault("loss", 3);
    steadyCase("3 % loss each way", true);
}

// Ten minutes without a path: memory stays bounded (the uploader drops what cannot go,
// and says so), nothing stale or doubled arrives after the heal, and the server's view of
// the aircraft is whole again within 10 s of the link's return.
TEST_F(NetFault, TenMinutePartition) {
    const char* on = getenv("SKYVANE_NETFAULT_PARTITION");
    // The variable must be exactly "1"; unset or any other value skips the test before a network
    // is built.
    if (!on || std::string(on) != "1") GTEST_SKIP() << "runs on request: SKYVANE_NETFAULT_PARTITION=1";
    ASSERT_NO_FATAL_FAILURE(build());
    ASSERT_NO_FATAL_FAILURE(startAll());
    ASSERT_TRUE(waitFlights(5, 30));
    const long rssBefore = rssKb(daemon->pid());
    net->fault("dead");
    const auto t0 = Clock::now();
    long rssMax = rssBefore;
    double queueMax = 0;
    // Samples every 10 s for 600 s. The peaks matter as well as the end, because memory or a queue
    // could grow and shrink again in between.
    while (secondsSince(t0) < 600) {
        std::this_thread::sleep_for(std::chrono::seconds(10));
        rssMax = std::max(rssMax, rssKb(daemon->pid()));
        queueMax = std::max(queueMax, metric(metrics(), "skyvane_upload_queue_length"));
    }
    const long rssEnd = rssKb(daemon->pid());
    const size_t dropLines = count(log(), "Feed link down: ");
    // Once a minute over the nine and a half minutes the link was down.
    EXPECT_GE(dropLines, 7u) << "the drops are told once a minute";
    EXPECT_LT(queueMax, 200);
    // Taken before the heal, so the packets from before the partition cannot count as heard again.
    const size_t offset = server->out().size();
    net->fault("none");
    ASSERT_TRUE(waitLinkUps(2, 90)) << log();
    const double upAt = wallNow();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    // The aircraft the station has a recent position of, against what the server heard
    // of them since the link came back.
    std::set<int> station;
    {
        auto a = testsupport::tryReadFile(dir.file("skyvane_aircraft.json"));
        ASSERT_TRUE(a.has_value());
        std::istringstream s(*a);
        // Splitting at "{" puts each aircraft's fields into a piece of their own; the piece before
        // the list has no address and is skipped, as are aircraft without a position.
        for (std::string line; std::getline(s, line, '{');) {
            size_t h = line.find("\"hex\":\"");
            size_t sp = line.find("\"seen_pos\":");
            if (h == std::string::npos || sp == std::string::npos) continue;
            // The 11 is the length of the key with its quotes and colon. Only positions at most 5
            // s old count, since an aircraft no longer heard would have nothing to upload.
            if (std::stod(line.substr(sp + 11)) > 5) continue;
            // The address is the six hex digits behind the 7 characters of the key and opening
            // quote: "3c6444" becomes 3957828, the same integer form as addr() in the packets.
            station.insert(std::stoi(line.substr(h + 7, 6), nullptr, 16));
        }
    }
    std::map<int, double> heardAt;  // first position after the return, wall time
    {
        std::istringstream s(server->out().substr(offset));
        for (std::string line; std::getline(s, line);) {
            size_t fp = line.find("type=4 FlightPacket ");
            if (fp == std::string::npos || line.rfind("t=", 0) != 0) continue;
            const double t = std::stod(line.substr(2));
            FlightPacket p;
            // The 20 is the length of the marker searched for above. Text that does not parse,
            // such as a last line still being written, is skipped.
            if (!google::protobuf::TextFormat::ParseFromString(line.substr(fp + 20), &p)) continue;
            // Only the first entry with a latitude sets an aircraft's time; one that has no
            // position yet does not make the server's view whole.
            for (const FlightData& fd : p.fdata())
                if (fd.has_latitude() && !heardAt.count(int(fd.addr()))) heardAt[int(fd.addr())] = t;
        }
    }
    // With an empty set the loop below would check nothing and the test would pass without proof.
    ASSERT_FALSE(station.empty());
    double worst = 0;
    for (int addr : station) {
        auto it = heardAt.find(addr);
        EXPECT_NE(it, heardAt.end()) << std::hex << addr << " not heard since the link's return";
        // The slowest aircraft decides: with the link up at 1000.0 and first positions at 1001.0
        // and 1003.5, worst is 3.5. A position stamped before upAt gives a negative value and
        // leaves worst at 0.
        if (it != heardAt.end()) worst = std::max(worst, it->second - upAt);
    }
    EXPECT_LE(worst, 10.0);
    EXPECT_EQ(readServer(server->out()).duplicatePackets, 0u);
    EXPECT_EQ(net->stationConnections(), 1);
    char buf[400];
    snprintf(
        buf, sizeof buf,
        "10-minute partition: RSS %ld kB before, at most %ld, %ld at the end; upload queue at most %.0f; %zu "
        "drop lines; %zu aircraft with positions, all at the server within %.1f s of the link's return",
        rssBefore, rssMax, rssEnd, queueMax, dropLines, station.size(), worst);
    figure(buf);
}

}  // namespace
