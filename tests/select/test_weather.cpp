// Temperature and wind derivations: the atmosphere's boundaries, the two temperature
// methods, the wind angle's quadrants and what is sent.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>

#include "select/weather.h"
#include "select/wmm.h"

namespace {

TEST(Weather, StaticPressureAtTheLayerBoundaries) {
    EXPECT_FLOAT_EQ(weather::staticPressure(0.0f), 101325.0f);
    EXPECT_NEAR(weather::staticPressure(10999.9f), 22620.0f, 15.0f);
    // 11000 m exactly belongs to the upper layer, whose formula starts at 22632 Pa.
    EXPECT_FLOAT_EQ(weather::staticPressure(11000.0f), 22632.0f);
    EXPECT_LT(weather::staticPressure(12000.0f), 22632.0f);
}

TEST(Weather, TemperatureMethods) {
    // Below Mach 0.3 the airspeed ratio against density: at sea level with TAS = IAS the
    // standard 288.15 K comes back.
    EXPECT_NEAR(weather::airTemperature(0, 0.2f, 150, 150), 288.15f, 0.05f);
    // From Mach 0.3 up the Mach method: speed of sound 296.6 m/s is about 218.8 K.
    EXPECT_NEAR(weather::airTemperature(35000, 0.8f, 250, 461), 218.8f, 0.6f);
    // Mach exactly 0.3 already uses the Mach method (the IAS would give another value).
    const float atThreshold = weather::airTemperature(0, 0.3f, 100, 200);
    const float expected = float(200 * 0.514444) * float(200 * 0.514444) * 288.1499938964844 /
                           (0.3f * 0.3f * 115799.9899862418);
    EXPECT_NEAR(atThreshold, expected, 0.01f);
}

TEST(Weather, TemperatureRangeIsExclusive) {
    struct Case {
        float celsius;
        bool sent;
        int value;
    };
    const Case cases[] = {{-90.0f, false, 0}, {-89.5f, true, -89}, {99.5f, true, 99}, {100.0f, false, 0},
                          {-56.7f, true, -56}, {15.0f, true, 15}};
    for (const auto& c : cases) {
        const float k = c.celsius + 273.15f;
        EXPECT_EQ(weather::temperatureInRange(k), c.sent) << c.celsius;
        if (c.sent) {
            EXPECT_EQ(weather::temperatureCelsius(k), c.value) << c.celsius;
        }
    }
    EXPECT_FALSE(weather::temperatureInRange(std::nanf("")));
    EXPECT_FALSE(weather::temperatureInRange(INFINITY));
}

// Builds ground speed and track from an air vector (heading, TAS) plus a wind (east, north
// in knots), so each case knows the wind it should find.
void groundVector(float heading, unsigned tas, double windE, double windN, float& gs, float& track) {
    const double h = heading * M_PI / 180;
    const double e = tas * std::sin(h) + windE;
    const double n = tas * std::cos(h) + windN;
    gs = float(std::hypot(e, n));
    track = float(std::atan2(e, n) * 180 / M_PI);
    if (track < 0) track += 360;
}

TEST(Weather, WindDirectionQuadrantsAndSentValues) {
    struct Case {
        const char* name;
        double windE, windN;  // knots
        int dirTens;
        int speedKt;
    };
    const Case cases[] = {
        {"towards north-west gives a negative angle", -20, 20, -4, 27},
        {"towards north-east", 20, 20, 4, 27},
        {"towards south-east", 20, -20, 13, 27},
        {"towards south-west", -20, -20, 22, 27},
        {"towards east", 30, 0, 9, 29},
    };
    for (const auto& c : cases) {
        float gs, track;
        groundVector(40.0f, 300, c.windE, c.windN, gs, track);
        const weather::Wind w = weather::windFromVectors(40.0f, 300, gs, track);
        EXPECT_GE(w.speed, 0) << c.name;
        EXPECT_NEAR(w.speed, std::hypot(c.windE, c.windN) * 0.514444, 0.05) << c.name;
        EXPECT_EQ(weather::windDirTens(w), c.dirTens) << c.name;
        EXPECT_EQ(weather::windSpeedKnots(w), c.speedKt) << c.name;
    }
}

TEST(Weather, WindAlongTheNorthSouthAxisHasNoZeroDivision) {
    // Heading and track both north: the east component is exactly zero.
    weather::Wind w = weather::windFromVectors(0.0f, 100, 110.0f, 0.0f);
    EXPECT_EQ(w.east, 0.0f);
    EXPECT_NEAR(w.speed, 10 * 0.514444, 0.01);
    EXPECT_EQ(w.direction, 0.0f);
    w = weather::windFromVectors(0.0f, 100, 90.0f, 0.0f);
    EXPECT_NEAR(w.speed, 10 * 0.514444, 0.01);
    EXPECT_EQ(w.direction, 180.0f);
    EXPECT_EQ(weather::windDirTens(w), 18);
    w = weather::windFromVectors(0.0f, 100, 100.0f, 0.0f);
    EXPECT_EQ(w.speed, 0.0f);
    EXPECT_EQ(weather::windSpeedKnots(w), 0);
}

TEST(Weather, MagneticHeadingCorrectedByDeclinationAndWrapped) {
    const double year = 2022.5;
    const double decl = wmm::geomag(0, -80, 240, year).declination;  // about +69
    ASSERT_GT(decl, 60);
    // 300 + 69 passes 360 and wraps to about 9 degrees.
    float gs, track;
    groundVector(float(300 + decl - 360), 300, -20, 20, gs, track);
    const weather::Wind w = weather::deriveWind(0, -80, 240, year, 300.0f, 300, gs, track);
    EXPECT_NEAR(w.speed, std::hypot(20, 20) * 0.514444, 0.05);
    EXPECT_EQ(weather::windDirTens(w), -4);
}

TEST(Weather, DecimalYearFromLocalTime) {
    const char* old = std::getenv("TZ");
    std::string saved = old ? old : "";
    setenv("TZ", "UTC", 1);
    tzset();
    // 2022-07-02 12:00 UTC: day 182 counted from 0, hour 12.
    EXPECT_DOUBLE_EQ(weather::decimalYear(1656763200), 2022 + 182 / 365.0 + 12 / 8760.0);
    if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
    tzset();
}

}  // namespace
