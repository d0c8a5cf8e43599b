#include "mythread.h"

#include "core/activitylog.h"
#include "ramps/gammaramp.h"
#include "display/display.h"
#include "settings/appsettings.h"
#include "live/livedisplays.h"
#include "profilepublisher.h"
#include "tree/tree.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

#if defined(__unix__)
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#endif

std::atomic<bool> suppressChangeMessage { false };
MyThread* loopThread = nullptr;
std::atomic<std::uint32_t> pollingPeriodFloor { minimumPollingPeriod };

std::uint32_t EffectivePollingPeriod()
{
    return std::max<std::uint32_t>(AppSettings.pollingPeriod, pollingPeriodFloor.load());
}

namespace {

// Owns the loop thread for the whole process. A namespace-scope object is
// destroyed after every at-exit handler registered from main() has run, so
// ExitHandler still finds the thread.
std::unique_ptr<MyThread> loopThreadOwner;

using Clock = std::chrono::steady_clock;

// One xrandr command makes a burst of events within some 10 ms, some of them
// passing states (a CRTC briefly off while the screen is resized): the
// change is polled once this much quiet has followed the last event.
constexpr auto settleQuiet = std::chrono::milliseconds(75);
// Events that never pause are polled after this long all the same.
constexpr auto settleLimit = std::chrono::milliseconds(1000);
// With nothing to check between changes, a safety poll still comes after 60
// periods, and at least once a minute.
constexpr std::uint64_t safetyPeriods = 60;
constexpr std::uint64_t safetyIntervalMs = 60000;

const void* Hdc(const LiveDisplayEntry& entry)
{
    return entry.deviceContext.get();
}

// The linear load of the apply pass, after its heading line.
void LoadLinear(const LiveDisplayEntry& entry)
{
    {
        LogEvent log;
        log << Flush;
    }
    const bool ok = ApplyRamp(entry.deviceContext.get(), BuiltInCurves.linearRamp);
    LogEvent log;
    log << (ok ? "(Loaded linear gamma ramp - hDC = " : "(Failed to load linear gamma ramp - hDC = ")
        << LogHandle(Hdc(entry)) << ")\n\n"
        << Flush;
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

void WriteMirrorLines(LogEvent& log, const LiveDisplayEntry& owner)
{
    log << "Mirrors monitor:" << Eol << owner.displayDevice.DeviceID << Eol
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
// log's lock must never be held together.
void ApplyEntry(LiveDisplayEntry& entry)
{
    {
        LogEvent log;
        log.Timestamp() << "Current monitor:\n" << entry.displayDevice.DeviceID << Eol << Flush;
    }
    entry.deviceContext = CreateDeviceContext(entry.displayDevice.DeviceName);
    {
        LogEvent log;
        log << "Created hDC: " << LogHandle(Hdc(entry)) << "\n" << Flush;
    }

    const LookUpResult found = LookUpAssociation(entry); // takes and releases treeLock
    if (found == LookUpResult::NoMonitor) {
        LogEvent log;
        log << "Mon is NULL\n" << Flush;
    } else if (found == LookUpResult::NoMode) {
        LogEvent log;
        log << "Mode is NULL\n" << Flush;
    }

    if (const LiveDisplayEntry* owner = TableOwner(entry)) {
        entry.mirror = true;
        LogEvent log;
        WriteMirrorLines(log, *owner);
        return;
    }
    const DeviceContextHandle hdc = entry.deviceContext.get();
    if (entry.hasFileRamp) {
        {
            LogEvent log;
            log << "Applying color profile: " << entry.profileName << Eol << Flush;
        }
        SetDeviceRamp(hdc, BuiltInCurves.linearRamp);
        const bool ok = ApplyRamp(hdc, entry.ramp);
        LogEvent log;
        log << (ok ? "(Loaded gamma ramp - hDC = " : "(Failed to load gamma ramp - hDC = ") << LogHandle(hdc) << ")\n\n"
            << Flush;
        return;
    }
    if (entry.profileName == QLatin1String("LINEAR")) {
        {
            LogEvent log;
            log << "Loading linear display calibration" << Eol;
        }
        LoadLinear(entry);
        return;
    }
    if (entry.profileName == QLatin1String("NULL")) {
        LogEvent log;
        log << "Doing nothing" << Eol << Flush;
        return;
    }
    if (const TintEntry* tint = FindTint(entry.profileName)) {
        {
            LogEvent log;
            log << "Loading " << tint->name << " tint" << Eol << Flush;
        }
        SetDeviceRamp(hdc, BuiltInCurves.linearRamp);
        const bool ok = ApplyRamp(hdc, tint->ramp);
        LogEvent log;
        log << (ok ? "(Loaded " : "(Failed to load ") << tint->name << " tint - hDC = " << LogHandle(hdc) << ")\n\n"
            << Flush;
        return;
    }
    if (AppSettings.loadLinearCurveByDefault) {
        {
            LogEvent log;
            log << "Loading linear display calibration\n";
        }
        LoadLinear(entry);
        return;
    }
    LogEvent log;
    log << "Doing nothing" << Eol << Eol << Flush;
}

void ApplyPass(const LiveDisplayList& pollList)
{
    if (!suppressChangeMessage.exchange(false)) {
        LogEvent log;
        log.Timestamp() << "Monitor, resolution, and / or mode change(s) detected.\n\n" << Flush;
    }
    CopyDisplaysFrom(liveDisplays, pollList);
    for (LiveDisplayEntry* entry = liveDisplays.first(); entry; entry = entry->next.get())
        ApplyEntry(*entry);
    PublishProfilesInForce();
}

// What the preserve pass sets back, for its lines.
enum class Held { Profile, Linear, Tint };

// Sets target back when the device no longer holds it. The lines are built
// only then: an idle lock check allocates nothing.
void Preserve(const LiveDisplayEntry& entry, const GammaRamp& target, Held held, const char* tintName = nullptr)
{
    const DeviceContextHandle hdc = entry.deviceContext.get();
    // A device that cannot be read is skipped: the backend reports why, once,
    // and writing a failure at every poll would flood the log.
    GammaRamp lockCheckRamp;
    if (!ReadDeviceRamp(hdc, lockCheckRamp) || RampsEqual(lockCheckRamp, target))
        return;
    {
        LogEvent log;
        log.Timestamp() << "Preserving - Current monitor:" << Eol << entry.displayDevice.DeviceID << Eol
                        << "Setting back ";
        if (held == Held::Profile)
            log << "color profile: " << entry.profileName;
        else if (held == Held::Linear)
            log << "linear display calibration";
        else
            log << tintName << " tint";
        log << Eol << Flush;
    }
    const bool ok = ApplyRamp(hdc, target);
    LogEvent log;
    log << (ok ? "(Set back" : "(Failed to set back");
    if (held == Held::Profile)
        log << " gamma ramp - hDC = ";
    else if (held == Held::Linear)
        log << " linear gamma ramp - hDC = ";
    else
        log << " " << tintName << " tint - hDC = ";
    log << LogHandle(hdc) << ")\n\n" << Flush;
}

// Unlike the apply pass: "NULL" and unknown names are passed over without a
// line, and a ramp is set only where the device no longer holds it. A monitor
// that has come to mirror an earlier one since the apply pass is said so once.
void PreservePass()
{
    for (LiveDisplayEntry* entry = liveDisplays.first(); entry; entry = entry->next.get()) {
        const LiveDisplayEntry* owner = TableOwner(*entry);
        const bool wasMirror = std::exchange(entry->mirror, owner != nullptr);
        if (owner) {
            if (!wasMirror) {
                LogEvent log;
                log.Timestamp() << "Current monitor:" << Eol << entry->displayDevice.DeviceID << Eol;
                WriteMirrorLines(log, *owner);
            }
            continue;
        }
        const QString& name = entry->profileName;
        if (name == QLatin1String("NULL"))
            continue;
        if (entry->hasFileRamp)
            Preserve(*entry, entry->ramp, Held::Profile);
        else if (name == QLatin1String("LINEAR"))
            Preserve(*entry, BuiltInCurves.linearRamp, Held::Linear);
        else if (const TintEntry* tint = FindTint(name))
            Preserve(*entry, tint->ramp, Held::Tint, tint->name);
        else if (AppSettings.loadLinearCurveByDefault)
            Preserve(*entry, BuiltInCurves.linearRamp, Held::Linear);
    }
}

} // namespace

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
    if (entry.hasFileRamp) {
        SetEntryRamp(entry, mode->ramp);
        const int depth = AppSettings.LUTBitDepth;
        if (depth != 0)
            ClampToBitDepth(depth, mode->ramp, entry.ramp);
    }
    return LookUpResult::Found;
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

MyThread::MyThread(QObject* parent)
    : QThread(parent)
{
#if defined(__unix__)
    stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
#endif
}

// The thread object never goes away under a running loop (a QThread destroyed
// while running aborts the process).
MyThread::~MyThread()
{
    RequestStop();
    wait();
#if defined(__unix__)
    if (stopFd_ >= 0)
        close(stopFd_);
#endif
}

void MyThread::RequestStop()
{
    // Under the sleep mutex: the loop either sees the flag before it starts to
    // wait or is already waiting and gets the notification.
    std::lock_guard<std::mutex> lock(sleepMutex_);
    stopRequested_.store(true);
    wakeUp_.notify_all();
#if defined(__unix__)
    if (stopFd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(stopFd_, &one, sizeof one);
    }
#endif
}

void MyThread::ClearStopRequest()
{
    std::lock_guard<std::mutex> lock(sleepMutex_);
    stopRequested_.store(false);
#if defined(__unix__)
    if (stopFd_ >= 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t taken = read(stopFd_, &count, sizeof count);
    }
#endif
}

bool MyThread::SleepUnlessStopped(std::uint32_t ms)
{
    std::unique_lock<std::mutex> lock(sleepMutex_);
    return wakeUp_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopRequested_.load(); });
}

