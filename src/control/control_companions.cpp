// Binds the control commands and the status report to the companion modules.
#include "control/control_companions.h"

#include "companions/acars.h"
#include "companions/dumpkx.h"
#include "companions/mlat.h"
#include "companions/survey.h"
#include "companions/uat.h"
#include "companions/vhf.h"

namespace ctlops {

void dumpRestart() { dumpkx_restartDumpkx(); }

void mlatReload() { mlat_loadMlatConfig(); }
void mlatStart() { mlat_startMLAT(); }
void mlatStop() { mlat_stopMLAT(); }
void mlatRestart() { mlat_restartMLAT(); }
int mlatRunning() { return mlat_checkMLATRunning(); }
int mlatAutostart() { return mlat_autostart(); }

void vhfReload() { loadVhfConfig(); }
int vhfCreateConfig() { return createVhfConfig(); }
void vhfStart() { startVhf(); }
void vhfStop() { stopVhf(); }
void vhfRestart() { restartVhf(); }
int vhfRunning() { return checkVhfRunning(); }

void acarsReload() { acars_loadAcarsConfig(); }
void acarsStart() { acars_startACARS(); }
void acarsStop() { acars_stopACARS(); }
void acarsRestart() { acars_restartACARS(); }
int acarsRunning() { return acars_checkACARSRunning(); }

void surveyRequest(std::optional<unsigned> minMHz, std::optional<unsigned> maxMHz, std::optional<int> device,
                   const std::string& password) {
    rtlpower_requestSurvey(minMHz, maxMHz, device, password);
}

int uatRunning() { return uat_check978Running(); }

}  // namespace ctlops
