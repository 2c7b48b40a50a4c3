// The state files: atomic replacement, error reporting, and the texts of each file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <charconv>
#include <cstring>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <thread>

#include "config/config.h"
#include "log/log.h"
#include "state/json_internal.h"
#include "state/json_state.h"
#include "state/text_put.h"
#include "modes/decode.h"
#include "modes/stats.h"
#include "modes/track.h"
#include "test_support.h"
#include "util/net_util.h"
#include "shm_dir.h"

namespace {

// Parsed JSON, freed on scope exit; null when the text is not JSON.
struct Json {
    // With no flags, jansson refuses trailing bytes after the top-level value and accepts only an
    // object or an array there, so a non-null root means the text was read to its end.
    explicit Json(const std::string& text) {
        json_error_t err;
        root = json_loads(text.c_str(), 0, &err);
    }
    // json_decref ignores null, so a text that failed to parse needs no special case. The values
    // that json_object_get and json_array_get hand out are borrowed from root and must not be used
    // after this runs.
    ~Json() { json_decref(root); }
    json_t* root = nullptr;
};

// Directory order is unspecified, so the names are sorted to compare with a fixed list. The
// listing is not recursive but holds every entry of the folder, which is how a temporary file left
// behind shows up as an extra name.
std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The string is taken up to the end pointer that json_aircraftObject returns, so the buffer must
// stay larger than any object these tests build. Enlarge it if a test needs a longer one.
std::string object(const Aircraft& a, uint64_t now) {
    std::vector<char> buf(4096);
    char* p = json_aircraftObject(buf.data(), buf.data() + buf.size(), a, now);
    return std::string(buf.data(), p);
}

// A field last updated 2 s before now, going stale 10 s and expiring 20 s after it. The age of
// 2000 ms is where the "seen_pos":2.0 expected further down comes from.
DataValidity validAt(uint64_t now, DataSource src = DS_ADSB) {
    DataValidity v;
    v.source = src;
    v.updated = now - 2000;
    v.stale = now + 10000;
    v.expires = now + 20000;
    return v;
}

// Milliseconds: the files give times in seconds, so this shows as 1700000000.0 in them.
constexpr uint64_t kNow = 1700000000000ULL;

}  // namespace

TEST(JsonWriteFile, ReplacesTheFileAtomicallyWithTheUmaskedMode) {
    testsupport::TempDir dir;
    std::string seenPath;
    // The callback gets the name under /data/, not the place on disk, because the text functions
    // choose what to write by that name.
    EXPECT_TRUE(json_writeFile(dir.path(), "skyvane_test.json", [&](const char* path) {
        seenPath = path;
        return std::string("{ }\n");
    }));
    EXPECT_EQ(seenPath, "/data/skyvane_test.json");
    EXPECT_EQ(testsupport::readFile(dir.file("skyvane_test.json")), "{ }\n");
    struct stat st;
    ASSERT_EQ(stat(dir.file("skyvane_test.json").c_str(), &st), 0);
    // The mask can only be read by setting it, so it is replaced for a moment and put back. The
    // mode expected follows it: 0644 under a mask of 022, 0600 under 077.
    mode_t mask = umask(022);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"skyvane_test.json"});
    // An empty folder name means there is nowhere to write: the call returns false.
    EXPECT_FALSE(json_writeFile("", "skyvane_test.json", [](const char*) { return std::string("x"); }));
}

