// The control commands: one row per CommandType.
#include "feed/commands.h"

#include <glib.h>

#include <cmath>
#include <limits>
#include <optional>

#include "companions/dumpkx.h"
#include "config/config.h"
#include "feed/control_companions.h"
#include "feed/link_internal.h"
#include "feed/skyvane.pb.h"
#include "log/log.h"

namespace {

const char* const kTag = "cmd_proccess_ctr_cmd_packet";

std::string configPath() {
    std::lock_guard<std::mutex> l(feeder_config_mutex());
    return feeder_config().config_file;
}

// A survey frequency in MHz as a whole number, truncated. A value that no unsigned
// number can hold (negative, NaN, too large) is treated as absent: converting it would
// be undefined.
std::optional<unsigned> surveyMHz(bool present, double v, const char* which) {
    if (!present) return std::nullopt;
    if (!std::isfinite(v) || v < 0 || v >= (double)std::numeric_limits<unsigned>::max() + 1.0) {
        log_debug(kTag, 3, "Ignoring %s frequency out of range: %f\n", which, v);
        return std::nullopt;
    }
    return (unsigned)v;
}

// A value for a text setting must come back from the file as it went in: GLib refuses
// to read a value that is not UTF-8, and a NUL byte would cut it short.
bool storableText(const ControlCommand& c) {
    if (!c.has_value()) return false;
    const std::string& v = c.value();
    if (v.find('\0') != std::string::npos || !g_utf8_validate(v.data(), (gssize)v.size(), nullptr)) {
        log_info("Control command value is not valid text; ignored.\n");
        return false;
    }
    return true;
}

void setLocation(const ControlCommand& c, const std::string& path) {
    if (c.has_latitude()) {
        ini_setDouble(path, "client", "lat", c.latitude());
        double v = ini_getDouble(path, "client", "lat", 0);
        std::lock_guard<std::mutex> l(feeder_config_mutex());
        feeder_config().lat = v;
    }
    if (c.has_longitude()) {
        ini_setDouble(path, "client", "lon", c.longitude());
        double v = ini_getDouble(path, "client", "lon", 0);
        std::lock_guard<std::mutex> l(feeder_config_mutex());
        feeder_config().lon = v;
    }
    if (c.has_altitude()) {
        ini_setInt(path, "client", "alt", c.altitude());
        int v = ini_getInt(path, "client", "alt", -999);
        std::lock_guard<std::mutex> l(feeder_config_mutex());
        feeder_config().alt = v;
    }
    // The decoder keeps its own copy of the position until the next start.
}

void setVhfDevice(const ControlCommand& c, const std::string& path) {
    if (c.has_value()) log_debug(kTag, 0, "Value in packet: '%s'\n", log_escape(c.value()).c_str());
    if (!c.has_device()) return;
    log_debug(kTag, 0, "Device for VHF: '%u'\n", c.device());
    ini_setInt(path, "vhf", "device", (int)c.device());
    ctlops::vhfReload();
    ctlops::vhfCreateConfig();
}

void runSurvey(const ControlCommand& c) {
    std::optional<int> device;
    if (c.has_device()) device = (int)c.device();
    std::string password = c.value().substr(0, kSurveyPasswordMax);
    ctlops::surveyRequest(surveyMHz(c.has_min_freq(), c.min_freq(), "start"),
                          surveyMHz(c.has_max_freq(), c.max_freq(), "end"), device, password);
}

// Writes one text setting that takes effect elsewhere (or only at the next start).
void store(const std::string& path, const char* section, const char* key, const ControlCommand& c) {
    if (storableText(c)) ini_setString(path, section, key, c.value());
}

void execute(int type, const ControlCommand& c) {
    const std::string path = configPath();
    // Asked only by the rows that write the value into the file.
    auto value = [&c] { return storableText(c); };
    switch (type) {
        case CTR_OTHER: break;
        case SET_LOCATION: setLocation(c, path); break;
        case SET_MLAT_COMMAND:
            if (!value()) break;
            ini_setString(path, "mlat", "mlat_cmd", c.value());
            ctlops::mlatReload();
            break;
        case SET_MLAT_AUTO_START_ON:
        case SET_MLAT_AUTO_START_OFF:
            ini_setString(path, "mlat", "autostart_mlat", type == SET_MLAT_AUTO_START_ON ? "true" : "false");
            ctlops::mlatReload();
            break;
        case START_MLAT: ctlops::mlatStart(); break;
        case STOP_MLAT: ctlops::mlatStop(); break;
        case SET_VHF_AUTO_START_ON:
        case SET_VHF_AUTO_START_OFF:
            ini_setString(path, "vhf", "autostart_vhf", type == SET_VHF_AUTO_START_ON ? "true" : "false");
            ctlops::vhfReload();
            break;
        case START_VHF: ctlops::vhfStart(); break;
        case STOP_VHF: ctlops::vhfStop(); break;
        case SET_VHF_COMMAND:
        case SET_VHF_FREQS:
        case SET_VHF_SQUELCH:
        case SET_VHF_GAIN: {
            if (!value()) break;
            const char* key = type == SET_VHF_COMMAND ? "vhf_cmd"
                              : type == SET_VHF_FREQS ? "freqs"
                              : type == SET_VHF_SQUELCH ? "squelch"
                                                        : "gain";
            ini_setString(path, "vhf", key, c.value());
            ctlops::vhfReload();
            ctlops::vhfCreateConfig();
            break;
        }
        case SET_VHF_DEVICE: setVhfDevice(c, path); break;
        case RUN_RF_SURVEY:
            if (c.has_value()) runSurvey(c);
            break;
        case START_ACARS: ctlops::acarsStart(); break;
        case STOP_ACARS: ctlops::acarsStop(); break;
        case SET_ACARS_COMMAND:
        case SET_ACARS_FREQS:
        case SET_ACARS_SERVER:
            if (!value()) break;
            ini_setString(path, "acars", type == SET_ACARS_COMMAND ? "acars_cmd" : type == SET_ACARS_FREQS ? "freqs" : "server",
                          c.value());
            ctlops::acarsReload();
            break;
        case SET_ACARS_DEVICE:
            if (!c.has_device()) break;
            ini_setInt(path, "acars", "device", (int)c.device());
            ctlops::acarsReload();
            break;
        case SET_MLAT_SERVER:
            if (!value()) break;
            ini_setString(path, "mlat", "server", c.value());
            ctlops::mlatReload();
            break;
        case SET_DUMP_PPM_ERROR: store(path, "client", "dump_ppm_error", c); break;
        case SET_DUMP_DEVICE:
            // Stored only: the running decoder keeps its device until the feeder restarts.
            if (c.has_device()) ini_setInt(path, "client", "dump_device", (int)c.device());
            break;
        case SET_DUMP_GAIN: store(path, "client", "dump_gain", c); break;
        case SET_DUMP_AGC: store(path, "client", "dump_agc", c); break;
        case SET_DUMP_DC_FILTER: store(path, "client", "dump_dc_filter", c); break;
        case SET_DUMP_FIX: store(path, "client", "dump_fix", c); break;
        case SET_DUMP_CHECK_CRC: store(path, "client", "dump_check_crc", c); break;
        case SET_DUMP_MODE_AC: store(path, "client", "dump_mode_ac", c); break;
        case SET_ACARS_AUTO_START_ON:
        case SET_ACARS_AUTO_START_OFF:
            ini_setString(path, "acars", "autostart_acars", type == SET_ACARS_AUTO_START_ON ? "true" : "false");
            ctlops::acarsReload();
            break;
        case RESTART_DUMP: dumpkx_restartDumpkx(); break;
        case RESTART_MLAT: ctlops::mlatRestart(); break;
        case RESTART_VHF: ctlops::vhfRestart(); break;
        case RESTART_ACARS: ctlops::acarsRestart(); break;
        case SET_ADAPTIVE_BURST: store(path, "client", "dump_adaptive_burst", c); break;
        case SET_ADAPTIVE_RANGE: store(path, "client", "dump_adaptive_range", c); break;
        default: break;  // a type newer than this feeder: nothing to do
    }
}

}  // namespace

std::string cmd_typeName(int type) {
    return CommandType_IsValid(type) ? CommandType_Name((CommandType)type) : std::string("UNKNOWN");
}

void cmd_proccess_ctr_cmd_packet(std::vector<uint8_t> payload) {
    ControlCommand cmd;
    int32_t type = 0;
    // A type newer than the schema is kept aside by the parser; it is read from there so
    // the log names its number.
    if (!cmd.ParsePartialFromArray(payload.data(), (int)payload.size()) ||
        !linkstate::enumField(cmd, ControlCommand::kTypeFieldNumber, type)) {
        log_info("Invalid packet data for STR_CMD type.\n");
        return;
    }
    payload.clear();
    payload.shrink_to_fit();
    log_debug(kTag, 3, "Control type: %d (%s)\n", (int)type, cmd_typeName(type).c_str());
    execute(type, cmd);
}
