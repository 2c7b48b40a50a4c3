/*
 * Keeps the texts the station page serves and gathers its plots from the state files as they are
 * published. web_publish stores a file's text, turns aircraft positions into distance and bearing
 * for the hourly coverage buckets and the range history, and adds a minute to the rate history
 * from a stats file, using the counts of the last aircraft file. One mutex guards the shared
 * state; published files are parsed, and the coverage file is read and written, while it is not
 * held. The station position has to be set first: without it no position is measured, and a saved
 * coverage is accepted only near the place it was measured from.
 */
#include "web/web_state.h"

#include <jansson.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "log/log.h"
#include "modes/position.h"
#include "util/file_replace.h"

namespace {

// The station's sine and cosine of latitude, for the station they were taken for.
struct StationTrig {
    // False until the first position is measured. After that lat and lon act as the cache key:
    // addCoverage compares them with the current station before it uses sinLat and cosLat.
    bool valid = false;
    double lat = 0, lon = 0;
    double sinLat = 0, cosLat = 0;
};

// All members are read and written with mu held, by the thread that publishes as well as by those
// that answer requests or save the coverage.
struct WebState {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<const std::string>> texts;
    CoverageMap coverage;
    RateHistory history;
    RangeHistory range;
    // 0, 0 stands for "no station set", so positions are not measured until one of the two is
    // non-zero.
    double stationLat = 0, stationLon = 0;
    StationTrig stationTrig;  // for stationLat, stationLon once used
    // From the latest aircraft file; the next stats file puts them beside its message count.
    AircraftCounts lastCounts;
    std::string coverageFile;  // "" = not kept
    // On the steady clock, so a step of the wall clock neither delays nor hastens a save.
    std::chrono::steady_clock::time_point lastSave{};
    std::chrono::steady_clock::duration savePeriod = std::chrono::minutes(10);
};

// Built at the first call, which the language makes safe between threads; the members still need
// mu.
WebState& ws() {
    static WebState s;
    return s;
}

// greatCircleMeters and the initial bearing from the station to one position at once:
// the same operations in the same order as those two take, with the station's sine and
// cosine taken once for all positions and the position's shared by the two, so the
// figures are the very ones they gave, at half the trigonometry.
void distanceAndBearing(const StationTrig& t, double lat, double lon, double* meters, double* bearing) {
    const double lat1 = t.lat * (M_PI / 180.0), lon1 = t.lon * (M_PI / 180.0);
    const double lat2 = lat * (M_PI / 180.0), lon2 = lon * (M_PI / 180.0);
    const double sin2 = std::sin(lat2), cos2 = std::cos(lat2);
    const double dlat = std::fabs(lat2 - lat1);
    const double dlon = std::fabs(lon2 - lon1);
    // Two ways to the same distance. Near the station the cosine of the angle is so close to 1
    // that acos would lose most of its digits, so the haversine form is used while both
    // differences are under 0.001 rad (about 6.4 km of latitude). 12742000 is twice the 6371000 m
    // radius of the other branch.
    if (dlat < 0.001 && dlon < 0.001) {
        const double a = std::sin(dlat / 2) * std::sin(dlat / 2) + t.cosLat * cos2 * std::sin(dlon / 2) * std::sin(dlon / 2);
        *meters = 12742000 * std::atan2(std::sqrt(a), std::sqrt(1.0 - a));
    } else {
        // Rounding can leave c a hair beyond 1 or -1, for which acos gives NaN; hence the clamp.
        const double c = t.sinLat * sin2 + t.cosLat * cos2 * std::cos(dlon);
        *meters = 6371000 * std::acos(std::clamp(c, -1.0, 1.0));
    }
    const double d2r = M_PI / 180;
    // Unlike dlon, dl keeps its sign, which tells east from west. atan2 gives -180 to 180 degrees,
    // so a position due west comes out near -90 and is returned as 270.
    const double dl = (lon - t.lon) * d2r;
    const double y = sin(dl) * cos2;
    const double x = t.cosLat * sin2 - t.sinLat * cos2 * cos(dl);
    const double b = atan2(y, x) / d2r;
    *bearing = b < 0 ? b + 360 : b;
}

// Counts matches that do not overlap. The needle must not be empty: the search would then never
// move on.
int countOf(const std::string& text, const char* needle) {
    int n = 0;
    size_t len = strlen(needle);
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + len)) ++n;
    return n;
}

}  // namespace

