#pragma once

// The lifecycle every display backend that talks to a server shares: X11,
// Wayland, and the desktops that load profiles themselves. A backend derives
// its Impl from SnapshotBackend and its watch from BackendWatch, and fills in
// the few steps that are its own (connect, disconnect, enumerate, read).
//
//  - BackendBase: the backend's mutex; log notes gathered while it is held
//    and written after it is released (Locked), so that nothing logs under
//    a display lock; the connection, made again at most once per
//    reconnectInterval after it broke, with a line when it is lost and one
//    when it is back; and the changes each watching thread has heard.
//  - SnapshotBackend: the enumeration each calling thread takes as a
//    snapshot, kept by a watching thread until it hears of a change, the
//    device contexts, and the enumeration calls answered from them.
//  - BackendWatch: a watching thread's own connection, reconnected at the
//    same interval, drained without blocking; its descriptor also wakes for
//    the backend's own connection and the backend's next due work (Tend).

#include "display/display.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace backend {

using Clock = std::chrono::steady_clock;

// A lost or missing connection is tried again after this long, not sooner.
constexpr auto reconnectInterval = std::chrono::seconds(1);
// A walk that does not start at adapter 0 or mode 0 reuses the thread's last
// snapshot only while it is this young.
constexpr auto snapshotLifetime = std::chrono::milliseconds(500);
// A watching thread enumerates again after this long even when it heard
// nothing: a safety net for news lost to a reconnect or a driver that sends
// none.
constexpr auto watchedSnapshotLifetime = std::chrono::seconds(60);
constexpr std::size_t maxSnapshots = 8; // one per thread; threads come and go

// When to ask again for what the desktop refused or took back (a Wayland
// gamma control, a KWin configuration): after firstRetry, the pause doubled
// after every further refusal up to lastRetry.
constexpr auto firstRetry = std::chrono::milliseconds(250);
constexpr auto lastRetry = std::chrono::seconds(5);
struct Backoff
{
    Clock::time_point due;
    Clock::duration pause = firstRetry; // before the attempt after the next

    // The first refusal: asked again after firstRetry.
    void Start()
    {
        pause = firstRetry;
        due = Clock::now() + firstRetry;
    }
    // Refused again: the next pause is longer.
    void Again()
    {
        pause = std::min<Clock::duration>(2 * pause, lastRetry);
        due = Clock::now() + pause;
    }
    bool Due() const { return Clock::now() >= due; }
};

// DEVMODE's field bits for the five fields every backend fills: bits per
// pixel, width, height, display flags, frequency.
constexpr std::uint32_t filledModeFields = 0x00040000 | 0x00080000 | 0x00100000 | 0x00200000 | 0x00400000;

// One adapter as a walk sees it; backends add what their calls need.
struct AdapterRecord
{
    std::string name; // DeviceName
    DisplayDeviceA adapter;
    bool hasMonitor = false; // index 0 of the adapter
    DisplayDeviceA monitor;
    std::vector<DevModeA> modes; // sorted
    bool hasCurrent = false;
    DevModeA current;
};

// What one thread enumerated, and when.
template <class Record> struct SnapshotOf
{
    std::vector<Record> outputs; // adapters, in the backend's order
    Clock::time_point taken;
    std::uint64_t connection = 0; // BackendBase::ConnectCount() when taken
    std::uint64_t changesSeen = 0; // the thread's WatchState::changes when taken

    const Record* Find(const char* name) const
    {
        if (!name)
            return nullptr;
        for (const Record& output : outputs) {
            if (output.name == name)
                return &output;
        }
        return nullptr;
    }
};

// A thread that watches: how many changes it has heard of (numbered across
// all watches of the backend), and whether it hears them at all.
struct WatchState
{
    std::uint64_t changes = 0;
    bool listening = false;
};

} // namespace backend

class BackendBase
{
public:
    virtual ~BackendBase() = default;

    std::mutex mutex; // guards the backend's state, this base's included

    // Under the mutex: logged once per text for the life of the backend.
    void Note(const std::string& text);
    // Under the mutex: logged every time (a loss, a return).
    void NoteEachTime(const std::string& text);
    // Runs fn under the mutex, then writes what it noted to the log outside it.
    template <class Fn> auto Locked(Fn fn) -> decltype(fn());

    // Under the mutex: true when the connection works. A broken one is
    // dropped with a line; a new one is tried a reconnectInterval after the
    // last attempt ended, not sooner, and its return is logged.
    bool EnsureConnected();
    // Under the mutex: ends a connection that still looks sound (a peer that
    // stopped answering), logging why; the next EnsureConnected makes one.
    void DropConnection(const std::string& why);
    // Bumped at every successful connect.
    std::uint64_t ConnectCount() const { return connectCount_; }
    // When EnsureConnected may next try to connect.
    backend::Clock::time_point NextConnectAttempt() const { return lastConnectAttempt_ + backend::reconnectInterval; }

