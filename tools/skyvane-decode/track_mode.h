// skyvane-decode --track: every decoded message also goes through the aircraft tracker,
// and the output shows the positions it produced and, at the end, the statistics.
#pragma once

#include "decode_tool.h"

namespace decodetool {

struct TrackModeOptions {
    bool has_receiver = false;  // --lat and --lon both given
    double lat = 0;
    double lon = 0;
};

// Hooks for runDecodeTool. Resets the tracker and the statistics first.
DecodeHooks trackModeHooks(const TrackModeOptions& opt);

}  // namespace decodetool
