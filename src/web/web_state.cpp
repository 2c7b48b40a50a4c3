#include "web/web_state.h"

#include <jansson.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "modes/position.h"

namespace {

struct WebState {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<const std::string>> texts;
    CoverageMap coverage;
    RateHistory history;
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

void RateHistory::addMinute(int64_t endWallMs, uint64_t messages, int aircraft, int withPosition) {
    minutes_.push_back(Minute{endWallMs / 1000, messages, aircraft, withPosition});
    while (minutes_.size() > kMinutes) minutes_.pop_front();
}

std::string RateHistory::json() const {
    std::string out = "{\"minutes\":[";
    bool first = true;
    for (const Minute& m : minutes_) {
        char buf[128];
        snprintf(buf, sizeof buf, "%s{\"t\":%lld,\"messages\":%llu,\"aircraft\":%d,\"positions\":%d}",
                 first ? "" : ",", (long long)m.t, (unsigned long long)m.messages, m.aircraft, m.positions);
        out += buf;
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

std::optional<std::string> web_pageStatusCopy(const std::string& statusText) {
    json_t* root = json_loadb(statusText.data(), statusText.size(), 0, nullptr);
    if (!json_is_object(root)) {
        json_decref(root);
        return std::nullopt;
    }
    json_object_del(root, "mac");
    json_object_del(root, "ip");
    char* dumped = json_dumps(root, JSON_COMPACT | JSON_PRESERVE_ORDER | JSON_REAL_PRECISION(10));
    json_decref(root);
    if (!dumped) return std::nullopt;
    std::string out = std::string(dumped) + "\n";
    free(dumped);
    return out;
}

namespace {

void addCoverage(WebState& s, double lat, double lon, int64_t wallMs) {
    // Only a position on the globe: anything else would print past the plot's
    // fixed-width fields and leave it unreadable.
    if (!(std::fabs(lat) <= 90 && std::fabs(lon) <= 180)) return;
    double d = greatCircleMeters(s.stationLat, s.stationLon, lat, lon);
    s.coverage.add(bearingDeg(s.stationLat, s.stationLon, lat, lon), d, lat, lon, wallMs);
}

}  // namespace

void web_publish(const char* file, std::shared_ptr<const std::string> text, int64_t wallMs,
                 const JsonAircraftSummary* summary) {
    // The page is open to the whole LAN: its status copy leaves out the station's
    // hardware address and the link's local address (the file keeps them). A text that
    // does not parse is not published, so nothing leaks through a broken file.
    if (strcmp(file, "skyvane_status.json") == 0) {
        std::optional<std::string> page = web_pageStatusCopy(*text);
        if (!page) return;
        text = std::make_shared<const std::string>(std::move(*page));
    }
    const bool aircraft = strcmp(file, "skyvane_aircraft.json") == 0;
    const bool stats = strcmp(file, "skyvane_stats.json") == 0;
    // Parsing happens outside the lock; request threads only ever copy a pointer. The
    // aircraft file is parsed only for the coverage, which needs the station position,
    // and only when its writer did not hand over the aircraft as data.
    bool haveStation;
    {
        std::lock_guard<std::mutex> lk(ws().mu);
        haveStation = ws().stationLat != 0 || ws().stationLon != 0;
    }
    json_t* root = nullptr;
    if ((aircraft && haveStation && !summary) || stats) root = json_loadb(text->data(), text->size(), 0, nullptr);
    std::lock_guard<std::mutex> lk(ws().mu);
    WebState& s = ws();
    s.texts[file] = text;
    if (aircraft) {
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
        if (json_is_integer(msgs)) {
            // An end time no clock can hold (it would not even convert) counts as now.
            const double endS = json_is_number(end) ? json_number_value(end) : NAN;
            int64_t endMs = std::fabs(endS) < 1e12 ? int64_t(endS * 1000) : wallMs;
            s.history.addMinute(endMs, uint64_t(json_integer_value(msgs)), s.lastCounts.total,
                                s.lastCounts.withPosition);
        }
    }
    if (root) json_decref(root);
}

void web_publish(const char* file, const std::string& text, int64_t wallMs) {
    web_publish(file, std::make_shared<const std::string>(text), wallMs, nullptr);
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

void web_resetStateForTests() {
    std::lock_guard<std::mutex> lk(ws().mu);
    WebState& s = ws();
    s.texts.clear();
    s.coverage = CoverageMap();
    s.history = RateHistory();
    s.lastCounts = {};
}