// Each hour has a bucket in a ring of kHours, and each bucket keeps the farthest position per 10
// degree sector. On equal distance the earlier position stays. The finite check comes first
// because converting NaN to a sector number is undefined.
void CoverageMap::add(double bearing, double distanceM, double lat, double lon, int64_t wallMs) {
    if (!std::isfinite(bearing) || !std::isfinite(distanceM) || distanceM <= 0) return;
    int64_t hour = wallMs / 3600000;
    // The second modulo keeps the index in range for a time before 1970, where hour % kHours is
    // negative.
    Bucket& b = buckets_[size_t(((hour % kHours) + kHours) % kHours)];
    // The slot still holds an hour that has left the ring, so its cells are emptied before the new
    // hour uses it.
    if (b.hour != hour) {
        b.hour = hour;
        b.cells = {};
    }
    // Wraps the bearing into 0 to 360 first: -5 becomes 355 and falls in sector 35, while 360
    // becomes 0 and falls in sector 0.
    int sector = int(std::floor(fmod(fmod(bearing, 360) + 360, 360) / 10)) % kSectors;
    Cell& c = b.cells[size_t(sector)];
    if (distanceM > c.distanceM) c = Cell{distanceM, lat, lon};
}

// The farthest distance in one sector over the last kHours hours, the current one included, or 0
// when there is none. The sector is used as an index unchecked, so it must be from 0 to kSectors -
// 1.
double CoverageMap::farthestM(int sector, int64_t wallMs) const {
    int64_t hour = wallMs / 3600000;
    double best = 0;
    for (const Bucket& b : buckets_)
        if (b.hour >= 0 && b.hour > hour - kHours && b.hour <= hour)
            best = std::max(best, b.cells[size_t(sector)].distanceM);
    return best;
}

std::string CoverageMap::json(int64_t wallMs) const {
    int64_t hour = wallMs / 3600000;
    std::string out = "{\"sectors\":[";
    for (int s = 0; s < kSectors; ++s) {
        const Cell* best = nullptr;
        for (const Bucket& b : buckets_) {
            // Buckets are cleared only when their slot is used again, so after a quiet spell old
            // hours are still in the ring and have to be passed over here. Hours ahead of wallMs,
            // left by a clock that was set back, are skipped too.
            if (b.hour < 0 || b.hour <= hour - kHours || b.hour > hour) continue;
            const Cell& c = b.cells[size_t(s)];
            if (c.distanceM > 0 && (!best || c.distanceM > best->distanceM)) best = &c;
        }
        if (s) out += ",";
        if (!best) {
            out += "null";
            continue;
        }
        char buf[160];
        // "bearing" is where the sector starts, not the bearing of the position: sector 9 prints
        // 90 for a position at 97 degrees.
        snprintf(buf, sizeof buf, "{\"bearing\":%d,\"distance_km\":%.1f,\"lat\":%.4f,\"lon\":%.4f}", s * 10,
                 best->distanceM / 1000, best->lat, best->lon);
        out += buf;
    }
    return out + "]}";
}

namespace {

// A station moved farther than this has another coverage.
constexpr double kSameStationM = 1000;

// The file holds the old buckets or the new ones, also across a power cut.
bool writeFileAtomically(const std::string& path, const std::string& text, std::string& why) {
    // A failed folder sync is reported as a failure although the new text is already in place,
    // since a power cut could still bring back the old file.
    FileReplaceResult r = sys_replaceFile(path, text.data(), text.size());
    if (r.ok()) return true;
    if (strcmp(r.failed, "create") == 0)
        why = std::string("cannot create a file beside it: ") + strerror(r.err);
    else if (strcmp(r.failed, "folder sync") == 0)
        why = "the new file is in place, but its folder could not be synced";
    else
        why = std::string(r.failed) + " failed: " + strerror(r.err);
    return false;
}

}  // namespace

