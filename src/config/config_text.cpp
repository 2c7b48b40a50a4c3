#include "config/config_text.h"

#include <glib.h>

#include "config/config.h"
#include "skyvane_build.h"

void ConfigText::Free::operator()(_GKeyFile* kf) const { g_key_file_free(kf); }

ConfigText::ConfigText() = default;

ConfigText::ConfigText(const std::string& text) : kf_(g_key_file_new()) {
    GError* err = nullptr;
    if (!g_key_file_load_from_data(kf_.get(), text.data(), text.size(), G_KEY_FILE_KEEP_COMMENTS, &err)) {
        error_ = err ? err->message : "syntax error";
        if (err) g_error_free(err);
        kf_.reset();
        parses_ = false;
    }
}

std::optional<std::string> ConfigText::text(const char* section, const char* key) const {
    if (!kf_) return std::nullopt;
    gchar* v = g_key_file_get_string(kf_.get(), section, key, nullptr);
    if (!v) return std::nullopt;
    std::string s(v);
    g_free(v);
    return s;
}

std::string ConfigText::text(const char* section, const char* key, const std::string& def) const {
    return text(section, key).value_or(def);
}

double ConfigText::number(const char* section, const char* key, double def, double min, double max) const {
    std::optional<std::string> t = text(section, key);
    double v = def;
    if (!t || config_parseDouble(*t, min, max, &v)) return def;
    return v;
}

int ConfigText::port(const char* section, const char* key, int def) const {
    std::optional<std::string> t = text(section, key);
    int v = def;
    if (!t || !config_isValidPort(*t, &v)) return def;
    return v;
}

bool ConfigText::boolean(const char* section, const char* key, bool def) const {
    std::optional<std::string> t = text(section, key);
    int v = def;
    if (!t || config_parseBool(*t, &v)) return def;
    return v != 0;
}

bool ConfigText::hasGroup(const char* section) const { return kf_ && g_key_file_has_group(kf_.get(), section); }

double ConfigText::latitude() const { return number("client", "lat", 0, kConfigLatitudeMin, kConfigLatitudeMax); }

double ConfigText::longitude() const { return number("client", "lon", 0, kConfigLongitudeMin, kConfigLongitudeMax); }

int ConfigText::feedPort() const { return port("server", "a_port", kConfigDefaultFeedPort); }

int ConfigText::externalPort() const { return port("network", "external_port", kConfigDefaultExternalPort); }

std::string ConfigText::pidFile() const { return text("client", "pid", kConfigDefaultPidFile); }

std::string ConfigText::jsonDir() const { return text("client", "json_dir", SKYVANE_JSON_DIR); }
