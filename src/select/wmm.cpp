/*
 * Computes the direction and strength of the Earth's magnetic field at a point and time from
 * spherical harmonic coefficients. parseModel fills a Model from text lines, and evaluate is a
 * pure calculation on such a model. geomag joins the two: under one mutex it parses the built-in
 * table once, then answers from the last result or calls evaluate. The model has to be parsed
 * before evaluate can give a meaningful field.
 */
#include "select/wmm.h"
#include "log/log.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace wmm {
namespace {

constexpr double kSemiMajor = 6378.137;      // WGS-84, km
constexpr double kSemiMinor = 6356.7523142;  // WGS-84, km
constexpr double kRefRadius = 6371.2;        // geomagnetic reference sphere, km
constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;

}  // namespace

bool parseModel(const std::vector<std::string>& lines, int maxDegree, Model& out, std::string& error) {
    // Clearing first means coefficients without a record stay zero. After a failure, out may hold
    // the records read so far.
    out = Model{};
    // The arrays end at kMaxDegree, so this clamp, with the checks on n and m below, keeps the
    // writes inside them.
    if (maxDegree > kMaxDegree) maxDegree = kMaxDegree;
    if (lines.empty()) {
        error = "Invalid header in model file WMM.COF";
        return false;
    }
    char name[64] = {};
    if (std::sscanf(lines[0].c_str(), "%lf %63s", &out.epoch, name) < 2) {
        error = "Invalid header in model file WMM.COF";
        return false;
    }
    out.name = name;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.compare(0, 4, "9999") == 0) break;
        int n = 0, m = 0;
        double g = 0, h = 0, dg = 0, dh = 0;
        if (std::sscanf(line.c_str(), "%d %d %lf %lf %lf %lf", &n, &m, &g, &h, &dg, &dh) < 6) {
            error = "Corrupt record in model file WMM.COF";
            return false;
        }
        // Ends the reading instead of skipping the record, so records have to be sorted by rising
        // n.
        if (n > maxDegree) break;
        if (m < 0 || m > n || n < 0) {
            error = "Corrupt record in model file WMM.COF";
            return false;
        }
        out.g[n][m] = g;
        out.h[n][m] = h;
        out.dg[n][m] = dg;
        out.dh[n][m] = dh;
    }
    return true;
}

