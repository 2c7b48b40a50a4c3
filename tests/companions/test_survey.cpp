// The RF survey: the request, the scanner's command line, the wait with its time-out,
// the size test and the upload over real HTTPS with Digest authentication to a local
// stand-in server that trusts only what the test set up.
#include "companion_fixture.h"

#include <fstream>

#include "companions/survey.h"
#include "survey_server.h"
#include "util/stop.h"

namespace {

using Words = std::vector<std::string>;

// Serves twice: as the sn key in the configuration and as the user name the server expects.
const std::string kSerial = "SV0000000555";
// Contains a colon and both kinds of quote, characters that separate or enclose values in
// credentials and Digest headers. An upload is accepted only if the password gets through
// unaltered.
const std::string kPassword = "s3cret:with\"odd'chars";

// The survey request and the background hook belong to the whole process, so the fixture resets
// them around each test. No request made in one test can then start a survey in another.
class Survey : public CompanionFixture {
protected:
    void SetUp() override {
        CompanionFixture::SetUp();
        rtlpower_resetSurvey();
        // The first pass waits until the scanner is up (its SIGTERM trap is set).
        rtlpower_setBackgroundWork([this] {
            // The counter also tells the tests how often the wait loop has gone round. If SIGTERM
            // came before the script had set its trap, the script would die without the note that
            // termed() looks for.
            if (++background == 1) waitArgs("scanner", 1);
        });
        // The scanner's polling waits really wait a little, so a stand-in can finish.
        companion_setMsSleeper([this](int ms) {
            // The requested time is recorded, but just 20 ms are slept. A script that works for
            // 0.2 s is thus done after some ten polls, while a limit of 300 polls still leaves it
            // about 6 s.
            msSleeps.push_back(ms);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        });
        // The server has to be up before the configuration is filled in, because its URL and the
        // path of its CA file are taken from the running object.
        server = std::make_unique<SurveyServer>(kSerial, kPassword);
        ASSERT_TRUE(server->ok()) << server->error();
        FeederConfig& cfg = feeder_config();
        cfg.rfsurvey_file = dir.file("survey.csv");
        cfg.rfsurvey_url = server->url();
        cfg.rfsurvey_samplerate = "1M";
        cfg.rfsurvey_gain = 12.6;
        writeIni("sn=" + kSerial + "\n", "rfsurvey_cafile=" + server->caFile() + "\n");
    }
    void TearDown() override {
        // The hook captured `this` and must be gone before the fixture is destroyed. The stop
        // request is cleared as well, since a standing one would end the wait of the next survey
        // early.
        rtlpower_setBackgroundWork(nullptr);
        rtlpower_resetSurvey();
        stop_resetForTests();
        CompanionFixture::TearDown();
    }
    // Writes the whole file anew, so a key that is not passed is gone afterwards. Tests use this
    // to take away the serial or the CA file.
    void writeIni(const std::string& client, const std::string& rtlpower) {
        testsupport::writeFile(ini, "[client]\n" + client + "[rtl_power]\n" + rtlpower);
    }
    // A scanner stand-in: records its arguments, works a moment, writes `bytes` bytes
    // of CSV to its last argument and exits; with bytes < 0 it never finishes.
    std::string scanner(long bytes) {
        std::string path = dir.file("scanner.sh");
        // The trap is set before the arguments are written, because the appearance of the argument
        // file is what tells waitArgs() that the script can handle SIGTERM.
        std::string s = "#!/bin/sh\ntrap 'echo term >> " + dir.file("scanner.log") + "; exit 0' TERM\n" +
                        "echo \"$*\" >> " + dir.file("scanner.args") + "\n";
        if (bytes < 0) {
            // A shell runs a trap after the current foreground command has ended, so the short
            // sleeps keep the reaction to SIGTERM within about 0.05 s.
            s += "while true; do sleep 0.05; done\n";
        } else {
            // The empty loop walks through the arguments and leaves the last one in $last, which
            // is the output file because the scanner's command line ends with it.
            s += "for last; do :; done\nsleep 0.2\n";
            // Zero bytes are turned into the digit 7, giving a file of exactly the wanted length
            // whose content can be compared after the upload.
            s += "head -c " + std::to_string(bytes) + " /dev/zero | tr '\\0' '7' > \"$last\"\n";
        }
        testsupport::writeFile(path, s);
        // The script is started directly as a program and needs the execute bit for that.
        chmod(path.c_str(), 0755);
        feeder_config().rtlpower_cmd = path;
        return path;
    }

