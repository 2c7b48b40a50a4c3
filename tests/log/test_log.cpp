// Console and file formats of the log, the level and filter rules, the file failure.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "log/log.h"
#include "test_support.h"

using testsupport::readFile;
using testsupport::TempDir;

namespace {

// Lines compared by shape: every digit becomes 'D', so the stamps need no clock.
const std::string kColourStamp = "\x1b[35m[\x1b[33mDDDD-DD-DD DD:DD:DD\x1b[35m]\x1b[0m";
// Holds no digits, so it can be joined to expected text directly, while anything with colour codes
// or numbers has to go through shape() first.
const std::string kPlainStamp = "[DDDD-DD-DD DD:DD:DD]";

// Replaces digits one for one, so the width of a number is still checked: 33755 becomes DDDDD. The
// argument is a copy and the caller's text stays as it was.
std::string shape(std::string s) {
    for (char& c : s)
        if (c >= '0' && c <= '9') c = 'D';
    return s;
}

struct Captured {
    std::string out, err;
};

// Runs fn at once and returns what it wrote to each stream. The flushes push out text still
// buffered by C stdio before the capture is read. Captures cannot be nested, since gtest allows
// one per stream at a time.
template <typename Fn>
Captured capture(Fn&& fn) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    fn();
    fflush(stdout);
    fflush(stderr);
    Captured c;
    c.out = testing::internal::GetCapturedStdout();
    c.err = testing::internal::GetCapturedStderr();
    return c;
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() {
        log_setDisabled(0);
        log_setDebugLevel(0);
        log_setDebugFilter("");
        log_setLogFile("");
        // The captured streams are pipes: the terminal look is asked for explicitly.
        log_setConsoleStyle(LogConsoleStyle::Terminal);
    }
    TempDir dir;
};

TEST_F(LogTest, ConsoleFormats) {
    // Level 0 from SetUp would drop the level 1 debug line below.
    log_setDebugLevel(1);
    auto c = capture([] {
        log_info("hello %s\n", "world");
        log_debug("net_connect", 1, "connected to %s\n", "localhost");
    });
    // The colour codes hold digits too, so both sides are compared by shape.
    EXPECT_EQ(shape(c.err), shape(kColourStamp + "  hello world\n"));
    EXPECT_EQ(shape(c.out),
              shape(kColourStamp + " \x1b[35m[\x1b[31mnet_connect\x1b[35m]\x1b[0m  connected to localhost\n"));
    // shape() hides the colour numbers, so the raw text is searched once for the real codes. Info
    // lines go to stderr, debug lines to stdout.
    EXPECT_NE(c.err.find("\x1b[35m[\x1b[33m"), std::string::npos);
}

TEST_F(LogTest, FileFormatsAndNoLineEndAdded) {
    std::string file = dir.file("skyvane.log");
    log_setLogFile(file);
    log_setDebugLevel(3);
    // The capture only keeps the console copy out of the test's own output; its result is not
    // needed.
    capture([] {
        log_info("banner\n");
        log_debug("velmor_loadConfig", 3, "Server port: %d\n", 33755);
        log_info("no line end");
        log_info("\n");
    });
    // Each call writes its own stamp and nothing after the text. The third message therefore runs
    // straight into the stamp of the fourth, whose text is just the line end.
    EXPECT_EQ(shape(readFile(file)), kPlainStamp + "  banner\n" + kPlainStamp +
                                         " [velmor_loadConfig] Server port: DDDDD\n" + kPlainStamp +
                                         "  no line end" + kPlainStamp + "  \n");
}

TEST_F(LogTest, LevelRule) {
    log_setDebugLevel(2);
    auto c = capture([] {
        for (int level : {0, 1, 2, 3, 7, 12}) log_debug("t", level, "level %d\n", level);
    });
    // The line end is part of the search text, otherwise "level 1" would also be found in "level
    // 12".
    for (int level : {0, 1, 2})
        EXPECT_NE(c.out.find("level " + std::to_string(level) + "\n"), std::string::npos);
    for (int level : {3, 7, 12})
        EXPECT_EQ(c.out.find("level " + std::to_string(level) + "\n"), std::string::npos);

    // Level 0 does not mean silence: messages of level 0 still pass, those of level 1 do not.
    log_setDebugLevel(0);
    c = capture([] {
        log_debug("t", 0, "zero\n");
        log_debug("t", 1, "one\n");
    });
    EXPECT_NE(c.out.find("zero"), std::string::npos);
    EXPECT_EQ(c.out.find("one"), std::string::npos);
}

