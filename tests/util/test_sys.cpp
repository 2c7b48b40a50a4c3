// Process helpers and station identity.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "test_support.h"
#include "util/sys.h"

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// A program that writes each of its arguments on its own line into the file named by
// its first option, so a test sees exactly the argument vector it was started with.
std::string writeRecorder(const TempDir& dir) {
    std::string script = dir.file("record.sh");
    // The script collects its lines in "$out.tmp" and renames that file at the end, so the final
    // name appears with its content complete. The tests wait for the name and then read at once;
    // writing straight to it would let them see half a list. "$0" comes first, then "$@", which
    // still includes the output path itself.
    writeFile(script,
              "#!/bin/sh\nout=$1\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\" >> \"$out.tmp\"; done\nmv "
              "\"$out.tmp\" \"$out\"\n");
    // The execute bit is needed because run_cmd3 is given the script's path as the program itself,
    // not as an argument to a shell.
    chmod(script.c_str(), 0755);
    return script;
}

TEST(RunCmd3, SplitsWordsAtRunsOfSpaces) {
    struct Case {
        const char* command;
        std::vector<std::string> words;
    };
    // Runs at the start, in the middle or at the end give no empty words, so a command that is
    // empty or all spaces yields an empty vector, not one holding "".
    const Case cases[] = {
        {"/bin/prog -a  -b", {"/bin/prog", "-a", "-b"}},
        {"  /bin/prog    x   ", {"/bin/prog", "x"}},
        {"/bin/prog", {"/bin/prog"}},
        {"", {}},
        {"    ", {}},
        {"/bin/prog\targ", {"/bin/prog\targ"}},  // only spaces separate
    };
    for (const auto& c : cases) EXPECT_EQ(run_splitWords(c.command), c.words) << "'" << c.command << "'";
}

TEST(RunCmd3, StartsProgramWithItsWordsAsArguments) {
    TempDir dir;
    std::string script = writeRecorder(dir);
    std::string out = dir.file("args");
    // The uneven gaps are deliberate: an empty word slipping through would show up as a blank line
    // in the recorded arguments.
    pid_t pid = run_cmd3(script + "   " + out + "  --gain   42 --net");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(testsupport::waitFor([&] { return testsupport::fileExists(out); }, std::chrono::seconds(5)));
    EXPECT_EQ(testsupport::readLines(out), (std::vector<std::string>{script, out, "--gain", "42", "--net"}));
}

// The limit counts every word, the program and the output path included: 2 + 27 = 29 words pass
// and 2 + 28 = 30 are refused. The recorder writes one line per word, so 29 lines also show that
// nothing was cut off on the way.
TEST(RunCmd3, HonoursTheWordLimit) {
    TempDir dir;
    std::string script = writeRecorder(dir);
    std::string out = dir.file("args");
    std::string cmd = script + " " + out;
    for (int i = 0; i < 27; ++i) cmd += " a" + std::to_string(i);  // 29 words: accepted
    ASSERT_GT(run_cmd3(cmd), 0);
    ASSERT_TRUE(testsupport::waitFor([&] { return testsupport::fileExists(out); }, std::chrono::seconds(5)));
    EXPECT_EQ(testsupport::readLines(out).size(), 29u);

    std::string out2 = dir.file("args2");
    std::string longer = script + " " + out2;
    for (int i = 0; i < 28; ++i) longer += " a" + std::to_string(i);  // 30 words: refused
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_cmd3(longer), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("too many words"), std::string::npos);
    // An absence cannot be waited for, so the test gives a wrongly started child 200 ms to write
    // its file before looking.
    usleep(200000);
    EXPECT_FALSE(testsupport::fileExists(out2));
}

TEST(RunCmd3, FailuresReturnMinusOne) {
    // This check comes before the emulator skip because an empty command has no program to
    // execute, so it does not depend on how a failed exec is reported.
    EXPECT_EQ(run_cmd3(""), -1);
    SKYVANE_SKIP_UNDER_EMULATION("the emulator starts programs with fork, so a failed exec is not reported to posix_spawn");
    EXPECT_EQ(run_cmd3("/no/such/program -x"), -1);
    EXPECT_EQ(run_cmd3("true"), -1);  // PATH is not searched
}

TEST(RunCmd2, RunsThroughTheShell) {
    TempDir dir;
    std::string out = dir.file("shell");
    // The quoted double space, the redirection and the && all need a shell to work; run_cmd3 would
    // split the text at spaces instead. The file is polled for because the test gets no result
    // from the call to wait on, and the mv makes it appear whole.
    run_cmd2("echo \"a  b\" > " + out + ".tmp && mv " + out + ".tmp " + out);
    ASSERT_TRUE(testsupport::waitFor([&] { return testsupport::fileExists(out); }, std::chrono::seconds(5)));
    EXPECT_EQ(readFile(out), "a  b\n");
}

