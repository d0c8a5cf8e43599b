#pragma once

// The passes the thread runs, for the thread's users too.
#include "pollpass.h"

#include <QThread>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class DisplayWatch;

// The polling loop thread. Every pollingPeriod milliseconds it enumerates the
// displays; when they differ from liveDisplays it looks up every monitor's
// association and loads it (the apply pass), otherwise, with
// lockLoadedProfiles on, it puts back every ramp another program changed (the
// preserve pass). It ends only when asked to: RequestStop, then wait().
//
// When the display can report its changes (DisplayInterface::Watch), a change
// ends the wait at once: the loop lets the burst of events settle, then polls
// without waiting out the period. With lockLoadedProfiles off there is then
// nothing to do between changes, and the loop sleeps until one comes or a
// slow safety poll is due.
//
// Thread use: run() is the loop thread; RequestStop and everything else are
// for the main thread. While the thread runs it is the only user of
// liveDisplays; associationTree it reads only under treeLock. The log's lock and treeLock are never held together.
class MyThread : public QThread
{
    Q_OBJECT

public:
    explicit MyThread(QObject* parent = nullptr);
    ~MyThread() override;

    // Asks the run to end at its next stopping point (before a poll, or at
    // once when it sleeps). A pass under way is finished first.
    void RequestStop();
    // Called before each start: a stop asked for earlier is forgotten.
    void ClearStopRequest();
    // Asks the run to load every attached monitor's association once more,
    // at once: it forgets liveDisplays, so that its next poll applies
    // everything as after a change of displays (without the change line).
    // Requests made before that poll are one load.
    void RequestReload();
    // The night light was changed by hand: the loop takes the new temperature
    // at once (NightLightPass).
    void RequestNightLight();

    // Polls completed since the thread object was made (tests, benchmarks).
    std::uint64_t PollCount() const { return pollCount_.load(std::memory_order_acquire); }

protected:
    void run() override;

private:
    // Sets a request flag and wakes the loop wherever it waits.
    void SetAndWake(std::atomic<bool>& flag);
    // Empties the wake-up descriptor.
    void TakeWake();
    // Sleeps up to ms milliseconds (less when a reload is asked for); true
    // when a stop request ended the sleep.
    bool SleepUnlessStopped(std::uint32_t ms);
    // Waits until the next poll is due; true when a stop request ended the
    // wait. watch null: the period, as SleepUnlessStopped.
    bool WaitForNextPoll(DisplayWatch* watch);

    std::mutex sleepMutex_;
    std::condition_variable wakeUp_;
    // Set by RequestStop, cleared by ClearStopRequest; read at the stopping
    // points. Written under sleepMutex_ so that a sleeping loop cannot miss it.
    std::atomic<bool> stopRequested_ { false };
    std::atomic<bool> reloadRequested_ { false };
    std::atomic<bool> nightRequested_ { false };
    std::atomic<std::uint64_t> pollCount_ { 0 };
    // Readable once a stop (or a reload) is requested: wakes a loop that
    // waits in poll() on the display's descriptor. -1 where there is none.
    int stopFd_ = -1;
    // The loop thread's: the watch's descriptor may hold news (TakeChanges).
    bool watchReadable_ = true;
};

// The shortest pause between two polls, whatever pollingPeriod says: a
// period of 0 (which older settings files may hold) would keep a core and the
// X server busy. The settings window takes no shorter period.
inline constexpr std::uint32_t minimumPollingPeriod = 50;
// The floor the loop applies: minimumPollingPeriod, lowered only by tests and
// benchmarks that need the loop to run flat out.
extern std::atomic<std::uint32_t> pollingPeriodFloor;
// The pause the loop makes: pollingPeriod, at least pollingPeriodFloor.
std::uint32_t EffectivePollingPeriod();

// The one loop thread, created at start-up by CreateLoopThread and kept to the
// end of the process (never destroyed before ExitHandler has run).
extern MyThread* loopThread;
// Creates loopThread the first time; later calls return the same object.
MyThread* CreateLoopThread();
