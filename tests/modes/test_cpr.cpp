// CPR decoding checked against positions made by the simulator's encoder, against a
// published worked example, and on the zone and range boundaries.
#include "modes/cpr.h"

#include "cpr_encode.h"

#include <gtest/gtest.h>

#include <cmath>

using cprtest::Cpr;
using cprtest::encode;

namespace {

// Closed-form zone count, used only to cross-check the table. Kept here rather than
// taken from the simulator so the check stays independent of both.
int nlFormula(double lat) {
    const double nz = 15;
    const double a = 1 - std::cos(M_PI / (2 * nz));
    const double c = std::cos(M_PI / 180.0 * std::fabs(lat));
    return static_cast<int>(std::floor(2 * M_PI / std::acos(1 - a / (c * c))));
}

constexpr double kTol = 0.0002;  // a few tens of metres: the 17-bit grid step

}  // namespace

TEST(CprNL, MatchesClosedFormAwayFromTransitions) {
    for (int i = -8999; i <= 8999; ++i) {
        const double lat = i / 100.0;
        if (std::fabs(lat) >= 87.0) {
            EXPECT_EQ(cprNL(lat), 1) << lat;
            continue;
        }
        // Skip the few samples that sit within rounding of a transition latitude.
        if (nlFormula(lat - 1e-6) != nlFormula(lat + 1e-6)) continue;
        EXPECT_EQ(cprNL(lat), nlFormula(lat)) << lat;
    }
}

TEST(CprNL, Boundaries) {
    EXPECT_EQ(cprNL(0), 59);
    EXPECT_EQ(cprNL(10), 59);
    EXPECT_EQ(cprNL(-10), 59);
    EXPECT_EQ(cprNL(10.4704713), 58);
    EXPECT_EQ(cprNL(10.4704712), 59);
    EXPECT_EQ(cprNL(84.89166190), 5);
    EXPECT_EQ(cprNL(84.89166191), 4);
    EXPECT_EQ(cprNL(86.9999), 2);
    EXPECT_EQ(cprNL(87.0), 1);
    EXPECT_EQ(cprNL(-87.0), 1);
    EXPECT_EQ(cprNL(90.0), 1);
}

TEST(CprAirborne, PublishedExample) {
    // Even and odd airborne reports of one aircraft over the Netherlands.
    double lat = 0, lon = 0;
    ASSERT_EQ(cprDecodeAirborne(93000, 51372, 74158, 50194, 0, &lat, &lon), 0);
    EXPECT_NEAR(lat, 52.25720, 1e-5);
    EXPECT_NEAR(lon, 3.91937, 1e-5);
}

TEST(CprAirborne, RoundTripAroundTheGlobe) {
    const struct {
        double lat, lon;
    } cases[] = {
        {52.2572, 3.9194},   {0.0, 0.0},         {-33.9425, 151.1753}, {40.6413, -73.7781},
        {-54.8, -68.3},      {64.1466, -21.9426}, {1.3644, 103.9915},  {35.5494, 139.7798},
        {-0.5, 179.9},       {10.0, -179.95},    {78.2, 15.5},         {-89.5, 45.0},
        {86.0, 120.0},       {45.0, -0.0001},
    };
    for (const auto& c : cases) {
        for (int fflag = 0; fflag <= 1; ++fflag) {
            const Cpr e = encode(c.lat, c.lon, 0, 360);
            const Cpr o = encode(c.lat, c.lon, 1, 360);
            double lat = -1000, lon = -1000;
            ASSERT_EQ(cprDecodeAirborne(e.lat, e.lon, o.lat, o.lon, fflag, &lat, &lon), 0)
                << c.lat << "," << c.lon << " fflag " << fflag;
            EXPECT_NEAR(lat, c.lat, kTol) << c.lat << "," << c.lon;
            double dlon = std::fabs(lon - c.lon);
            if (dlon > 180) dlon = 360 - dlon;
            EXPECT_LT(dlon, kTol * 10) << c.lat << "," << c.lon;
            EXPECT_GE(lon, -180.0);
            EXPECT_LT(lon, 180.0);
        }
    }
}

