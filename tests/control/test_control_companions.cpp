// The companion commands through the real receiver path: each command starts, stops or
// restarts a stand-in program written here, with the waits recorded instead of slept,
// and every change of state is reported to the aggregator at once.
#include <google/protobuf/text_format.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <deque>

#include "companions/acars.h"
#include "companions/companion.h"
#include "companions/mlat.h"
#include "companions/survey.h"
#include "companions/vhf.h"
#include "config/config.h"
#include "control_test_util.h"
#include "control/status.h"

namespace {

ControlCommand parse(const std::string& text) {
    ControlCommand c;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &c)) << text;
    return c;
}

class ControlCompanions : public controltest::CommandLinkTest {
protected:
    void SetUp() override {
        controltest::CommandLinkTest::SetUp();
        saved_ = feeder_config();
        feeder_config().config_file = ini;
        // Each wait ends as soon as the step it stands for is done (at most its length).
        companion_setSleeper([this](int s) {
            std::function<bool()> done;
            {
                std::lock_guard<std::mutex> l(mu_);
                sleeps_.push_back(s);
                if (!settles_.empty()) {
                    done = settles_.front();
                    settles_.pop_front();
                }
            }
            if (done) testsupport::waitFor(done, std::chrono::seconds(s));
        });
        companion_setStateChangedHook([] { net_sendStats(); });
        testsupport::writeFile(
            ini, "[client]\nlat=52.5\nlon=13.4\nalt=100\nsn=SV0000000555\n"
                 "[network]\nbeast_output_port=" + std::to_string(testsupport::freePort()) +
                     "\nbeast_input_port=" + std::to_string(testsupport::freePort()) +
                     "\n[mlat]\nautostart_mlat=false\nserver=127.0.0.1:" + std::to_string(testsupport::freePort()) +
                     "\nmlat_cmd=" + standIn("mlat", false) + "\n[vhf]\nicecast_host=127.0.0.1\ndevice=0\nconfig_file=" +
                     dir.file("airband.conf") + "\npid=" + dir.file("vhf.pid") + "\nvhf_cmd=" + standIn("vhf", true) +
                     "\n[acars]\npid=" + dir.file("acars.pid") + "\nacars_cmd=" + standIn("acars", true) + "\n");
        mlat_forgetPid();
        mlat_loadMlatConfig();
        loadVhfConfig();
        acars_loadAcarsConfig();
        rtlpower_resetSurvey();
    }
    void TearDown() override {
        companion_setSleeper(nullptr);
        companion_setStateChangedHook(nullptr);
        controltest::CommandLinkTest::TearDown();
        // Every stand-in this test started is gone when it ends.
        for (const char* name : {"mlat", "vhf", "acars"})
            for (const std::string& l : lines(std::string(name) + ".starts")) {
                pid_t p = (pid_t)atoi(l.c_str());
                if (p > 1 && companion_pidAlive(p)) ::kill(p, SIGKILL);
            }
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        mlat_forgetPid();
        feeder_config() = saved_;
    }
    // A stand-in: notes each start (its pid) in NAME.starts, writes NAME.pid when asked,
    // notes SIGTERM in NAME.stops and exits.
    std::string standIn(const std::string& name, bool pidFile) {
        const std::string path = dir.file(name + ".sh");
        // The trap comes first: once the start is noted, a SIGTERM is noted too.
        std::string s = "#!/bin/sh\ntrap 'echo $$ >> \"" + dir.file(name + ".stops") + "\"; exit 0' TERM\n";
        s += "echo $$ >> '" + dir.file(name + ".starts") + "'\n";
        if (pidFile) s += "echo $$ > '" + dir.file(name + ".pid") + "'\n";
        s += "while true; do sleep 0.05; done\n";
        testsupport::writeFile(path, s);
        chmod(path.c_str(), 0755);
        return path;
    }
    std::vector<std::string> lines(const std::string& name) {
        return testsupport::fileExists(dir.file(name)) ? testsupport::readLines(dir.file(name))
                                                       : std::vector<std::string>{};
    }
    pid_t lastStart(const std::string& name) {
        auto l = lines(name + ".starts");
        return l.empty() ? 0 : (pid_t)atoi(l.back().c_str());
    }
    std::function<bool()> gone(const std::string& name) {
        pid_t p = lastStart(name);
        return [p] { return !companion_pidAlive(p); };
    }
    // The stand-in has noted its nth start (the start's check waits for it).
    std::function<bool()> started(const std::string& name, size_t n) {
        return [this, name, n] { return lines(name + ".starts").size() >= n; };
    }
    std::function<bool()> pidFileWritten(const std::string& name, size_t starts) {
        return [this, name, starts] {
            return lines(name + ".starts").size() >= starts && testsupport::fileExists(dir.file(name + ".pid")) &&
                   companion_pidAlive(lastStart(name));
        };
    }
    void expectWaits(std::deque<std::function<bool()>> settles) {
        std::lock_guard<std::mutex> l(mu_);
        settles_ = std::move(settles);
        sleeps_.clear();
    }
    std::vector<int> waits() {
        std::lock_guard<std::mutex> l(mu_);
        return sleeps_;
    }
    // The reports the aggregator received since the last call.
    std::vector<ClientStats> reports() {
        std::vector<linktest::ParsedFrame> frames;
        std::string rest;
        pending_ += linktest::drain(peer, 300);
        EXPECT_TRUE(linktest::parseFrames(pending_, frames, rest));
        pending_ = rest;
        std::vector<ClientStats> out;
        for (const auto& f : frames)
            if (f.type == PKT_CLIENT_STATS) {
                out.emplace_back();
                EXPECT_TRUE(out.back().ParseFromString(f.payload));
            }
        return out;
    }

private:
    std::mutex mu_;
    std::vector<int> sleeps_;
    std::deque<std::function<bool()>> settles_;
    std::string pending_;
    FeederConfig saved_;
};

}  // namespace

