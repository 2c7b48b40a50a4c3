// The JSON state files for local web pages and tools: aircraft list, statistics,
// status, receiver description and the 30-second aircraft history. Every file is
// replaced atomically, so a reader never sees half of one.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "state/json_history.h"

struct Aircraft;

constexpr int JSON_HISTORY_SLOTS = 120;
constexpr int JSON_REFRESH_MS = 1000;
using JsonHistoryRing = std::array<JsonHistorySlot, JSON_HISTORY_SLOTS>;

// Builds a file's text from its request path ("/data/" and the file name).
using JsonBuilder = std::function<std::string(const char* requestPath)>;

// The aircraft list as data beside its text, so the station page need not parse the
// file: how many aircraft it holds and their positions exactly as written (the values a
// reader of the file gets back).
struct JsonAircraftSummary {
    int total = 0;
    std::vector<std::pair<double, double>> positions;  // lat, lon
};

// Called with every state-file text as it is written (the station page serves the
// same bytes, and keeps this very text rather than a copy); `aircraft` is set for the
// aircraft list and null for the other files; `statusPage` is set for the status file
// written by json_writeStatusFile: the page's copy of it (nullopt when it cannot be
// served). Set once at start-up, before the main loop.
using JsonPublishHook =
    std::function<void(const char* file, const std::shared_ptr<const std::string>& text,
                       const JsonAircraftSummary* aircraft, const std::optional<std::string>* statusPage)>;
void json_setPublishHook(JsonPublishHook hook);

// Writes dir/file through a temporary file and a rename; errors go through the
// rate-limited warning and leave the previous file in place. Returns true on success.
// Nothing happens when dir is empty.
bool json_writeFile(const std::string& dir, const char* file, const JsonBuilder& builder);
// The aircraft list ("skyvane_aircraft.json") at `now`, written the same way.
bool json_writeAircraftFile(const std::string& dir, uint64_t now);

// JSON has no nan or infinity: a number member whose value is not finite is left out
// of every state file, so a reader always gets valid JSON whatever was stored.
inline bool json_numberWritable(double v) { return std::isfinite(v); }
// Appends the member when its value is writable. format holds the member's text with
// exactly one double conversion (",\"gs\":%.1f"); returns the position behind it, as
// text_append does.
char* json_appendNumber(char* p, char* end, const char* format, double v);
// The same member as a string, empty when the value is not writable.
std::string json_numberMember(const char* format, double v);

std::string json_aircraftText(const char* requestPath);
// With `summary`, also fills in what the text holds.
std::string json_aircraftTextAt(uint64_t now, JsonAircraftSummary* summary = nullptr);
// One aircraft's object (from its leading newline to its closing brace).
char* json_aircraftObject(char* p, char* end, const Aircraft& a, uint64_t now);
// Appends the JSON array of the names of the fields whose value came from `source`
// (a DataSource value); returns the position behind it, as text_append does.
char* json_sourceList(char* p, char* end, const Aircraft* a, int source);

std::string json_statsText(const char* requestPath);
std::string json_statusText(const char* requestPath);
// historyCount: slots filled so far (120 once the ring is full).
std::string json_receiverText(const char* requestPath, int historyCount);
// Copy of the slot named by the request path ("..._history_7.json" -> slot 7), or an
// empty text when the slot is empty or the number is out of range.
std::string json_historyText(const char* requestPath, const JsonHistoryRing& ring);

// Filled slots of the ring: 120 once slot 119 holds a text, else the next slot number.
int json_historyCount(const JsonHistoryRing& ring, int nextIndex);

// What the status file reports beyond the configuration. The companion and link
// modules install their own readers as they arrive; until then the defaults say
// "not running" and "not connected".
struct JsonStatusInputs {
    int vhf_running = 0, mlat_running = 0, acars_running = 0;
    int dump978_running = 0;  // the UAT decoder; written last, after "build_date"
    std::string vhf_mode = "scan";
    std::string vhf_freqs = "118000000";
    double vhf_gain = 42;
    int vhf_squelch = -1, vhf_correction = 0, vhf_afc = 0, vhf_autostart = 0;
    int mlat_autostart = 1;
    std::string ip;  // local address of the aggregator connection, empty when none
    std::string mac;
    double lat = 0, lon = 0;
    int alt = -999;
    std::string start_datetime;
    std::string sn;
    int connected = 0;
    // Further members, each written as ",\"key\":value", appended before the closing
    // brace (the station health figures that `skyvane --status` reads).
    std::string extra;
};
using JsonStatusProvider = std::function<void(JsonStatusInputs&)>;
// Providers run in the order added, each over what the previous ones filled.
void json_addStatusProvider(JsonStatusProvider provider);
JsonStatusInputs json_statusInputs();
std::string json_statusTextFrom(const JsonStatusInputs& in);
// The station page's copy of that text: the same members without "mac" and "ip", in the
// compact form (the bytes a compact dump of the parsed file gives); nullopt when the
// file would not parse (a text that is not UTF-8, a provider's broken members).
std::optional<std::string> json_statusPageTextFrom(const JsonStatusInputs& in);
// The status file ("skyvane_status.json") from the inputs, written as json_writeFile
// writes; the page's copy is made from the same inputs.
bool json_writeStatusFile(const std::string& dir, const std::function<JsonStatusInputs()>& inputs);

// Statistics blocks: whether the local-decoder block is written and how many
// repaired-bit counts each "accepted" array holds.
struct JsonStatsOptions {
    int net_only = 0;
    int dump_fix = 1;
};
struct StatsRecords;
std::string json_statsTextFrom(const StatsRecords& rec, const JsonStatsOptions& opt);
