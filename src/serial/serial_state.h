// The serial module's own state, shared by its two source files.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "serial/serial.h"

namespace serialstate {

struct State {
    std::mutex settingsMu;  // settings and timing
    SerialSettings settings;
    SerialTiming timing;
    // The serial line lock: held while the attributes change and while a data on/off
    // command is written and drained.
    std::mutex lineMu;
    std::atomic<int> fd{-1};
    std::atomic<bool> lost{false};  // the line hung up (device gone) since it was opened

    std::atomic<uint64_t> lines{0}, overlong{0}, binary{0}, waits{0}, opens{0}, openFailures{0}, outages{0};
};

State& state();

}  // namespace serialstate
