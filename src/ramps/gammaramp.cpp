/*
 * Helpers for 256-entry ramps: copying, comparing, masking to a bit depth and converting to and
 * from the 768-value device block. It also holds the built-in linear ramp and six tints in the
 * global BuiltInCurves. BuildBuiltInCurves fills that table, and FindTint only searches it.
 */
#include "gammaramp.h"

BuiltInCurvesData BuiltInCurves;

namespace {

// In tintTable order; the names are known before the curves are built.
constexpr const char* tintNames[6] = { "RED", "GREEN", "BLUE", "YELLOW", "CYAN", "MAGENTA" };

// name == QLatin1String(latin1): code unit for code unit, so U+0152 is not 'R'.
bool SameName(std::u16string_view name, const char* latin1)
{
    // Walks latin1 to its terminator and fails once name runs out or differs. Example: "REDX"
    // against "RED" leaves the loop at i = 3 with size 4, so false.
    std::size_t i = 0;
    for (; latin1[i]; ++i) {
        if (i == name.size() || name[i] != static_cast<unsigned char>(latin1[i]))
            return false;
    }
    return i == name.size();
}

} // namespace

void CopyRamp(GammaRamp& dst, const GammaRamp& src)
{
    dst.red = src.red;
    dst.green = src.green;
    dst.blue = src.blue;
}

bool RampsEqual(const GammaRamp& a, const GammaRamp& b)
{
    for (int i = 0; i < 256; ++i) {
        if (a.red[i] != b.red[i] || a.green[i] != b.green[i] || a.blue[i] != b.blue[i])
            return false;
    }
    return true;
}

void ClampToBitDepth(int depth, const GammaRamp& src, GammaRamp& dst)
{
    // Example entry 0xABCD: depth 10 gives 0xABC0, depth 8 gives 0xAB00.
    std::uint16_t mask;
    if (depth == 10)
        mask = 0xFFC0;
    else if (depth == 8)
        mask = 0xFF00;
    else
        return;
    // Each entry is read and written at the same index, so src and dst may be the same ramp.
    for (int c = 0; c < 3; ++c) {
        for (int i = 0; i < 256; ++i)
            dst[c][i] = static_cast<std::uint16_t>(src[c][i] & mask);
    }
}

void RampToDeviceLayout(DeviceRampBlock& block, const GammaRamp& src)
{
    for (int i = 0; i < 256; ++i) {
        block[i] = src.red[i];
        block[256 + i] = src.green[i];
        block[512 + i] = src.blue[i];
    }
}

void RampFromDeviceLayout(GammaRamp& dst, const DeviceRampBlock& block)
{
    for (int i = 0; i < 256; ++i) {
        dst.red[i] = block[i];
        dst.green[i] = block[256 + i];
        dst.blue[i] = block[512 + i];
    }
}

bool IsProfileFileName(std::u16string_view name)
{
    if (name.empty() || SameName(name, "LINEAR") || SameName(name, "NULL"))
        return false;
    for (const char* tint : tintNames) {
        if (SameName(name, tint))
            return false;
    }
    return true;
}

namespace {

GammaRamp BuildTint(bool fullRed, bool fullGreen, bool fullBlue)
{
    GammaRamp ramp;
    for (int i = 0; i < 256; ++i) {
        // 257 * 255 = 65535, so the full curve spans the whole range without overflow.
        const auto full = static_cast<std::uint16_t>(257 * i);
        // 128 * i, not full / 2: the half curve ends at 32640, not 32767.
        const auto half = static_cast<std::uint16_t>(128 * i);
        ramp.red[i] = fullRed ? full : half;
        ramp.green[i] = fullGreen ? full : half;
        ramp.blue[i] = fullBlue ? full : half;
    }
    return ramp;
}

} // namespace

GammaRamp MakeLinearRamp()
{
    return BuildTint(true, true, true);
}

void BuildBuiltInCurves()
{
    // Until this runs, readers see zero ramps and null names. Each entry's name is the same
    // pointer as in tintNames.
    BuiltInCurves.linearRamp = MakeLinearRamp();
    BuiltInCurves.tintTable = { {
        { tintNames[0], BuildTint(true, false, false) },
        { tintNames[1], BuildTint(false, true, false) },
        { tintNames[2], BuildTint(false, false, true) },
        { tintNames[3], BuildTint(true, true, false) },
        { tintNames[4], BuildTint(false, true, true) },
        { tintNames[5], BuildTint(true, false, true) },
    } };
}

const TintEntry* FindTint(std::u16string_view name)
{
    for (const TintEntry& tint : BuiltInCurves.tintTable) {
        // The null check skips entries of a table not yet built, since the global starts
        // zero-initialised.
        if (tint.name && SameName(name, tint.name))
            return &tint;
    }
    return nullptr;
}