    std::unique_ptr<SurveyServer> server;
    int background = 0;
};

}  // namespace

TEST(SurveyCommand, RangeDongleAndGain) {
    RtlpowerSettings s;
    s.cmd = "/usr/local/bin/scanner";
    // With nothing but the program set, the defaults show: device 0, the range 24M to 1700M in
    // steps of 2M, gain 0 and /tmp/survey.csv.
    EXPECT_EQ(rtlpower_buildCommand(s), (Words{"/usr/local/bin/scanner", "-d", "0", "-f", "24M:1700M:2M", "-g", "0",
                                              "-c", "20%", "-i", "2m", "-1", "/tmp/survey.csv"}));
    s.cmd = "/opt/scan --fixed";
    s.device = 2;
    s.minMHz = 100;
    s.maxMHz = 200;
    s.samplerate = "500k";
    s.gain = 12.6;
    s.file = "/var/tmp/a folder/out.csv";
    // The gain 12.6 is rounded to 13, not cut to 12. The command is split at its blank, but the
    // file name with a blank stays one argument, so the scanner still finds its output path last.
    EXPECT_EQ(rtlpower_buildCommand(s), (Words{"/opt/scan", "--fixed", "-d", "2", "-f", "100M:200M:500k", "-g", "13",
                                              "-c", "20%", "-i", "2m", "-1", "/var/tmp/a folder/out.csv"}));
}

TEST(SurveyRequest, KeepsWhatARequestDoesNotSay) {
    // This test runs without the fixture and has to clear the shared request itself, at the start
    // and again at the end.
    rtlpower_resetSurvey();
    EXPECT_FALSE(rtlpower_surveyRequested());
    rtlpower_requestSurvey(std::nullopt, std::nullopt, std::nullopt, "pw");
    SurveyRequest r = rtlpower_request();
    EXPECT_TRUE(r.requested);
    EXPECT_EQ(r.minMHz, 24u);
    EXPECT_EQ(r.maxMHz, 1700u);
    EXPECT_EQ(r.device, 0u);
    rtlpower_requestSurvey(100u, 200u, 1, "pw");
    // Only the upper limit is given, so the lower one and the device stay as they were. The range
    // goes from 100-200 to 100-300.
    rtlpower_requestSurvey(std::nullopt, 300u, std::nullopt, "pw");
    testing::internal::CaptureStderr();
    // A negative index is refused with a message and leaves the device at 1, while the request
    // itself still stands.
    rtlpower_requestSurvey(std::nullopt, std::nullopt, -1, "pw");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("dongle index -1 refused"), std::string::npos);
    r = rtlpower_request();
    EXPECT_EQ(r.minMHz, 100u);
    EXPECT_EQ(r.maxMHz, 300u);
    EXPECT_EQ(r.device, 1u);
    rtlpower_resetSurvey();
    EXPECT_FALSE(rtlpower_surveyRequested());
    // A reset brings back the default range too, not merely the flag.
    EXPECT_EQ(rtlpower_request().minMHz, 24u);
}

