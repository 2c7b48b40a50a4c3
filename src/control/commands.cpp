// The control commands: one row per CommandType.
#include "control/commands.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

#include "companions/dumpkx.h"
#include "config/config.h"
#include "control/control_companions.h"
#include "link/link_internal.h"
#include "link/skyvane.pb.h"
#include "log/log.h"

namespace {

const char* const kTag = "cmd_proccess_ctr_cmd_packet";

std::string configPath() {
    std::lock_guard<std::mutex> l(feeder_config_mutex());
    return feeder_config().config_file;
}

// A survey frequency in MHz as a whole number, truncated. A value that no unsigned
// number can hold (negative, NaN, too large) is refused and treated as absent:
// converting it would be undefined.
std::optional<unsigned> surveyMHz(bool present, double v, const char* which) {
    if (!present) return std::nullopt;
    if (!std::isfinite(v) || v < 0 || v >= (double)std::numeric_limits<unsigned>::max() + 1.0) {
        log_info("Survey %s frequency from server refused: %f is not a frequency in MHz; using the default.\n",
                 which, v);
        return std::nullopt;
    }
    return (unsigned)v;
}

// A value for a text setting must come back from the file as it went in (see
// config_isStorableText): no NUL, no line break or other control character, valid UTF-8.
bool storableText(const ControlCommand& c) {
    if (!c.has_value()) return false;
    if (!config_isStorableText(c.value())) {
        log_info("Control command value is not valid text; ignored.\n");
        return false;
    }
    return true;
}

// Logs the refusal of a value from the link that is not what its setting holds.
bool refuse(const char* what, const char* expected) {
    log_info("Control command refused: %s must be %s.\n", what, expected);
    return false;
}

// The whole text as one finite decimal number (blanks around it allowed; no hex, no
// "inf" or "nan"); with whole, an integer written without a point or exponent.
std::optional<double> numberIn(const std::string& text, bool whole = false) {
    if (text.find_first_not_of(whole ? "0123456789+- " : "0123456789+-.eE ") != std::string::npos)
        return std::nullopt;
    const char* b = text.c_str();
    while (*b == ' ') ++b;
    if (*b == '\0') return std::nullopt;
    char* end = nullptr;
    double v = strtod(b, &end);
    while (*end == ' ') ++end;
    if (end == b || *end != '\0' || !std::isfinite(v)) return std::nullopt;
    return v;
}

bool numberInRange(const ControlCommand& c, double lo, double hi, bool whole, const char* what,
                   const char* expected) {
    if (!storableText(c)) return false;
    std::optional<double> v = numberIn(c.value(), whole);
    if (!v || *v < lo || *v > hi) return refuse(what, expected);
    return true;
}

// A list of frequencies separated by commas or blanks: each one a positive number.
bool frequencyList(const ControlCommand& c, const char* what) {
    if (!storableText(c)) return false;
    const std::string& t = c.value();
    size_t n = 0;
    for (size_t pos = 0; pos < t.size();) {
        size_t end = t.find_first_of(", ", pos);
        if (end == std::string::npos) end = t.size();
        if (end > pos) {
            std::optional<double> f = numberIn(t.substr(pos, end - pos));
            if (!f || *f <= 0 || *f > 1e12) return refuse(what, "a list of positive frequencies");
            n++;
        }
        pos = end + 1;
    }
    return n > 0 || refuse(what, "a list of positive frequencies");
}

// host:port, where host is a name or IPv4 address (letters, digits, dots, dashes, not
// starting with a dash) or an IPv6 address in brackets. The value ends up as an argument
// of a companion's command line, so nothing else may pass.
bool hostPort(const ControlCommand& c, const char* what) {
    static const char* const form = "host:port (a host name or address and a port from 1 to 65535)";
    if (!storableText(c)) return false;
    const std::string& t = c.value();
    size_t colon = t.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon > 255) return refuse(what, form);
    std::string host = t.substr(0, colon), port = t.substr(colon + 1);
    if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos || !config_isValidPort(port))
        return refuse(what, form);
    if (host.front() == '[') {
        if (host.size() < 4 || host.back() != ']' ||
            host.find_first_not_of("0123456789abcdefABCDEF:.", 1) != host.size() - 1)
            return refuse(what, form);
        return true;
    }
    if (host.front() == '-' ||
        host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") != std::string::npos)
        return refuse(what, form);
    return true;
}

// Radio dongle indexes: a USB bus holds no more than this many.
constexpr uint32_t kMaxDeviceIndex = 255;

bool deviceIndex(const ControlCommand& c, const char* what) {
    if (!c.has_device()) return false;
    if (c.device() > kMaxDeviceIndex) return refuse(what, "a device index from 0 to 255");
    return true;
}

