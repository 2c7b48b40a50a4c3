/*
 * Starts child programs and reaps them, and answers small questions about the station and its
 * files. Commands meet in spawnArgs, which forks, lets the child give up capabilities where asked,
 * and execs the program. The returned pid is then either waited for on the spot or put on a
 * mutex-guarded list that run_reapChildren polls without blocking. A pid must take just one of
 * these routes, because the first successful wait consumes the exit status. The remaining
 * functions read the CPU serial, a hardware address or a file size, and build formatted text.
 */
#include "util/sys.h"

#include <net/if.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

extern char** environ;

namespace {

// Empties the calling process's inheritable set (and with it the ambient one), so
// nothing the service was granted can pass to a program with file capabilities.
// Raw system calls: it runs between fork and exec.
void clearInheritable() {
    // Version 3 sets are 64 bits wide and travel as two 32-bit halves, hence the two data
    // elements. Pid 0 in the header means the calling thread.
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &hdr, data) != 0) return;
    if (data[0].inheritable == 0 && data[1].inheritable == 0) return;
    // capset replaces the effective and permitted sets as well, so the values capget returned go
    // back unchanged and the inheritable halves alone are zeroed.
    data[0].inheritable = data[1].inheritable = 0;
    (void)syscall(SYS_capset, &hdr, data);
}

// The last serial parsed, 0 until one is found. It is atomic because callers on different threads
// may read and store it without a lock.
std::atomic<uint64_t> g_cpuSerial{0};

// Pids handed to run_reapLater and not yet reaped; mu guards the vector.
struct Unkept {
    std::mutex mu;
    std::vector<pid_t> pids;
};
// Built on first use, so it is ready whatever the order in which other static objects are
// initialised.
Unkept& unkept() {
    static Unkept u;
    return u;
}

// fork and exec rather than posix_spawn: the child must drop the ambient capabilities
// the service may carry for the clock (CAP_SYS_TIME) before it runs anything, and
// posix_spawn has no step for that. A close-on-exec pipe carries a failed exec's errno
// back, so a missing program still fails here as it did with posix_spawn.
pid_t spawnArgs(const char* tag, const std::string& program, const std::vector<std::string>& words,
                ChildCaps caps) {
    // Everything the child needs is made before the fork: between fork and exec it may
    // only make system calls.
    std::vector<char*> argv;
    // The pointers borrow from words, which outlives the exec. The extra element is the null that
    // ends argv: "sh", "-c", "ls" need four.
    argv.reserve(words.size() + 1);
    for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    const char* path = program.c_str();
    const bool dropAmbient = caps == ChildCaps::DropAmbient;
    int report[2];
    // O_CLOEXEC is what signals success: a working exec closes the child's write end, so the
    // parent reads end of file, while a failed exec leaves the child able to write its errno.
    if (pipe2(report, O_CLOEXEC) != 0) {
        log_debug(tag, 2, "posix_spawn: %s\n", strerror(errno));
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        // A kernel without ambient capabilities (before 4.3) has none to drop.
        if (dropAmbient) {
            prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
            clearInheritable();
        }
        execve(path, argv.data(), environ);
        int err = errno;
        (void)!write(report[1], &err, sizeof err);
        // _exit rather than exit, so that the parent's exit handlers and unflushed stdio buffers,
        // copied by the fork, are not run or written a second time.
        _exit(127);
    }
    // Saved at once, since the close below may overwrite errno.
    int forkErr = errno;
    // The parent has to drop its own write end before reading, or the read would never see end of
    // file after a successful exec.
    close(report[1]);
    if (pid < 0) {
        close(report[0]);
        log_debug(tag, 2, "posix_spawn: %s\n", strerror(forkErr));
        return -1;
    }
    int execErr = 0;
    ssize_t n;
    do {
        n = read(report[0], &execErr, sizeof execErr);
    } while (n < 0 && errno == EINTR);
    close(report[0]);
    // A whole int means that exec failed. The child is about to exit, so it is reaped here and the
    // caller gets -1 with no pid to look after.
    if (n == (ssize_t)sizeof execErr) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        log_debug(tag, 2, "posix_spawn: %s\n", strerror(execErr));
        return -1;
    }
    log_debug(tag, 2, "Child pid: %i\n", static_cast<int>(pid));
    return pid;
}
}  // namespace