// The serial found is kept for the whole process, so the order of these steps matters: the
// expected 0 holds only while no earlier call in the same process has found a serial.
TEST(CpuSerial, ReadsLastSerialLineAndKeepsIt) {
    TempDir dir;
    std::string none = dir.file("none");
    writeFile(none, "processor\t: 0\nmodel name\t: ARMv7\n");
    EXPECT_EQ(sys_readCpuSerial(none.c_str()), 0u);  // nothing found yet

    std::string pi = dir.file("pi");
    // Both spellings match, so the key is compared without regard to case, and the later line
    // wins: 0x12ab34cd is replaced by 0xdeadbeef.
    writeFile(
        pi,
        "processor\t: 0\nSerial\t\t: 0000000012ab34cd\nHardware\t: BCM2835\nSERIAL\t\t: 00000000deadbeef\n");
    EXPECT_EQ(sys_readCpuSerial(pi.c_str()), 0xdeadbeefull);
    // A file without the line (or no file) returns the kept value.
    EXPECT_EQ(sys_readCpuSerial(none.c_str()), 0xdeadbeefull);
    EXPECT_EQ(sys_readCpuSerial(dir.file("absent").c_str()), 0xdeadbeefull);
    std::string spaced = dir.file("spaced");
    // Were this line accepted, the result would be 0x1234 instead of the kept value.
    writeFile(spaced, "Serial : 1234\n");  // not the exact "serial\t\t:" form
    EXPECT_EQ(sys_readCpuSerial(spaced.c_str()), 0xdeadbeefull);
}

TEST(MacAddress, FormsAgree) {
    auto with = sys_macAddressText(true);
    auto without = sys_macAddressText(false);
    ASSERT_EQ(with.has_value(), without.has_value());
    if (!with) GTEST_SKIP() << "no non-loopback interface here";
    // Six bytes as two hex digits each make 12 characters, and the five colons between them make
    // 17.
    ASSERT_EQ(with->size(), 17u);
    ASSERT_EQ(without->size(), 12u);
    std::string stripped;
    for (char c : *with)
        if (c != ':') stripped += c;
    EXPECT_EQ(stripped, *without);
    for (char c : *without) EXPECT_TRUE(isdigit(c) || (c >= 'a' && c <= 'f')) << *without;
}

TEST(FileSize, SizesAndFailure) {
    TempDir dir;
    writeFile(dir.file("f"), std::string(1234, 'x'));
    writeFile(dir.file("e"), "");
    EXPECT_EQ(fseek_filesize(dir.file("f").c_str()), 1234);
    EXPECT_EQ(fseek_filesize(dir.file("e").c_str()), 0);
    // A missing file gives -1, which keeps it apart from an empty one, whose size is 0.
    EXPECT_EQ(fseek_filesize(dir.file("absent").c_str()), -1);
}

TEST(Text, LengthAndAppend) {
    EXPECT_EQ(sys_textLength(static_cast<const char*>(nullptr)), 0u);
    EXPECT_EQ(sys_textLength(""), 0u);
    EXPECT_EQ(sys_textLength("abc"), 3u);
    EXPECT_EQ(sys_textLength(std::optional<std::string>()), 0u);
    EXPECT_EQ(sys_textLength(std::optional<std::string>("abcd")), 4u);

    // Starting from nullptr makes a new buffer. Each call may move the text, so the result has to
    // replace the old pointer, and the last one is released with free().
    char* t = text_appendAlloc(nullptr, "%s", "/usr/bin/prog");
    t = text_appendAlloc(t, " --gain %d", 42);
    t = text_appendAlloc(t, " --lat %.2f", 52.5);
    EXPECT_STREQ(t, "/usr/bin/prog --gain 42 --lat 52.50");
    // A piece is cut at 4095 characters, never overflows.
    std::string big(5000, 'y');
    t = text_appendAlloc(t, "%s", big.c_str());
    // The text before was 13 + 10 + 12 = 35 characters; of the 5000 added, 4095 are kept.
    EXPECT_EQ(strlen(t), 35u + 4095u);
    free(t);

    std::string s;
    text_append(s, "%s-%d", "a", 1);
    text_append(s, "%s", "");
    text_append(s, "+%s", "b");
    EXPECT_EQ(s, "a-1+b");
}

// ---- Capabilities of children -------------------------------------------------------

