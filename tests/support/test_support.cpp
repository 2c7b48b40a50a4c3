/*
 * Gives tests what they need to run a program against peers on this machine: scratch folders,
 * loopback ports and sockets, configuration text and child processes. freePort supplies the
 * numbers that StationIni writes for ports left at 0, and the socket helpers then listen on or
 * connect to such ports. SocketReader gathers a connection's bytes on a thread of its own, while
 * Process sends a child's output to files in its own temporary folder. Waiting for a condition
 * goes through waitFor, which Process::wait also uses. Port claims are files in a folder under
 * /tmp, the one state shared between test processes.
 */
#include "test_support.h"

#include "skyvane_build.h"

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testsupport {

namespace fs = std::filesystem;

TempDir::TempDir() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and is copied
    // only after the call.
    char tmpl[] = "/tmp/skyvane-test-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // With an error code, a file that cannot be removed does not raise an exception, which would
    // end the program when thrown from a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::string dataPath(const std::string& relative) {
    return std::string(SKYVANE_SOURCE_DIR) + "/../shared/data/" + relative;
}

bool dataAvailable(const std::string& relative) { return fileExists(dataPath(relative)); }

std::string binPath(const std::string& name) { return std::string(SKYVANE_BIN_DIR) + "/" + name; }

bool underEmulation() {
#if defined(__arm__) || defined(__aarch64__)
    // The emulator passes the host's /proc/cpuinfo through: an ARM kernel never names
    // an x86 vendor.
    static const bool emulated = [] {
        // Read once, on the first call, and kept for the life of the process. An unreadable file
        // counts as no emulation.
        std::optional<std::string> info = tryReadFile("/proc/cpuinfo");
        return info && (info->find("GenuineIntel") != std::string::npos ||
                        info->find("AuthenticAMD") != std::string::npos);
    }();
    return emulated;
#else
    return false;
#endif
}

std::optional<std::string> tryReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    // For an empty file this sets the fail bit of ss, but str() still gives the empty string, so
    // empty and unopenable files stay distinct.
    ss << in.rdbuf();
    return ss.str();
}

// Here a missing file and an empty one look the same; use tryReadFile where the difference
// matters.
std::string readFile(const std::string& path) { return tryReadFile(path).value_or(""); }

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool fileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Line ends are dropped, a last line without one still counts, and a missing file gives no lines.
std::vector<std::string> readLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// Port 0 makes a later bind pick a port, which freePort uses for its fallback.
static sockaddr_in loopbackAddress(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
}

