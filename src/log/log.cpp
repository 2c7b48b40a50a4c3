/*
 * Turns printf-style calls into stamped lines on the console and, when a path is set, in the log
 * file. A call is formatted into a local buffer, then either kept in the calling thread's record
 * text while a deferral is open, or stamped and written at once. Kept records later pass through
 * the same two writers, so the filter and file path in force at the flush apply to them. The
 * levels are atomics, while the filter and path are copied under a mutex.
 */
#include "log/log.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace logstate {
std::atomic<int> debug_level{0};
std::atomic<int> disabled{0};
std::atomic<int> threshold{0};
}  // namespace logstate

namespace {

// The filter and file path are written at start-up only; a mutex keeps a late
// change (tests) from tearing a string that another thread is reading.
std::mutex g_textMutex;
std::string g_filter;
std::string g_logFile;

struct Stamps {
    char plain[128];
    char coloured[128];
};

void makeStamps(Stamps& s) {
    time_t now = time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    strftime(s.plain, sizeof s.plain, "[%F %T]", &tmv);
    strftime(s.coloured, sizeof s.coloured, "\033[35m[\033[33m%F %T\033[35m]\033[0m", &tmv);
}

// Opening by name per line lets output follow a renamed file. A failed open is reported with
// printf, since log_info would come back here and recurse.
void appendToFile(const std::string& path, const char* line) {
    FILE* f = fopen(path.c_str(), "a");
    if (!f) {
        printf("Can't create log file %s\n", path.c_str());
        return;
    }
    fputs(line, f);
    fclose(f);
}

std::atomic<LogWriteHook> g_writeHook{nullptr};

// Loads the hook once, so the pointer tested is the pointer called even if another thread clears
// it.
void callWriteHook() {
    if (LogWriteHook h = g_writeHook.load(std::memory_order_relaxed)) h();
}

void makeStampsAt(Stamps& s, time_t when) {
    struct tm tmv;
    localtime_r(&when, &tmv);
    strftime(s.plain, sizeof s.plain, "[%F %T]", &tmv);
    strftime(s.coloured, sizeof s.coloured, "\033[35m[\033[33m%F %T\033[35m]\033[0m", &tmv);
}

void writeInfo(const Stamps& st, const char* msg);
void writeDebug(const Stamps& st, const char* tag, const char* msg);

// Lines kept by this thread's LogDeferral: one record per line in one text (kind,
// time, tag and message, each text ended by a NUL), so keeping a line costs no
// allocation of its own.
struct Deferred {
    int depth = 0;
    std::string records;
    size_t dropped = 0;
};
thread_local Deferred t_deferred;

// True means the caller must not write the line, whether it was stored or only counted as dropped;
// false means no deferral is open. With an 8-byte time_t, an info line "abc\n" needs 1 + 8 + 1 + 5
// = 15 bytes.
bool keepDeferred(char kind, const char* tag, const char* msg) {
    Deferred& d = t_deferred;
    if (d.depth == 0) return false;
    size_t need = 1 + sizeof(time_t) + strlen(tag) + 1 + strlen(msg) + 1;
    if (d.records.size() + need > LogDeferral::kMaxBytes) {
        d.dropped++;
        return true;
    }
    time_t now = time(nullptr);
    d.records.push_back(kind);
    d.records.append(reinterpret_cast<const char*>(&now), sizeof now);
    d.records.append(tag);
    d.records.push_back('\0');
    d.records.append(msg);
    d.records.push_back('\0');
    return true;
}

void writeDeferred() {
    Deferred& d = t_deferred;
    std::string records;
    // The swap leaves the thread an empty text and frees the old one on return.
    records.swap(d.records);
    size_t dropped = d.dropped;
    d.dropped = 0;
    Stamps st;
    time_t stamped = -1;
    size_t p = 0;
    while (p < records.size()) {
        char kind = records[p++];
        time_t when;
        // The time sits at an arbitrary offset in the text, so it is copied out rather than read
        // through a cast pointer.
        memcpy(&when, records.data() + p, sizeof when);
        p += sizeof when;
        const char* tag = records.c_str() + p;
        p += strlen(tag) + 1;
        const char* msg = records.c_str() + p;
        p += strlen(msg) + 1;
        // Stamps resolve to seconds, so kept times 100, 100, 101 are formatted only twice.
        if (when != stamped) {
            makeStampsAt(st, when);
            stamped = when;
        }
        if (kind == 'i')
            writeInfo(st, msg);
        else
            writeDebug(st, tag, msg);
    }
    if (dropped) {
        makeStamps(st);
        char msg[128];
        snprintf(msg, sizeof msg, "%zu log lines dropped while output was held back.\n", dropped);
        writeInfo(st, msg);
    }
}

}  // namespace