bool MyThread::WaitForNextPoll(DisplayWatch* watch)
{
    const std::uint32_t period = EffectivePollingPeriod();
#if defined(__unix__)
    if (watch && stopFd_ >= 0) {
        // Between changes only the lock check has work to do.
        const std::uint64_t waitMs = AppSettings.lockLoadedProfiles
            ? period
            : std::max<std::uint64_t>(period, std::min(safetyIntervalMs, period * safetyPeriods));
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMs);
        bool settling = false;
        Clock::time_point firstEvent, lastEvent;
        for (;;) {
            if (stopRequested_.load())
                return true;
            // Only when there is news: an idle wake then costs no read.
            if (std::exchange(watchReadable_, false) && watch->TakeChanges()) {
                lastEvent = Clock::now();
                if (!settling)
                    firstEvent = lastEvent;
                settling = true;
            }
            const int fd = watch->Descriptor();
            if (fd < 0) // deaf for now: poll at the period
                return SleepUnlessStopped(period);
            const Clock::time_point until
                = settling ? std::min(lastEvent + settleQuiet, firstEvent + settleLimit) : deadline;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0)
                return false;
            pollfd fds[2] = { { stopFd_, POLLIN, 0 }, { fd, POLLIN, 0 } };
            if (poll(fds, 2, static_cast<int>(std::min<long long>(left, 1 << 30))) != 0)
                watchReadable_ = true; // also on errors: reading says which
        }
    }