TEST(JsonWriteFile, AReaderNeverSeesAPartialFile) {
    // A reader opens the file again and again while it is rewritten: every read must be
    // one whole version, never a cut or empty file (an in-place rewrite shows both).
    testsupport::ShmDir dir;
    const std::string path = dir.file("skyvane_aircraft.json");
    // The two versions differ in both letter and length, so a cut text, an empty one or a mixture
    // of the two equals neither.
    const std::string a = "{ \"v\" : \"" + std::string(256 * 1024, 'a') + "\" }\n";
    const std::string b = "{ \"v\" : \"" + std::string(200 * 1024, 'b') + "\" }\n";
    ASSERT_TRUE(json_writeFile(dir.path(), "skyvane_aircraft.json", [&](const char*) { return a; }));
    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, partial{0};
    std::string firstBad;
    std::thread reader([&] {
        while (!done) {
            std::string got = testsupport::readFile(path);
            ++reads;
            // The counter is raised only for a read that matches neither version, and the text is
            // kept only for the first such read. Only this thread writes firstBad and the test
            // reads it after join, so it needs no lock.
            if (got != a && got != b && partial++ == 0) firstBad = got.substr(0, 40) + "... (" + std::to_string(got.size()) + " bytes)";
        }
    });
    // Rewrites at least 100 times, then goes on until the reader has made 50 reads, with a ceiling
    // of 300. The first pass writes b over the initial a and the passes then alternate, so every
    // write changes the content.
    for (int i = 0; i < 300 && (reads < 50 || i < 100); ++i)
        ASSERT_TRUE(json_writeFile(dir.path(), "skyvane_aircraft.json", [&](const char*) { return i % 2 ? a : b; }));
    // The flag must be set before join, or the reader would loop forever.
    done = true;
    reader.join();
    // Without a minimum of reads the check for partial ones could pass merely because the reader
    // got no time to run.
    EXPECT_GE(reads.load(), 20) << "the reader hardly ran";
    EXPECT_EQ(partial.load(), 0) << "first partial read: " << firstBad;
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"skyvane_aircraft.json"});
}

TEST(JsonWriteFile, FailuresWarnAtMostOnceAMinuteAndKeepThePreviousFile) {
    testsupport::TempDir dir;
    // The limit on warnings outlasts a single call, so it is reset here to keep earlier failures
    // from silencing the one expected below.
    warn_resetForTests();
    log_setConsoleStyle(LogConsoleStyle::Terminal);  // the captured stream is a pipe
    testing::internal::CaptureStderr();
    std::string missing = dir.file("no-such-folder");
    EXPECT_FALSE(json_writeFile(missing, "a.json", [](const char*) { return std::string("x"); }));
    EXPECT_FALSE(json_writeFile(missing, "a.json", [](const char*) { return std::string("x"); }));
    std::string err = testing::internal::GetCapturedStderr();
    // rfind from position 0 tests for a prefix. The text after "a.json." is the variable part of
    // the temporary name, so the check stops there and the next one picks up at the bracket.
    EXPECT_EQ(err.rfind("failed to create " + missing + "/a.json.", 0), 0u) << err;
    EXPECT_NE(err.find("(while updating " + missing + "/a.json): No such file or directory\n"), std::string::npos);
    // Two writes failed but there is one line: the second failure within the minute was silent.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);

    // A rename that fails (the target is a non-empty folder) leaves no temporary file.
    std::filesystem::create_directory(dir.file("b.json"));
    testsupport::writeFile(dir.file("b.json/keep"), "old");
    // Reset again, so that the rename failure is reported although a warning was given a moment
    // ago.
    warn_resetForTests();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(json_writeFile(dir.path(), "b.json", [](const char*) { return std::string("new"); }));
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("failed to rename "), std::string::npos) << err;
    // Only the top level is listed, so the folder b.json is the sole name expected; a temporary
    // file not removed after the failed rename would stand beside it.
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"b.json"});
    EXPECT_EQ(testsupport::readFile(dir.file("b.json/keep")), "old");
}

