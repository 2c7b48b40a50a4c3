// `skyvane --status`: walks the data path of the running daemon from its own files
// (configuration, pid file, state files) and says, step by step, where it breaks.
// Never talks to the aggregator.
#include <jansson.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cmath>
#include <vector>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "config/config.h"
#include "config/config_text.h"
#include "main/health.h"
#include "modes/position.h"
#include "skyvane_build.h"
#include "util/station_hints.h"
#include "util/file_replace.h"

namespace {

// A connected source that sent nothing for this long is silent; a real one at the
// quietest site sends Mode S replies every few seconds.
constexpr double kQuietS = 10;

// Ties one jansson reference to a JsonPtr, so an early return in the evaluation still releases the
// parsed document. Values obtained with json_object_get are borrowed: they stay valid just as long
// as the JsonPtr they came from, which is why raw pointers are passed around but not stored.
struct JsonDel {
    void operator()(json_t* j) const { json_decref(j); }
};
using JsonPtr = std::unique_ptr<json_t, JsonDel>;

// Empty, malformed and non-object text all give null, and num, str, has and the counting helpers
// accept null. An absent state file therefore needs no special case further on: each figure falls
// back to its default.
JsonPtr parseJson(const std::string& text) {
    if (text.empty()) return nullptr;
    json_error_t err;
    json_t* j = json_loadb(text.data(), text.size(), 0, &err);
    // With flags 0 jansson also accepts an array at the top level, so "[1]" parses and reaches
    // this test. The reference is not owned by a JsonPtr yet and has to be dropped by hand.
    if (j && !json_is_object(j)) {
        json_decref(j);
        return nullptr;
    }
    return JsonPtr(j);
}

// A member that is missing or has another type gives def, so the caller's default decides what
// "not reported" looks like: source_connected uses -1 to keep unknown apart from 0, while message
// counts use 0. A JSON true or a quoted "1" is not a number and gives def too.
double num(const json_t* obj, const char* key, double def) {
    const json_t* v = obj ? json_object_get(obj, key) : nullptr;
    return v && json_is_number(v) ? json_number_value(v) : def;
}

std::string str(const json_t* obj, const char* key) {
    const json_t* v = obj ? json_object_get(obj, key) : nullptr;
    return v && json_is_string(v) ? json_string_value(v) : "";
}

// Tests presence, whatever the type or value. The companions step relies on this to tell a flag
// that is 0 from a flag the status file does not carry.
bool has(const json_t* obj, const char* key) { return obj && json_object_get(obj, key); }

std::string jsonText(const std::string& s) {
    std::string o = "\"";
    // The byte must be unsigned: where char is signed, a UTF-8 byte such as 0xC3 would be
    // negative, pass the "< 0x20" test and be written as a bogus escape. As it is, bytes from 0x80
    // up are copied unchanged.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            o += '\\';
            o += char(c);
        } else if (c < 0x20) {
            char b[8];
            snprintf(b, sizeof b, "\\u%04x", c);
            o += b;
        } else {
            o += char(c);
        }
    }
    return o + "\"";
}

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
// Formats into a fixed buffer, so a result holds at most 1023 characters. The format attribute on
// the declaration makes the compiler check the arguments against the format string.
std::string fmt(const char* f, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// Picks the unit by size and drops the remainder instead of rounding: 119 gives "119 s", 120 "2
// min", 7199 "119 min", 7200 "2h 00m" and 200000 "2 days 7h" (200000 - 2 * 86400 = 27200 s, which
// is 7 full hours).
std::string duration(double s) {
    // The ages passed in are differences between the wall clock and times written by the daemon,
    // so a clock that was set back can make them negative. They then read "0 s".
    if (s < 0) s = 0;
    long t = long(s);
    if (t < 120) return fmt("%ld s", t);
    if (t < 7200) return fmt("%ld min", t / 60);
    if (t < 172800) return fmt("%ldh %02ldm", t / 3600, (t % 3600) / 60);
    return fmt("%ld days %ldh", t / 86400, (t % 86400) / 3600);
}

// Builds one finished step. The hint is discarded for an Ok step, so callers may pass one without
// checking the level, and both report formats can take an empty hint to mean there is nothing to
// do.
StatusStep step(const char* name, StepLevel level, std::string summary, std::string hint, std::string figures) {
    StatusStep s;
    s.name = name;
    s.level = level;
    s.summary = std::move(summary);
    s.hint = level == StepLevel::Ok ? std::string() : std::move(hint);
    s.figuresJson = std::move(figures);
    return s;
}

struct AircraftCount {
    int count = 0, withPosition = 0;
};

// An aircraft counts as positioned when it has both lat and lon. A null document or one without an
// "aircraft" array gives 0 and 0, the same as an empty sky.
AircraftCount countAircraft(const json_t* list) {
    AircraftCount a;
    const json_t* arr = list ? json_object_get(list, "aircraft") : nullptr;
    if (!arr || !json_is_array(arr)) return a;
    size_t i;
    json_t* ac;
    json_array_foreach(arr, i, ac) {
        ++a.count;
        if (has(ac, "lat") && has(ac, "lon")) ++a.withPosition;
    }
    return a;
}

// Farthest position in the snapshots, in metres from the station (0 when none).
double farthest(const std::vector<JsonPtr>& snapshots, double lat, double lon) {
    // Snapshots that did not parse are null in the list and are passed over. Because just the
    // maximum is kept, neither the order of the snapshots nor the same aircraft appearing in
    // several of them matters.
    double best = 0;
    for (const JsonPtr& snap : snapshots) {
        const json_t* arr = snap ? json_object_get(snap.get(), "aircraft") : nullptr;
        if (!arr || !json_is_array(arr)) continue;
        size_t i;
        json_t* ac;
        json_array_foreach(arr, i, ac) {
            if (!has(ac, "lat") || !has(ac, "lon")) continue;
            double d = greatCircleMeters(lat, lon, num(ac, "lat", 0), num(ac, "lon", 0));
            // A distance that is not finite is ignored, so one odd position cannot take over the
            // maximum or end up as "inf" in the JSON figures.
            if (std::isfinite(d) && d > best) best = d;
        }
    }
    return best;
}

// The link's reason as the daemon wrote it (it alone knows a TLS refusal), else read
// from the figures.
LinkReason linkReasonOf(const json_t* st, int keyOk, int up, int last) {
    // The reason worked out from the figures wins unless it is Unreachable, the one case where the
    // daemon's own link_reason can say more, for example that the certificate was refused. A name
    // that station_linkReasonFromName does not know leaves known false, and the figures decide
    // again.
    LinkReason reason = station_linkReason(keyOk, up, last, int(num(st, "link_no_answer", 0)));
    bool known = false;
    LinkReason written = station_linkReasonFromName(str(st, "link_reason"), &known);
    return known && reason == LinkReason::Unreachable ? written : reason;
}

// Null means the reason is not one of the TLS cases. The feed link step depends on that: it asks
// here last, and falls back to a plain "not connected" when it gets null.
const char* tlsRefusalWords(LinkReason r) {
    switch (r) {
        case LinkReason::TlsName: return "TLS refused, the certificate is not for that name (tls_name)";
        case LinkReason::TlsCa: return "TLS refused, the certificate's CA is not trusted here (tls_ca)";
        case LinkReason::TlsPin: return "TLS refused, the server's public key does not match tls_pin (tls_pin)";
        case LinkReason::NotTls: return "the server does not speak TLS (not_tls)";
        case LinkReason::TlsTimeout: return "no TLS handshake within the time-out (tls_timeout)";
        case LinkReason::TlsRefused: return "the server refused the TLS session (tls_refused)";
        default: return nullptr;
    }
}

}  // namespace

