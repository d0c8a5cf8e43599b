#pragma once

#include <QThread>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class DisplayWatch;
class LiveDisplayList;
struct LiveDisplayEntry;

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

    // Polls completed since the thread object was made (tests, benchmarks).
    std::uint64_t PollCount() const { return pollCount_.load(std::memory_order_acquire); }

protected:
    void run() override;

private:
    // Sleeps up to ms milliseconds; true when a stop request ended the sleep.
    bool SleepUnlessStopped(std::uint32_t ms);
    // Waits until the next poll is due; true when a stop request ended the
    // wait. watch null: the period, as SleepUnlessStopped.
    bool WaitForNextPoll(DisplayWatch* watch);

    std::mutex sleepMutex_;
    std::condition_variable wakeUp_;
    // Set by RequestStop, cleared by ClearStopRequest; read at the stopping
    // points. Written under sleepMutex_ so that a sleeping loop cannot miss it.
    std::atomic<bool> stopRequested_ { false };
    std::atomic<std::uint64_t> pollCount_ { 0 };
    // Readable once a stop is requested: wakes a loop that waits in poll()
    // on the display's descriptor. -1 where there is none.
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

// Set by the main thread before it starts the loop (or switches it); the next
// change the loop detects is applied without the change message, and the
// loop clears the flag then.
extern std::atomic<bool> suppressChangeMessage;

// The one loop thread, created at start-up by CreateLoopThread and kept to the
// end of the process (never destroyed before ExitHandler has run).
extern MyThread* loopThread;
// Creates loopThread the first time; later calls return the same object.
MyThread* CreateLoopThread();

// One poll of the loop, steps "enumerate, compare, apply or preserve, clear"
// of the run, on the calling thread with pollList as the poll's scratch list.
// The thread body repeats it; tests and benchmarks call it directly while the
// thread is stopped. True when the displays had changed (the apply pass ran).
bool PollOnce(LiveDisplayList& pollList);

// What the association lookup found for one entry.
enum class LookUpResult
{
    Found, // the entry now carries the Mode's association (and clamped ramp)
    NoMonitor, // the monitor is not in associationTree
    NoMode, // in the tree, but no Mode for its current mode
};
// Finds the entry's Mode in associationTree under treeLock, with a cursor of
// its own (the tree's cursor, which the main window uses, is not moved), and
// copies its association into the entry. Writes nothing to the log.
LookUpResult LookUpAssociation(LiveDisplayEntry& entry);
