#pragma once

struct GammaRamp;

// The night light's colour: the factors a colour temperature multiplies onto
// the entries of a gamma table, one per channel, each 0 … 1 and the largest
// 1. They are in the table's encoding (about power 1/2.2), so they multiply
// table entries directly.
struct NightFactors
{
    double red = 1.0;
    double green = 1.0;
    double blue = 1.0;
};

// The range the night light takes, in kelvin; neutralKelvin means no night
// light (the factors are all 1).
inline constexpr int minNightKelvin = 1000;
inline constexpr int neutralKelvin = 6500;

// The factors for a temperature; kelvin is clamped to minNightKelvin …
// neutralKelvin.
NightFactors NightLightFactors(int kelvin);

// dst = src with every entry multiplied by its channel's factor (rounded).
void MultiplyRamp(const GammaRamp& src, const NightFactors& factors, GammaRamp& dst);
