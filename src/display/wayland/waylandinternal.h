#pragma once

// The inside of WaylandDisplay, shared by its parts: the connection, outputs
// and public calls (waylanddisplay.cpp), the gamma controls
// (waylandgamma.cpp) and the watch (waylandwatch.cpp). Not for other code.

#include "waylanddisplay.h"

#include "wlr-gamma-control-unstable-v1-client-protocol.h"
#include "wlr-output-management-unstable-v1-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"
#include <wayland-client.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace wl {

using Clock = std::chrono::steady_clock;

constexpr auto reconnectInterval = std::chrono::seconds(1);
// A watching thread enumerates again after this long even when it heard
// nothing: a safety net for news lost to a reconnect.
constexpr auto watchedSnapshotLifetime = std::chrono::seconds(60);
// A walk that does not start at adapter 0 or mode 0 reuses the thread's last
// snapshot only while it is this young.
constexpr auto snapshotLifetime = std::chrono::milliseconds(500);
constexpr std::size_t maxSnapshots = 8; // one per thread; threads come and go
// Kernels offer up to 4096 entries; a larger gamma size is taken as a bad event.
constexpr std::uint32_t maxGammaSize = 65536;

struct ModeInfo
{
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t refresh = 0; // mHz
};

// What the compositor said of an output, as of its last "done".
struct OutputInfo
{
    std::string name; // "DP-1"
    std::string description;
    std::string make;
    std::string model;
    std::int32_t transform = WL_OUTPUT_TRANSFORM_NORMAL;
    std::vector<ModeInfo> modes; // each announced mode once
    int current = -1; // index into modes
};

// One wl_output global. Owned by Impl::outputs; the listeners get its address.
struct Output
{
    WaylandDisplay::Impl* owner = nullptr;
    std::uint32_t global = 0; // the registry's name for it
    std::uint32_t version = 0;
    wl_output* proxy = nullptr;
    zxdg_output_v1* xdg = nullptr;
    OutputInfo pending; // events since the last "done"
    OutputInfo info;
    bool announced = false; // its first "done" arrived
    // The gamma control, from the first load until the output goes or the
    // compositor takes it back.
    zwlr_gamma_control_v1* control = nullptr;
    std::uint32_t gammaSize = 0; // 0 until the compositor said
    bool controlFailed = false; // "failed" arrived for control
    bool tableSet = false; // a table was loaded through control
    bool loading = false; // a load waits for the compositor's answer
};

// A head of zwlr_output_manager_v1: where the compositor offers it, the only
// place a client learns an output's serial number. Matched to wl_output by
// name. Owned by Impl::heads; the listeners get its address.
struct Head
{
    WaylandDisplay::Impl* owner = nullptr;
    zwlr_output_head_v1* proxy = nullptr;
    std::vector<zwlr_output_mode_v1*> modes; // released when they finish
    std::string name;
    std::string serial;
};

// One adapter as a walk sees it.
struct OutputRecord
{
    std::uint32_t global = 0;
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

struct Context
{
    std::uint32_t global = 0; // the output it was made for
    std::string name;
};

// A thread that watches (WaylandDisplay::Watch): how many changes it has
// heard of, and whether it hears them at all.
struct WatchState
{
    std::uint64_t changes = 0;
    bool listening = false;
};

} // namespace wl

struct WaylandDisplay::Impl
{
    Impl(std::string name, bool fromEnvironment)
        : socketName(std::move(name))
        , useEnvironment(fromEnvironment)
    { }

    const std::string socketName;
    const bool useEnvironment;

    std::mutex mutex; // guards everything below
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    zwlr_gamma_control_manager_v1* gammaManager = nullptr;
    zxdg_output_manager_v1* xdgManager = nullptr;
    zwlr_output_manager_v1* outputManager = nullptr;
    std::vector<std::unique_ptr<wl::Output>> outputs; // in the order announced
    std::vector<std::unique_ptr<wl::Head>> heads;
    std::uint64_t connectCount = 0;
    wl::Clock::time_point lastConnectAttempt {};
    bool connectionLost = false; // since the last successful connect
    std::map<std::thread::id, wl::Snapshot> snapshots;
    std::map<std::thread::id, wl::WatchState> watches;
    std::uint64_t changeSerial = 0; // the last WatchState::changes handed out
    std::map<void*, std::unique_ptr<wl::Context>> contexts;
    std::set<std::string> reported;
    std::vector<std::string> pendingNotes;
    std::atomic<std::uint64_t> roundTrips { 0 };

    // Logged once per text for the life of this display.
    void Note(const std::string& text)
    {
        if (reported.insert(text).second)
            pendingNotes.push_back(text);
    }

    // The socket, for the log and for the watch's own connection.
    std::string SocketText() const;
    const char* SocketToConnect() const;

    // waylanddisplay.cpp
    bool EnsureConnected();
    void Disconnect();
    bool Roundtrip();
    void ReadWithoutWaiting();
    void AddOutput(std::uint32_t global, std::uint32_t version);
    void RemoveOutput(std::uint32_t global);
    void GetXdgOutput(wl::Output& output);
    void AddHead(zwlr_output_head_v1* proxy);
    void RemoveHead(wl::Head& head);
    std::string SerialOf(const std::string& name) const;
    wl::Output* FindOutput(std::uint32_t global);
    wl::Snapshot Enumerate();
    const wl::Snapshot& SnapshotForThread(bool refresh);
    wl::Snapshot* UnchangedWatchedSnapshot();
    void NoteNoGammaControl();

    // waylandgamma.cpp
    bool SetGamma(wl::Context& ctx, const DeviceRampBlock& block);
    bool TakeControl(wl::Output& output);
    void DropControl(wl::Output& output);
    void ReapFailedControls();

    // Runs fn under the mutex, then writes what it noted to the log outside it.
    template <class Fn> auto Locked(Fn fn) -> decltype(fn());
};

#include "core/activitylog.h"

template <class Fn> auto WaylandDisplay::Impl::Locked(Fn fn) -> decltype(fn())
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