// State files that someone else put where the daemon writes: the daemon leaves them
// alone, so what they say is not the station's.
void notePlantedStateFiles(StatusStep& s, const StationFiles& f) {
    // Changes a step that is already built, so it has to run after the daemon step is pushed. It
    // raises the level to Fail whatever it was and replaces the earlier hint, since "no status
    // file" would mislead when the file was there but its text was dropped.
    if (f.plantedStateFiles.empty()) return;
    std::string names, json;
    for (const std::string& p : f.plantedStateFiles) {
        if (!names.empty()) names.append(", ");
        names.append(p);
        if (!json.empty()) json.append(",");
        json.append(jsonText(p));
    }
    s.level = StepLevel::Fail;
    s.summary += ", state files not its own: " + names;
    s.hint = "remove them (the daemon writes nothing over a link or another user's file) and keep json_dir "
             "([client]) in a folder of its own";
    // Slips the list in before the closing brace: {"running":true} becomes
    // {"running":true,"planted_state_files":[...]}. The inserted text starts with a comma, so the
    // object must already have at least one member, as the daemon step's figures do.
    if (!s.figuresJson.empty() && s.figuresJson.back() == '}')
        s.figuresJson.insert(s.figuresJson.size() - 1, ",\"planted_state_files\":[" + json + "]");
}