TEST_F(ControlCompanions, MlatStartRestartStop) {
    expectWaits({started("mlat", 1)});
    ASSERT_TRUE(run(parse("type: START_MLAT")));
    ASSERT_EQ(lines("mlat.starts").size(), 1u);
    const pid_t first = lastStart("mlat");
    EXPECT_EQ(mlat_checkMLATRunning(), 1);
    EXPECT_EQ(waits(), std::vector<int>{3});
    auto r = reports();
    ASSERT_EQ(r.size(), 1u) << "a start is reported at once";
    EXPECT_TRUE(r[0].mlat_running());

    expectWaits({gone("mlat"), nullptr, started("mlat", 2)});
    ASSERT_TRUE(run(parse("type: RESTART_MLAT")));
    EXPECT_EQ(lines("mlat.stops"), std::vector<std::string>{std::to_string(first)});
    ASSERT_EQ(lines("mlat.starts").size(), 2u);
    EXPECT_EQ(waits(), (std::vector<int>{2, 3, 3})) << "stop, the restart's pause, the start's check";
    r = reports();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_FALSE(r[0].has_mlat_running()) << "after the stop";
    EXPECT_TRUE(r[1].mlat_running()) << "after the start";

    expectWaits({gone("mlat")});
    ASSERT_TRUE(run(parse("type: STOP_MLAT")));
    EXPECT_EQ(lines("mlat.stops").size(), 2u);
    EXPECT_EQ(mlat_checkMLATRunning(), 0);
    r = reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_FALSE(r[0].has_mlat_running());

    // Restart of a client that does not run: only the start.
    expectWaits({started("mlat", 3)});
    ASSERT_TRUE(run(parse("type: RESTART_MLAT")));
    EXPECT_EQ(lines("mlat.starts").size(), 3u);
    EXPECT_EQ(lines("mlat.stops").size(), 2u);
    EXPECT_EQ(waits(), std::vector<int>{3});
}

TEST_F(ControlCompanions, MlatSettingsAreReadBackIntoTheRunningClient) {
    ASSERT_TRUE(run(parse("type: SET_MLAT_AUTO_START_ON")));
    EXPECT_EQ(mlat_autostart(), 1);
    ASSERT_TRUE(run(parse("type: SET_MLAT_SERVER value: \"127.0.0.1:40977\"")));
    EXPECT_EQ(mlat_currentSettings().server, "127.0.0.1:40977");
    ASSERT_TRUE(run(parse("type: SET_LOCATION latitude: 48.1 longitude: 11.6 altitude: 0")));
    MlatSettings s = mlat_currentSettings();
    EXPECT_DOUBLE_EQ(s.lat, 48.1);
    EXPECT_EQ(s.alt, 0);
    ASSERT_TRUE(run(parse("type: SET_MLAT_COMMAND value: \"/nonexistent/mlat-client --x\"")));
    EXPECT_EQ(mlat_currentSettings().cmd, "/nonexistent/mlat-client --x");
    ASSERT_TRUE(run(parse("type: SET_MLAT_AUTO_START_OFF")));
    EXPECT_EQ(mlat_autostart(), 0);
}

