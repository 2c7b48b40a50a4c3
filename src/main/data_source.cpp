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

void connectLocalDump(const FeederConfig& cfg) {
    if (!cfg.dumpkx_cmd) {
        log_info("\n");
        log_info("\n");
        log_info("Configuration is set to use local dongle, but skyvane\n");
        log_info("can't locate dump1090 executable.\n");
        log_info("Please check your configuration or define dump1090-kx executable using: \n");
        log_info("\n");
        log_info("[client]\n");
        log_info("dumpkx_cmd=/usr/bin/dump1090-kx\n");
        log_info("\n");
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
    SourceConnection& ds = app_sourceConnection();
    ds.service = net_createBeastInputService();
    ds.client = net_connectService(ds.service, "127.0.0.1", port);
    if (ds.client && net_connectionCount(ds.service) > 0) {
        if (cfg.send_beast_config == 1) net_sendBeastSettings(ds.client, "CdfJV");
        log_debug("connectLocalDump", 2, "Local dump connected!\n");
    }
}

void connectExtRaw(const FeederConfig& cfg) {
    SourceConnection& ds = app_sourceConnection();
    ds.service = net_createRawInputService();
    ds.client = net_connectService(ds.service, cfg.external_host_ip.c_str(), cfg.external_port);
    if (ds.client)
        log_debug("connectExtRaw", 2, "External host connected!\n");
    else
        log_debug("connectExtRaw", 2, "Can't connect to external host (%s:%d)\n", cfg.external_host_ip.c_str(),
                  cfg.external_port);
}

void connectExtBeast(const FeederConfig& cfg) {
    SourceConnection& ds = app_sourceConnection();
    ds.service = net_createBeastInputService();
    ds.client = net_connectService(ds.service, cfg.external_host_ip.c_str(), cfg.external_port);
    if (ds.client) {
        if (cfg.send_beast_config == 1) net_sendBeastSettings(ds.client, "CdfJV");
        log_debug("connectExtBeast", 2, "External host connected!\n");
    } else {
        log_debug("connectExtBeast", 2, "Can't connect to external host (%s:%d)\n", cfg.external_host_ip.c_str(),
                  cfg.external_port);
    }
}

}  // namespace

SourceConnection& app_sourceConnection() {
    static SourceConnection ds;
    return ds;
}

void connectDataSource() {
    const FeederConfig& cfg = feeder_config();
    // The serial dongle replaces the network source entirely (also when a caller such
    // as the RF survey asks to reconnect).
    if (cfg.serial_device) return;
    switch (cfg.source_mode) {
        case 0: connectLocalDump(cfg); break;
        case 1: connectExtRaw(cfg); break;
        case 2: connectExtBeast(cfg); break;
        default: break;
    }
}

namespace {
// When the next connection attempt is due (0: none pending). The waits are counted
// across main-loop passes instead of slept, so local outputs, listening inputs and
// state files keep being served while the source is away.
struct SupervisionTimers {
    int64_t retryAt = 0;      // no connection recorded: next attempt
    int64_t reconnectAt = 0;  // connection recorded but gone: the "Reconnecting" attempt
};
SupervisionTimers& timers() {
    static SupervisionTimers t;
    return t;
}
}  // namespace

void app_superviseDataSource() {
    const FeederConfig& cfg = feeder_config();
    if (cfg.serial_device) return;  // the serial reader thread feeds the decoder
    SourceConnection& ds = app_sourceConnection();
    SupervisionTimers& t = timers();
    const int64_t now = app_nowMs();
    if (cfg.source_mode == 0 && ds.client && !dumpkx_checkDumpkxRunning()) {
        log_debug("main", 2, "dump1090 doesn't seem to be running. Resetting connection...\n");
        ds.client = nullptr;
    }
    if (!ds.client) {
        t.reconnectAt = 0;
        if (t.retryAt == 0) t.retryAt = now + 3000;
        if (now >= t.retryAt && !stop_requested()) {
            connectDataSource();
            t.retryAt = ds.client ? 0 : now + 3000;
        }
        return;
    }
    t.retryAt = 0;
    if (cfg.source_mode != 0 && net_connectionCount(ds.service) == 0) {
        // The peer closed or was dropped: the recorded connection is stale.
        if (t.reconnectAt == 0) t.reconnectAt = now + 3000;
        if (now >= t.reconnectAt && !stop_requested()) {
            t.reconnectAt = 0;
            log_debug("main", 2, "Reconnecting...\n");
            connectDataSource();
        }
    } else {
        t.reconnectAt = 0;
    }
}