Result evaluate(const Model& model, double altKm, double latDeg, double lonDeg, double year) {
    const int N = kMaxDegree;
    const double dt = year - model.epoch;

    // Geodetic to geocentric spherical coordinates on the WGS-84 ellipsoid.
    const double phi = latDeg * kDeg;
    const double lambda = lonDeg * kDeg;
    const double e2 = 1.0 - (kSemiMinor * kSemiMinor) / (kSemiMajor * kSemiMajor);
    const double sphi = std::sin(phi), cphi = std::cos(phi);
    // Radius of curvature in the prime vertical: the distance along the ellipsoid's normal from
    // the surface to the polar axis.
    const double rc = kSemiMajor / std::sqrt(1.0 - e2 * sphi * sphi);
    const double p = (rc + altKm) * cphi;
    const double z = (rc * (1.0 - e2) + altKm) * sphi;
    const double r = std::sqrt(p * p + z * z);
    const double phic = std::asin(z / r);  // geocentric latitude

    // Associated Legendre functions of cos(colatitude) = sin(phic), Schmidt semi-normalised,
    // with their derivatives with respect to the colatitude.
    const double x = std::sin(phic);
    double y = std::cos(phic);
    // At the geographic poles the east component is a limit; a tiny offset keeps the
    // division finite without visibly changing the result.
    if (y < 1e-10) y = 1e-10;

    // Filled by rising n, because each entry is built from degrees n - 1 and n - 2. For example
    // P[2][0] is x * x - 1/3, and S[2][0] = 1.5 scales it to 1.5 * x * x - 0.5.
    double P[N + 1][N + 1] = {};
    double dP[N + 1][N + 1] = {};
    P[0][0] = 1.0;
    dP[0][0] = 0.0;
    for (int n = 1; n <= N; ++n) {
        for (int m = 0; m <= n; ++m) {
            if (n == m) {
                P[n][m] = y * P[n - 1][m - 1];
                dP[n][m] = y * dP[n - 1][m - 1] + x * P[n - 1][m - 1];
            } else if (n == 1 && m == 0) {
                P[n][m] = x * P[n - 1][m];
                dP[n][m] = x * dP[n - 1][m] - y * P[n - 1][m];
            } else {
                const double k =
                    n > 1 ? (double((n - 1) * (n - 1) - m * m) / double((2 * n - 1) * (2 * n - 3))) : 0.0;
                // For m = n - 1 the entry two degrees down lies outside the triangle m <= n; k is
                // zero there as well.
                const double p2 = (n >= 2 && m <= n - 2) ? P[n - 2][m] : 0.0;
                const double dp2 = (n >= 2 && m <= n - 2) ? dP[n - 2][m] : 0.0;
                P[n][m] = x * P[n - 1][m] - k * p2;
                dP[n][m] = x * dP[n - 1][m] - y * P[n - 1][m] - k * dp2;
            }
        }
    }
    // Gauss-normalised to Schmidt semi-normalised.
    double S[N + 1][N + 1] = {};
    S[0][0] = 1.0;
    for (int n = 1; n <= N; ++n) {
        // Column 0 comes from the degree above it, and the rest of the row from its left
        // neighbour. The factor 2 enters once, at m = 1, and is carried on to higher orders.
        S[n][0] = S[n - 1][0] * double(2 * n - 1) / double(n);
        for (int m = 1; m <= n; ++m)
            S[n][m] = S[n][m - 1] * std::sqrt(double(n - m + 1) * (m == 1 ? 2.0 : 1.0) / double(n + m));
    }

    double cosm[N + 1], sinm[N + 1];
    for (int m = 0; m <= N; ++m) {
        cosm[m] = std::cos(m * lambda);
        sinm[m] = std::sin(m * lambda);
    }

    double Xp = 0, Yp = 0, Zp = 0;  // geocentric north, east, down
    const double ratio = kRefRadius / r;
    // Starts at the square, so the multiplication at the top of the loop gives the cube for n = 1.
    double ar = ratio * ratio;
    for (int n = 1; n <= N; ++n) {
        ar *= ratio;  // (a/r)^(n+2)
        double sx = 0, sy = 0, sz = 0;
        for (int m = 0; m <= n; ++m) {
            // Coefficients move linearly with time: dt is in years since the epoch and is negative
            // before it.
            const double g = model.g[n][m] + dt * model.dg[n][m];
            const double h = model.h[n][m] + dt * model.dh[n][m];
            const double pnm = P[n][m] * S[n][m];
            const double dpnm = dP[n][m] * S[n][m];
            const double gc = g * cosm[m] + h * sinm[m];
            sx += gc * dpnm;
            sy += m * (g * sinm[m] - h * cosm[m]) * pnm;
            sz += gc * pnm;
        }
        Xp += ar * sx;
        Yp += ar * sy;
        Zp -= (n + 1) * ar * sz;
    }
    // The east component carries a division by the sine of the colatitude, which is y. It is taken
    // out of the sums and done once here.
    Yp /= y;

    // Back to the geodetic frame.
    const double psi = phic - phi;
    const double X = Xp * std::cos(psi) - Zp * std::sin(psi);
    const double Y = Yp;
    const double Z = Xp * std::sin(psi) + Zp * std::cos(psi);

    Result res;
    const double H = std::sqrt(X * X + Y * Y);
    res.total = std::sqrt(H * H + Z * Z);
    res.declination = std::atan2(Y, X) / kDeg;
    res.inclination = std::atan2(Z, H) / kDeg;
    res.grid_variation = res.declination;
    if (std::fabs(latDeg) >= 55.0) {
        // Longitude is subtracted in the north and added in the south, then wrapped into (-180,
        // 180]. At 80 degrees north, longitude -170 and declination 20 give 190, which becomes
        // -170.
        res.grid_variation = latDeg > 0 ? res.declination - lonDeg : res.declination + lonDeg;
        while (res.grid_variation > 180.0) res.grid_variation -= 360.0;
        while (res.grid_variation <= -180.0) res.grid_variation += 360.0;
    }
    return res;
}

namespace {

struct BuiltinModel {
    std::mutex mutex;
    bool parsed = false;
    Model model;
    bool have_last = false;
    double last_alt = 0, last_lat = 0, last_lon = 0, last_year = 0;
    Result last;
};

BuiltinModel& builtin() {
    // A function-local static is built on the first call, and the language makes that
    // initialisation thread-safe, so the mutex exists before anyone locks it.
    static BuiltinModel state;
    return state;
}

}  // namespace

Result geomag(double altKm, double latDeg, double lonDeg, double year) {
    BuiltinModel& s = builtin();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.parsed) {
        std::vector<std::string> lines(kWmm2020Lines, kWmm2020Lines + kWmm2020LineCount);
        std::string error;
        if (!parseModel(lines, kMaxDegree, s.model, error)) {
            log_console(LogPriority::Err, "%s\n", error.c_str());
            std::exit(1);
        }
        s.parsed = true;
    }
    // Exact comparison: the smallest change in an input leads to a new evaluation. The result is
    // copied out before the lock is released, so another thread cannot change it midway.
    if (s.have_last && altKm == s.last_alt && latDeg == s.last_lat && lonDeg == s.last_lon &&
        year == s.last_year)
        return s.last;
    s.last = evaluate(s.model, altKm, latDeg, lonDeg, year);
    s.have_last = true;
    s.last_alt = altKm;
    s.last_lat = latDeg;
    s.last_lon = lonDeg;
    s.last_year = year;
    return s.last;
}

}  // namespace wmm