// In a folder others may write (the default /dev/shm/), a link or another user's file
// at a state file's name is planted: nothing is written over it (nor through it), the
// refusal is said once at error level, and once it is gone the file is written again.
TEST(JsonWriteFile, APlantedFileIsLeftAloneAndSaidOnce) {
    testsupport::TempDir dir;
    const std::string target = dir.file("elsewhere");
    testsupport::writeFile(target, "theirs");
    // plant returns false when this process cannot set the case up, and the case is then skipped
    // instead of failed.
    struct Case {
        const char* what;
        std::function<bool(const std::string& path)> plant;
        std::string described;
    } cases[] = {
        {"a link", [&](const std::string& p) { return symlink(target.c_str(), p.c_str()) == 0; }, "a symbolic link owned by "},
        {"another user's file",
         [&](const std::string& p) {
             testsupport::writeFile(p, "theirs");
             // Giving a file to another user needs root, so the effective user is tested first and
             // chown is not even tried without it.
             return geteuid() == 0 && chown(p.c_str(), 65534, 65534) == 0;
         },
         "a file owned by "},
    };
    log_setConsoleStyle(LogConsoleStyle::Terminal);  // the captured stream is a pipe
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("skyvane_stats.json");
        if (!c.plant(path)) {
            // The plant may have written its file before it gave up, so the name is cleared for
            // whatever comes next.
            std::filesystem::remove(path);
            GTEST_LOG_(INFO) << "skipped: cannot plant " << c.what << " here (not root)";
            continue;
        }
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        EXPECT_FALSE(json_writeFile(dir.path(), "skyvane_stats.json", [](const char*) { return std::string("ours"); }));
        // The same refusal a second time, to prove below that it is not said again.
        EXPECT_FALSE(json_writeFile(dir.path(), "skyvane_stats.json", [](const char*) { return std::string("ours"); }));
        // Both streams are joined, so the checks hold whichever of them the log uses for this
        // level.
        const std::string said = testing::internal::GetCapturedStderr() + testing::internal::GetCapturedStdout();
        EXPECT_EQ(testsupport::readFile(path), "theirs");
        EXPECT_EQ(testsupport::readFile(target), "theirs");
        // Content alone would not show a link replaced by a regular file, so the kind of the entry
        // is checked as well.
        EXPECT_EQ(std::filesystem::is_symlink(path), std::string(c.what) == "a link");
        const std::string line = path + " is " + c.described;
        ASSERT_NE(said.find(line), std::string::npos) << said;
        // The first and the last occurrence are at the same place only when the line occurs
        // exactly once.
        EXPECT_EQ(said.find(line), said.rfind(line)) << "said once: " << said;
        EXPECT_NE(said.find("not this daemon's: nothing is written over it"), std::string::npos) << said;
        EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"elsewhere", "skyvane_stats.json"}))
            << "no temporary file is left";
        std::filesystem::remove(path);
        EXPECT_TRUE(json_writeFile(dir.path(), "skyvane_stats.json", [](const char*) { return std::string("ours"); }));
        EXPECT_EQ(testsupport::readFile(path), "ours");
        std::filesystem::remove(path);
    }
}

