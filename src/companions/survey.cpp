/*
 * Carries out a requested RF survey: a scanner program sweeps a frequency range into a file, which
 * is then uploaded over HTTPS. The request is stored under one lock; rtlpower_mainLoopStep stops a
 * running local decoder, lets doRtlPower start the sweep, wait for it and send the result, and
 * then reconnects the data source. The scanner runs through a Companion whose launch reads the
 * stored request at the moment of the start. doRtlPower blocks its caller for the whole survey and
 * calls the background hook while it waits.
 */
#include "companions/survey.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "config/config.h"
#include "log/log.h"
#include "util/stop.h"
#include "util/sys.h"

namespace {

struct SurveyState {
    std::mutex mu;  // request and hooks; never held across a sleep or a spawn
    SurveyRequest request;
    std::string password;  // memory only
    std::function<void()> background;
};

SurveyState& st() {
    static SurveyState s;
    return s;
}

std::string fmt(const char* format, double v) {
    char b[64];
    snprintf(b, sizeof b, format, v);
    return b;
}

// Ends a survey whatever its outcome. The range and device stay, so a later request that leaves
// them out uses them again.
void clearRequest() {
    std::lock_guard<std::mutex> lk(st().mu);
    st().request.requested = false;
    // The password served this survey only.
    std::fill(st().password.begin(), st().password.end(), '\0');
    st().password.clear();
}

void runBackground() {
    std::function<void()> work;
    {
        std::lock_guard<std::mutex> lk(st().mu);
        // The hook is copied under the lock and called after its release: mu is not recursive, so
        // a hook that calls rtlpower_requestSurvey or another function here that locks it would
        // otherwise deadlock.
        work = st().background;
    }
    if (work) work();
}

// ---- upload ---------------------------------------------------------------------------

size_t readFromFd(char* buf, size_t size, size_t nitems, void* user) {
    int fd = *static_cast<int*>(user);
    for (;;) {
        // A short read is fine, libcurl simply asks again; 0 at the end of the file tells it the
        // body is complete.
        ssize_t n = read(fd, buf, size * nitems);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return CURL_READFUNC_ABORT;
        return static_cast<size_t>(n);
    }
}

// Digest authentication sends the body again after the server's challenge.
int seekFd(void* user, curl_off_t offset, int origin) {
    int fd = *static_cast<int*>(user);
    // Only a rewind to the start is supported, which is all that sending the whole body again
    // needs.
    if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    return lseek(fd, 0, SEEK_SET) == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

// A transfer on the main thread must not outlive a stop request.
int progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return stop_requested() ? 1 : 0; }

// nullopt means the file could not be opened; an empty file gives an empty string.
std::optional<std::string> slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return std::nullopt;
    std::ostringstream o;
    o << f.rdbuf();
    return o.str();
}

CompanionLaunch launch() {
    const FeederConfig& cfg = feeder_config();
    CompanionLaunch l;
    l.defined = cfg.rtlpower_cmd && !run_splitWords(*cfg.rtlpower_cmd).empty();
    if (!l.defined) return l;
    RtlpowerSettings s;
    s.cmd = cfg.rtlpower_cmd;
    s.samplerate = cfg.rfsurvey_samplerate;
    s.gain = cfg.rfsurvey_gain;
    s.file = cfg.rfsurvey_file;
    // rtlpower_request takes mu itself, so a start must not be made while holding it.
    SurveyRequest r = rtlpower_request();
    s.device = r.device;
    s.minMHz = r.minMHz;
    s.maxMHz = r.maxMHz;
    l.argv = rtlpower_buildCommand(s);
    return l;
}

// The sweep may well be over by the start's check; only a failed spawn is an error.
const CompanionDriver kDriver = {
    .launch = launch,
    .stopPause = 1,
    .reportsState = false,
    .startTag = "rtlpower_startRtlpower",
    .alreadyRunning = {3, "Looks like rtl_power is already running.\n"},
    .commandUndefined = {3, "rtl_power command line not defined.\n"},
    .starting = {3, "Starting rtl_power with this command: '%s'\n"},
    .started = {3, "Ok, rtl_power started! Pid is: %i\n"},
    .startFailed = {3, "Error starting rtl_power\n"},
    .stopTag = "rtlpower_stopRtlpower",
    .notRunning = {3, "rtl_power is not running.\n"},
    .stopFailed = {3, "Error stopping rtl_power.\n"},
    .stopped = {3, "Succesfully stopped rtl_power!\n"},
};

