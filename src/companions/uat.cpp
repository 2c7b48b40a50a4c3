#include "companions/uat.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <jansson.h>
#include <limits>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "config/config.h"
#include "log/log.h"
#include "state/json_state.h"
#include "util/net_util.h"
#include "util/stop.h"
#include "util/sys.h"

namespace {

// The module's state: the settings read at load time, the process record and the
// intake counters. The process record is reached from the main thread, the command
// thread and the status reporter, so it sits under a lock that is never held across
// a sleep.
struct UatState {
    std::mutex mu;
    UatSettings settings;
    CompanionProcess proc;
};

// Built on first use, which C++ makes thread-safe, so there is no initialization order to respect.
UatState& st() {
    static UatState s;
    return s;
}

struct Counters {
    // Independent totals updated with relaxed atomics: they order nothing between threads and must
    // not be used to signal that an item is ready.
    std::atomic<uint64_t> lines{0}, queued{0}, invalid{0}, empty{0}, overlong{0};
};
Counters& counters() {
    static Counters c;
    return c;
}

// Set once before the reader thread starts, read by it alone afterwards.
UatReportSink& reportSink() {
    static UatReportSink sink;
    return sink;
}

// Running check on a locked record. Our own child is reaped first: an exited child
// that nobody waited for is a zombie, and a zombie still answers signal 0.
int checkLocked(CompanionProcess& p) {
    // Zero and negative numbers must stop here, because waitpid and kill would take them as
    // process groups rather than one process.
    if (p.pid <= 0) return 0;
    int status = 0;
    // WNOHANG returns 0 while the child runs and -1 when the process is not our child; both cases
    // go on to the signal 0 test below.
    pid_t r = ::waitpid(p.pid, &status, WNOHANG);
    if (r == p.pid) {
        p.pid = 0;
        return 0;
    }
    if (::kill(p.pid, 0) == 0) return 1;
    // Clearing the number keeps a later stop from signalling an unrelated process that was given
    // the same pid.
    p.pid = 0;
    return 0;
}

}  // namespace

// ---- Settings ------------------------------------------------------------------------

int uat_loadUatConfigFrom(const std::string& path, const char* defaultProgram) {
    static const char* tag = "uat_loadUatConfig";
    UatSettings s;
    s.cmd = ini_getString(path, "dump978", "dump978_cmd", std::nullopt);
    // An empty dump978_cmd counts as missing, so the default program is tried for it too.
    if (s.cmd && s.cmd->empty()) s.cmd.reset();
    // Stays 1 when a command is configured or the default program exists, and drops to 0 when
    // there is neither. It is just the fallback: a dump978_enabled value in the file takes
    // precedence.
    int enabledDefault = 1;
    if (!s.cmd) {
        log_debug(tag, 3, "No 978 cmd defined! Let's try default....\n");
        if (defaultProgram && sys_fileExists(defaultProgram)) {
            s.cmd = defaultProgram;
        } else {
            log_debug(tag, 3, "No 978 binary found\n");
            enabledDefault = 0;
        }
    }
    s.enabled = ini_getInt(path, "dump978", "dump978_enabled", enabledDefault);
    s.autostart = ini_getInt(path, "dump978", "autostart_dump978", 0);
    // The settings are completed in a local and stored in one step, so another thread sees the old
    // set or the new one, not a mixture.
    uat_setSettings(s);
    return s.autostart;
}

int uat_loadUatConfig() { return uat_loadUatConfigFrom(feeder_config().config_file); }

UatSettings uat_settings() {
    // Returns a copy made under the lock; the caller can use it for as long as it likes while a
    // reload replaces the original.
    std::lock_guard<std::mutex> lk(st().mu);
    return st().settings;
}

void uat_setSettings(const UatSettings& s) {
    std::lock_guard<std::mutex> lk(st().mu);
    st().settings = s;
}

int uat_enabled() { return uat_settings().enabled; }
int uat_autostart() { return uat_settings().autostart; }

void uat_registerHooks() {
    config_setSectionLoader(ConfigSection::Dump978,
                            [](FeederConfig& cfg) { uat_loadUatConfigFrom(cfg.config_file); });
    // The status provider does more than read: the running check also reaps an ended decoder and
    // clears its record.
    json_addStatusProvider([](JsonStatusInputs& in) { in.dump978_running = uat_check978Running(); });
}

// ---- The UAT decoder process ---------------------------------------------------------