TEST(CprAirborne, PairAcrossZoneBoundaryIsRefused) {
    // The aircraft crossed the 59/58 band edge between the two reports.
    const Cpr e = encode(10.4695, 20.0, 0, 360);
    const Cpr o = encode(10.4715, 20.0, 1, 360);
    double lat = 7, lon = 7;
    EXPECT_EQ(cprDecodeAirborne(e.lat, e.lon, o.lat, o.lon, 1, &lat, &lon), -1);
    EXPECT_EQ(lat, 7);
    EXPECT_EQ(lon, 7);
}

TEST(CprAirborne, LatitudeBeyondPoleIsBadData) {
    // Zone index 20 of the even grid: 120 degrees.
    double lat = 7, lon = 7;
    EXPECT_EQ(cprDecodeAirborne(0, 0, 87381, 0, 0, &lat, &lon), -2);
    EXPECT_EQ(lat, 7);
    EXPECT_EQ(lon, 7);
}

TEST(CprAirborne, LongitudeOf180ComesBackAsMinus180) {
    // Equator, 59 zones, even zone 29 plus half a zone is exactly 180 degrees.
    double lat = 0, lon = 0;
    ASSERT_EQ(cprDecodeAirborne(0, 65536, 0, 0, 0, &lat, &lon), 0);
    EXPECT_EQ(lat, 0.0);
    EXPECT_EQ(lon, -180.0);
}

TEST(CprSurface, RoundTripWithNearbyReference) {
    const struct {
        double lat, lon, reflat, reflon;
    } cases[] = {
        {52.3086, 4.7639, 52.0, 5.0},       {-33.9425, 151.1753, -34.0, 151.0},
        {40.6413, -73.7781, 40.5, -74.0},   {1.3644, 103.9915, 1.5, 104.0},
        {64.1300, -21.9400, 64.0, -22.0},   {-22.8100, -43.2500, -23.0, -43.0},
        {37.6189, -122.3750, 38.0, -122.0}, {0.2, -0.2, 0.0, 0.0},
    };
    for (const auto& c : cases) {
        for (int fflag = 0; fflag <= 1; ++fflag) {
            const Cpr e = encode(c.lat, c.lon, 0, 90);
            const Cpr o = encode(c.lat, c.lon, 1, 90);
            double lat = -1000, lon = -1000;
            ASSERT_EQ(cprDecodeSurface(c.reflat, c.reflon, e.lat, e.lon, o.lat, o.lon, fflag, &lat, &lon), 0)
                << c.lat << "," << c.lon;
            EXPECT_NEAR(lat, c.lat, kTol / 4) << c.lat << "," << c.lon;
            EXPECT_NEAR(lon, c.lon, kTol) << c.lat << "," << c.lon;
        }
    }
}

TEST(CprSurface, NorthernReferenceNeverGivesSouthernLatitude) {
    // Exact zero latitude fractions decode to 0, which a reference above 45 moves to 90.
    double lat = 0, lon = 0;
    ASSERT_EQ(cprDecodeSurface(50.0, 10.0, 0, 1000, 0, 1000, 0, &lat, &lon), 0);
    EXPECT_EQ(lat, 90.0);
    // and every other pair near the reference stays north of the equator
    for (double l = 45.5; l < 60; l += 0.37) {
        const Cpr e = encode(l, 8.0, 0, 90);
        const Cpr o = encode(l, 8.0, 1, 90);
        if (cprDecodeSurface(50.0, 10.0, e.lat, e.lon, o.lat, o.lon, 1, &lat, &lon) == 0) {
            EXPECT_GT(lat, 0.0) << l;
        }
    }
    // a southern reference below -45 sends a zero latitude to -90
    ASSERT_EQ(cprDecodeSurface(-50.0, 10.0, 0, 1000, 0, 1000, 0, &lat, &lon), 0);
    EXPECT_EQ(lat, -90.0);
}