TEST(JsonAircraft, ObjectKeysAndFormats) {
    Aircraft a;
    // The flag bit lies outside the address digits and shows as the leading "~" of "~abc123".
    a.addr = 0xABC123 | MODES_NON_ICAO_ADDRESS;
    a.addrtype = modes::ADDR_TISB_OTHER;
    a.seen = kNow - 1500;
    a.messages = 42;
    strcpy(a.callsign, "AB\"C\\D");
    a.callsign_valid = validAt(kNow);
    a.alt_baro = 3000;
    a.alt_baro_valid = validAt(kNow);
    a.alt_geom = 3125;
    // The source of each field matters as well as its value: this one puts alt_geom into the
    // "mlat" list, and the position below puts lat, lon, nic and rc into "tisb".
    a.alt_geom_valid = validAt(kNow, DS_MLAT);
    a.gs = 251.26f;
    a.gs_valid = validAt(kNow);
    // The squawk holds its four digits as hex digits, so 0x1200 is written as "1200" and not as
    // decimal 4608. The category works alike: 0xA3 gives "A3".
    a.squawk = 0x1200;
    a.squawk_valid = validAt(kNow);
    a.emergency = EMERGENCY_MINFUEL;
    a.emergency_valid = validAt(kNow);
    a.category = 0xA3;
    a.nav_modes = NAV_MODE_AUTOPILOT | NAV_MODE_LNAV;
    a.nav_modes_valid = validAt(kNow);
    a.lat = 51.5;
    a.lon = -0.25;
    a.pos_nic = 8;
    a.pos_rc = 186;
    a.position_valid = validAt(kNow, DS_TISB);
    a.adsb_version = 2;
    a.sil_type = modes::SIL_PER_HOUR;
    a.modeA_hit = 1;
    a.ias = 200;  // never valid: must not appear
    std::string text = object(a, kNow);
    // Anything the object has before its first brace, such as list indentation, is dropped and the
    // brace put back, so that the rest parses by itself.
    Json j("{" + text.substr(text.find('{') + 1));
    ASSERT_NE(j.root, nullptr) << text;
    EXPECT_STREQ(json_string_value(json_object_get(j.root, "hex")), "~abc123");
    EXPECT_STREQ(json_string_value(json_object_get(j.root, "type")), "tisb_other");
    EXPECT_STREQ(json_string_value(json_object_get(j.root, "flight")), "AB\"C\\D");
    // The parsed value above has its escapes already undone, so the raw text is searched too, to
    // fix how the quote and the backslash are written.
    EXPECT_NE(text.find("\"flight\":\"AB\\\"C\\\\D\""), std::string::npos);
    EXPECT_NE(text.find("\"alt_baro\":3000,\"alt_geom\":3125,\"gs\":251.3"), std::string::npos) << text;
    EXPECT_NE(text.find("\"squawk\":\"1200\",\"emergency\":\"minfuel\",\"category\":\"A3\""), std::string::npos);
    EXPECT_NE(text.find("\"nav_modes\":[\"autopilot\",\"lnav\"]"), std::string::npos);
    EXPECT_NE(text.find("\"lat\":51.500000,\"lon\":-0.250000,\"nic\":8,\"rc\":186,\"seen_pos\":2.0"), std::string::npos);
    EXPECT_NE(text.find("\"version\":2"), std::string::npos);
    EXPECT_NE(text.find("\"sil_type\":\"perhour\""), std::string::npos);
    EXPECT_NE(text.find("\"modea\":true"), std::string::npos);
    EXPECT_EQ(text.find("\"modec\""), std::string::npos);
    EXPECT_EQ(text.find("\"ias\""), std::string::npos);
    EXPECT_NE(text.find("\"mlat\":[\"alt_geom\"],\"tisb\":[\"lat\",\"lon\",\"nic\",\"rc\"]"), std::string::npos) << text;
    // seen is now minus a.seen, 1500 ms, given as 1.5. No signal level was set, so rssi is what a
    // fresh Aircraft gives. The closing brace in the pattern proves these members come last.
    EXPECT_NE(text.find("\"messages\":42,\"seen\":1.5,\"rssi\":-49.5}"), std::string::npos) << text;
}

// The callsign is escaped straight into the list: for every byte it may hold, the
// member is what the escaping of the other texts gives.
TEST(JsonAircraft, EveryCallsignByteIsEscapedAsTheOtherTexts) {
    // Starts at 1 because a zero byte would end the callsign.
    for (int c = 1; c < 256; ++c) {
        Aircraft a;
        a.addr = 0x3C6444;
        a.seen = kNow - 1000;
        // The byte stands both in the middle and at the end, so an escape that goes wrong only at
        // the last character is found too.
        const char callsign[] = {'A', static_cast<char>(c), 'B', static_cast<char>(c), '\0'};
        strcpy(a.callsign, callsign);
        a.callsign_valid = validAt(kNow);
        // The comma on either side and both quotes belong to the pattern, so a surplus or missing
        // byte at the edge of the value fails as well.
        std::string want = ",\"flight\":\"";
        jsonstate::appendJsonEscaped(want, callsign);
        want += "\",";
        const std::string text = object(a, kNow);
        EXPECT_NE(text.find(want), std::string::npos) << "byte " << c << ": " << text;
    }
}

