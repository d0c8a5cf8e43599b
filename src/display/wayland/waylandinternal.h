#pragma once

// The inside of WaylandDisplay, shared by its parts: the connection,
// enumeration and public calls (waylanddisplay.cpp), the outputs and heads
// (waylandoutputs.cpp), the gamma controls (waylandgamma.cpp) and the watch
// (waylandwatch.cpp). The lifecycle it shares with the other backends is
// BackendBase's (display/backendbase.h). Not for other code.

#include "outputrecords.h"
#include "waylandclient.h"
#include "waylanddisplay.h"

#include "display/backendbase.h"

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

using Clock = backend::Clock;

// Kernels offer up to 4096 entries; a larger gamma size is taken as a bad event.
constexpr std::uint32_t maxGammaSize = 65536;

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
    DeviceRampBlock shown; // that table, while tableSet
    bool loading = false; // a load waits for the compositor's answer
};

// A table of ours that an output no longer shows: the compositor took its
// control back, or the connection went. Loaded again while the output is
// there, asking for the control with back-off (Tend). For an output that
// went and came back, the program's own load decides what it shows; only
// where that load's control is refused is it asked for again.
struct PendingTable
{
    std::string identity; // the monitor's (IdentityOf): another monitor on the connector drops it
    DeviceRampBlock block;
    bool waitForLoad = false; // the output went: the next load, not Tend, asks first
    backend::Backoff retry; // when the control is asked for again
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

// One adapter as a walk sees it: an output, always with its monitor.
struct OutputRecord : backend::AdapterRecord
{
    std::uint32_t global = 0;
};

using Snapshot = backend::SnapshotOf<OutputRecord>;

struct Context
{
    explicit Context(const OutputRecord& record)
        : global(record.global)
        , name(record.name)
    { }

    std::uint32_t global = 0; // the output it was made for
    std::string name;
};

} // namespace wl

struct WaylandDisplay::Impl final : SnapshotBackend<wl::Snapshot, wl::Context>
{
    Impl(std::string name, bool fromEnvironment)
        : socket(std::move(name), fromEnvironment)
    { }

    const wl::Socket socket;

    // Guarded by the mutex, as is everything below.
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    zwlr_gamma_control_manager_v1* gammaManager = nullptr;
    zxdg_output_manager_v1* xdgManager = nullptr;
    zwlr_output_manager_v1* outputManager = nullptr;
    std::vector<std::unique_ptr<wl::Output>> outputs; // in the order announced
    std::vector<std::unique_ptr<wl::Head>> heads;
    bool stalled = false; // a round trip went unanswered: the connection is given up
    bool hyprland = false; // the compositor's globals are Hyprland's
    std::map<std::string, wl::PendingTable> pendingTables; // by output name
    std::atomic<std::uint64_t> roundTrips { 0 };

    // The socket, for the log and for the watch's own connection.
    std::string SocketText() const { return socket.Text(); }
    const char* SocketToConnect() const { return socket.ToConnect(); }

    // waylanddisplay.cpp: the connection's steps for BackendBase
    bool HasConnection() const override { return display != nullptr; }
    bool ConnectionWorks() const override { return display && !stalled && wl_display_get_error(display) == 0; }
    bool Connect() override;
    void Disconnect() override;
    std::string PeerText() const override { return "the Wayland compositor " + SocketText(); }
    std::string LostText() const override;
    // A round trip that waits no longer than wl::answerTimeout; one that
    // goes unanswered gives the connection up (stalled).
    bool Roundtrip();
    void ReadWithoutWaiting();
    wl::Snapshot Enumerate() override;
    // A watching thread's unchanged snapshot answers; only hear whether the
    // compositor took a control back.
    void Reuse(wl::Snapshot&, bool) override { ReadWithoutWaiting(); }
    void NoteNoGammaControl();

    // waylandoutputs.cpp
    void AddOutput(std::uint32_t global, std::uint32_t version);
    void RemoveOutput(std::uint32_t global);
    void GetXdgOutput(wl::Output& output);
    void AddHead(zwlr_output_head_v1* proxy);
    void RemoveHead(wl::Head& head);
    void BindOutputManager(std::uint32_t global, std::uint32_t version);
    void ReleaseOutputs();
    std::string SerialOf(const std::string& name) const;
    wl::Output* FindOutput(std::uint32_t global);
    wl::Output* FindOutputNamed(const std::string& name);
    // Make, model and serial number, as far as the compositor tells.
    std::string IdentityOf(const wl::Output& output) const;
    wl::OutputRecord RecordOf(const wl::Output& output, const std::string& name) const;

    // waylandgamma.cpp
    bool SetGamma(wl::Context& ctx, const DeviceRampBlock& block);
    // The output's control, asked for and answered; quiet: no line when
    // refused (a retry).
    bool TakeControl(std::uint32_t global, bool quiet);
    // Sends the table through the output's control and waits for the answer.
    bool SendTable(std::uint32_t global, const DeviceRampBlock& block);
    void DropControl(wl::Output& output);
    void ReapFailedControls();
    // The table the output shows now, to be loaded again (PendingTable).
    void KeepShownTable(const wl::Output& output, bool waitForLoad);
    // The watching thread's upkeep: hears of controls taken back at once
    // and asks for them again when due.
    int WakeDescriptor() override;
    wl::Clock::time_point NextDue() override;
    void Tend() override;
};
