// Getter and setter semantics of the configuration file.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>

#include <thread>

#include "config/config.h"
#include "test_support.h"

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// Each odd line serves a test: alt is no number, external_port has a letter inside, use_gnss is
// neither true nor false, and key is present but empty. Several tests also compare the file byte
// for byte with this text or search it for the comment lines, so an edit here reaches well beyond
// the getter tests.
const char* kSample =
    "# station settings\n"
    "[client]\n"
    "# the owner's key\n"
    "key=\n"
    "lat=52.25\n"
    "alt=notanumber\n"
    "dump_agc=1\n"
    "dump_fix=false\n"
    "use_gnss=maybe\n"
    "sn=ABC123\n"
    "[network]\n"
    "external_port=30x05\n"
    "beast_input_port=32004\n";

// GoogleTest builds a new fixture object for each test, so every test starts from its own folder
// and a fresh copy of the sample. What one setter test writes is never seen by another.
class IniTest : public ::testing::Test {
protected:
    void SetUp() override {
        path = dir.file("skyvane.ini");
        writeFile(path, kSample);
    }
    TempDir dir;
    std::string path;
};

// A default of std::nullopt makes "missing" distinct from any text. Passing a real default for the
// empty key shows that emptiness alone doesn't trigger the fallback.
TEST_F(IniTest, StringValueEmptyAndMissing) {
    EXPECT_EQ(ini_getString(path, "client", "sn", std::nullopt), std::optional<std::string>("ABC123"));
    // Present but empty is the empty text, not the default.
    EXPECT_EQ(ini_getString(path, "client", "key", std::string("dflt")), std::optional<std::string>(""));
    EXPECT_EQ(ini_getString(path, "client", "nokey", std::string("dflt")),
              std::optional<std::string>("dflt"));
    EXPECT_EQ(ini_getString(path, "client", "nokey", std::nullopt), std::nullopt);
    EXPECT_EQ(ini_getString(path, "nosection", "sn", std::nullopt), std::nullopt);

    // The overload that fills a variable must also clear it. Starting from "old" shows that a
    // missing key without a default leaves no earlier value behind.
    std::optional<std::string> slot = std::string("old");
    ini_getString(slot, path, "client", "nokey", std::nullopt);
    EXPECT_EQ(slot, std::nullopt);
}

TEST_F(IniTest, NumbersAndBooleansFallBackToDefault) {
    // In each row the wanted value is the default itself. A getter that took the leading digits of
    // external_port=30x05 would return 30 instead of 30005 and fail.
    struct Case {
        const char* section;
        const char* key;
        int def;
        int want;
    };
    const Case ints[] = {
        {"client", "alt", -999, -999},               // not a number
        {"network", "external_port", 30005, 30005},  // trailing garbage
        {"client", "missing", 7, 7},
        {"missing", "alt", 8, 8},
    };
    for (const auto& c : ints) EXPECT_EQ(ini_getInt(path, c.section, c.key, c.def), c.want) << c.key;

    // The defaults are the opposite of the stored values: dump_agc=1 is read with default 0,
    // dump_fix=false with default 1. A getter that merely returned its default would fail both.
    EXPECT_EQ(ini_getBool(path, "client", "dump_agc", 0), 1);
    EXPECT_EQ(ini_getBool(path, "client", "dump_fix", 1), 0);
    EXPECT_EQ(ini_getBool(path, "client", "use_gnss", 1), 1);  // unparsable
    EXPECT_EQ(ini_getBool(path, "client", "missing", 0), 0);
    EXPECT_DOUBLE_EQ(ini_getDouble(path, "client", "lat", 0), 52.25);
    EXPECT_DOUBLE_EQ(ini_getDouble(path, "client", "sn", -10), -10);
    EXPECT_EQ(ini_hasGroup(path, "network"), 1);
    EXPECT_EQ(ini_hasGroup(path, "vhf"), 0);
}

// A file that does not parse must behave just like one that is absent. The broken text does
// contain key=1, so the integer read giving 5 shows that nothing is salvaged from the readable
// lines.
TEST_F(IniTest, BrokenOrMissingFileGivesDefaults) {
    std::string broken = dir.file("broken.ini");
    writeFile(broken, "[client\nkey=1\nthis is not a key file line\n");
    for (const std::string& p : {broken, dir.file("absent.ini")}) {
        EXPECT_EQ(ini_getInt(p, "client", "key", 5), 5);
        EXPECT_EQ(ini_getBool(p, "client", "key", 1), 1);
        EXPECT_DOUBLE_EQ(ini_getDouble(p, "client", "key", 1.5), 1.5);
        EXPECT_EQ(ini_getString(p, "client", "key", std::string("d")), std::optional<std::string>("d"));
        EXPECT_EQ(ini_hasGroup(p, "client"), 0);
    }
    EXPECT_FALSE(testsupport::fileExists(dir.file("absent.ini")));  // getters never create it
}

