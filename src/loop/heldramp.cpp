/*
 * Composes the ramp a monitor's table must hold. AssociationRamp picks the association's own ramp,
 * and NightKelvinFor decides whether the night light's temperature applies to the entry.
 * ComposeHeldRamp multiplies the two, clamps the product to the bit depth and caches it in the
 * entry. RetryWithoutNightLight is the fallback after a night-lit load failed: it sets
 * nightRefused, so every later NightKelvinFor call for that entry returns neutralKelvin and the
 * night light stays off it. All state lives in the entry's fields, apart from one process-wide
 * flag that limits the refusal log to a single message.
 */
#include "heldramp.h"

#include "core/activitylog.h"
#include "display/display.h"
#include "live/livedisplays.h"
#include "night/nightcolour.h"
#include "night/nightlight.h"
#include "ramps/gammaramp.h"
#include "settings/appsettings.h"

#include <atomic>

const GammaRamp* AssociationRamp(const LiveDisplayEntry& entry)
{
    // The order of checks matters. A read file ramp wins over any name, and "NULL" is tested
    // before the tint lookup. Only a name matched by nothing above falls to
    // loadLinearCurveByDefault; an empty name counts as such a name.
    const QString& name = entry.profileName;
    if (entry.hasFileRamp)
        return &entry.ramp;
    if (name == QLatin1String("LINEAR"))
        return &BuiltInCurves.linearRamp;
    if (name == QLatin1String("NULL"))
        return nullptr;
    if (const TintEntry* tint = FindTint(name))
        return &tint->ramp;
    if (AppSettings.loadLinearCurveByDefault)
        return &BuiltInCurves.linearRamp;
    return nullptr;
}

int NightKelvinFor(LiveDisplayEntry& entry)
{
    const NightLight& night = NightLight::Instance();
    const int kelvin = night.KelvinInForce();
    // A temperature at or above neutralKelvin means no night light is in force. A monitor with no
    // association ramp is left alone, so it gets no temperature either.
    if (kelvin >= neutralKelvin || entry.nightRefused || !AssociationRamp(entry))
        return neutralKelvin;
    // Asked again only when the list changed: the idle lock check takes no
    // lock and allocates nothing.
    const unsigned generation = night.KeptOutGeneration();
    // KeptOut is asked only when the night light's generation differs from the one cached in the
    // entry. While the generation stays the same, the cached keptOut answer is used.
    if (entry.keptOutGeneration != generation) {
        entry.keptOut = night.KeptOut(entry.displayDevice);
        entry.keptOutGeneration = generation;
    }
    return entry.keptOut ? neutralKelvin : kelvin;
}

HeldRamp ComposeHeldRamp(LiveDisplayEntry& entry)
{
    const GammaRamp* base = AssociationRamp(entry);
    const int kelvin = NightKelvinFor(entry);
    if (!base || kelvin >= neutralKelvin)
        return { base, neutralKelvin };
    const int depth = AppSettings.LUTBitDepth;
    // The product is recomputed only when the temperature or LUTBitDepth differs from the values
    // cached with entry.nightRamp. Otherwise the stored ramp is returned as it is.
    if (entry.nightRampKelvin != kelvin || entry.nightRampDepth != depth) {
        MultiplyRamp(*base, NightLightFactors(kelvin), entry.nightRamp);
        // A depth of 0 means no clamp. Otherwise the product is copied first, so ClampToBitDepth
        // reads from one object and writes into entry.nightRamp.
        if (depth != 0) {
            const GammaRamp product = entry.nightRamp;
            ClampToBitDepth(depth, product, entry.nightRamp);
        }
        entry.nightRampKelvin = kelvin;
        entry.nightRampDepth = depth;
    }
    return { &entry.nightRamp, kelvin };
}

bool RetryWithoutNightLight(LiveDisplayEntry& entry, const HeldRamp& held, bool& ok)
{
    if (held.kelvin >= neutralKelvin || !held.ramp)
        return false;
    // Windows refuses ramps far from the identity unless the system allows
    // them (its GDI gamma range check); the calibration alone still goes in.
    static std::atomic<bool> said { false };
    // exchange returns the earlier value, so only the first refusal in the process writes the log
    // lines, whichever monitor it comes from.
    if (!said.exchange(true)) {
        LogEvent log;
        log.Timestamp() << "The display refused the night light's gamma ramp (" << held.kelvin
                        << " K) for monitor:" << Eol << MonitorLogName(entry.displayDevice) << Eol
                        << "Keeping its calibration without the night light." << Eol << Eol << Flush;
    }
    entry.nightRefused = true;
    // held.ramp being set while night-lit means AssociationRamp gave a ramp when held was
    // composed, so the dereference relies on the association not having changed since then.
    ok = ApplyRamp(entry.deviceContext.get(), *AssociationRamp(entry));
    entry.heldKelvin = neutralKelvin;
    return true;
}