std::vector<std::string> uat_buildCommand(const std::string& cmd, const std::string& soapyParams, int port) {
    // For example "/opt/uat -v" with radio arguments "--gain 40" and port 28380 gives /opt/uat,
    // -v, --gain, 40, --json-port, 28380. The port comes last, after anything the user configured.
    std::vector<std::string> a = run_splitWords(cmd);
    for (auto& w : run_splitWords(soapyParams)) a.push_back(std::move(w));
    a.push_back("--json-port");
    a.push_back(std::to_string(port));
    return a;
}

int uat_check978Running() {
    // The lock covers the whole check, since checkLocked may change the record as well as read it.
    std::lock_guard<std::mutex> lk(st().mu);
    return checkLocked(st().proc);
}

pid_t uat_pid() {
    std::lock_guard<std::mutex> lk(st().mu);
    return st().proc.pid;
}

void uat_forgetProcess() {
    std::lock_guard<std::mutex> lk(st().mu);
    // Only the number is dropped; no signal is sent and nothing is reaped here.
    st().proc.pid = 0;
}

void uat_start978() {
    static const char* tag = "uat_start978";
    if (uat_check978Running()) {
        log_debug(tag, 1, "Looks like dump978 is already running.\n");
        return;
    }
    // Works on a copy of the command, so a configuration reload during the start cannot change it
    // halfway.
    const std::optional<std::string> cmd = uat_settings().cmd;
    if (!cmd || cmd->empty()) {
        log_debug(tag, 1, "dump978 command line not defined.\n");
        return;
    }
    std::string soapy;
    int port;
    {
        // The radio arguments and port are copied together under the configuration lock, which is
        // released before the program is spawned and the long wait begins.
        std::lock_guard<std::mutex> lk(feeder_config_mutex());
        const FeederConfig& cfg = feeder_config();
        soapy = cfg.dump978_soapy_params.value_or("");
        port = cfg.dump978_port;
    }
    const std::vector<std::string> argv = uat_buildCommand(*cmd, soapy, port);
    log_debug(tag, 1, "Starting dump978 with this command: '%s'\n", companion_joinWords(argv).c_str());
    pid_t pid = companion_runSpawner(argv);
    {
        std::lock_guard<std::mutex> lk(st().mu);
        // A failed spawn is stored as 0, the value that means no process, so a negative result
        // never reaches waitpid or kill.
        st().proc.pid = pid > 0 ? pid : 0;
    }
    companion_sleep(3);
    // A program that quits at once, for instance over a bad argument, has a valid pid but is gone
    // after the pause. The check reaps it and the start is reported as failed.
    if (pid > 0 && uat_check978Running()) {
        log_debug(tag, 1, "Ok, dump978 started! Pid is: %i\n", static_cast<int>(pid));
    } else {
        uat_forgetProcess();
        log_debug(tag, 1, "Error starting dump978\n");
    }
}

void uat_stop978() {
    static const char* tag = "uat_stop978";
    pid_t pid = 0;
    {
        std::lock_guard<std::mutex> lk(st().mu);
        // The check and the copy happen under one lock, so the number taken belongs to a process
        // that was just seen alive. The signal itself is sent after the lock is released.
        if (checkLocked(st().proc)) pid = st().proc.pid;
    }
    if (pid > 0) {
        if (::kill(pid, SIGTERM) != 0) {
            log_debug(tag, 1, "Error stopping dump978.\n");
            return;
        }
        log_debug(tag, 1, "Succesfully stopped dump978!\n");
        // The pid stays recorded after SIGTERM. A later running check reaps the child and clears
        // it, so a decoder that is slow to exit is still reported as running until then.
        companion_sleep(2);
        companion_notifyStateChanged();
        return;
    }
    log_debug(tag, 1, "dump978 is not running.\n");
}

void uat_restart978() {
    if (uat_check978Running()) {
        uat_stop978();
        // Together with the 2 seconds in uat_stop978 this leaves about 5 seconds for the old
        // process to exit. It matters because uat_start978 starts nothing while the recorded
        // process still answers.
        companion_sleep(3);
    }
    uat_start978();
}

// ---- The report stream ---------------------------------------------------------------

