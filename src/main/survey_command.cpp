// RUN_RF_SURVEY until the control-command handler is wired in: raises the survey
// request and leaves every other command to the link's default handling. Registered
// first, so a handler installed later replaces it.
#include <cmath>

#include "companions/survey.h"
#include "feed/link.h"
#include "feed/skyvane.pb.h"
#include "log/log.h"
#include "main/app.h"

namespace {

std::optional<unsigned> mhz(bool present, double v) {
    if (!present || !std::isfinite(v) || v < 0 || v > 4294967295.0) return std::nullopt;
    return static_cast<unsigned>(v);  // truncated
}

void handle(std::vector<uint8_t> payload) {
    ControlCommand cmd;
    if (cmd.ParsePartialFromArray(payload.data(), static_cast<int>(payload.size())) && cmd.has_type() &&
        cmd.type() == RUN_RF_SURVEY) {
        log_debug("cmd_proccess_ctr_cmd_packet", 3, "Control type: %d (%s)\n", static_cast<int>(cmd.type()),
                  "RUN_RF_SURVEY");
        if (!cmd.has_value()) return;
        std::optional<int> device;
        if (cmd.has_device()) device = static_cast<int>(cmd.device());
        rtlpower_requestSurvey(mhz(cmd.has_min_freq(), cmd.min_freq()), mhz(cmd.has_max_freq(), cmd.max_freq()),
                               device, cmd.value());
        return;
    }
    link_defaultControlCommand(std::move(payload));
}

}  // namespace

void app_registerSurveyCommand() { link_setControlCommandHandler(handle); }
