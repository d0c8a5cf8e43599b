#include "sunclock.h"

#include <cmath>

// The NOAA Global Monitoring Laboratory's solar position equations, after
// Jean Meeus, "Astronomical Algorithms" (Willmann-Bell, 1991), chapters 24
// and 27: good to about a minute for sunrise and sunset between latitudes
// 72 north and south, and to a few minutes nearer the poles.
double SolarElevation(double latitude, double longitude, std::int64_t utcMs)
{
    constexpr double pi = 3.14159265358979323846;
    constexpr double rad = pi / 180.0;
    const double julianDay = static_cast<double>(utcMs) / 86400000.0 + 2440587.5;
    const double t = (julianDay - 2451545.0) / 36525.0; // Julian centuries since J2000.0

    const double meanLongitude = std::fmod(280.46646 + t * (36000.76983 + t * 0.0003032), 360.0);
    const double meanAnomaly = 357.52911 + t * (35999.05029 - 0.0001537 * t);
    const double eccentricity = 0.016708634 - t * (0.000042037 + 0.0000001267 * t);
    const double m = meanAnomaly * rad;
    const double centre = std::sin(m) * (1.914602 - t * (0.004817 + 0.000014 * t))
        + std::sin(2 * m) * (0.019993 - 0.000101 * t) + std::sin(3 * m) * 0.000289;
    const double trueLongitude = meanLongitude + centre;
    const double omega = (125.04 - 1934.136 * t) * rad;
    const double apparentLongitude = trueLongitude - 0.00569 - 0.00478 * std::sin(omega);
    const double meanObliquity = 23.0 + (26.0 + (21.448 - t * (46.815 + t * (0.00059 - t * 0.001813))) / 60.0) / 60.0;
    const double obliquity = (meanObliquity + 0.00256 * std::cos(omega)) * rad;
    const double declination = std::asin(std::sin(obliquity) * std::sin(apparentLongitude * rad));

    // The equation of time, in minutes.
    const double y = std::tan(obliquity / 2) * std::tan(obliquity / 2);
    const double l0 = meanLongitude * rad;
    const double equationOfTime = 4.0 / rad
        * (y * std::sin(2 * l0) - 2 * eccentricity * std::sin(m) + 4 * eccentricity * y * std::sin(m) * std::cos(2 * l0)
           - 0.5 * y * y * std::sin(4 * l0) - 1.25 * eccentricity * eccentricity * std::sin(2 * m));

    const double minutesOfDay = std::fmod(static_cast<double>(utcMs) / 60000.0, 1440.0);
    double trueSolarTime = std::fmod(minutesOfDay + equationOfTime + 4.0 * longitude, 1440.0);
    if (trueSolarTime < 0)
        trueSolarTime += 1440.0;
    const double hourAngle = (trueSolarTime / 4.0 - 180.0) * rad;
    const double phi = latitude * rad;
    const double cosZenith
        = std::sin(phi) * std::sin(declination) + std::cos(phi) * std::cos(declination) * std::cos(hourAngle);
    return 90.0 - std::acos(std::fmax(-1.0, std::fmin(1.0, cosZenith))) / rad;
}