// Covers three kinds of change: replacing a text, replacing a number whose old value was unusable,
// and adding a key in a section that did not exist yet.
TEST_F(IniTest, SetterKeepsCommentsAndOtherKeysAndIsSeenByNextGetter) {
    ASSERT_EQ(ini_setString(path, "client", "sn", "XYZ"), 1);
    ASSERT_EQ(ini_setInt(path, "network", "external_port", 30123), 1);
    ASSERT_EQ(ini_setDouble(path, "newsection", "gain", 42.5), 1);
    // The raw text is searched because the getters cannot show whether comments survived.
    std::string text = readFile(path);
    EXPECT_NE(text.find("# station settings"), std::string::npos);
    EXPECT_NE(text.find("# the owner's key"), std::string::npos);
    EXPECT_NE(text.find("beast_input_port=32004"), std::string::npos);
    EXPECT_EQ(ini_getString(path, "client", "sn", std::nullopt), std::optional<std::string>("XYZ"));
    // The default 0 differs from the number written, so 30123 can only come from the file.
    EXPECT_EQ(ini_getInt(path, "network", "external_port", 0), 30123);
    EXPECT_DOUBLE_EQ(ini_getDouble(path, "newsection", "gain", 0), 42.5);
    EXPECT_DOUBLE_EQ(ini_getDouble(path, "client", "lat", 0), 52.25);
}

TEST_F(IniTest, SetterCreatesMissingFile) {
    std::string fresh = dir.file("fresh.ini");
    ASSERT_EQ(ini_setString(fresh, "client", "key", "k"), 1);
    EXPECT_EQ(ini_getString(fresh, "client", "key", std::nullopt), std::optional<std::string>("k"));
    // It holds the sharing key: nobody but its owner may read it.
    struct stat st;
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    // The mask 07777 takes in the setuid, setgid and sticky bits as well, so the mode must be
    // exactly 0600. A plain create under the common umask 022 would give 0644 and fail.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(IniTest, TextThatWouldNotReadBackIsRefusedAndTheFileLeftAlone) {
    // What a remote command may send: a line break that would add a key if written
    // raw, whitespace GLib drops on the way back in, bytes that are not text.
    const std::string refused[] = {
        "A\n[server]\na_host=evil", "\fleading form feed", "\vleading tab", "tab\there",
        "cr\r",                     std::string("cut\0short", 9), "\xff\xfe not UTF-8", "del\x7f",
    };
    for (const std::string& v : refused) {
        // PrintToString escapes control and invalid bytes, so a failure message stays readable.
        SCOPED_TRACE(testing::PrintToString(v));
        const std::string before = readFile(path);
        EXPECT_EQ(ini_setString(path, "client", "sn", v), 0);
        EXPECT_EQ(readFile(path), before);
        // The setter and config_isStorableText must agree, so that a caller can test a value
        // beforehand and get the same verdict.
        EXPECT_FALSE(config_isStorableText(v));
    }
    // Text the format has to escape still goes in and comes back unchanged.
    for (const std::string v : {"  leading and trailing  ", "back\\slash", "[mlat]", "a=b=c", "# not a comment",
                                "caf\xc3\xa9", ""}) {
        SCOPED_TRACE(v);
        // The values go into the same key one after another, so each read must return the text
        // just written. Spaces at the ends would be lost if stored raw, and the last value, an
        // empty text, must come back as empty rather than missing.
        EXPECT_EQ(ini_setString(path, "client", "sn", v), 1);
        EXPECT_EQ(ini_getString(path, "client", "sn", std::nullopt), std::optional<std::string>(v));
    }
    // The first refused value carried a whole [server] section. Its absence after all the writes
    // shows that no part of it reached the file.
    EXPECT_EQ(ini_getString(path, "server", "a_host", std::nullopt), std::nullopt);
}

