#include "companions/vhf.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <libgen.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "config/config.h"
#include "log/log.h"
#include "skyvane_build.h"
#include "util/sys.h"

namespace {

struct VhfState {
    std::mutex mu;        // the settings; never held across a sleep or a command
    std::mutex fileMu;    // one writer of the streamer configuration at a time
    VhfSettings loaded;
};

VhfState& st() {
    static VhfState s;
    return s;
}

// An optional that is set but empty counts as not configured.
bool nonEmpty(const std::optional<std::string>& v) { return v && !v->empty(); }

std::optional<std::string> pidFile() {
    std::lock_guard<std::mutex> lk(st().mu);
    return st().loaded.pid_file;
}

std::optional<std::string> stopCommand() {
    std::lock_guard<std::mutex> lk(st().mu);
    return st().loaded.stop_cmd;
}

// A value inside double quotes: a quote or backslash in a password must not end the
// string early and break the whole file.
std::string quoted(const std::string& v) {
    // For example the password a"b is written as "a\"b", with the surrounding quotes included in
    // the result.
    std::string o = "\"";
    for (char c : v) {
        switch (c) {
            case '"': o += "\\\""; break;
            case '\\': o += "\\\\"; break;
            case '\n': o += "\\n"; break;
            case '\r': o += "\\r"; break;
            case '\t': o += "\\t"; break;
            default: o += c;
        }
    }
    return o + "\"";
}

void line(std::string& t, const std::string& s) {
    t += s;
    t += '\n';
}

// Appends one complete output group without a separator; the caller writes the comma between
// groups. The text values go through quoted, so they may hold any of the characters it escapes.
void outputBlock(std::string& t, const char* comment, const std::string& server, int port,
                 const std::string& mount, const std::string& user, const std::string& pwd) {
    line(t, std::string("          // ") + comment);
    line(t, "          {");
    line(t, "            disable = false;");
    line(t, "            type = \"icecast\";");
    line(t, "            server = " + quoted(server) + ";");
    line(t, "            port = " + std::to_string(port) + ";");
    line(t, "            mountpoint = " + quoted(mount) + ";");
    line(t, "            username = " + quoted(user) + ";");
    line(t, "            password = " + quoted(pwd) + ";");
    line(t, "            name = \"My Transmitter\";");
    line(t, "            genre = \"ATC\";");
    line(t, "            send_scan_freq_tags = true;");
    line(t, "          }");
}

// Writes through a temporary file in the same folder, so the streamer never reads half
// a file and a failed write keeps the old one. The file holds passwords: owner only.
bool writeAtomically(const std::string& path, const std::string& text, std::string& error) {
    // dirname may change the buffer it is given, so it works on a copy and path stays intact for
    // the rename.
    std::string copy = path;
    std::string dir = dirname(copy.data());
    // The temporary file has to be in the target's folder because rename cannot move a file
    // between file systems. mkstemp replaces the six X characters with a unique ending.
    std::string tmpl = path + ".XXXXXX";
    int fd = mkstemp(tmpl.data());
    if (fd < 0) {
        error = strerror(errno);
        return false;
    }
    // The mode is set before the first byte is written, so the passwords are not readable by
    // others at any moment.
    bool ok = fchmod(fd, 0600) == 0;
    size_t off = 0;
    while (ok && off < text.size()) {
        ssize_t n = write(fd, text.data() + off, text.size() - off);
        // An interrupted write is repeated, and a short one continues from off with the bytes that
        // remain.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else off += static_cast<size_t>(n);
    }
    // The data must reach the disk before the rename, or a power loss could leave the final name
    // on an incomplete file.
    if (ok && fsync(fd) != 0) ok = false;
    // The error text is taken before close, which could overwrite errno.
    if (!ok) error = strerror(errno);
    if (close(fd) != 0 && ok) {
        ok = false;
        error = strerror(errno);
    }
    if (ok && rename(tmpl.c_str(), path.c_str()) != 0) {
        ok = false;
        error = strerror(errno);
    }
    if (!ok) {
        unlink(tmpl.c_str());
        return false;
    }
    // Syncing the folder makes the rename itself survive a power loss. Failure here is ignored,
    // because the new file is already in place.
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return true;
}

CompanionLaunch launch() {
    VhfSettings s = vhf_settings();
    CompanionLaunch l;
    l.pidFile = s.pid_file;
    l.defined = s.vhf_cmd && s.vhf_cmd->find_first_not_of(" \t") != std::string::npos;
    if (l.defined) l.shellCommand = *s.vhf_cmd;
    return l;
}

const CompanionDriver kDriver = {
    .pidFile = pidFile,
    .launch = launch,
    .stopCommand = stopCommand,
    .checkTag = "checkVhfRunning",
    .noPidFile = {4, "Vhf pidfile (%s) does not exist.\n"},
    .pidFileUnreadable = {4, "Error getting VHF status\n"},
    .pidInFile = {4, "Pid no arquivo: %s\n"},
    .noPid = {4, "VHF not running (PID check error 2)\n"},
    .alive = {4, "After testing PID, VHF is running!\n"},
    .gone = {4, "After testing PID, VHF is NOT running!\n"},
    .startTag = "startVhf",
    .pidFileUndefined = "VHF PID file not defined.\n",
    .alreadyRunning = {2, "Looks like vhf is already running.\n"},
    .commandUndefined = {2, "Vhf command line not defined.\n"},
    .starting = {2, "Starting vhf with this command: '%s'\n"},
    .started = {2, "Ok, started! Pid is: %i\n"},
    .startFailed = {2, "Error starting vhf\n"},
    .stopTag = "stopVhf",
    .notRunning = {3, "Vhf is not running.\n"},
    .stopFailed = {3, "Error killing vhf.\n"},
    .stopped = {3, "Succesfull kill vhf!\n"},
};

Companion& streamer() {
    static Companion c(kDriver);
    return c;
}

}  // namespace

