// What the station page and the metrics serve, kept in memory: the latest text of each
// state file (handed over by the state-file writer, so the endpoints serve the same bytes
// the files hold), the farthest position per 10-degree sector over the last 24 hours,
// and the message rate and aircraft count of the last two hours.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "net/json_state.h"

// Farthest position per sector, in hourly buckets so old ones age out: 36 sectors x 24
// buckets, whatever the traffic.
class CoverageMap {
public:
    static constexpr int kSectors = 36;
    static constexpr int kHours = 24;
    // A position at bearing/distance from the station, seen at wallMs.
    void add(double bearingDeg, double distanceM, double lat, double lon, int64_t wallMs);
    // {"sectors":[{"bearing":0,"distance_km":..,"lat":..,"lon":..}|null, ...]} over the
    // 24 hours before wallMs.
    std::string json(int64_t wallMs) const;
    double farthestM(int sector, int64_t wallMs) const;

private:
    struct Cell {
        double distanceM = 0, lat = 0, lon = 0;
    };
    struct Bucket {
        int64_t hour = -1;  // wallMs / 3600000 of this bucket
        std::array<Cell, kSectors> cells{};
    };
    std::array<Bucket, kHours> buckets_{};
};

// One entry per closed statistics minute, the last 120 kept.
class RateHistory {
public:
    static constexpr size_t kMinutes = 120;
    void addMinute(int64_t endWallMs, uint64_t messages, int aircraft, int withPosition);
    // {"minutes":[{"t":seconds,"messages":n,"aircraft":n,"positions":n}, ...]}
    std::string json() const;
    size_t size() const { return minutes_.size(); }

private:
    struct Minute {
        int64_t t;
        uint64_t messages;
        int aircraft, positions;
    };
    std::deque<Minute> minutes_;
};

// Aircraft in an aircraft-list text: all of them, and those with a position.
struct AircraftCounts {
    int total = 0, withPosition = 0;
};
AircraftCounts web_countAircraft(const std::string& aircraftJson);

// The station position the coverage is measured from.
void web_setStation(double lat, double lon);
// The station page's copy of the status file: the same members without "mac" and
// "ip"; nullopt when the text does not parse.
std::optional<std::string> web_pageStatusCopy(const std::string& statusText);
// Takes one state-file text as written (called by the writer, on the main thread). With
// the aircraft list as data (`aircraft`), the text is kept as it is and never parsed.
void web_publish(const char* file, std::shared_ptr<const std::string> text, int64_t wallMs,
                 const JsonAircraftSummary* aircraft);
void web_publish(const char* file, const std::string& text, int64_t wallMs);
// Latest text of a state file ("skyvane_aircraft.json"), nullptr before the first.
std::shared_ptr<const std::string> web_stateText(const std::string& file);
std::string web_coverageJson(int64_t wallMs);
std::string web_historyJson();
void web_resetStateForTests();