// Whether the owner lets the server replace the programs this feeder starts. Missing
// means yes (the default); anything but a clear yes locks them, so a typo never opens
// what the owner meant to close.
bool commandLinesAllowed(const std::string& path, const char* what) {
    std::optional<std::string> v = ini_getString(path, "client", "remote_command_lines", std::nullopt);
    bool allowed = !v || *v == "true" || *v == "1";
    if (v && !allowed && *v != "false" && *v != "0")
        log_info("Invalid value '%s' for 'remote_command_lines' in [client] (must be true or false); command lines "
                 "stay locked.\n",
                 v->c_str());
    if (!allowed) log_info("Control command refused: %s changes a command line, and remote_command_lines is off.\n", what);
    return allowed;
}

// Station position limits: latitude and longitude in degrees, altitude in metres
// (-999 is the "unknown" the feeder itself uses).
constexpr double kMaxAbsLat = 90, kMaxAbsLon = 180;
constexpr int kMinAlt = -1000, kMaxAlt = 10000;

void setLocation(const ControlCommand& c, const std::string& path) {
    if (c.has_latitude() && !(std::isfinite(c.latitude()) && std::fabs(c.latitude()) <= kMaxAbsLat))
        refuse("SET_LOCATION latitude", "a number from -90 to 90");
    else if (c.has_latitude()) {
        ini_setDouble(path, "client", "lat", c.latitude());
        double v = ini_getLatitude(path, "lat", 0);
        std::lock_guard<std::mutex> l(feeder_config_mutex());
        feeder_config().lat = v;
    }
    if (c.has_longitude() && !(std::isfinite(c.longitude()) && std::fabs(c.longitude()) <= kMaxAbsLon))
        refuse("SET_LOCATION longitude", "a number from -180 to 180");
    else if (c.has_longitude()) {
        ini_setDouble(path, "client", "lon", c.longitude());
        double v = ini_getLongitude(path, "lon", 0);
        std::lock_guard<std::mutex> l(feeder_config_mutex());
        feeder_config().lon = v;
    }
    if (c.has_altitude() && (c.altitude() < kMinAlt || c.altitude() > kMaxAlt))
        refuse("SET_LOCATION altitude", "a whole number of metres from -1000 to 10000");
    else if (c.has_altitude()) {
        ini_setInt(path, "client", "alt", c.altitude());
        int v = ini_getInt(path, "client", "alt", -999);
        std::lock_guard<std::mutex> l(feeder_config_mutex());
        feeder_config().alt = v;
    }
    // The decoder keeps its own copy of the position until the next start.
}

void setVhfDevice(const ControlCommand& c, const std::string& path) {
    if (c.has_value()) log_debug(kTag, 0, "Value in packet: '%s'\n", log_escape(c.value()).c_str());
    if (!deviceIndex(c, "SET_VHF_DEVICE device")) return;
    log_debug(kTag, 0, "Device for VHF: '%u'\n", c.device());
    ini_setInt(path, "vhf", "device", (int)c.device());
    ctlops::vhfReload();
    ctlops::vhfCreateConfig();
}

void runSurvey(const ControlCommand& c) {
    std::optional<int> device;
    if (deviceIndex(c, "RUN_RF_SURVEY device")) device = (int)c.device();
    else if (c.has_device()) return;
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
            if (!value() || !commandLinesAllowed(path, "SET_MLAT_COMMAND")) break;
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
            bool ok = type == SET_VHF_COMMAND ? commandLinesAllowed(path, "SET_VHF_COMMAND")
                      : type == SET_VHF_FREQS ? frequencyList(c, "SET_VHF_FREQS value")
                      : type == SET_VHF_SQUELCH
                          ? numberInRange(c, -1, 255, true, "SET_VHF_SQUELCH value", "a whole number from -1 to 255")
                          : numberInRange(c, 0, 100, false, "SET_VHF_GAIN value", "a number from 0 to 100");
            if (!ok) break;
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
            if (!(type == SET_ACARS_COMMAND ? commandLinesAllowed(path, "SET_ACARS_COMMAND")
                  : type == SET_ACARS_FREQS ? frequencyList(c, "SET_ACARS_FREQS value")
                                            : hostPort(c, "SET_ACARS_SERVER value")))
                break;
            ini_setString(path, "acars", type == SET_ACARS_COMMAND ? "acars_cmd" : type == SET_ACARS_FREQS ? "freqs" : "server",
                          c.value());
            ctlops::acarsReload();
            break;
        case SET_ACARS_DEVICE:
            if (!deviceIndex(c, "SET_ACARS_DEVICE device")) break;
            ini_setInt(path, "acars", "device", (int)c.device());
            ctlops::acarsReload();
            break;
        case SET_MLAT_SERVER:
            if (!value() || !hostPort(c, "SET_MLAT_SERVER value")) break;
            ini_setString(path, "mlat", "server", c.value());
            ctlops::mlatReload();
            break;
        case SET_DUMP_PPM_ERROR: store(path, "client", "dump_ppm_error", c); break;
        case SET_DUMP_DEVICE:
            // Stored only: the running decoder keeps its device until the feeder restarts.
            if (deviceIndex(c, "SET_DUMP_DEVICE device")) ini_setInt(path, "client", "dump_device", (int)c.device());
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