LogDeferral::LogDeferral() { t_deferred.depth++; }

LogDeferral::~LogDeferral() { flush(); }

void LogDeferral::flush() {
    if (!active_) return;
    // Cleared first so the destructor after an explicit flush does not lower the depth twice. The
    // depth is per thread, so flush on the constructing thread.
    active_ = false;
    // Nested deferrals write only when the outermost one ends.
    if (--t_deferred.depth == 0) writeDeferred();
}

void log_setWriteHookForTests(LogWriteHook hook) { g_writeHook.store(hook); }

// Text beyond 1023 characters is cut.
void log_info(const char* format, ...) {
    if (logstate::disabled.load(std::memory_order_relaxed) == 1) return;
    char msg[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(msg, sizeof msg, format, ap);
    va_end(ap);
    if (keepDeferred('i', "", msg)) return;
    Stamps st;
    makeStamps(st);
    writeInfo(st, msg);
}

void log_debugPrint(const char* tag, int level, const char* format, ...) {
    if (logstate::disabled.load(std::memory_order_relaxed) == 1 ||
        logstate::debug_level.load(std::memory_order_relaxed) < level)
        return;
    char msg[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(msg, sizeof msg, format, ap);
    va_end(ap);
    if (keepDeferred('d', tag, msg)) return;
    Stamps st;
    makeStamps(st);
    writeDebug(st, tag, msg);
}

namespace {

void writeInfo(const Stamps& st, const char* msg) {
    callWriteHook();
    fprintf(stderr, "%s  %s", st.coloured, msg);

    std::string file;
    {
        // Only the copy is made under the lock, so slow file output does not block the setters.
        std::lock_guard<std::mutex> lk(g_textMutex);
        file = g_logFile;
    }
    if (!file.empty()) {
        char line[1024 + 160];
        snprintf(line, sizeof line, "%s  %s", st.plain, msg);
        appendToFile(file, line);
    }
}

void writeDebug(const Stamps& st, const char* tag, const char* msg) {
    callWriteHook();
    std::string filter, file;
    {
        std::lock_guard<std::mutex> lk(g_textMutex);
        filter = g_filter;
        file = g_logFile;
    }
    // The filter is matched against the message, not the tag, and limits the console only; the
    // file still gets the line.
    if (filter.empty() || strstr(msg, filter.c_str()) != nullptr) {
        fprintf(stdout, "%s \033[35m[\033[31m%s\033[35m]\033[0m  %s", st.coloured, tag, msg);
    }
    if (!file.empty()) {
        char line[1024 + 300];
        snprintf(line, sizeof line, "%s [%s] %s", st.plain, tag, msg);
        appendToFile(file, line);
    }
}

}  // namespace

namespace {
// Both setters may run on different threads (the statistics thread re-reads the level).
std::mutex g_levelMutex;
// Call with g_levelMutex held, or two setters could store a threshold from stale values. Level 3
// gives 3, so log_debug passes level 2 and skips 4; disabled gives INT_MIN.
void updateThreshold() {
    logstate::threshold.store(logstate::disabled.load() == 1 ? INT_MIN : logstate::debug_level.load());
}
}  // namespace

// Only the value 1 silences the log; 2, for example, leaves it on.
void log_setDisabled(int disabled) {
    std::lock_guard<std::mutex> lk(g_levelMutex);
    logstate::disabled.store(disabled);
    updateThreshold();
}
void log_setDebugLevel(int level) {
    std::lock_guard<std::mutex> lk(g_levelMutex);
    logstate::debug_level.store(level);
    updateThreshold();
}
int log_debugLevel() { return logstate::debug_level.load(); }

void log_setDebugFilter(const std::string& filter) {
    std::lock_guard<std::mutex> lk(g_textMutex);
    g_filter = filter;
}

void log_setLogFile(const std::string& path) {
    std::lock_guard<std::mutex> lk(g_textMutex);
    g_logFile = path;
}