size_t UatLineSplitter::feed(const char* data, size_t n, const std::function<void(std::string_view)>& onLine) {
    size_t dropped = 0;
    const char* p = data;
    const char* end = data + n;
    while (p < end) {
        const char* nl = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
        const char* stop = nl ? nl : end;
        const size_t len = static_cast<size_t>(stop - p);
        if (discarding_) {
            // Still inside an over-long line: skip up to its end.
        } else if (partial_.size() + len > maxLine_ + 1) {
            // Too long (one byte spare for a "\r" before the line end): drop what is
            // held and everything up to the next line end.
            partial_.clear();
            // clear() alone would keep the large buffer allocated; this asks for the memory back.
            partial_.shrink_to_fit();
            // Counted when the limit is crossed, not at the line's end, so a line spread over
            // several chunks counts once.
            ++dropped;
            ++droppedTotal_;
            discarding_ = true;
        } else if (nl) {
            std::string_view line;
            // A line lying wholly inside this chunk is viewed in place without copying; one begun
            // earlier is first completed in partial_.
            if (partial_.empty()) {
                line = std::string_view(p, len);
            } else {
                partial_.append(p, len);
                line = partial_;
            }
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            // Reached by a line of exactly maxLine_ + 1 bytes that had no "\r" to remove. With a
            // limit of 10, ten characters plus "\r" pass, while eleven characters are dropped
            // here.
            if (line.size() > maxLine_) {
                ++dropped;
                ++droppedTotal_;
            } else if (!line.empty()) {
                onLine(line);
            }
            // Must follow the callback, because line may still point into partial_.
            partial_.clear();
        } else {
            partial_.append(p, len);
        }
        // The chunk is used up without a line end, so discarding_ keeps its value and the next
        // call goes on in the same state.
        if (!nl) break;
        discarding_ = false;
        p = nl + 1;
    }
    return dropped;
}

void UatLineSplitter::reset() {
    // Used between connections. droppedTotal_ is left alone, so it goes on counting across
    // reconnects.
    partial_.clear();
    partial_.shrink_to_fit();
    discarding_ = false;
}

namespace {

// A JSON integer of the report divided by 10 (truncated toward zero), when the result
// fits the wire field.
bool tenths(json_t* v, int32_t& out) {
    // A missing key arrives as a null pointer, which Jansson's type tests answer with false, so
    // absent fields need no test of their own.
    if (!json_is_integer(v)) return false;
    // Integer division cuts toward zero: 1234 gives 123 and -7 gives 0.
    const json_int_t q = json_integer_value(v) / 10;
    if (q < std::numeric_limits<int32_t>::min() || q > std::numeric_limits<int32_t>::max()) return false;
    out = static_cast<int32_t>(q);
    return true;
}

// The same for JSON reals: 275.9 becomes 27. The value in out is left alone on failure, so callers
// read it only after true.
bool tenthsOfReal(json_t* v, int32_t& out) {
    if (!json_is_real(v)) return false;
    const double q = std::trunc(json_real_value(v) / 10.0);
    // The range is tested while the value is still a double, since converting one that does not
    // fit int32_t is undefined behaviour.
    if (!std::isfinite(q) || q < std::numeric_limits<int32_t>::min() || q > std::numeric_limits<int32_t>::max())
        return false;
    out = static_cast<int32_t>(q);
    return true;
}

// The address text as hexadecimal digits only, within the 24-bit address and the
// non-ICAO flag bit. Anything else would be uploaded as some other aircraft.
bool hexAddress(json_t* v, int32_t& out) {
    if (!json_is_string(v)) return false;
    const char* s = json_string_value(v);
    const size_t n = json_string_length(v);
    // Seven hexadecimal digits are at most 28 bits, so the sum below cannot overflow 32 bits.
    if (n == 0 || n > 7) return false;
    uint32_t a = 0;
    for (size_t i = 0; i < n; ++i) {
        const char c = s[i];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        a = a * 16 + static_cast<uint32_t>(d);
    }
    // Keeps 25 bits: "1ABCDEF" is accepted as a 24-bit address with the flag bit set, while
    // "2000000" is refused.
    if (a > 0x1FFFFFFu) return false;
    out = static_cast<int32_t>(a);
    return true;
}

// Owns the parsed tree and releases it on every return path. Values from json_object_get are
// borrowed from it and must not outlive it or be released separately.
struct JsonDoc {
    json_t* p;
    ~JsonDoc() {
        if (p) json_decref(p);
    }
};

}  // namespace

