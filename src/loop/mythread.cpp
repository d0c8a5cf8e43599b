#include "mythread.h"

#include "keptstatus.h"
#include "profilepublisher.h"

#include "core/activitylog.h"
#include "display/display.h"
#include "live/livedisplays.h"
#include "night/nightlight.h"
#include "settings/appsettings.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

#if defined(__unix__)
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#endif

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

} // namespace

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
    SetAndWake(stopRequested_);
}

void MyThread::RequestReload()
{
    SetAndWake(reloadRequested_);
}

void MyThread::RequestNightLight()
{
    SetAndWake(nightRequested_);
}

void MyThread::SetAndWake(std::atomic<bool>& flag)
{
    // Under the sleep mutex: the loop either sees the flag before it starts to
    // wait or is already waiting and gets the notification.
    std::lock_guard<std::mutex> lock(sleepMutex_);
    flag.store(true);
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
    TakeWake();
}

void MyThread::TakeWake()
{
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
    wakeUp_.wait_for(lock, std::chrono::milliseconds(ms),
                     [this] { return stopRequested_.load() || reloadRequested_.load() || nightRequested_.load(); });
    return stopRequested_.load();
}

namespace {

// Milliseconds until the night light's next step, at most limit: the loop
// wakes for it and sleeps as long as before in between.
std::uint64_t UntilNightStep(std::uint64_t limit)
{
    const NightLight& night = NightLight::Instance();
    const std::int64_t next = night.NextChangeMs();
    if (next == neverMs)
        return limit;
    const std::int64_t left = next - night.Now();
    return left <= 0 ? 0 : std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(left));
}

} // namespace

bool MyThread::WaitForNextPoll(DisplayWatch* watch)
{
    const std::uint32_t period = EffectivePollingPeriod();
    // The night light's step may be due before the poll.
    const std::uint32_t nightWait = static_cast<std::uint32_t>(UntilNightStep(period));
#if defined(__unix__)
    if (watch && stopFd_ >= 0) {
        // Between changes only the lock check has work to do.
        const std::uint64_t waitMs
            = UntilNightStep(AppSettings.lockLoadedProfiles
                                 ? period
                                 : std::max<std::uint64_t>(period, std::min(safetyIntervalMs, period * safetyPeriods)));
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMs);
        bool settling = false;
        Clock::time_point firstEvent, lastEvent;
        for (;;) {
            if (stopRequested_.load())
                return true;
            if (reloadRequested_.load() || nightRequested_.load())
                return false;
            // Only when there is news: an idle wake then costs no read.
            if (std::exchange(watchReadable_, false)) {
                const bool changed = watch->TakeChanges();
                // The desktop's own news the read tended to may be a
                // hand-over that finished late: the status says so now,
                // not at the next change of the displays.
                RecordLateHandOvers();
                if (changed) {
                    lastEvent = Clock::now();
                    if (!settling)
                        firstEvent = lastEvent;
                    settling = true;
                }
            }
            const int fd = watch->Descriptor();
            if (fd < 0) // deaf for now: poll at the period
                return SleepUnlessStopped(nightWait);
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
    return SleepUnlessStopped(nightWait);
}

void MyThread::run()
{
    LiveDisplayList pollList;
    // Said, and flushed, before the watch connects: a display that does not
    // answer holds that up for seconds, and where no line follows (no
    // monitor, a silent display) nothing else would carry it to the file.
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
        log << Flush;
    }
    const std::unique_ptr<DisplayWatch> watch = ActiveDisplay().Watch();
    watchReadable_ = true; // the first wait reads what the watch holds
    // The first pass enumerates: liveDisplays may have been edited while the
    // loop was stopped. Later lock checks skip the enumeration while the
    // display reports no change.
    bool enumerate = true;
    for (;;) {
        if (stopRequested_.load())
            return;
        if (reloadRequested_.exchange(false)) {
            // The main thread said why; the apply pass runs without the
            // change line. A stop that woke the wait too is still set.
            TakeWake();
            ClearDisplays(liveDisplays);
            suppressChangeMessage = true;
            enumerate = true;
            // Back from sleep: the schedule may have moved on (a sunset
            // slept through); the apply pass below takes the temperature.
            NightLight::Instance().Update();
        }
        if (nightRequested_.exchange(false)) {
            TakeWake();
            NightLightPass();
        } else if (NightLight::Instance().UpdateDue()) {
            // A pass with nothing new to load leaves the tables alone.
            NightLightPass();
        }
        if (!enumerate && AppSettings.lockLoadedProfiles && ActiveDisplay().FetchGammaIfUnchanged())
            PreservePass();
        else if (!PollOnce(pollList))
            // No monitor or mode changed, but the screen's layout (which one
            // is primary, where each sits) may have, or an edit while the
            // loop was stopped: the profiles' places may have moved.
            PublishProfilesInForce();
        // The status in force after an edit or a restart, when no change
        // made the pass above publish it.
        if (std::exchange(enumerate, false))
            PublishKeptStatus();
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
