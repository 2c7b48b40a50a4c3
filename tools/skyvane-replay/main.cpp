// skyvane-replay: serves a recorded message file as a Beast or raw TCP source on a
// loopback port, at the recorded pace, faster, or at a fixed message rate.
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "replay_source.h"

namespace {

std::atomic<int> g_stop{0};

void onSignal(int) { g_stop.store(1); }

struct Options {
    std::string file;
    bool beast = true;
    int port = 0;
    double speed = 1.0;  // 0: as fast as the socket takes it
    double rate = 0;     // messages per second; replaces the recorded times when > 0
    bool loop = false;
    bool once = false;
    long limit = 0;      // stop each client after this many messages (0: no limit)
    // Used only for messages whose recording gave no signal value.
    int signal = 0x80;
};

void usage() {
    fprintf(stderr,
            "usage: skyvane-replay --file FILE [--format beast|raw] [--port N (0: pick)]\n"
            "                      [--speed X (0: no pacing)] [--rate MSGS_PER_SEC] [--loop]\n"
            "                      [--once] [--limit N] [--signal BYTE]\n"
            "Serves the recorded messages on 127.0.0.1 to every client that connects.\n");
}

using Clock = std::chrono::steady_clock;

bool sendAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads and drops whatever the client sends (the settings string of a feeder).
void drainInput(int fd) {
    char buf[256];
    // MSG_DONTWAIT keeps this from waiting for input; the loop ends when nothing is queued, on an
    // error or when the peer has closed.
    while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

// Sends the whole recording to one client and closes fd at the end. Each message gets a due time
// in seconds from the start of the connection; due messages collect in batch, which is sent before
// any wait, when it grows large, and at the end of each loop.
void serveClient(int fd, const Options& opt, const std::vector<ReplayMessage>& msgs) {
    const Clock::time_point start = Clock::now();
    double base = 0;  // offset of the current loop, seconds
    // The first recorded time is the zero point for pacing. A negative time means the message has
    // none; if none has one, there is no pacing by recorded times.
    double first = -1;
    for (const auto& m : msgs)
        if (m.time >= 0) {
            first = m.time;
            break;
        }
    uint64_t lastTs = 0;
    long sent = 0;
    std::string batch;
    bool ok = true;
    do {
        double prevTime = first;
        double loopEnd = 0;
        for (size_t i = 0; i < msgs.size() && ok && !g_stop.load(); ++i) {
            const ReplayMessage& m = msgs[i];
            double due;
            if (opt.rate > 0) {
                // sent runs on across loops, so a fixed rate has no gap between them: at 50 per
                // second, the message after the first 100 is due at 2 s.
                due = static_cast<double>(sent) / opt.rate;
            } else {
                // A message without a time goes out together with the one before it. At speed 2, a
                // message recorded 10 s after the first is due 5 s after base.
                double t = m.time >= 0 ? m.time : prevTime;
                prevTime = t;
                due = opt.speed > 0 && first >= 0 ? base + (t - first) / opt.speed : 0;
                loopEnd = due;
            }
            double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
            if (due > elapsed) {
                // Send what is already due before sleeping, or it would arrive late by the length
                // of the wait.
                if (!batch.empty()) {
                    ok = sendAll(fd, batch);
                    batch.clear();
                    drainInput(fd);
                }
                std::this_thread::sleep_for(std::chrono::duration<double>(due - elapsed));
                elapsed = std::chrono::duration<double>(Clock::now() - start).count();
            }
            if (opt.beast) {
                uint64_t ts = m.timestamp;
                // Makes up a 12 MHz receiver clock for messages without one: 0.5 s gives 6000001.
                // The added 1 keeps the value from being 0.
                if (ts == 0) ts = static_cast<uint64_t>(elapsed * 12e6) + 1;
                // Made-up clock values must rise even when messages share a tick. Recorded ones
                // are sent unchanged.
                if (ts <= lastTs && m.timestamp == 0) ts = lastTs + 1;
                lastTs = ts;
                batch += replay_beastFrame(ts, static_cast<uint8_t>(m.signal >= 0 ? m.signal : opt.signal), m.bytes);
            } else {
                batch += replay_rawLine(m.bytes);
            }
            ++sent;
            // Without pauses the batch would otherwise grow to hold the whole recording.
            if (batch.size() >= 16384) {
                ok = sendAll(fd, batch);
                batch.clear();
            }
            // Leaves only the inner loop, so the remaining batch is still sent below; the outer
            // condition then ends the replay.
            if (opt.limit > 0 && sent >= opt.limit) break;
        }
        if (ok && !batch.empty()) {
            ok = sendAll(fd, batch);
            batch.clear();
        }
        // The next loop starts one recorded second after the last message, scaled by speed: 0.5 s
        // later at speed 2. The fixed rate does not use base.
        base = loopEnd + (opt.speed > 0 ? 1.0 / opt.speed : 0);
    } while (opt.loop && ok && !g_stop.load() && !(opt.limit > 0 && sent >= opt.limit));
    ::shutdown(fd, SHUT_WR);
    // Give the peer a moment to read the tail before the socket goes.
    for (int i = 0; i < 20 && !g_stop.load(); ++i) {
        char b[256];
        ssize_t n = ::recv(fd, b, sizeof b, MSG_DONTWAIT);
        if (n == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](const char* name) -> std::string {
            if (i + 1 >= argc) {
                fprintf(stderr, "%s needs a value\n", name);
                exit(2);
            }
            return argv[++i];
        };
        if (a == "--file") opt.file = value("--file");
        else if (a == "--format") {
            std::string f = value("--format");
            if (f == "beast") opt.beast = true;
            else if (f == "raw") opt.beast = false;
            else {
                usage();
                return 2;
            }
        } else if (a == "--port") opt.port = atoi(value("--port").c_str());
        else if (a == "--speed") opt.speed = atof(value("--speed").c_str());
        else if (a == "--rate") opt.rate = atof(value("--rate").c_str());
        else if (a == "--limit") opt.limit = atol(value("--limit").c_str());
        else if (a == "--signal") opt.signal = atoi(value("--signal").c_str()) & 0xff;
        else if (a == "--loop") opt.loop = true;
        else if (a == "--once") opt.once = true;
        else if (a == "--help" || a == "-h") {
            usage();
            return 0;
        } else {
            usage();
            return 2;
        }
    }
    if (opt.file.empty()) {
        usage();
        return 2;
    }
    std::string error;
    std::vector<ReplayMessage> msgs = replay_readFile(opt.file, &error);
    if (!error.empty()) {
        fprintf(stderr, "skyvane-replay: %s\n", error.c_str());
        return 1;
    }
    if (msgs.empty()) {
        fprintf(stderr, "skyvane-replay: no messages in %s\n", opt.file.c_str());
        return 1;
    }

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(opt.port));
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(lfd, 16) < 0) {
        fprintf(stderr, "skyvane-replay: cannot listen on 127.0.0.1:%d: %s\n", opt.port, strerror(errno));
        return 1;
    }
    socklen_t alen = sizeof addr;
    // With port 0 this finds the port the system picked. The line is flushed so that a program
    // waiting for it can connect at once.
    getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &alen);
    printf("skyvane-replay: %zu messages as %s on 127.0.0.1 port %d\n", msgs.size(), opt.beast ? "beast" : "raw",
           ntohs(addr.sin_port));
    fflush(stdout);

    std::vector<std::thread> clients;
    while (!g_stop.load()) {
        struct pollfd p = {lfd, POLLIN, 0};
        // The 100 ms limit lets the stop flag be seen while no client connects.
        if (::poll(&p, 1, 100) <= 0) continue;
        int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        if (opt.once) {
            // With --once the client is served on the main thread, and the program ends after it.
            serveClient(fd, opt, msgs);
            break;
        }
        // std::cref is needed because std::thread copies its arguments. The options and messages
        // are shared without a lock since nothing changes them from here on.
        clients.emplace_back(serveClient, fd, std::cref(opt), std::cref(msgs));
    }
    g_stop.store(1);
    // The threads hold references to main's locals, so they must all end before main returns.
    for (auto& t : clients) t.join();
    ::close(lfd);
    return 0;
}