std::vector<std::string> run_splitWords(const std::string& command) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < command.size()) {
        while (i < command.size() && command[i] == ' ') ++i;
        size_t start = i;
        while (i < command.size() && command[i] != ' ') ++i;
        // Trailing spaces leave start at the end of the text, and this test keeps them from adding
        // an empty word: " a  b " gives "a" and "b".
        if (i > start) words.emplace_back(command, start, i - start);
    }
    return words;
}

pid_t run_cmd3(const std::string& command) {
    log_debug("run_cmd3", 2, "Run command: %s\n", command.c_str());
    std::vector<std::string> words = run_splitWords(command);
    // The program counts as a word, so 29 words start and 30 are refused.
    if (static_cast<int>(words.size()) > kRunCmdMaxWords) {
        log_info("Command has too many words (%d, at most %d), not started: %s\n",
                 static_cast<int>(words.size()), kRunCmdMaxWords, command.c_str());
        return -1;
    }
    return run_spawnWords(words);
}

pid_t run_spawnWords(const std::vector<std::string>& words) {
    if (words.empty() || words[0].empty()) {
        log_debug("run_cmd3", 2, "posix_spawn: %s\n", "empty command");
        return -1;
    }
    log_debug("run_cmd3", 2, "cmd: %s\n", words[0].c_str());
    for (size_t i = 0; i < words.size(); ++i)
        log_debug("run_cmd3", 2, "cmd arg %d: %s\n", static_cast<int>(i), words[i].c_str());
    return spawnArgs("run_cmd3", words[0], words, ChildCaps::DropAmbient);
}

void run_cmd2(const std::string& command) {
    log_debug("run_cmd2", 2, "Run command: %s\n", command.c_str());
    std::vector<std::string> words{"sh", "-c", command};
    pid_t pid = spawnArgs("run_cmd2", "/bin/sh", words, ChildCaps::DropAmbient);
    if (pid > 0) run_reapLater(pid);
    // Shells of earlier commands are reaped here too, not only by the main loop.
    run_reapChildren();
}

int run_cmdWait(const std::string& command, ChildCaps caps) {
    log_debug("run_cmd2", 2, "Run command: %s\n", command.c_str());
    std::vector<std::string> words{"sh", "-c", command};
    pid_t pid = spawnArgs("run_cmd2", "/bin/sh", words, caps);
    if (pid <= 0) return -1;
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    // Reached when the wait itself failed, for instance because the child had already been reaped
    // elsewhere.
    if (r != pid) {
        log_debug("run_cmd2", 2, "waitpid: %s\n", strerror(errno));
        return -1;
    }
    // A child ended by a signal has no exit status; -1 lies outside 0..255 and so can't be
    // mistaken for one.
    if (!WIFEXITED(status)) return -1;
    log_debug("run_cmd2", 2, "Command exited with status %d\n", WEXITSTATUS(status));
    return WEXITSTATUS(status);
}

void run_reapLater(pid_t pid) {
    if (pid <= 0) return;
    std::lock_guard<std::mutex> lk(unkept().mu);
    unkept().pids.push_back(pid);
}

size_t run_reapChildren() {
    Unkept& u = unkept();
    std::lock_guard<std::mutex> lk(u.mu);
    // Compacts the list in place: kept never passes the element being read, so no unread pid is
    // overwritten. With 10, 11 and 12 listed and 11 ended, 10 and 12 remain and 2 is returned.
    size_t kept = 0;
    for (pid_t pid : u.pids) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        // 0: still running; the pid itself or an error (not our child any more): done.
        if (r == 0) u.pids[kept++] = pid;
    }
    u.pids.resize(kept);
    return kept;
}

uint64_t sys_readCpuSerial(const char* cpuinfoPath) {
    FILE* f = fopen(cpuinfoPath, "r");
    if (!f) return g_cpuSerial.load();
    char line[512];
    while (fgets(line, sizeof line, f)) {
        // The nine characters are the word, two tabs and the colon, compared without regard to
        // case. The rest is read as hexadecimal, so "1a" stores 26; a later matching line replaces
        // an earlier one.
        if (strncasecmp(line, "serial\t\t:", 9) == 0) g_cpuSerial.store(strtoull(line + 9, nullptr, 16));
    }
    fclose(f);
    return g_cpuSerial.load();
}