TEST(JsonAircraft, GroundStateReplacesTheAltitudes) {
    Aircraft a;
    a.addr = 0x406B90;
    a.alt_baro_valid = validAt(kNow);
    a.alt_geom_valid = validAt(kNow);
    a.airground = AIRGROUND_GROUND;
    // This source is enough for the ground state to count; plain DS_MODE_S, tried below, is not.
    a.airground_valid = validAt(kNow, DS_MODE_S_CHECKED);
    std::string text = object(a, kNow);
    EXPECT_NE(text.find("\"alt_baro\":\"ground\""), std::string::npos);
    EXPECT_EQ(text.find("\"alt_geom\""), std::string::npos);
    // addrtype keeps its default here, and the default writes no type member.
    EXPECT_EQ(text.find("\"type\""), std::string::npos);
    // From a weaker source the ground state is not trusted.
    a.airground_valid = validAt(kNow, DS_MODE_S);
    text = object(a, kNow);
    // Both altitudes were never set, so they appear as 0 once the ground state no longer hides
    // them.
    EXPECT_NE(text.find("\"alt_baro\":0,\"alt_geom\":0"), std::string::npos) << text;
    // An expired field is left out.
    a.alt_geom_valid.expires = kNow;
    // Expiry is inclusive: a field whose expires equals now is already gone.
    EXPECT_EQ(object(a, kNow).find("alt_geom"), std::string::npos);
}

TEST(JsonAircraft, EmptyListAndTrackedAircraft) {
    // The aircraft table and the running statistics are shared by the whole process, so both are
    // emptied first; the exact text below depends on it.
    track_clear();
    statsReset(&stats_current());
    std::string text = json_aircraftTextAt(kNow);
    EXPECT_EQ(text, "{ \"now\" : 1700000000.0,\n  \"messages\" : 0,\n  \"aircraft\" : [\n  ]\n}\n");
}

TEST(JsonStats, BlocksAndTheirOptionalParts) {
    StatsRecords rec;
    rec.stats_current.start = kNow;
    rec.stats_current.end = kNow + 30000;
    rec.stats_current.remote_received_modes = 7;
    rec.stats_current.remote_accepted[1] = 2;
    rec.stats_current.messages_by_df[17] = 5;
    rec.stats_alltime.messages_total = 99;
    rec.stats_alltime.background_cpu.tv_sec = 1;
    rec.stats_alltime.background_cpu.tv_nsec = 500000000;
    for (int netOnly : {0, 1}) {
        // The accepted array has one entry per number of corrected bits, from 0 up to this
        // setting: 0 gives one entry and 2 gives three.
        for (int fix : {0, 1, 2}) {
            std::string text = json_statsTextFrom(rec, JsonStatsOptions{netOnly, fix});
            Json j(text);
            ASSERT_NE(j.root, nullptr) << text;
            // The five blocks are latest, last1min, last5min, last15min and total.
            EXPECT_EQ(json_object_size(j.root), 5u);
            json_t* latest = json_object_get(j.root, "latest");
            EXPECT_DOUBLE_EQ(json_real_value(json_object_get(latest, "start")), kNow / 1000.0);
            json_t* remote = json_object_get(latest, "remote");
            EXPECT_EQ(json_integer_value(json_object_get(remote, "modes")), 7);
            EXPECT_EQ(json_array_size(json_object_get(remote, "accepted")), static_cast<size_t>(fix + 1));
            // The local block is written only when the receiver is not network-only.
            EXPECT_EQ(json_object_get(latest, "local") != nullptr, netOnly == 0);
            EXPECT_EQ(json_array_size(json_object_get(latest, "messages_by_df")), 32u);
            EXPECT_EQ(json_integer_value(json_array_get(json_object_get(latest, "messages_by_df"), 17)), 5);
            json_t* total = json_object_get(j.root, "total");
            EXPECT_EQ(json_integer_value(json_object_get(total, "messages")), 99);
            // CPU time is given in whole milliseconds: 1 s and 500000000 ns make 1500.
            EXPECT_EQ(json_integer_value(json_object_get(json_object_get(total, "cpu"), "background")), 1500);
            for (const char* k : {"last1min", "last5min", "last15min"}) EXPECT_NE(json_object_get(j.root, k), nullptr);
        }
    }
}

