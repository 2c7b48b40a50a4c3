#include "log/log.h"

#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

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

std::atomic<int> g_style{static_cast<int>(LogConsoleStyle::Auto)};
// Per console stream under Auto: -1 not looked at yet, else a LogConsoleStyle.
std::atomic<int> g_errStyle{-1};
std::atomic<int> g_outStyle{-1};

// systemd names the journal's stream in JOURNAL_STREAM as "device:inode"; a stream is
// the journal only when it is that very file (a child's pipe or a redirect is not).
bool isJournalStream(int fd) {
    const char* env = getenv("JOURNAL_STREAM");
    if (!env || !*env) return false;
    char* end = nullptr;
    unsigned long long dev = strtoull(env, &end, 10);
    if (end == env || *end != ':') return false;
    const char* inoText = end + 1;
    unsigned long long ino = strtoull(inoText, &end, 10);
    if (end == inoText || *end != '\0') return false;
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

// Colour only for a person at a terminal who has not asked for none (NO_COLOR set to
// any non-empty text, as that convention has it).
bool wantsColour(int fd) {
    const char* noColour = getenv("NO_COLOR");
    return isatty(fd) && !(noColour && *noColour);
}

LogConsoleStyle consoleStyle(FILE* stream) {
    const auto style = static_cast<LogConsoleStyle>(g_style.load(std::memory_order_relaxed));
    if (style != LogConsoleStyle::Auto) return style;
    std::atomic<int>& cached = stream == stdout ? g_outStyle : g_errStyle;
    int v = cached.load(std::memory_order_relaxed);
    if (v < 0) {
        const int fd = fileno(stream);
        LogConsoleStyle s = isJournalStream(fd) ? LogConsoleStyle::Journal
                            : wantsColour(fd)   ? LogConsoleStyle::Terminal
                                                : LogConsoleStyle::Plain;
        v = static_cast<int>(s);
        cached.store(v, std::memory_order_relaxed);
    }
    return static_cast<LogConsoleStyle>(v);
}

bool journalStyle(FILE* stream) { return consoleStyle(stream) == LogConsoleStyle::Journal; }

// Control characters other than line ends and tabs never reach a sink as they are:
// a stray escape sequence would repaint the owner's terminal.
void appendSafe(std::string& out, const char* begin, const char* end) {
    for (const char* p = begin; p < end; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
}

std::string safeText(const char* msg) {
    std::string out;
    appendSafe(out, msg, msg + strlen(msg));
    return out;
}

bool blankLine(const char* begin, const char* end) {
    for (const char* p = begin; p < end; p++)
        if (*p != ' ' && *p != '\t' && *p != '\r') return false;
    return true;
}

// One journal record per line of the message: "<p>" (and the tag for debug lines),
// the line, a line end. Blank lines are left out.
std::string journalLines(LogPriority pri, const char* tag, const char* msg) {
    std::string out;
    const char* p = msg;
    while (*p) {
        const char* nl = strchr(p, '\n');
        const char* end = nl ? nl : p + strlen(p);
        if (!blankLine(p, end)) {
            out += '<';
            out += static_cast<char>('0' + static_cast<int>(pri));
            out += '>';
            if (tag) {
                out += '[';
                out += tag;
                out += "] ";
            }
            appendSafe(out, p, end);
            out += '\n';
        }
        p = nl ? nl + 1 : end;
    }
    return out;
}

void writeConsole(FILE* stream, const std::string& text) {
    if (text.empty()) return;
    fwrite(text.data(), 1, text.size(), stream);
    // The journal reads a pipe: a line kept in the stream's buffer would reach it late.
    fflush(stream);
}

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

void appendToFile(const std::string& path, const char* line) {
    FILE* f = fopen(path.c_str(), "a");
    if (!f) {
        if (journalStyle(stdout))
            printf("<3>Can't create log file %s\n", path.c_str());
        else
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

void writeInfo(const Stamps& st, LogPriority pri, const char* msg);
void writeDebug(const Stamps& st, const char* tag, const char* msg);

// Lines kept by this thread's LogDeferral: one record per line in one text (kind,
// time, tag and message, each text ended by a NUL), so keeping a line costs no
// allocation of its own. The kind is 'd' for a debug line, else the priority's digit.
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
    records.swap(d.records);
    size_t dropped = d.dropped;
    d.dropped = 0;
    Stamps st;
    time_t stamped = -1;
    size_t p = 0;
    while (p < records.size()) {
        char kind = records[p++];
        time_t when;
        memcpy(&when, records.data() + p, sizeof when);
        p += sizeof when;
        const char* tag = records.c_str() + p;
        p += strlen(tag) + 1;
        const char* msg = records.c_str() + p;
        p += strlen(msg) + 1;
        if (when != stamped) {
            makeStampsAt(st, when);
            stamped = when;
        }
        if (kind == 'd')
            writeDebug(st, tag, msg);
        else
            writeInfo(st, static_cast<LogPriority>(kind - '0'), msg);
    }
    if (dropped) {
        makeStamps(st);
        char msg[128];
        snprintf(msg, sizeof msg, "%zu log lines dropped while output was held back.\n", dropped);
        writeInfo(st, LogPriority::Warning, msg);
    }
}

char infoKind(LogPriority pri) { return static_cast<char>('0' + static_cast<int>(pri)); }

// The priority of this thread's previous log_info line, for a line that continues it.
struct LastInfo {
    LogPriority pri = LogPriority::Info;
    time_t at = 0;
};
thread_local LastInfo t_lastInfo;

bool continuesMessage(const char* msg) {
    const unsigned char c = static_cast<unsigned char>(msg[0]);
    return (c >= 'a' && c <= 'z') || c == '\'' || c == '\t';
}

void logAt(LogPriority pri, const char* msg) {
    if (keepDeferred(infoKind(pri), "", msg)) return;
    Stamps st;
    makeStamps(st);
    writeInfo(st, pri, msg);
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

namespace {
// A line of log_info or log_message. Without a priority given, the line's own words
// set it, and a line that says nothing by its own words continues the previous one.
SKYVANE_PRINTF(2, 0) void vlogLine(const LogPriority* given, const char* format, va_list ap) {
    if (logstate::disabled.load(std::memory_order_relaxed) == 1) return;
    char msg[1024];
    vsnprintf(msg, sizeof msg, format, ap);
    if (given) {
        logAt(*given, msg);
        return;
    }
    LogPriority pri = log_infoPriority(msg);
    const time_t now = time(nullptr);
    LastInfo& last = t_lastInfo;
    if (pri == LogPriority::Info && continuesMessage(msg) && now - last.at <= 1) pri = last.pri;
    last.pri = pri;
    last.at = now;
    logAt(pri, msg);
}
}  // namespace

void log_info(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vlogLine(nullptr, format, ap);
    va_end(ap);
}

void log_message(LogPriority priority, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vlogLine(&priority, format, ap);
    va_end(ap);
}

namespace {
void vconsole(FILE* stream, LogPriority priority, const char* format, va_list ap) {
    char msg[1024];
    vsnprintf(msg, sizeof msg, format, ap);
    callWriteHook();
    writeConsole(stream, journalStyle(stream) ? journalLines(priority, nullptr, msg) : safeText(msg));
}
}  // namespace

void log_console(LogPriority priority, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vconsole(stderr, priority, format, ap);
    va_end(ap);
}

void log_consoleOut(LogPriority priority, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vconsole(stdout, priority, format, ap);
    va_end(ap);
}

bool log_journalStyle(FILE* stream) { return journalStyle(stream); }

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

void writeInfo(const Stamps& st, LogPriority pri, const char* msg) {
    callWriteHook();
    switch (consoleStyle(stderr)) {
        case LogConsoleStyle::Journal: writeConsole(stderr, journalLines(pri, nullptr, msg)); break;
        case LogConsoleStyle::Terminal: writeConsole(stderr, std::string(st.coloured) + "  " + safeText(msg)); break;
        default: writeConsole(stderr, std::string(st.plain) + "  " + safeText(msg)); break;
    }

    std::string file;
    {
        std::lock_guard<std::mutex> lk(g_textMutex);
        file = g_logFile;
    }
    if (!file.empty()) {
        char line[1024 + 160];
        snprintf(line, sizeof line, "%s  %s", st.plain, safeText(msg).c_str());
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
    if (filter.empty() || strstr(msg, filter.c_str()) != nullptr) {
        const LogConsoleStyle style = consoleStyle(stdout);
        if (style == LogConsoleStyle::Journal) {
            writeConsole(stdout, journalLines(LogPriority::Debug, tag, msg));
        } else {
            char head[128 + 300];
            if (style == LogConsoleStyle::Terminal)
                snprintf(head, sizeof head, "%s \033[35m[\033[31m%s\033[35m]\033[0m  ", st.coloured, tag);
            else
                snprintf(head, sizeof head, "%s [%s]  ", st.plain, tag);
            writeConsole(stdout, head + safeText(msg));
        }
    }
    if (!file.empty()) {
        char line[1024 + 300];
        snprintf(line, sizeof line, "%s [%s] %s", st.plain, tag, safeText(msg).c_str());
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

void log_setConsoleStyle(LogConsoleStyle style) {
    g_style.store(static_cast<int>(style));
    g_errStyle.store(-1);
    g_outStyle.store(-1);
}

namespace {
struct PriorityRule {
    const char* text;
    bool prefix;  // false: anywhere in the message
    LogPriority pri;
};
// First match wins, so the particular lines come before the general words.
const PriorityRule kPriorityRules[] = {
    // Recoverable: the daemon carries on or retries by itself.
    {"Can't connect to Velmor Server", true, LogPriority::Warning},
    {"Timeout waiting for new key", true, LogPriority::Warning},
    {"No data from the source", true, LogPriority::Warning},
    {"Dropped ", true, LogPriority::Warning},
    {"Aircraft table full", true, LogPriority::Warning},
    {"Time difference from server", true, LogPriority::Warning},
    {"Station page: ", true, LogPriority::Warning},
    {"KXLN: the xorkey setting is empty", true, LogPriority::Warning},
    {"does not keep up", false, LogPriority::Warning},
    {"Serial dongle still sends data", true, LogPriority::Warning},
    {"Serial device ", true, LogPriority::Warning},
    {"RF survey: dongle index", true, LogPriority::Warning},
    {"rewritten, but", false, LogPriority::Warning},
    {"; using ", false, LogPriority::Warning},
    {"log lines dropped", false, LogPriority::Warning},
    {"Command has too many words", true, LogPriority::Warning},
    {" ignored", false, LogPriority::Warning},
    {"CPU Serial empty", true, LogPriority::Notice},
    // The daemon waits for its configuration: the owner has something to do.
    {"Skyvane is not configured yet", true, LogPriority::Warning},
    {"Still not configured", true, LogPriority::Warning},
    {"no decoder program:", true, LogPriority::Warning},
    {"no source:", true, LogPriority::Warning},
    {"no station position:", true, LogPriority::Warning},
    {" problem(s)", false, LogPriority::Warning},
    {" re-read: it cannot be read", false, LogPriority::Warning},
    {"Empty sharing key", true, LogPriority::Notice},
    // Faults: something the owner has to mend, or a request that failed.
    {"Error", true, LogPriority::Err},
    {"error", true, LogPriority::Err},
    {"Can't", true, LogPriority::Err},
    {"can't", true, LogPriority::Err},
    {"Cannot", true, LogPriority::Err},
    {"Could not", true, LogPriority::Err},
    {"Invalid", true, LogPriority::Err},
    {"Unknow", true, LogPriority::Err},
    {"Bind failed", true, LogPriority::Err},
    {"Not connected", true, LogPriority::Err},
    {"No more slot", true, LogPriority::Err},
    {"Missing information", true, LogPriority::Err},
    {"Key received from server is invalid", true, LogPriority::Err},
    {"Type not identified", true, LogPriority::Err},
    {"RFSurvey timeout", true, LogPriority::Err},
    {"When 'network_mode' is enabled, you must", true, LogPriority::Err},
    {"Configuration is set to use local dongle", true, LogPriority::Err},
    {"Configuration file (", true, LogPriority::Err},
    {"; the file cannot be read until it is fixed", false, LogPriority::Err},
    {"; the daemon does not start until it is fixed", false, LogPriority::Err},
    {" left unchanged", false, LogPriority::Err},
    {" refused", false, LogPriority::Err},
    {" failed", false, LogPriority::Err},
    {" error", false, LogPriority::Err},
    {"not defined", false, LogPriority::Err},
    {"No configuration file defined", true, LogPriority::Err},
    {"No device index or serial defined", true, LogPriority::Err},
    {"Warning", true, LogPriority::Warning},
    {"warning", true, LogPriority::Warning},
    {"[kxln_handle] Invalid slot", true, LogPriority::Err},
    // Milestones worth a glance in a quiet journal.
    {"Starting Skyvane Version", true, LogPriority::Notice},
    {"Exit success", true, LogPriority::Notice},
    {"Key accepted by server", false, LogPriority::Notice},
    {"Your new key is", true, LogPriority::Notice},
};
}  // namespace

LogPriority log_infoPriority(const char* msg) {
    const char* text = msg;
    while (*text == ' ' || *text == '\t' || *text == '\n') text++;
    for (const PriorityRule& r : kPriorityRules) {
        if (r.prefix ? strncmp(text, r.text, strlen(r.text)) == 0 : strstr(text, r.text) != nullptr) return r.pri;
    }
    return LogPriority::Info;
}

std::string log_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char hex[5];
                    snprintf(hex, sizeof hex, "\\x%02x", c);
                    out += hex;
                } else {
                    out += ch;
                }
        }
    }
    return out;
}