Companion& scanner() {
    static Companion c(kDriver);
    return c;
}

}  // namespace

// ---- request ----------------------------------------------------------------------------

void rtlpower_requestSurvey(std::optional<unsigned> minMHz, std::optional<unsigned> maxMHz,
                            std::optional<int> device, const std::string& password) {
    std::lock_guard<std::mutex> lk(st().mu);
    if (minMHz) st().request.minMHz = *minMHz;
    if (maxMHz) st().request.maxMHz = *maxMHz;
    if (device) {
        // A negative index loses only the device choice: the range, the password and the request
        // itself still take effect.
        if (*device >= 0)
            st().request.device = static_cast<unsigned>(*device);
        else
            log_info("RF survey: dongle index %d refused, keeping %u\n", *device, st().request.device);
    }
    st().password = password;
    st().request.requested = true;
}

bool rtlpower_surveyRequested() {
    std::lock_guard<std::mutex> lk(st().mu);
    return st().request.requested;
}

// Unlike clearRequest this also puts the range and device back to their defaults. The background
// hook stays installed.
void rtlpower_resetSurvey() {
    std::lock_guard<std::mutex> lk(st().mu);
    st().request = SurveyRequest{};
    st().password.clear();
}

SurveyRequest rtlpower_request() {
    std::lock_guard<std::mutex> lk(st().mu);
    return st().request;
}

void rtlpower_setBackgroundWork(std::function<void()> work) {
    std::lock_guard<std::mutex> lk(st().mu);
    st().background = std::move(work);
}

// ---- scanner ------------------------------------------------------------------------------

std::vector<std::string> rtlpower_buildCommand(const RtlpowerSettings& s) {
    std::vector<std::string> a = run_splitWords(s.cmd.value_or(""));
    // A range of 100 to 200 with samplerate "10k" becomes "100M:200M:10k", and a gain of 49.6 is
    // rounded to "50". "-i 2m" with "-1" asks rtl_power for a single two-minute pass, so the
    // program ends by itself; doRtlPower waits for that.
    a.insert(a.end(), {"-d", std::to_string(s.device), "-f",
                       std::to_string(s.minMHz) + "M:" + std::to_string(s.maxMHz) + "M:" + s.samplerate, "-g",
                       fmt("%.0f", s.gain), "-c", "20%", "-i", "2m", "-1", s.file});
    return a;
}

int rtlpower_checkRtlpowerRunning() { return scanner().checkRunning(); }

void rtlpower_startRtlpower() { scanner().start(); }

void rtlpower_stopRtlpower() { scanner().stop(); }

// ---- the survey -----------------------------------------------------------------------------

void doRtlPower() {
    static const char* tag = "doRtlPower";
    const FeederConfig& cfg = feeder_config();
    // A scanner that is already running is adopted: its output file is left alone and the wait
    // below joins it.
    if (!rtlpower_checkRtlpowerRunning()) {
        // Only this sweep's result may be sent: a file left by an earlier one (or by a
        // scanner that cannot start) is not a new survey.
        if (unlink(cfg.rfsurvey_file.c_str()) != 0 && errno != ENOENT)
            log_info("Cannot remove the old RF survey file %s: %s\n", cfg.rfsurvey_file.c_str(), strerror(errno));
        rtlpower_startRtlpower();
        companion_sleep(2);
    }
    // At 1100 ms per cycle this allows about 330 s plus the time the background hook takes, well
    // above the two-minute pass.
    constexpr int kMaxCycles = 300;
    int cycles = 0;
    while (rtlpower_checkRtlpowerRunning()) {
        // A timeout or a stop request abandons the survey: nothing is uploaded, and the request is
        // cleared, so it does not start over.
        if (cycles >= kMaxCycles || stop_requested()) {
            log_debug(tag, 2, "Filesize after rtl_power: %ld\n", fseek_filesize(cfg.rfsurvey_file.c_str()));
            if (cycles >= kMaxCycles) log_info("RFSurvey timeout (%d). Forcing exit...\n", kMaxCycles);
            rtlpower_stopRtlpower();
            clearRequest();
            return;
        }
        runBackground();
        companion_sleepMs(1100);
        log_debug(tag, 2, "rtl_power is running! Waiting finish (%d)....\n", cycles);
        ++cycles;
    }
    long size = fseek_filesize(cfg.rfsurvey_file.c_str());
    log_debug(tag, 2, "Filesize after rtl_power: %ld\n", size);
    std::optional<std::string> sn = ini_getString(cfg.config_file, "client", "sn", std::nullopt);
    // The file must hold at least 40000 bytes; 39999 is still too small. The serial is the
    // upload's user name, so without one nothing is sent. The request is cleared below in every
    // case, which makes this one attempt per request.
    if (size > 39999 && sn && !sn->empty()) {
        std::string password;
        {
            std::lock_guard<std::mutex> lk(st().mu);
            // Copied so that mu is not held during a transfer that may take minutes; the copy is
            // overwritten after use.
            password = st().password;
        }
        rtlpower_curl_send_rtlpower(cfg.rfsurvey_url, *sn, password, cfg.rfsurvey_file);
        std::fill(password.begin(), password.end(), '\0');
    }
    clearRequest();
}