TEST(CprRelative, RoundTripAgainstReference) {
    const struct {
        double lat, lon, reflat, reflon;
        int surface;
    } cases[] = {
        {52.2572, 3.9194, 52.0, 4.2, 0},       {-33.9425, 151.1753, -33.0, 150.5, 0},
        {40.6413, -73.7781, 41.5, -72.9, 0},   {0.01, 179.99, 0.5, 179.5, 0},
        {52.3086, 4.7639, 52.3, 4.76, 1},      {-22.81, -43.25, -22.8, -43.3, 1},
    };
    for (const auto& c : cases) {
        for (int odd = 0; odd <= 1; ++odd) {
            const Cpr r = encode(c.lat, c.lon, odd, c.surface ? 90 : 360);
            double lat = -1000, lon = -1000;
            ASSERT_EQ(cprDecodeRelative(c.reflat, c.reflon, r.lat, r.lon, odd, c.surface, &lat, &lon), 0)
                << c.lat << "," << c.lon << " odd " << odd;
            EXPECT_NEAR(lat, c.lat, kTol) << c.lat << "," << c.lon;
            EXPECT_NEAR(lon, c.lon, kTol) << c.lat << "," << c.lon;
        }
    }
}

TEST(CprRelative, FarReferenceGivesNearestZoneAndOffGlobeFails) {
    // The decoder always picks the zone copy nearest the reference: with a reference
    // 3.5 degrees off (more than half a 6-degree zone) the answer is the wrong zone,
    // still within half a zone of the reference. Only range checks above catch that.
    const Cpr r = encode(52.0, 4.0, 0, 360);
    double lat = 7, lon = 7;
    ASSERT_EQ(cprDecodeRelative(52.0 + 3.5, 4.0, r.lat, r.lon, 0, 0, &lat, &lon), 0);
    EXPECT_NEAR(lat, 58.0, kTol);
    EXPECT_LE(std::fabs(lat - 55.5), 3.0);
    // A fraction that lands beyond the pole from a reference near it is refused and
    // leaves the outputs alone.
    lat = 7;
    lon = 7;
    EXPECT_EQ(cprDecodeRelative(89.9, 0.0, 1311, 0, 0, 0, &lat, &lon), -1);
    EXPECT_EQ(cprDecodeRelative(-89.9, 0.0, 131072 - 1311, 0, 0, 0, &lat, &lon), -1);
    EXPECT_EQ(lat, 7);
    EXPECT_EQ(lon, 7);
}

TEST(CprRelative, AircraftWestOfTheAntimeridianFromAReferenceEastOfIt) {
    // The zone nearest a reference at -179.9 holds an aircraft at 179.95 as -180.05;
    // it is reported on the globe, as 179.95.
    for (int odd = 0; odd <= 1; ++odd) {
        const Cpr r = encode(54.14, 179.95, odd, 360);
        double lat = 0, lon = 0;
        ASSERT_EQ(cprDecodeRelative(54.0, -179.9, r.lat, r.lon, odd, 0, &lat, &lon), 0) << odd;
        EXPECT_NEAR(lat, 54.14, kTol);
        EXPECT_NEAR(lon, 179.95, kTol) << odd;
    }
}

TEST(CprRelative, KeepsLongitude180) {
    // 40 zones at 47.5 degrees: 9-degree zones, fraction 0 of zone 20 is 180.
    const Cpr r = encode(47.5, 0.0, 0, 360);
    double lat = 0, lon = 0;
    ASSERT_EQ(cprDecodeRelative(47.5, 179.0, r.lat, 0, 0, 0, &lat, &lon), 0);
    EXPECT_EQ(lon, 180.0);
}