// Writes the used buckets whatever their age; those that are too old are passed over when the map
// is read. The station goes in as well, so that loadText can tell whether the distances still
// apply.
std::string CoverageMap::saveText(double stationLat, double stationLon) const {
    std::string out;
    char buf[128];
    snprintf(buf, sizeof buf, "{\"coverage\":1,\"station\":[%.6f,%.6f],\"buckets\":[", stationLat, stationLon);
    out += buf;
    bool firstBucket = true;
    for (const Bucket& b : buckets_) {
        // A negative hour marks a slot that was never used; loadText refuses such an hour.
        if (b.hour < 0) continue;
        snprintf(buf, sizeof buf, "%s\n{\"hour\":%lld,\"cells\":[", firstBucket ? "" : ",", (long long)b.hour);
        out += buf;
        firstBucket = false;
        // A cell's place in the list is its sector number, so an empty one is written as null and
        // not left out.
        for (size_t i = 0; i < b.cells.size(); ++i) {
            const Cell& c = b.cells[i];
            if (c.distanceM > 0)
                snprintf(buf, sizeof buf, "%s[%.1f,%.5f,%.5f]", i ? "," : "", c.distanceM, c.lat, c.lon);
            else
                snprintf(buf, sizeof buf, "%snull", i ? "," : "");
            out += buf;
        }
        out += "]}";
    }
    return out + "]}\n";
}

// Reads what saveText wrote. Everything goes into a separate map that replaces this one only after
// the last check, so a refused file leaves the current coverage as it was. From the header checks
// on, why doubles as the error flag: empty means no fault so far.
bool CoverageMap::loadText(const std::string& text, double stationLat, double stationLon, std::string& why) {
    if (text.size() > kCoverageFileMax) {
        why = "larger than a coverage file can be";
        return false;
    }
    json_error_t err;
    json_t* root = json_loadb(text.data(), text.size(), 0, &err);
    if (!root) {
        why = std::string("not JSON (") + err.text + ")";
        return false;
    }
    CoverageMap loaded;
    json_t* station = json_object_get(root, "station");
    json_t* list = json_object_get(root, "buckets");
    why.clear();
    // Jansson's getters return null for a missing key or a wrong type, and its type checks are
    // false for null, so a root that is not an object ends up here too.
    if (!json_is_integer(json_object_get(root, "coverage")) || json_integer_value(json_object_get(root, "coverage")) != 1 ||
        !json_is_array(station) || json_array_size(station) != 2 || !json_is_array(list) ||
        json_array_size(list) > size_t(kHours)) {
        why = "not a coverage file";
    } else if (greatCircleMeters(stationLat, stationLon, json_number_value(json_array_get(station, 0)),
                                 json_number_value(json_array_get(station, 1))) > kSameStationM) {
        why = "measured from another station position";
    }
    size_t i;
    json_t* b;
    if (why.empty()) json_array_foreach(list, i, b) {
        json_t* hour = json_object_get(b, "hour");
        json_t* cells = json_object_get(b, "cells");
        if (!json_is_integer(hour) || json_integer_value(hour) < 0 || !json_is_array(cells) ||
            json_array_size(cells) != size_t(kSectors)) {
            why = "a damaged bucket";
            break;
        }
        int64_t h = json_integer_value(hour);
        // The slot follows from the hour just as in add. One that is already taken means the same
        // hour twice or two hours a multiple of kHours apart; saveText writes neither, as it goes
        // through each slot once.
        Bucket& slot = loaded.buckets_[size_t(h % kHours)];
        if (slot.hour >= 0) {
            why = "two buckets for one hour";
            break;
        }
        slot.hour = h;
        for (size_t s = 0; s < size_t(kSectors) && why.empty(); ++s) {
            json_t* c = json_array_get(cells, s);
            if (json_is_null(c)) continue;
            // Fetched before c is known to be an array; that is fine because json_array_get gives
            // null for anything else, and the test below catches it.
            json_t *d = json_array_get(c, 0), *la = json_array_get(c, 1), *lo = json_array_get(c, 2);
            if (!json_is_array(c) || json_array_size(c) != 3 || !json_is_number(d) || !json_is_number(la) ||
                !json_is_number(lo) || !(json_number_value(d) > 0) || !std::isfinite(json_number_value(d)))
                why = "a damaged cell";
            else
                slot.cells[s] = Cell{json_number_value(d), json_number_value(la), json_number_value(lo)};
        }
        if (!why.empty()) break;
    }
    // The elements above are borrowed from root, so it is released only after the last of them has
    // been used, on the good and the bad path alike.
    json_decref(root);
    if (!why.empty()) return false;
    *this = loaded;
    return true;
}