void rtlpower_mainLoopStep(bool localMode, const SurveyInterludeOps& ops) {
    if (localMode && ops.decoderRunning()) {
        ops.stopDecoder();
        companion_sleepMs(1000);
    }
    // Asked again because the stop may not have worked. If the decoder still runs, the sweep is
    // skipped and the request stays set.
    if (!ops.decoderRunning()) doRtlPower();
    // A scanner that survived its stop keeps the data source disconnected.
    if (!rtlpower_checkRtlpowerRunning()) ops.connectDataSource();
}

namespace {

// The HTTP library and the dozen libraries it pulls in (TLS, Kerberos, LDAP, SSH ...)
// are only needed for the occasional RF survey upload, but linked in they cost several
// MiB of resident pages from start on a small board: they are loaded on first use.
struct CurlApi {
    CURLcode (*global_init)(long);
    CURL* (*easy_init)();
    // Calls through this pointer get no argument conversion from the compiler, so each value must
    // already have the type libcurl reads for that option: 1L rather than 1, and a curl_off_t for
    // the file size.
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_perform)(CURL*);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    void (*easy_cleanup)(CURL*);
    const char* (*easy_strerror)(CURLcode);
    curl_version_info_data* (*version_info)(CURLversion);
};

template <typename F>
bool loadSymbol(void* lib, const char* name, F* out) {
    *out = reinterpret_cast<F>(dlsym(lib, name));
    return *out != nullptr;
}

// nullptr when the library cannot be loaded (reason logged once).
const CurlApi* curlApi() {
    // The initialiser runs once, even with several threads, and a failure is remembered too: a
    // library installed later is found only after the daemon restarts.
    static const CurlApi* api = [] () -> const CurlApi* {
        // RTLD_NOW resolves the symbols here, so an incomplete library shows up as a load error
        // and not in the middle of an upload.
        void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            log_info("RF survey upload: cannot load libcurl: %s\n", dlerror());
            return nullptr;
        }
        static CurlApi a;
        if (!loadSymbol(lib, "curl_global_init", &a.global_init) || !loadSymbol(lib, "curl_easy_init", &a.easy_init) ||
            !loadSymbol(lib, "curl_easy_setopt", &a.easy_setopt) ||
            !loadSymbol(lib, "curl_easy_perform", &a.easy_perform) ||
            !loadSymbol(lib, "curl_easy_getinfo", &a.easy_getinfo) ||
            !loadSymbol(lib, "curl_easy_cleanup", &a.easy_cleanup) ||
            !loadSymbol(lib, "curl_easy_strerror", &a.easy_strerror) ||
            !loadSymbol(lib, "curl_version_info", &a.version_info)) {
            log_info("RF survey upload: libcurl lacks a function this daemon needs\n");
            dlclose(lib);
            return nullptr;
        }
        // Must come before the first easy_init. The library is never closed after this point,
        // since the table points into it.
        a.global_init(CURL_GLOBAL_ALL);
        return &a;
    }();
    return api;
}

}  // namespace

