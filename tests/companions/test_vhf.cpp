// The airband streamer: the configuration file we write for it, its pid-file state,
// start and stop through the shell, and the connection monitor's airband step.
#include "companion_fixture.h"

#include <fstream>

#include "companions/vhf.h"
#include "link/link.h"

namespace {

using Lines = std::vector<std::string>;

// A newline ends a line rather than starting another: "a\n" gives one entry, while "\na" gives an
// empty entry and then "a". Empty text gives an empty list.
Lines splitLines(const std::string& t) {
    Lines out;
    size_t at = 0;
    while (at < t.size()) {
        size_t nl = t.find('\n', at);
        // The last line may have no newline. The end of the text then stands in for it, and the
        // next start lies past the end, which stops the loop.
        if (nl == std::string::npos) nl = t.size();
        out.push_back(t.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

// Builds the expected lines of one output, spacing included. The outputs differ just in the six
// arguments; name, genre and the tag switch are the same in each. Values go in unescaped, so a
// value with a quote or a backslash can't be checked through this helper.
Lines outputBlock(const char* comment, const std::string& server, int port, const std::string& mount,
                  const std::string& user, const std::string& pwd) {
    return {std::string("          // ") + comment,
            "          {",
            "            disable = false;",
            "            type = \"icecast\";",
            "            server = \"" + server + "\";",
            "            port = " + std::to_string(port) + ";",
            "            mountpoint = \"" + mount + "\";",
            "            username = \"" + user + "\";",
            "            password = \"" + pwd + "\";",
            "            name = \"My Transmitter\";",
            "            genre = \"ATC\";",
            "            send_scan_freq_tags = true;",
            "          }"};
}

// Each test writes the ini file and then has it read again, because the vhf functions work from
// settings held outside the fixture. A new ini text has no effect on checkVhfRunning() or
// startVhf() until loadVhfConfig() has run; createVhfConfig() picks up the file by itself.
class Vhf : public CompanionFixture {
protected:
    // The streamer's configuration from the given [vhf] lines (the file also holds a
    // station serial).
    std::optional<std::string> textFor(const std::string& vhfLines, const std::string& client = "sn=SV0000000555\n") {
        // The caller's lines go last so that they fall under [vhf]. The client lines must end in a
        // newline, or the [vhf] header would be joined to the last of them.
        testsupport::writeFile(ini, "[client]\n" + client + "[vhf]\nicecast_host=127.0.0.1\n" + vhfLines);
        loadVhfConfig();
        // Empty when the settings name neither a device nor a serial, so callers assert on it
        // before they use the text.
        return vhf_configText(vhf_settings());
    }
    void writeStreamerConfig(const std::string& extra) {
        testsupport::writeFile(ini, "[client]\nsn=SV0000000555\n[vhf]\ndevice=0\nicecast_host=127.0.0.1\n"
                                    "config_file=" + dir.file("airband.conf") + "\npid=" + dir.file("vhf.pid") +
                                        "\nvhf_cmd=" + standIn("vhf", true) + "\n" + extra);
        loadVhfConfig();
    }
    void TearDown() override {
        // A failed ASSERT can leave a test after the streamer has started but before its pid was
        // noted. The pid is therefore taken from the file here, ahead of the base class teardown.
        if (testsupport::fileExists(dir.file("vhf.pid"))) standIns().push_back(pidInFile("vhf"));
        CompanionFixture::TearDown();
    }
};

}  // namespace

// Compares the complete list of lines, so order, indentation and separators are all fixed. Two
// values don't come from the [vhf] lines: the first mount point is the station serial from
// [client], and port 8010 is the default, since no liveatc_port is given.
TEST_F(Vhf, WholeFileWithEveryOutput) {
    auto text = textFor(
        "device=2\ngain=38.6\nsquelch=0\nfreqs=118100000, 121500000\nicecast_port=8001\nicecast_user=u1\n"
        "icecast_pwd=p1\nliveatc_enabled=true\nliveatc_host=127.0.0.1\nliveatc_mount=m2\nliveatc_user=u2\n"
        "liveatc_pwd=p2\nicecast_custom_enabled=1\nicecast_custom_url=127.0.0.1\nicecast_custom_port=8003\n"
        "icecast_custom_user=u3\nicecast_custom_pwd=p3\nicecast_custom_mount=m3\n");
    ASSERT_TRUE(text);
    Lines expect = {"",
                    "pidfile = \"/run/rtl_airband.pid\";",
                    "devices = (",
                    "  {",
                    "      // Set device to scanning mode if you are scanning multiple frequencies",
                    "      index = 2;",
                    "      gain = 38.60;",
                    "      mode = \"scan\";",
                    "      channels = (",
                    "        {",
                    "          freqs = ( 118100000, 121500000 );",
                    "           squelch = 0;",
                    "   outputs = ("};
    for (auto& l : outputBlock("Configuration for Kestrix", "127.0.0.1", 8001, "SV0000000555", "u1", "p1"))
        expect.push_back(l);
    // The comma has a line of its own and stands only between two outputs. After the last output
    // comes an empty line instead.
    expect.push_back(",");
    for (auto& l : outputBlock("Configuration for LiveATC", "127.0.0.1", 8010, "m2", "u2", "p2")) expect.push_back(l);
    expect.push_back(",");
    for (auto& l : outputBlock("Custom configuration", "127.0.0.1", 8003, "m3", "u3", "p3")) expect.push_back(l);
    for (const char* l : {"", "        );", "      }", "    );", "  }", ");"}) expect.push_back(l);
    EXPECT_EQ(splitLines(*text), expect);
    // splitLines() gives the same list with or without a final newline, so the line end is checked
    // separately.
    EXPECT_EQ(text->back(), '\n');
}

// Each row lists lines that must or must not appear, compared whole. An absent "," therefore means
// that only one output was written. The squelch rows show its range: 255 is written, while 256 and
// -1 leave the line out.
TEST_F(Vhf, FileLinesForATableOfSettings) {
    struct Case {
        const char* what;
        std::string vhf;
        std::string client;
        Lines present;
        Lines absent;
    } cases[] = {
        {"defaults", "device=1\n", "",
         {"      index = 1;", "      gain = 42.00;", "          freqs = ( 118000000 );",
          "            mountpoint = \"010101\";", "            username = \"source\";",
          "            password = \"pqzvwt\";", "            port = 8000;"},
         {"           squelch = -1;", ","}},
        {"squelch -1", "device=1\nsquelch=-1\n", "", {}, {"           squelch = -1;"}},
        {"squelch 256", "device=1\nsquelch=256\n", "", {}, {"           squelch = 256;"}},
        {"squelch 255", "device=1\nsquelch=255\n", "", {"           squelch = 255;"}, {}},
        {"serial, no device", "serial=00000002\n", "", {"      serial = \"00000002\";"}, {"      index = 1;"}},
        {"serial wins over device", "serial=77\ndevice=3\n", "", {"      serial = \"77\";"}, {"      index = 3;"}},
        {"device 0", "device=0\n", "", {"      index = 0;"}, {}},
        {"gain two decimals", "device=1\ngain=-3.5\n", "", {"      gain = -3.50;"}, {}},
        {"serial is the mount point", "device=1\n", "sn=SV0000000555\n", {"            mountpoint = \"SV0000000555\";"}, {}},
        {"LiveATC without a password", "device=1\nliveatc_enabled=1\nliveatc_mount=m\nliveatc_user=u\n", "", {},
         {"          // Configuration for LiveATC", ","}},
        {"LiveATC disabled", "device=1\nliveatc_enabled=0\nliveatc_mount=m\nliveatc_user=u\nliveatc_pwd=p\n", "", {},
         {"          // Configuration for LiveATC"}},
        {"custom server with its defaults", "device=1\nicecast_custom_enabled=true\nicecast_custom_url=127.0.0.2\n", "",
         {"          // Custom configuration", "            server = \"127.0.0.2\";",
          "            mountpoint = \"farline2\";"},
         {}},
        {"custom enabled without a server", "device=1\nicecast_custom_enabled=true\n", "", {},
         {"          // Custom configuration"}},
        {"a quote in a password stays inside its string", "device=1\nicecast_pwd=a\"b\\c\n", "",
         {"            password = \"a\\\"b\\\\c\";"}, {}},
    };
    // Each row is a fresh file and a fresh load, and nothing may linger from the row before. The
    // "device 0" row follows one with serial=77; if that serial stayed set it would win again, and
    // index 0 would not be written.
    for (const auto& c : cases) {
        auto text = textFor(c.vhf, c.client);
        ASSERT_TRUE(text) << c.what;
        Lines lines = splitLines(*text);
        auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
        for (const auto& l : c.present) EXPECT_TRUE(has(l)) << c.what << ": " << l;
        for (const auto& l : c.absent) EXPECT_FALSE(has(l)) << c.what << ": " << l;
    }
    // No serial and no device index: no file.
    testing::internal::CaptureStderr();
    // With no device key the build fails, whereas device=0 in the table above is a valid index. An
    // unset device must therefore stay distinct from zero.
    EXPECT_FALSE(textFor(""));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("No device index or serial defined for VHF dongle.\n"),
              std::string::npos);
}

TEST_F(Vhf, LongValuesAreWrittenWhole) {
    std::string freqs;
    // Each frequency has nine digits, from 118000000 to 132975000. With 599 separators of two
    // characters the list is 600 * 9 + 599 * 2 = 6598 characters, so it exceeds 4096 by itself.
    for (int i = 0; i < 600; ++i) freqs += (i ? ", " : "") + std::to_string(118000000 + i * 25000);
    std::string pwd(300, 'p');
    auto text = textFor("device=1\nfreqs=" + freqs + "\nicecast_pwd=" + pwd + "\n");
    ASSERT_TRUE(text);
    EXPECT_GT(text->size(), 4096u);
    EXPECT_NE(text->find("          freqs = ( " + freqs + " );\n"), std::string::npos);
    EXPECT_NE(text->find("            password = \"" + pwd + "\";\n"), std::string::npos);
    // The closing lines come after the long values, so finding them at the very end shows that the
    // text wasn't cut further on.
    EXPECT_EQ(text->substr(text->size() - 4), "\n);\n");
}

// createVhfConfig() returns 1 when the file was written and 0 when it was not. It is called here
// straight after the ini file is written, with no loadVhfConfig() between them.
TEST_F(Vhf, CreateWritesThePrivateFileAndKeepsTheOldOneOnFailure) {
    std::string conf = dir.file("airband.conf");
    testsupport::writeFile(conf, "old\n");
    testsupport::writeFile(ini, "[vhf]\ndevice=1\nicecast_pwd=secret1\nconfig_file=" + conf + "\n");
    testing::internal::CaptureStdout();
    ASSERT_EQ(createVhfConfig(), 1);
    std::string out = testing::internal::GetCapturedStdout();
    std::string body = testsupport::readFile(conf);
    EXPECT_NE(body.find("            password = \"secret1\";"), std::string::npos);
    struct stat sb;
    ASSERT_EQ(stat(conf.c_str(), &sb), 0);
    // st_mode also carries the file type, so only the permission bits are compared. The target
    // existed before the call, so replacing a file must end in the private mode too.
    EXPECT_EQ(sb.st_mode & 0777, 0600u) << "the file holds passwords";
    EXPECT_EQ(out.find("secret1"), std::string::npos) << "never logged, at any level";

    // Nothing is left half-written: a failed build keeps the old file as it was.
    testsupport::writeFile(ini, "[vhf]\nconfig_file=" + conf + "\n");
    testing::internal::CaptureStderr();
    // The target path is valid but there is no device or serial, so building the text fails.
    // Opening the target before the text is ready would already have emptied the old file.
    EXPECT_EQ(createVhfConfig(), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(testsupport::readFile(conf), body);

    // The device is valid in both rows, so the build succeeds and the failure lies in the target:
    // first none is named, then its directory doesn't exist.
    struct Case {
        std::string lines;
        const char* message;
    } failures[] = {
        {"device=1\n", "No configuration file defined for VHF dongle.\n"},
        {"device=1\nconfig_file=" + dir.file("missing/airband.conf") + "\n", "Cannot write VHF Config file: "},
    };
    for (const auto& f : failures) {
        testsupport::writeFile(ini, "[vhf]\n" + f.lines);
        testing::internal::CaptureStderr();
        EXPECT_EQ(createVhfConfig(), 0) << f.message;
        EXPECT_NE(testing::internal::GetCapturedStderr().find(f.message), std::string::npos) << f.message;
    }
    // Only the one file: no temporary copies left beside it.
    EXPECT_EQ(testsupport::run({"/bin/sh", "-c", "ls " + dir.path() + " | wc -l"}).out, "2\n");
}

TEST_F(Vhf, ValuesThatMustBeNumbersAreCheckedBeforeTheFileIsWritten) {
    const std::string conf = dir.file("airband.conf");
    testsupport::writeFile(conf, "old\n");
    // As the configuration file holds them (GKeyFile escapes: \n is a line break).
    struct Case {
        const char* what;
        std::string lines;
        const char* message;  // nullptr: accepted
    } cases[] = {
        {"one frequency", "freqs=118000000\n", nullptr},
        {"a list in MHz", "freqs=118.1, 121.5,124.025\n", nullptr},
        {"a list with spaces only", "freqs=118100000 121500000\n", nullptr},
        {"a new block after a line break",
         "freqs=118000000 );\\n  }\\n);\\noutputs = ( { type = \"file\"; directory = \"/etc\"; } );\\n(\n",
         "VHF: freqs in [vhf] is not a list of frequencies; the airband file is not written.\n"},
        {"a closing bracket", "freqs=118000000 ) ; x = (1\n", "VHF: freqs in [vhf] is not a list"},
        {"letters", "freqs=abc\n", "VHF: freqs in [vhf] is not a list"},
        {"a trailing comma", "freqs=118000000,\n", "VHF: freqs in [vhf] is not a list"},
        {"two dots", "freqs=118.1.5\n", "VHF: freqs in [vhf] is not a list"},
        {"nothing but spaces", "freqs=  \n", "VHF: freqs in [vhf] is not a list"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::writeFile(conf, "old\n");
        testsupport::writeFile(ini, "[vhf]\ndevice=1\nconfig_file=" + conf + "\n" + c.lines);
        testing::internal::CaptureStderr();
        int written = createVhfConfig();
        std::string err = testing::internal::GetCapturedStderr();
        if (!c.message) {
            EXPECT_EQ(written, 1) << err;
            EXPECT_NE(testsupport::readFile(conf), "old\n");
            continue;
        }
        EXPECT_EQ(written, 0);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(testsupport::readFile(conf), "old\n") << "the old file stays";
    }
    // A gain that is not a finite number never reaches the file: the getter refuses it
    // with its line and the file gets the default.
    for (const char* gain : {"nan", "-inf"}) {
        SCOPED_TRACE(gain);
        testsupport::writeFile(conf, "old\n");
        testsupport::writeFile(ini, "[vhf]\ndevice=1\nconfig_file=" + conf + "\ngain=" + gain + "\n");
        testing::internal::CaptureStderr();
        EXPECT_EQ(createVhfConfig(), 1);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(ini + ":4: [vhf] gain = '" + gain + "' is not a finite number; using 42\n"),
                  std::string::npos)
            << err;
        EXPECT_NE(testsupport::readFile(conf).find("gain = 42.00;"), std::string::npos);
    }
}

// Leading blanks are skipped, and what follows the number is ignored. Text without a number, zero,
// a negative number and one too large for a pid all give 0. 99999999999 cut down to 32 bits would
// be 1215752191, which looks like a real pid, so the range has to be checked before the value is
// narrowed.
TEST(CompanionPidFile, TheNumberIsReadWhateverItsLength) {
    testsupport::TempDir dir;
    std::string path = dir.file("x.pid");
    struct Case {
        const char* text;
        pid_t pid;
    } cases[] = {
        {"42", 42}, {"7\n", 7}, {"1234\n", 1234}, {"  99 extra\n", 99}, {"abc\n", 0},
        {"-5\n", 0}, {"0\n", 0}, {"99999999999\n", 0}, {"", 0},
    };
    for (const auto& c : cases) {
        testsupport::writeFile(path, c.text);
        PidFileRead r = companion_readPidFile(path);
        EXPECT_TRUE(r.opened);
        EXPECT_EQ(r.pid, c.pid) << c.text;
        // readOk says that the file had content, not that the content was a number: "abc\n" gives
        // true with pid 0, and only the empty file gives false.
        EXPECT_EQ(r.readOk, *c.text != '\0') << c.text;
    }
    EXPECT_FALSE(companion_readPidFile(dir.file("absent.pid")).opened);
    // Init and the process group are never a companion.
    EXPECT_FALSE(companion_pidAlive(0));
    EXPECT_FALSE(companion_pidAlive(1));
    EXPECT_TRUE(companion_pidAlive(getpid()));
}

// Walks through the states of the pid file in turn: absent, stale, unreadable as a number, live,
// and dead but not yet reaped. Only a pid that is known to be dead has its file removed.
TEST_F(Vhf, RunningCheckOnThePidFile) {
    writeStreamerConfig("");
    std::string pid = dir.file("vhf.pid");
    testing::internal::CaptureStdout();
    EXPECT_EQ(checkVhfRunning(), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Vhf pidfile (" + pid + ") does not exist.\n"), std::string::npos);

    // A pid that names no process any more: a stale file, removed.
    pid_t gone = fork();
    // _exit() skips the exit handlers and buffered output that the child inherited from the test
    // process. The parent then reaps the child, so that its number names no process when it goes
    // into the file.
    if (gone == 0) _exit(0);
    ::waitpid(gone, nullptr, 0);
    testsupport::writeFile(pid, std::to_string(gone) + "\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(checkVhfRunning(), 0);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("After testing PID, VHF is NOT running!\n"), std::string::npos);
    EXPECT_FALSE(testsupport::fileExists(pid));

    // Text that holds no process number: not running, and the file is left alone.
    testsupport::writeFile(pid, "x\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(checkVhfRunning(), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("VHF not running (PID check error 2)\n"), std::string::npos);
    EXPECT_TRUE(testsupport::fileExists(pid));

    // A live process whose number is written without a line end.
    pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    // Noted before the checks, so the child is on the list even if one of them fails. It sits in
    // pause() and would not end by itself.
    standIns().push_back(child);
    testsupport::writeFile(pid, std::to_string(child));
    testing::internal::CaptureStdout();
    EXPECT_EQ(checkVhfRunning(), 1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("After testing PID, VHF is running!\n"), std::string::npos);
    // The running check also stores the pid it found, and vhf_lastPid() returns that one.
    EXPECT_EQ(vhf_lastPid(), child);

    // Once it has exited it is not running, even before anyone reaps it.
    ::kill(child, SIGKILL);
    // A killed child stays a zombie until waitpid(), and kill(pid, 0) still succeeds on a zombie,
    // so the running check can't rest on that probe alone. It is polled because the process may
    // take a moment to die after the signal.
    EXPECT_TRUE(testsupport::waitFor([] { return checkVhfRunning() == 0; }, std::chrono::seconds(5)));
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(testsupport::fileExists(pid));

    // No pid file setting at all.
    testsupport::writeFile(ini, "[vhf]\npid=\n");
    loadVhfConfig();
    EXPECT_EQ(checkVhfRunning(), 0);
}

// Follows one streamer setup through a direct start, a restart by the monitor, a crash and a stop.
// Each new process gets its own pid variable, and the number of recorded command lines tells how
// often the command was run.
TEST_F(Vhf, StartStopAndTheMonitorStep) {
    writeStreamerConfig("autostart_vhf=1\nforce_create=true\n");
    testing::internal::CaptureStdout();
    startVhf();
    ASSERT_TRUE(waitPidFile("vhf"));
    pid_t first = pidInFile("vhf");
    standIns().push_back(first);
    // The start asks for one wait of 3 seconds. The fixture's sleeper records it, and takeSleeps()
    // empties the record, so the next call shows only what the second start adds.
    EXPECT_EQ(takeSleeps(), std::vector<int>{3});
    EXPECT_EQ(reports.load(), 1);
    EXPECT_EQ(checkVhfRunning(), 1);

    startVhf();  // runs already: the command is not run again
    EXPECT_TRUE(takeSleeps().empty());
    // Gives a command that was wrongly started a second time the chance to record its arguments
    // before they are counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(argsOf("vhf").size(), 1u);

    // The monitor cycle, driven with explicit time. Its airband step writes the
    // requested file, restarts the running streamer and clears the request.
    link_setMonitorVhfOps(createVhfConfig, checkVhfRunning, restartVhf, startVhf, vhf_autostart);
    // The link reports itself as connected throughout, so the passes ping. The same MonitorState
    // goes through all of them because it holds the time of the last cycle.
    MonitorActions actions;
    int pings = 0;
    actions.isConnected = [] { return 1; };
    actions.ping = [&] { return ++pings; };
    actions.reconnect = [] { return 0; };
    MonitorState ms;
    // The restart's waits: for the old streamer to go, and for the new one's pid file.
    companion_setSleeper([&](int) {
        // One function serves both waits, since it can't tell which is asked for. It first waits
        // for the old process or its pid file to go, then for a pid file to appear. Each wait is
        // bounded, so a failed restart ends in a failed check and not a hang.
        testsupport::waitFor(
            [&] { return !companion_pidAlive(first) || !testsupport::fileExists(dir.file("vhf.pid")); },
            std::chrono::seconds(3));
        testsupport::waitFor([&] { return testsupport::fileExists(dir.file("vhf.pid")); }, std::chrono::seconds(3));
    });
    // A cycle takes 60000 ms: the pass at 0 starts the clock, 59999 is one millisecond short, and
    // 60000 runs the cycle. Three passes therefore make one ping.
    EXPECT_FALSE(velmor_monitorPass(ms, 0, actions));
    EXPECT_FALSE(velmor_monitorPass(ms, 59999, actions));
    EXPECT_TRUE(velmor_monitorPass(ms, 60000, actions));
    EXPECT_EQ(pings, 1);
    EXPECT_TRUE(termed("vhf"));
    EXPECT_NE(testsupport::readFile(dir.file("airband.conf")).find("      index = 0;"), std::string::npos);
    // The fallback is 1, so a 0 shows that the key was really stored as false and not just
    // missing.
    EXPECT_EQ(ini_getBool(ini, "vhf", "force_create", 1), 0);
    ASSERT_TRUE(waitArgs("vhf", 2));
    pid_t second = pidInFile("vhf");
    standIns().push_back(second);
    EXPECT_NE(second, first);

    // Killed behind our back: the next cycle sees it stopped and starts it again.
    ::kill(second, SIGKILL);
    std::remove(dir.file("vhf.log").c_str());
    // The death must be visible before the next cycle, or the monitor would find the streamer
    // running and leave it.
    EXPECT_TRUE(testsupport::waitFor([] { return checkVhfRunning() == 0; }, std::chrono::seconds(5)));
    companion_setSleeper([&](int) { waitPidFile("vhf"); });
    // Only 500 ms after the last cycle, so none is due yet; by 120500 more than a full minute has
    // passed.
    velmor_monitorPass(ms, 60500, actions);
    EXPECT_TRUE(velmor_monitorPass(ms, 120500, actions));
    ASSERT_TRUE(waitArgs("vhf", 3));
    pid_t third = pidInFile("vhf");
    standIns().push_back(third);
    EXPECT_EQ(checkVhfRunning(), 1);

    companion_setSleeper([&](int s) { sleeps.push_back(s); });
    stopVhf();
    EXPECT_EQ(sleeps, std::vector<int>{2});
    EXPECT_TRUE(termed("vhf"));
    EXPECT_TRUE(testsupport::waitFor([] { return checkVhfRunning() == 0; }, std::chrono::seconds(5)));
    // With nothing running, this second stop leads to the "Vhf is not running." line looked for
    // below.
    stopVhf();
    std::string out = testing::internal::GetCapturedStdout();
    for (const char* line : {"Starting vhf with this command: '", "Ok, started! Pid is: ",
                             "Looks like vhf is already running.\n", "Succesfull kill vhf!\n", "Vhf is not running.\n",
                             "VHF Configuration file creating requested. doing.....", "done!\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line;
    // The hooks are set for the whole process. Clearing them keeps monitor passes in later tests
    // from starting a streamer.
    link_setMonitorVhfOps(nullptr, nullptr, nullptr, nullptr, nullptr);
}

TEST_F(Vhf, StopCommandAndMissingSettings) {
    std::vector<std::string> shell;
    // Commands are recorded and not run, so the systemctl line doesn't reach the machine's service
    // manager.
    companion_setShellRunner([&](const std::string& c) { shell.push_back(c); });
    pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    standIns().push_back(child);
    writeStreamerConfig("stop_cmd=systemctl stop rtl-airband-kx.service\n");
    testsupport::writeFile(dir.file("vhf.pid"), std::to_string(child) + "\n");
    testing::internal::CaptureStdout();
    stopVhf();
    EXPECT_EQ(shell, std::vector<std::string>{"systemctl stop rtl-airband-kx.service"});
    EXPECT_TRUE(takeSleeps().empty()) << "the service manager does the stop: no wait";
    EXPECT_EQ(reports.load(), 0);
    EXPECT_EQ(::kill(child, 0), 0) << "not signalled by us";

    shell.clear();
    // A pid path without a command comes first, then no pid path at all; both must end startVhf()
    // before the shell is used. The first message goes to stdout, captured since the stop above,
    // and the second to stderr.
    testsupport::writeFile(ini, "[vhf]\npid=" + dir.file("none.pid") + "\nvhf_cmd=\n");
    loadVhfConfig();
    startVhf();
    testsupport::writeFile(ini, "[vhf]\npid=\n");
    loadVhfConfig();
    testing::internal::CaptureStderr();
    startVhf();
    std::string err = testing::internal::GetCapturedStderr();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Vhf command line not defined.\n"), std::string::npos);
    EXPECT_NE(err.find("VHF PID file not defined.\n"), std::string::npos);
    EXPECT_TRUE(shell.empty());
}