// Works from the gathered files and the given time alone, without touching the disk or the clock,
// so the same input gives the same report. Steps are added in the order data flows. A daemon that
// is not running ends the report after the daemon step; one without a usable status file gets
// placeholders for the rest.
StationReport station_evaluate(const StationFiles& f, int64_t nowWallS) {
    StationReport r;
    r.configPath = f.configPath;

    // 1. Configuration, as the daemon reads it, with the daemon's defaults.
    ConfigText conf;
    bool configOk = false;
    if (!f.configError.empty()) {
        r.steps.push_back(step("configuration", StepLevel::Fail, "cannot read " + f.configPath + ": " + f.configError,
                               "check the path (--config) and that you may read it: it is readable by the service "
                               "user only, so run this as that user or with sudo",
                               "{\"path\":" + jsonText(f.configPath) + ",\"readable\":false}"));
    } else {
        // Until this assignment conf is a default-constructed ConfigText. It stays that way when
        // the file cannot be read, and the pid file and state folder paths are still asked of it
        // further down.
        conf = ConfigText(f.configText);
        if (!conf.parses()) {
            r.steps.push_back(step("configuration", StepLevel::Fail, f.configPath + " does not parse: " + conf.error(),
                                   "fix the line named above (sections in [brackets], key=value lines)",
                                   "{\"path\":" + jsonText(f.configPath) + ",\"readable\":true,\"parses\":false}"));
        } else {
            configOk = true;
        }
    }
    double lat = conf.latitude(), lon = conf.longitude();
    // What the daemon refuses or lacks, in its own words.
    std::vector<std::string> warnings;
    // An unreadable file is not checked: its text is empty, and the warnings and gaps found in it
    // would describe a file nobody has seen.
    if (f.configError.empty()) warnings = config_checkText(f.configPath, f.configText);
    ConfigGaps gaps = f.configError.empty() ? config_gapsInText(f.configText) : ConfigGaps{};
    std::vector<std::string> advice = config_gapAdvice(gaps, f.configPath);
    auto joined = [](const std::vector<std::string>& lines) {
        std::string out;
        for (const std::string& l : lines) out += (out.empty() ? "" : "; ") + l;
        return out;
    };
    // Attaches what the check found to the failure pushed just above. A file that parses gets its
    // notes with its own step further down instead.
    if (!configOk && !r.steps.empty()) r.steps.back().notes = warnings;
    if (configOk && !f.serviceUser.empty() && !f.serviceUserMayRead) {
        // Readable here (this is root) but not by the daemon, which then stops at start.
        const std::string& real = f.configRealPath.empty() ? f.configPath : f.configRealPath;
        r.steps.push_back(step("configuration", StepLevel::Fail,
                               f.configPath + " cannot be read by the service user " + f.serviceUser + " (" +
                                   f.configOwnerMode + "): the daemon stops at start",
                               "give it back to the service: sudo chown " + f.serviceUser + ":" + f.serviceUser + " " +
                                   real + " && sudo chmod 0600 " + real + "; then: sudo systemctl restart skyvane",
                               "{\"path\":" + jsonText(f.configPath) +
                                   ",\"readable\":true,\"service_user_may_read\":false}"));
        // Keeps the block below from adding a second configuration step for the same file.
        configOk = false;
    }
    if (configOk) {
        std::string key = conf.text("client", "key", "");
        std::optional<std::string> sn = conf.text("client", "sn");
        // Latitude 0 with longitude 0 stands for "not set", the same rule
        // app_validateStationPosition applies when the daemon starts. A station on the equator or
        // on the zero meridian still counts as set, because one of the two values differs from 0.
        bool positionSet = lat != 0 || lon != 0;
        StepLevel level = StepLevel::Ok;
        std::string hint;
        // The daemon's own rule: 32 characters or more, one plain value.
        const bool keyRefused = !key.empty() && (key.size() < 32 || !config_isPlainValue(key));
        std::string keyText = key.empty() ? "no sharing key yet" : keyRefused ? "key malformed" : "key present";
        // The first matching branch sets both level and hint, so the order is a ranking: what
        // keeps the daemon waiting comes first, then a refused key, a missing position, the
        // warnings, and last a key that is merely absent.
        if (gaps.holdsStart()) {
            level = StepLevel::Fail;
            hint = joined(advice) + "; then: sudo systemctl reload skyvane";
        } else if (keyRefused) {
            level = StepLevel::Fail;
            hint = (key.size() < 32 ? fmt("the sharing key has %zu characters, 32 expected", key.size())
                                    : "the sharing key is refused: " + config_plainValueFault(key)) +
                   ": store the key of your station with sudo skyvane --setkey KEY";
        } else if (!positionSet) {
            level = StepLevel::Warn;
            hint = joined(advice);
        } else if (std::any_of(warnings.begin(), warnings.end(), [](const std::string& w) {
                       return w.size() >= strlen(kConfigStopsStart) &&
                              w.compare(w.size() - strlen(kConfigStopsStart), std::string::npos, kConfigStopsStart) == 0;
                   })) {
            // The test above looks at how each warning ends: kConfigStopsStart as the last words
            // marks a setting the daemon will not start with. Changing that ending in one place
            // without the other would turn this failure into a plain warning.
            level = StepLevel::Fail;
            hint = "fix the lines below, then: sudo systemctl restart skyvane";
        } else if (!warnings.empty()) {
            level = StepLevel::Warn;
            hint = "fix the lines below: the daemon uses the value named instead";
        } else if (key.empty()) {
            level = StepLevel::Warn;
            hint = "the daemon asks the aggregator for a new key at its first connection; to keep an existing "
                   "station, store its key with skyvane --setkey KEY";
        }
        std::string summary = positionSet ? fmt("position %.4f %.4f", lat, lon) : std::string("position not set");
        summary += ", " + keyText + ", serial " + (sn && !sn->empty() ? *sn : std::string("not assigned yet"));
        // Put in front of the text built so far, so the gap that blocks the station is read first.
        // With both gaps the source comes before the decoder program, as it is added last.
        if (gaps.decoder_program) summary = "no decoder program, " + summary;
        if (gaps.source) summary = "no source (" + gaps.source_missing + "), " + summary;
        if (!warnings.empty()) summary += fmt(", %zu problem(s) in the file", warnings.size());
        if (level == StepLevel::Ok && !warnings.empty()) level = StepLevel::Warn;
        std::string warningsJson = "[";
        // The string starts as "[", so a size above 1 means an item is already in it and a comma
        // is due. The same trick is used for the figures of the companions and local outputs
        // steps.
        for (const std::string& w : warnings) warningsJson += (warningsJson.size() > 1 ? "," : "") + jsonText(w);
        warningsJson += "]";
        r.steps.push_back(step("configuration", level, summary, hint,
                               fmt("{\"path\":%s,\"readable\":true,\"parses\":true,\"position_set\":%s,\"lat\":%.6f,"
                                   "\"lon\":%.6f,\"key_present\":%s,\"key_valid\":%s,\"serial\":%s,"
                                   "\"decoder_program_set\":%s,\"source_set\":%s,\"warnings\":%s}",
                                   jsonText(f.configPath).c_str(), positionSet ? "true" : "false", lat, lon,
                                   key.empty() ? "false" : "true", key.size() == 32 ? "true" : "false",
                                   sn && !sn->empty() ? jsonText(*sn).c_str() : "null",
                                   gaps.decoder_program ? "false" : "true", gaps.source ? "false" : "true",
                                   warningsJson.c_str())));
        r.steps.back().notes = warnings;
    }

    // 2. Daemon.
    JsonPtr status = parseJson(f.statusJson);
    // Both are needed: a pid file left by a process that ended does not count as running, and
    // without a pid file there is no process to test.
    r.daemonRunning = f.pidFileFound && f.processAlive;
    std::string pidPath = conf.pidFile();
    std::string jsonDir = conf.jsonDir();
    // Has to be tested before the general "not running" case, which would advise a plain start.
    // systemd refuses that until reset-failed has cleared the unit's state.
    if (!r.daemonRunning && f.unitResult == "start-limit-hit") {
        // systemd gave up starting it: no start is tried until the failed state is reset.
        r.steps.push_back(step("daemon", StepLevel::Fail,
                               "not running: systemd stopped starting it (start-limit-hit, too many starts in a "
                               "short time)",
                               "clear it and start again: sudo systemctl reset-failed skyvane && sudo systemctl start "
                               "skyvane; if it keeps stopping, see why: journalctl -u skyvane",
                               fmt("{\"running\":false,\"pid_file\":%s,\"pid\":%ld,\"unit_result\":\"start-limit-hit\"}",
                                   jsonText(pidPath).c_str(), f.pidFileFound ? f.pid : 0L)));
        // 3 is set directly, not derived from the step levels, so scripts can tell a stopped
        // daemon from a failing step, which gives 2. Nothing after this step is reported: state
        // files left over from an earlier run say nothing about now.
        r.exitCode = 3;
        return r;
    }
    if (!r.daemonRunning) {
        std::string why = f.pidFileFound ? fmt("not running (pid file %s names %ld, which is gone)", pidPath.c_str(), f.pid)
                                         : "not running (no pid file " + pidPath + ")";
        r.steps.push_back(step("daemon", StepLevel::Fail, why,
                               gaps.holdsStart()
                                   ? "set what the configuration step names, then start it: sudo systemctl start "
                                     "skyvane"
                                   : "start it (sudo systemctl start skyvane) and see why it stopped: journalctl -u "
                                     "skyvane",
                               fmt("{\"running\":false,\"pid_file\":%s,\"pid\":%ld}", jsonText(pidPath).c_str(),
                                   f.pidFileFound ? f.pid : 0L)));
        r.exitCode = 3;
        return r;
    }
    {
        double start = num(status.get(), "start_time", 0);
        std::string version = str(status.get(), "version");
        std::string packageVersion = str(status.get(), "package_version");
        StepLevel level = StepLevel::Ok;
        std::string hint;
        std::string summary = fmt("running, pid %ld", f.pid);
        // The branches go from the most specific explanation to the least. A daemon waiting for
        // its configuration has a good reason for having no status file, so that is tested before
        // the missing file is blamed on permissions, on a changed configuration or on the folder.
        if (gaps.holdsStart()) {
            level = StepLevel::Warn;
            summary += ", waiting for its configuration";
            hint = "set what the configuration step names, then: sudo systemctl reload skyvane";
        } else if (!status && f.stateDenied) {
            level = StepLevel::Warn;
            summary += ", its state files in " + jsonDir + " cannot be read by this user";
            hint = "the state folder is the service user's: run it with sudo (sudo skyvane --status)";
        } else if (!status && f.configNewerThanStart) {
            // A daemon that waited for its configuration writes no state files until it
            // is told the file changed.
            level = StepLevel::Warn;
            summary += ", no status file yet; the configuration changed after it started";
            hint = "if the daemon is waiting for its configuration, tell it the file changed: sudo systemctl reload "
                   "skyvane";
        } else if (!status) {
            level = StepLevel::Warn;
            summary += ", no status file in " + jsonDir;
            hint = "the daemon writes its state files into json_dir ([client]); set it to a folder it may write";
        } else {
            // start is 0 when the status file has no start_time. The uptime is then left out of
            // the summary and given as -1 in the figures, instead of being counted from 1970.
            if (start > 0) summary += ", up " + duration(double(nowWallS) - start);
            if (!version.empty()) summary += ", version " + version;
            if (!packageVersion.empty()) summary += " (package " + packageVersion + ")";
            // The file is rewritten about every second, so more than 10 s means several writes in
            // a row were missed, not one late one. The figures are still reported, with their age
            // beside them.
            if (f.statusAgeS > 10) {
                level = StepLevel::Warn;
                summary += ", state files " + duration(f.statusAgeS) + " old";
                hint = "the daemon no longer refreshes its state files (every second): it may be stuck; see its log";
            }
        }
        r.steps.push_back(step("daemon", level, summary, hint,
                               fmt("{\"running\":true,\"pid\":%ld,\"uptime_s\":%.0f,\"version\":%s,"
                                   "\"package_version\":%s,\"state_age_s\":%.1f}",
                                   f.pid, start > 0 ? double(nowWallS) - start : -1.0, jsonText(version).c_str(),
                                   packageVersion.empty() ? "null" : jsonText(packageVersion).c_str(), f.statusAgeS)));
        notePlantedStateFiles(r.steps.back(), f);
    }
    if (!status || gaps.holdsStart()) {
        // Placeholders keep the list of steps the same length for a reader of the JSON, with "{}"
        // as figures so that the document stays valid.
        for (const char* name : {"source", "decoding", "feed link", "companions", "local outputs"})
            r.steps.push_back(gaps.holdsStart()
                                  ? step(name, StepLevel::Warn, "not started: the daemon waits for its configuration",
                                         "see the configuration step", "{}")
                                  : step(name, StepLevel::Warn, "unknown: no status file",
                                         "see the daemon step: the state files are missing", "{}"));
        for (const StatusStep& s : r.steps) r.exitCode = std::max(r.exitCode, int(s.level));
        // Every placeholder is a warning, so the result is at least 1. It is 2 when the
        // configuration or the daemon step failed, for example because of a state file owned by
        // someone else.
        r.exitCode = std::max(r.exitCode, 1);
        return r;
    }

    // 3. Source.
    const json_t* st = status.get();
    // The mode comes from the running daemon, while host, port, protocol and device come from the
    // configuration file. After an edit without a restart the two can describe different setups.
    std::string mode = str(st, "source_mode");
    std::string descr;
    std::string host = conf.text("network", "external_host", "127.0.0.1");
    int port = conf.externalPort();
    std::string proto = conf.text("network", "mode", "beast");
    std::string serialDev = conf.text("serial", "serial_device", "");
    std::string failHint;
    if (mode == "serial") {
        descr = "serial dongle " + serialDev;
        failHint = station_sourceHint(mode, host, port, proto, serialDev);
    } else if (mode == "network") {
        descr = fmt("external %s host %s:%d", proto.c_str(), host.c_str(), port);
        failHint = station_sourceHint(mode, host, port, proto, serialDev);
    } else {
        // Any mode other than "serial" or "network" ends here, including an empty one when the
        // status file does not name it.
        descr = "local decoder";
        failHint = station_sourceHint(mode, host, port, proto, serialDev);
    }
    // Three states: 1 connected, 0 not connected, -1 unknown. Unknown is no failure: the summary
    // then says nothing about the connection, the JSON has null, and the message count alone
    // decides the level.
    int connected = int(num(st, "source_connected", -1));
    double window = num(st, "window_s", 0);
    double received = num(st, "received_1min", 0);
    StepLevel sourceLevel = StepLevel::Ok;
    std::string sourceSummary = descr, sourceHint;
    if (connected == 0) {
        sourceLevel = StepLevel::Fail;
        sourceSummary += ": not connected";
        sourceHint = failHint;
    } else {
        sourceSummary += connected == 1 ? ": connected" : "";
        sourceSummary += fmt(", %.0f messages in the last %.0f s", received, window);
        // A daemon that has just started covers a short window, and no messages in 3 s proves
        // nothing. Silence becomes a warning once the window reaches kQuietS; the decoding step
        // uses the same guard for its own warnings.
        if (received == 0 && window >= kQuietS) {
            sourceLevel = StepLevel::Warn;
            sourceHint = kHintSourceSilent;
        }
    }
    r.steps.push_back(step("source", sourceLevel, sourceSummary, sourceHint,
                           fmt("{\"mode\":%s,\"connected\":%s,\"messages\":%.0f,\"window_s\":%.1f}",
                               jsonText(mode).c_str(), connected < 0 ? "null" : connected ? "true" : "false", received,
                               window)));

    // 4. Decoding.
    {
        JsonPtr aircraft = parseJson(f.aircraftJson);
        AircraftCount now = countAircraft(aircraft.get());
        std::vector<JsonPtr> snaps;
        for (const std::string& h : f.historyJson) snaps.push_back(parseJson(h));
        // The current snapshot is added to the history so that the farthest distance also covers
        // aircraft seen since the last history file was written, and is available before any
        // exists.
        snaps.push_back(parseJson(f.aircraftJson));
        JsonPtr receiver = parseJson(f.receiverJson);
        // The range is the running daemon's: its position (in the status file) may not be
        // the file's until a restart.
        double slat = num(st, "lat", 0), slon = num(st, "lon", 0);
        // The station's position is looked for in the status file, then in the configuration, then
        // in the receiver file, with 0/0 meaning "not here" each time.
        if (slat == 0 && slon == 0) {
            slat = lat;
            slon = lon;
        }
        if (slat == 0 && slon == 0 && receiver) {
            slat = num(receiver.get(), "lat", 0);
            slon = num(receiver.get(), "lon", 0);
        }
        // -1 marks a range that cannot be computed because no position is known. It is left out of
        // the summary and becomes null in the figures, which keeps it apart from 0.0 km, a known
        // position with no aircraft placed.
        double farKm = (slat != 0 || slon != 0) ? farthest(snaps, slat, slon) / 1000.0 : -1;
        double accepted = num(st, "accepted_1min", 0), rejected = num(st, "rejected_1min", 0);
        StepLevel level = StepLevel::Ok;
        std::string hint;
        std::string summary = fmt("%.0f accepted, %.0f rejected in the last %.0f s; %d aircraft, %d with positions",
                                  accepted, rejected, window, now.count, now.withPosition);
        summary += farKm >= 0 ? fmt("; farthest in the last hour %.1f km", farKm) : std::string();
        // Tested first so that a dead source is not reported as a decoding fault as well. Both
        // steps fail, but the hint sends the reader back to the source.
        if (sourceLevel == StepLevel::Fail) {
            level = StepLevel::Fail;
            summary = "no input: " + summary;
            hint = "nothing to decode while the source step fails: fix the source first";
        } else if (received > 0 && accepted == 0) {
            // Needs no minimum window, unlike the branches below: messages did arrive and not one
            // was accepted. With 500 received and 0 accepted the step fails; with 500 received and
            // 1 accepted it goes on to the aircraft checks.
            level = StepLevel::Fail;
            hint = "every message is rejected: check that [network] mode (beast or raw) matches what the source "
                   "sends, and the radio's signal";
        } else if (received == 0 && window >= kQuietS) {
            level = StepLevel::Warn;
            hint = "no messages to decode: see the source step";
        } else if (accepted > 0 && now.count == 0 && window >= kQuietS) {
            level = StepLevel::Warn;
            hint = "messages arrive but no aircraft is tracked: an aircraft shows once its messages agree; check "
                   "the radio's signal and the decoder's gain";
        } else if (now.count > 0 && now.withPosition == 0 && window >= kQuietS) {
            level = StepLevel::Warn;
            hint = kHintNoAircraftPosition;
        }
        r.steps.push_back(step("decoding", level, summary, hint,
                               fmt("{\"accepted\":%.0f,\"rejected\":%.0f,\"window_s\":%.1f,\"aircraft\":%d,"
                                   "\"with_position\":%d,\"farthest_km_1h\":%s}",
                                   accepted, rejected, window, now.count, now.withPosition,
                                   farKm >= 0 ? fmt("%.1f", farKm).c_str() : "null")));
    }

    // 5. Feed link.
    {
        // In the status file "connected" tells whether the server accepted the key, and "link_up"
        // whether the TCP connection stands. An open connection with the key still pending is thus
        // link_up 1 and connected 0, which the figures show as two separate members.
        int keyOk = int(num(st, "connected", 0));
        int up = int(num(st, "link_up", 0));
        int last = int(num(st, "last_reply", -1));
        double lastUpload = num(st, "last_upload", 0);
        double packets = num(st, "packets_1min", 0), bytes = num(st, "bytes_1min", 0);
        std::string server = conf.text("server", "a_host", "the feed server") + ":" +
                             fmt("%d", conf.feedPort());
        StepLevel level = StepLevel::Ok;
        std::string hint, summary;
        if (keyOk == 1) {
            summary = "connected, key accepted";
            summary += lastUpload > 0 ? ", last upload " + duration(double(nowWallS) - lastUpload) + " ago"
                                      : std::string(", nothing uploaded yet");
            summary += fmt(", %.0f packets and %.0f bytes in the last %.0f s", packets, bytes, window);
            JsonPtr aircraft = parseJson(f.aircraftJson);
            // Uploads are expected just while something is tracked, so an empty sky raises no
            // warning however old the last upload is. With aircraft present, a last upload 40 s
            // ago warns and one 20 s ago does not.
            if (countAircraft(aircraft.get()).count > 0 &&
                (lastUpload == 0 || double(nowWallS) - lastUpload > 30)) {
                level = StepLevel::Warn;
                hint = "aircraft are tracked but nothing was uploaded for a while: see the log";
            }
            // Comes after the upload check so that its hint replaces the more general one. A
            // server that stops reading can leave last_upload looking fresh, because a send
            // succeeds as soon as the socket buffer takes the data.
            if (num(st, "link_not_taking_data", 0) == 1) {
                // Sends still succeed into the socket: only the acknowledgements show it.
                level = StepLevel::Warn;
                double lastAck = num(st, "link_last_ack", 0);
                hint = "the feed server is not taking data: " + fmt("%.0f", num(st, "link_unacked_bytes", 0)) +
                       " bytes unacknowledged" +
                       (lastAck > 0 ? ", last acknowledgement " + duration(double(nowWallS) - lastAck) + " ago"
                                    : std::string()) +
                       "; the server is frozen or overloaded, or the path drops its answers";
            }
        } else {
            LinkReason reason = linkReasonOf(st, keyOk, up, last);
            hint = station_linkHint(reason, f.configPath);
            // Authenticating is a passing state between connecting and the server's answer, hence
            // a warning. Every other reason means that no data is reaching the server.
            level = reason == LinkReason::Authenticating ? StepLevel::Warn : StepLevel::Fail;
            if (reason == LinkReason::KeyRefused)
                summary = "the feed server refused the sharing key";
            else if (reason == LinkReason::VersionRefused)
                summary = "the feed server refused this version of the daemon";
            else if (reason == LinkReason::NoAnswer)
                summary = "not connected to " + server + ": it stopped answering on the last connection";
            else if (reason == LinkReason::Authenticating)
                summary = "connected to " + server + ", key not accepted yet";
            else if (const char* tls = tlsRefusalWords(reason))
                summary = "not connected to " + server + ": " + tls;
            else
                summary = "not connected to " + server;
        }
        r.steps.push_back(step("feed link", level, summary, hint,
                               fmt("{\"tcp_connected\":%s,\"key_accepted\":%s,\"last_reply\":%d,\"last_upload\":%.0f,"
                                   "\"packets\":%.0f,\"bytes\":%.0f,\"window_s\":%.1f}",
                                   up ? "true" : "false", keyOk == 1 ? "true" : "false", last, lastUpload, packets,
                                   bytes, window)));
    }

    // 6. Companions.
    {
        struct Comp {
            const char* name;
            bool configured;
            bool autostart;
            const char* key;  // running flag in the status file
        };
        // configured decides whether a companion is listed at all; autostart decides whether its
        // absence is worth a warning. The autostart defaults differ: with just mlat_cmd set, MLAT
        // is expected to run, while ACARS with just acars_cmd set may be stopped without a
        // warning.
        std::vector<Comp> comps = {
            {"MLAT", conf.text("mlat", "mlat_cmd").has_value(), conf.boolean("mlat", "autostart_mlat", true), "mlat"},
            {"UAT", conf.number("dump978", "dump978_enabled", 0) > 0, conf.boolean("dump978", "autostart_dump978", false),
             "dump978"},
            {"VHF", conf.hasGroup("vhf"), conf.boolean("vhf", "autostart_vhf", false), "vhf"},
            {"ACARS", conf.text("acars", "acars_cmd").has_value(), conf.boolean("acars", "autostart_acars", false),
             "acars"},
        };
        StepLevel level = StepLevel::Ok;
        std::string summary, hint, figures = "{";
        for (const Comp& c : comps) {
            if (!c.configured) continue;
            std::string state;
            bool known = has(st, c.key);
            bool running = known && num(st, c.key, 0) == 1;
            // A flag missing from the status file is reported as unknown, null in the figures, and
            // raises no warning, since it does not show that the companion is down.
            if (!known) {
                state = "unknown";
            } else if (running) {
                state = "running";
            } else {
                state = c.autostart ? "not running" : "stopped";
                if (c.autostart) {
                    level = StepLevel::Warn;
                    // Several companions can be down at once, so hints are collected and not
                    // overwritten.
                    if (!hint.empty()) hint += "; ";
                    hint += std::string(c.name) + " should start automatically but does not run: check its command "
                            "line in the configuration and the log";
                }
            }
            summary += (summary.empty() ? "" : ", ") + std::string(c.name) + " " + state;
            figures += fmt("%s%s:%s", figures.size() > 1 ? "," : "", jsonText(c.name).c_str(),
                           known ? (running ? "true" : "false") : "null");
        }
        figures += "}";
        if (summary.empty()) summary = "none configured";
        r.steps.push_back(step("companions", level, summary, hint, figures));
    }

    // 7. Local outputs.
    {
        const json_t* clients = json_object_get(st, "clients");
        std::string summary, figures = "{";
        if (clients && json_is_object(clients)) {
            const char* k;
            json_t* v;
            // jansson's iteration macro takes a non-const object; the cast serves that alone and
            // nothing is changed. A value that is not an integer counts as 0 clients.
            json_object_foreach(const_cast<json_t*>(clients), k, v) {
                long n = json_is_integer(v) ? long(json_integer_value(v)) : 0;
                summary += fmt("%s%s %ld", summary.empty() ? "" : ", ", k, n);
                figures += fmt("%s%s:%ld", figures.size() > 1 ? "," : "", jsonText(k).c_str(), n);
            }
        }
        figures += "}";
        if (summary.empty()) summary = "no local services";
        // Stays Ok whatever the counts are: local clients are optional, and having none is no
        // fault of the station.
        r.steps.push_back(step("local outputs", StepLevel::Ok, "clients: " + summary, "", figures));
    }

    // The worst step decides. Since step levels end at 2, an exit code of 3 can come just from the
    // two returns for a daemon that is not running.
    for (const StatusStep& s : r.steps) r.exitCode = std::max(r.exitCode, int(s.level));
    return r;
}