TEST_F(LogTest, FilterAppliesToConsoleOnly) {
    std::string file = dir.file("f.log");
    log_setLogFile(file);
    log_setDebugLevel(1);
    log_setDebugFilter("MATCH");
    auto c = capture([] {
        log_debug("t", 1, "has MATCH inside\n");
        log_debug("t", 1, "does not\n");
        log_debug("MATCH", 1, "only the tag\n");  // the tag is not searched
        log_debug("t", 1, "match in other case\n");
        log_info("info ignores the filter\n");
    });
    EXPECT_NE(c.out.find("has MATCH inside"), std::string::npos);
    EXPECT_EQ(c.out.find("does not"), std::string::npos);
    EXPECT_EQ(c.out.find("only the tag"), std::string::npos);
    EXPECT_EQ(c.out.find("match in other case"), std::string::npos);
    EXPECT_NE(c.err.find("info ignores the filter"), std::string::npos);
    // The file receives all five lines, including the three debug lines that the filter kept off
    // the console.
    std::string text = readFile(file);
    for (const char* s :
         {"has MATCH inside", "does not", "only the tag", "match in other case", "info ignores"})
        EXPECT_NE(text.find(s), std::string::npos) << s;
}

TEST_F(LogTest, DisabledSilencesEverything) {
    std::string file = dir.file("d.log");
    log_setLogFile(file);
    // With the level this high, only the disabled switch can be what holds the messages back.
    log_setDebugLevel(12);
    log_setDisabled(1);
    auto c = capture([] {
        log_info("banner\n");
        log_debug("t", 0, "debug\n");
    });
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(c.err, "");
    // The file must not even be created, which is stricter than finding it empty.
    EXPECT_FALSE(testsupport::fileExists(file));
}

TEST_F(LogTest, UnwritableFileReportsOnEveryMessage) {
    std::string bad = dir.file("no-such-folder/x.log");
    log_setLogFile(bad);
    log_setDebugLevel(1);
    auto c = capture([] {
        log_info("first\n");
        log_debug("t", 1, "second\n");
    });
    EXPECT_NE(c.err.find("first"), std::string::npos);
    EXPECT_NE(c.out.find("second"), std::string::npos);
    const std::string msg = "Can't create log file " + bad + "\n";
    size_t first = c.out.find(msg);
    ASSERT_NE(first, std::string::npos) << c.out;
    // Searching from first + 1 finds a second report, so each of the two messages produced one.
    // Both reports are on stdout, although the info text itself goes to stderr.
    EXPECT_NE(c.out.find(msg, first + 1), std::string::npos);
}

TEST_F(LogTest, FileIsReopenedAfterRemoval) {
    std::string file = dir.file("rot.log");
    log_setLogFile(file);
    capture([] { log_info("one\n"); });
    // Removing the name does not close a file that is still open. A handle kept by the log would
    // send "two" to the deleted file, so the next message has to open the path again.
    ASSERT_EQ(unlink(file.c_str()), 0);
    capture([] { log_info("two\n"); });
    std::string text = readFile(file);
    EXPECT_EQ(text.find("one"), std::string::npos);
    EXPECT_NE(text.find("two"), std::string::npos);
}

TEST_F(LogTest, LongMessagesAreCut) {
    std::string file = dir.file("long.log");
    log_setLogFile(file);
    std::string big(3000, 'z');
    auto c = capture([&] { log_info("%s\n", big.c_str()); });
    // Finding 1023 but not 1024 in a row fixes the cut at exactly 1023 characters, what a
    // 1024-byte buffer holds beside its terminator. Console and file share the limit.
    EXPECT_NE(c.err.find(std::string(1023, 'z')), std::string::npos);
    EXPECT_EQ(c.err.find(std::string(1024, 'z')), std::string::npos);
    std::string text = readFile(file);
    EXPECT_NE(text.find(std::string(1023, 'z')), std::string::npos);
    EXPECT_EQ(text.find(std::string(1024, 'z')), std::string::npos);
}