TEST_F(IniTest, NumberThatIsNotFiniteIsRefused) {
    const std::string before = readFile(path);
    // The stored latitude is 52.25 before this loop. Comparing the whole file afterwards shows
    // that NaN and both infinities neither replaced it nor touched any other line.
    for (double v : {std::nan(""), (double)INFINITY, -(double)INFINITY}) EXPECT_EQ(ini_setDouble(path, "client", "lat", v), 0);
    EXPECT_EQ(readFile(path), before);
    EXPECT_EQ(ini_setDouble(path, "client", "lat", -33.8688), 1);
    EXPECT_DOUBLE_EQ(ini_getDouble(path, "client", "lat", 0), -33.8688);
}

// Carrying on after a failed parse would mean writing a file without the content that could not be
// read. The setter therefore has to stop with 0 and keep even the garbage.
TEST_F(IniTest, SetterRefusesBrokenFileAndLeavesItAlone) {
    std::string broken = dir.file("broken.ini");
    const std::string content = "[client\ngarbage\n";
    writeFile(broken, content);
    EXPECT_EQ(ini_setString(broken, "client", "key", "x"), 0);
    EXPECT_EQ(readFile(broken), content);
}

TEST_F(IniTest, SetterKeepsFileModeAndFollowsSymlink) {
    chmod(path.c_str(), 0600);
    std::string link = dir.file("link.ini");
    // Renaming a new file onto the link's own name would turn the link into a regular file. lstat
    // looks at the link itself and catches that, while stat follows it to the real file for the
    // mode check.
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    ASSERT_EQ(ini_setString(link, "client", "sn", "VIA_LINK"), 1);
    struct stat ls;
    ASSERT_EQ(lstat(link.c_str(), &ls), 0);
    EXPECT_TRUE(S_ISLNK(ls.st_mode));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(ini_getString(path, "client", "sn", std::nullopt), std::optional<std::string>("VIA_LINK"));
}

TEST_F(IniTest, RewriteKeepsOwnerAndNarrowsModeThroughTheLink) {
    // As the package lays it out: the service user's file behind a link, rewritten by a
    // setter run with sudo. The owner must stay, the mode never exceed 0600.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
    // The ids only have to differ from those of the root process running the test. A rewrite that
    // forgot to hand over the new file would leave it owned by user 0.
    const uid_t uid = 65534;
    const gid_t gid = 65534;
    // The mode after the rewrite is the old one limited to 0600: 0644 & 0600 is 0600, and 0400 &
    // 0600 is 0400. The 0400 row fails a setter that simply applies 0600 to everything.
    struct Case {
        mode_t before;
        mode_t after;
    };
    const Case cases[] = {{0644, 0600}, {0640, 0600}, {0600, 0600}, {0400, 0400}, {0660, 0600}};
    for (const Case& c : cases) {
        // std::to_string prints the mode in decimal, so 0644 gives "real-420.ini". The name only
        // has to be unique per row; the failure messages print the mode in octal.
        std::string real = dir.file("real-" + std::to_string(c.before) + ".ini");
        std::string link = dir.file("link-" + std::to_string(c.before) + ".ini");
        writeFile(real, kSample);
        ASSERT_EQ(chown(real.c_str(), uid, gid), 0);
        ASSERT_EQ(chmod(real.c_str(), c.before), 0);
        ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
        ASSERT_EQ(ini_setString(link, "client", "key", "0123456789abcdef0123456789abcdef"), 1);
        struct stat ls;
        ASSERT_EQ(lstat(link.c_str(), &ls), 0);
        EXPECT_TRUE(S_ISLNK(ls.st_mode)) << std::oct << c.before;
        struct stat st;
        ASSERT_EQ(stat(real.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, uid) << std::oct << c.before;
        EXPECT_EQ(st.st_gid, gid) << std::oct << c.before;
        EXPECT_EQ(st.st_mode & 07777, c.after) << std::oct << c.before;
        EXPECT_EQ(ini_getString(real, "client", "key", std::nullopt),
                  std::optional<std::string>("0123456789abcdef0123456789abcdef"));
    }
}

TEST_F(IniTest, ReaderNeverSeesHalfWrittenFile) {
    // Another thread rewrites the file over and over; every read must still see it whole.
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 200; ++i) ini_setInt(path, "network", "counter", i);
        done = true;
    });
    int bad = 0;
    while (!done) {
        // The writer changes only counter, so lat must read 52.25 at any moment. A read that met
        // an empty or cut file would fall back to 0 and be counted.
        if (ini_getDouble(path, "client", "lat", 0) != 52.25) ++bad;
    }
    // The join must come before the test ends: the thread uses path by reference, and destroying a
    // std::thread that is still joinable terminates the program.
    writer.join();
    EXPECT_EQ(bad, 0);
}

