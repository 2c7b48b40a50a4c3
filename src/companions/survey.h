// The RF survey: on request the dongle is freed, the spectrum scanner sweeps once, and
// its CSV file is uploaded over HTTPS with Digest authentication.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "companions/companion.h"

// Raises the request (the RUN_RF_SURVEY command). Range and dongle keep their previous
// values when not given; the password is kept in memory only and never logged.
void rtlpower_requestSurvey(std::optional<unsigned> minMHz, std::optional<unsigned> maxMHz,
                            std::optional<int> device, const std::string& password);
bool rtlpower_surveyRequested();
// Back to the start state: nothing requested, 24..1700 MHz, dongle 0, no password.
void rtlpower_resetSurvey();

struct SurveyRequest {
    bool requested = false;
    unsigned minMHz = 24, maxMHz = 1700;
    unsigned device = 0;
};
SurveyRequest rtlpower_request();  // without the password

struct RtlpowerSettings {
    std::optional<std::string> cmd;  // program path and any fixed arguments
    unsigned device = 0, minMHz = 24, maxMHz = 1700;
    std::string samplerate = "2M";
    double gain = 0;
    std::string file = "/tmp/survey.csv";
};
std::vector<std::string> rtlpower_buildCommand(const RtlpowerSettings& s);

void rtlpower_startRtlpower();
void rtlpower_stopRtlpower();
int rtlpower_checkRtlpowerRunning();

// Runs one survey and its upload on the calling (main) thread, which keeps doing its
// background work while it waits.
void doRtlPower();
// What doRtlPower runs between its waits; main installs backgroundTasks.
void rtlpower_setBackgroundWork(std::function<void()> work);

// Uploads the file as an HTTP PUT with Digest authentication; certificates are checked
// against the system store plus the extra CA file of [rtl_power] rfsurvey_cafile when
// set. Returns 1 when the transfer completed, 0 otherwise.
int rtlpower_curl_send_rtlpower(const std::string& url, const std::string& user, const std::string& password,
                                const std::string& file);

// The main loop's survey interlude (run once per pass while a survey is requested).
// decoderOps are the local decoder's; localMode is true when the feeder runs it.
struct SurveyInterludeOps {
    std::function<int()> decoderRunning;
    std::function<void()> stopDecoder;
    std::function<void()> connectDataSource;
};
void rtlpower_mainLoopStep(bool localMode, const SurveyInterludeOps& ops);