TEST_F(ControlCompanions, VhfStartRestartStopAndItsSettings) {
    expectWaits({pidFileWritten("vhf", 1)});
    ASSERT_TRUE(run(parse("type: START_VHF")));
    ASSERT_EQ(checkVhfRunning(), 1);
    auto r = reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(r[0].vhf_running());

    ASSERT_TRUE(run(parse("type: SET_VHF_GAIN value: \"40.5\"")));
    EXPECT_EQ(ini_getString(ini, "vhf", "gain", std::nullopt), "40.5");
    EXPECT_NE(testsupport::readFile(dir.file("airband.conf")).find("      gain = 40.50;\n"), std::string::npos);
    ASSERT_TRUE(run(parse("type: SET_VHF_SQUELCH value: \"12\"")));
    EXPECT_EQ(vhf_settings().squelch, 12);
    EXPECT_NE(testsupport::readFile(dir.file("airband.conf")).find("squelch = 12;"), std::string::npos);
    ASSERT_TRUE(run(parse("type: SET_VHF_FREQS value: \"118100000, 121500000\"")));
    EXPECT_NE(testsupport::readFile(dir.file("airband.conf")).find("118100000, 121500000"), std::string::npos);
    ASSERT_TRUE(run(parse("type: SET_VHF_DEVICE device: 3")));
    EXPECT_EQ(vhf_settings().device, 3);
    ASSERT_TRUE(run(parse("type: SET_VHF_AUTO_START_ON")));
    EXPECT_EQ(vhf_autostart(), 1);
    ASSERT_TRUE(run(parse("type: SET_VHF_AUTO_START_OFF")));
    EXPECT_EQ(vhf_autostart(), 0);

    const pid_t first = lastStart("vhf");
    expectWaits({gone("vhf"), gone("vhf"), pidFileWritten("vhf", 2)});
    ASSERT_TRUE(run(parse("type: RESTART_VHF")));
    EXPECT_EQ(lines("vhf.stops"), std::vector<std::string>{std::to_string(first)});
    ASSERT_EQ(lines("vhf.starts").size(), 2u);
    EXPECT_EQ(checkVhfRunning(), 1);

    expectWaits({gone("vhf")});
    ASSERT_TRUE(run(parse("type: STOP_VHF")));
    EXPECT_EQ(lines("vhf.stops").size(), 2u);
    r = reports();
    ASSERT_GE(r.size(), 3u);
    EXPECT_FALSE(r.back().has_vhf_running());
}

TEST_F(ControlCompanions, AcarsStartRestartStopAndItsSettings) {
    expectWaits({pidFileWritten("acars", 1)});
    ASSERT_TRUE(run(parse("type: START_ACARS")));
    ASSERT_EQ(acars_checkACARSRunning(), 1);
    auto r = reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_FALSE(r[0].has_acars_running()) << "the report never carries the ACARS state";

    const pid_t first = lastStart("acars");
    expectWaits({gone("acars"), gone("acars"), pidFileWritten("acars", 2)});
    ASSERT_TRUE(run(parse("type: RESTART_ACARS")));
    EXPECT_EQ(lines("acars.stops"), std::vector<std::string>{std::to_string(first)});
    ASSERT_EQ(lines("acars.starts").size(), 2u);
    EXPECT_EQ(acars_checkACARSRunning(), 1);

    expectWaits({gone("acars")});
    ASSERT_TRUE(run(parse("type: STOP_ACARS")));
    EXPECT_EQ(lines("acars.stops").size(), 2u);
    EXPECT_EQ(acars_checkACARSRunning(), 0);

    ASSERT_TRUE(run(parse("type: SET_ACARS_DEVICE device: 2")));
    ASSERT_TRUE(run(parse("type: SET_ACARS_FREQS value: \"131.525\"")));
    ASSERT_TRUE(run(parse("type: SET_ACARS_SERVER value: \"127.0.0.1:9744\"")));
    ASSERT_TRUE(run(parse("type: SET_ACARS_AUTO_START_ON")));
    AcarsSettings a = acars_settings();
    EXPECT_EQ(a.device, 2);
    EXPECT_EQ(a.freqs, "131.525");
    EXPECT_EQ(a.server, "127.0.0.1:9744");
    EXPECT_EQ(acars_autostart(), 1);
    ASSERT_TRUE(run(parse("type: SET_ACARS_COMMAND value: \"/nonexistent/acars\"")));
    EXPECT_EQ(acars_settings().cmd, "/nonexistent/acars");
}

