/*
 * Estimates air temperature and wind from an aircraft's own altitude, speeds and heading.
 * Temperature goes through staticPressure and one of two airspeed formulas chosen by Mach number.
 * Wind goes through wmm::geomag for a true heading, then the air vector is subtracted from the
 * ground vector. Feet and knots become metres and m/s first, and nothing is kept between calls.
 */
#include "select/weather.h"

#include <cmath>

#include "select/wmm.h"

namespace weather {
namespace {

constexpr double kFeetToMetres = 0.3048;
constexpr double kKnotsToMs = 0.514444;
constexpr double kMsToKnots = 1.9438444924406;
constexpr double kTropopause = 11000;
constexpr double kSeaLevelPressure = 101325;
constexpr double kLapseRate = -0.0065;
constexpr double kSeaLevelTemp = 288.15;
constexpr double kPressureExponent = 5.2577278147736255;
constexpr double kTropopausePressure = 22632;
constexpr double kGravity = 9.81;
constexpr double kRTropopause = 62189.38250000001;
constexpr double kMachThreshold = 0.3;
constexpr double kSeaLevelDensity = 1.225000023841858;
constexpr double kGasConstant = 287.0528564453125;
constexpr double kSeaLevelTempMach = 288.1499938964844;
constexpr double kGammaRT0 = 115799.9899862418;
constexpr double kKelvin = 273.15;
constexpr double kPi = 3.14159265358979323846;

}  // namespace

float staticPressure(float h) {
    float p;
    // Below 11 km the temperature falls linearly and pressure follows a power law. Above it
    // pressure drops by a factor e per 62189.38 / 9.81 = 6339 m. Both branches give about 22.6 kPa
    // at the boundary.
    if (h < kTropopause)
        p = static_cast<float>(kSeaLevelPressure * std::pow(1.0 + (kLapseRate * h / kSeaLevelTemp), kPressureExponent));
    else
        p = static_cast<float>(kTropopausePressure * std::exp(-(h - kTropopause) * kGravity / kRTropopause));
    return p;
}

float airTemperature(int altBaroFt, float mach, unsigned iasKt, unsigned tasKt) {
    const float h = static_cast<float>(altBaroFt * kFeetToMetres);
    const float p = staticPressure(h);
    const float tas = static_cast<float>(tasKt * kKnotsToMs);
    const float ias = static_cast<float>(iasKt * kKnotsToMs);
    float t;
    // At low speed IAS/TAS gives the density, and the gas law then gives t. From Mach 0.3 up, TAS
    // / Mach is the speed of sound, whose square grows with t: 459 kt at Mach 0.8 gives about
    // 216.8 K.
    if (mach < kMachThreshold)
        t = static_cast<float>(double(tas) * tas * p / (double(ias) * ias * kSeaLevelDensity * kGasConstant));
    else
        t = static_cast<float>(double(tas) * tas * kSeaLevelTempMach / (double(mach) * mach * kGammaRT0));
    return t;
}

double decimalYear(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return (tm.tm_year + 1900) + tm.tm_yday / 365.0 + tm.tm_hour / 8760.0;
}

Wind windFromVectors(float trueHeading, unsigned tasKt, float gsKt, float trackDeg) {
    const float tas = static_cast<float>(tasKt * kKnotsToMs);
    const float gs = static_cast<float>(gsKt * kKnotsToMs);
    const double trk = trackDeg * kPi / 180.0;
    const double hdg = trueHeading * kPi / 180.0;
    Wind w;
    w.east = static_cast<float>(gs * std::sin(trk) - tas * std::sin(hdg));
    w.north = static_cast<float>(gs * std::cos(trk) - tas * std::cos(hdg));
    if (w.east == 0.0f) {
        // A wind straight along the north-south axis: the angle is 0 or 180 and the
        // speed the north component, instead of 0/0.
        w.speed = std::fabs(w.north);
        w.direction = w.north < 0.0f ? 180.0f : 0.0f;
        return w;
    }
    // atan covers half a circle, so a negative s marks the other half: east -3, north -4 gives
    // 36.87 degrees and s = -5, turned into 216.87 and 5.
    const float a = static_cast<float>(std::atan(double(w.east) / w.north));
    float s = static_cast<float>(w.east / std::sin(double(a)));
    float d = static_cast<float>(a * 180.0 / kPi);
    if (s < 0) {
        d += 180.0f;
        s = -s;
    }
    w.speed = s;
    w.direction = d;
    return w;
}

Wind deriveWind(int altBaroFt, double lat, double lon, double year, float magHeading, unsigned tasKt,
                float gsKt, float trackDeg) {
    const float h = static_cast<float>(altBaroFt * kFeetToMetres);
    const double decl = wmm::geomag(h / 1000.0, lat, lon, year).declination;
    float heading = static_cast<float>(magHeading + decl);
    if (heading < 0)
        heading += 360.0f;
    else if (heading > 360.0f)
        heading -= 360.0f;
    return windFromVectors(heading, tasKt, gsKt, trackDeg);
}

// Celsius in single precision like the rest of the derivation.
static float celsius(float kelvin) { return kelvin - static_cast<float>(kKelvin); }

int temperatureCelsius(float kelvin) { return static_cast<int>(celsius(kelvin)); }

bool temperatureInRange(float kelvin) {
    // NaN and infinity fail this test, and neither can be converted to int, so it belongs before
    // temperatureCelsius.
    const float c = celsius(kelvin);
    return c > -90.0f && c < 100.0f;
}

int16_t windDirTens(const Wind& w) { return static_cast<int16_t>(static_cast<int>(w.direction / 10.0f)); }

int16_t windSpeedKnots(const Wind& w) {
    // Truncates twice: 5.9 m/s becomes 5, then 9.72, then 9 knots.
    const int whole = static_cast<int>(w.speed);
    return static_cast<int16_t>(static_cast<int>(whole * kMsToKnots));
}

}  // namespace weather
