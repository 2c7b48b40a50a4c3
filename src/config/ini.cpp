#include <arpa/inet.h>
#include <fcntl.h>
#include <glib.h>
#include <netdb.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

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

// Writes the whole text next to the file and renames it over, so a reader never sees a
// half-written file and a failed write leaves the old one intact. Falls back to writing
// in place when the folder does not allow a new file.
int writeWhole(const std::string& givenPath, const char* data, size_t len) {
    // Replace the file a symbolic link points to, not the link.
    std::string path = givenPath;
    if (char* real = realpath(givenPath.c_str(), nullptr)) {
        path = real;
        free(real);
    }
    std::string tmp = path + ".XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd >= 0) {
        struct stat st;
        if (stat(path.c_str(), &st) == 0) fchmod(fd, st.st_mode & 07777);
        size_t done = 0;
        bool ok = true;
        while (done < len) {
            ssize_t n = write(fd, data + done, len - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                ok = false;
                break;
            }
            done += static_cast<size_t>(n);
        }
        if (ok && fsync(fd) != 0) ok = false;
        if (close(fd) != 0) ok = false;
        if (ok && rename(tmp.c_str(), path.c_str()) == 0) return 1;
        unlink(tmp.c_str());
        if (!ok) {
            log_info("Can't open ini file for writting\n");
            return 0;
        }
    }
    FILE* f = fopen(path.c_str(), "w");
    if (!f) {
        log_info("Can't open ini file for writting\n");
        return 0;
    }
    bool ok = fwrite(data, 1, len, f) == len;
    if (fclose(f) != 0) ok = false;
    return ok ? 1 : 0;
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

int ini_setString(const std::string& path, const char* section, const char* key, const std::string& value) {
    return setValue(path, [&](GKeyFile* kf) { g_key_file_set_string(kf, section, key, value.c_str()); });
}

int ini_setInt(const std::string& path, const char* section, const char* key, int value) {
    return setValue(path, [&](GKeyFile* kf) { g_key_file_set_integer(kf, section, key, value); });
}

int ini_setDouble(const std::string& path, const char* section, const char* key, double value) {
    return setValue(path, [&](GKeyFile* kf) { g_key_file_set_double(kf, section, key, value); });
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
