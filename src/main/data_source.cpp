#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <unistd.h>

#include "companions/dumpkx.h"
#include "log/log.h"
#include "main/app.h"
#include "net/net_input.h"
#include "net/net_io.h"
#include "util/stop.h"

namespace {

// Starts a non-blocking connect of the data source; the main loop's passes finish it.
constexpr uint64_t kSourceConnectTimeoutMs = 5000;
void startAttempt(NetService* service, const std::string& address, int port) {
    SourceConnection& ds = app_sourceConnection();
    ds.service = service;
    ds.client = nullptr;
    ds.connecting = net_connectStart(ds.attempt, address.c_str(), port, static_cast<uint64_t>(app_monoMs()),
                                     kSourceConnectTimeoutMs);
}

void connectLocalDump(const FeederConfig& cfg) {
    if (!cfg.dumpkx_cmd) {
        // Start-up waits until the program is configured; this is a last guard.
        app_logMissingDecoderProgram();
        // Worker threads are already running: leave without static destructors (a
        // joinable thread would abort the process), but not without the pid file.
        app_removePidFile();
        fflush(stdout);
        fflush(stderr);
        _exit(1);
    }
    // The decoder's Beast output port.
    int port = cfg.external_port + 100;
    if (!dumpkx_checkDumpkxRunning()) {
        dumpkx_startDumpkx();
        if (dumpkx_checkDumpkxRunning())
            log_debug("connectLocalDump", 2, "Dump1090-kx started!!!!!\n");
        else
            log_debug("connectLocalDump", 2, "dump1090-kx is not running!\n");
    }
    startAttempt(net_createBeastInputService(), "127.0.0.1", port);
}

void connectExtRaw(const FeederConfig& cfg) {
    startAttempt(net_createRawInputService(), cfg.external_host_ip, cfg.external_port);
}

void connectExtBeast(const FeederConfig& cfg) {
    startAttempt(net_createBeastInputService(), cfg.external_host_ip, cfg.external_port);
}

// What the owner was last told about the source, so that each change shows once at
// the default level, when it happens (the retries every 3 s stay at debug level 2).
enum class SourceTold { Nothing, Up, Down };
SourceTold& sourceTold() {
    static SourceTold told = SourceTold::Nothing;
    return told;
}

std::string sourceAddress(const FeederConfig& cfg) {
    if (cfg.source_mode == 0) return "127.0.0.1:" + std::to_string(cfg.external_port + 100);
    std::string host = !cfg.external_host_ip.empty() ? cfg.external_host_ip : cfg.external_host.value_or("");
    return host + ":" + std::to_string(cfg.external_port);
}

void sourceUp(const FeederConfig& cfg) {
    SourceTold& told = sourceTold();
    if (told == SourceTold::Down)
        log_message(LogPriority::Notice, "Data source %s is back.\n", sourceAddress(cfg).c_str());
    else if (told == SourceTold::Nothing)
        log_message(LogPriority::Info, "Data source %s connected.\n", sourceAddress(cfg).c_str());
    told = SourceTold::Up;
}

void sourceDown(const FeederConfig& cfg, const char* why) {
    SourceTold& told = sourceTold();
    if (told == SourceTold::Up)
        log_message(LogPriority::Warning, "Data source %s lost (%s); reconnecting every 3 s.\n",
                    sourceAddress(cfg).c_str(), why);
    else if (told == SourceTold::Nothing)
        log_message(LogPriority::Warning, "Data source %s cannot be reached (%s); retrying every 3 s.\n",
                    sourceAddress(cfg).c_str(), why);
    told = SourceTold::Down;
}

// What a finished attempt reports, by source mode; a connected Beast peer is sent
// its settings first.
void reportConnected(const FeederConfig& cfg) {
    SourceConnection& ds = app_sourceConnection();
    switch (cfg.source_mode) {
    case 0:
        if (ds.client && net_connectionCount(ds.service) > 0) {
            if (cfg.send_beast_config == 1) net_sendBeastSettings(ds.client, "CdfJV");
            log_debug("connectLocalDump", 2, "Local dump connected!\n");
            sourceUp(cfg);
        }
        break;
    case 1:
        log_debug("connectExtRaw", 2, "External host connected!\n");
        sourceUp(cfg);
        break;
    case 2:
        if (cfg.send_beast_config == 1) net_sendBeastSettings(ds.client, "CdfJV");
        log_debug("connectExtBeast", 2, "External host connected!\n");
        sourceUp(cfg);
        break;
    default: break;
    }
}

void reportFailed(const FeederConfig& cfg) {
    const char* tag = cfg.source_mode == 1 ? "connectExtRaw" : "connectExtBeast";
    if (cfg.source_mode == 1 || cfg.source_mode == 2)
        log_debug(tag, 2, "Can't connect to external host (%s:%d)\n", cfg.external_host_ip.c_str(),
                  cfg.external_port);
    sourceDown(cfg, "cannot connect");
}

}  // namespace

