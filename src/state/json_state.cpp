#include "state/json_state.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "config/config.h"
#include "util/file_replace.h"
#include "util/net_util.h"

// The status providers, the numbers every file shares, and the writer that replaces
// each file whole. The texts themselves: json_aircraft.cpp (aircraft list and history),
// json_status.cpp (statistics, status, receiver), json_compact.cpp (the page's form).

namespace {

mode_t processUmask() {
    // umask can only be read by setting it; do that once, before other threads care.
    static const mode_t mask = [] {
        mode_t m = umask(022);
        umask(m);
        return m;
    }();
    return mask;
}

struct StatusProviders {
    std::mutex mu;
    std::vector<JsonStatusProvider> list;
};

StatusProviders& statusProviders() {
    static StatusProviders s;
    return s;
}

}  // namespace

char* json_appendNumber(char* p, char* end, const char* format, double v) {
    if (!json_numberWritable(v)) return p;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    return text_append(p, end, format, v);
#pragma GCC diagnostic pop
}

std::string json_numberMember(const char* format, double v) {
    char buf[128];
    char* end = json_appendNumber(buf, buf + sizeof buf, format, v);
    return std::string(buf, end < buf + sizeof buf ? end : buf + sizeof buf);
}

namespace {
JsonPublishHook& publishHook() {
    static JsonPublishHook hook;
    return hook;
}

// What a builder hands back: the text, and what the page gets beside it.
struct Built {
    std::string text;
    bool withAircraft = false;
    JsonAircraftSummary aircraft;
    bool withStatusPage = false;
    std::optional<std::string> statusPage;
};

bool writeStateFile(const std::string& dir, const char* file, const std::function<void(const char* path, Built&)>& builder) {
    if (dir.empty()) return false;
    std::string tmp = dir + "/" + file + ".XXXXXX";
    std::string finalPath = dir + "/" + file;
    int fd = mkstemp(tmp.data());
    if (fd < 0) {
        warn_rateLimited("failed to create %s (while updating %s/%s): %s", tmp.c_str(), dir.c_str(), file,
                         strerror(errno));
        return false;
    }
    fchmod(fd, 0644 & ~processUmask());
    std::string path = std::string("/data/") + file;
    Built built;
    builder(path.c_str(), built);
    auto shared = std::make_shared<const std::string>(std::move(built.text));
    const std::string& text = *shared;
    if (publishHook())
        publishHook()(file, shared, built.withAircraft ? &built.aircraft : nullptr,
                      built.withStatusPage ? &built.statusPage : nullptr);
    // A link or another user's file in a shared folder is left alone, and said once.
    if (sys_refusePlantedFile(finalPath, "Remove it, and keep json_dir ([client]) in a folder of its own.")) {
        ::close(fd);
        unlink(tmp.c_str());
        return false;
    }
    ssize_t n = ::write(fd, text.data(), text.size());
    int writeErr = n < 0 ? errno : (static_cast<size_t>(n) != text.size() ? ENOSPC : 0);
    if (::close(fd) < 0 && !writeErr) writeErr = errno;
    if (writeErr) {
        warn_rateLimited("failed to write to %s (while updating %s/%s): %s", tmp.c_str(), dir.c_str(), file,
                         strerror(writeErr));
        unlink(tmp.c_str());
        return false;
    }
    if (rename(tmp.c_str(), finalPath.c_str()) < 0) {
        warn_rateLimited("failed to rename %s to %s: %s", tmp.c_str(), finalPath.c_str(), strerror(errno));
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace

void json_setPublishHook(JsonPublishHook hook) { publishHook() = std::move(hook); }

bool json_writeFile(const std::string& dir, const char* file, const JsonBuilder& builder) {
    return writeStateFile(dir, file, [&builder](const char* path, Built& b) { b.text = builder(path); });
}

bool json_writeAircraftFile(const std::string& dir, uint64_t now) {
    return writeStateFile(dir, "skyvane_aircraft.json", [now](const char*, Built& b) {
        b.withAircraft = true;
        b.text = json_aircraftTextAt(now, &b.aircraft);
    });
}

bool json_writeStatusFile(const std::string& dir, const std::function<JsonStatusInputs()>& inputs) {
    return writeStateFile(dir, "skyvane_status.json", [&inputs](const char*, Built& b) {
        JsonStatusInputs in = inputs();
        b.text = json_statusTextFrom(in);
        // Only the page wants the copy.
        if (publishHook()) {
            b.withStatusPage = true;
            b.statusPage = json_statusPageTextFrom(in);
        }
    });
}

void json_addStatusProvider(JsonStatusProvider provider) {
    std::lock_guard<std::mutex> lk(statusProviders().mu);
    statusProviders().list.push_back(std::move(provider));
}

JsonStatusInputs json_statusInputs() {
    const FeederConfig& cfg = feeder_config();
    JsonStatusInputs in;
    {
        // The link receiver stores a new serial when the server assigns one.
        std::lock_guard<std::mutex> lk(feeder_config_mutex());
        in.lat = cfg.lat;
        in.lon = cfg.lon;
        in.alt = cfg.alt;
        in.sn = cfg.sn.value_or("");
    }
    // The airband and multilateration settings as the file holds them now, so a
    // change made by a control command shows at once.
    if (cfg.vhf_present || ini_hasGroup(cfg.config_file, "vhf")) {
        in.vhf_mode = ini_getString(cfg.config_file, "vhf", "mode", std::string("scan")).value_or("");
        in.vhf_freqs = ini_getString(cfg.config_file, "vhf", "freqs", std::string("118000000")).value_or("");
        in.vhf_gain = ini_getDouble(cfg.config_file, "vhf", "gain", 42);
        in.vhf_squelch = ini_getInt(cfg.config_file, "vhf", "squelch", -1);
        in.vhf_correction = ini_getInt(cfg.config_file, "vhf", "correction", 0);
        in.vhf_afc = ini_getInt(cfg.config_file, "vhf", "afc", 0);
        in.vhf_autostart = ini_getInt(cfg.config_file, "vhf", "autostart_vhf", 0);
    }
    in.mlat_autostart = ini_getBool(cfg.config_file, "mlat", "autostart_mlat", 1);
    std::vector<JsonStatusProvider> list;
    {
        std::lock_guard<std::mutex> lk(statusProviders().mu);
        list = statusProviders().list;
    }
    for (auto& f : list) f(in);
    return in;
}
