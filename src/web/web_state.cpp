#include "web/web_state.h"

#include <jansson.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "modes/position.h"

namespace {

struct WebState {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<const std::string>> texts;
    CoverageMap coverage;
    RateHistory history;
    RangeHistory range;
    double stationLat = 0, stationLon = 0;
    AircraftCounts lastCounts;
};

WebState& ws() {
    static WebState s;
    return s;
}

double bearingDeg(double lat1, double lon1, double lat2, double lon2) {
    const double d2r = M_PI / 180;
    double p1 = lat1 * d2r, p2 = lat2 * d2r, dl = (lon2 - lon1) * d2r;
    double y = sin(dl) * cos(p2);
    double x = cos(p1) * sin(p2) - sin(p1) * cos(p2) * cos(dl);
    double b = atan2(y, x) / d2r;
    return b < 0 ? b + 360 : b;
}

int countOf(const std::string& text, const char* needle) {
    int n = 0;
    size_t len = strlen(needle);
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + len)) ++n;
    return n;
}

}  // namespace

void CoverageMap::add(double bearing, double distanceM, double lat, double lon, int64_t wallMs) {
    if (!std::isfinite(bearing) || !std::isfinite(distanceM) || distanceM <= 0) return;
    int64_t hour = wallMs / 3600000;
    Bucket& b = buckets_[size_t(((hour % kHours) + kHours) % kHours)];
    if (b.hour != hour) {
        b.hour = hour;
        b.cells = {};
    }
    int sector = int(std::floor(fmod(fmod(bearing, 360) + 360, 360) / 10)) % kSectors;
    Cell& c = b.cells[size_t(sector)];
    if (distanceM > c.distanceM) c = Cell{distanceM, lat, lon};
}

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
        snprintf(buf, sizeof buf, "{\"bearing\":%d,\"distance_km\":%.1f,\"lat\":%.4f,\"lon\":%.4f}", s * 10,
                 best->distanceM / 1000, best->lat, best->lon);
        out += buf;
    }
    return out + "]}";
}

void RangeHistory::add(double distanceM, int64_t wallMs) {
    if (!std::isfinite(distanceM) || distanceM <= 0) return;
    auto put = [&](std::deque<Entry>& d, int64_t key, size_t keep, int64_t span) {
        // After a step back of the clock the newest entry stands for now.
        if (d.empty() || d.back().key < key) d.push_back(Entry{key, distanceM});
        else d.back().maxM = std::max(d.back().maxM, distanceM);
        while (d.size() > keep || (!d.empty() && d.front().key <= d.back().key - span)) d.pop_front();
    };
    put(seconds_, wallMs / 1000, 61, 60);
    put(slots_, wallMs / kSlotMs, kSlots, int64_t(kSlots));
}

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
        snprintf(buf, sizeof buf, "%s{\"t\":%lld,\"max_km\":%.1f}", i ? "," : "",
                 (long long)(slots_[i].key * kSlotMs / 1000), slots_[i].maxM / 1000);
        out += buf;
    }
    return out + "]}";
}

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
        if (m.decoded >= 0) {
            snprintf(buf, sizeof buf, ",\"decoded\":%ld", m.decoded);
            out += buf;
        }
        out += "}";
        first = false;
    }
    return out + "]}";
}

AircraftCounts web_countAircraft(const std::string& text) {
    // Every aircraft object starts with its hex key and a position always carries "lat".
    return AircraftCounts{countOf(text, "{\"hex\":"), countOf(text, ",\"lat\":")};
}

void web_setStation(double lat, double lon) {
    std::lock_guard<std::mutex> lk(ws().mu);
    ws().stationLat = lat;
    ws().stationLon = lon;
}

void web_publish(const char* file, const std::string& text, int64_t wallMs) {
    auto copy = std::make_shared<const std::string>(text);
    bool aircraft = strcmp(file, "skyvane_aircraft.json") == 0;
    bool stats = strcmp(file, "skyvane_stats.json") == 0;
    // Parsing happens outside the lock; request threads only ever copy a pointer. The
    // aircraft file is parsed only for the coverage, which needs the station position:
    // without one, parsing it every second was most of the daemon's cost per message.
    bool haveStation;
    {
        std::lock_guard<std::mutex> lk(ws().mu);
        haveStation = ws().stationLat != 0 || ws().stationLon != 0;
    }
    json_t* root = nullptr;
    if ((aircraft && haveStation) || stats) root = json_loadb(text.data(), text.size(), 0, nullptr);
    std::lock_guard<std::mutex> lk(ws().mu);
    WebState& s = ws();
    s.texts[file] = copy;
    if (aircraft) {
        s.lastCounts = web_countAircraft(text);
        json_t* list = root ? json_object_get(root, "aircraft") : nullptr;
        bool station = s.stationLat != 0 || s.stationLon != 0;
        if (station && json_is_array(list)) {
            size_t i;
            json_t* ac;
            json_array_foreach(list, i, ac) {
                json_t* la = json_object_get(ac, "lat");
                json_t* lo = json_object_get(ac, "lon");
                if (!json_is_number(la) || !json_is_number(lo)) continue;
                double lat = json_number_value(la), lon = json_number_value(lo);
                double d = greatCircleMeters(s.stationLat, s.stationLon, lat, lon);
                s.coverage.add(bearingDeg(s.stationLat, s.stationLon, lat, lon), d, lat, lon, wallMs);
                s.range.add(d, wallMs);
            }
        }
    } else if (stats && root) {
        json_t* minute = json_object_get(root, "last1min");
        json_t* msgs = minute ? json_object_get(minute, "messages") : nullptr;
        json_t* end = minute ? json_object_get(minute, "end") : nullptr;
        json_t* cpr = minute ? json_object_get(minute, "cpr") : nullptr;
        json_t* gok = cpr ? json_object_get(cpr, "global_ok") : nullptr;
        json_t* lok = cpr ? json_object_get(cpr, "local_ok") : nullptr;
        long decoded = json_is_integer(gok) && json_is_integer(lok)
                           ? long(json_integer_value(gok) + json_integer_value(lok))
                           : -1;
        if (json_is_integer(msgs)) {
            int64_t endMs = json_is_number(end) ? int64_t(json_number_value(end) * 1000) : wallMs;
            s.history.addMinute(endMs, uint64_t(json_integer_value(msgs)), s.lastCounts.total,
                                s.lastCounts.withPosition, decoded);
        }
    }
    if (root) json_decref(root);
}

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

std::string web_rangeJson() {
    std::lock_guard<std::mutex> lk(ws().mu);
    return ws().range.json();
}

double web_maxRangeM(int64_t wallMs) {
    std::lock_guard<std::mutex> lk(ws().mu);
    if (ws().stationLat == 0 && ws().stationLon == 0) return -1;
    return ws().range.lastMinuteM(wallMs);
}

void web_resetStateForTests() {
    std::lock_guard<std::mutex> lk(ws().mu);
    WebState& s = ws();
    s.texts.clear();
    s.coverage = CoverageMap();
    s.history = RateHistory();
    s.range = RangeHistory();
    s.lastCounts = {};
}