// On -1 the item is left untouched. On 0 it has been reset and may hold some fields, but it is not
// meant for the queue.
int uat_parseReport(std::string_view text, uint64_t nowMs, FlightItem& it) {
    json_error_t err;
    // The length is passed along, so the view needs no terminating zero. With flags 0 Jansson
    // accepts just an object or array at the top level: a bare 5 gives -1, while [] parses and
    // gives 0 below.
    JsonDoc doc{json_loadb(text.data(), text.size(), 0, &err)};
    if (!doc.p) return -1;
    // Starts from a blank item, so a caller that reuses one carries no fields over from the
    // previous report.
    it = FlightItem{};
    it.kind = 5;
    it.timestamp = nowMs;
    it.has_is_978 = true;
    it.is_978 = true;
    if (!json_is_object(doc.p)) return 0;

    int32_t v = 0;
    if (hexAddress(json_object_get(doc.p, "address"), v)) {
        it.has_addr = true;
        it.addr = v;
    }
    json_t* pos = json_object_get(doc.p, "position");
    if (json_is_object(pos)) {
        json_t* lat = json_object_get(pos, "lat");
        json_t* lon = json_object_get(pos, "lon");
        // Latitude and longitude are taken as a pair or not at all; if either is missing, not a
        // real or out of range, the report goes on without a position.
        if (json_is_real(lat) && json_is_real(lon)) {
            const double la = json_real_value(lat), lo = json_real_value(lon);
            if (la >= -90 && la <= 90 && lo >= -180 && lo <= 180) {
                it.has_position = true;
                it.latitude = la;
                it.longitude = lo;
            }
        }
    }
    if (tenths(json_object_get(doc.p, "ground_speed"), v)) {
        it.has_gnd_speed = true;
        it.gnd_speed = v;
    }
    if (tenthsOfReal(json_object_get(doc.p, "true_track"), v)) {
        it.has_heading = true;
        it.heading = v;
    }
    // The barometric rate, when given, is the one kept.
    if (tenths(json_object_get(doc.p, "vertical_velocity_barometric"), v) ||
        tenths(json_object_get(doc.p, "vertical_velocity_geometric"), v)) {
        // With a barometric value of 640 and a geometric one of 700 the result is 64. The
        // geometric value is tried when the barometric one is absent or unusable.
        it.has_vert_rate = true;
        it.vert_rate = v;
    }
    // Without its address a report cannot be told apart from any other aircraft's.
    if (!it.has_addr) return 0;
    return 1;
}

void uat_setReportSink(UatReportSink sink) { reportSink() = std::move(sink); }

int uat_store978data(const std::string& text) {
    counters().lines.fetch_add(1, std::memory_order_relaxed);
    FlightItem item;
    const int rc = uat_parseReport(text, time_nowMs(), item);
    if (rc < 0) {
        counters().invalid.fetch_add(1, std::memory_order_relaxed);
        log_debug("uat_store978data", 1, "Invalod JSON packet.\n");
        return -1;
    }
    if (rc == 0) {
        counters().empty.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    log_debug("uat_store978data", 4, "Sending UAT packet...\n");
    if (const UatReportSink& sink = reportSink()) {
        sink(std::move(item));
        counters().queued.fetch_add(1, std::memory_order_relaxed);
    }
    return 1;
}

UatCounters uat_counters() {
    Counters& c = counters();
    UatCounters out;
    // The counters are loaded one after another, so while the reader runs the totals may differ by
    // a line in progress.
    out.lines = c.lines.load(std::memory_order_relaxed);
    out.queued = c.queued.load(std::memory_order_relaxed);
    out.invalid = c.invalid.load(std::memory_order_relaxed);
    out.empty = c.empty.load(std::memory_order_relaxed);
    out.overlong = c.overlong.load(std::memory_order_relaxed);
    return out;
}

// ---- The reader ----------------------------------------------------------------------

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

bool stopNow(const UatReaderOptions& o) { return o.stop ? o.stop() : stop_requested(); }

// Sleeps up to d, waking within 50 ms of the stop test turning true; false then.
bool pauseFor(const UatReaderOptions& o, milliseconds d) {
    // The steady clock keeps the pause at its length when the system time is set. The last sleep
    // is cut to the time left, so a 120 ms pause takes slices of about 50, 50 and 20 ms.
    const auto deadline = steady_clock::now() + d;
    while (!stopNow(o)) {
        const auto now = steady_clock::now();
        if (now >= deadline) return true;
        std::this_thread::sleep_for(std::min<steady_clock::duration>(deadline - now, milliseconds(50)));
    }
    return false;
}

struct Socket {
    int fd = -1;
    Socket() = default;
    // Copying is forbidden because two owners would close the same descriptor, possibly after the
    // number had been reused.
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { close(); }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

bool openSocket(Socket& s) {
    s.close();
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s.fd < 0) return false;
    int one = 1;
    if (setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        log_consoleOut(LogPriority::Err, "Error setting options %d\n", errno);
    if (setsockopt(s.fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0)
        log_consoleOut(LogPriority::Err, "Error setting options %d\n", errno);
    return true;
}

// One bounded connect attempt to 127.0.0.1:port. 1 connected, 0 failed, -1 stopped.
int connectOnce(Socket& s, int port, const UatReaderOptions& o) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return 1;
    // A non-blocking connect normally reports EINPROGRESS and finishes in the background. Other
    // errors, such as a refused connection, end the attempt at once.
    if (errno != EINPROGRESS && errno != EINTR) return 0;
    const auto deadline = steady_clock::now() + milliseconds(2000);
    while (steady_clock::now() < deadline) {
        if (stopNow(o)) return -1;
        // Waits in slices of 100 ms, so a stop request is noticed well before the 2 second limit.
        pollfd p{s.fd, POLLOUT, 0};
        const int r = ::poll(&p, 1, 100);
        if (r < 0 && errno != EINTR) return 0;
        if (r > 0) {
            // A socket also becomes writable when its connect fails, so SO_ERROR has to be asked
            // which of the two happened.
            int e = 0;
            socklen_t len = sizeof e;
            if (getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &e, &len) != 0 || e != 0) return 0;
            return 1;
        }
    }
    return 0;
}

void logOverlong(size_t maxLine) {
    // Counted always, logged at most once a minute.
    static std::mutex mu;
    static steady_clock::time_point last{};
    static uint64_t unlogged = 0;
    std::lock_guard<std::mutex> lk(mu);
    ++unlogged;
    const auto now = steady_clock::now();
    // A default value in last means nothing was logged yet, so the first drop is reported at once.
    // With drops at 0, 10, 20 and 70 seconds, the first message says 1 and the one at 70 seconds
    // says 3.
    if (last != steady_clock::time_point{} && now - last < std::chrono::minutes(1)) return;
    last = now;
    log_debug("uat_velmor_ext978", 1, "Dropped %llu dump978 line(s) longer than %zu bytes.\n",
              static_cast<unsigned long long>(unlogged), maxLine);
    unlogged = 0;
}

}  // namespace