#else
    (void)watch;
#endif
    return SleepUnlessStopped(period);
}

void MyThread::run()
{
    const std::unique_ptr<DisplayWatch> watch = ActiveDisplay().Watch();
    watchReadable_ = true; // the first wait reads what the watch holds
    LiveDisplayList pollList;
    {
        LogEvent log;
        log << "Looping...\n\n";
        // Said once per program run: the loop starts again after every edit.
        static std::atomic<bool> floorNoted { false };
        const std::uint32_t asked = AppSettings.pollingPeriod;
        if (asked < EffectivePollingPeriod() && !floorNoted.exchange(true)) {
            log << "The polling period of " << asked << " ms is too short; polling every " << EffectivePollingPeriod()
                << " ms.\n\n";
        }
    }
    // The first pass enumerates: liveDisplays may have been edited while the
    // loop was stopped. Later lock checks skip the enumeration while the
    // display reports no change.
    bool enumerate = true;
    for (;;) {
        if (stopRequested_.load())
            return;
        if (!enumerate && AppSettings.lockLoadedProfiles && ActiveDisplay().FetchGammaIfUnchanged())
            PreservePass();
        else if (!PollOnce(pollList))
            // No monitor or mode changed, but the screen's layout (which one
            // is primary, where each sits) may have, or an edit while the
            // loop was stopped: the profiles' places may have moved.
            PublishProfilesInForce();
        enumerate = false;
        pollCount_.fetch_add(1, std::memory_order_release);
        if (WaitForNextPoll(watch.get()))
            return;
    }
}

MyThread* CreateLoopThread()
{
    if (!loopThreadOwner) {
        loopThreadOwner = std::make_unique<MyThread>();
        loopThread = loopThreadOwner.get();
    }
    return loopThread;
}