std::optional<std::string> sys_macAddressText(bool withSeparators) {
    int sock = socket(AF_INET, SOCK_DGRAM, IPPROTO_IP);
    if (sock < 0) return std::nullopt;
    char buf[1024];
    struct ifconf ifc;
    // In: the room in buf. Out: the bytes the kernel filled, from which the number of entries is
    // worked out below. SIOCGIFCONF lists interfaces that have an IPv4 address.
    ifc.ifc_len = sizeof buf;
    ifc.ifc_buf = buf;
    std::optional<std::string> result;
    if (ioctl(sock, SIOCGIFCONF, &ifc) == 0) {
        auto* it = ifc.ifc_req;
        const auto* end = it + (ifc.ifc_len / static_cast<int>(sizeof(struct ifreq)));
        for (; it != end && !result; ++it) {
            struct ifreq ifr;
            // Zeroing first and copying at most IFNAMSIZ - 1 characters keeps the name terminated.
            memset(&ifr, 0, sizeof ifr);
            strncpy(ifr.ifr_name, it->ifr_name, IFNAMSIZ - 1);
            // Flags and hardware address share a union in ifreq, so the flags must be tested
            // before the next ioctl overwrites them. An interface that fails either query is
            // passed over and the search goes on.
            if (ioctl(sock, SIOCGIFFLAGS, &ifr) != 0 || (ifr.ifr_flags & IFF_LOOPBACK)) continue;
            if (ioctl(sock, SIOCGIFHWADDR, &ifr) != 0) continue;
            const auto* m = reinterpret_cast<const unsigned char*>(ifr.ifr_hwaddr.sa_data);
            char text[32];
            snprintf(text, sizeof text,
                     withSeparators ? "%02x:%02x:%02x:%02x:%02x:%02x" : "%02x%02x%02x%02x%02x%02x", m[0],
                     m[1], m[2], m[3], m[4], m[5]);
            result = text;
        }
    }
    close(sock);
    return result;
}

long fseek_filesize(const char* path) {
    FILE* f = fopen(path, "r");
    if (!f) {
        log_debug("fseek_filesize", 2, "failed to fopen %s\n", path);
        return -1;
    }
    if (fseek(f, 0, SEEK_END) != 0) {
        log_debug("fseek_filesize", 2, "failed to fseek %s\n", path);
        fclose(f);
        return -1;
    }
    long size = ftell(f);
    if (size < 0) {
        log_debug("fseek_filesize", 2, "failed to ftell %s\n", path);
        fclose(f);
        return -1;
    }
    // A failed close also yields -1, although the size is already known.
    if (fclose(f) != 0) {
        log_debug("fseek_filesize", 2, "failed to fclose %s\n", path);
        return -1;
    }
    log_debug("fseek_filesize", 2, "[*] fseek_filesize - file: %s, size: %ld\n", path, size);
    return size;
}

size_t sys_textLength(const char* text) {
    return text ? strlen(text) : 0;
}
size_t sys_textLength(const std::optional<std::string>& text) {
    return text ? text->size() : 0;
}

// Text must be null or come from malloc. On success the old pointer is freed, so the caller has to
// replace it with the returned one.
char* text_appendAlloc(char* text, const char* format, ...) {
    char piece[4096];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(piece, sizeof piece, format, ap);
    va_end(ap);
    if (n < 0) n = 0;
    // vsnprintf returns the length the whole text would have had, 5000 say, while piece holds at
    // most 4095 characters; measuring piece gives what was stored.
    size_t pieceLen = strnlen(piece, sizeof piece - 1);
    size_t oldLen = text ? strlen(text) : 0;
    char* out = static_cast<char*>(malloc(oldLen + pieceLen + 1));
    if (!out) return text;  // keep the old text rather than lose it
    if (oldLen) memcpy(out, text, oldLen);
    memcpy(out + oldLen, piece, pieceLen);
    out[oldLen + pieceLen] = '\0';
    free(text);
    return out;
}

void text_append(std::string& text, const char* format, ...) {
    char piece[4096];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(piece, sizeof piece, format, ap);
    va_end(ap);
    // A formatting error or an empty piece leaves text as it was.
    if (n > 0) text.append(piece, strnlen(piece, sizeof piece - 1));
}