std::string station_formatText(const StationReport& r) {
    // Indexed by the value of StepLevel, so the words must keep the order of the enum, here and in
    // station_formatJson.
    static const char* names[] = {"ok", "warn", "fail"};
    std::string out = "Skyvane station status (" + r.configPath + ")\n";
    for (const StatusStep& s : r.steps) {
        // The name column is 14 wide because the longest step names, "configuration" and "local
        // outputs", have 13 characters. A longer name would push its summary out of line.
        out += fmt("  %-5s %-14s %s\n", names[int(s.level)], s.name.c_str(), s.summary.c_str());
        if (!s.hint.empty()) out += "                       -> " + s.hint + "\n";
        for (const std::string& n : s.notes) out += "                       ! " + n + "\n";
    }
    return out;
}

std::string station_formatJson(const StationReport& r) {
    static const char* names[] = {"ok", "warn", "fail"};
    // Indexed by the exit code, not by a step level, which is why it has a fourth word. The min
    // below keeps a larger code from reading past the end.
    static const char* overall[] = {"ok", "warn", "fail", "not_running"};
    std::string out = fmt("{\"schema_version\":1,\"config\":%s,\"daemon_running\":%s,\"overall\":\"%s\","
                          "\"exit_code\":%d,\"steps\":[",
                          jsonText(r.configPath).c_str(), r.daemonRunning ? "true" : "false",
                          overall[std::min(r.exitCode, 3)], r.exitCode);
    for (size_t i = 0; i < r.steps.size(); ++i) {
        const StatusStep& s = r.steps[i];
        // figuresJson goes in as it stands, without escaping, so each step has to supply a
        // complete JSON object, "{}" at the least. The texts go through jsonText, and an empty
        // hint becomes null.
        out += fmt("%s{\"step\":%s,\"level\":\"%s\",\"summary\":%s,\"hint\":%s,\"figures\":%s}", i ? "," : "",
                   jsonText(s.name).c_str(), names[int(s.level)], jsonText(s.summary).c_str(),
                   s.hint.empty() ? "null" : jsonText(s.hint).c_str(), s.figuresJson.c_str());
    }
    return out + "]}\n";
}