// The getters keep the parse of a file while its text stays the same: every rewrite
// must still show in the very next read, also one in place that keeps the size and
// the time stamp (a quick edit within one clock tick), and also when more files are
// read in turn than the getters keep.
TEST_F(IniTest, EveryRewriteShowsInTheNextRead) {
    // These time stamps are taken once and put on every later version, so the modification time
    // never tells two versions apart.
    struct stat first;
    ASSERT_EQ(stat(path.c_str(), &first), 0);
    // The stamps have to be set after the write, since writing moves the modification time. With
    // the size equal as well, as between the first two versions, a check of size and modification
    // time alone would take the new text for the old.
    auto rewrite = [&](const std::string& p, const std::string& text) {
        writeFile(p, text);
        const struct timespec times[2] = {first.st_atim, first.st_mtim};
        ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    };
    // Each row differs from the one before in a way that would expose a stale parse. A fix of 7
    // means the default came back, because dump_fix is absent, refused, or in a file that does not
    // parse. The last row repeats the first text, so returning to an earlier version must work
    // too.
    const struct {
        const char* text;
        const char* sn;  // nullptr: missing
        int fix;         // dump_fix read with default 7
        int hasVhf;
    } versions[] = {
        {"[client]\nsn=AAA111\ndump_fix=0\n", "AAA111", 0, 0},
        {"[client]\nsn=BBB222\ndump_fix=1\n", "BBB222", 1, 0},  // same size
        {"[client]\nsn=BBB222\ndump_fix=x\n", "BBB222", 7, 0},  // a refused value
        {"[client]\nsn=BBB222\n[vhf]\nmode=scan\n", "BBB222", 7, 1},
        {"[client\nsn=CCC333\n", nullptr, 7, 0},                  // does not parse
        {"[client]\nsn=DDD444\ndump_fix=0\n", "DDD444", 0, 0},
        {"", nullptr, 7, 0},
        {"[client]\nsn=AAA111\ndump_fix=0\n", "AAA111", 0, 0},  // an old text again
    };
    for (const auto& v : versions) {
        rewrite(path, v.text);
        auto sn = ini_getString(path, "client", "sn", std::nullopt);
        EXPECT_EQ(sn, v.sn ? std::optional<std::string>(v.sn) : std::nullopt) << v.text;
        EXPECT_EQ(ini_getInt(path, "client", "dump_fix", 7), v.fix) << v.text;
        EXPECT_EQ(ini_hasGroup(path, "vhf"), v.hasVhf) << v.text;
    }

    // Eight files read in turn, each rewritten between two rounds of reads.
    std::vector<std::string> files;
    for (int i = 0; i < 8; ++i) files.push_back(dir.file("f" + std::to_string(i) + ".ini"));
    // All eight files are rewritten before any is read again. The expected number names both round
    // and file: file 5 in round 2 must read 205, while a parse left from the round before would
    // give 105, and a mix-up between files would change the last digit.
    for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < files.size(); ++i)
            rewrite(files[i], "[client]\nalt=" + std::to_string(100 * round + int(i)) + "\n");
        for (size_t i = 0; i < files.size(); ++i)
            EXPECT_EQ(ini_getInt(files[i], "client", "alt", -1), 100 * round + int(i)) << files[i];
    }
}

