// Operator and trace logging: log_info always prints (standard error), log_debug
// prints tagged messages up to the configured level (standard output). Both append a
// plain-stamped copy to the log file when one is set.
//
// Console lines carry a time stamp "[%F %T]" and two spaces before the message, coloured
// on a terminal (unless NO_COLOR is set), plain anywhere else (a file, a pipe, a
// container's log). Only when the stream is the journal (JOURNAL_STREAM names its device
// and inode) do they carry neither colour nor a stamp of their own: each line starts
// with its journal priority ("<3>" error ... "<7>" debug), one record per line, with no
// blank lines, so `journalctl -p err` finds the errors.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#if defined(__GNUC__)
#define SKYVANE_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define SKYVANE_PRINTF(fmt, args)
#endif

// Journal priorities of console lines (the values of syslog(3) and sd-daemon(3)).
enum class LogPriority : int { Err = 3, Warning = 4, Notice = 5, Info = 6, Debug = 7 };

// Printed like log_info; its priority follows from the text (see log_infoPriority).
void log_info(const char* format, ...) SKYVANE_PRINTF(1, 2);
// Printed like log_info, with the priority given.
void log_message(LogPriority priority, const char* format, ...) SKYVANE_PRINTF(2, 3);
// For the few lines printed straight to standard error without a time stamp (the local
// network layer, the state files, fatal start-up faults): the same text as before, with
// the priority prefix where the console is the journal. Not written to the log file.
void log_console(LogPriority priority, const char* format, ...) SKYVANE_PRINTF(2, 3);
// The same for the few lines printed straight to standard output.
void log_consoleOut(LogPriority priority, const char* format, ...) SKYVANE_PRINTF(2, 3);
// Whether lines on stream (stdout or stderr) get the journal form; for a signal handler,
// which must look once beforehand.
bool log_journalStyle(FILE* stream);
void log_debugPrint(const char* tag, int level, const char* format, ...) SKYVANE_PRINTF(3, 4);

namespace logstate {
// Kept here so the level test below can be inlined: a suppressed log_debug costs
// one comparison and never reads the clock or formats anything.
extern std::atomic<int> debug_level;
extern std::atomic<int> disabled;
// The level a message must not exceed to be printed: the debug level, or below every
// level while the log is disabled. Kept by the setters.
extern std::atomic<int> threshold;
}  // namespace logstate

// log_debug(tag, level, format, ...)
#define log_debug(tag, level, ...)                                                                 \
    do {                                                                                           \
        if (logstate::threshold.load(std::memory_order_relaxed) >= (level))                        \
            log_debugPrint((tag), (level), __VA_ARGS__);                                           \
    } while (0)

// Settings, set while the configuration is read (and the level again at run time).
void log_setDisabled(int disabled);
void log_setDebugLevel(int level);
int log_debugLevel();
void log_setDebugFilter(const std::string& filter);  // empty: no filter
void log_setLogFile(const std::string& path);        // empty: no log file

// How console lines look: Auto picks, at the first line of each stream, Journal when the
// stream is the one JOURNAL_STREAM names, else Terminal (coloured stamp) on a terminal
// without NO_COLOR, else Plain (the same stamp without colour codes).
enum class LogConsoleStyle { Auto, Terminal, Journal, Plain };
void log_setConsoleStyle(LogConsoleStyle style);

// The priority log_info gives a message, from its first words ("Error...", "Can't...",
// "Warning...", ...). log_info itself also lets a line that continues the previous
// message of the same thread (it starts in lower case, with a quote or a tab, within the
// same second) and says nothing by its own words keep that message's priority.
LogPriority log_infoPriority(const char* msg);

// Text from outside (a server's error string, a command's value) made safe for a log
// line: control characters, including line ends, become \n, \t, \r or \xHH and a
// backslash is doubled, so peer text can neither forge lines nor send terminal codes.
std::string log_escape(std::string_view text);

// Held by a thread that must not write log lines for a while (it holds a lock others
// need, and a slow or blocked console or log file would stall them): every log_info and
// log_debug call of this thread is formatted and kept, with its time stamp, until
// flush() (or the end of the object) writes them in order. At most kMaxBytes are kept;
// lines beyond are counted and reported in one line at the flush.
class LogDeferral {
public:
    static constexpr size_t kMaxBytes = 16u << 20;
    LogDeferral();
    ~LogDeferral();
    LogDeferral(const LogDeferral&) = delete;
    LogDeferral& operator=(const LogDeferral&) = delete;
    // Writes the kept lines; later calls of this thread are written at once again.
    void flush();

private:
    bool active_ = true;
};

// Tests only: called on the writing thread right before each line reaches the console
// or the log file (nullptr: none).
using LogWriteHook = void (*)();
void log_setWriteHookForTests(LogWriteHook hook);
