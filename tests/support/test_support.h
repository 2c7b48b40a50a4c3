// Helpers shared by the tests: temporary folders, the reference data, free loopback
// ports, and child processes that the test itself starts, watches and stops.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

// A fresh folder under /tmp, removed with everything in it when the object dies.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Path of a file in the shared reference data, e.g. dataPath("modes/sample_data_adsb.csv").
std::string dataPath(const std::string& relative);
// True when that file exists; tests that need it call GTEST_SKIP() otherwise.
bool dataAvailable(const std::string& relative);
// Path of one of the project's programs in the build tree (build/bin/NAME).
std::string binPath(const std::string& name);

// True when this is an ARM build running on an x86 machine through user-mode emulation
// (qemu via binfmt_misc). A few kernel interfaces are translated incompletely there:
// tests that need one skip with the reason, and run on a real board.
bool underEmulation();
#define SKYVANE_SKIP_UNDER_EMULATION(why)                                       \
    do {                                                                        \
        if (testsupport::underEmulation()) GTEST_SKIP() << "under user-mode emulation: " << (why); \
    } while (0)

std::string readFile(const std::string& path);
std::optional<std::string> tryReadFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
bool fileExists(const std::string& path);
std::vector<std::string> readLines(const std::string& path);

// A TCP port on 127.0.0.1 that was free a moment ago, below the ephemeral range so that
// no other test's outgoing connection takes it before the service under test binds it.
int freePort();
// A blocking TCP connection to 127.0.0.1:port, or -1. Retries until timeout.
int connectLoopback(int port, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
// A TCP listener on 127.0.0.1:port (a source or server the daemon connects to), or -1.
int listenLoopback(int port);
// Whether fd becomes readable (a listener: a connection waits) within the timeout.
bool readableWithin(int fd, std::chrono::milliseconds timeout);

// Everything readable on fd: waits up to firstWait for the first bytes, then reads on
// until nothing more comes for `quiet` (or the peer closes). maxTotal > 0 bounds the
// whole read.
std::string readAvailable(int fd, std::chrono::milliseconds firstWait = std::chrono::milliseconds(300),
                          std::chrono::milliseconds quiet = std::chrono::milliseconds(50),
                          std::chrono::milliseconds maxTotal = std::chrono::milliseconds(0));
// Everything until the peer closes, or until nothing arrives for `quiet`.
std::string readUntilClosed(int fd, std::chrono::milliseconds quiet);

// A client of one of the daemon's TCP services (raw, Beast, BaseStation, KXLN) that
// collects everything it receives on its own thread until it is destroyed or the peer
// closes.
class SocketReader {
public:
    explicit SocketReader(int port, std::chrono::milliseconds connectTimeout = std::chrono::milliseconds(3000));
    ~SocketReader();
    SocketReader(const SocketReader&) = delete;
    SocketReader& operator=(const SocketReader&) = delete;
    bool ok() const;
    void send(const std::string& bytes);  // to the service, as a client would
    std::string data();                   // everything received so far
    bool peerClosed();                    // the service closed the connection

private:
    struct State;
    std::unique_ptr<State> s_;
};

// A complete daemon configuration that keeps everything on this machine: every host is
// 127.0.0.1, every port not given is a fresh freePort(), every file is in folder.
struct StationConfig {
    std::string folder;           // state files and the survey file go here
    std::string pidFile;          // empty: folder/skyvane.pid
    int serverPort = 0;           // aggregator port; 0: a free one
    int sourcePort = 0;           // external Beast source port; 0: a free one
    int webPort = 0;              // station page port; 0: a free one
    std::string key;              // sharing key; empty: none written
    std::optional<int> debugLevel;  // written to the file when set
    double lat = 52.5, lon = 13.4;
    std::string comment;          // leading text, e.g. "# test station\n"
};
std::string stationConfigText(const StationConfig& c);

// The same configuration as sections of keys a test changes one by one before it writes
// the text: set replaces a key or adds it (and its section) at the end, erase drops it.
class StationIni {
public:
    explicit StationIni(const StationConfig& c);
    StationIni& set(const std::string& section, const std::string& key, const std::string& value);
    StationIni& set(const std::string& section, const std::string& key, int value);
    StationIni& erase(const std::string& section, const std::vector<std::string>& keys);
    StationIni& eraseSections(const std::vector<std::string>& sections);
    // Applies configuration text: "[section]" lines and "key=value" lines; lines before
    // the first section header go to `section`. Empty lines and comments are skipped.
    StationIni& merge(const std::string& text, const std::string& section = "");
    std::optional<std::string> get(const std::string& section, const std::string& key) const;
    int port(const std::string& section, const std::string& key) const;  // get() as a number
    std::string text() const;

    // The narrower station some daemon tests run: no network source, position or
    // companion settings of its own, only the local ports, the aggregator and the state
    // folder (json_dir) - what a test adds on top decides the rest.
    static StationIni localPortsOnly(const std::string& folder, const std::string& jsonDir, int debugLevel);

private:
    using Section = std::vector<std::pair<std::string, std::string>>;
    std::vector<std::pair<std::string, Section>> sections_;
    std::string comment_;
    Section& section(const std::string& name);
    const Section* find(const std::string& name) const;
};

// Polls pred every 10 ms until it holds or the timeout passes; returns its last value.
bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// A child process started by the test. Standard output and error go to files so a
// test can read them at any time. The destructor kills (SIGKILL) and reaps the child
// if it still runs: a test never leaves a process behind, and never touches one it
// did not start.
// The env value of JOURNAL_STREAM that the child gets as its own standard error's
// "device:inode", as under systemd when standard error is the journal.
inline constexpr const char* kJournalStreamIsStderr = "<stderr>";

class Process {
public:
    Process(std::vector<std::string> argv, std::map<std::string, std::string> env = {},
            const std::string& cwd = "");
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    void signal(int sig);
    // Waits for the exit; returns the exit status (128+signal when killed), or
    // nullopt on time-out.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    std::string out() const;  // everything written to standard output so far
    std::string err() const;  // everything written to standard error so far
    // Writes to the child's standard input (opened as a pipe) and optionally closes it.
    void writeStdin(const std::string& data);
    void closeStdin();

private:
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    std::optional<int> status_;
    TempDir dir_;
};

struct RunResult {
    int status = -1;  // exit status, 128+signal when killed, -1 on time-out
    std::string out;
    std::string err;
};
// Runs a program to completion (killed after timeout) and returns what it printed.
RunResult run(std::vector<std::string> argv, std::chrono::milliseconds timeout = std::chrono::seconds(20),
              const std::string& stdinData = "", std::map<std::string, std::string> env = {});

}  // namespace testsupport
