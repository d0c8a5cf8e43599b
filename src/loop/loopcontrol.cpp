/*
 * Starts, stops and restarts the loop thread, and does the main thread's loads while it is
 * stopped. ToggleLoop flips loopOn. Going off, it stops the thread and, if loadLinearCurveOnExit
 * is set, gives back the desktop's profiles or loads linear ramps. Going on, it starts the thread
 * after forgetting the published status. SwitchNow loads liveDisplays.current directly and may run
 * only while the thread is stopped. LoopEdit is a scope guard: it stops a running loop for an edit
 * and restarts it when destroyed. StopLoopForExit does the restoring on quit.
 */
#include "loopcontrol.h"

#include "core/activitylog.h"
#include "desktopprofiles.h"
#include "display/display.h"
#include "heldramp.h"
#include "keptstatus.h"
#include "live/livedisplays.h"
#include "mythread.h"
#include "profilepublisher.h"
#include "ramps/gammaramp.h"
#include "settings/appsettings.h"
#include "tree/tree.h"

// The user's on/off state, not whether the thread runs. ToggleLoop sets it before stopping and
// before starting the thread.
bool loopOn = false;

namespace {

std::function<void(bool)> loopIndicator;

// SwitchNow's load: the held ramp (heldramp.h), night light included.
bool LoadHeldNow(LiveDisplayEntry& entry)
{
    // A null ramp means the monitor is left alone, so nothing is loaded and false is returned.
    const HeldRamp held = ComposeHeldRamp(entry);
    if (!held.ramp)
        return false;
    bool ok = ApplyRamp(entry.deviceContext.get(), *held.ramp);
    // Recorded before the retry, which resets it to neutralKelvin when the display refuses the
    // night-lit ramp.
    entry.heldKelvin = held.kelvin;
    if (!ok)
        RetryWithoutNightLight(entry, held, ok);
    return ok;
}

} // namespace

void StartLoopThread()
{
    MyThread* thread = CreateLoopThread();
    // Cleared before start, so the new run does not begin with a stop already requested.
    thread->ClearStopRequest();
    thread->start(QThread::InheritPriority);
}

bool LoopThreadRunning()
{
    return loopThread && loopThread->isRunning();
}

// Blocks until the loop thread has finished. Returns false when no thread was running.
bool StopLoopThread()
{
    if (!LoopThreadRunning())
        return false;
    loopThread->RequestStop();
    loopThread->wait();
    return true;
}

void SetLoopIndicator(std::function<void(bool loopOn)> indicator)
{
    loopIndicator = std::move(indicator);
}

void ToggleLoop()
{
    if (loopOn) {
        {
            LogEvent log;
            log << "\n";
            log.Timestamp() << "Stop loop called.\nStopping loop...\n\n" << Flush;
        }
        loopOn = false;
        StopLoopThread();
        // The restoring runs only after the thread has stopped, so liveDisplays and the tables
        // belong to the main thread here.
        if (AppSettings.loadLinearCurveOnExit) {
            if (ActiveDisplay().LoadsProfilesItself())
                GiveDesktopProfilesBack();
            else
                LoadLinearOnAllMonitors();
            WithdrawPublishedProfiles();
            // The next start then finds a change and applies everything anew.
            ClearDisplays(liveDisplays);
        }
    } else {
        {
            LogEvent log;
            log << "\n";
            log.Timestamp() << "Start loop called.\n\n" << Flush;
        }
        loopOn = true;
        // After this, CurrentKeptStatus polls afresh until the loop's first pass publishes.
        ForgetKeptStatus();
        StartLoopThread();
    }
    if (loopIndicator)
        loopIndicator(loopOn);
    // What CurrentKeptStatus answers changed with loopOn, so every status listener hears of it.
    TellKeptStatusListeners();
}

void SwitchNow()
{
    Q_ASSERT(!LoopThreadRunning()); // liveDisplays belongs to the loop while it runs
    LiveDisplayEntry* entry = liveDisplays.current;
    // Returns without logging when there is no current entry, or when it is the list's head.
    if (!entry || entry == liveDisplays.head())
        return;
    const LogEntry whole;
    {
        LogEvent log;
        log << "Yeah man\n" << Flush;
    }
    // Where the desktop loads profiles itself, the profile is handed over instead of a ramp being
    // written.
    if (ActiveDisplay().LoadsProfilesItself()) {
        RecordLoad(*entry, HandOverNow(*entry));
        PublishProfilesInForce();
        return;
    }
    const DeviceContextHandle hdc = entry->deviceContext.get();
    const QString& name = entry->profileName;

    // Loaded directly: unlike the apply pass, no linear ramp goes first.
    if (entry->hasFileRamp) {
        {
            LogEvent log;
            log.Timestamp() << "Changing Profile - Current monitor:" << Eol << MonitorLogName(entry->displayDevice) << Eol
                            << "Changing to color profile: " << name << Eol << Flush;
        }
        const bool ok = LoadHeldNow(*entry);
        {
            LogEvent log;
            log << (ok ? "(Changed to gamma ramp - hDC = " : "(Failed to change to gamma ramp - hDC = ")
                << LogHandle(hdc) << ")\n\n"
                << Flush;
        }
        RecordLoad(*entry, ok);
    } else if (name == QLatin1String("LINEAR") || (name.isEmpty() && AppSettings.loadLinearCurveByDefault)) {
        {
            LogEvent log;
            log.Timestamp() << "Changing Profile - Current monitor:" << Eol << MonitorLogName(entry->displayDevice) << Eol
                            << "Changing to linear display calibration" << Eol << Flush;
        }
        const bool ok = LoadHeldNow(*entry);
        {
            LogEvent log;
            log << (ok ? "(Changed to linear gamma ramp - hDC = " : "(Failed to change to linear gamma ramp - hDC = ")
                << LogHandle(hdc) << ")\n\n"
                << Flush;
        }
        RecordLoad(*entry, ok);
    } else if (const TintEntry* tint = FindTint(name)) {
        {
            LogEvent log;
            log.Timestamp() << "Changing Profile - Current monitor:" << Eol << MonitorLogName(entry->displayDevice) << Eol
                            << "Changing to " << tint->name << " tint" << Eol << Flush;
        }
        const bool ok = LoadHeldNow(*entry);
        {
            LogEvent log;
            log << (ok ? "(Changed to " : "(Failed to change to ") << tint->name << " tint - hDC = " << LogHandle(hdc)
                << ")\n\n"
                << Flush;
        }
        RecordLoad(*entry, ok);
    } else {
        // Reached for "NULL", for a name neither read as a file nor known as a tint, and for no
        // association while loadLinearCurveByDefault is off. Nothing is loaded.
        RecordLoad(*entry, std::nullopt);
    }
    PublishProfilesInForce();
}

