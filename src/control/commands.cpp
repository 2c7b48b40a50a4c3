// The control commands: one row per CommandType.
#include "control/commands.h"

#include <cmath>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <optional>

#include "config/config.h"
#include "control/control_companions.h"
#include "link/link.h"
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

void runSurvey(const ControlCommand& c, const std::string&) {
    if (!c.has_value()) return;
    // A dongle index no bus holds is a bad field like a bad frequency: refused, and the
    // survey runs on the dongle it had.
    std::optional<int> device;
    if (deviceIndex(c, "RUN_RF_SURVEY device")) device = (int)c.device();
    std::string password = c.value().substr(0, kSurveyPasswordMax);
    ctlops::surveyRequest(surveyMHz(c.has_min_freq(), c.min_freq(), "start"),
                          surveyMHz(c.has_max_freq(), c.max_freq(), "end"), device, password);
}

// ---- The table ---------------------------------------------------------------------

// The checks of a value before it is written; name is the command's, for the log line.
using ValueCheck = bool (*)(const ControlCommand& c, const std::string& path, const std::string& name);

bool commandLine(const ControlCommand&, const std::string& path, const std::string& name) {
    return commandLinesAllowed(path, name.c_str());
}
bool frequencies(const ControlCommand& c, const std::string&, const std::string& name) {
    return frequencyList(c, (name + " value").c_str());
}
bool squelch(const ControlCommand& c, const std::string&, const std::string& name) {
    return numberInRange(c, -1, 255, true, (name + " value").c_str(), "a whole number from -1 to 255");
}
bool gain(const ControlCommand& c, const std::string&, const std::string& name) {
    return numberInRange(c, 0, 100, false, (name + " value").c_str(), "a number from 0 to 100");
}
bool server(const ControlCommand& c, const std::string&, const std::string& name) {
    return hostPort(c, (name + " value").c_str());
}

void vhfWrite() {
    ctlops::vhfReload();
    ctlops::vhfCreateConfig();
}

// What a row writes into [section] key.
enum class Field {
    None,    // nothing: the row only acts
    Value,   // the text received, when it is storable text
    Device,  // the device index, when it is one
    On,      // "true"
    Off,     // "false"
};

struct CommandRow {
    int type;
    const char* section;  // null: writes nothing
    const char* key;
    Field field;
    ValueCheck check;     // null: any storable value (Value rows only)
    void (*reload)();     // after the write; for a row that writes nothing, its action
    void (*special)(const ControlCommand& c, const std::string& path);  // a row with its own steps
};

