#include "pollpass.h"

#include "desktopprofiles.h"
#include "heldramp.h"
#include "keptstatus.h"
#include "profilepublisher.h"

#include "core/activitylog.h"
#include "display/display.h"
#include "live/livedisplays.h"
#include "night/nightcolour.h"
#include "night/nightlight.h"
#include "ramps/gammaramp.h"
#include "settings/appsettings.h"
#include "tree/loadprofile.h"
#include "tree/tree.h"

#include <mutex>
#include <optional>
#include <utility>

std::atomic<bool> suppressChangeMessage { false };

namespace {

const void* Hdc(const LiveDisplayEntry& entry)
{
    return entry.deviceContext.get();
}

// Loads the entry's held ramp (heldramp.h) and records its temperature; a
// night-lit ramp the display refuses is followed by the calibration alone.
bool LoadHeld(LiveDisplayEntry& entry)
{
    const HeldRamp held = ComposeHeldRamp(entry);
    bool ok = ApplyRamp(entry.deviceContext.get(), *held.ramp);
    entry.heldKelvin = held.kelvin;
    if (!ok)
        RetryWithoutNightLight(entry, held, ok);
    return ok;
}

// The linear load of the apply pass, after its heading line.
bool LoadLinear(LiveDisplayEntry& entry)
{
    {
        LogEvent log;
        log << Flush;
    }
    const bool ok = LoadHeld(entry);
    LogEvent log;
    log << (ok ? "(Loaded linear gamma ramp - hDC = " : "(Failed to load linear gamma ramp - hDC = ")
        << LogHandle(Hdc(entry)) << ")\n\n"
        << Flush;
    return ok;
}

// Records the gamma table the entry drives now and returns the earlier entry
// of liveDisplays that drives the same one, or null. Mirrored outputs share
// one table: the first of them in enumeration order owns it, and loading the
// others too would make the loop fight itself at every lock check.
const LiveDisplayEntry* TableOwner(LiveDisplayEntry& entry)
{
    entry.gammaTable = ActiveDisplay().GammaTableOf(entry.deviceContext.get());
    if (entry.gammaTable == 0)
        return nullptr;
    for (const LiveDisplayEntry* e = liveDisplays.first(); e && e != &entry; e = e->next.get()) {
        if (e->gammaTable == entry.gammaTable)
            return e;
    }
    return nullptr;
}

// The entry's own copy of a profile's ramp, clamped to the depth in force.
void TakeRamp(LiveDisplayEntry& entry, const GammaRamp& ramp)
{
    SetEntryRamp(entry, ramp);
    const int depth = AppSettings.LUTBitDepth;
    if (depth != 0)
        ClampToBitDepth(depth, ramp, entry.ramp);
}

void WriteMirrorLines(LogEvent& log, const LiveDisplayEntry& owner)
{
    log << "Mirrors monitor:" << Eol << MonitorLogName(owner.displayDevice) << Eol
        << "One gamma ramp for both - the first monitor's association holds it\n\n"
        << Flush;
}

// The apply pass's ramp choice: a linear ramp goes first, and a name the loop
// does not know falls back to loadLinearCurveByDefault. The preserve pass,
// SwitchNow and the linear load have rules and log texts of their own, so
// they stay separate code.
//
// The lines go out in short events, none held across a display call or the
// lookup: the backends log under locks of their own, and treeLock and the
// log's lock must never be held together. The caller's LogEntry keeps them
// together in the file.
//
// A desktop that loads calibration from profiles itself is handed one
// (desktopprofiles.h): no device context, no table written.
//
// Returns whether the load worked (the desktop took the profile), or nothing
// when nothing was loaded ("NULL", no association to load, a mirror).
std::optional<bool> ApplyEntry(LiveDisplayEntry& entry)
{
    const bool handOver = ActiveDisplay().LoadsProfilesItself();
    {
        LogEvent log;
        log.Timestamp() << "Current monitor:\n" << MonitorLogName(entry.displayDevice) << Eol << Flush;
    }
    if (!handOver) {
        entry.deviceContext = CreateDeviceContext(entry.displayDevice.DeviceName);
        LogEvent log;
        log << "Created hDC: " << LogHandle(Hdc(entry)) << ContextLogNote(entry.displayDevice, Hdc(entry) != nullptr)
            << "\n"
            << Flush;
    }

    const LookUpResult found = LookUpAssociation(entry); // takes and releases treeLock
    if (found == LookUpResult::Found)
        ReadMissingCalibration(entry);
    if (found == LookUpResult::NoMonitor) {
        LogEvent log;
        log << "Mon is NULL\n" << Flush;
    } else if (found == LookUpResult::NoMode) {
        LogEvent log;
        log << "Mode is NULL\n" << Flush;
    }
    if (handOver)
        return HandOverEntry(entry);

    if (const LiveDisplayEntry* owner = TableOwner(entry)) {
        entry.mirror = true;
        LogEvent log;
        WriteMirrorLines(log, *owner);
        return std::nullopt;
    }
    const DeviceContextHandle hdc = entry.deviceContext.get();
    if (entry.hasFileRamp) {
        {
            LogEvent log;
            log << "Applying color profile: " << entry.profileName << Eol << Flush;
        }
        SetDeviceRamp(hdc, BuiltInCurves.linearRamp);
        const bool ok = LoadHeld(entry);
        LogEvent log;
        log << (ok ? "(Loaded gamma ramp - hDC = " : "(Failed to load gamma ramp - hDC = ") << LogHandle(hdc) << ")\n\n"
            << Flush;
        return ok;
    }
    if (entry.profileName == QLatin1String("LINEAR")) {
        {
            LogEvent log;
            log << "Loading linear display calibration" << Eol;
        }
        return LoadLinear(entry);
    }
    if (entry.profileName == QLatin1String("NULL")) {
        LogEvent log;
        log << "Doing nothing" << Eol << Flush;
        return std::nullopt;
    }
    if (const TintEntry* tint = FindTint(entry.profileName)) {
        {
            LogEvent log;
            log << "Loading " << tint->name << " tint" << Eol << Flush;
        }
        SetDeviceRamp(hdc, BuiltInCurves.linearRamp);
        const bool ok = LoadHeld(entry);
        LogEvent log;
        log << (ok ? "(Loaded " : "(Failed to load ") << tint->name << " tint - hDC = " << LogHandle(hdc) << ")\n\n"
            << Flush;
        return ok;
    }
    if (AppSettings.loadLinearCurveByDefault) {
        {
            LogEvent log;
            log << "Loading linear display calibration\n";
        }
        return LoadLinear(entry);
    }
    LogEvent log;
    log << "Doing nothing" << Eol << Eol << Flush;
    return std::nullopt;
}

void ApplyPass(const LiveDisplayList& pollList)
{
    if (!suppressChangeMessage.exchange(false)) {
        LogEvent log;
        log.Timestamp() << "Monitor, resolution, and / or mode change(s) detected.\n\n" << Flush;
    }
    CopyDisplaysFrom(liveDisplays, pollList);
    for (LiveDisplayEntry* entry = liveDisplays.first(); entry; entry = entry->next.get()) {
        const LogEntry whole; // a monitor's lines stay together
        RecordLoad(*entry, ApplyEntry(*entry));
    }
    PublishProfilesInForce();
}

// What the preserve pass sets back, for its lines.
enum class Held
{
    Profile,
    Linear,
    Tint
};

// Another night light (redshift, gammastep …) writes the tables again and
// again; the lock check sets them back each time. Said once per run, in one
// line that names the way out; the lock check itself goes on as before.
constexpr std::int64_t setBackRunWindowMs = 10 * 60 * 1000;
constexpr int setBackRunToSay = 3;

void NoteSetBack(LiveDisplayEntry& entry)
{
    const std::int64_t now = NightLight::Instance().Now();
    entry.setBackRun = now - entry.lastSetBackMs <= setBackRunWindowMs ? entry.setBackRun + 1 : 1;
    entry.lastSetBackMs = now;
    static std::atomic<bool> said { false };
    if (entry.setBackRun >= setBackRunToSay && !said.exchange(true)) {
        LogEvent log;
        log.Timestamp() << "Another program keeps changing the gamma ramps (another night light?). Turn its night "
                           "light off and use Rampkeeper's (Settings > Night light)."
                        << Eol << Flush;
    }
}

// Sets target back when the device no longer holds it, and records how that
// went. The lines are built only then: an idle lock check allocates nothing.
void Preserve(LiveDisplayEntry& entry, const GammaRamp& target, Held held, const char* tintName = nullptr)
{
    const DeviceContextHandle hdc = entry.deviceContext.get();
    // A device that cannot be read is skipped: the backend reports why, once,
    // and writing a failure at every poll would flood the log.
    GammaRamp lockCheckRamp;
    if (!ReadDeviceRamp(hdc, lockCheckRamp) || RampsEqual(lockCheckRamp, target))
        return;
    const LogEntry whole;
    NoteSetBack(entry);
    {
        LogEvent log;
        log.Timestamp() << "Preserving - Current monitor:" << Eol << MonitorLogName(entry.displayDevice) << Eol
                        << "Setting back ";
        if (held == Held::Profile)
            log << "color profile: " << entry.profileName;
        else if (held == Held::Linear)
            log << "linear display calibration";
        else
            log << tintName << " tint";
        log << Eol << Flush;
    }
    const bool ok = LoadHeld(entry);
    LogEvent log;
    log << (ok ? "(Set back" : "(Failed to set back");
    if (held == Held::Profile)
        log << " gamma ramp - hDC = ";
    else if (held == Held::Linear)
        log << " linear gamma ramp - hDC = ";
    else
        log << " " << tintName << " tint - hDC = ";
    log << LogHandle(hdc) << ")\n\n" << Flush;
    RecordLoad(entry, ok);
}

} // namespace

