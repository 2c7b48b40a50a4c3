// The companion operations that the control commands and the status report call, in
// one place: the commands stay a table over these names, and this is the only file of
// the module that knows which companion module provides each one.
#pragma once

#include <optional>
#include <string>

namespace ctlops {

// Local decoder program: stops it if it runs, pauses 3 s, starts it.
void dumpRestart();

// Multilateration client
void mlatReload();      // re-reads every [mlat] setting from the file
void mlatStart();
void mlatStop();
void mlatRestart();
int mlatRunning();
int mlatAutostart();

// Airband streamer
void vhfReload();       // re-reads every [vhf] setting from the file
int vhfCreateConfig();  // 1: the streamer's configuration was written
void vhfStart();
void vhfStop();
void vhfRestart();
int vhfRunning();

// ACARS decoder
void acarsReload();     // re-reads every [acars] setting from the file
void acarsStart();
void acarsStop();
void acarsRestart();
int acarsRunning();

// RF survey: stores the request that the main loop then carries out.
void surveyRequest(std::optional<unsigned> minMHz, std::optional<unsigned> maxMHz, std::optional<int> device,
                   const std::string& password);

// UAT decoder
int uatRunning();

}  // namespace ctlops