TEST(JsonStatus, FullTextIsNeverCutAndStaysValid) {
    JsonStatusInputs in;
    // Far longer than the other members together, and ending in quotes that need escaping, so both
    // a cut and a missing escape would break the parse.
    in.vhf_freqs = std::string(3000, '1') + "\"quoted\"";
    in.mac = "aa:bb:cc:dd:ee:ff";
    in.start_datetime = "2026-12-18 14:00:00";
    in.lat = 51.123456;
    std::string text = json_statusTextFrom(in);
    // Must come before the parse check, whose failure message takes the last 200 characters and
    // needs a text at least that long.
    ASSERT_GT(text.size(), 3000u);
    EXPECT_EQ(text.back(), '\n');
    Json j(text);
    ASSERT_NE(j.root, nullptr) << text.substr(text.size() - 200);
    EXPECT_EQ(json_string_value(json_object_get(j.root, "vhf_freqs")), in.vhf_freqs);
    EXPECT_EQ(json_integer_value(json_object_get(j.root, "vhf")), 0);
    EXPECT_EQ(json_integer_value(json_object_get(j.root, "connected")), 0);
    EXPECT_STREQ(json_string_value(json_object_get(j.root, "version")), "1.0.10");
    EXPECT_STREQ(json_string_value(json_object_get(j.root, "build_date")), "20231120150000");
    EXPECT_NE(text.find("\"lat\": 51.1235,"), std::string::npos);
    // A prefix test: the file must open with exactly these members in this order, the values being
    // the defaults of JsonStatusInputs.
    EXPECT_EQ(text.rfind("{\"skyvane\" : 1,\"vhf\": 0,\"mlat\": 0,\"acars\": 0,\"vhf_mode\": \"scan\",", 0), 0u);
}

// The page takes the positions as data beside the aircraft list, worked out from the
// value instead of read back from the digits: over a large sample they must be the very
// doubles a reader of the file gets from those digits, bit for bit.
TEST(JsonAircraft, PositionsAsDataAreWhatTheDigitsReadBackTo) {
    // A fixed seed gives the same sample on every run, so a failure can be repeated.
    std::mt19937_64 rng(40);
    std::uniform_real_distribution<double> lat(-90.0, 90.0), lon(-180.0, 180.0), small(-1e-5, 1e-5);
    // The list holds both zeros, values that round to zero from below, such as -4e-7 written as
    // -0.000000, ties at the sixth decimal, and magnitudes far beyond any position.
    std::vector<double> values = {0.0, -0.0, -4e-7, 5e-7, -5e-7, 1.5e-6, 90.0, -90.0, 180.0, -180.0,
                                  52.5000005, 13.4000004999, 1e10, -1e300, 4e9 + 0.0000005};
    for (int i = 0; i < 300000; ++i) {
        values.push_back(lat(rng));
        values.push_back(lon(rng));
        // A value rounded to six decimals plus half a unit of the sixth lies as near to a rounding
        // tie as a double allows, where a wrong last digit is likeliest.
        values.push_back(std::round(lon(rng) * 1e6) / 1e6 + 5e-7);  // next to the ties
        if (i % 10 == 0) values.push_back(small(rng));
    }
    for (double v : values) {
        // -1e300 takes a sign, 301 digits, a point and six decimals, 309 characters in all, so the
        // buffer has room for each value here.
        char buf[512];
        char* e = text_putFixed(buf, buf + sizeof buf, v, 6);
        double want = 0;
        // from_chars must consume every digit written; stopping early would give a reference value
        // for only part of the text.
        ASSERT_EQ(std::from_chars(buf, e, want).ptr, e) << std::string(buf, e);
        const double got = jsonstate::readBackFixed6(v, buf, e);
        // Bytes are compared because == holds 0.0 and -0.0 equal, and the sign of a zero has to
        // survive too.
        ASSERT_EQ(memcmp(&got, &want, sizeof got), 0) << std::string(buf, e) << " read back as " << got;
    }
}