// Unlike the apply pass: "NULL" and unknown names are passed over without a
// line, and a ramp is set only where the device no longer holds it. A monitor
// that has come to mirror an earlier one since the apply pass is said so once.
void PreservePass()
{
    if (ActiveDisplay().LoadsProfilesItself()) {
        for (LiveDisplayEntry* entry = liveDisplays.first(); entry; entry = entry->next.get()) {
            if (const std::optional<bool> handed = PreserveHandedOver(*entry))
                RecordLoad(*entry, *handed);
        }
        // A profile the desktop refused and took when the check asked again.
        RecordLateHandOvers();
        return;
    }
    for (LiveDisplayEntry* entry = liveDisplays.first(); entry; entry = entry->next.get()) {
        const LiveDisplayEntry* owner = TableOwner(*entry);
        const bool wasMirror = std::exchange(entry->mirror, owner != nullptr);
        if (owner) {
            if (!wasMirror) {
                {
                    LogEvent log;
                    log.Timestamp() << "Current monitor:" << Eol << MonitorLogName(entry->displayDevice) << Eol;
                    WriteMirrorLines(log, *owner);
                }
                RecordLoad(*entry, std::nullopt); // a mirror now
            }
            continue;
        }
        const QString& name = entry->profileName;
        if (name == QLatin1String("NULL"))
            continue;
        // The table is compared with the night-lit ramp: the night light's
        // own change is never undone, another program's always.
        const HeldRamp held = ComposeHeldRamp(*entry);
        if (!held.ramp)
            continue;
        if (entry->hasFileRamp)
            Preserve(*entry, *held.ramp, Held::Profile);
        else if (const TintEntry* tint = FindTint(name))
            Preserve(*entry, *held.ramp, Held::Tint, tint->name);
        else
            Preserve(*entry, *held.ramp, Held::Linear);
    }
}