// Returns 1 only when the server answered with a 2xx status, 0 for every other outcome. Blocks
// until the transfer ends.
int rtlpower_curl_send_rtlpower(const std::string& url, const std::string& user, const std::string& password,
                                const std::string& file) {
    static const char* tag = "rtlpower_curl_send_rtlpower";
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        log_info("Cannot open RF survey file %s: %s\n", file.c_str(), strerror(errno));
        return 0;
    }
    struct stat sb;
    if (fstat(fd, &sb) != 0) {
        log_info("Cannot open RF survey file %s: %s\n", file.c_str(), strerror(errno));
        close(fd);
        return 0;
    }
    const CurlApi* api = curlApi();
    if (!api) {
        close(fd);
        return 0;
    }
    CURL* curl = api->easy_init();
    if (!curl) {
        log_info("RF survey upload: cannot create a transfer\n");
        close(fd);
        return 0;
    }
    api->easy_setopt(curl, CURLOPT_URL, url.c_str());
    api->easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    api->easy_setopt(curl, CURLOPT_READFUNCTION, readFromFd);
    // libcurl keeps the address of fd, not its value; the variable stays in scope until after
    // easy_cleanup.
    api->easy_setopt(curl, CURLOPT_READDATA, &fd);
    api->easy_setopt(curl, CURLOPT_SEEKFUNCTION, seekFd);
    api->easy_setopt(curl, CURLOPT_SEEKDATA, &fd);
    api->easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(sb.st_size));
    api->easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_DIGEST);
    // User and password go separately, whole, whatever their length or characters.
    api->easy_setopt(curl, CURLOPT_USERNAME, user.c_str());
    api->easy_setopt(curl, CURLOPT_PASSWORD, password.c_str());
    api->easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    api->easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    api->easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    api->easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    api->easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
    // Less than 1 byte/s for 60 s ends the transfer. There is no limit on the total time, so a
    // slow but moving upload can finish.
    api->easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    api->easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
    // The progress callback is called only while NOPROGRESS is 0; without this line a stop request
    // would not interrupt the upload.
    api->easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    api->easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress);
    api->easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);

    // An extra CA (a private upload server) is trusted beside the system's store, not
    // instead of it.
    std::string bundle;
    std::optional<std::string> extra =
        ini_getString(feeder_config().config_file, "rtl_power", "rfsurvey_cafile", std::string());
    if (extra && !extra->empty()) {
        std::optional<std::string> extraPem = slurp(*extra);
        if (!extraPem) {
            // The upload still goes ahead, with the default store alone.
            log_info("Cannot read RF survey CA file %s\n", extra->c_str());
        } else {
            const curl_version_info_data* v = api->version_info(CURLVERSION_NOW);
            // A CA blob takes the place of the default CA file, so that file's content is put in
            // front of the extra certificates.
            if (v && v->cainfo) bundle = slurp(v->cainfo).value_or("");
            // Without the line break, the last line of one PEM file and the first of the next
            // would join and neither could be recognised.
            if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';
            bundle += *extraPem;
            struct curl_blob blob;
            blob.data = bundle.data();
            blob.len = bundle.size();
            // NOCOPY makes libcurl read straight from bundle, which is why it is declared outside
            // this block and must not change before the transfer is over.
            blob.flags = CURL_BLOB_NOCOPY;
            api->easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
        }
    }

    int ok = 0;
    CURLcode rc = api->easy_perform(curl);
    if (rc != CURLE_OK) {
        log_console(LogPriority::Err, "curl_easy_perform() failed: %s\n", api->easy_strerror(rc));
    } else {
        // An HTTP error such as 401 or 500 still gives CURLE_OK, so the status has to be checked
        // separately.
        long status = 0;
        api->easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 200 && status < 300)
            ok = 1;
        else
            log_info("RF survey upload refused by the server (HTTP %ld)\n", status);
    }
    curl_off_t speed = 0, total = 0;
    api->easy_getinfo(curl, CURLINFO_SPEED_UPLOAD_T, &speed);
    api->easy_getinfo(curl, CURLINFO_TOTAL_TIME_T, &total);
    // The total is in microseconds: 2050000 splits into 2 and 50000, and the zero padding prints
    // it as 2.050000.
    log_debug(tag, 1, "Speed: %ld bytes/sec during %ld.%06ld seconds\n", static_cast<long>(speed),
              static_cast<long>(total / 1000000), static_cast<long>(total % 1000000));
    api->easy_cleanup(curl);
    close(fd);
    return ok;
}
