#include "modes/cpr.h"

#include <cmath>
#include <cstdlib>

namespace {

constexpr double kFrac = 131072.0;  // 2^17

// Modulo that stays in 0..n-1 for negative dividends too.
int cprMod(int a, int b) {
    int res = a % b;
    if (res < 0) res += b;
    return res;
}

// Floating modulo in 0..b.
double cprModDouble(double a, double b) {
    double res = std::fmod(a, b);
    if (res < 0) res += b;
    return res;
}

int cprN(double lat, int fflag) {
    int nl = cprNL(lat) - (fflag ? 1 : 0);
    return nl < 1 ? 1 : nl;
}

// Common tail of the global decodes once both latitudes are known: checks them,
// then takes the longitude from the newer report's zone. `span` is 360 for the
// airborne grid, 90 for the surface grid. Returns 0, -1 or -2 as the callers do.
int cprGlobalLon(double rlat0, double rlat1, double lon0, double lon1, int fflag, double span,
                 double* rlat, double* rlon) {
    if (rlat0 < -90 || rlat0 > 90 || rlat1 < -90 || rlat1 > 90) return -2;
    if (cprNL(rlat0) != cprNL(rlat1)) return -1;

    const int nl = cprNL(rlat0);
    const int m = static_cast<int>(std::floor((((lon0 * (nl - 1)) - (lon1 * nl)) / kFrac) + 0.5));
    const int ni = cprN(fflag ? rlat1 : rlat0, fflag);
    *rlon = (cprMod(m, ni) + (fflag ? lon1 : lon0) / kFrac) * span / ni;
    *rlat = fflag ? rlat1 : rlat0;
    return 0;
}

}  // namespace

int cprNL(double lat) {
    if (lat < 0) lat = -lat;
    // Transition latitudes of the published zone table: below kTransition[i] the
    // band has 59 - i zones. Precomputed so that no trigonometry runs per report.
    static constexpr double kTransition[58] = {
        10.47047130, 14.82817437, 18.18626357, 21.02939493, 23.54504487, 25.82924707, 27.93898710,
        29.91135686, 31.77209708, 33.53993436, 35.22899598, 36.85025108, 38.41241892, 39.92256684,
        41.38651832, 42.80914012, 44.19454951, 45.54626723, 46.86733252, 48.16039128, 49.42776439,
        50.67150166, 51.89342469, 53.09516153, 54.27817472, 55.44378444, 56.59318756, 57.72747354,
        58.84763776, 59.95459277, 61.04917774, 62.13216659, 63.20427479, 64.26616523, 65.31845310,
        66.36171008, 67.39646774, 68.42322022, 69.44242631, 70.45451075, 71.45986473, 72.45884545,
        73.45177442, 74.43893416, 75.42056257, 76.39684391, 77.36789461, 78.33374083, 79.29428225,
        80.24923213, 81.19801349, 82.13956981, 83.07199445, 83.99173563, 84.89166191, 85.75541621,
        86.53536998, 87.00000000};
    for (int i = 0; i < 58; ++i) {
        if (lat < kTransition[i]) return 59 - i;
    }
    return 1;
}

int cprDecodeAirborne(int even_cprlat, int even_cprlon, int odd_cprlat, int odd_cprlon, int fflag,
                      double* out_lat, double* out_lon) {
    const double dlat0 = 360.0 / 60.0;
    const double dlat1 = 360.0 / 59.0;
    const double lat0 = even_cprlat;
    const double lat1 = odd_cprlat;
    const double lon0 = even_cprlon;
    const double lon1 = odd_cprlon;

    const int j = static_cast<int>(std::floor(((59 * lat0 - 60 * lat1) / kFrac) + 0.5));
    double rlat0 = dlat0 * (cprMod(j, 60) + lat0 / kFrac);
    double rlat1 = dlat1 * (cprMod(j, 59) + lat1 / kFrac);
    if (rlat0 >= 270) rlat0 -= 360;
    if (rlat1 >= 270) rlat1 -= 360;

    double rlat, rlon;
    const int rc = cprGlobalLon(rlat0, rlat1, lon0, lon1, fflag, 360.0, &rlat, &rlon);
    if (rc != 0) return rc;
    // -180 up to but excluding 180
    rlon -= std::floor((rlon + 180) / 360) * 360;

    *out_lat = rlat;
    *out_lon = rlon;
    return 0;
}

int cprDecodeSurface(double reflat, double reflon, int even_cprlat, int even_cprlon, int odd_cprlat,
                     int odd_cprlon, int fflag, double* out_lat, double* out_lon) {
    const double dlat0 = 90.0 / 60.0;
    const double dlat1 = 90.0 / 59.0;
    const double lat0 = even_cprlat;
    const double lat1 = odd_cprlat;
    const double lon0 = even_cprlon;
    const double lon1 = odd_cprlon;

    const int j = static_cast<int>(std::floor(((59 * lat0 - 60 * lat1) / kFrac) + 0.5));
    double rlat0 = dlat0 * (cprMod(j, 60) + lat0 / kFrac);
    double rlat1 = dlat1 * (cprMod(j, 59) + lat1 / kFrac);

    // The surface grid repeats every 90 degrees; only the quadrants -90..0 and
    // 0..90 exist, so pick the one on the reference's side.
    auto quadrant = [reflat](double r) {
        if (r == 0) {
            if (reflat < -45) return -90.0;
            if (reflat > 45) return 90.0;
            return 0.0;
        }
        if (r - reflat > 45) return r - 90;
        return r;
    };
    rlat0 = quadrant(rlat0);
    rlat1 = quadrant(rlat1);

    double rlat, rlon;
    const int rc = cprGlobalLon(rlat0, rlat1, lon0, lon1, fflag, 90.0, &rlat, &rlon);
    if (rc != 0) return rc;

    // Longitude repeats every 90 degrees too: move it next to the reference.
    rlon += std::floor((reflon - rlon + 45) / 90) * 90;
    rlon -= std::floor((rlon + 180) / 360) * 360;

    *out_lat = rlat;
    *out_lon = rlon;
    return 0;
}

int cprDecodeRelative(double reflat, double reflon, int cprlat, int cprlon, int fflag, int surface,
                      double* out_lat, double* out_lon) {
    const double dlat = (surface ? 90.0 : 360.0) / (fflag ? 59.0 : 60.0);
    const double fractional_lat = cprlat / kFrac;
    const double fractional_lon = cprlon / kFrac;

    const double j = std::floor(reflat / dlat) +
                     std::floor(0.5 + cprModDouble(reflat, dlat) / dlat - fractional_lat);
    double rlat = dlat * (j + fractional_lat);
    if (rlat >= 270) rlat -= 360;

    if (rlat < -90 || rlat > 90) return -1;
    if (std::fabs(rlat - reflat) > dlat / 2) return -1;

    const double dlon = (surface ? 90.0 : 360.0) / cprN(rlat, fflag);
    const double m = std::floor(reflon / dlon) +
                     std::floor(0.5 + cprModDouble(reflon, dlon) / dlon - fractional_lon);
    double rlon = dlon * (m + fractional_lon);
    if (rlon > 180) rlon -= 360;

    if (std::fabs(rlon - reflon) > dlon / 2) return -1;
    // A reference just east of the antimeridian puts an aircraft just west of it below
    // -180: the same place, but off the globe for everyone who reads the position.
    if (rlon < -180) rlon += 360;

    *out_lat = rlat;
    *out_lon = rlon;
    return 0;
}
