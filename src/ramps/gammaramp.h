#pragma once

#include <array>
#include <cstdint>
#include <string_view>

// One lookup table of 256 entries per colour channel, red, green, blue: entry
// i is the output level (0 black … 65535 full) for input level i. Copied by
// value.
struct GammaRamp
{
    using Channel = std::array<std::uint16_t, 256>;
    Channel red {};
    Channel green {};
    Channel blue {};

    Channel& operator[](int channel) { return channel == 0 ? red : channel == 1 ? green : blue; }
    const Channel& operator[](int channel) const { return channel == 0 ? red : channel == 1 ? green : blue; }
};

// The form the platform gamma calls take: 768 values, red 0…255, then green,
// then blue.
using DeviceRampBlock = std::array<std::uint16_t, 768>;

void CopyRamp(GammaRamp& dst, const GammaRamp& src);
bool RampsEqual(const GammaRamp& a, const GammaRamp& b);
// depth 10 clears the low 6 bits, depth 8 the low 8 bits; any other depth
// leaves dst untouched.
void ClampToBitDepth(int depth, const GammaRamp& src, GammaRamp& dst);
void RampToDeviceLayout(DeviceRampBlock& block, const GammaRamp& src);
void RampFromDeviceLayout(GammaRamp& dst, const DeviceRampBlock& block);

// False for the empty name, "LINEAR", "NULL" and the six tint names; true for
// anything else (a profile file path). Exact, case-sensitive. Names are UTF-16
// code units, as a QString holds them: the ramp code builds without Qt (the
// Windows backend's test program), the QString forms are at the end.
bool IsProfileFileName(std::u16string_view name);

struct TintEntry
{
    const char* name;
    GammaRamp ramp;
};

// The linear ramp and the six tints, built once at start-up and read-only
// afterwards (both threads read them without a lock).
struct BuiltInCurvesData
{
    GammaRamp linearRamp;
    std::array<TintEntry, 6> tintTable; // RED, GREEN, BLUE, YELLOW, CYAN, MAGENTA
};
extern BuiltInCurvesData BuiltInCurves;

void BuildBuiltInCurves();
// The linear ramp: entry i is 257 * i on every channel (what linearRamp
// holds, for code that runs before the built-in curves are built).
GammaRamp MakeLinearRamp();
// The tint table entry with this exact name, or nullptr.
const TintEntry* FindTint(std::u16string_view name);

// The same for Qt code: QT_CORE_LIB comes with the Qt6::Core target.
#ifdef QT_CORE_LIB
#include <QString>
#include <QStringView>

inline bool IsProfileFileName(const QString& name)
{
    return IsProfileFileName(std::u16string_view(QStringView(name).utf16(), std::size_t(name.size())));
}

inline const TintEntry* FindTint(const QString& name)
{
    return FindTint(std::u16string_view(QStringView(name).utf16(), std::size_t(name.size())));
}
#endif
