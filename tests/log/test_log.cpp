// Console and file formats of the log, the level and filter rules, the file failure.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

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
    // The log settings are global to the process, so a level, filter or file left by one test
    // would change the next. Running this in TearDown also detaches the log from its file while
    // dir still exists, because members are destroyed later.
    static void reset() {
        log_setDisabled(0);
        log_setDebugLevel(0);
        log_setDebugFilter("");
        log_setLogFile("");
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
