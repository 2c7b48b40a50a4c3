#include <dirent.h>
#include <fcntl.h>
#include <libgen.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "companions/acars.h"
#include "companions/dumpkx.h"
#include "companions/mlat.h"
#include "companions/survey.h"
#include "companions/vhf.h"
#include "select/flight_queue.h"
#include "companions/uat.h"
#include "link/link.h"
#include "log/log.h"
#include "main/app.h"
#include "main/health.h"
#include "web/web_server.h"
#include "modes/decode.h"
#include "state/json_state.h"
#include "net/net_io.h"
#include "outputs/asterix.h"
#include "outputs/kxln.h"
#include "serial/serial.h"
#include "skyvane_build.h"
#include "util/admit.h"
#include "util/memory.h"
#include "util/stop.h"
#include "util/sys.h"
#include "util/file_replace.h"

namespace {

struct StartupState {
    std::string startTime;
    std::string macText;
    std::string pidWritten;  // path of the pid file this process wrote
};

StartupState& st() {
    static StartupState s;
    return s;
}

// Looked up before the handler is installed: the handler itself may only write.
bool g_signalLineJournal = false;

void onSignal(int sig) {
    // Restore the default so that a second signal ends the process at once.
    signal(sig, SIG_DFL);
    stop_request();
    const char* msg = sig == SIGINT ? "Exiting.... (sigint)\n" : "Exiting.... (sigterm)\n";
    if (g_signalLineJournal) msg = sig == SIGINT ? "<6>Exiting.... (sigint)\n" : "<6>Exiting.... (sigterm)\n";
    ssize_t ignored = write(STDOUT_FILENO, msg, strlen(msg));
    (void)ignored;
}

// SIGHUPs not yet handled by the main loop (a handler may only store).
std::atomic<int> g_hangups{0};

void onHangup(int) { g_hangups.fetch_add(1); }

void logHangup() {
    // The log file is opened by name for every line, so the next line already goes to
    // a fresh file after logrotate moved the old one away; this line is the first.
    const std::optional<std::string>& file = feeder_config().log_file;
    if (file && !file->empty())
        log_info("SIGHUP received: log file %s reopened\n", file->c_str());
    else
        log_info("SIGHUP received: no log file to reopen\n");
}

// A running daemon reads most settings when it uses them; a reload makes it look at the
// whole file again and say what is wrong with it now.
void handleHangup() {
    if (g_hangups.exchange(0) == 0) return;
    logHangup();
    const std::string& path = feeder_config().config_file;
    config_forgetWarnings();
    std::optional<std::string> text = config_readText(path);
    if (!text) {
        log_info("Configuration %s re-read: it cannot be read (%s); the running settings stay.\n", path.c_str(),
                 strerror(errno));
        return;
    }
    std::vector<std::string> warnings = config_checkText(path, *text);
    // Recorded as said for this version of the file: a getter reading the same value
    // later does not log it again.
    for (const std::string& w : warnings) config_reportOnce(path, *text, w);
    log_info("Configuration %s re-read: %zu problem(s). Settings read at start (source, ports, position, "
             "server) take effect at the next restart: sudo systemctl restart skyvane\n",
             path.c_str(), warnings.size());
}

void logGaps(const FeederConfig& cfg) {
    if (cfg.gaps.decoder_program) app_logMissingDecoderProgram();
    for (const std::string& line : config_gapAdviceAfterNotice(cfg.gaps, cfg.config_file))
        log_info("%s\n", line.c_str());
}

void logPositionGap(const FeederConfig& cfg) {
    ConfigGaps position;
    position.position = true;
    for (const std::string& line : config_gapAdvice(position, cfg.config_file)) log_info("%s\n", line.c_str());
}

void formatStartTime() {
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    char buf[100];
    snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
             t.tm_min, t.tm_sec);
    st().startTime = buf;
}