TEST_F(LogTest, SuppressedDebugDoesNotEvaluateArguments) {
    // The level test comes before anything else, so costly arguments are never built.
    int calls = 0;
    auto costly = [&] {
        ++calls;
        return "x";
    };
    log_setDebugLevel(0);
    // Two separate reasons to suppress are covered: here level 6 is above 0, and further down
    // level 0 would pass but the log is disabled. An ordinary function call would evaluate
    // costly() in both, so log_debug has to test before its arguments are reached.
    log_debug("t", 6, "%s\n", costly());
    log_setDisabled(1);
    log_debug("t", 0, "%s\n", costly());
    EXPECT_EQ(calls, 0);
}


// A thread that holds back its lines writes them, in order and with their format, at the
// flush; other threads keep writing at once; what exceeds the bound is counted.
TEST_F(LogTest, DeferredLinesWaitForTheFlush) {
    std::string file = dir.file("skyvane.log");
    log_setLogFile(file);
    log_setDebugLevel(2);
    capture([&] {
        LogDeferral held;
        log_info("first %d\n", 1);
        log_debug("velmor_prepareData", 2, "second\n");
        log_debug("velmor_prepareData", 3, "above the level\n");
        std::thread other([] { log_info("other thread\n"); });
        // The join guarantees that the other thread has finished its line before the file is read.
        // That this line is alone there shows that holding back applies to the calling thread
        // only.
        other.join();
        EXPECT_EQ(shape(readFile(file)), kPlainStamp + "  other thread\n");
        {
            // The end of this inner scope must not write anything, and "third" has to join the
            // lines already held by the outer object.
            LogDeferral nested;
            log_info("third\n");
        }
        EXPECT_EQ(readFile(file).find("first"), std::string::npos) << "nested flush waits for the outer one";
        held.flush();
        log_info("after\n");
    });
    // Held lines follow the other thread's line although two of them were logged earlier. The
    // level 3 line is absent because the level is 2.
    EXPECT_EQ(shape(readFile(file)), kPlainStamp + "  other thread\n" + kPlainStamp + "  first D\n" + kPlainStamp +
                                         " [velmor_prepareData] second\n" + kPlainStamp + "  third\n" + kPlainStamp +
                                         "  after\n");
}

TEST_F(LogTest, DeferredLinesAreBounded) {
    std::string file = dir.file("skyvane.log");
    log_setLogFile(file);
    const std::string big(1000, 'b');
    // Estimates how many lines fit: the text, its line end, a time value and three more bytes
    // each. With an 8-byte time_t that is 1012 bytes a line.
    const size_t fit = LogDeferral::kMaxBytes / (big.size() + 1 + sizeof(time_t) + 2 + 1);
    // There is no explicit flush: held goes out of scope inside the lambda, which writes the lines
    // before the file is read.
    capture([&] {
        LogDeferral held;
        for (size_t i = 0; i < fit + 50; ++i) log_info("%s\n", big.c_str());
    });
    std::string text = readFile(file);
    size_t lines = 0;
    for (size_t p = text.find(big); p != std::string::npos; p = text.find(big, p + big.size())) ++lines;
    // The exact number kept may fall up to four short of the estimate.
    EXPECT_LE(lines, fit);
    EXPECT_GT(lines, fit - 5);
    // Kept and dropped lines must add up to those sent: if exactly fit lines were written, the
    // notice has to say 50.
    EXPECT_NE(text.find(std::to_string(fit + 50 - lines) + " log lines dropped while output was held back.\n"),
              std::string::npos);
}

}  // namespace

// In the journal: no colour, no stamp, a priority prefix on every line, one record
// per line and no blank lines; the log file keeps its stamped form.
TEST_F(LogTest, JournalStyleLines) {
    std::string file = dir.file("j.log");
    log_setLogFile(file);
    log_setDebugLevel(2);
    log_setConsoleStyle(LogConsoleStyle::Journal);
    auto c = capture([] {
        log_info("Connection established.\n");
        log_info("Error loading ini file.\n");
        log_info("\n");
        log_info("first\n\nsecond\n");
        log_info("no line end");
        log_debug("net_connect", 2, "Connected to %s on port %d\n", "127.0.0.1", 33755);
        log_message(LogPriority::Warning, "Feed link down\n");
        log_console(LogPriority::Err, "Error opening the listening port %s\n", "32457");
    });
    EXPECT_EQ(c.err,
              "<6>Connection established.\n"
              "<3>Error loading ini file.\n"
              "<6>first\n"
              "<6>second\n"
              "<6>no line end\n"
              "<4>Feed link down\n"
              "<3>Error opening the listening port 32457\n");
    EXPECT_EQ(c.out, "<7>[net_connect] Connected to 127.0.0.1 on port 33755\n");
    const std::string text = readFile(file);
    EXPECT_EQ(text.find('<'), std::string::npos) << text;
    EXPECT_NE(shape(text).find(kPlainStamp + "  Connection established.\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Error opening the listening port"), std::string::npos);  // console only

    // On a terminal the direct lines keep their old form: the bare text.
    log_setConsoleStyle(LogConsoleStyle::Terminal);
    c = capture([] { log_console(LogPriority::Err, "Error opening the listening port %s\n", "32457"); });
    EXPECT_EQ(c.err, "Error opening the listening port 32457\n");
}

