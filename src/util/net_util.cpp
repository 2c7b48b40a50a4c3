/*
 * Gives the process clocks as unsigned values, a chainable formatter, and a warning printer whose
 * one rate limit is shared by all its callers, so one message can hold back a different one.
 */
#include "util/net_util.h"
#include "log/log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "util/clock.h"

uint64_t time_nowMs() { return static_cast<uint64_t>(clock_wallMs()); }

uint64_t time_monoMs() { return static_cast<uint64_t>(clock_monoMs()); }

char* text_append(char* p, char* end, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n;
    if (p < end)
        n = vsnprintf(p, static_cast<size_t>(end - p), format, ap);
    else
        n = vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    // A formatting error (negative n) leaves the position unchanged.
    return n > 0 ? p + n : p;
}

namespace {

struct WarnState {
    std::mutex mu;
    uint64_t last = 0;
    bool printedOnce = false;
    unsigned suppressed = 0;
};

WarnState& warnState() {
    static WarnState s;
    return s;
}

void vwarn(uint64_t now, const char* format, va_list ap) {
    WarnState& w = warnState();
    std::lock_guard<std::mutex> lk(w.mu);
    // A warning 59999 ms after the last printed one is counted, one at 60000 ms is printed.
    if (w.printedOnce && now - w.last <= 59999) {
        ++w.suppressed;
        return;
    }
    w.printedOnce = true;
    w.last = now;
    char text[1024];
    vsnprintf(text, sizeof text, format, ap);
    if (w.suppressed) {
        log_console(LogPriority::Warning, "%s (%u more error messages suppressed)\n", text, w.suppressed);
        w.suppressed = 0;
    } else {
        log_console(LogPriority::Warning, "%s\n", text);
    }
}

}  // namespace

void warn_rateLimited(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vwarn(time_monoMs(), format, ap);
    va_end(ap);
}

void warn_rateLimitedAt(uint64_t now, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vwarn(now, format, ap);
    va_end(ap);
}

void warn_resetForTests() {
    WarnState& w = warnState();
    std::lock_guard<std::mutex> lk(w.mu);
    w.last = 0;
    w.printedOnce = false;
    w.suppressed = 0;
}