void mainLoop() {
    const FeederConfig& cfg = feeder_config();
    while (!stop_requested()) {
        backgroundTasks();
        struct timespec ts{0, 100000000};
        nanosleep(&ts, nullptr);
        // Shells whose pid nobody keeps (run_cmd2) must not stay zombies.
        run_reapChildren();
        handleHangup();

        // [RF survey] when a survey has been requested: stop the local decoder, run the
        // scanner (it calls backgroundTasks while it waits), then reconnect the source.
        if (rtlpower_surveyRequested()) {
            app_surveyStep();
            continue;
        }

        if (cfg.serial_device) {
            // The serial reader thread feeds the decoder; nothing to supervise.
            stop_sleep(std::chrono::seconds(1));
            continue;
        }
        app_superviseDataSource();
    }
}

void shutdownProcess() {
    web_stop();
    app_joinThreads();
    // Items queued but never sent are dropped with the list.
    flightQueue_take(upload_queue());
    app_removePidFile();
    log_info("Exit success!\n");
}

}  // namespace

const std::string& app_startTimeText() { return st().startTime; }

void app_surveyStep() {
    const FeederConfig& cfg = feeder_config();
    SurveyInterludeOps ops;
    ops.decoderRunning = dumpkx_checkDumpkxRunning;
    ops.stopDecoder = dumpkx_stopDumpkx;
    ops.connectDataSource = [&cfg] {
        SourceConnection& ds = app_sourceConnection();
        // An external source that stayed connected through the survey is kept: a
        // second connection to it would feed every message twice.
        if (cfg.source_mode != 0 && ds.client && net_connectionCount(ds.service) > 0) return;
        connectDataSource();
    };
    rtlpower_mainLoopStep(cfg.source_mode == 0, ops);
}
const std::string& app_macAddressText() { return st().macText; }

void app_setChildAndPipeDispositions() {
    // No automatic reaping: it would take the exit status from everyone who waits for a
    // child (a clock command run to completion, a companion's running check). Children
    // are reaped by whoever keeps their pid, the others by run_reapChildren.
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    sa.sa_flags = 0;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGCHLD, &sa, nullptr);
    // A peer that goes away must not end the process: the link's handler only counts
    // the signal (it replaces the "ignore" the local services set).
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = net_sigpipe_handler;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
}

void app_installSignalHandlers() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    g_signalLineJournal = log_journalStyle(stdout);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // SIGHUP (logrotate, a closed terminal) never ends the daemon: the main loop logs it.
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onHangup;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGHUP, &sa, nullptr);
}

void app_waitForConfiguration(int argc, char** argv) {
    FeederConfig& cfg = feeder_config();
    if (app_writePidFile(cfg.pid_file) < 0) {
        fflush(stdout);
        exit(1);
    }
    log_info("Skyvane is not configured yet, so it feeds nothing and waits:\n");
    logGaps(cfg);
    log_info("After changing the configuration: sudo systemctl reload skyvane (or kill -HUP %ld)\n",
             static_cast<long>(getpid()));
    while (!stop_requested()) {
        stop_sleep(std::chrono::milliseconds(500));
        if (g_hangups.exchange(0) == 0) continue;
        logHangup();
        log_info("Reading the configuration %s again\n", cfg.config_file.c_str());
        config_forgetWarnings();
        app_setPreConfigDefaults(cfg);
        int rc = config_load(cfg, argc, argv);
        if (rc >= 0) {
            app_removePidFile();
            fflush(stdout);
            fflush(stderr);
            exit(rc);
        }
        if (!cfg.gaps.holdsStart()) {
            log_info("Configuration complete: starting.\n");
            return;
        }
        log_info("Still not configured, still waiting:\n");
        logGaps(cfg);
    }
    app_removePidFile();
    log_info("Exit success!\n");
    fflush(stdout);
    fflush(stderr);
    exit(0);
}