TEST_F(Survey, UploadsFrom40000BytesOnly) {
    // The two sizes lie on either side of the limit: 39999 bytes stay here, 40000 are sent.
    struct Case {
        long bytes;
        bool uploaded;
    } cases[] = {{39999, false}, {40000, true}};
    int uploads = 0;
    for (const auto& c : cases) {
        scanner(c.bytes);
        // Removes the previous case's record. Otherwise waitArgs() would be satisfied at once and
        // entry 0 would describe the earlier run.
        std::remove(dir.file("scanner.args").c_str());
        rtlpower_requestSurvey(100u, 200u, 3, kPassword);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // Returns once the survey is over, including a possible upload, so the checks below need
        // no further waiting for the result.
        doRtlPower();
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(rtlpower_surveyRequested()) << c.bytes;
        ASSERT_TRUE(waitArgs("scanner", 1));
        // Range and device come from the request, while step width, gain and file come from the
        // configuration set up by the fixture.
        EXPECT_EQ(argsOf("scanner")[0], "-d 3 -f 100M:200M:1M -g 13 -c 20% -i 2m -1 " + dir.file("survey.csv"));
        EXPECT_NE(out.find("Filesize after rtl_power: " + std::to_string(c.bytes) + "\n"), std::string::npos) << out;
        EXPECT_NE(out.find("rtl_power is running! Waiting finish (0)....\n"), std::string::npos);
        EXPECT_GT(background, 0) << "the main loop's work goes on while the scanner runs";
        EXPECT_EQ(out.find(kPassword), std::string::npos);
        EXPECT_EQ(err.find(kPassword), std::string::npos);
        if (c.uploaded) {
            ++uploads;
            ASSERT_TRUE(server->says("PUT /upload_rtlpower.php user=" + kSerial + " bytes=40000")) << server->log();
            // Stored uploads are numbered from 1, so the running count names the latest one.
            EXPECT_EQ(server->upload(uploads), std::string(40000, '7'));
            EXPECT_NE(out.find("Speed: "), std::string::npos);
        }
    }
    // The log covers both cases, and this shows that the file one byte too short was not even
    // offered to the server.
    EXPECT_EQ(server->log().find("bytes=39999"), std::string::npos) << server->log();
    EXPECT_EQ(uploads, 1);
}

TEST_F(Survey, AnOldResultIsNeverSentAgain) {
    SKYVANE_SKIP_UNDER_EMULATION("the emulator starts programs with fork, so a failed exec is not reported to posix_spawn");
    // A scanner that cannot start leaves the previous sweep's file: it is not uploaded.
    feeder_config().rtlpower_cmd = dir.file("absent-scanner");
    // At 50000 bytes the old file is above the limit, so the size test alone would let it through.
    testsupport::writeFile(dir.file("survey.csv"), std::string(50000, 'o'));
    rtlpower_requestSurvey(std::nullopt, std::nullopt, std::nullopt, kPassword);
    testing::internal::CaptureStdout();
    doRtlPower();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Error starting rtl_power\n"), std::string::npos);
    // The size is -1 although a file was put there before. The old result must no longer count by
    // the time the size is read.
    EXPECT_NE(out.find("Filesize after rtl_power: -1\n"), std::string::npos);
    EXPECT_FALSE(rtlpower_surveyRequested());
    EXPECT_EQ(server->log().find("PUT"), std::string::npos) << server->log();
}

TEST_F(Survey, NoSerialNoUpload) {
    // The file is large enough to be sent, which leaves the missing serial as the reason for no
    // upload.
    scanner(50000);
    writeIni("", "rfsurvey_cafile=" + server->caFile() + "\n");
    rtlpower_requestSurvey(std::nullopt, std::nullopt, std::nullopt, kPassword);
    testing::internal::CaptureStdout();
    doRtlPower();
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(rtlpower_surveyRequested());
    EXPECT_EQ(server->log().find("PUT"), std::string::npos) << server->log();
    // The server logs refused attempts as DENIED. Without such an entry, the client gave up before
    // sending any credentials.
    EXPECT_EQ(server->log().find("DENIED"), std::string::npos) << "not even tried";
}

TEST_F(Survey, TimeOutStopsTheScannerWithoutUpload) {
    scanner(-1);
    // Replaces the fixture's sleeper with one that does not wait. The 300 polls of 1100 ms, 330 s
    // in real use, then pass at once.
    companion_setMsSleeper([this](int ms) { msSleeps.push_back(ms); });
    testsupport::writeFile(dir.file("survey.csv"), std::string(50000, 'x'));  // an old result is not sent
    rtlpower_requestSurvey(std::nullopt, std::nullopt, std::nullopt, kPassword);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    doRtlPower();
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("RFSurvey timeout (300). Forcing exit...\n"), std::string::npos);
    // The polls are numbered from 0, so 299 is the last one announced. Reaching 300 is the
    // time-out and gets no waiting message of its own.
    EXPECT_NE(out.find("rtl_power is running! Waiting finish (299)....\n"), std::string::npos);
    EXPECT_EQ(out.find("Waiting finish (300)"), std::string::npos);
    EXPECT_NE(out.find("Succesfully stopped rtl_power!\n"), std::string::npos);
    EXPECT_EQ(background, 300);
    EXPECT_EQ(msSleeps, std::vector<int>(300, 1100));
    EXPECT_TRUE(termed("scanner"));
    EXPECT_FALSE(rtlpower_surveyRequested());
    // SIGTERM has been sent, but the script may need a moment to exit, hence the polling.
    EXPECT_TRUE(testsupport::waitFor([] { return rtlpower_checkRtlpowerRunning() == 0; }, std::chrono::seconds(5)));
    EXPECT_EQ(server->log().find("PUT"), std::string::npos);
}