// The status file reads the airband and multilateration settings from the file on
// every write, so that a control command's change shows at once; an edit of any kind
// must show in the next file, even one that keeps the file's size and time stamp.
TEST(JsonStatus, AnEditedConfigurationShowsInTheNextFile) {
    testsupport::TempDir dir;
    const std::string ini = dir.file("skyvane.ini");
    // A reference to the configuration of the whole process, so the two fields changed here are
    // saved first and put back at the end.
    FeederConfig& cfg = feeder_config();
    const std::string savedPath = cfg.config_file;
    const int savedVhf = cfg.vhf_present;
    cfg.config_file = ini;
    cfg.vhf_present = 0;
    testsupport::writeFile(ini, "[mlat]\nautostart_mlat=0\n");
    struct stat first;
    ASSERT_EQ(stat(ini.c_str(), &first), 0);
    // Each entry is written over the one before it, so the order counts: settings are turned on
    // and back off, and the broken file follows one with [vhf] values, which must not linger.
    const struct {
        const char* text;
        int mlatAutostart;
        const char* vhfMode;  // nullptr: the [vhf] members keep their defaults
    } versions[] = {
        {"[mlat]\nautostart_mlat=0\n", 0, nullptr},
        {"[mlat]\nautostart_mlat=1\n", 1, nullptr},  // same size and time stamp
        {"[mlat]\nautostart_mlat=0\n", 0, nullptr},
        {"[vhf]\nmode=multi\ngain=30.5\n[mlat]\nautostart_mlat=0\n", 0, "multi"},
        {"[vhf]\nmode=scan2\ngain=30.5\n[mlat]\nautostart_mlat=1\n", 1, "scan2"},
        {"[vhf\nmode=scan2\n", 1, nullptr},  // does not parse: every default
        {"[mlat]\nautostart_mlat=0\n", 0, nullptr},
    };
    for (const auto& v : versions) {
        testsupport::writeFile(ini, v.text);
        // Every version gets the access and modification times of the first file. As 0 and 1 also
        // take the same room, the first three versions cannot be told apart by size and time
        // stamp.
        const struct timespec times[2] = {first.st_atim, first.st_mtim};
        ASSERT_EQ(utimensat(AT_FDCWD, ini.c_str(), times, 0), 0);
        ASSERT_TRUE(json_writeStatusFile(dir.path(), [] { return json_statusInputs(); }));
        const std::string text = testsupport::readFile(dir.file("skyvane_status.json"));
        Json j(text);
        ASSERT_NE(j.root, nullptr) << text;
        EXPECT_EQ(json_integer_value(json_object_get(j.root, "mlat_autostart")), v.mlatAutostart) << v.text;
        EXPECT_STREQ(json_string_value(json_object_get(j.root, "vhf_mode")), v.vhfMode ? v.vhfMode : "scan")
            << v.text;
        // 42 is the gain used when the file has no readable [vhf] section.
        EXPECT_DOUBLE_EQ(json_real_value(json_object_get(j.root, "vhf_gain")), v.vhfMode ? 30.5 : 42) << v.text;
    }
    cfg.config_file = savedPath;
    cfg.vhf_present = savedVhf;
}