namespace {

// Keeps "could not be opened" (no value, with the reason in error) apart from "opened but empty"
// (an empty string). On success error is left untouched, so a caller can take an empty error as no
// failure.
std::optional<std::string> slurp(const std::string& path, std::string* error = nullptr) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error) *error = strerror(errno);
        return std::nullopt;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string withSlash(std::string dir) {
    // An empty folder is left empty: adding the slash would turn a relative path into one at the
    // root of the file system.
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir;
}

// Whether the user (uid, with its groups) has the permission bit (4 read, 1 search) on
// what the stat shows; root needs none.
bool userMay(const struct stat& sb, uid_t uid, const std::vector<gid_t>& groups, unsigned bit) {
    if (uid == 0) return true;
    // The first class that matches decides alone, as in the kernel's own check: an owner whose
    // bits lack read is refused even if the group has it. With mode 0640 and bit 4, the owner (6)
    // and the group (4) may read and others (0) may not.
    if (sb.st_uid == uid) return (sb.st_mode >> 6) & bit;
    if (std::find(groups.begin(), groups.end(), sb.st_gid) != groups.end()) return (sb.st_mode >> 3) & bit;
    return sb.st_mode & bit;
}

}  // namespace

// Whether the service user may read the file at path: every folder on the way searched,
// the file itself read (what the daemon's open needs, symbolic links followed).
void station_checkServiceUser(StationFiles& f, const std::string& user) {
    f.serviceUser = user;
    // Starts as "may read", and each early return below leaves it so: an unknown user or a path
    // that cannot be resolved gives no grounds for a failure in the report.
    f.serviceUserMayRead = true;
    if (f.serviceUser.empty() || !f.configError.empty()) return;
    struct passwd* pw = getpwnam(f.serviceUser.c_str());
    if (!pw) return;
    // Copied out because getpwuid further down may reuse the static record that pw points to, and
    // uid is still needed after it for the folders.
    const uid_t uid = pw->pw_uid;
    int n = 64;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    // A negative result means the list was too short, and n then holds the number needed. The list
    // is grown to that size and the call repeated.
    if (getgrouplist(f.serviceUser.c_str(), pw->pw_gid, groups.data(), &n) < 0) {
        groups.resize(size_t(n));
        getgrouplist(f.serviceUser.c_str(), pw->pw_gid, groups.data(), &n);
    }
    // Cut down to the entries that were filled in. The unused ones are 0, the id of the root
    // group, and would make a file of group root look readable through the group bits.
    groups.resize(size_t(std::max(n, 0)));
    char* real = realpath(f.configPath.c_str(), nullptr);
    if (!real) return;
    f.configRealPath = real;
    free(real);
    struct stat sb {};
    if (stat(f.configRealPath.c_str(), &sb) != 0) return;
    bool may = userMay(sb, uid, groups, 4);
    struct passwd* owner = getpwuid(sb.st_uid);
    struct group* group = getgrgid(sb.st_gid);
    // An id without a name is shown as a number. The mask drops the file type bits, so a regular
    // file with rw for its owner prints as 0600, not 100600.
    f.configOwnerMode = fmt("owner %s:%s, mode %04o", owner ? owner->pw_name : std::to_string(sb.st_uid).c_str(),
                            group ? group->gr_name : std::to_string(sb.st_gid).c_str(), unsigned(sb.st_mode & 07777));
    // Shortens the resolved path one folder at a time: /etc/skyvane/x.conf gives /etc/skyvane,
    // then /etc, and the loop ends at the leading slash without testing the root folder. It does
    // not start when the file itself is unreadable, and stops at the first closed folder, which is
    // the one named in the message.
    for (std::string dir = f.configRealPath; may;) {
        size_t slash = dir.find_last_of('/');
        if (slash == std::string::npos || slash == 0) break;
        dir.resize(slash);
        struct stat db {};
        if (stat(dir.c_str(), &db) == 0 && !userMay(db, uid, groups, 1)) {
            may = false;
            f.configOwnerMode += ", folder " + dir + " closed to it";
        }
    }
    f.serviceUserMayRead = may;
}