TEST_F(Survey, StopRequestEndsTheWait) {
    scanner(-1);
    // Takes the place of the fixture's hook and so must repeat the wait for the script on the
    // first pass.
    rtlpower_setBackgroundWork([this] {
        if (++background == 1) waitArgs("scanner", 1);
        if (background == 5) stop_request();
    });
    rtlpower_requestSurvey(std::nullopt, std::nullopt, std::nullopt, kPassword);
    testing::internal::CaptureStdout();
    doRtlPower();
    testing::internal::GetCapturedStdout();
    // The stop is requested in pass 5. A count of exactly 5 shows that the loop does not go round
    // again after it.
    EXPECT_EQ(background, 5);
    EXPECT_TRUE(termed("scanner"));
    EXPECT_FALSE(rtlpower_surveyRequested());
}

TEST_F(Survey, UploadChecksTheServerAndItsAnswer) {
    std::string file = dir.file("result.csv");
    testsupport::writeFile(file, std::string(45000, 'c'));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The upload call returns 1 for success and 0 for failure; each later call changes one
    // condition of this working one.
    EXPECT_EQ(rtlpower_curl_send_rtlpower(server->url(), kSerial, kPassword, file), 1);
    EXPECT_EQ(rtlpower_curl_send_rtlpower(server->url(), kSerial, "wrong", file), 0);
    EXPECT_EQ(rtlpower_curl_send_rtlpower(server->url(), "SV0000000999", kPassword, file), 0);
    EXPECT_EQ(rtlpower_curl_send_rtlpower(server->url(), kSerial, kPassword, dir.file("absent.csv")), 0);
    // Without the extra CA the throw-away certificate is not trusted.
    writeIni("sn=" + kSerial + "\n", "");
    // The same server and password now fail, so the CA setting is read again for an upload and not
    // kept from the earlier success.
    EXPECT_EQ(rtlpower_curl_send_rtlpower(server->url(), kSerial, kPassword, file), 0);
    // Plain HTTP is refused outright.
    EXPECT_EQ(rtlpower_curl_send_rtlpower("http://127.0.0.1:1/x", kSerial, kPassword, file), 0);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(server->upload(1), std::string(45000, 'c'));
    // One file was stored in total, so none of the failed attempts left an upload behind.
    EXPECT_FALSE(server->upload(2));
    EXPECT_NE(server->log().find("DENIED /upload_rtlpower.php password"), std::string::npos) << server->log();
    EXPECT_NE(server->log().find("DENIED /upload_rtlpower.php user"), std::string::npos) << server->log();
    // Digest authentication begins with a 401 challenge that the client answers. The status
    // reported here is the final one, after the answer was rejected.
    EXPECT_NE(err.find("RF survey upload refused by the server (HTTP 401)\n"), std::string::npos) << err;
    // An untrusted certificate ends the connection before any HTTP status exists, so the failure
    // shows up as an error of the library call.
    EXPECT_NE(err.find("curl_easy_perform() failed: "), std::string::npos) << err;
    EXPECT_NE(err.find("Cannot open RF survey file " + dir.file("absent.csv")), std::string::npos) << err;
    EXPECT_EQ((out + err).find(kPassword), std::string::npos) << "never logged";
}

namespace {

// Linux lists the files mapped into the process in /proc/self/maps, one mapping per line. A loaded
// shared library appears there under its file name, however it was loaded.
bool curlMapped() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("libcurl") != std::string::npos) return true;
    return false;
}

// Read before any test runs, whatever order they run in.
const bool kCurlMappedAtStart = curlMapped();

}  // namespace