// Feeds the same distance to two lists of maxima: one entry per second for the last minute, and
// one per kSlotMs for the plot.
void RangeHistory::add(double distanceM, int64_t wallMs) {
    if (!std::isfinite(distanceM) || distanceM <= 0) return;
    // Keys in a list strictly increase: a distance with the newest key or an older one is merged
    // into the newest entry. Entries leave by number and by age. With a span of 60 and newest key
    // 160, those up to 100 go and 101 to 160 stay.
    auto put = [&](std::deque<Entry>& d, int64_t key, size_t keep, int64_t span) {
        // After a step back of the clock the newest entry stands for now.
        if (d.empty() || d.back().key < key) d.push_back(Entry{key, distanceM});
        else d.back().maxM = std::max(d.back().maxM, distanceM);
        while (d.size() > keep || (!d.empty() && d.front().key <= d.back().key - span)) d.pop_front();
    };
    put(seconds_, wallMs / 1000, 61, 60);
    put(slots_, wallMs / kSlotMs, kSlots, int64_t(kSlots));
}

// The window is 60 whole seconds up to and including the current one. The age is checked again
// here because add drops old entries only when a new distance arrives; after a silent minute the
// result is 0.
double RangeHistory::lastMinuteM(int64_t wallMs) const {
    int64_t sec = wallMs / 1000;
    double best = 0;
    for (const Entry& e : seconds_)
        if (e.key > sec - 60 && e.key <= sec) best = std::max(best, e.maxM);
    return best;
}

std::string RangeHistory::json() const {
    std::string out = "{\"slots\":[";
    for (size_t i = 0; i < slots_.size(); ++i) {
        char buf[96];
        // "t" is the start of the slot in Unix seconds. A slot without any position has no entry,
        // so the times may have gaps.
        snprintf(buf, sizeof buf, "%s{\"t\":%lld,\"max_km\":%.1f}", i ? "," : "",
                 (long long)(slots_[i].key * kSlotMs / 1000), slots_[i].maxM / 1000);
        out += buf;
    }
    return out + "]}";
}

// Minutes are kept in the order they arrive, the oldest dropped beyond kMinutes. A negative
// decoded means that the figure is not known.
void RateHistory::addMinute(int64_t endWallMs, uint64_t messages, int aircraft, int withPosition, long decoded) {
    minutes_.push_back(Minute{endWallMs / 1000, messages, aircraft, withPosition, decoded});
    while (minutes_.size() > kMinutes) minutes_.pop_front();
}

std::string RateHistory::json() const {
    std::string out = "{\"minutes\":[";
    bool first = true;
    for (const Minute& m : minutes_) {
        char buf[160];
        snprintf(buf, sizeof buf, "%s{\"t\":%lld,\"messages\":%llu,\"aircraft\":%d,\"positions\":%d",
                 first ? "" : ",", (long long)m.t, (unsigned long long)m.messages, m.aircraft, m.positions);
        out += buf;
        // An unknown figure is left out, so that it is not mistaken for a minute with none
        // decoded.
        if (m.decoded >= 0) {
            snprintf(buf, sizeof buf, ",\"decoded\":%ld", m.decoded);
            out += buf;
        }
        out += "}";
        first = false;
    }
    return out + "]}";
}