// Reads everything into a local first and publishes it in the last step, so the lock is not held
// during file access and other threads do not see half-loaded settings.
void loadVhfConfig() {
    const std::string path = feeder_config().config_file;
    auto text = [&](const char* key, const char* def) {
        return ini_getString(path, "vhf", key, std::string(def)).value_or(def);
    };
    VhfSettings s;
    ini_getString(s.config_file, path, "vhf", "config_file", std::nullopt);
    s.icecast_host = text("icecast_host", SKYVANE_AUDIO_HOST);
    s.icecast_port = ini_getPort(path, "vhf", "icecast_port", 8000);
    s.icecast_user = text("icecast_user", "source");
    s.icecast_pwd = text("icecast_pwd", SKYVANE_ICECAST_PASSWORD);
    std::optional<std::string> sn = ini_getString(path, "client", "sn", std::nullopt);
    // Without a mountpoint setting the serial number from the [client] section is used, and 010101
    // when that is missing or empty.
    s.mountpoint = text("mountpoint", nonEmpty(sn) ? sn->c_str() : "010101");
    s.mode = text("mode", "scan");
    s.freqs = text("freqs", "118000000");
    s.device = ini_getInt(path, "vhf", "device", 1);
    // The same key is read twice so that a missing one can be recognized: without it device is 1
    // and device_in_file is -1, while device=0 gives 0 in both. vhf_configText tests the second
    // and writes the first.
    s.device_in_file = ini_getInt(path, "vhf", "device", -1);
    ini_getString(s.serial, path, "vhf", "serial", std::nullopt);
    s.gain = ini_getDouble(path, "vhf", "gain", 42);
    s.squelch = ini_getInt(path, "vhf", "squelch", -1);
    s.correction = ini_getInt(path, "vhf", "correction", 0);
    s.afc = ini_getInt(path, "vhf", "afc", 0);
    s.autostart = ini_getBool(path, "vhf", "autostart_vhf", 0);
    ini_getString(s.pid_file, path, "vhf", "pid", std::string("/run/rtl_airband.pid"));
    std::optional<std::string> defCmd;
    // The default start command needs both the program and its service unit; with either missing,
    // vhf_cmd has no default and startOp reports it as undefined.
    if (sys_fileExists("/usr/bin/rtl_airband") && sys_fileExists("/lib/systemd/system/rtl-airband-kx.service"))
        defCmd = "systemctl start rtl-airband-kx.service";
    ini_getString(s.vhf_cmd, path, "vhf", "vhf_cmd", defCmd);
    ini_getString(s.stop_cmd, path, "vhf", "stop_cmd", std::nullopt);
    s.liveatc_enabled = ini_getBool(path, "vhf", "liveatc_enabled", 0);
    s.liveatc_host = text("liveatc_host", SKYVANE_LIVEATC_HOST);
    ini_getString(s.liveatc_mount, path, "vhf", "liveatc_mount", std::nullopt);
    ini_getString(s.liveatc_user, path, "vhf", "liveatc_user", std::nullopt);
    ini_getString(s.liveatc_pwd, path, "vhf", "liveatc_pwd", std::nullopt);
    s.custom_enabled = ini_getBool(path, "vhf", "icecast_custom_enabled", 0);
    ini_getString(s.custom_url, path, "vhf", "icecast_custom_url", std::nullopt);
    s.custom_port = ini_getPort(path, "vhf", "icecast_custom_port", 8000);
    ini_getString(s.custom_user, path, "vhf", "icecast_custom_user", std::string("source"));
    ini_getString(s.custom_pwd, path, "vhf", "icecast_custom_pwd", std::string(SKYVANE_ICECAST_PASSWORD));
    ini_getString(s.custom_mount, path, "vhf", "icecast_custom_mount", std::string("farline2"));
    std::lock_guard<std::mutex> lk(st().mu);
    st().loaded = s;
}