void app_setPreConfigDefaults(FeederConfig& cfg) {
    cfg = FeederConfig{};
    DecoderSettings& d = cfg.decoder;
    d = DecoderSettings{};
    d.dump_fix = 1;
    d.fix_errors = 1;
    d.net = 1;
    d.net_only = 0;
    d.net_heartbeat_ms = 60000;
    d.net_output_flush_size = 1244;
    d.net_output_flush_ms = 200;
    d.quiet = 1;
    d.json_interval_ms = 1000;
    d.json_location_accuracy = 1;
    d.maxRange = 666720;  // 360 NM
    d.json_dir = SKYVANE_JSON_DIR;
    d.net_input_raw_ports = "32008";
    d.net_output_raw_ports = "32458";
    d.net_output_sbs_ports = "32459";
    d.net_input_beast_ports = "32104";
    d.net_output_beast_ports = "32457";
    d.forward_mlat = 1;
    d.mlat_raw_timestamp = 1;
}

void app_validateStationPosition(DecoderSettings& d) {
    if (d.fUserLat > 90 || d.fUserLat < -90 || d.fUserLon > 360 || d.fUserLon < -180) {
        d.fUserLat = 0;
        d.fUserLon = 0;
        d.userLocationValid = 0;
        return;
    }
    if (d.fUserLon > 180) d.fUserLon -= 360;
    d.userLocationValid = (d.fUserLat != 0 || d.fUserLon != 0) ? 1 : 0;
}

// The reason at error level, whatever the trace level: the daemon stops on it.
void reportPidFileFailure(const std::string& pidPath, int err) {
    log_debug("createPidFile", 1, "Cannot write pidfile: %s\n", strerror(err));
    const std::string there = sys_describeHolder(sys_fileHolder(pidPath));
    if (there.empty())
        log_message(LogPriority::Err, "Cannot write the pid file %s: %s.\n", pidPath.c_str(), strerror(err));
    else
        log_message(LogPriority::Err,
                    "Cannot write the pid file %s: %s; there is %s already. Keep the pid file in a folder "
                    "of its own.\n",
                    pidPath.c_str(), strerror(err), there.c_str());
}

int app_writePidFile(const std::string& pidPath) {
    std::string copy = pidPath;
    std::string dir = dirname(copy.data());
    log_debug("createPidFile", 3, "Dir name for pidfile: %s\n", dir.c_str());
    DIR* d = opendir(dir.c_str());
    if (!d) {
        log_debug("createPidFile", 3, "PID Directory does not exist\n");
        return 0;
    }
    closedir(d);
    // Written beside and renamed into place, so a reader (a service manager, the status
    // command) never finds the file empty. The temporary name is random and created
    // exclusively: a link planted in the folder is never followed.
    std::string tmp = pidPath + ".XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0) {
        reportPidFileFailure(pidPath, errno);
        return -1;
    }
    const std::string text = std::to_string(static_cast<long>(getpid())) + "\n";
    bool ok = fchmod(fd, 0644) == 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (close(fd) != 0) ok = false;
    if (ok && rename(tmp.c_str(), pidPath.c_str()) != 0) ok = false;
    if (!ok) {
        const int err = errno;
        unlink(tmp.c_str());
        reportPidFileFailure(pidPath, err);
        return -1;
    }
    st().pidWritten = pidPath;
    return 1;
}

void createPidFile() {
    if (app_writePidFile(feeder_config().pid_file) < 0) {
        fflush(stdout);
        exit(1);
    }
}

void app_removePidFile() {
    const std::string& path = st().pidWritten;
    if (path.empty()) return;
    if (unlink(path.c_str()) != 0) log_info("Error removing PID file.\n");
    st().pidWritten.clear();
}

void register_config_loaders() {
    // Loaders of the sections that other modules read themselves, registered through
    // config_setSectionLoader as each module is hooked in:
    // [asterix]: read with the configuration, again on a requested reload; the selector
    // hands it each pass's aircraft.
    config_setSectionLoader(ConfigSection::Asterix, [](FeederConfig& c) { asterix_loadConfig(c.config_file); });
    link_setMonitorAsterixReload([] { asterix_loadConfig(feeder_config().config_file); });
    select_setCat021Output(asterix_sendSelected);
    // [vhf]
    config_setSectionLoader(ConfigSection::Vhf, [](FeederConfig&) {
        loadVhfConfig();
        if (createVhfConfig() != 1) log_info("Error creating VHF configuration. Check permissions.\n");
    });
    // [mlat]
    config_setSectionLoader(ConfigSection::Mlat, [](FeederConfig&) { mlat_loadMlatConfig(); });
    // [dump978]
    uat_registerHooks();
    uat_setReportSink(upload_queuePush);  // accepted UAT reports are uploaded with the rest
    config_setSectionLoader(ConfigSection::Serial, serial_loadConfig);  // [serial]
}

