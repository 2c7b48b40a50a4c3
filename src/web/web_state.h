// What the station page and the metrics serve, kept in memory: the latest text of each
// state file (handed over by the state-file writer, so the endpoints serve the same bytes
// the files hold), the farthest position per 10-degree sector over the last 24 hours,
// and the message rate and aircraft count of the last two hours.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "state/json_state.h"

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
    // The buckets as a file's text, measured from the station at lat/lon.
    std::string saveText(double stationLat, double stationLon) const;
    // Takes the buckets of a saveText(). False (this map left as it was) with the reason
    // in `why` when the text is damaged or measured from another station position.
    bool loadText(const std::string& text, double stationLat, double stationLon, std::string& why);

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

// The farthest position seen: per second over the last minute (for the metrics) and
// per 10 minutes over the last two hours (for the page's range chart).
class RangeHistory {
public:
    static constexpr int64_t kSlotMs = 600000;
    static constexpr size_t kSlots = 12;
    void add(double distanceM, int64_t wallMs);
    // Farthest in the minute before wallMs, 0 when nothing was seen.
    double lastMinuteM(int64_t wallMs) const;
    // {"slots":[{"t":start seconds,"max_km":..}, ...]} oldest first.
    std::string json() const;

private:
    struct Entry {
        int64_t key;  // second or slot number
        double maxM;
    };
    std::deque<Entry> seconds_, slots_;
};

// One entry per closed statistics minute, the last 120 kept.
class RateHistory {
public:
    static constexpr size_t kMinutes = 120;
    // positionsDecoded: positions the decoder made in the minute (-1 when the file has none).
    void addMinute(int64_t endWallMs, uint64_t messages, int aircraft, int withPosition, long positionsDecoded = -1);
    // {"minutes":[{"t":seconds,"messages":n,"aircraft":n,"positions":n[,"decoded":n]}, ...]}
    std::string json() const;
    size_t size() const { return minutes_.size(); }

private:
    struct Minute {
        int64_t t;
        uint64_t messages;
        int aircraft, positions;
        long decoded;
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
// Distance (as greatCircleMeters) and initial bearing (degrees from north, [0, 360))
// from the station to a position, as the coverage plot takes them.
void web_distanceAndBearing(double stationLat, double stationLon, double lat, double lon, double* meters,
                            double* bearing);
// The station page's copy of the status file: the same members without "mac" and
// "ip"; nullopt when the text does not parse.
std::optional<std::string> web_pageStatusCopy(const std::string& statusText);
// Takes one state-file text as written (called by the writer, on the main thread). With
// the aircraft list as data (`aircraft`), the text is kept as it is and never parsed;
// with the status file's page copy made by its writer (`statusPage`), that copy is
// served and the text is not parsed either.
void web_publish(const char* file, std::shared_ptr<const std::string> text, int64_t wallMs,
                 const JsonAircraftSummary* aircraft, const std::optional<std::string>* statusPage = nullptr);
void web_publish(const char* file, const std::string& text, int64_t wallMs);
// Latest text of a state file ("skyvane_aircraft.json"), nullptr before the first. Only
// the files the page serves are kept (`web_servedStateFiles`); the history files and any
// other text handed over are not.
std::shared_ptr<const std::string> web_stateText(const std::string& file);
// The state files the page serves under /data/<name>.json, as {"aircraft", ...}.
const std::vector<std::string>& web_servedStateFiles();
std::string web_coverageJson(int64_t wallMs);
// Keeps the coverage in `path` across restarts: restores it now (a damaged file is
// ignored with a log line), then web_saveCoverage rewrites the file atomically.
void web_keepCoverageIn(const std::string& path);
// Saves now when a file is set; with `onlyIfDue`, at most every 10 minutes. It syncs the
// file and its folder, which can take seconds on a busy SD card: the page's thread
// calls it, never the thread that reads the source and writes the state files.
void web_saveCoverage(bool onlyIfDue);
// Tests only: the period of the saves that are due (10 minutes).
void web_setCoverageSavePeriodForTests(std::chrono::milliseconds period);
// Largest coverage file read back; the real one is about 40 KB at most.
constexpr size_t kCoverageFileMax = 256 * 1024;
std::string web_historyJson();
std::string web_rangeJson();
// Farthest position in the minute before wallMs in metres; -1 without a station position.
double web_maxRangeM(int64_t wallMs);
void web_resetStateForTests();
