// The util module: what every other module leans on and nothing of the daemon's own
// logic. It owns the stop flag (stop.h), the wall and monotonic clocks (clock.h),
// outgoing TCP with deadlines (tcp.h) and, in this header, process helpers and station
// identity. It includes only the log.
//
// Process helpers and station identity.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "log/log.h"

// Most words a command started by run_cmd3 may have (the program and 28 arguments).
constexpr int kRunCmdMaxWords = 29;

// Splits a command line at spaces (runs of spaces count as one; no quoting).
std::vector<std::string> run_splitWords(const std::string& command);

// Starts the program named by the first word (a path: PATH is not searched) with the
// words as its arguments, without a shell. Returns the child's pid, or -1. A command of
// more than kRunCmdMaxWords words is refused with a log line. The caller owns the pid:
// it checks it with companion_isRunning (which reaps the exited child and keeps its
// status) or hands it to run_reapLater.
pid_t run_cmd3(const std::string& command);
// The same start for words already split (no word limit): logs each word under the
// "run_cmd3" tag and spawns the program named by the first. Returns the pid, or -1.
pid_t run_spawnWords(const std::vector<std::string>& words);

// Runs the command through "/bin/sh -c"; callers add their own redirections and "&".
// Nobody keeps the shell's pid: it is handed to run_reapLater.
void run_cmd2(const std::string& command);

// What a child keeps of the ambient capabilities of the thread that starts it. Every
// child drops them (cleared between fork and exec); only the clock commands keep them,
// since setting the clock is what CAP_SYS_TIME is granted for.
enum class ChildCaps { DropAmbient, KeepAmbient };

// Runs the command through "/bin/sh -c" to completion and returns its exit status
// (0..255), or -1 when it could not be started or was ended by a signal.
int run_cmdWait(const std::string& command, ChildCaps caps = ChildCaps::DropAmbient);

// Children are not reaped automatically (that would lose the exit status of the ones
// we wait for), so a child whose pid nobody keeps is registered here, and
// run_reapChildren, called by the main loop on every pass, reaps those that ended.
// Only registered pids are waited for: a wait for any child would steal the status of
// a command run to completion or of a companion's running check.
void run_reapLater(pid_t pid);
// Reaps the registered children that have ended; returns how many are still running.
size_t run_reapChildren();

// CPU serial number from the "Serial" line of the cpuinfo file; 0 when none was ever
// found. The last value found is kept for the process.
uint64_t sys_readCpuSerial(const char* cpuinfoPath = "/proc/cpuinfo");

// Hardware address of the first non-loopback interface as lower-case hex
// ("aa:bb:cc:dd:ee:ff" with separators, "aabbccddeeff" without), or nullopt.
std::optional<std::string> sys_macAddressText(bool withSeparators);

// Size of the file in bytes, or -1.
long fseek_filesize(const char* path);

// Length of the text; 0 for none or empty.
size_t sys_textLength(const char* text);
size_t sys_textLength(const std::optional<std::string>& text);

// Returns a new heap text (malloc) holding text (none counts as empty) followed by the
// formatted piece (at most 4095 characters); frees the old text.
char* text_appendAlloc(char* text, const char* format, ...) SKYVANE_PRINTF(2, 3);
// The same for a std::string.
void text_append(std::string& text, const char* format, ...) SKYVANE_PRINTF(2, 3);