// Each typed getter takes only what its type allows and says why it refused the rest.
TEST(StrictValues, EachTypeTakesOnlyWhatItShould) {
    TempDir dir;
    const std::string path = dir.file("skyvane.ini");
    // Selects the getter to call and, for Lat and Lon, the key as well. Those two getters take no
    // section argument.
    enum Kind { Int, Bool, Double, Lat, Lon };
    struct Case {
        Kind kind;
        const char* value;
        bool accepted;
        // One double holds the result of every getter; int and boolean results convert to it
        // without loss. The default 7 is no boolean value, so for Bool rows it shows clearly that
        // the value was refused.
        double want;  // the value read (the default, 7, when refused)
        const char* why;
    };
    const Case cases[] = {
        {Int, "42", true, 42, nullptr},
        {Int, " -3 ", true, -3, nullptr},
        {Int, "+5", true, 5, nullptr},
        {Int, "3o005", false, 7, "is not a whole number"},
        {Int, "12.5", false, 7, "is not a whole number"},
        {Int, "", false, 7, "is not a whole number"},
        {Int, "-", false, 7, "is not a whole number"},
        {Int, "99999999999", false, 7, "is out of range (-2147483648 to 2147483647)"},
        {Int, "0x10", false, 7, "is not a whole number"},
        {Bool, "true", true, 1, nullptr},
        {Bool, "0", true, 0, nullptr},
        {Bool, "t", false, 7, "is not a boolean (true, false, 1 or 0)"},  // once read as true
        {Bool, "yes", false, 7, "is not a boolean (true, false, 1 or 0)"},
        {Bool, "", false, 7, "is not a boolean (true, false, 1 or 0)"},   // once read as true
        {Double, "-9.99", true, -9.99, nullptr},
        {Double, "1e3", true, 1000, nullptr},
        {Double, "52,52", false, 7, "is not a number"},
        {Double, "abc", false, 7, "is not a number"},
        {Double, "nan", false, 7, "is not a finite number"},
        {Double, "inf", false, 7, "is not a finite number"},
        {Double, "0x1p3", false, 7, "is not a number"},
        {Lat, "52.52", true, 52.52, nullptr},
        {Lat, "-90", true, -90, nullptr},
        {Lat, "90.5", false, 7, "is out of range (-90 to 90)"},
        {Lat, "52,52", false, 7, "is not a number"},
        {Lon, "-180", true, -180, nullptr},
        {Lon, "200", true, 200, nullptr},  // 0 to 360 is a longitude too
        {Lon, "360.5", false, 7, "is out of range (-180 to 360)"},
        {Lon, "-180.5", false, 7, "is out of range (-180 to 360)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // The latitude and longitude rows use the real key names; the plain typed getters work
        // with any key, so "v" will do.
        const char* key = c.kind == Lat ? "lat" : c.kind == Lon ? "lon" : "v";
        writeFile(path, std::string("# station\n[client]\n") + key + "=" + c.value + "\nother=1\n");
        // Capturing has to start before the getter runs, since the message is written during the
        // read.
        testing::internal::CaptureStderr();
        double got = 0;
        switch (c.kind) {
        case Int: got = ini_getInt(path, "client", key, 7); break;
        case Bool: got = ini_getBool(path, "client", key, 7); break;
        case Double: got = ini_getDouble(path, "client", key, 7); break;
        case Lat: got = ini_getLatitude(path, key, 7); break;
        case Lon: got = ini_getLongitude(path, key, 7); break;
        }
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_DOUBLE_EQ(got, c.want);
        if (c.accepted) {
            EXPECT_EQ(err, "");
        } else {
            // For the Int row "3o005" this gives path:3: [client] v = '3o005' is not a whole
            // number; using 7. The value is quoted trimmed, and a boolean default is printed as a
            // word, so 7 appears as true.
            const std::string line = path + ":3: [client] " + key + " = '" + config_trimmed(c.value) + "' " + c.why +
                                     "; using " + (c.kind == Bool ? "true" : "7") + "\n";
            EXPECT_NE(err.find(line), std::string::npos) << err;
        }
    }
}

// The getters run on several threads every second: a bad value is said once per
// version of the file, and again once the file changed.
TEST(StrictValues, SaidOncePerVersionOfTheFile) {
    TempDir dir;
    const std::string path = dir.file("skyvane.ini");
    // Counts the occurrences of what in text. The search resumes one character after each hit, so
    // overlapping hits count too, and npos ends the loop.
    auto count = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
        return n;
    };
    writeFile(path, "[client]\nalt=high\n");
    testing::internal::CaptureStderr();
    // Every read must still return the default; only the message is limited to one.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(ini_getInt(path, "client", "alt", -999), -999);
    EXPECT_EQ(count(testing::internal::GetCapturedStderr(), "alt = 'high'"), 1u);

    // A rewrite of the same length within the same clock tick is still a new version.
    writeFile(path, "[client]\nalt=HIGH\n");
    // GetCapturedStderr ends a capture, so each phase starts a new one and counts only its own
    // messages.
    testing::internal::CaptureStderr();
    for (int i = 0; i < 5; ++i) ini_getInt(path, "client", "alt", -999);
    EXPECT_EQ(count(testing::internal::GetCapturedStderr(), "alt = 'HIGH'"), 1u);

    // A reload says it again.
    config_forgetWarnings();
    testing::internal::CaptureStderr();
    ini_getInt(path, "client", "alt", -999);
    EXPECT_EQ(count(testing::internal::GetCapturedStderr(), "alt = 'HIGH'"), 1u);
}

