#include <thread>
#include <vector>

#include "control/commands.h"
#include "select/feed_threads.h"
#include "link/link.h"
#include "control/status.h"
#include "log/log.h"
#include "companions/acars.h"
#include "companions/dumpkx.h"
#include "companions/uat.h"
#include "companions/mlat.h"
#include "companions/vhf.h"
#include "main/app.h"
#include "outputs/asterix.h"
#include "outputs/kxln.h"
#include "serial/serial.h"

namespace {

// Worker threads in the order they are joined at shutdown. Each ends its own loop on
// the stop flag.
struct Workers {
    std::thread waitCmds;         // net_thread_WaitCmds
    std::thread monitor;          // velmor_monitorConnection
    std::thread statistics;       // velmor_statistics
    std::thread sendStats;        // velmor_send_stats_thread
    std::thread sendData;         // velmor_threadSendData
    std::thread prepareData;      // velmor_prepareData
    std::thread kxlnWait;         // kxln_threadWaitNewKXLN
    std::thread kxlnSend;         // kxln_threadSendDataKXLN
    std::thread serialReader;     // serial_threadGetSerialData
    std::thread uatReader;        // uat_velmor_ext978
};

Workers& workers() {
    static Workers w;
    return w;
}

void joinIf(std::thread& t) {
    if (t.joinable()) t.join();
}

}  // namespace

void velmor_create_thread() {
    Workers& w = workers();
    // Commands are executed by the receiver; a companion that changed state is reported
    // to the aggregator at once.
    link_setControlCommandHandler(cmd_executeControlCommand);
    companion_setStateChangedHook([] { net_sendStats(); });
    w.waitCmds = std::thread(net_thread_WaitCmds);  // 1. [link receiver]
    if (uat_enabled() > 0) {  // 2. [UAT reader]
        log_debug("velmor_create_thread", 1, "Creating dump978 thread...\n");
        w.uatReader = std::thread(uat_velmor_ext978);
    }
    // The monitor's airband step: regenerate the streamer's file on request, restart
    // a stopped streamer while autostart is on.
    link_setMonitorVhfOps(createVhfConfig, checkVhfRunning, restartVhf, startVhf, vhf_autostart);
    w.monitor = std::thread(velmor_monitorConnection);  // 3. [monitor]
    w.prepareData = std::thread(velmor_prepareData);  // [selector]
    w.statistics = std::thread(velmor_statistics);  // [statistics]
    w.sendStats = std::thread(velmor_send_stats_thread);
    w.sendData = std::thread(velmor_threadSendData);  // [uploader]
    if (feeder_config().serial_device) w.serialReader = std::thread(serial_threadGetSerialData);  // 4. [serial reader]
    w.kxlnWait = std::thread(kxln_threadWaitNewKXLN);  // 5. [KXLN]
    w.kxlnSend = std::thread(kxln_threadSendDataKXLN);
    // 6. [ACARS autostart]
    if (acars_autostart() && !acars_checkACARSRunning()) acars_startACARS();
    // 7. [VHF autostart]
    if (vhf_autostart() && !checkVhfRunning()) startVhf();
    if (asterix_enabled()) {  // 8. [ASTERIX]
        log_debug("velmor_create_thread", 1, "Asterix enabled. Creating socket\n");
        asterix_CreateUdpSocket();
    }
    // 9. [MLAT autostart]
    mlat_forgetPid();
    if (mlat_autostart() && !mlat_checkMLATRunning()) mlat_startMLAT();
    // 10. [UAT autostart]   independent of the reader: a decoder can run unread
    uat_forgetProcess();
    if (uat_autostart() == 1) {
        log_debug("velmor_create_thread", 1, "Lets check 978 to autostart....\n");
        if (!uat_check978Running()) {
            log_debug("velmor_create_thread", 1, "978 not running! Let's start it\n");
            uat_start978();
        }
    }
}

void app_joinThreads() {
    Workers& w = workers();
    joinIf(w.waitCmds);
    joinIf(w.monitor);
    joinIf(w.statistics);
    joinIf(w.sendStats);
    joinIf(w.sendData);
    joinIf(w.prepareData);
    joinIf(w.kxlnWait);
    joinIf(w.kxlnSend);
    joinIf(w.serialReader);
    joinIf(w.uatReader);
    // Companion programs that run, each after its running check, in this order:
    // [MLAT stop] [VHF stop] [ACARS stop] [UAT decoder stop]
    if (mlat_checkMLATRunning()) mlat_stopMLAT();
    if (checkVhfRunning()) stopVhf();
    if (acars_checkACARSRunning()) acars_stopACARS();
    if (uat_check978Running()) uat_stop978();  // UAT decoder
    if (dumpkx_checkDumpkxRunning()) dumpkx_stopDumpkx();  // [local decoder stop]
}