// JSON has no nan or infinity: whatever was stored, each file parses, the members with
// such a value are left out and the others are as before.
TEST(JsonNonFinite, StoredNanAndInfinityLeaveValidFiles) {
    const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
    JsonStatusInputs in;
    in.vhf_gain = nan;
    // In the status file each coordinate stands alone: this one is left out while the finite
    // longitude stays.
    in.lat = -inf;
    in.lon = 13.25;
    in.sn = "SV0000000001";
    Json status(json_statusTextFrom(in));
    ASSERT_NE(status.root, nullptr) << json_statusTextFrom(in);
    EXPECT_EQ(json_object_get(status.root, "vhf_gain"), nullptr);
    EXPECT_EQ(json_object_get(status.root, "lat"), nullptr);
    EXPECT_DOUBLE_EQ(json_real_value(json_object_get(status.root, "lon")), 13.25);
    EXPECT_EQ(json_integer_value(json_object_get(status.root, "vhf_squelch")), -1);
    EXPECT_STREQ(json_string_value(json_object_get(status.root, "sn")), "SV0000000001");

    Aircraft a;
    a.addr = 0x3C6444;
    a.seen = kNow - 1000;
    a.gs = float(nan);
    a.gs_valid = validAt(kNow);
    a.track = float(inf);
    a.track_valid = validAt(kNow);
    a.mach = 0.78f;
    a.mach_valid = validAt(kNow);
    // In an aircraft the position is one unit, unlike in the status file: a bad latitude also
    // takes away the finite longitude, nic and seen_pos.
    a.lat = nan;
    a.lon = 8.5;
    a.position_valid = validAt(kNow);
    // The wind is split again: its speed is left out, while the direction of 270 under the same
    // validity stays.
    a.wind_speed = float(-inf);
    a.wind_dir = 270;
    a.wind_valid = validAt(kNow);
    std::string text = object(a, kNow);
    // Parsing comes first because a bare nan or inf in the text would make the whole object
    // unreadable, not just one member.
    Json ac("{" + text.substr(text.find('{') + 1));
    ASSERT_NE(ac.root, nullptr) << text;
    for (const char* gone : {"gs", "track", "lat", "lon", "nic", "seen_pos", "wind_speed"})
        EXPECT_EQ(json_object_get(ac.root, gone), nullptr) << gone;
    // 0.78f is not exactly 0.78, hence the tolerance.
    EXPECT_NEAR(json_real_value(json_object_get(ac.root, "mach")), 0.78, 1e-6);
    EXPECT_DOUBLE_EQ(json_real_value(json_object_get(ac.root, "wind_dir")), 270);

    // The settings belong to the whole process; this copy restores them after the receiver check.
    ModesSettings saved = modesSettings();
    modesSettings().station_lat = nan;
    modesSettings().station_lon = 8.5;
    Json receiver(json_receiverText("/data/skyvane_receiver.json", 3));
    ASSERT_NE(receiver.root, nullptr);
    EXPECT_EQ(json_object_get(receiver.root, "lat"), nullptr);
    modesSettings() = saved;
}

TEST(JsonReceiverAndHistory, PositionCountAndSlots) {
    ModesSettings saved = modesSettings();
    // A station at exactly 0, 0 counts as having no position, so lat and lon are missing from the
    // text expected.
    modesSettings().station_lat = 0;
    modesSettings().station_lon = 0;
    EXPECT_EQ(json_receiverText("/data/skyvane_receiver.json", 7),
              "{ \"version\" : \"1.0.10\", \"refresh\" : 1000, \"history\" : 7 }\n");
    // Written to two decimals: 51.4775 becomes 51.48 and -0.4614 becomes -0.46.
    modesSettings().station_lat = 51.4775;
    modesSettings().station_lon = -0.4614;
    EXPECT_EQ(json_receiverText("/data/skyvane_receiver.json", 120),
              "{ \"version\" : \"1.0.10\", \"refresh\" : 1000, \"history\" : 120, \"lat\" : 51.48, \"lon\" : -0.46 }\n");
    modesSettings() = saved;

    JsonHistoryRing ring;
    ring[5] = "five";
    EXPECT_EQ(json_historyText("/data/skyvane_history_5.json", ring), "five");
    // A slot never filled gives an empty text and no error.
    EXPECT_EQ(json_historyText("/data/skyvane_history_6.json", ring), "");
    // The slots run from 0 to 119. One past the end here, and the negative number next, must give
    // an empty text instead of reaching outside the ring.
    EXPECT_EQ(json_historyText("/data/skyvane_history_120.json", ring), "");
    EXPECT_EQ(json_historyText("/data/skyvane_history_-1.json", ring), "");
    // While the last slot is empty the ring has not yet gone round, so the count is the index
    // passed in.
    EXPECT_EQ(json_historyCount(ring, 6), 6);
    ring[119] = "last";
    // Once slot 119 is filled the count is 120 whatever index is passed, here 3, although most
    // slots of this ring are empty: only the last one is decisive.
    EXPECT_EQ(json_historyCount(ring, 3), 120);
}