void ReloadAllMonitors(const char* why)
{
    // Does nothing while the loop is stopped. Otherwise the loop thread itself does the reload.
    if (!LoopThreadRunning())
        return;
    {
        LogEvent log;
        log.Timestamp() << why << ": loading every monitor's calibration again.\n\n" << Flush;
    }
    loopThread->RequestReload();
}

// Always the linear ramp, whatever the association: the association only
// decides whether the monitor is touched and which lines say so.
void LoadLinearOnAllMonitors()
{
    {
        LogEvent log;
        log.Timestamp() << "Loading linear gamma ramps...\n\n" << Flush;
    }
    // A list of its own: liveDisplays is left as it is.
    LiveDisplayList displays;
    PollDisplays(displays);
    for (LiveDisplayEntry* entry = displays.first(); entry; entry = entry->next.get()) {
        // The same lookup as the loop's, on a cursor of its own: the main
        // window's position in the tree stays where it is.
        const LookUpResult found = LookUpAssociation(*entry);
        // A monitor that the lookup does not find gets no lines and no load.
        if (found == LookUpResult::NoMonitor)
            continue;
        const LogEntry whole;
        {
            LogEvent log;
            log << "Current monitor:\n" << MonitorLogName(entry->displayDevice) << Eol << Flush;
        }
        entry->deviceContext = CreateDeviceContext(entry->displayDevice.DeviceName);
        const DeviceContextHandle hdc = entry->deviceContext.get();
        {
            LogEvent log;
            log << "Created hDC - " << LogHandle(hdc) << ContextLogNote(entry->displayDevice, hdc != nullptr) << "\n"
                << Flush;
            if (found == LookUpResult::NoMode)
                log << "Mode is NULL.\n" << Flush;
            // Any non-empty association gets the linear ramp, "NULL" and tints included. No
            // association gets it only with loadLinearCurveByDefault.
            if (!entry->profileName.isEmpty()) {
                log << "Loading linear display calibration" << Eol;
            } else if (AppSettings.loadLinearCurveByDefault) {
                log << "Loading linear display calibration\n";
            } else {
                log << "Doing nothing" << Eol << Flush << "\n" << Flush;
                // Leaves the log block and skips ApplyRamp for this monitor.
                continue;
            }
            log << Flush;
        }
        const bool ok = ApplyRamp(hdc, BuiltInCurves.linearRamp);
        LogEvent log;
        log << (ok ? "(Loaded linear gamma ramp - hDC = " : "(Failed to load linear gamma ramp - hDC = ")
            << LogHandle(hdc) << ")" << Eol << Flush << "\n"
            << Flush;
    }
    LogEvent log;
    log << "\n" << Flush;
}

void NightLightChangedByHand()
{
    // While the loop is stopped, nothing is asked for.
    if (LoopThreadRunning())
        loopThread->RequestNightLight();
}

void PublishSettingChanged()
{
    // The loop stays stopped until the guard is destroyed at return, so the withdrawal happens
    // while the loop is stopped.
    LoopEdit edit("Stopping loop...\n", LoopEdit::Timestamped);
    if (!AppSettings.publishProfileInForce)
        WithdrawPublishedProfiles();
}

void StopLoopForExit()
{
    if (LoopThreadRunning()) {
        {
            LogEvent log;
            log << "Stopping loop...\n\n" << Flush;
        }
        StopLoopThread();
    }
    // A desktop's own profile settings are given back whatever the setting
    // says: a keeper that has quit must not leave them changed.
    if (ActiveDisplay().LoadsProfilesItself())
        GiveDesktopProfilesBack();
    else if (treeLoaded && AppSettings.loadLinearCurveOnExit)
        LoadLinearOnAllMonitors();
    WithdrawPublishedProfiles();
}

LoopEdit::LoopEdit(const char* stopLine, StopLineStamp stamp)
{
    // Only a loop found running is stopped, and wasRunning_ makes the destructor restart only that
    // one.
    if (!LoopThreadRunning())
        return;
    {
        LogEvent log;
        if (stamp == Timestamped)
            log.Timestamp();
        log << stopLine << Flush;
    }
    StopLoopThread();
    wasRunning_ = true;
}

LoopEdit::~LoopEdit()
{
    if (!wasRunning_)
        return;
    {
        LogEvent log;
        log << "Restarting loop...\n" << Flush;
    }
    StartLoopThread();
}

void LoopEdit::SwitchNow(LiveDisplayEntry* entry)
{
    // Only under a guard that stopped the loop itself, which keeps SwitchNow's rule that the
    // thread is not running.
    if (!wasRunning_ || !entry)
        return;
    liveDisplays.current = entry;
    ::SwitchNow();
}
