#include <arpa/inet.h>
#include <fcntl.h>
#include <glib.h>
#include <netdb.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "config/config.h"
#include "log/log.h"
#include "util/tcp.h"

namespace {

struct KeyFileDeleter {
    void operator()(GKeyFile* kf) const { g_key_file_free(kf); }
};
using KeyFilePtr = std::unique_ptr<GKeyFile, KeyFileDeleter>;

// Owns the GError that a GLib call may store through &err, so each early return frees it. It must
// start as null, because GLib expects an empty slot.
struct ErrorHolder {
    GError* err = nullptr;
    ~ErrorHolder() {
        if (err) g_error_free(err);
    }
};

// What the getters said about one file's content, so that each complaint is made once
// per version of the file however often the getters run (several threads read
// settings every second). Keyed by the content itself: a rewrite within one clock
// tick keeps size and mtime, not the text.
struct Reported {
    std::mutex mu;
    std::map<std::string, std::pair<size_t, std::set<std::string>>> byPath;  // path -> (content hash, lines)
};
Reported& reported() {
    static Reported r;
    return r;
}

// fact: what is said, when one fact has more than one wording.
void reportOnceAs(const std::string& path, const std::string& text, const std::string& fact,
                  const std::string& line) {
    size_t h = std::hash<std::string>{}(text);
    {
        std::lock_guard<std::mutex> lk(reported().mu);
        auto& entry = reported().byPath[path];
        if (entry.first != h) {
            entry.first = h;
            entry.second.clear();
        }
        if (!entry.second.insert(fact).second) return;
    }
    log_info("%s\n", line.c_str());
}

void reportOnce(const std::string& path, const std::string& text, const std::string& line) {
    reportOnceAs(path, text, line, line);
}

// Parses a text read from path; a text that does not parse has its faulty lines
// reported (once).
KeyFilePtr parseText(const std::string& path, const std::string& text) {
    KeyFilePtr kf(g_key_file_new());
    ErrorHolder e;
    if (!g_key_file_load_from_data(kf.get(), text.data(), text.size(), G_KEY_FILE_KEEP_COMMENTS, &e.err)) {
        std::vector<std::string> lines = config_checkLines(path, text);
        if (lines.empty()) lines.push_back(path + ": " + (e.err ? e.err->message : "does not parse"));
        for (const std::string& l : lines) reportOnce(path, text, l);
        return nullptr;
    }
    return kf;
}

// One parse of a file, shared by the getters for as long as the file holds the same
// text. GLib does not promise that a key file may be read from two threads at once, so
// reads go through `mu`.
struct ParsedFile {
    std::string text;
    KeyFilePtr kf;
    mutable std::mutex mu;
};
using ParsedPtr = std::shared_ptr<const ParsedFile>;

// The last parses, by path. Settings are read several times a second (the status file
// asks for the airband and multilateration settings on every write), and parsing the
// file each time was most of what those reads cost. The file is still read on every
// call and its text compared with the parsed one, so any edit, even one that keeps the
// size and the time stamp, is seen by the very next getter.
struct ParseCache {
    std::mutex mu;
    std::array<std::pair<std::string, ParsedPtr>, 4> slots;
    size_t next = 0;
};
ParseCache& parseCache() {
    static ParseCache c;
    return c;
}

// The file's parse, or null when it cannot be read or does not parse.
ParsedPtr loadFile(const std::string& path) {
    std::optional<std::string> text = config_readText(path);
    if (!text) return nullptr;
    ParseCache& c = parseCache();
    {
        std::lock_guard<std::mutex> lk(c.mu);
        for (const auto& slot : c.slots)
            if (slot.second && slot.first == path && slot.second->text == *text) return slot.second;
    }
    KeyFilePtr kf = parseText(path, *text);
    if (!kf) return nullptr;
    auto f = std::make_shared<ParsedFile>();
    f->text = std::move(*text);
    f->kf = std::move(kf);
    std::lock_guard<std::mutex> lk(c.mu);
    auto* slot = &c.slots[c.next];
    for (auto& s : c.slots)
        if (s.first == path) slot = &s;
    if (slot == &c.slots[c.next]) c.next = (c.next + 1) % c.slots.size();
    *slot = {path, f};
    return f;
}

// A file that cannot be loaded sends every getter to its default; that is said once per
// version of the file, not once per setting read, in whichever wording comes first.
void loadFailed(const std::string& path, const std::string& line) {
    reportOnceAs(path, config_readText(path).value_or(std::string()), "\x01the file does not load", line);
}

}  // namespace

