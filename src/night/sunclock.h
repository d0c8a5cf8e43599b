#pragma once

#include <cstdint>

// The sun's elevation above the horizon, in degrees, seen from latitude and
// longitude (degrees, north and east positive) at a moment given in
// milliseconds since 1970-01-01 UTC.
double SolarElevation(double latitude, double longitude, std::int64_t utcMs);

// The elevation of the sun's centre at sunrise and sunset: the upper limb on
// the horizon, with the standard atmospheric refraction.
inline constexpr double sunsetElevation = -0.833;