// A line the parser cannot read stops the whole file: each such line is named with its
// number, once, and the checks of the whole text name the same lines and values.
TEST(StrictValues, FaultyLinesAndTheWholeFileCheck) {
    TempDir dir;
    const std::string path = dir.file("skyvane.ini");
    const std::string text =
        "stray=1\n"            // 1: before any section
        "[client]\n"           // 2
        "  # indented comment\n"
        "lat 52.5\n"           // 4: no '='
        "; not a comment\n"    // 5
        "[broken\n"            // 6
        "\n"
        "lon=13.4\n";
    const std::vector<std::string> want = {
        path + ":1: 'stray=1' comes before any [section]; the file cannot be read until it is fixed",
        path + ":4: 'lat 52.5' is not a key=value line, a [section] or a # comment; the file cannot be read until it "
               "is fixed",
        path + ":5: '; not a comment' is not a key=value line, a [section] or a # comment; the file cannot be read "
               "until it is fixed",
        path + ":6: '[broken' is not a [section] line; the file cannot be read until it is fixed",
    };
    // Comparing the whole vector checks the order of the messages and also that no further line is
    // reported.
    EXPECT_EQ(config_checkLines(path, text), want);
    writeFile(path, text);
    testing::internal::CaptureStderr();
    // lon=13.4 is a valid line, yet the default 0 comes back because the faulty lines make the
    // whole file unreadable. The second getter then reads the same text and must not repeat the
    // messages.
    EXPECT_DOUBLE_EQ(ini_getLongitude(path, "lon", 0), 0);
    EXPECT_DOUBLE_EQ(ini_getLatitude(path, "lat", 0), 0);
    std::string err = testing::internal::GetCapturedStderr();
    for (const std::string& w : want) {
        size_t first = err.find(w);
        EXPECT_NE(first, std::string::npos) << w << "\n" << err;
        EXPECT_EQ(err.find(w, first + 1), std::string::npos) << "said twice: " << w;
    }

    // A readable file: the whole-file check names each refused value as its getter does.
    const std::string good = "[client]\nlat=52,52\nlon=13.4\ndump_agc=yes\n[network]\nexternal_port=3o005\n"
                             "beast_output_port=32457,70000\n[unknown]\nwhatever=x\n";
    EXPECT_EQ(config_checkText(path, good),
              (std::vector<std::string>{
                  path + ":2: [client] lat = '52,52' is not a number; using 0",
                  path + ":4: [client] dump_agc = 'yes' is not a boolean (true, false, 1 or 0); using false",
                  path + ":6: [network] external_port = '3o005' is not a port (a whole number from 1 to 65535); "
                         "using 30005",
                  path + ":7: [network] beast_output_port = '32457,70000' is not a list of ports (each 1 to 65535, "
                         "separated by commas or spaces); using 32457",
              }));
}

TEST(FileExists, PresentAndAbsent) {
    TempDir dir;
    writeFile(dir.file("a"), "");
    // An empty file exists just as much as a full one, and the next check shows that a folder
    // counts too.
    EXPECT_EQ(sys_fileExists(dir.file("a")), 1);
    EXPECT_EQ(sys_fileExists(dir.path()), 1);
    EXPECT_EQ(sys_fileExists(dir.file("b")), 0);
    // The absent "b" is passed over and "a" is returned. The c_str() pointers come from
    // temporaries that live until the end of the full expression, so they are valid during the
    // call but must not be kept after it.
    EXPECT_EQ(config_firstExisting({dir.file("b").c_str(), dir.file("a").c_str()}),
              std::optional<std::string>(dir.file("a")));
    EXPECT_EQ(config_firstExisting({dir.file("b").c_str()}), std::nullopt);
}

TEST(ResolveIPv4, NumericLocalAndFailures) {
    std::string out;
    EXPECT_EQ(sys_resolveIPv4("127.0.0.1", out), 0);
    EXPECT_EQ(out, "127.0.0.1");
    EXPECT_EQ(sys_resolveIPv4("localhost", out), 0);
    EXPECT_EQ(out.rfind("127.", 0), 0u);
    // The failing calls that follow must leave the output alone, so a caller can keep its last
    // good address.
    out = "unchanged";
    EXPECT_NE(sys_resolveIPv4("::1", out), 0);  // IPv6 only
    EXPECT_NE(sys_resolveIPv4("0.0.0.0", out), 0);
    // The top-level domain .invalid is reserved and never resolves, so this fails with or without
    // a network.
    EXPECT_NE(sys_resolveIPv4("no-such-host.invalid", out), 0);
    EXPECT_EQ(out, "unchanged");
    char buf[16];
    EXPECT_EQ(sys_resolveIPv4("127.0.0.1", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "127.0.0.1");
    EXPECT_NE(sys_resolveIPv4("127.0.0.1", buf, 4), 0);  // no room
}

}  // namespace