// A plain text search that spares a JSON parse. It depends on the exact bytes: a blank after the
// brace or the comma would make the counts 0.
AircraftCounts web_countAircraft(const std::string& text) {
    // Every aircraft object starts with its hex key and a position always carries "lat".
    return AircraftCounts{countOf(text, "{\"hex\":"), countOf(text, ",\"lat\":")};
}

// The cached sine and cosine need no reset here, as addCoverage notices the change. Coverage
// gathered so far stays. Call this before web_keepCoverageIn, which compares the file's station
// with this one.
void web_setStation(double lat, double lon) {
    std::lock_guard<std::mutex> lk(ws().mu);
    ws().stationLat = lat;
    ws().stationLon = lon;
}

std::optional<std::string> web_pageStatusCopy(const std::string& statusText) {
    json_t* root = json_loadb(statusText.data(), statusText.size(), 0, nullptr);
    if (!json_is_object(root)) {
        // root may be null here after a failed parse; json_decref accepts that.
        json_decref(root);
        return std::nullopt;
    }
    json_object_del(root, "mac");
    json_object_del(root, "ip");
    // Ten digits keep the figures readable: with Jansson's default of 17, a value such as 0.1
    // prints as 0.10000000000000001.
    char* dumped = json_dumps(root, JSON_COMPACT | JSON_PRESERVE_ORDER | JSON_REAL_PRECISION(10));
    json_decref(root);
    if (!dumped) return std::nullopt;
    std::string out = std::string(dumped) + "\n";
    free(dumped);
    return out;
}

namespace {

// The caller holds mu. The range test is written as a negation so that NaN, for which each
// comparison is false, is refused as well.
void addCoverage(WebState& s, double lat, double lon, int64_t wallMs) {
    // Only a position on the globe: anything else would print past the plot's
    // fixed-width fields and leave it unreadable.
    if (!(std::fabs(lat) <= 90 && std::fabs(lon) <= 180)) return;
    StationTrig& t = s.stationTrig;
    // Taken anew only when the station has changed since the last position, so a whole aircraft
    // file costs one sine and cosine for the station.
    if (!t.valid || t.lat != s.stationLat || t.lon != s.stationLon) {
        const double r = s.stationLat * (M_PI / 180.0);
        t = StationTrig{true, s.stationLat, s.stationLon, std::sin(r), std::cos(r)};
    }
    double d, bearing;
    distanceAndBearing(t, lat, lon, &d, &bearing);
    s.coverage.add(bearing, d, lat, lon, wallMs);
    s.range.add(d, wallMs);
}

bool servedHere(const char* file) {
    for (const std::string& f : web_servedStateFiles())
        if (std::string("skyvane_") + f + ".json" == file) return true;
    return false;
}

}  // namespace

// Uses no shared state and no lock, but takes the station's sine and cosine at each call.
void web_distanceAndBearing(double stationLat, double stationLon, double lat, double lon, double* meters,
                            double* bearing) {
    const double r = stationLat * (M_PI / 180.0);
    distanceAndBearing(StationTrig{true, stationLat, stationLon, std::sin(r), std::cos(r)}, lat, lon, meters, bearing);
}

// These names decide through servedHere which texts web_publish keeps: "stats" stands for
// skyvane_stats.json. The list lives until the program ends, so the reference stays good.
const std::vector<std::string>& web_servedStateFiles() {
    static const std::vector<std::string> files{"aircraft", "stats", "status", "receiver"};
    return files;
}