// The console form follows what the stream is, looked at once per stream: the journal
// only when JOURNAL_STREAM names this very stream (its device and inode), the plain
// stamped form on any other file or pipe, colour on a terminal unless NO_COLOR is set.
TEST_F(LogTest, ConsoleFormFollowsTheStream) {
    struct EnvGuard {
        ~EnvGuard() {
            unsetenv("JOURNAL_STREAM");
            unsetenv("NO_COLOR");
            log_setConsoleStyle(LogConsoleStyle::Auto);
        }
    } guard;
    log_setDebugLevel(1);
    auto logged = [](const std::function<void(int errFd)>& setEnv) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        setEnv(STDERR_FILENO);
        log_setConsoleStyle(LogConsoleStyle::Auto);
        log_info("Connection established.\n");
        log_debug("net_connect", 1, "Connected\n");
        fflush(stdout);
        fflush(stderr);
        Captured c;
        c.out = testing::internal::GetCapturedStdout();
        c.err = testing::internal::GetCapturedStderr();
        return c;
    };
    auto streamId = [](int fd) {
        struct stat st;
        fstat(fd, &st);
        return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    };
    const std::string plainErr = kPlainStamp + "  Connection established.\n";
    const std::string plainOut = kPlainStamp + " [net_connect]  Connected\n";

    // Standard error is the journal, standard output (another file) is not.
    Captured c = logged([&](int errFd) { setenv("JOURNAL_STREAM", streamId(errFd).c_str(), 1); });
    EXPECT_EQ(c.err, "<6>Connection established.\n");
    EXPECT_EQ(shape(c.out), plainOut);
    // No journal, a journal that is another file, or a value that is no device:inode.
    for (const char* value : std::vector<const char*>{"", "1:1", "journal", nullptr}) {
        SCOPED_TRACE(value ? value : "(unset)");
        c = logged([&](int) {
            if (value)
                setenv("JOURNAL_STREAM", value, 1);
            else
                unsetenv("JOURNAL_STREAM");
        });
        EXPECT_EQ(shape(c.err), plainErr);
        EXPECT_EQ(shape(c.out), plainOut);
    }

    // On a terminal: the coloured stamp, unless NO_COLOR asks for none.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int tty = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(tty, 0);
    auto onTerminal = [&](const char* noColour) {
        if (noColour)
            setenv("NO_COLOR", noColour, 1);
        else
            unsetenv("NO_COLOR");
        unsetenv("JOURNAL_STREAM");
        fflush(stderr);
        int saved = dup(STDERR_FILENO);
        dup2(tty, STDERR_FILENO);
        log_setConsoleStyle(LogConsoleStyle::Auto);
        log_info("Connection established.\n");
        fflush(stderr);
        dup2(saved, STDERR_FILENO);
        close(saved);
        std::string got;
        char buf[512];
        struct pollfd p {master, POLLIN, 0};
        while (poll(&p, 1, 200) > 0) {
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    };
    // The terminal turns the line end into CR LF.
    EXPECT_EQ(shape(onTerminal(nullptr)), shape(kColourStamp + "  Connection established.\r\n"));
    EXPECT_EQ(shape(onTerminal("")), shape(kColourStamp + "  Connection established.\r\n"));
    EXPECT_EQ(shape(onTerminal("1")), plainErr.substr(0, plainErr.size() - 1) + "\r\n");
    close(tty);
    close(master);
}