void config_reportOnce(const std::string& path, const std::string& text, const std::string& line) {
    reportOnce(path, text, line);
}

void config_forgetWarnings() {
    std::lock_guard<std::mutex> lk(reported().mu);
    reported().byPath.clear();
}

namespace {

// A parse of its own, for a caller that changes it.
KeyFilePtr loadKeyFile(const std::string& path) {
    std::optional<std::string> text = config_readText(path);
    if (!text) return nullptr;
    return parseText(path, *text);
}

}  // namespace

std::string config_trimmed(const std::string& t) {
    size_t b = t.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    size_t e = t.find_last_not_of(" \t\r");
    return t.substr(b, e - b + 1);
}

namespace {
std::string trimmed(const std::string& t) { return config_trimmed(t); }

// Calls fn(line number, trimmed line) for each line of the text.
template <typename Fn>
void forEachLine(const std::string& text, Fn&& fn) {
    int no = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        fn(++no, trimmed(text.substr(pos, end - pos)));
        pos = end + 1;
    }
}

}  // namespace

int config_lineOfKey(const std::string& text, const char* section, const char* key) {
    int found = 0;
    std::string group;
    forEachLine(text, [&](int no, const std::string& line) {
        if (line.empty() || line[0] == '#') return;
        if (line[0] == '[') {
            size_t close = line.find(']');
            group = close == std::string::npos ? "" : line.substr(1, close - 1);
            return;
        }
        size_t eq = line.find('=');
        if (eq != std::string::npos && group == section && trimmed(line.substr(0, eq)) == key) found = no;
    });
    return found;
}