TEST_F(ControlCompanions, SurveyRequestTakesItsFieldsOnlyWithAPassword) {
    ASSERT_TRUE(run(parse("type: RUN_RF_SURVEY min_freq: 100 max_freq: 200 device: 1")));
    EXPECT_FALSE(rtlpower_surveyRequested()) << "no value: ignored even with frequencies";

    ASSERT_TRUE(run(parse("type: RUN_RF_SURVEY value: \"secret\"")));
    SurveyRequest q = rtlpower_request();
    EXPECT_TRUE(q.requested);
    EXPECT_EQ(q.minMHz, 24u);
    EXPECT_EQ(q.maxMHz, 1700u);
    EXPECT_EQ(q.device, 0u);

    rtlpower_resetSurvey();
    ASSERT_TRUE(run(parse("type: RUN_RF_SURVEY value: \"secret\" min_freq: 88.9 max_freq: 1090.99 device: 2")));
    q = rtlpower_request();
    EXPECT_TRUE(q.requested);
    EXPECT_EQ(q.minMHz, 88u) << "truncated";
    EXPECT_EQ(q.maxMHz, 1090u);
    EXPECT_EQ(q.device, 2u);

    // Frequencies no unsigned number holds are ignored, not converted.
    rtlpower_resetSurvey();
    ASSERT_TRUE(run(parse("type: RUN_RF_SURVEY value: \"secret\" min_freq: -5 max_freq: nan")));
    q = rtlpower_request();
    EXPECT_TRUE(q.requested);
    EXPECT_EQ(q.minMHz, 24u);
    EXPECT_EQ(q.maxMHz, 1700u);
    rtlpower_resetSurvey();
    ASSERT_TRUE(run(parse("type: RUN_RF_SURVEY value: \"secret\" min_freq: 1e12 max_freq: inf")));
    EXPECT_EQ(rtlpower_request().minMHz, 24u);
    EXPECT_EQ(rtlpower_request().maxMHz, 1700u);
    EXPECT_FALSE(log.has("secret")) << "the password is never logged";
    rtlpower_resetSurvey();
}

// A field the survey cannot use is dropped, not the survey: a dongle index past what a
// bus holds is refused and the survey runs on the dongle it had, with the other fields.
TEST_F(ControlCompanions, SurveyWithAnImpossibleDeviceRunsOnTheDongleItHad) {
    auto survey = [](const char* range, const char* device) {
        return parse(std::string("type: RUN_RF_SURVEY value: \"secret\" ") + range + " device: " + device);
    };
    for (const char* device : {"256", "4294967295"}) {
        SCOPED_TRACE(device);
        rtlpower_resetSurvey();
        const size_t before = log.count("Control command refused: RUN_RF_SURVEY device must be a device index from 0 to 255.\n");
        ASSERT_TRUE(run(survey("min_freq: 400 max_freq: 500", device)));
        SurveyRequest q = rtlpower_request();
        EXPECT_TRUE(q.requested) << "the survey still runs";
        EXPECT_EQ(q.device, 0u);
        EXPECT_EQ(q.minMHz, 400u) << "with the fields it could use";
        EXPECT_EQ(q.maxMHz, 500u);
        EXPECT_EQ(log.count("Control command refused: RUN_RF_SURVEY device must be a device index from 0 to 255.\n"),
                  before + 1);

        ASSERT_TRUE(run(survey("min_freq: 400 max_freq: 500", "3")));
        ASSERT_TRUE(run(survey("min_freq: 600 max_freq: 700", device)));
        q = rtlpower_request();
        EXPECT_EQ(q.device, 3u) << "the dongle it had";
        EXPECT_EQ(q.minMHz, 600u);
        EXPECT_EQ(q.maxMHz, 700u);
    }
    rtlpower_resetSurvey();
}
