// Outside air temperature and wind derived from what an aircraft reports about itself.
// Single precision throughout, step by step, so the numbers match what the aggregator
// has always received.
#pragma once

#include <cstdint>
#include <ctime>

namespace weather {

// Static pressure (Pa) of the standard atmosphere at h metres.
float staticPressure(float h);

// Air temperature in kelvin from barometric altitude (ft), Mach number and airspeeds (kt).
float airTemperature(int altBaroFt, float mach, unsigned iasKt, unsigned tasKt);

struct Wind {
    float east = 0;       // m/s, components of the wind vector
    float north = 0;
    float speed = 0;      // m/s, not negative
    float direction = 0;  // degrees, -90 to 270 (the direction the air moves towards)
};

// Decimal year of a moment: year + day of the year / 365 + hour / 8760, local time.
double decimalYear(std::time_t t);

// The wind from the difference of the ground vector and the air vector. trueHeading in
// degrees; tasKt and gsKt in knots; trackDeg in degrees.
Wind windFromVectors(float trueHeading, unsigned tasKt, float gsKt, float trackDeg);

// The full wind derivation: magnetic heading corrected by the model's declination at the
// aircraft's position and altitude (alt_baro, ft) and the given decimal year.
Wind deriveWind(int altBaroFt, double lat, double lon, double year, float magHeading, unsigned tasKt,
                float gsKt, float trackDeg);

// The values as sent: whole degrees Celsius (truncated), tens of degrees, and knots.
int temperatureCelsius(float kelvin);
bool temperatureInRange(float kelvin);  // strictly between -90 and 100 degrees Celsius
int16_t windDirTens(const Wind& w);
int16_t windSpeedKnots(const Wind& w);

}  // namespace weather