// One row per CommandType, in its order; a command without the field its row needs
// does nothing.
const CommandRow kCommands[] = {
    {CTR_OTHER, nullptr, nullptr, Field::None, nullptr, nullptr, nullptr},
    {SET_LOCATION, nullptr, nullptr, Field::None, nullptr, nullptr, setLocation},
    {SET_MLAT_COMMAND, "mlat", "mlat_cmd", Field::Value, commandLine, ctlops::mlatReload, nullptr},
    {SET_MLAT_AUTO_START_ON, "mlat", "autostart_mlat", Field::On, nullptr, ctlops::mlatReload, nullptr},
    {SET_MLAT_AUTO_START_OFF, "mlat", "autostart_mlat", Field::Off, nullptr, ctlops::mlatReload, nullptr},
    {START_MLAT, nullptr, nullptr, Field::None, nullptr, ctlops::mlatStart, nullptr},
    {STOP_MLAT, nullptr, nullptr, Field::None, nullptr, ctlops::mlatStop, nullptr},
    {SET_VHF_AUTO_START_ON, "vhf", "autostart_vhf", Field::On, nullptr, ctlops::vhfReload, nullptr},
    {SET_VHF_AUTO_START_OFF, "vhf", "autostart_vhf", Field::Off, nullptr, ctlops::vhfReload, nullptr},
    {START_VHF, nullptr, nullptr, Field::None, nullptr, ctlops::vhfStart, nullptr},
    {STOP_VHF, nullptr, nullptr, Field::None, nullptr, ctlops::vhfStop, nullptr},
    {SET_VHF_COMMAND, "vhf", "vhf_cmd", Field::Value, commandLine, vhfWrite, nullptr},
    {SET_VHF_FREQS, "vhf", "freqs", Field::Value, frequencies, vhfWrite, nullptr},
    {SET_VHF_SQUELCH, "vhf", "squelch", Field::Value, squelch, vhfWrite, nullptr},
    {SET_VHF_GAIN, "vhf", "gain", Field::Value, gain, vhfWrite, nullptr},
    {SET_VHF_DEVICE, "vhf", "device", Field::None, nullptr, nullptr, setVhfDevice},
    {RUN_RF_SURVEY, nullptr, nullptr, Field::None, nullptr, nullptr, runSurvey},
    {START_ACARS, nullptr, nullptr, Field::None, nullptr, ctlops::acarsStart, nullptr},
    {STOP_ACARS, nullptr, nullptr, Field::None, nullptr, ctlops::acarsStop, nullptr},
    {SET_ACARS_COMMAND, "acars", "acars_cmd", Field::Value, commandLine, ctlops::acarsReload, nullptr},
    {SET_ACARS_DEVICE, "acars", "device", Field::Device, nullptr, ctlops::acarsReload, nullptr},
    {SET_ACARS_FREQS, "acars", "freqs", Field::Value, frequencies, ctlops::acarsReload, nullptr},
    {SET_ACARS_SERVER, "acars", "server", Field::Value, server, ctlops::acarsReload, nullptr},
    {SET_MLAT_SERVER, "mlat", "server", Field::Value, server, ctlops::mlatReload, nullptr},
    {SET_DUMP_PPM_ERROR, "client", "dump_ppm_error", Field::Value, nullptr, nullptr, nullptr},
    // Stored only: the running decoder keeps its device until the feeder restarts.
    {SET_DUMP_DEVICE, "client", "dump_device", Field::Device, nullptr, nullptr, nullptr},
    {SET_DUMP_GAIN, "client", "dump_gain", Field::Value, nullptr, nullptr, nullptr},
    {SET_DUMP_AGC, "client", "dump_agc", Field::Value, nullptr, nullptr, nullptr},
    {SET_DUMP_DC_FILTER, "client", "dump_dc_filter", Field::Value, nullptr, nullptr, nullptr},
    {SET_DUMP_FIX, "client", "dump_fix", Field::Value, nullptr, nullptr, nullptr},
    {SET_DUMP_CHECK_CRC, "client", "dump_check_crc", Field::Value, nullptr, nullptr, nullptr},
    {SET_DUMP_MODE_AC, "client", "dump_mode_ac", Field::Value, nullptr, nullptr, nullptr},
    {SET_ACARS_AUTO_START_ON, "acars", "autostart_acars", Field::On, nullptr, ctlops::acarsReload, nullptr},
    {SET_ACARS_AUTO_START_OFF, "acars", "autostart_acars", Field::Off, nullptr, ctlops::acarsReload, nullptr},
    {RESTART_DUMP, nullptr, nullptr, Field::None, nullptr, ctlops::dumpRestart, nullptr},
    {RESTART_MLAT, nullptr, nullptr, Field::None, nullptr, ctlops::mlatRestart, nullptr},
    {RESTART_VHF, nullptr, nullptr, Field::None, nullptr, ctlops::vhfRestart, nullptr},
    {RESTART_ACARS, nullptr, nullptr, Field::None, nullptr, ctlops::acarsRestart, nullptr},
    {SET_ADAPTIVE_BURST, "client", "dump_adaptive_burst", Field::Value, nullptr, nullptr, nullptr},
    {SET_ADAPTIVE_RANGE, "client", "dump_adaptive_range", Field::Value, nullptr, nullptr, nullptr},
};

const CommandRow* rowOf(int type) {
    // Rows are in type order, so the type is the index; a type newer than this feeder
    // has none.
    if (type < 0 || (size_t)type >= std::size(kCommands) || kCommands[type].type != type) return nullptr;
    return &kCommands[type];
}

// Writes the row's field; false when the command lacks it or it is refused.
bool write(const CommandRow& r, const ControlCommand& c, const std::string& path) {
    switch (r.field) {
        case Field::None: return true;
        case Field::On: ini_setString(path, r.section, r.key, "true"); return true;
        case Field::Off: ini_setString(path, r.section, r.key, "false"); return true;
        case Field::Device:
            if (!deviceIndex(c, (cmd_typeName(r.type) + " device").c_str())) return false;
            ini_setInt(path, r.section, r.key, (int)c.device());
            return true;
        case Field::Value:
            if (!storableText(c)) return false;
            if (r.check && !r.check(c, path, cmd_typeName(r.type))) return false;
            ini_setString(path, r.section, r.key, c.value());
            return true;
    }
    return false;
}

void execute(int type, const ControlCommand& c) {
    const std::string path = configPath();
    const CommandRow* r = rowOf(type);
    if (!r) return;  // a type newer than this feeder: nothing to do
    if (r->special) {
        r->special(c, path);
        return;
    }
    if (write(*r, c, path) && r->reload) r->reload();
}

}  // namespace

std::string cmd_typeName(int type) { return link_commandTypeName(type); }

std::optional<CommandSetting> cmd_settingOf(int type) {
    const CommandRow* r = rowOf(type);
    if (!r) return std::nullopt;
    return CommandSetting{r->section, r->key};
}

void cmd_executeControlCommand(const ControlCommand& cmd, int32_t type) { execute(type, cmd); }

void cmd_proccess_ctr_cmd_packet(std::vector<uint8_t> payload) {
    ControlCommand cmd;
    int32_t type = 0;
    const bool ok = link_parseControlCommand(payload, cmd, type);
    payload.clear();
    payload.shrink_to_fit();
    if (ok) execute(type, cmd);
}
