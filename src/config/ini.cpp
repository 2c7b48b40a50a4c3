#include <arpa/inet.h>
#include <fcntl.h>
#include <glib.h>
#include <netdb.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "config/config.h"
#include "log/log.h"

namespace {

struct KeyFileDeleter {
    void operator()(GKeyFile* kf) const { g_key_file_free(kf); }
};
using KeyFilePtr = std::unique_ptr<GKeyFile, KeyFileDeleter>;

struct ErrorHolder {
    GError* err = nullptr;
    ~ErrorHolder() {
        if (err) g_error_free(err);
    }
};

KeyFilePtr loadKeyFile(const std::string& path) {
    KeyFilePtr kf(g_key_file_new());
    ErrorHolder e;
    if (!g_key_file_load_from_file(kf.get(), path.c_str(), G_KEY_FILE_KEEP_COMMENTS, &e.err)) return nullptr;
    return kf;
}

// Settings whose values must never reach the log.
bool isSecretKey(const char* key) {
    static const char* const secrets[] = {"key", "xorkey", "icecast_pwd", "icecast_custom_pwd",
                                          "liveatc_pwd"};
    for (const char* s : secrets)
        if (strcmp(key, s) == 0) return true;
    return false;
}

ConfigFileOps realFileOps() {
    ConfigFileOps ops;
    ops.makeTemp = [](std::string& tmpl) { return mkstemp(tmpl.data()); };
    ops.write = [](int fd, const char* data, size_t len) { return ::write(fd, data, len); };
    ops.fsync = [](int fd) { return ::fsync(fd); };
    ops.close = [](int fd) { return ::close(fd); };
    ops.rename = [](const std::string& from, const std::string& to) { return ::rename(from.c_str(), to.c_str()); };
    ops.syncDir = [](const std::string& dir) {
        int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return -1;
        int rc = ::fsync(fd);
        int saved = errno;
        ::close(fd);
        errno = saved;
        return rc;
    };
    return ops;
}

struct FileLayer {
    std::mutex mu;
    ConfigFileOps ops;
};

FileLayer& fileLayer() {
    static FileLayer l;
    return l;
}

// The layer in use: the real operations, with any a test replaced.
ConfigFileOps currentFileOps() {
    ConfigFileOps real = realFileOps();
    std::lock_guard<std::mutex> lk(fileLayer().mu);
    const ConfigFileOps& t = fileLayer().ops;
    if (t.makeTemp) real.makeTemp = t.makeTemp;
    if (t.write) real.write = t.write;
    if (t.fsync) real.fsync = t.fsync;
    if (t.close) real.close = t.close;
    if (t.rename) real.rename = t.rename;
    if (t.syncDir) real.syncDir = t.syncDir;
    return real;
}

std::string folderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Writes the whole text into a new file beside the live one, syncs it, renames it over
// the live file and syncs the folder, so the file holds either the old text or the new
// one, also across a power cut. The live file is never written in place: when any step
// fails (no free inode, a full disk, a bind-mounted file that cannot be renamed over),
// the old file stays as it was, the failure is logged and 0 returned.
int writeWhole(const std::string& givenPath, const char* data, size_t len) {
    // Replace the file a symbolic link points to, not the link: the new file goes beside
    // the target, and the link keeps pointing at it.
    std::string path = givenPath;
    if (char* real = realpath(givenPath.c_str(), nullptr)) {
        path = real;
        free(real);
    }
    ConfigFileOps ops = currentFileOps();
    std::string tmp = path + ".XXXXXX";
    int fd = ops.makeTemp(tmp);
    if (fd < 0) {
        int err = errno;
        log_info("Can't open ini file for writting\n");
        log_info("Configuration file %s left unchanged: can't create a new file beside it (%s).\n", path.c_str(),
                 strerror(err));
        return 0;
    }
    struct stat st;
    if (stat(path.c_str(), &st) == 0) fchmod(fd, st.st_mode & 07777);
    const char* failed = nullptr;
    int err = 0;
    size_t done = 0;
    while (done < len) {
        ssize_t n = ops.write(fd, data + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = n < 0 ? errno : ENOSPC;
            failed = "write";
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (!failed && ops.fsync(fd) != 0) {
        err = errno;
        failed = "sync";
    }
    if (ops.close(fd) != 0 && !failed) {
        err = errno;
        failed = "close";
    }
    if (!failed && ops.rename(tmp, path) != 0) {
        err = errno;
        failed = "rename";
    }
    if (failed) {
        unlink(tmp.c_str());
        log_info("Configuration file %s left unchanged: %s of the new text failed (%s).\n", path.c_str(), failed,
                 strerror(err));
        return 0;
    }
    // The rename itself must reach the disk too, or a power cut may bring the old file back.
    if (ops.syncDir(folderOf(path)) != 0) {
        log_info("Configuration file %s rewritten, but its folder could not be synced (%s).\n", path.c_str(),
                 strerror(errno));
        return 0;
    }
    return 1;
}

template <typename SetFn>
int setValue(const std::string& path, SetFn&& set) {
    if (!sys_fileExists(path)) {
        // The file will hold the sharing key: readable by its owner only.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            log_info("Can't open ini file for writting\n");
            return 0;
        }
        bool ok = write(fd, "\n", 1) == 1;
        if (close(fd) != 0) ok = false;
        if (!ok) {
            log_info("Can't open ini file for writting\n");
            return 0;
        }
    }
    KeyFilePtr kf = loadKeyFile(path);
    if (!kf) {
        log_info("Error loading ini file for save.\n");
        return 0;
    }
    set(kf.get());
    gsize len = 0;
    ErrorHolder e;
    gchar* data = g_key_file_to_data(kf.get(), &len, &e.err);
    if (!data) {
        log_info("Error loading ini file for save.\n");
        return 0;
    }
    int rc = writeWhole(path, data, len);
    g_free(data);
    return rc;
}

// Reads one number with the given GLib getter; a missing file, key or bad value gives def.
template <typename T, typename GetFn>
T getNumber(const std::string& path, const char* section, const char* key, T def, GetFn&& get) {
    KeyFilePtr kf = loadKeyFile(path);
    if (!kf) {
        log_info("Error loading ini file.\n");
        return def;
    }
    ErrorHolder e;
    T v = static_cast<T>(get(kf.get(), section, key, &e.err));
    return e.err ? def : v;
}

}  // namespace

FeederConfig& feeder_config() {
    static FeederConfig cfg;
    return cfg;
}

std::mutex& feeder_config_mutex() {
    static std::mutex mu;
    return mu;
}

std::optional<std::string> ini_getString(const std::string& path, const char* section, const char* key,
                                         const std::optional<std::string>& def) {
    KeyFilePtr kf = loadKeyFile(path);
    if (!kf) {
        log_info("Error loading ini file (%s).\n", path.c_str());
        return def;
    }
    ErrorHolder e;
    gchar* v = g_key_file_get_string(kf.get(), section, key, &e.err);
    std::optional<std::string> result = def;
    if (v) {
        result = std::string(v);
        g_free(v);
    }
    if (!isSecretKey(key))
        log_debug("ini_getString", 4, "Returning value: %s\n", result ? result->c_str() : "(null)");
    return result;
}

void ini_getString(std::optional<std::string>& slot, const std::string& path, const char* section,
                   const char* key, const std::optional<std::string>& def) {
    slot.reset();
    slot = ini_getString(path, section, key, def);
}

int ini_getInt(const std::string& path, const char* section, const char* key, int def) {
    return getNumber(path, section, key, def, g_key_file_get_integer);
}

int ini_getBool(const std::string& path, const char* section, const char* key, int def) {
    return getNumber(path, section, key, def, [](GKeyFile* kf, const char* g, const char* k, GError** err) {
        return g_key_file_get_boolean(kf, g, k, err) ? 1 : 0;
    });
}

double ini_getDouble(const std::string& path, const char* section, const char* key, double def) {
    return getNumber(path, section, key, def, g_key_file_get_double);
}

bool config_isValidPort(const std::string& text, int* port) {
    size_t b = text.find_first_not_of(" \t");
    size_t e = text.find_last_not_of(" \t");
    if (b == std::string::npos) return false;
    long v = 0;
    for (size_t i = b; i <= e; ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
        if (v > 65535) return false;
    }
    if (v < 1) return false;
    if (port) *port = static_cast<int>(v);
    return true;
}

int ini_getPort(const std::string& path, const char* section, const char* key, int def) {
    std::optional<std::string> text = ini_getString(path, section, key, std::nullopt);
    if (!text) return def;
    int port = 0;
    if (config_isValidPort(*text, &port)) return port;
    log_info("Invalid port '%s' for '%s' in [%s] (must be 1 to 65535); using %d.\n", text->c_str(), key, section,
             def);
    return def;
}

bool config_isValidPortList(const std::string& text) {
    size_t b = text.find_first_not_of(" \t");
    if (b == std::string::npos) return true;
    size_t e = text.find_last_not_of(" \t");
    std::string list = text.substr(b, e - b + 1);
    if (list == "0") return true;
    size_t pos = 0;
    while (pos <= list.size()) {
        size_t next = list.find_first_of(", ", pos);
        if (next == std::string::npos) next = list.size();
        std::string entry = list.substr(pos, next - pos);
        pos = next + 1;
        // Runs of separators are skipped as the listener does.
        if (entry.empty()) continue;
        if (!config_isValidPort(entry)) return false;
    }
    return true;
}

std::string ini_getPortList(const std::string& path, const char* section, const char* key, const std::string& def) {
    std::optional<std::string> text = ini_getString(path, section, key, std::nullopt);
    if (!text) return def;
    if (config_isValidPortList(*text)) return *text;
    log_info("Invalid port list '%s' for '%s' in [%s] (each port must be 1 to 65535); using %s.\n", text->c_str(),
             key, section, def.c_str());
    return def;
}

int ini_getIntInRange(const std::string& path, const char* section, const char* key, int def, int min, int max) {
    std::optional<std::string> text = ini_getString(path, section, key, std::nullopt);
    if (!text) return def;
    const std::string& t = *text;
    size_t b = t.find_first_not_of(" \t");
    size_t e = t.find_last_not_of(" \t");
    bool ok = b != std::string::npos;
    long long v = 0;
    for (size_t i = b; ok && i <= e; ++i) {
        char c = t[i];
        if (c < '0' || c > '9' || v > max) ok = false;
        else v = v * 10 + (c - '0');
    }
    if (ok && v >= min && v <= max) return static_cast<int>(v);
    log_info("Invalid value '%s' for '%s' in [%s] (must be %d to %d); using %d.\n", t.c_str(), key, section, min,
             max, def);
    return def;
}

int ini_hasGroup(const std::string& path, const char* section) {
    KeyFilePtr kf = loadKeyFile(path);
    if (!kf) {
        log_info("Error loading ini file (%s).\n", path.c_str());
        return 0;
    }
    return g_key_file_has_group(kf.get(), section) ? 1 : 0;
}

bool config_isStorableText(const std::string& value) {
    if (!g_utf8_validate(value.data(), (gssize)value.size(), nullptr)) return false;
    // Control characters (a NUL, line breaks, tabs, form feeds...) have no place in a
    // setting, and GLib drops some of them on the way back in.
    for (unsigned char c : value)
        if (c < 0x20 || c == 0x7f) return false;
    KeyFilePtr out(g_key_file_new());
    g_key_file_set_string(out.get(), "s", "k", value.c_str());
    gsize len = 0;
    gchar* data = g_key_file_to_data(out.get(), &len, nullptr);
    if (!data) return false;
    KeyFilePtr in(g_key_file_new());
    bool loaded = g_key_file_load_from_data(in.get(), data, len, G_KEY_FILE_NONE, nullptr);
    g_free(data);
    if (!loaded) return false;
    gchar* back = g_key_file_get_string(in.get(), "s", "k", nullptr);
    bool same = back && value == back;
    g_free(back);
    return same;
}

int ini_setString(const std::string& path, const char* section, const char* key, const std::string& value) {
    if (!config_isStorableText(value)) {
        log_info("Value for '%s' in [%s] not stored: it would not read back as written.\n", key, section);
        return 0;
    }
    return setValue(path, [&](GKeyFile* kf) { g_key_file_set_string(kf, section, key, value.c_str()); });
}

int ini_setInt(const std::string& path, const char* section, const char* key, int value) {
    return setValue(path, [&](GKeyFile* kf) { g_key_file_set_integer(kf, section, key, value); });
}

int ini_setDouble(const std::string& path, const char* section, const char* key, double value) {
    if (!std::isfinite(value)) {
        log_info("Value for '%s' in [%s] not stored: it is not a finite number.\n", key, section);
        return 0;
    }
    return setValue(path, [&](GKeyFile* kf) { g_key_file_set_double(kf, section, key, value); });
}

void config_setFileOpsForTests(ConfigFileOps ops) {
    std::lock_guard<std::mutex> lk(fileLayer().mu);
    fileLayer().ops = std::move(ops);
}

int sys_fileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? 1 : 0;
}

int sys_resolveIPv4(const std::string& host, std::string& out) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), "http", &hints, &res);
    if (rc != 0) {
        fprintf(stderr, "getaddrinfo: %s\n", gai_strerror(rc));
        return 1;
    }
    bool found = false;
    for (struct addrinfo* p = res; p; p = p->ai_next) {
        if (p->ai_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN];
        auto* sin = reinterpret_cast<struct sockaddr_in*>(p->ai_addr);
        if (!inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) continue;
        if (strcmp(text, "0.0.0.0") == 0) continue;
        out = text;
        found = true;
    }
    freeaddrinfo(res);
    return found ? 0 : 1;
}

int sys_resolveIPv4(const char* host, char* out, size_t outSize) {
    std::string text;
    if (!host || sys_resolveIPv4(std::string(host), text) != 0) return 1;
    if (!out || outSize < text.size() + 1) return 1;
    memcpy(out, text.c_str(), text.size() + 1);
    return 0;
}

std::optional<std::string> config_firstExisting(std::initializer_list<const char*> candidates) {
    for (const char* c : candidates)
        if (sys_fileExists(c)) return std::string(c);
    return std::nullopt;
}