    // Watching threads (take the mutex themselves): a change heard, and
    // whether the thread hears changes now; the watch's end.
    void RecordWatch(std::thread::id thread, bool listening);
    void ForgetWatch(std::thread::id thread);

    // What wakes a watching thread besides its own connection, and the work
    // it then does (BackendWatch::TakeChanges). Each takes the mutex itself.
    // The backend's own connection, where it hears of its own state (a
    // Wayland gamma control taken back); -1 for none.
    virtual int WakeDescriptor() { return -1; }
    // When the backend next has work of its own; the epoch for none.
    virtual backend::Clock::time_point NextDue() { return {}; }
    virtual void Tend() { }

protected:
    // The connection's own steps, under the mutex.
    virtual bool HasConnection() const = 0; // one is held, broken or not
    virtual bool ConnectionWorks() const = 0;
    // Makes the connection, noting why not; holds none when false.
    virtual bool Connect() = 0;
    virtual void Disconnect() = 0;
    // For the lines: "the X server :1", "the Wayland compositor wayland-1".
    virtual std::string PeerText() const = 0;
    // What is lost without it.
    virtual std::string WithoutPeer() const { return "gamma ramps are not available"; }
    // The line for a connection found broken.
    virtual std::string LostText() const
    {
        return "The connection to " + PeerText() + " was lost; " + WithoutPeer() + ".";
    }

    // Under the mutex: the calling thread's watch, null when it has none.
    const backend::WatchState* ThreadWatch() const;

private:
    static void WriteNotes(const std::vector<std::string>& notes);

    std::set<std::string> reported_;
    std::vector<std::string> pendingNotes_;
    std::uint64_t connectCount_ = 0;
    backend::Clock::time_point lastConnectAttempt_ {};
    bool connectionLost_ = false; // since the last successful connect
    std::map<std::thread::id, backend::WatchState> watches_;
    std::uint64_t changeSerial_ = 0; // the last WatchState::changes handed out
};

template <class Fn> auto BackendBase::Locked(Fn fn) -> decltype(fn())
{
    std::vector<std::string> notes;
    auto result = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        auto r = fn();
        notes.swap(pendingNotes_);
        return r;
    }();
    WriteNotes(notes);
    return result;
}

// Snapshot: a backend::SnapshotOf<Record> or a type derived from one, Record
// derived from backend::AdapterRecord. Context: what a device context holds,
// made from the Record of its adapter.
template <class Snapshot, class Context> class SnapshotBackend : public BackendBase
{
public:
    // The enumeration and context calls of DisplayInterface, answered from
    // the calling thread's snapshot. Each takes the mutex.
    bool EnumDevices(const char* deviceName, std::uint32_t index, DisplayDeviceA& out);
    bool EnumSettings(const char* deviceName, std::uint32_t modeIndex, DevModeA& out);
    DeviceContextHandle CreateContext(const char* deviceName);
    void ReleaseContext(DeviceContextHandle dc);

    // The rest under the mutex.
    // The calling thread's snapshot, enumerated afresh when refresh (a walk
    // starts) or when it is too old; a watching thread keeps its own until
    // it hears of a change.
    const Snapshot& SnapshotForThread(bool refresh);
    // A watching thread's snapshot while nothing changed (no change heard,
    // no reconnect, the safety interval not passed), else null.
    Snapshot* UnchangedWatchedSnapshot();
    // The calling thread's last snapshot, however old; null when none.
    Snapshot* ThreadSnapshot();
    Context* FindContext(DeviceContextHandle dc);

protected:
    // Under the mutex: the adapters now (connecting first as needed).
    virtual Snapshot Enumerate() = 0;
    // Under the mutex: an unchanged watched snapshot answers a walk;
    // walkStarts at adapter 0 or mode 0.
    virtual void Reuse(Snapshot& /*snap*/, bool /*walkStarts*/) { }

    std::map<std::thread::id, Snapshot> snapshots;
    std::map<void*, std::unique_ptr<Context>> contexts;
};

template <class Snapshot, class Context> Snapshot* SnapshotBackend<Snapshot, Context>::UnchangedWatchedSnapshot()
{
    const backend::WatchState* watch = ThreadWatch();
    if (!watch || !watch->listening)
        return nullptr;
    Snapshot* snap = ThreadSnapshot();
    if (!snap || snap->changesSeen != watch->changes || snap->connection != ConnectCount() || !ConnectionWorks()
        || backend::Clock::now() - snap->taken >= backend::watchedSnapshotLifetime) {
        return nullptr;
    }
    return snap;
}

template <class Snapshot, class Context> Snapshot* SnapshotBackend<Snapshot, Context>::ThreadSnapshot()
{
    auto found = snapshots.find(std::this_thread::get_id());
    return found == snapshots.end() ? nullptr : &found->second;
}