// The calling thread's ambient set, raised by one capability it holds (as the service
// unit grants CAP_SYS_TIME), for the lifetime of the object. Needs that capability in
// the permitted set: root, or a run under setpriv.
class AmbientCap {
public:
    // Raising an ambient capability requires it in both the permitted and the inheritable set, so
    // it is added to the inheritable one first. When a step fails, raised_ stays false and the
    // test can skip.
    explicit AmbientCap(int cap) {
        __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        if (syscall(SYS_capget, &hdr, data) != 0) return;
        saved_[0] = data[0];
        saved_[1] = data[1];
        // Version 3 of the interface splits each set into two 32-bit words. CAP_SYS_TIME is 25, so
        // it lands in data[0] as 1 << 25 = 0x02000000.
        data[cap / 32].inheritable |= 1u << (cap % 32);
        if (syscall(SYS_capset, &hdr, data) != 0) return;
        changed_ = true;
        raised_ = prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) == 0;
    }
    ~AmbientCap() {
        prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
        // Only a successful capset needs undoing. changed_ is separate from raised_ because the
        // inheritable set may have been altered even though the ambient raise then failed.
        if (!changed_) return;
        __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
        syscall(SYS_capset, &hdr, saved_);
    }
    bool raised() const { return raised_; }

private:
    __user_cap_data_struct saved_[2]{};
    bool changed_ = false;
    bool raised_ = false;
};

// The mask a process status text shows for one set ("CapAmb:", "CapInh:"; "" when absent).
std::string capMask(const std::string& status, const char* key = "CapAmb:") {
    // For "CapAmb:\t0000000002000000\n" this skips the key and the tab and returns the 16 digits
    // up to the line's end.
    size_t p = status.find(key);
    if (p == std::string::npos) return "";
    p = status.find_first_not_of(" \t", p + strlen(key));
    return status.substr(p, status.find('\n', p) - p);
}
std::string capAmb(const std::string& status) { return capMask(status); }

// Every way this daemon starts a child: a companion (run_cmd3 / run_spawnWords), a shell
// command (run_cmd2, run_cmdWait) and the clock commands. Only the clock keeps the
// ambient capability; the others start with empty ambient and inheritable sets.
TEST(ChildCapabilities, OnlyTheClockCommandsKeepTheAmbientSet) {
    AmbientCap cap(CAP_SYS_TIME);
    if (!cap.raised()) GTEST_SKIP() << "cannot raise CAP_SYS_TIME into the ambient set here (not root)";
    // Capabilities belong to a thread, not the process, so the test reads the status of its own
    // thread.
    const std::string mine = capAmb(readFile("/proc/thread-self/status"));
    ASSERT_EQ(mine, "0000000002000000") << "the test thread itself carries CAP_SYS_TIME";

    TempDir dir;
    const std::string probe = dir.file("probe.sh");
    // /proc/self here is the grep process, started by the script, so the masks show what has
    // survived every exec down to a grandchild.
    writeFile(probe, "#!/bin/sh\ngrep -e CapAmb -e CapInh /proc/self/status > \"$1.tmp\"\nmv \"$1.tmp\" \"$1\"\n");
    chmod(probe.c_str(), 0755);
    auto seen = [&](const std::string& out) {
        EXPECT_TRUE(testsupport::waitFor([&] { return testsupport::fileExists(out); }, std::chrono::seconds(5)));
        return testsupport::fileExists(out) ? capAmb(readFile(out)) : std::string("(no output)");
    };
    // This one does not wait for the file, so it must be called after seen() has done so for the
    // same path.
    auto inheritable = [&](const std::string& out) {
        return testsupport::fileExists(out) ? capMask(readFile(out), "CapInh:") : std::string("(no output)");
    };

    const std::string companion = dir.file("companion"), words = dir.file("words"), shell = dir.file("shell"),
                      waited = dir.file("waited"), clock = dir.file("clock");
    pid_t a = run_cmd3(probe + " " + companion);
    ASSERT_GT(a, 0);
    pid_t b = run_spawnWords({probe, words});
    ASSERT_GT(b, 0);
    run_cmd2(probe + " " + shell);
    EXPECT_EQ(run_cmdWait(probe + " " + waited), 0);
    EXPECT_EQ(run_cmdWait(probe + " " + clock, ChildCaps::KeepAmbient), 0);

    EXPECT_EQ(seen(companion), "0000000000000000");
    EXPECT_EQ(seen(words), "0000000000000000");
    EXPECT_EQ(seen(shell), "0000000000000000");
    EXPECT_EQ(seen(waited), "0000000000000000");
    EXPECT_EQ(seen(clock), "0000000002000000");
    for (const std::string& out : {companion, words, shell, waited})
        EXPECT_EQ(inheritable(out), "0000000000000000") << out;
    EXPECT_EQ(inheritable(clock), "0000000002000000") << "the clock commands keep what they need";
    // The probe's file appears just before its script exits, so these waits block until both
    // companions are really gone and leave no zombies to later tests.
    for (pid_t p : {a, b}) waitpid(p, nullptr, 0);
    run_reapChildren();
}

}  // namespace