namespace {

// systemd's result for the unit, asked only when the daemon does not run.
std::string unitResult() {
    // --value prints the result without its "Result=" prefix. Error output is discarded, so on a
    // system without systemctl nothing is read and the empty string stands for unknown.
    FILE* p = popen("systemctl show --property=Result --value skyvane.service 2>/dev/null", "r");
    if (!p) return "";
    char buf[128] = {0};
    std::string out = fgets(buf, sizeof buf, p) ? buf : "";
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

}  // namespace

namespace {
// State files the running daemon does not own, or links: named, and their texts dropped
// (a planted status file would otherwise speak for the station).
void dropPlantedStateFiles(StationFiles& f, const std::string& dir) {
    // The owner of /proc/PID is taken as the user the daemon runs as, and the state files are
    // compared with it. Without a live process, or without that entry, there is nothing to compare
    // with and the texts are kept.
    struct stat proc {};
    if (!f.processAlive || stat(("/proc/" + std::to_string(f.pid)).c_str(), &proc) != 0) return;
    const std::pair<const char*, std::string*> files[] = {{"skyvane_status.json", &f.statusJson},
                                                          {"skyvane_receiver.json", &f.receiverJson},
                                                          {"skyvane_stats.json", &f.statsJson},
                                                          {"skyvane_aircraft.json", &f.aircraftJson}};
    for (const auto& [name, text] : files) {
        const std::string path = dir + name;
        const FileHolder h = sys_fileHolder(path);
        if (!sys_isPlanted(h, proc.st_uid)) continue;
        f.plantedStateFiles.push_back(path + " (" + sys_describeHolder(h) + ")");
        // Clearing the text makes the file look absent to station_evaluate, while the entry in
        // plantedStateFiles lets the daemon step say why.
        text->clear();
        if (text == &f.statusJson) f.statusAgeS = -1;
    }
}
}  // namespace

StationFiles station_readFiles(const std::string& configPath) {
    StationFiles f;
    f.configPath = configPath;
    std::string err;
    if (std::optional<std::string> t = slurp(configPath, &err))
        f.configText = *t;
    else
        f.configError = err.empty() ? "cannot read" : err;

    // When the configuration cannot be read, a default ConfigText supplies the pid file and state
    // folder, so the daemon can still be looked for.
    const ConfigText conf = f.configError.empty() ? ConfigText(f.configText) : ConfigText();
    std::string pidPath = conf.pidFile();
    if (std::optional<std::string> p = slurp(pidPath)) {
        f.pidFileFound = true;
        // Text that is not a number gives 0. The "> 0" test below is essential: kill treats 0 and
        // negative values as process groups, so a bad pid file could otherwise pass for a live
        // daemon. Signal 0 delivers nothing and just tests for existence.
        f.pid = strtol(p->c_str(), nullptr, 10);
        // EPERM: the process exists but belongs to the service user.
        f.processAlive = f.pid > 0 && (kill(pid_t(f.pid), 0) == 0 || errno == EPERM);
    }
    station_checkServiceUser(f, SKYVANE_SERVICE_USER);
    // Runs an outside command, so it is limited to the case where station_evaluate uses the
    // answer.
    if (!f.processAlive) f.unitResult = unitResult();
    std::string dir = withSlash(conf.jsonDir());
    std::string statusError;
    f.statusJson = slurp(dir + "skyvane_status.json", &statusError).value_or("");
    // slurp hands back the reason as text, so it is compared with the system's wording for EACCES.
    // A file that is simply absent has another text and leaves this false.
    f.stateDenied = statusError == strerror(EACCES);
    struct stat cb {}, pb {};
    // The pid file's modification time serves as the start time. Whole seconds are compared first
    // and nanoseconds just on a tie, so an edit within the same second is still noticed. The
    // daemon writes the pid file anew when it stops waiting and starts, which makes this false
    // again until the next edit.
    if (f.processAlive && stat(configPath.c_str(), &cb) == 0 && stat(pidPath.c_str(), &pb) == 0)
        f.configNewerThanStart = cb.st_mtim.tv_sec > pb.st_mtim.tv_sec ||
                                 (cb.st_mtim.tv_sec == pb.st_mtim.tv_sec && cb.st_mtim.tv_nsec > pb.st_mtim.tv_nsec);
    f.receiverJson = slurp(dir + "skyvane_receiver.json").value_or("");
    f.statsJson = slurp(dir + "skyvane_stats.json").value_or("");
    f.aircraftJson = slurp(dir + "skyvane_aircraft.json").value_or("");
    dropPlantedStateFiles(f, dir);
    struct stat sb {};
    // Has to follow dropPlantedStateFiles: a status text dropped there is empty now, so the age
    // stays at -1 instead of describing someone else's file.
    if (!f.statusJson.empty() && stat((dir + "skyvane_status.json").c_str(), &sb) == 0)
        f.statusAgeS = difftime(time(nullptr), sb.st_mtime);
    // Numbers without a file are skipped, not taken as the end, so gaps do no harm. The list is
    // used for the farthest distance alone, so it need not be in order of time.
    for (int i = 0; i < 120; ++i) {
        std::optional<std::string> h = slurp(dir + "skyvane_history_" + std::to_string(i) + ".json");
        if (h && !h->empty()) f.historyJson.push_back(*h);
    }
    return f;
}

// Looks at every argument, whatever its position, because main asks before any other parsing. What
// else is on the line is judged by station_statusMain.
bool station_isStatusCommand(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (!strcmp(argv[i], "--status") || !strcmp(argv[i], "-st")) return true;
    return false;
}

int station_statusMain(int argc, char** argv) {
    // Takes the path from a default FeederConfig, so the command and the daemon agree on it when
    // --config is not given.
    std::string configPath = FeederConfig{}.config_file;
    bool json = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--status" || a == "-st") continue;
        if (a == "--json") {
            json = true;
        } else if ((a == "--config" || a == "-c") && i + 1 < argc) {
            // Takes the next argument as the value and skips it in the loop. A --config at the
            // very end has no value, fails the bounds test above and is reported as an unknown
            // option.
            configPath = argv[++i];
        } else {
            fprintf(stderr, "Unknown option for --status: %s (use --status [--json] [--config FILE])\n", a.c_str());
            return 2;
        }
    }
    // The clock is read here once and passed in, so the ages computed from it in one report all
    // refer to the same moment.
    StationReport r = station_evaluate(station_readFiles(configPath), int64_t(time(nullptr)));
    std::string out = json ? station_formatJson(r) : station_formatText(r);
    // Written by length and not through a format string, so a percent sign in a path or a warning
    // is printed as it is.
    fwrite(out.data(), 1, out.size(), stdout);
    return r.exitCode;
}
