// Binds the control commands and the status report to the companion modules.
#include "feed/control_companions.h"

#include "companions/uat.h"
#include "log/log.h"

namespace {
void missing(const char* what) { log_debug("cmd_proccess_ctr_cmd_packet", 3, "%s is not part of this build.\n", what); }
}  // namespace

namespace ctlops {

void mlatReload() { missing("MLAT"); }
void mlatStart() { missing("MLAT"); }
void mlatStop() { missing("MLAT"); }
void mlatRestart() { missing("MLAT"); }
int mlatRunning() { return 0; }
int mlatAutostart() { return 0; }

void vhfReload() { missing("VHF"); }
int vhfCreateConfig() {
    missing("VHF");
    return 0;
}
void vhfStart() { missing("VHF"); }
void vhfStop() { missing("VHF"); }
void vhfRestart() { missing("VHF"); }
int vhfRunning() { return 0; }

void acarsReload() { missing("ACARS"); }
void acarsStart() { missing("ACARS"); }
void acarsStop() { missing("ACARS"); }
void acarsRestart() { missing("ACARS"); }
int acarsRunning() { return 0; }

void surveyRequest(std::optional<unsigned>, std::optional<unsigned>, std::optional<int>, const std::string&) {
    missing("RF survey");
}

int uatRunning() { return uat_check978Running(); }

}  // namespace ctlops