void web_publish(const char* file, std::shared_ptr<const std::string> text, int64_t wallMs,
                 const JsonAircraftSummary* summary, const std::optional<std::string>* statusPage) {
    // The page is open to the whole LAN: its status copy leaves out the station's
    // hardware address and the link's local address (the file keeps them). A text that
    // does not parse is not published, so nothing leaks through a broken file.
    if (strcmp(file, "skyvane_status.json") == 0) {
        // Three cases: a null statusPage means the copy is made here, a filled one is used as it
        // is, and an empty one means there is no copy to show. In the last case the function
        // returns and the previously published status stays.
        std::optional<std::string> page = statusPage ? *statusPage : web_pageStatusCopy(*text);
        if (!page) return;
        text = std::make_shared<const std::string>(std::move(*page));
    }
    const bool aircraft = strcmp(file, "skyvane_aircraft.json") == 0;
    const bool stats = strcmp(file, "skyvane_stats.json") == 0;
    // A text nobody asks the page for (the history ring's files above all: a copy of the
    // whole ring) is not kept.
    if (!aircraft && !stats && !servedHere(file)) return;
    // Parsing happens outside the lock; request threads only ever copy a pointer. The
    // aircraft file is parsed only for the coverage, which needs the station position,
    // and only when its writer did not hand over the aircraft as data.
    bool haveStation;
    {
        // A first look at the station, only to decide whether parsing is worth it. The lock is
        // then released, so the station is read again below; if it was set in between, root is
        // null and this file adds no coverage.
        std::lock_guard<std::mutex> lk(ws().mu);
        haveStation = ws().stationLat != 0 || ws().stationLon != 0;
    }
    json_t* root = nullptr;
    if ((aircraft && haveStation && !summary) || stats) root = json_loadb(text->data(), text->size(), 0, nullptr);
    std::lock_guard<std::mutex> lk(ws().mu);
    WebState& s = ws();
    // Replaces the pointer, not the text: a request that already holds the old one can finish with
    // it.
    s.texts[file] = text;
    if (aircraft) {
        // Counted even without a station, since the rate history needs the figures.
        s.lastCounts = summary ? AircraftCounts{summary->total, static_cast<int>(summary->positions.size())}
                               : web_countAircraft(*text);
        json_t* list = root ? json_object_get(root, "aircraft") : nullptr;
        bool station = s.stationLat != 0 || s.stationLon != 0;
        if (station && summary) {
            for (const auto& [lat, lon] : summary->positions) addCoverage(s, lat, lon, wallMs);
        } else if (station && json_is_array(list)) {
            size_t i;
            json_t* ac;
            json_array_foreach(list, i, ac) {
                json_t* la = json_object_get(ac, "lat");
                json_t* lo = json_object_get(ac, "lon");
                if (!json_is_number(la) || !json_is_number(lo)) continue;
                addCoverage(s, json_number_value(la), json_number_value(lo), wallMs);
            }
        }
    } else if (stats && root) {
        json_t* minute = json_object_get(root, "last1min");
        json_t* msgs = minute ? json_object_get(minute, "messages") : nullptr;
        json_t* end = minute ? json_object_get(minute, "end") : nullptr;
        json_t* cpr = minute ? json_object_get(minute, "cpr") : nullptr;
        json_t* gok = cpr ? json_object_get(cpr, "global_ok") : nullptr;
        json_t* lok = cpr ? json_object_get(cpr, "local_ok") : nullptr;
        // The sum of both decode counts, or -1 when either is missing or not an integer, which
        // RateHistory::json then leaves out.
        long decoded = json_is_integer(gok) && json_is_integer(lok)
                           ? long(json_integer_value(gok) + json_integer_value(lok))
                           : -1;
        if (json_is_integer(msgs)) {
            // An end time no clock can hold (it would not even convert) counts as now.
            const double endS = json_is_number(end) ? json_number_value(end) : NAN;
            // The bound keeps the product within int64_t: 1e12 s is 1e15 ms. NAN fails the
            // comparison and so takes wallMs, as does a missing end.
            int64_t endMs = std::fabs(endS) < 1e12 ? int64_t(endS * 1000) : wallMs;
            s.history.addMinute(endMs, uint64_t(json_integer_value(msgs)), s.lastCounts.total,
                                s.lastCounts.withPosition, decoded);
        }
    }
    if (root) json_decref(root);
}