namespace {

// A value as written, with the whole file for the line number of a complaint; nullopt
// when the file, section or key is missing (a load failure is logged).
struct RawValue {
    std::string value;
    ParsedPtr file;
};
std::optional<RawValue> rawValue(const std::string& path, const char* section, const char* key) {
    ParsedPtr f = loadFile(path);
    if (!f) {
        loadFailed(path, "Error loading ini file.");
        return std::nullopt;
    }
    gchar* v;
    {
        std::lock_guard<std::mutex> lk(f->mu);
        v = g_key_file_get_value(f->kf.get(), section, key, nullptr);
    }
    if (!v) return std::nullopt;
    RawValue r{v, std::move(f)};
    g_free(v);
    return r;
}

void complain(const std::string& path, const RawValue& raw, const char* section, const char* key,
              const std::string& why, const std::string& used) {
    const std::string& text = raw.file->text;
    reportOnce(path, text,
               config_valueWarning(path, config_lineOfKey(text, section, key), section, key, raw.value, why, used));
}

std::string formatDouble(double v) {
    char buf[64];
    snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// Settings whose values must never reach the log.
bool isSecretKey(const char* key) {
    // Matched by exact key name without the section, so a key called "key" is kept out of the log
    // in whatever section it stands. A new password setting has to be added here.
    static const char* const secrets[] = {"key", "xorkey", "icecast_pwd", "icecast_custom_pwd",
                                          "liveatc_pwd"};
    for (const char* s : secrets)
        if (strcmp(key, s) == 0) return true;
    return false;
}

// The mutex guards only the stored replacements; an empty member means the real operation is used.
struct FileLayer {
    std::mutex mu;
    ConfigFileOps ops;
};

FileLayer& fileLayer() {
    static FileLayer l;
    return l;
}

// Replaces the whole file (the old text or the new one, also across a power cut). The
// live file is never written in place: when any step fails (no free inode, a full disk,
// a bind-mounted file that cannot be renamed over), the old file stays as it was, the
// failure is logged and 0 returned.
int writeWhole(const std::string& givenPath, const char* data, size_t len) {
    // Replace the file a symbolic link points to, not the link: the new file goes beside
    // the target, and the link keeps pointing at it.
    std::string path = config_realPath(givenPath);
    ConfigFileOps ops;
    {
        std::lock_guard<std::mutex> lk(fileLayer().mu);
        ops = fileLayer().ops;
    }
    // The new file takes the old one's owner and group (a setter run with sudo must not
    // hand the service's file to root) and never more than its owner's read and write:
    // the file holds the sharing key.
    auto keepOwner = [&](int fd) -> const char* {
        struct stat st;
        if (stat(path.c_str(), &st) != 0) return nullptr;
        struct stat mine;
        if (fstat(fd, &mine) == 0 && (mine.st_uid != st.st_uid || mine.st_gid != st.st_gid) &&
            fchown(fd, st.st_uid, st.st_gid) != 0)
            return "keeping the owner";
        if (fchmod(fd, st.st_mode & 0600) != 0) return "keeping the mode";
        return nullptr;
    };
    FileReplaceResult r = sys_replaceFile(path, data, len, ops, keepOwner);
    if (r.ok()) return 1;
    if (strcmp(r.failed, "create") == 0) {
        log_info("Can't open ini file for writting\n");
        log_info("Configuration file %s left unchanged: can't create a new file beside it (%s).\n", path.c_str(),
                 strerror(r.err));
    } else if (strcmp(r.failed, "folder sync") == 0) {
        log_info("Configuration file %s rewritten, but its folder could not be synced (%s).\n", path.c_str(),
                 strerror(r.err));
    } else {
        log_info("Configuration file %s left unchanged: %s of the new text failed (%s).\n", path.c_str(), r.failed,
                 strerror(r.err));
    }
    return 0;
}

// Common path of the setters: the callable receives the loaded key file and changes it in memory,
// and nothing touches an existing file until writeWhole. A file that cannot be parsed is left
// alone rather than replaced by one holding just the new key.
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
    // The text is allocated by GLib and must be released with g_free, after writeWhole has
    // finished with it.
    gchar* data = g_key_file_to_data(kf.get(), &len, &e.err);
    if (!data) {
        log_info("Error loading ini file for save.\n");
        return 0;
    }
    int rc = writeWhole(path, data, len);
    g_free(data);
    return rc;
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
    ParsedPtr f = loadFile(path);
    if (!f) {
        loadFailed(path, "Error loading ini file (" + path + ").");
        return def;
    }
    ErrorHolder e;
    gchar* v;
    {
        std::lock_guard<std::mutex> lk(f->mu);
        v = g_key_file_get_string(f->kf.get(), section, key, &e.err);
    }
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
    // def must not refer to the slot itself, as it would already be empty when it is read.
    slot.reset();
    slot = ini_getString(path, section, key, def);
}

int ini_getInt(const std::string& path, const char* section, const char* key, int def) {
    return ini_getIntInRange(path, section, key, def, INT_MIN, INT_MAX);
}

int ini_getIntInRange(const std::string& path, const char* section, const char* key, int def, int min, int max) {
    std::optional<RawValue> raw = rawValue(path, section, key);
    if (!raw) return def;
    int v = 0;
    if (std::optional<std::string> why = config_parseInt(raw->value, min, max, &v)) {
        complain(path, *raw, section, key, *why, std::to_string(def));
        return def;
    }
    return v;
}

int ini_getBool(const std::string& path, const char* section, const char* key, int def) {
    std::optional<RawValue> raw = rawValue(path, section, key);
    if (!raw) return def;
    int v = 0;
    if (std::optional<std::string> why = config_parseBool(raw->value, &v)) {
        complain(path, *raw, section, key, *why, def ? "true" : "false");
        return def;
    }
    return v;
}

namespace {
double getDoubleIn(const std::string& path, const char* section, const char* key, double def, double min,
                   double max) {
    std::optional<RawValue> raw = rawValue(path, section, key);
    if (!raw) return def;
    double v = 0;
    if (std::optional<std::string> why = config_parseDouble(raw->value, min, max, &v)) {
        complain(path, *raw, section, key, *why, formatDouble(def));
        return def;
    }
    return v;
}
}  // namespace

double ini_getDouble(const std::string& path, const char* section, const char* key, double def) {
    return getDoubleIn(path, section, key, def, -HUGE_VAL, HUGE_VAL);
}

double ini_getLatitude(const std::string& path, const char* key, double def) {
    return getDoubleIn(path, "client", key, def, kConfigLatitudeMin, kConfigLatitudeMax);
}

double ini_getLongitude(const std::string& path, const char* key, double def) {
    return getDoubleIn(path, "client", key, def, kConfigLongitudeMin, kConfigLongitudeMax);
}

std::optional<std::string> config_parseInt(const std::string& text, long long min, long long max, int* out) {
    std::string t = trimmed(text);
    size_t i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    if (i == t.size()) return std::string("is not a whole number");
    long long v = 0;
    bool tooBig = false;
    for (; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9') return std::string("is not a whole number");
        if (v < 100000000000LL)
            v = v * 10 + (t[i] - '0');
        else
            tooBig = true;
    }
    if (negative) v = -v;
    if (tooBig || v < min || v > max) return "is out of range (" + std::to_string(min) + " to " + std::to_string(max) + ")";
    if (out) *out = static_cast<int>(v);
    return std::nullopt;
}

std::optional<std::string> config_parseBool(const std::string& text, int* out) {
    std::string t = trimmed(text);
    if (t == "true" || t == "1" || t == "false" || t == "0") {
        if (out) *out = t == "true" || t == "1";
        return std::nullopt;
    }
    return std::string("is not a boolean (true, false, 1 or 0)");
}

std::optional<std::string> config_parseDouble(const std::string& text, double min, double max, double* out) {
    std::string t = trimmed(text);
    // The C locale's form whatever the process locale ("52,52" is not 52), decimal only.
    char* end = nullptr;
    double v = t.empty() || t.find_first_of("xXpP") != std::string::npos ? 0 : g_ascii_strtod(t.c_str(), &end);
    if (!end || end != t.c_str() + t.size()) return std::string("is not a number");
    if (!std::isfinite(v)) return std::string("is not a finite number");
    if (v < min || v > max) return "is out of range (" + formatDouble(min) + " to " + formatDouble(max) + ")";
    if (out) *out = v;
    return std::nullopt;
}

namespace {
std::string refusedValue(const std::string& path, int line, const char* section, const char* key,
                         const std::string& value, const std::string& why) {
    std::string where = line > 0 ? path + ":" + std::to_string(line) : path;
    return where + ": [" + section + "] " + key + " = '" + value + "' " + why;
}
}  // namespace

std::string config_valueWarning(const std::string& path, int line, const char* section, const char* key,
                                const std::string& value, const std::string& why, const std::string& used) {
    return refusedValue(path, line, section, key, value, why) + "; using " + (used.empty() ? "''" : used);
}

std::string config_valueRefusal(const std::string& path, int line, const char* section, const char* key,
                                const std::string& value, const std::string& why) {
    return refusedValue(path, line, section, key, value, why) + kConfigStopsStart;
}

std::vector<std::string> config_checkLines(const std::string& path, const std::string& text) {
    std::vector<std::string> out;
    bool inGroup = false;
    const char* const unreadable = "; the file cannot be read until it is fixed";
    forEachLine(text, [&](int no, const std::string& line) {
        if (line.empty() || line[0] == '#') return;
        std::string where = path + ":" + std::to_string(no) + ": '" + line + "' ";
        if (line[0] == '[') {
            size_t close = line.find(']');
            if (close == std::string::npos || close == 1 || !trimmed(line.substr(close + 1)).empty())
                out.push_back(where + "is not a [section] line" + unreadable);
            else
                inGroup = true;
        } else if (line.find('=') == std::string::npos || line[0] == '=') {
            out.push_back(where + "is not a key=value line, a [section] or a # comment" + unreadable);
        } else if (!inGroup) {
            out.push_back(where + "comes before any [section]" + unreadable);
        }
    });
    return out;
}

// Accepts digits only, so "+80" and "80.5" are refused, while "0080" gives 80. *port is written
// only on success.
bool config_isValidPort(const std::string& text, int* port) {
    size_t b = text.find_first_not_of(" \t");
    size_t e = text.find_last_not_of(" \t");
    if (b == std::string::npos) return false;
    long v = 0;
    for (size_t i = b; i <= e; ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
        // Checking after each digit stops long input before it can overflow: "70000" reaches 7000,
        // then 70000, and is refused.
        if (v > 65535) return false;
    }
    if (v < 1) return false;
    if (port) *port = static_cast<int>(v);
    return true;
}

int ini_getPort(const std::string& path, const char* section, const char* key, int def) {
    std::optional<RawValue> raw = rawValue(path, section, key);
    if (!raw) return def;
    int port = 0;
    if (config_isValidPort(raw->value, &port)) return port;
    complain(path, *raw, section, key, kConfigNotAPort, std::to_string(def));
    return def;
}

bool config_isValidPortList(const std::string& text) {
    size_t b = text.find_first_not_of(" \t");
    if (b == std::string::npos) return true;
    size_t e = text.find_last_not_of(" \t");
    std::string list = text.substr(b, e - b + 1);
    if (list == "0") return true;
    size_t pos = 0;
    // pos steps past each separator and ends at size + 1. For "30001, 30002" the entries are
    // "30001", an empty one between comma and space, and "30002"; then pos is 13, past the size of
    // 12. A "0" among other ports is refused, since it is accepted only alone.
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
    std::optional<RawValue> raw = rawValue(path, section, key);
    if (!raw) return def;
    if (config_isValidPortList(raw->value)) return raw->value;
    complain(path, *raw, section, key, kConfigNotAPortList, def);
    return def;
}

int ini_hasGroup(const std::string& path, const char* section) {
    ParsedPtr f = loadFile(path);
    if (!f) {
        loadFailed(path, "Error loading ini file (" + path + ").");
        return 0;
    }
    std::lock_guard<std::mutex> lk(f->mu);
    return g_key_file_has_group(f->kf.get(), section) ? 1 : 0;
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

std::string config_plainValueFault(const std::string& value) {
    if (value.find('\0') != std::string::npos) return "it holds a control character or a line break";
    if (!g_utf8_validate(value.data(), (gssize)value.size(), nullptr)) return "it is not UTF-8 text";
    bool first = true;
    gunichar last = 0;
    for (const char* p = value.data(); p < value.data() + value.size(); p = g_utf8_next_char(p)) {
        gunichar c = g_utf8_get_char(p);
        GUnicodeType t = g_unichar_type(c);
        if (g_unichar_iscntrl(c) || t == G_UNICODE_LINE_SEPARATOR || t == G_UNICODE_PARAGRAPH_SEPARATOR)
            return "it holds a control character or a line break";
        if (c == '\\') return "it holds a backslash";
        if (first && g_unichar_isspace(c)) return "it starts with a blank";
        first = false;
        last = c;
    }
    if (last && g_unichar_isspace(last)) return "it ends with a blank";
    return "";
}

bool config_isPlainValue(const std::string& value) { return config_plainValueFault(value).empty(); }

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
    // Replaces the whole set at once, so passing an empty ConfigFileOps brings back the real
    // operations.
    fileLayer().ops = std::move(ops);
}

std::string config_realPath(const std::string& path) {
    std::string out = path;
    if (char* real = realpath(path.c_str(), nullptr)) {
        out = real;
        free(real);
    }
    return out;
}

std::optional<std::string> config_readText(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            close(fd);
            errno = err;
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return text;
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
    // No service: a lookup that names one needs /etc/services, which a minimal system lacks.
    int rc = tcp_lookup(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
        // The resolver's text alone does not say which setting failed.
        log_console(LogPriority::Err, "getaddrinfo: %s (looking up '%s')\n", gai_strerror(rc), log_escape(host).c_str());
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
    // A buffer too small for the text and its terminator is refused and left untouched, never
    // filled with a cut-off address.
    if (!out || outSize < text.size() + 1) return 1;
    memcpy(out, text.c_str(), text.size() + 1);
    return 0;
}

// Order is priority. Existence is all that is tested, so a folder or a file without execute
// permission also matches.
std::optional<std::string> config_firstExisting(std::initializer_list<const char*> candidates) {
    for (const char* c : candidates)
        if (sys_fileExists(c)) return std::string(c);
    return std::nullopt;
}