VhfSettings vhf_settings() {
    std::lock_guard<std::mutex> lk(st().mu);
    return st().loaded;
}

bool vhf_isFrequencyList(const std::string& text) {
    // Numbers (Hz, or MHz with a fraction) separated by commas and spaces, nothing else:
    // the list goes into the streamer's file as it is, so anything more could add to it.
    size_t i = 0, items = 0;
    auto skipSeparators = [&](bool comma) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || (comma && text[i] == ','))) ++i;
    };
    skipSeparators(false);
    while (i < text.size()) {
        size_t digits = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
        if (digits == 0) return false;
        if (i < text.size() && text[i] == '.') {
            ++i;
            size_t fraction = 0;
            while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++fraction;
            if (fraction == 0) return false;
        }
        ++items;
        size_t before = i;
        skipSeparators(false);
        bool comma = i < text.size() && text[i] == ',';
        skipSeparators(true);
        if (i < text.size() && i == before) return false;  // a number runs into something else
        if (comma && i == text.size()) return false;      // a trailing comma
    }
    return items > 0;
}

std::optional<std::string> vhf_configText(const VhfSettings& s) {
    if (!vhf_isFrequencyList(s.freqs)) {
        log_info("VHF: freqs in [vhf] is not a list of frequencies; the airband file is not written.\n");
        return std::nullopt;
    }
    if (!std::isfinite(s.gain)) {
        log_info("VHF: gain in [vhf] is not a number; the airband file is not written.\n");
        return std::nullopt;
    }
    std::string t;
    line(t, "");
    line(t, "pidfile = \"/run/rtl_airband.pid\";");
    line(t, "devices = (");
    line(t, "  {");
    line(t, "      // Set device to scanning mode if you are scanning multiple frequencies");
    if (nonEmpty(s.serial)) {
        line(t, "      serial = " + quoted(*s.serial) + ";");
    } else if (s.device_in_file < 0) {
        log_info("No device index or serial defined for VHF dongle.\n");
        return std::nullopt;
    } else {
        line(t, "      index = " + std::to_string(s.device) + ";");
    }
    char gain[64];
    snprintf(gain, sizeof gain, "      gain = %.2f;", s.gain);
    line(t, gain);
    line(t, "      mode = \"scan\";");
    line(t, "      channels = (");
    line(t, "        {");
    line(t, "          freqs = ( " + s.freqs + " );");
    if (s.squelch >= 0 && s.squelch <= 255) line(t, "           squelch = " + std::to_string(s.squelch) + ";");
    line(t, "   outputs = (");
    outputBlock(t, "Configuration for Kestrix", s.icecast_host, s.icecast_port, s.mountpoint, s.icecast_user,
                s.icecast_pwd);
    if (s.liveatc_enabled == 1 && s.liveatc_mount && s.liveatc_user && s.liveatc_pwd) {
        line(t, ",");
        outputBlock(t, "Configuration for LiveATC", s.liveatc_host, 8010, *s.liveatc_mount, *s.liveatc_user,
                    *s.liveatc_pwd);
    }
    if (s.custom_enabled == 1 && s.custom_url && s.custom_mount && s.custom_user && s.custom_pwd) {
        line(t, ",");
        outputBlock(t, "Custom configuration", *s.custom_url, s.custom_port, *s.custom_mount, *s.custom_user,
                    *s.custom_pwd);
    }
    line(t, "");
    line(t, "        );");
    line(t, "      }");
    line(t, "    );");
    line(t, "  }");
    line(t, ");");
    return t;
}

int createVhfConfig() {
    // Held from the reload to the rename, so two callers cannot interleave and leave the older
    // settings in the file.
    std::lock_guard<std::mutex> fl(st().fileMu);
    // Reloading first picks up changes made to the configuration file since the last load. It also
    // replaces the settings that start and stop use.
    loadVhfConfig();
    VhfSettings s = vhf_settings();
    if (!nonEmpty(s.config_file)) {
        log_info("No configuration file defined for VHF dongle.\n");
        return 0;
    }
    std::optional<std::string> text = vhf_configText(s);
    if (!text) return 0;
    std::string error;
    if (!writeAtomically(*s.config_file, *text, error)) {
        log_info("Cannot write VHF Config file: %s\n", error.c_str());
        return 0;
    }
    return 1;
}

int checkVhfRunning() { return streamer().checkRunning(); }

void startVhf() { streamer().start(); }

void stopVhf() { streamer().stop(); }

void restartVhf() { streamer().restart(); }

int vhf_autostart() { return companion_autostartOf(st().mu, st().loaded); }

pid_t vhf_lastPid() { return streamer().pid(); }