TEST(LogPriority, ByTheMessagesFirstWords) {
    const struct {
        const char* msg;
        LogPriority pri;
    } cases[] = {
        {"Error loading ini file (%s).\n", LogPriority::Err},
        {"Error authenticating Sharing-Key: bad\n", LogPriority::Err},
        {"Can't start serial communication. Device is null.\n", LogPriority::Err},
        {"Could not resolve host name specified in 'external_host'.\n", LogPriority::Err},
        {"Invalid sharing key. Sharing key must have exactly 32 chars.\n", LogPriority::Err},
        {"Sending datagram message error\n", LogPriority::Err},
        {"Configuration file /etc/skyvane.ini left unchanged: rename of the new text failed (x).\n",
         LogPriority::Err},
        {"Invalid value 'x' for 'y' in [client] (must be 1 to 9); using 3.\n", LogPriority::Warning},
        {"Can't connect to Velmor Server. Retry in 60 seconds.\n", LogPriority::Warning},
        {"No data from the source for 30 seconds: closing the connection and reconnecting.\n",
         LogPriority::Warning},
        {"Warning: KXLN item 4CA123 is late\n", LogPriority::Warning},
        {"Starting Skyvane Version 1.0 (build 1)\n", LogPriority::Notice},
        {"Connection with Kestrix server OK! Key accepted by server.\n", LogPriority::Notice},
        {"Skyvane is not configured yet, so it feeds nothing and waits:\n", LogPriority::Warning},
        {"no station position: set lat and lon (decimal degrees) in [client] of /etc/skyvane/skyvane.ini\n",
         LogPriority::Warning},
        {"/etc/skyvane.ini:12: [client] lat = '52,52' is not a decimal number; using default 0\n",
         LogPriority::Warning},
        {"/etc/skyvane.ini:3: [server] tls = 'yes' is not a boolean (true, false, 1 or 0); the daemon does not start "
         "until it is fixed\n",
         LogPriority::Err},
        {"Connection established.\n", LogPriority::Info},
        {"Using configuration file: /etc/skyvane.ini\n", LogPriority::Info},
        {"\n", LogPriority::Info},
    };
    for (const auto& t : cases) EXPECT_EQ(static_cast<int>(log_infoPriority(t.msg)), static_cast<int>(t.pri)) << t.msg;
}

// A message printed in several calls keeps its first line's priority, so
// `journalctl -p err` shows all of it; an unrelated line after it does not.
TEST_F(LogTest, ContinuationLinesKeepThePriority) {
    log_setConsoleStyle(LogConsoleStyle::Journal);
    auto c = capture([] {
        log_info("When 'network_mode' is enabled, you must specify one remote host for connection using\n");
        log_info("'external_host' parameter in [network] section of configuration file.\n");
        log_info("If it's your first time running this program, please check configuration file and setup\n");
        log_info("basic configuration.\n");
        log_info("no station position: set lat and lon in [client]\n");  // its own words decide
    });
    EXPECT_EQ(c.err,
              "<3>When 'network_mode' is enabled, you must specify one remote host for connection using\n"
              "<3>'external_host' parameter in [network] section of configuration file.\n"
              "<6>If it's your first time running this program, please check configuration file and setup\n"
              "<6>basic configuration.\n"
              "<4>no station position: set lat and lon in [client]\n");
}

// Control characters never reach a sink raw; log_escape also folds line ends, so peer
// text cannot start a record of its own.
TEST_F(LogTest, ControlCharactersAreEscaped) {
    EXPECT_EQ(log_escape("bad\x1b[31mkey\n<3>forged\\\t\x7f"), "bad\\x1b[31mkey\\n<3>forged\\\\\\t\\x7f");
    EXPECT_EQ(log_escape("plain text"), "plain text");

    std::string file = dir.file("c.log");
    log_setLogFile(file);
    for (LogConsoleStyle style : {LogConsoleStyle::Terminal, LogConsoleStyle::Journal}) {
        log_setConsoleStyle(style);
        auto c = capture([] { log_info("Error authenticating Sharing-Key: %s\n", "x\x1b]0;owned\x07y"); });
        EXPECT_EQ(c.err.find("\x1b]"), std::string::npos) << c.err;
        EXPECT_NE(c.err.find("x\\x1b]0;owned\\x07y\n"), std::string::npos) << c.err;
    }
    EXPECT_EQ(readFile(file).find('\x1b'), std::string::npos);
}