void apply_module_settings(const FeederConfig& cfg) {
    // The decoder and tracker keep their own runtime settings; they receive cfg.decoder
    // here, once, before their tables are built. (The local network services take
    // theirs from the record when they open.)
    const DecoderSettings& d = cfg.decoder;
    ModesSettings& m = modesSettings();
    m.dump_fix = d.dump_fix;
    m.fix_errors = d.fix_errors;
    m.dump_mode_ac = d.mode_ac;
    m.dump_quiet = d.quiet;
    m.station_lat = d.fUserLat;
    m.station_lon = d.fUserLon;
    m.station_valid = d.userLocationValid;
    m.max_range = d.maxRange;
    m.max_aircraft = d.max_aircraft;
}

int app_main(int argc, char** argv) {
    // Before anything allocates much and before the threads start (arenas are per thread).
    memory_tuneAllocator();
    // Under systemd standard output is a pipe: keep trace lines flowing one by one
    // instead of in 4 KiB lumps.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    formatStartTime();
    app_installSignalHandlers();
    FeederConfig& cfg = feeder_config();
    app_setPreConfigDefaults(cfg);
    register_config_loaders();
    velmor_loadConfig(argc, argv);
    // Only when asked does a configuration without its source wait (the packaged unit
    // asks, so the service does not crash-loop); a plain run ends as it always did: a
    // network source missing a piece has ended the load, a missing decoder program ends
    // the run when the source is connected.
    if (cfg.wait_for_config && cfg.gaps.holdsStart()) app_waitForConfiguration(argc, argv);
    else if (cfg.gaps.position) logPositionGap(cfg);
    app_validateStationPosition(cfg.decoder);
    apply_module_settings(cfg);
    health_registerStatusProvider();

    // [decoder tables] CRC tables with single-bit correction, address filter, Mode A/C.
    modesInit();
    // [acars] its keys are part of the reading order above; the module keeps its own copy.
    acars_loadAcarsConfig();
    // The status file reports the companions' real states.
    json_addStatusProvider([](JsonStatusInputs& in) {
        in.vhf_running = checkVhfRunning();
        in.mlat_running = mlat_checkMLATRunning();
        in.acars_running = acars_checkACARSRunning();
    });
    // [RF survey] reset the request (24..1700 MHz, dongle 0).
    rtlpower_resetSurvey();
    rtlpower_setBackgroundWork(backgroundTasks);
    link_resetBytesSent();
    st().macText = sys_macAddressText(true).value_or("");
    // Every local service keeps a reserve of descriptors free; the higher the limit,
    // the more clients fit before the reserve is reached.
    long fdLimit = admit_raiseFdLimit();
    log_debug("app_main", 2, "Open-file limit: %ld\n", fdLimit);
    net_initServices();  // [local services]
    web_startFromConfig();  // station page and metrics, when enabled
    createPidFile();
    kxln_initSlots();  // [KXLN]
    flightQueue_take(upload_queue());
    if (asterix_specLoaded())  // [ASTERIX]
        log_info("ASTERIX CAT 021 Version Loaded: %s\n", asterix_specVersion().c_str());
    log_info("Start date/time: %s\n", st().startTime.c_str());
    app_setChildAndPipeDispositions();
    // The shared locks are std::mutex objects owned by the modules that use them; they
    // exist before main runs and cannot fail to initialise.
    velmor_create_thread();
    if (!cfg.serial_device) connectDataSource();

    mainLoop();
    shutdownProcess();
    return 0;
}
