#pragma once

// The inside of KWinDisplay, shared by its parts: the connection, records
// and public enumeration (kwindisplay.cpp), the profiles (kwinprofile.cpp)
// and the watch (kwinwatch.cpp). Not for other code.

#include "kwindisplay.h"
#include "kwinsession.h"

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kwin {

constexpr auto reconnectInterval = std::chrono::seconds(1);
// A watching thread enumerates again after this long even when it heard
// nothing: a safety net for news lost to a reconnect.
constexpr auto watchedSnapshotLifetime = std::chrono::seconds(60);
// A walk that does not start at adapter 0 or mode 0 reuses the thread's last
// snapshot only while it is this young.
constexpr auto snapshotLifetime = std::chrono::milliseconds(500);
constexpr std::size_t maxSnapshots = 8; // one per thread; threads come and go

// One adapter as a walk sees it.
struct OutputRecord
{
    std::string name;
    DisplayDeviceA adapter;
    DisplayDeviceA monitor;
    std::vector<DevModeA> modes;
    bool hasCurrent = false;
    DevModeA current;
};

struct Snapshot
{
    std::vector<OutputRecord> outputs;
    Clock::time_point taken;
    std::uint64_t connection = 0; // Impl::connectCount when taken
    std::uint64_t changesSeen = 0; // the thread's WatchState::changes when taken

    const OutputRecord* Find(const char* name) const;
};

// A thread that watches (KWinDisplay::Watch): how many changes it has heard
// of, and whether it hears them at all.
struct WatchState
{
    std::uint64_t changes = 0;
    bool listening = false;
};

// What the output had, or has, as its colour profile: the ICC file's path
// and where KWin takes the profile from.
struct ProfileSetting
{
    std::string path;
    std::uint32_t source = KDE_OUTPUT_DEVICE_V2_COLOR_PROFILE_SOURCE_SRGB;
    bool sourceKnown = false;
};

// The program's hand in one output's profile, by output name. Kept while the
// output is away, so that its own setting can still be given back.
struct Assignment
{
    ProfileSetting original; // before the program's first change
    std::string path; // the program's choice in force; empty: none
    std::uint64_t checkedDone = 0; // the device's doneCount the lock check last answered for
};

} // namespace kwin

struct KWinDisplay::Impl
{
    Impl(std::string name, bool fromEnvironment)
        : socketName(std::move(name))
        , useEnvironment(fromEnvironment)
    { }

    const std::string socketName;
    const bool useEnvironment;

    std::mutex mutex; // guards everything below
    kwin::Session session;
    std::uint64_t connectCount = 0;
    kwin::Clock::time_point lastConnectAttempt {};
    bool connectionLost = false; // since the last successful connect
    std::map<std::thread::id, kwin::Snapshot> snapshots;
    std::map<std::thread::id, kwin::WatchState> watches;
    std::uint64_t changeSerial = 0; // the last WatchState::changes handed out
    std::map<void*, std::unique_ptr<std::string>> contexts; // handle -> output name
    std::map<std::string, kwin::Assignment> assignments;
    std::set<std::string> reported;
    std::vector<std::string> pendingNotes;

    // Logged once per text for the life of this display.
    void Note(const std::string& text)
    {
        if (reported.insert(text).second)
            pendingNotes.push_back(text);
    }

    // The socket, for the log and for the watch's own connection.
    std::string SocketText() const;
    const char* SocketToConnect() const;

    // kwindisplay.cpp
    bool EnsureConnected();
    kwin::Snapshot Enumerate();
    const kwin::Snapshot& SnapshotForThread(bool refresh);
    kwin::Snapshot* UnchangedWatchedSnapshot();
    // The announced device of that name on a working connection, else null
    // with a note saying why.
    kwin::Device* DeviceFor(const char* deviceName);
    // The announced device whose adapter is called name; null when none is.
    kwin::Device* Named(const std::string& name) const;

    // kwinprofile.cpp
    // True when the management takes a colour profile source (version 8).
    bool SourceSettable() const;
    bool Apply(kwin::Device& device, const kwin::ProfileSetting& setting, const std::string& failureText);

    // Runs fn under the mutex, then writes what it noted to the log outside it.
    template <class Fn> auto Locked(Fn fn) -> decltype(fn());
};

#include "core/activitylog.h"

template <class Fn> auto KWinDisplay::Impl::Locked(Fn fn) -> decltype(fn())
{
    std::vector<std::string> notes;
    auto result = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        auto r = fn();
        notes.swap(pendingNotes);
        return r;
    }();
    for (const std::string& note : notes) {
        LogEvent log;
        log.Timestamp() << note.c_str() << "\n\n" << Flush;
    }
    return result;
}