void uat_readerLoop(const UatReaderOptions& opt) {
    static const char* tag = "uat_velmor_ext978";
    UatLineSplitter splitter(opt.maxLine);
    Socket s;
    char buf[4096];
    while (!stopNow(opt)) {
        // Connect, retrying until it works or the stop flag is set. A failed connect
        // leaves the socket unusable, so every attempt gets a fresh one.
        bool connected = false;
        bool first = true;
        while (!stopNow(opt)) {
            if (!openSocket(s)) {
                if (!pauseFor(opt, opt.retry)) return;
                continue;
            }
            if (first && !pauseFor(opt, opt.settle)) return;
            first = false;
            const int r = connectOnce(s, opt.port, opt);
            if (r < 0) return;
            if (r > 0) {
                connected = true;
                break;
            }
            s.close();
            log_consoleOut(LogPriority::Warning, "Can't connect to 978 source (127.0.0.1:%d). Waiting 5 second...\n",
                           opt.port);
            if (!pauseFor(opt, opt.retry)) return;
        }
        if (!connected) return;
        log_debug(tag, 1, "dump978 connected!\n");
        splitter.reset();

        while (!stopNow(opt)) {
            pollfd p{s.fd, POLLIN, 0};
            const int pr = ::poll(&p, 1, static_cast<int>(opt.poll.count()));
            if (pr == 0 || (pr < 0 && errno == EINTR)) continue;
            const ssize_t n = ::recv(s.fd, buf, sizeof buf - 1, 0);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            if (n <= 0) {
                // Closed by the peer (or reset): a partial report is lost with it.
                s.close();
                splitter.reset();
                log_debug(tag, 4, "Disconnected from dump978\n");
                if (!pauseFor(opt, opt.retry)) return;
                break;
            }
            buf[n] = '\0';
            log_debug(tag, 4, "Received data from dump978: %s\n", buf);
            const size_t dropped = splitter.feed(buf, static_cast<size_t>(n), [](std::string_view line) {
                uat_store978data(std::string(line));
            });
            for (size_t i = 0; i < dropped; ++i) {
                counters().overlong.fetch_add(1, std::memory_order_relaxed);
                logOverlong(opt.maxLine);
            }
        }
    }
}

void uat_velmor_ext978() {
    UatReaderOptions opt;
    // Read once on entry: a changed dump978_port reaches the reader when the thread is next
    // started.
    opt.port = feeder_config().dump978_port;
    uat_readerLoop(opt);
}