void app_logMissingDecoderProgram() {
    log_info("\n");
    log_info("\n");
    log_info("Configuration is set to use local dongle, but skyvane\n");
    log_info("can't locate dump1090 executable.\n");
    log_info("Please check your configuration or define dump1090-kx executable using: \n");
    log_info("\n");
    log_info("[client]\n");
    log_info("dumpkx_cmd=/usr/bin/dump1090-kx\n");
    log_info("\n");
}

SourceConnection& app_sourceConnection() {
    static SourceConnection ds;
    return ds;
}

bool app_pollSourceConnect(int64_t now) {
    SourceConnection& ds = app_sourceConnection();
    if (!ds.connecting) return false;
    const FeederConfig& cfg = feeder_config();
    NetConnectResult r = net_connectPoll(ds.attempt, static_cast<uint64_t>(now));
    if (r == NetConnectResult::Pending) return true;
    ds.connecting = false;
    if (r == NetConnectResult::Connected) {
        ds.client = net_attachConnected(ds.service, net_connectTake(ds.attempt));
        reportConnected(cfg);
    } else {
        ds.client = nullptr;
        reportFailed(cfg);
    }
    return false;
}

void connectDataSource() {
    const FeederConfig& cfg = feeder_config();
    // The serial dongle replaces the network source entirely (also when a caller such
    // as the RF survey asks to reconnect).
    if (cfg.serial_device) return;
    SourceConnection& ds = app_sourceConnection();
    // A connect still under way is not started twice; its passes finish it.
    if (ds.connecting) return;
    switch (cfg.source_mode) {
        case 0: connectLocalDump(cfg); break;
        case 1: connectExtRaw(cfg); break;
        case 2: connectExtBeast(cfg); break;
        default: break;
    }
    if (!ds.connecting) {  // refused before it started (no socket, bad address)
        reportFailed(cfg);
        return;
    }
    // A local peer usually answers at once: look right away, as a blocking connect would.
    app_pollSourceConnect(app_monoMs());
}

namespace {
// When the next connection attempt is due (0: none pending). The waits are counted
// across main-loop passes instead of slept, so local outputs, listening inputs and
// state files keep being served while the source is away. Monotonic ms.
struct SupervisionTimers {
    int64_t retryAt = 0;      // no connection recorded: next attempt
    int64_t reconnectAt = 0;  // connection recorded but gone: the "Reconnecting" attempt
};
SupervisionTimers& timers() {
    static SupervisionTimers t;
    return t;
}

// The source said nothing for the configured time: a peer that lost power leaves a
// connection that never ends on its own, so drop it and let the retry run.
bool closeIfSilent(const FeederConfig& cfg, SourceConnection& ds, int64_t now) {
    if (cfg.source_silence_limit <= 0 || !ds.client || net_connectionCount(ds.service) == 0) return false;
    const int64_t last = static_cast<int64_t>(net_serviceLastRead(ds.service));
    if (now - last < static_cast<int64_t>(cfg.source_silence_limit) * 1000) return false;
    log_info("No data from the source for %d seconds: closing the connection and reconnecting.\n",
             cfg.source_silence_limit);
    sourceDown(cfg, "silent");
    net_closeServiceClients(ds.service);
    ds.client = nullptr;
    return true;
}
}  // namespace

void app_superviseDataSource() { app_superviseDataSourceAt(app_monoMs()); }

void app_superviseDataSourceAt(int64_t now) {
    const FeederConfig& cfg = feeder_config();
    if (cfg.serial_device) return;  // the serial reader thread feeds the decoder
    SourceConnection& ds = app_sourceConnection();
    SupervisionTimers& t = timers();
    if (stop_requested()) return;
    if (app_pollSourceConnect(now)) return;  // still connecting
    if (cfg.source_mode == 0 && ds.client && !dumpkx_checkDumpkxRunning()) {
        log_debug("main", 2, "dump1090 doesn't seem to be running. Resetting connection...\n");
        sourceDown(cfg, "the decoder program is not running");
        ds.client = nullptr;
    }
    closeIfSilent(cfg, ds, now);
    if (!ds.client) {
        t.reconnectAt = 0;
        if (t.retryAt == 0) t.retryAt = now + 3000;
        if (now >= t.retryAt) {
            connectDataSource();
            t.retryAt = ds.client || ds.connecting ? 0 : now + 3000;
        }
        return;
    }
    t.retryAt = 0;
    if (cfg.source_mode != 0 && net_connectionCount(ds.service) == 0) {
        // The peer closed or was dropped: the recorded connection is stale.
        if (t.reconnectAt == 0) {
            t.reconnectAt = now + 3000;
            sourceDown(cfg, "connection closed");
        }
        if (now >= t.reconnectAt) {
            t.reconnectAt = 0;
            log_debug("main", 2, "Reconnecting...\n");
            ds.client = nullptr;
            connectDataSource();
        }
    } else {
        t.reconnectAt = 0;
    }
}
