// The configuration checked as a whole, as the getters would check it key by key: what
// `--status` and a reload show the owner before any getter runs.
#include <glib.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>

#include "config/config.h"

namespace {

enum class Kind { Int, Bool, Double, Port, PortList, BoolOrEmpty };

struct TypedKey {
    const char* section;
    const char* key;
    Kind kind;
    const char* used;  // the default, as the getter's line says it; nullptr: a bad value stops the start
    double min = 0, max = 0;  // Int and Double bounds (both 0: the type's own)
};

// The defaults the loader shares with this table, as the getters' lines say them.
const std::string kFeedPortText = std::to_string(kConfigDefaultFeedPort);
const std::string kExternalPortText = std::to_string(kConfigDefaultExternalPort);

// Every setting read with a typed getter, with the default its getter uses.
const TypedKey kTypedKeys[] = {
    {"client", "dump_device", Kind::Int, "-1"},
    {"client", "debug_level", Kind::Int, "0"},
    {"client", "disable_log", Kind::Bool, "false"},
    {"server", "a_port", Kind::Port, kFeedPortText.c_str()},
    {"network", "beast_input_port", Kind::PortList, "32004"},
    {"network", "intern_port", Kind::PortList, "32008"},
    {"client", "network_mode", Kind::Bool, "false"},
    {"network", "external_port", Kind::Port, kExternalPortText.c_str()},
    {"dump978", "dump978_port", Kind::Port, "28380"},
    {"client", "lat", Kind::Double, "0", kConfigLatitudeMin, kConfigLatitudeMax},
    {"client", "lon", Kind::Double, "0", kConfigLongitudeMin, kConfigLongitudeMax},
    {"client", "alt", Kind::Int, "-999"},
    {"client", "dump_gain", Kind::Double, "-10"},
    {"client", "dump_agc", Kind::Bool, "false"},
    {"client", "dump_fix", Kind::Bool, "true"},
    {"client", "dump_mode_ac", Kind::Bool, "true"},
    {"client", "dump_adaptive_burst", Kind::Bool, "true"},
    {"client", "dump_adaptive_range", Kind::Bool, "true"},
    {"client", "max_aircraft", Kind::Int, "10000", 1, INT_MAX},
    {"rtl_power", "rfsurvey_gain", Kind::Double, "0"},
    {"rtl_power", "rfsurvey_dongle", Kind::Int, "0"},
    {"acars", "device", Kind::Int, "1"},
    {"acars", "autostart_acars", Kind::Bool, "false"},
    {"client", "kxln_port", Kind::Port, "32088"},
    {"client", "kxln_closed", Kind::Bool, "false"},
    {"client", "dump_quiet", Kind::Bool, "true"},
    {"network", "beast_output_port", Kind::PortList, "32457"},
    {"network", "raw_output_port", Kind::PortList, "32458"},
    {"network", "sbs_output_port", Kind::PortList, "32459"},
    {"client", "dump_closed", Kind::Bool, "false"},
    {"led", "active", Kind::Int, "0"},
    {"client", "use_gnss", Kind::Bool, "true"},
    {"client", "send_beast_config", Kind::Bool, "true"},
    {"network", "source_silence_limit", Kind::Int, "300", 0, 86400},
    {"network", "max_clients", Kind::Int, "64", 1, 1024},
    {"network", "max_clients_per_address", Kind::Int, "16", 1, 1024},
    {"serial", "old_firmware", Kind::Bool, "false"},
    {"serial", "serial_speed", Kind::Int, "921600"},
    {"serial", "attenuator", Kind::Bool, "false"},
    {"serial", "biast", Kind::Bool, "false"},
    {"mlat", "autostart_mlat", Kind::Bool, "true"},
    {"dump978", "dump978_enabled", Kind::Int, "1"},
    {"dump978", "autostart_dump978", Kind::Int, "0"},
    {"vhf", "autostart_vhf", Kind::Bool, "false"},
    {"vhf", "icecast_custom_enabled", Kind::Bool, "false"},
    {"vhf", "liveatc_enabled", Kind::Bool, "false"},
    {"vhf", "gain", Kind::Double, "42"},
    {"vhf", "afc", Kind::Int, "0"},
    {"vhf", "correction", Kind::Int, "0"},
    {"vhf", "device", Kind::Int, "1"},
    {"vhf", "squelch", Kind::Int, "-1"},
    {"vhf", "icecast_custom_port", Kind::Port, "8000"},
    {"vhf", "icecast_port", Kind::Port, "8000"},
    {"vhf", "force_create", Kind::Bool, "false"},
    {"asterix", "enabled", Kind::Bool, "false"},
    {"asterix", "send_sid", Kind::Bool, "false"},
    {"asterix", "force_reload", Kind::Bool, "false"},
    {"asterix", "sac", Kind::Int, "1"},
    {"asterix", "sic", Kind::Int, "1"},
    {"asterix", "sid", Kind::Int, "1"},
    {"asterix", "port", Kind::Port, "50050"},
    {"web", "enabled", Kind::Bool, "true"},
    {"web", "port", Kind::Port, "32080"},
    // Read by the loader itself (empty is unset): running on in plain TCP is not what the
    // owner asked for, so a value it cannot read stops the start.
    {"server", "tls", Kind::BoolOrEmpty, nullptr},
};

std::optional<std::string> why(const TypedKey& k, const std::string& value) {
    switch (k.kind) {
    case Kind::Int:
        return k.min == 0 && k.max == 0 ? config_parseInt(value, INT_MIN, INT_MAX, nullptr)
                                        : config_parseInt(value, (long long)k.min, (long long)k.max, nullptr);
    case Kind::Bool: return config_parseBool(value, nullptr);
    case Kind::BoolOrEmpty:
        if (config_trimmed(value).empty()) return std::nullopt;
        return config_parseBool(value, nullptr);
    case Kind::Double:
        return k.min == 0 && k.max == 0 ? config_parseDouble(value, -HUGE_VAL, HUGE_VAL, nullptr)
                                        : config_parseDouble(value, k.min, k.max, nullptr);
    case Kind::Port:
        if (config_isValidPort(value)) return std::nullopt;
        return std::string(kConfigNotAPort);
    case Kind::PortList:
        if (config_isValidPortList(value)) return std::nullopt;
        return std::string(kConfigNotAPortList);
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::string> config_checkText(const std::string& path, const std::string& text) {
    std::vector<std::string> out = config_checkLines(path, text);
    std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> kf(g_key_file_new(), g_key_file_free);
    if (!g_key_file_load_from_data(kf.get(), text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) return out;
    // In the order of the file, as a compiler lists its complaints.
    std::vector<std::pair<int, std::string>> found;
    for (const TypedKey& k : kTypedKeys) {
        gchar* v = g_key_file_get_value(kf.get(), k.section, k.key, nullptr);
        if (!v) continue;
        std::string value(v);
        g_free(v);
        int line = config_lineOfKey(text, k.section, k.key);
        if (std::optional<std::string> w = why(k, value))
            found.emplace_back(line, k.used ? config_valueWarning(path, line, k.section, k.key, value, *w, k.used)
                                            : config_valueRefusal(path, line, k.section, k.key, value, *w));
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
}

ConfigGaps config_gapsInText(const std::string& text) {
    ConfigGaps g;
    std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> kf(g_key_file_new(), g_key_file_free);
    if (!g_key_file_load_from_data(kf.get(), text.data(), text.size(), G_KEY_FILE_NONE, nullptr))
        kf.reset(g_key_file_new());
    auto get = [&](const char* section, const char* key) -> std::optional<std::string> {
        gchar* v = g_key_file_get_string(kf.get(), section, key, nullptr);
        if (!v) return std::nullopt;
        std::string s(v);
        g_free(v);
        return s;
    };
    int network = 0;
    if (std::optional<std::string> v = get("client", "network_mode")) config_parseBool(*v, &network);
    if (network) {
        std::string missing;
        auto add = [&](const char* k) { missing += (missing.empty() ? "" : ", ") + std::string(k); };
        if (!get("network", "external_host")) add("external_host");
        std::optional<std::string> port = get("network", "external_port");
        if (!port || !config_isValidPort(*port)) add("external_port");
        std::string mode = get("network", "mode").value_or("");
        if (mode.find("raw") == std::string::npos && mode.find("beast") == std::string::npos) add("mode");
        g.source = !missing.empty();
        g.source_missing = missing;
    } else {
        std::optional<std::string> serial = get("serial", "serial_device");
        if ((!serial || serial->empty()) && !get("client", "dumpkx_cmd") &&
            !config_firstExisting({"/usr/bin/dump1090-kx", "/usr/local/bin/dump1090-kx"}))
            g.decoder_program = true;
    }
    double lat = 0, lon = 0;
    if (std::optional<std::string> v = get("client", "lat"))
        config_parseDouble(*v, kConfigLatitudeMin, kConfigLatitudeMax, &lat);
    if (std::optional<std::string> v = get("client", "lon"))
        config_parseDouble(*v, kConfigLongitudeMin, kConfigLongitudeMax, &lon);
    g.position = lat == 0 && lon == 0;
    return g;
}

std::vector<std::string> config_gapAdvice(const ConfigGaps& g, const std::string& configPath) {
    std::string file = config_realPath(configPath);
    std::string cmd = "sudo skyvane";
    if (configPath != FeederConfig{}.config_file) cmd += " --config " + configPath;
    const std::string network = " --set-network-host HOST --set-network-port PORT --set-network-protocol beast";
    std::vector<std::string> out;
    if (g.decoder_program)
        out.push_back("no decoder program: set dumpkx_cmd in [client] of " + file +
                      " (for example dumpkx_cmd=/usr/bin/dump1090-kx), or take the data from another host: " + cmd +
                      " --set-network-mode on" + network + " --no-start");
    if (g.source) {
        std::string opts;
        if (g.source_missing.find("external_host") != std::string::npos) opts += " --set-network-host HOST";
        if (g.source_missing.find("external_port") != std::string::npos) opts += " --set-network-port PORT";
        if (g.source_missing.find("mode") != std::string::npos && g.source_missing.rfind("mode") + 4 == g.source_missing.size())
            opts += " --set-network-protocol beast";
        out.push_back("no source: network mode is on but [network] " + g.source_missing + " in " + file +
                      (g.source_missing.find(',') == std::string::npos ? " is" : " are") + " missing or invalid: " +
                      cmd + opts + " --no-start (or " + cmd + " --set-network-mode off --no-start for a local decoder)");
    }
    if (g.position)
        out.push_back("no station position: set lat and lon (decimal degrees) in [client] of " + file);
    return out;
}

std::vector<std::string> config_gapAdviceAfterNotice(const ConfigGaps& g, const std::string& configPath) {
    std::vector<std::string> out = config_gapAdvice(g, configPath);
    if (!g.decoder_program || out.empty()) return out;
    // The notice before it already said the decoder program is missing and how to set
    // it: name only the file it goes in and the other way.
    const std::string alternative = ", or take the data from another host: ";
    size_t at = out.front().find(alternative);
    if (at != std::string::npos)
        out.front() = "dumpkx_cmd goes in [client] of " + config_realPath(configPath) + "; or take the data from "
                      "another host: " + out.front().substr(at + alternative.size());
    return out;
}