// The HTTP library and what it pulls in (several MiB of resident pages) stay out of the
// process until the first upload needs them.
TEST_F(Survey, HttpLibraryIsLoadedByTheFirstUploadOnly) {
    EXPECT_FALSE(kCurlMappedAtStart);
    std::string file = dir.file("result.csv");
    testsupport::writeFile(file, std::string(45000, 'c'));
    testing::internal::CaptureStderr();
    // The upload must succeed, not merely be tried, for the check below to show which step brought
    // the library in.
    EXPECT_EQ(rtlpower_curl_send_rtlpower(server->url(), kSerial, kPassword, file), 1);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(curlMapped());
}

TEST_F(Survey, LongPasswordIsSentWhole) {
    const std::string longPassword(700, 'k');
    // The fixture's server knows another password, so this test runs one of its own.
    SurveyServer longServer(kSerial, longPassword);
    ASSERT_TRUE(longServer.ok()) << longServer.error();
    // The configuration must name this server's CA file, or the connection would fail before the
    // password matters.
    writeIni("sn=" + kSerial + "\n", "rfsurvey_cafile=" + longServer.caFile() + "\n");
    std::string file = dir.file("result.csv");
    // One byte is enough, since the 40000-byte limit applies in doRtlPower() and not in the upload
    // call used here.
    testsupport::writeFile(file, "x");
    testing::internal::CaptureStdout();
    EXPECT_EQ(rtlpower_curl_send_rtlpower(longServer.url(), kSerial, longPassword, file), 1) << longServer.log();
    // The first 59 characters alone must be refused. Were the password shortened to that length on
    // both sides, the full one would still be accepted and only this line would notice.
    EXPECT_EQ(rtlpower_curl_send_rtlpower(longServer.url(), kSerial, longPassword.substr(0, 59), file), 0);
    testing::internal::GetCapturedStdout();
}

TEST_F(Survey, MainLoopInterlude) {
    // Without a command the survey ends at its first message, which leaves the steps around it as
    // the subject of the test.
    feeder_config().rtlpower_cmd.reset();  // no scanner: the survey measures what is there
    struct Case {
        bool local;
        bool decoderRuns;
        // The exact order of callbacks. For a local source the decoder is queried twice, with a
        // stop in between if it runs; otherwise there is a single query. Connecting comes last in
        // all three cases.
        Words calls;
    } cases[] = {
        {true, true, {"running?", "stop", "running?", "connect"}},
        {true, false, {"running?", "running?", "connect"}},
        {false, false, {"running?", "connect"}},
    };
    for (const auto& c : cases) {
        Words calls;
        // Shared by the callbacks below, so a stop makes the next query answer 0 as a real decoder
        // would.
        bool runs = c.decoderRuns;
        SurveyInterludeOps ops;
        ops.decoderRunning = [&] {
            calls.push_back("running?");
            return runs ? 1 : 0;
        };
        ops.stopDecoder = [&] {
            calls.push_back("stop");
            runs = false;
        };
        ops.connectDataSource = [&] { calls.push_back("connect"); };
        msSleeps.clear();
        rtlpower_requestSurvey(std::nullopt, std::nullopt, std::nullopt, kPassword);
        testing::internal::CaptureStdout();
        rtlpower_mainLoopStep(c.local, ops);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(calls, c.calls) << c.local << c.decoderRuns;
        EXPECT_FALSE(rtlpower_surveyRequested());
        EXPECT_NE(out.find("rtl_power command line not defined.\n"), std::string::npos);
        if (c.decoderRuns) {
            ASSERT_FALSE(msSleeps.empty());
            // The first wait after the decoder is stopped is one second, ahead of anything else
            // that sleeps.
            EXPECT_EQ(msSleeps.front(), 1000);
        }
    }
    // A decoder that will not stop keeps the survey waiting, the request standing.
    SurveyInterludeOps stubborn;
    // The answer stays 1 whatever stopDecoder does, unlike the decoder in the cases above.
    stubborn.decoderRunning = [] { return 1; };
    stubborn.stopDecoder = [] {};
    int connects = 0;
    stubborn.connectDataSource = [&] { ++connects; };
    rtlpower_requestSurvey(std::nullopt, std::nullopt, std::nullopt, kPassword);
    rtlpower_mainLoopStep(true, stubborn);
    EXPECT_TRUE(rtlpower_surveyRequested());
    // The data source is connected again even though the survey did not run, so reception goes on
    // while the request waits for a later step.
    EXPECT_EQ(connects, 1);
}