template <class Snapshot, class Context>
const Snapshot& SnapshotBackend<Snapshot, Context>::SnapshotForThread(bool refresh)
{
    if (Snapshot* snap = UnchangedWatchedSnapshot()) {
        Reuse(*snap, refresh);
        return *snap;
    }
    const std::thread::id self = std::this_thread::get_id();
    auto found = snapshots.find(self);
    const backend::WatchState* watch = ThreadWatch();
    if (watch && watch->listening)
        refresh = true;
    if (found != snapshots.end() && !refresh && backend::Clock::now() - found->second.taken < backend::snapshotLifetime)
        return found->second;
    Snapshot fresh = Enumerate();
    fresh.connection = ConnectCount();
    fresh.changesSeen = watch ? watch->changes : 0;
    if (found == snapshots.end() && snapshots.size() >= backend::maxSnapshots) {
        auto oldest = std::min_element(snapshots.begin(), snapshots.end(),
                                       [](const auto& a, const auto& b) { return a.second.taken < b.second.taken; });
        snapshots.erase(oldest);
    }
    Snapshot& slot = snapshots[self];
    slot = std::move(fresh);
    return slot;
}

template <class Snapshot, class Context>
Context* SnapshotBackend<Snapshot, Context>::FindContext(DeviceContextHandle dc)
{
    auto found = contexts.find(dc);
    return found == contexts.end() ? nullptr : found->second.get();
}

template <class Snapshot, class Context>
bool SnapshotBackend<Snapshot, Context>::EnumDevices(const char* deviceName, std::uint32_t index, DisplayDeviceA& out)
{
    return Locked([&] {
        if (!deviceName) {
            const Snapshot& snap = SnapshotForThread(index == 0);
            if (index >= snap.outputs.size())
                return false;
            out = snap.outputs[index].adapter;
            return true;
        }
        const auto* output = SnapshotForThread(false).Find(deviceName);
        if (!output || !output->hasMonitor || index != 0)
            return false;
        out = output->monitor;
        return true;
    });
}

template <class Snapshot, class Context>
bool SnapshotBackend<Snapshot, Context>::EnumSettings(const char* deviceName, std::uint32_t modeIndex, DevModeA& out)
{
    return Locked([&] {
        const auto* output = SnapshotForThread(modeIndex == 0).Find(deviceName);
        if (!output)
            return false;
        if (modeIndex == enumCurrentSettings) {
            if (!output->hasCurrent) {
                out = DevModeA();
                return false;
            }
            out = output->current;
            return true;
        }
        if (modeIndex >= output->modes.size())
            return false;
        out = output->modes[modeIndex];
        return true;
    });
}

template <class Snapshot, class Context>
DeviceContextHandle SnapshotBackend<Snapshot, Context>::CreateContext(const char* deviceName)
{
    return Locked([&]() -> DeviceContextHandle {
        const auto* output = SnapshotForThread(false).Find(deviceName);
        if (!output)
            return nullptr;
        auto context = std::make_unique<Context>(*output);
        DeviceContextHandle handle = context.get();
        contexts[handle] = std::move(context);
        return handle;
    });
}

template <class Snapshot, class Context> void SnapshotBackend<Snapshot, Context>::ReleaseContext(DeviceContextHandle dc)
{
    Locked([&] { return contexts.erase(dc); });
}

// A watching thread's connection of its own (DisplayInterface::Watch), made on
// that thread and used only there.
class BackendWatch : public DisplayWatch
{
public:
    ~BackendWatch() override; // the derived watch has disconnected by then

    // The connection's descriptor, reconnecting first when it broke (once
    // per reconnectInterval). Where the backend has a connection or due work
    // of its own, a descriptor that wakes for those too.
    int Descriptor() override;
    // Reads what arrived, dropping a connection that broke (a change: the
    // next walk enumerates afresh), then lets the backend tend to its own.
    bool TakeChanges() override;

protected:
    explicit BackendWatch(BackendBase& backend);

    // The watch's own connection.
    virtual bool Connected() const = 0; // one is held, broken or not
    virtual bool Hearing() const = 0; // held and without error
    virtual int ConnectionDescriptor() const = 0;
    // Connects and subscribes; true when it hears now, else holds none.
    virtual bool Connect() = 0;
    virtual void Disconnect() = 0;
    // Reads what arrived without blocking; true when the display
    // configuration changed.
    virtual bool ReadChanges() = 0;

    // Connect, at most once per reconnectInterval, recording whether the
    // thread hears changes now. The derived constructor calls it.
    void TryConnect();

    BackendBase& backend_;

private:
    int WakeSet(int own, int backendFd, backend::Clock::time_point due);

    const std::thread::id self_;
    backend::Clock::time_point lastAttempt_ {};
    int wakeSet_ = -1; // epoll: the connection, the backend's, the timer
    int timer_ = -1; // timerfd, armed for the backend's next due work
    std::vector<int> registered_; // in wakeSet_
};
