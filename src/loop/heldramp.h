#pragma once

// The one place where the ramp a monitor's table gets is composed: the
// association's ramp (a profile's calibration or a calibration file, already
// clamped; a tint; the linear ramp), then the night light's factors, then
// the bit-depth clamp. The apply pass, SwitchNow, the lock check and the
// night light's own pass all load and compare this one result.

struct GammaRamp;
struct LiveDisplayEntry;

struct HeldRamp
{
    // What the table must hold; null when the monitor is left alone ("NULL",
    // or no association while loadLinearCurveByDefault is off).
    const GammaRamp* ramp = nullptr;
    // The night light's temperature in it (6500: none).
    int kelvin = 6500;
};

// The association's own ramp, without the night light: the file's ramp while
// hasFileRamp, the linear ramp for "LINEAR", a tint's, the linear ramp for
// no (or an unknown) association when loadLinearCurveByDefault is on; null
// otherwise.
const GammaRamp* AssociationRamp(const LiveDisplayEntry& entry);

// The temperature entry gets now: the night light's temperature in force,
// or 6500 for a monitor kept out of it, one whose display refused a
// night-lit ramp, and one left alone.
int NightKelvinFor(LiveDisplayEntry& entry);

// The ramp the entry's table must hold now. Without night light this is
// AssociationRamp as it is (the linear ramp and the tints are loaded as
// built); with it, the product clamped to LUTBitDepth, kept in the entry
// until the temperature, the depth or the association changes.
HeldRamp ComposeHeldRamp(LiveDisplayEntry& entry);

// After a load of held failed: when it was night-lit, says once in the log
// that the display refuses such ramps, keeps the entry out of the night light
// and loads the association's ramp alone. The result of that load; nothing
// when held was not night-lit.
bool RetryWithoutNightLight(LiveDisplayEntry& entry, const HeldRamp& held, bool& ok);