namespace {

// A setter creates a missing file but not a missing folder. Both setters report 0, and the folder
// must still be absent afterwards.
TEST(IniSetter, UnwritablePlaceFailsWithMessage) {
    TempDir dir;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ini_setString(dir.file("no-folder/skyvane.ini"), "client", "key", "x"), 0);
    EXPECT_EQ(ini_setInt(dir.file("no-folder/skyvane.ini"), "client", "n", 1), 0);
    std::string err = testing::internal::GetCapturedStderr();
    // The message is compared letter for letter, newline included, so rewording it in the setter
    // breaks this test.
    EXPECT_NE(err.find("Can't open ini file for writting\n"), std::string::npos) << err;
    EXPECT_FALSE(testsupport::fileExists(dir.file("no-folder")));
}

}  // namespace

namespace {

// Names in the folder, without "." and "..".
std::vector<std::string> listFolder(const std::string& dir) {
    std::vector<std::string> names;
    // A folder that cannot be opened gives an empty list, which fails the callers' comparisons
    // instead of passing unnoticed.
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        closedir(d);
    }
    // readdir returns names in no particular order; sorting lets the tests compare against a fixed
    // list.
    std::sort(names.begin(), names.end());
    return names;
}

// Works on the same sample as IniTest, but its tests replace the file operations the setters use.
// That replacement is shared by the whole process, so it has to be undone after each test.
class IniRewrite : public ::testing::Test {
protected:
    void SetUp() override {
        path = dir.file("skyvane.ini");
        writeFile(path, kSample);
    }
    // TearDown also runs when an ASSERT leaves the test early, so no injected failure can carry
    // over into the next test. Members left empty stand for the real operations.
    void TearDown() override { config_setFileOpsForTests({}); }
    TempDir dir;
    std::string path;
};

// A failure at any step of the rewrite leaves the live file exactly as it was (also when
// reached through a symbolic link), leaves no temporary file behind, is logged and is
// reported as 0.
TEST_F(IniRewrite, FailureAtAnyStepKeepsTheOldFile) {
    auto fail = [](int e) {
        return [e](auto&&...) {
            errno = e;
            return -1;
        };
    };
    struct Case {
        const char* name;
        std::function<void(ConfigFileOps&)> inject;
        const char* message;
    };
    // Declared outside the table because the stored lambdas refer to it and use it long after the
    // table has been built.
    int writes = 0;
    // The rows follow the order of the rewrite: create, write, sync, close, rename. The row whose
    // write returns 0 guards against an endless loop, since a writer that stops only at -1 would
    // retry forever.
    const std::vector<Case> cases = {
        {"no free inode", [&](ConfigFileOps& o) { o.makeTemp = fail(ENOSPC); }, "can't create a new file beside it"},
        {"disk full", [&](ConfigFileOps& o) { o.write = fail(ENOSPC); }, "write of the new text failed"},
        {"disk full half way",
         [&](ConfigFileOps& o) {
             // Each row runs twice, once by path and once by link. Without the reset, the second
             // run would fail at its first write and never reach the half-way case.
             writes = 0;
             o.write = [&](int fd, const char* data, size_t len) -> ssize_t {
                 // The first call stores half of the text and reports that, as a real short write
                 // does. The setter must then go on with the rest, and that second call meets the
                 // full disk.
                 if (writes++ == 0) return ::write(fd, data, len / 2);
                 errno = ENOSPC;
                 return -1;
             };
         },
         "write of the new text failed"},
        {"write makes no progress", [&](ConfigFileOps& o) { o.write = [](int, const char*, size_t) -> ssize_t { return 0; }; },
         "write of the new text failed"},
        {"sync fails", [&](ConfigFileOps& o) { o.fsync = fail(EIO); }, "sync of the new text failed"},
        {"close fails", [&](ConfigFileOps& o) {
             // The descriptor is really closed, so the test leaks none. errno is set afterwards
             // because the real close may change it.
             o.close = [](int fd) {
                 ::close(fd);
                 errno = EIO;
                 return -1;
             };
         }, "close of the new text failed"},
        {"bind-mounted file", [&](ConfigFileOps& o) { o.rename = fail(EBUSY); }, "rename of the new text failed"},
    };
    const std::string link = dir.file("link.ini");
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    for (const auto& c : cases) {
        for (const std::string& via : {path, link}) {
            SCOPED_TRACE(std::string(c.name) + " via " + via);
            ConfigFileOps ops;
            // A fresh set of operations for each run keeps the failures apart: exactly one step
            // fails at a time.
            c.inject(ops);
            config_setFileOpsForTests(ops);
            testing::internal::CaptureStderr();
            EXPECT_EQ(ini_setString(via, "client", "sn", "NEW_SERIAL_VALUE"), 0);
            std::string err = testing::internal::GetCapturedStderr();
            config_setFileOpsForTests({});
            EXPECT_EQ(readFile(path), kSample) << "the live file is never cut";
            // The exact list would reveal a temporary file under any name.
            EXPECT_EQ(listFolder(dir.path()), (std::vector<std::string>{"link.ini", "skyvane.ini"}));
            struct stat ls;
            ASSERT_EQ(lstat(link.c_str(), &ls), 0);
            EXPECT_TRUE(S_ISLNK(ls.st_mode));
            // The message names the real file even when the setter was given the link.
            EXPECT_NE(err.find("Configuration file " + path + " left unchanged: "), std::string::npos) << err;
            EXPECT_NE(err.find(c.message), std::string::npos) << err;
        }
    }
    // The integer and double setters share the path.
    config_setFileOpsForTests(ConfigFileOps{{}, {}, {}, {}, fail(EXDEV), {}});
    testing::internal::CaptureStderr();
    EXPECT_EQ(ini_setInt(path, "client", "alt", 5), 0);
    EXPECT_EQ(ini_setDouble(path, "client", "lat", 1.5), 0);
    // The text is dropped: the capture only keeps the expected messages out of the test output.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(readFile(path), kSample);
}