// Test processes run side by side and each hands out ports that nobody may listen on
// yet (a data source that is meant to be absent, say). If two processes handed out the
// same port, one test's daemon could reach another test's server. So every port is
// claimed in a folder shared by all test processes; a claim older than 15 minutes is
// left from an earlier run and may be taken again.
static bool claimPort(int port) {
    static const std::string dir = "/tmp/skyvane-test-ports";
    ::mkdir(dir.c_str(), 0777);
    const std::string f = dir + "/" + std::to_string(port);
    // O_EXCL makes check and creation one step: when two processes try the same port, one open
    // succeeds and the other fails.
    int fd = ::open(f.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    struct stat st;
    if (::stat(f.c_str(), &st) == 0 && ::time(nullptr) - st.st_mtime > 900) {
        // Take the stale claim over: only the process whose rename succeeds gets it.
        const std::string mine = f + "." + std::to_string(::getpid());
        if (::rename(f.c_str(), mine.c_str()) == 0) {
            ::unlink(mine.c_str());
            // The rename has freed the name, so the claim starts again from the exclusive open. If
            // another process creates the file first, this call finds a fresh claim and returns
            // false.
            return claimPort(port);
        }
    }
    return false;
}

// Ports are taken below the kernel's ephemeral range: tests running alongside get their
// outgoing connections and bind(0) ports from that range, so a port found free here is
// not taken by someone else's connection before the service under test binds it (a
// listening port that cannot be opened ends the daemon). Random, like the kernel's own
// choice, so test processes started together do not walk the window in step.
int freePort() {
    static std::mutex mu;
    static int low = 0, top = 0;
    static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    // A port is handed out once per process: a test that asks for several ports before
    // anything binds them must get different ones.
    static std::set<int> given;
    std::lock_guard<std::mutex> lk(mu);
    // low is 0 until the window has been worked out, which happens once, under the lock.
    if (!low) {
        int lo = 32768, hi = 60999;
        if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
            if (std::fscanf(f, "%d %d", &lo, &hi) != 2) lo = 32768;
            std::fclose(f);
        }
        // The window is the 20000 ports below the ephemeral range: lo = 32768 gives 12768 to
        // 32767. With lo = 15000 the lower end would be negative and is raised to 1025, above the
        // privileged ports. The minimum of 1026 for top keeps at least one port in the window.
        top = lo > 1026 ? lo : 1026;
        low = top - 20000 > 1025 ? top - 20000 : 1025;
    }
    for (int tries = 0; tries < 10000; ++tries) {
        int port = std::uniform_int_distribution<int>(low, top - 1)(rng);
        if (given.count(port)) continue;
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) break;
        // Lets the trial bind pass over old connections in TIME_WAIT; a port with an active
        // listener is still refused.
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr = loopbackAddress(port);
        bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        // Claims only after the trial bind worked, so ports in use by others leave no claim files
        // behind.
        if (free && claimPort(port)) {
            given.insert(port);
            return port;
        }
    }
    // Fall back to a port the kernel picks.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    // Binding to port 0 lets the kernel choose; getsockname then tells which port it was. If
    // either fails, the result is -1.
    sockaddr_in addr = loopbackAddress(0);
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        socklen_t len = sizeof addr;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

