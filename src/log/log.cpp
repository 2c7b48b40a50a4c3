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

void appendToFile(const std::string& path, const char* line) {
    FILE* f = fopen(path.c_str(), "a");
    if (!f) {
        printf("Can't create log file %s\n", path.c_str());
        return;
    }
    fputs(line, f);
    fclose(f);
}

}  // namespace

void log_info(const char* format, ...) {
    if (logstate::disabled.load(std::memory_order_relaxed) == 1) return;
    Stamps st;
    makeStamps(st);
    char msg[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(msg, sizeof msg, format, ap);
    va_end(ap);
    fprintf(stderr, "%s  %s", st.coloured, msg);

    std::string file;
    {
        std::lock_guard<std::mutex> lk(g_textMutex);
        file = g_logFile;
    }
    if (!file.empty()) {
        char line[1024 + 160];
        snprintf(line, sizeof line, "%s  %s", st.plain, msg);
        appendToFile(file, line);
    }
}

void log_debugPrint(const char* tag, int level, const char* format, ...) {
    if (logstate::disabled.load(std::memory_order_relaxed) == 1 ||
        logstate::debug_level.load(std::memory_order_relaxed) < level)
        return;
    Stamps st;
    makeStamps(st);
    char msg[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(msg, sizeof msg, format, ap);
    va_end(ap);

    std::string filter, file;
    {
        std::lock_guard<std::mutex> lk(g_textMutex);
        filter = g_filter;
        file = g_logFile;
    }
    if (filter.empty() || strstr(msg, filter.c_str()) != nullptr) {
        fprintf(stdout, "%s \033[35m[\033[31m%s\033[35m]\033[0m  %s", st.coloured, tag, msg);
    }
    if (!file.empty()) {
        char line[1024 + 300];
        snprintf(line, sizeof line, "%s [%s] %s", st.plain, tag, msg);
        appendToFile(file, line);
    }
}

namespace {
// Both setters may run on different threads (the statistics thread re-reads the level).
std::mutex g_levelMutex;
void updateThreshold() {
    logstate::threshold.store(logstate::disabled.load() == 1 ? INT_MIN : logstate::debug_level.load());
}
}  // namespace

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