// The new text reaches the disk before it replaces the old one, and the rename reaches
// it too: file synced, then renamed, then the folder of the real file synced.
TEST_F(IniRewrite, SyncsTheFileBeforeAndTheFolderAfterTheRename) {
    // The link lives in a different folder from the file it points to. That separates a temporary
    // file made beside the real file from one made beside the link.
    TempDir other;
    const std::string link = other.file("skyvane.ini");
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    std::vector<std::string> steps;
    ConfigFileOps ops;
    // This and the next two hooks note the step and then make the real call, so the rewrite truly
    // happens. Creating the temporary file and closing it are not hooked and so do not appear in
    // steps.
    ops.write = [&](int fd, const char* d, size_t n) {
        steps.push_back("write");
        return ::write(fd, d, n);
    };
    ops.fsync = [&](int fd) {
        steps.push_back("fsync");
        return ::fsync(fd);
    };
    ops.rename = [&](const std::string& from, const std::string& to) {
        // The temporary path varies, so only its folder is recorded; rfind with position 0 tests
        // for a prefix. It has to be the target's folder because rename cannot cross file systems.
        steps.push_back("rename " + to.substr(to.rfind('/') + 1) + " in " + (from.rfind(dir.path(), 0) == 0 ? "target folder" : "elsewhere"));
        return ::rename(from.c_str(), to.c_str());
    };
    // The folder is only recorded here, not synced; returning 0 lets the setter finish as a
    // success.
    ops.syncDir = [&](const std::string& folder) {
        steps.push_back("sync folder " + std::string(folder == dir.path() ? "of the target" : folder));
        return 0;
    };
    config_setFileOpsForTests(ops);
    ASSERT_EQ(ini_setString(link, "client", "sn", "VIA_LINK"), 1);
    // Exact equality also demands a single write, so the whole text must be handed over in one
    // call.
    EXPECT_EQ(steps, (std::vector<std::string>{"write", "fsync", "rename skyvane.ini in target folder",
                                               "sync folder of the target"}));
    struct stat ls;
    ASSERT_EQ(lstat(link.c_str(), &ls), 0);
    EXPECT_TRUE(S_ISLNK(ls.st_mode)) << "the link survives";
    EXPECT_EQ(ini_getString(path, "client", "sn", std::nullopt), std::optional<std::string>("VIA_LINK"));
    EXPECT_EQ(listFolder(dir.path()), std::vector<std::string>{"skyvane.ini"});

    // A folder that cannot be synced is reported: the change may not survive a power cut.
    ops.syncDir = [](const std::string&) {
        errno = EIO;
        return -1;
    };
    config_setFileOpsForTests(ops);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ini_setString(link, "client", "sn", "SECOND"), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("its folder could not be synced"), std::string::npos) << err;
}

}  // namespace