// Copies the text and passes no summary, so positions come from parsing it and the status copy is
// made from it.
void web_publish(const char* file, const std::string& text, int64_t wallMs) {
    web_publish(file, std::make_shared<const std::string>(text), wallMs, nullptr);
}

// Takes the full file name, such as skyvane_stats.json, and returns null until that file has been
// published. The shared pointer keeps the text alive after a newer one replaces it.
std::shared_ptr<const std::string> web_stateText(const std::string& file) {
    std::lock_guard<std::mutex> lk(ws().mu);
    auto it = ws().texts.find(file);
    return it == ws().texts.end() ? nullptr : it->second;
}

std::string web_coverageJson(int64_t wallMs) {
    std::lock_guard<std::mutex> lk(ws().mu);
    return ws().coverage.json(wallMs);
}

std::string web_historyJson() {
    std::lock_guard<std::mutex> lk(ws().mu);
    return ws().history.json();
}

// Call once the station is set, as loadText checks against it. A missing file is no error. A good
// one replaces whatever was gathered so far; a refused one is overwritten by the next save,
// because the path is kept either way.
void web_keepCoverageIn(const std::string& path) {
    std::string text;
    bool present = false;
    if (FILE* f = fopen(path.c_str(), "rb")) {
        present = true;
        char buf[65536];
        size_t n;
        // One byte past the bound is enough to know the file is too large.
        while ((n = fread(buf, 1, sizeof buf, f)) > 0 && text.size() <= kCoverageFileMax) text.append(buf, n);
        fclose(f);
    }
    std::lock_guard<std::mutex> lk(ws().mu);
    WebState& s = ws();
    s.coverageFile = path;
    // The first periodic save is due one full period from now, not at once.
    s.lastSave = std::chrono::steady_clock::now();
    std::string why;
    if (present && !s.coverage.loadText(text, s.stationLat, s.stationLon, why))
        log_info("Station page: coverage file %s ignored (%s); the coverage starts again.\n", path.c_str(), why.c_str());
}

// With onlyIfDue false it saves whatever the time since the last save. Without a coverage file it
// does nothing.
void web_saveCoverage(bool onlyIfDue) {
    std::string path, text;
    {
        std::lock_guard<std::mutex> lk(ws().mu);
        WebState& s = ws();
        auto now = std::chrono::steady_clock::now();
        if (s.coverageFile.empty() || (onlyIfDue && now - s.lastSave < s.savePeriod)) return;
        // Set before the write and under the lock, so a second caller does not find the same save
        // due. A failed write is therefore tried again only after another period, or by a call
        // that does not wait.
        s.lastSave = now;
        path = s.coverageFile;
        text = s.coverage.saveText(s.stationLat, s.stationLon);
    }
    // The disk work happens outside the lock the page's requests take.
    std::string why;
    if (!writeFileAtomically(path, text, why))
        log_info("Station page: saving the coverage file %s failed (%s).\n", path.c_str(), why.c_str());
}

std::string web_rangeJson() {
    std::lock_guard<std::mutex> lk(ws().mu);
    return ws().range.json();
}

// -1 means no station is set, so nothing can be measured; 0 means no position was counted in the
// last minute.
double web_maxRangeM(int64_t wallMs) {
    std::lock_guard<std::mutex> lk(ws().mu);
    if (ws().stationLat == 0 && ws().stationLon == 0) return -1;
    return ws().range.lastMinuteM(wallMs);
}

void web_setCoverageSavePeriodForTests(std::chrono::milliseconds period) {
    std::lock_guard<std::mutex> lk(ws().mu);
    ws().savePeriod = period;
}

// The station position is kept: a test that needs none calls web_setStation(0, 0). The cached sine
// and cosine may stay, as they are checked against the station before use.
void web_resetStateForTests() {
    std::lock_guard<std::mutex> lk(ws().mu);
    WebState& s = ws();
    s.texts.clear();
    s.coverage = CoverageMap();
    s.history = RateHistory();
    s.range = RangeHistory();
    s.coverageFile.clear();
    s.lastCounts = {};
    s.savePeriod = std::chrono::minutes(10);
}