void RecordLateHandOvers()
{
    DisplayInterface& display = ActiveDisplay();
    if (!display.LoadsProfilesItself())
        return;
    for (LiveDisplayEntry* entry = liveDisplays.first(); entry; entry = entry->next.get()) {
        if (entry->outcome == LoadOutcome::Failed && display.AssignedProfileTaken(entry->displayDevice.DeviceName))
            RecordLoad(*entry, true);
    }
}

LookUpResult LookUpAssociation(LiveDisplayEntry& entry)
{
    std::lock_guard<std::mutex> lock(treeLock);
    TreeCursor cursor;
    associationTree.ResetCursor(cursor);
    Monitor* monitor = associationTree.FindMonitor(cursor, entry.displayDevice);
    if (!monitor)
        return LookUpResult::NoMonitor;

    const Mode* mode = nullptr;
    if (monitor->isGlobal) {
        mode = monitor->globalMode.get();
    } else if (Tree::FindResolution(cursor, static_cast<std::int32_t>(entry.displayMode.dmPelsWidth),
                                    static_cast<std::int32_t>(entry.displayMode.dmPelsHeight))) {
        mode = Tree::FindMode(cursor, entry.displayMode);
    }
    if (!mode)
        return LookUpResult::NoMode;

    SetEntryProfile(entry, mode->profileName);
    entry.hasFileRamp = mode->hasFileRamp;
    if (entry.hasFileRamp)
        TakeRamp(entry, mode->ramp);
    return LookUpResult::Found;
}

void ReadMissingCalibration(LiveDisplayEntry& entry)
{
    if (entry.hasFileRamp || !IsProfileFileName(entry.profileName))
        return;
    GammaRamp ramp;
    if (ReadProfileLogged(entry.profileName, ramp))
        TakeRamp(entry, ramp);
}

bool PollOnce(LiveDisplayList& pollList)
{
    PollDisplays(pollList);
    const bool changed = !SameDisplays(liveDisplays, pollList);
    if (changed)
        ApplyPass(pollList);
    else if (AppSettings.lockLoadedProfiles)
        PreservePass();
    ClearDisplays(pollList);
    return changed;
}

void NightLightPass()
{
    NightLight& night = NightLight::Instance();
    if (!night.Update())
        return;
    // A desktop that loads profiles itself has a night light of its own.
    if (ActiveDisplay().LoadsProfilesItself())
        return;
    const int kelvin = night.KelvinInForce();
    // One line when the temperature settles, none for each step of a fade.
    if (!night.Fading()) {
        LogEvent log;
        log.Timestamp();
        if (kelvin >= neutralKelvin)
            log << "Night light: off (6500 K)" << Eol << Eol << Flush;
        else
            log << "Night light: " << kelvin << " K" << Eol << Eol << Flush;
    }
    for (LiveDisplayEntry* entry = liveDisplays.first(); entry; entry = entry->next.get()) {
        if (entry->mirror || !entry->deviceContext.get())
            continue;
        const HeldRamp held = ComposeHeldRamp(*entry);
        if (!held.ramp || held.kelvin == entry->heldKelvin)
            continue;
        bool ok = ApplyRamp(entry->deviceContext.get(), *held.ramp);
        entry->heldKelvin = held.kelvin;
        if (!ok)
            RetryWithoutNightLight(*entry, held, ok);
        RecordLoad(*entry, ok);
    }
}
