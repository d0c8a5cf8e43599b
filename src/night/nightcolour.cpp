#include "nightcolour.h"

#include "ramps/gammaramp.h"

#include <lcms2.h>

#include <algorithm>
#include <cmath>

namespace {

struct LinearRgb
{
    double r, g, b;
};

// The white point of a black body at kelvin, in linear sRGB (unnormalised).
LinearRgb PlanckianRgb(double kelvin)
{
    // Planckian locus in CIE 1960 (u, v), valid 1000 K … 15000 K:
    // M. Krystek, "An algorithm to calculate correlated colour temperature",
    // Color Research & Application 10 (1), 1985, pp. 38-40.
    const double t = kelvin;
    const double u
        = (0.860117757 + 1.54118254e-4 * t + 1.28641212e-7 * t * t) / (1.0 + 8.42420235e-4 * t + 7.08145163e-7 * t * t);
    const double v
        = (0.317398726 + 4.22806245e-5 * t + 4.20481691e-8 * t * t) / (1.0 - 2.89741816e-5 * t + 1.61456053e-7 * t * t);
    // (u, v) to CIE 1931 (x, y).
    const double d = 2.0 * u - 8.0 * v + 4.0;
    const cmsCIExyY xyY { 3.0 * u / d, 2.0 * v / d, 1.0 };
    cmsCIEXYZ xyz;
    cmsxyY2XYZ(&xyz, &xyY);
    // XYZ to linear sRGB (IEC 61966-2-1, D65 white).
    return {
        3.2406 * xyz.X - 1.5372 * xyz.Y - 0.4986 * xyz.Z,
        -0.9689 * xyz.X + 1.8758 * xyz.Y + 0.0415 * xyz.Z,
        0.0557 * xyz.X - 0.2040 * xyz.Y + 1.0570 * xyz.Z,
    };
}

} // namespace

NightFactors NightLightFactors(int kelvin)
{
    kelvin = std::clamp(kelvin, minNightKelvin, neutralKelvin);
    if (kelvin == neutralKelvin)
        return {};
    // Relative to the locus at 6500 K, which is then exactly neutral (the
    // locus passes a little beside D65, the primaries' own white).
    static const LinearRgb neutral = PlanckianRgb(neutralKelvin);
    const LinearRgb c = PlanckianRgb(kelvin);
    double r = std::max(0.0, c.r / neutral.r);
    double g = std::max(0.0, c.g / neutral.g);
    double b = std::max(0.0, c.b / neutral.b);
    const double top = std::max({ r, g, b });
    // Encoded as the tables are (about power 1/2.2): a factor in linear light
    // f scales an entry by f^(1/2.2).
    constexpr double encode = 1.0 / 2.2;
    return { std::pow(r / top, encode), std::pow(g / top, encode), std::pow(b / top, encode) };
}

void MultiplyRamp(const GammaRamp& src, const NightFactors& factors, GammaRamp& dst)
{
    const double f[3] = { factors.red, factors.green, factors.blue };
    for (int c = 0; c < 3; ++c) {
        for (int i = 0; i < 256; ++i)
            dst[c][i] = static_cast<std::uint16_t>(std::lround(src[c][i] * f[c]));
    }
}