int connectLoopback(int port, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // At least one attempt is made, even with a time-out of 0. Each attempt takes a new socket,
    // because the state of a socket after a failed connect is not portable.
    do {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return -1;
        sockaddr_in addr = loopbackAddress(port);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return -1;
}

int listenLoopback(int port) {
    // Close-on-exec keeps the listener out of programs started by Process; a child that inherited
    // it would hold the port open after the test closed it.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr = loopbackAddress(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A closed or failed connection also counts as readable, since poll reports hang-ups and errors
// without being asked.
bool readableWithin(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

std::string readAvailable(int fd, std::chrono::milliseconds firstWait, std::chrono::milliseconds quiet,
                          std::chrono::milliseconds maxTotal) {
    const auto end = std::chrono::steady_clock::now() + maxTotal;
    std::string out;
    for (;;) {
        // Until the first bytes arrive the wait is firstWait; after that each new piece starts a
        // fresh quiet period.
        int wait = static_cast<int>((out.empty() ? firstWait : quiet).count());
        if (maxTotal.count() > 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0) break;
            // The wait never runs past the overall bound: with maxTotal 150 ms, quiet 200 ms and
            // 100 ms gone, it is 50 ms.
            wait = std::min<int>(wait, static_cast<int>(left));
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, wait) <= 0) break;
        char buf[65536];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // 0 means the peer closed and a negative value an error; both end the read and keep what
        // has been collected.
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// A peer that sends nothing at all also ends this after one quiet period, with an empty result.
std::string readUntilClosed(int fd, std::chrono::milliseconds quiet) { return readAvailable(fd, quiet, quiet); }

// What the reader's thread and its owner share. fd is set before the thread starts and closed
// after it has ended, so it needs no lock; the flags are atomic, and data is touched only under
// mutex.
struct SocketReader::State {
    int fd = -1;
    std::atomic<bool> stop{false};
    std::atomic<bool> closed{false};
    std::thread thread;
    std::mutex mutex;
    std::string data;

    void run() {
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            // The short poll is what lets the thread notice stop: the destructor waits for it
            // about 50 ms at most on a silent connection.
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[8192];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                // Set after the last append, so once peerClosed() is true data() holds everything
                // that was received. A receive error sets it too.
                closed = true;
                break;
            }
            std::lock_guard<std::mutex> lk(mutex);
            data.append(buf, static_cast<size_t>(n));
        }
    }
};

SocketReader::SocketReader(int port, std::chrono::milliseconds connectTimeout) : s_(std::make_unique<State>()) {
    s_->fd = connectLoopback(port, connectTimeout);
    // Without a connection no thread is started: data() stays empty and the destructor has nothing
    // to join. The thread gets the State, not the SocketReader.
    if (s_->fd >= 0) s_->thread = std::thread([st = s_.get()] { st->run(); });
}

SocketReader::~SocketReader() {
    // The order matters: stop, join, then close. Closing first could let the descriptor number be
    // reused while the thread still reads from it.
    s_->stop = true;
    if (s_->thread.joinable()) s_->thread.join();
    if (s_->fd >= 0) ::close(s_->fd);
}

bool SocketReader::ok() const { return s_->fd >= 0; }

void SocketReader::send(const std::string& bytes) {
    (void)::send(s_->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

std::string SocketReader::data() {
    std::lock_guard<std::mutex> lk(s_->mutex);
    return s_->data;
}

bool SocketReader::peerClosed() { return s_->closed; }

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look after the deadline catches a condition that came true during the final sleep,
    // and means pred runs even with a time-out of 0.
    return pred();
}

// Folds both ways of ending into one number: exit(3) gives 3, death by SIGKILL (9) gives 137.
static int decodeStatus(int st) {
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
}

Process::Process(std::vector<std::string> argv, std::map<std::string, std::string> env, const std::string& cwd) {
    int inPipe[2];
    // Close-on-exec matters for the write end: a child that kept a copy would never see the end of
    // its own input. The dup2 copies below do not carry the flag, so descriptors 0, 1 and 2
    // survive the exec.
    if (::pipe2(inPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::string outPath = dir_.file("stdout");
    std::string errPath = dir_.file("stderr");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::setpgid(0, 0);
        int o = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(inPipe[0], 0);
        ::dup2(o, 1);
        ::dup2(e, 2);
        // Status 126 means the folder could not be entered, 127 below that the program could not
        // be started. _exit skips the exit handlers and buffered output copied from the test
        // process. A relative program path is resolved from cwd, as the change comes first.
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
        // These are added to the inherited environment and replace variables of the same name.
        for (auto& [k, v] : env) {
            std::string value = v;
            // As systemd names the journal's stream: the device and inode of stderr.
            struct stat st;
            // Works only after the dup2 calls above: descriptor 2 is by now the child's error
            // file, whose numbers the parent could not know before it was created.
            if (k == "JOURNAL_STREAM" && v == kJournalStreamIsStderr && ::fstat(2, &st) == 0)
                value = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
            ::setenv(k.c_str(), value.c_str(), 1);
        }
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(inPipe[0]);
    // The parent holds only the write end, so writing to a child that has gone fails with EPIPE
    // instead of filling a pipe nobody reads.
    stdin_fd_ = inPipe[1];
}

Process::~Process() {
    closeStdin();
    // Once status_ is set the child has been reaped and its number may belong to another process,
    // so nothing is killed. The folder with the output files goes after this body, when dir_ is
    // destroyed.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
    }
}

bool Process::running() {
    // A child can be reaped only once, so its status is kept and later calls answer from it
    // without asking the kernel again.
    if (status_) return false;
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        status_ = decodeStatus(st);
        return false;
    }
    return true;
}

void Process::signal(int sig) {
    // running() reaps an ended child first, so no signal goes to a number already given back. A
    // child that ends right after the check keeps its number until it is reaped.
    if (running()) ::kill(pid_, sig);
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
    // running() stores status_ as a side effect, and that is what is returned. On a time-out it is
    // still empty and the child keeps running.
    waitFor([this] { return !running(); }, timeout);
    return status_;
}

// Until the child has created its file this is the empty string, as readFile gives for a missing
// one.
std::string Process::out() const { return readFile(dir_.file("stdout")); }
std::string Process::err() const { return readFile(dir_.file("stderr")); }

// Repeats partial writes and blocks while the pipe is full and the child does not read. The caller
// must have SIGPIPE ignored, as run() does; then a child that has gone just ends the loop.
void Process::writeStdin(const std::string& data) {
    size_t off = 0;
    while (stdin_fd_ >= 0 && off < data.size()) {
        ssize_t n = ::write(stdin_fd_, data.data() + off, data.size() - off);
        if (n <= 0) {
            if (errno == EINTR) continue;
            break;
        }
        off += static_cast<size_t>(n);
    }
}

void Process::closeStdin() {
    if (stdin_fd_ >= 0) {
        ::close(stdin_fd_);
        // Makes a second call harmless, including the one from the destructor.
        stdin_fd_ = -1;
    }
}

RunResult run(std::vector<std::string> argv, std::chrono::milliseconds timeout, const std::string& stdinData,
              std::map<std::string, std::string> env) {
    // A writer to a child that exits early must not kill the test with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    Process p(std::move(argv), std::move(env));
    // All input is written before the wait. The child cannot get stuck on its output meanwhile,
    // since that goes to files and not to a pipe the test would have to drain.
    if (!stdinData.empty()) p.writeStdin(stdinData);
    p.closeStdin();
    RunResult r;
    auto st = p.wait(timeout);
    // After a time-out the status is -1 and the child still runs; p's destructor kills it on
    // return. The output is read before that, because the files vanish with p.
    r.status = st.value_or(-1);
    r.out = p.out();
    r.err = p.err();
    return r;
}

std::string stationConfigText(const StationConfig& c) { return StationIni(c).text(); }

StationIni::StationIni(const StationConfig& c) : comment_(c.comment) {
    auto p = [] { return std::to_string(freePort()); };
    // A stream drops trailing zeros: 52.5 becomes "52.5", where std::to_string would give
    // "52.500000".
    auto num = [](double v) {
        std::ostringstream o;
        o << v;
        return o.str();
    };
    if (!c.key.empty()) set("client", "key", c.key);
    // A level of 0 is still written; only an unset one leaves the key out.
    if (c.debugLevel) set("client", "debug_level", *c.debugLevel);
    set("client", "network_mode", "true");
    set("client", "pid", c.pidFile.empty() ? c.folder + "/skyvane.pid" : c.pidFile);
    set("client", "json_dir", c.folder + "/");
    set("client", "dump_closed", "true");
    set("client", "kxln_port", p());
    set("client", "kxln_closed", "true");
    set("client", "lat", num(c.lat));
    set("client", "lon", num(c.lon));
    set("server", "a_host", "127.0.0.1");
    set("server", "a_port", c.serverPort ? std::to_string(c.serverPort) : p());
    set("network", "external_host", "127.0.0.1");
    set("network", "external_port", c.sourcePort ? std::to_string(c.sourcePort) : p());
    set("network", "mode", "beast");
    // Each key gets a port of its own, as p() calls freePort() every time.
    for (const char* k : {"beast_input_port", "intern_port", "beast_output_port", "raw_output_port", "sbs_output_port"})
        set("network", k, p());
    set("asterix", "enabled", "0");
    set("asterix", "host", "127.0.0.1");
    set("asterix", "port", p());
    set("mlat", "autostart_mlat", "0");
    set("mlat", "server", "127.0.0.1:" + p());
    set("dump978", "dump978_enabled", "0");
    set("dump978", "autostart_dump978", "0");
    set("dump978", "dump978_port", p());
    set("acars", "autostart_acars", "0");
    set("acars", "server", "127.0.0.1:" + p());
    set("rtl_power", "rfsurvey_url", "https://127.0.0.1:" + p() + "/upload_rtlpower.php");
    set("rtl_power", "rfsurvey_file", c.folder + "/survey.csv");
    set("web", "port", c.webPort ? std::to_string(c.webPort) : p());
}

// Starts from the full configuration and takes away, so a setting added to the constructor also
// appears here unless it is erased below.
StationIni StationIni::localPortsOnly(const std::string& folder, const std::string& jsonDir, int debugLevel) {
    StationConfig c;
    c.folder = folder;
    StationIni ini(c);
    ini.erase("client", {"network_mode", "lat", "lon"})
        .erase("network", {"external_host", "external_port", "mode"})
        .erase("mlat", {"server"})
        .erase("dump978", {"dump978_enabled", "autostart_dump978"})
        .eraseSections({"acars", "rtl_power", "web"});
    // key is written as an empty value, whereas the constructor leaves it out when empty. jsonDir
    // is used as given, with no slash added.
    return ini.set("client", "key", "").set("client", "json_dir", jsonDir).set("client", "debug_level", debugLevel);
}

// Adds a missing section at the end. The reference holds only until sections_ changes, as growth
// may move its elements.
StationIni::Section& StationIni::section(const std::string& name) {
    for (auto& [n, keys] : sections_)
        if (n == name) return keys;
    sections_.emplace_back(name, Section{});
    return sections_.back().second;
}

// Unlike section(), never adds anything, so get() leaves the configuration as it is.
const StationIni::Section* StationIni::find(const std::string& name) const {
    for (const auto& [n, keys] : sections_)
        if (n == name) return &keys;
    return nullptr;
}

StationIni& StationIni::set(const std::string& sectionName, const std::string& key, const std::string& value) {
    Section& keys = section(sectionName);
    for (auto& [k, v] : keys)
        if (k == key) {
            // A replaced value keeps its place in the text; a new key goes to the end of its
            // section.
            v = value;
            return *this;
        }
    keys.emplace_back(key, value);
    return *this;
}

StationIni& StationIni::set(const std::string& sectionName, const std::string& key, int value) {
    return set(sectionName, key, std::to_string(value));
}

StationIni& StationIni::erase(const std::string& sectionName, const std::vector<std::string>& keys) {
    Section& s = section(sectionName);
    for (const std::string& key : keys)
        std::erase_if(s, [&](const auto& kv) { return kv.first == key; });
    return *this;
}

StationIni& StationIni::eraseSections(const std::vector<std::string>& names) {
    for (const std::string& name : names)
        std::erase_if(sections_, [&](const auto& s) { return s.first == name; });
    return *this;
}

StationIni& StationIni::merge(const std::string& text, const std::string& sectionName) {
    std::string current = sectionName;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        if (line.front() == '[' && line.back() == ']') {
            current = line.substr(1, line.size() - 2);
            // Creates the section even if no key follows, so a bare header also shows up in
            // text().
            section(current);
            continue;
        }
        const size_t eq = line.find('=');
        // Splits at the first '=': "a=b=c" sets a to "b=c", and spaces are kept. Lines before a
        // bad one have already been applied when this throws.
        if (eq == std::string::npos || current.empty())
            throw std::runtime_error("StationIni::merge: not a setting: " + line);
        set(current, line.substr(0, eq), line.substr(eq + 1));
    }
    return *this;
}

// A key set to an empty value gives an empty string, an absent one nullopt.
std::optional<std::string> StationIni::get(const std::string& sectionName, const std::string& key) const {
    if (const Section* s = find(sectionName))
        for (const auto& [k, v] : *s)
            if (k == key) return v;
    return std::nullopt;
}

int StationIni::port(const std::string& sectionName, const std::string& key) const {
    // An absent key gives 0; a value that does not start with a number makes std::stoi throw.
    return std::stoi(get(sectionName, key).value_or("0"));
}

std::string StationIni::text() const {
    // The comment is put in as it is, so it must bring its own line end, or the first header would
    // join its last line.
    std::string t = comment_;
    for (const auto& [name, keys] : sections_) {
        t += "[" + name + "]\n";
        for (const auto& [k, v] : keys) t += k + "=" + v + "\n";
    }
    return t;
}

}  // namespace testsupport
