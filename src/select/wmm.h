// The World Magnetic Model, evaluated from the coefficient text built into the program.
// Only the declination is used (to turn a magnetic heading into a true heading), but the
// evaluation gives the usual outputs.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace wmm {

constexpr int kMaxDegree = 12;

// The built-in coefficient text, one record per line.
extern const char* const kWmm2020Lines[];
extern const std::size_t kWmm2020LineCount;

struct Model {
    double epoch = 0;
    std::string name;
    // Schmidt semi-normalised coefficients and their yearly rates, indexed [n][m].
    double g[kMaxDegree + 1][kMaxDegree + 1] = {};
    double h[kMaxDegree + 1][kMaxDegree + 1] = {};
    double dg[kMaxDegree + 1][kMaxDegree + 1] = {};
    double dh[kMaxDegree + 1][kMaxDegree + 1] = {};
};

struct Result {
    double declination = 0;  // degrees, east positive
    double inclination = 0;  // degrees, down positive
    double total = 0;        // total intensity, nT
    double grid_variation = 0;  // degrees; equals the declination outside the polar regions
};

// Parses coefficient text in the published file layout. On failure returns false and sets
// `error` to the message the program prints before exiting.
bool parseModel(const std::vector<std::string>& lines, int maxDegree, Model& out, std::string& error);

// Evaluates a parsed model. altKm: height above the WGS-84 ellipsoid; lat/lon: geodetic
// degrees; year: decimal year (extrapolated linearly outside the model's life).
Result evaluate(const Model& model, double altKm, double latDeg, double lonDeg, double year);

// The built-in model: parsed on the first call (a broken table prints its message on
// standard error and ends the program with status 1), and the last inputs cached so an
// unchanged position and time is not recomputed. Thread-safe.
Result geomag(double altKm, double latDeg, double lonDeg, double year);

}  // namespace wmm
