// WaylandDisplay's connection, its enumeration and the public calls.

#include "waylandinternal.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <poll.h>

using namespace wl;

namespace {

// ---------------------------------------------------------------- registry

void RegistryGlobal(void* data, wl_registry* registry, std::uint32_t global, const char* interface,
                    std::uint32_t version)
{
    // data is the Impl registered in Connect. Every global the compositor announces comes through
    // here, both at connect time and later.
    auto* d = static_cast<WaylandDisplay::Impl*>(data);
    if (std::strcmp(interface, wl_output_interface.name) == 0) {
        d->AddOutput(global, version);
    } else if (std::strcmp(interface, zwlr_gamma_control_manager_v1_interface.name) == 0 && !d->gammaManager) {
        // Only the first gamma manager is bound, at version 1; any further one is ignored.
        d->gammaManager = static_cast<zwlr_gamma_control_manager_v1*>(
            wl_registry_bind(registry, global, &zwlr_gamma_control_manager_v1_interface, 1));
    } else if (std::strcmp(interface, zwlr_output_manager_v1_interface.name) == 0 && !d->outputManager
               && version >= ZWLR_OUTPUT_HEAD_V1_SERIAL_NUMBER_SINCE_VERSION) {
        // The output manager is used only at a version that carries head serial numbers; an older
        // one is ignored.
        d->BindOutputManager(global, version);
    } else if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0 && !d->xdgManager
               && version >= ZXDG_OUTPUT_V1_NAME_SINCE_VERSION) {
        // Bound at version 3 at most. Outputs that were already known when this manager arrived
        // get their xdg output here, because the registry can announce outputs first.
        d->xdgManager = static_cast<zxdg_output_manager_v1*>(
            wl_registry_bind(registry, global, &zxdg_output_manager_v1_interface, std::min<std::uint32_t>(version, 3)));
        for (auto& output : d->outputs)
            d->GetXdgOutput(*output);
    } else if (std::strncmp(interface, "hyprland_", 9) == 0) {
        d->hyprland = true; // only Hyprland names its own protocols so
    }
}

void RegistryGlobalRemove(void* data, wl_registry*, std::uint32_t global)
{
    // Every removed global goes to RemoveOutput, whatever its interface.
    static_cast<WaylandDisplay::Impl*>(data)->RemoveOutput(global);
}

const wl_registry_listener registryListener = { RegistryGlobal, RegistryGlobalRemove };

} // namespace

// ---------------------------------------------------------------- Impl

bool WaylandDisplay::Impl::Connect()
{
    // Set by ConnectWithin when a socket exists but accepts no connection.
    bool silent = false;
    display = ConnectWithin(SocketToConnect(), &silent);
    if (display) {
        registry = wl_display_get_registry(display);
        wl_registry_add_listener(registry, &registryListener, this);
        // The globals, then what the outputs bound in between say of themselves.
        if (Roundtrip() && Roundtrip())
            return true;
        // A round trip that timed out sets stalled. It has to be read here, because Disconnect
        // clears it.
        silent = stalled;
        Disconnect();
    }
    // silent covers two cases: a connection queue that was full, and a compositor that accepted
    // the connection but then did not answer.
    if (silent) {
        Note("The Wayland compositor " + SocketText() + " does not answer (" + NoAnswerText()
             + "): gamma ramps are not available.");
    } else {
        Note("No Wayland compositor (" + SocketText() + "): gamma ramps are not available.");
    }
    return false;
}

std::string WaylandDisplay::Impl::LostText() const
{
    // Only a timed-out round trip gets this text; other losses use the base class's text.
    if (stalled) {
        return "The Wayland compositor " + SocketText() + " stopped answering (" + NoAnswerText()
            + "); gamma ramps are not available.";
    }
    return SnapshotBackend::LostText();
}

void WaylandDisplay::Impl::Disconnect()
{
    // Outputs and their controls go before the managers and registry, and every proxy is destroyed
    // before the display that owns it.
    ReleaseOutputs();
    if (gammaManager)
        zwlr_gamma_control_manager_v1_destroy(gammaManager);
    if (xdgManager)
        zxdg_output_manager_v1_destroy(xdgManager);
    if (registry)
        wl_registry_destroy(registry);
    gammaManager = nullptr;
    xdgManager = nullptr;
    registry = nullptr;
    if (display) {
        wl_display_flush(display); // never waits: what does not fit is dropped
        wl_display_disconnect(display);
    }
    // stalled and hyprland are cleared so that a later Connect starts from a clean state.
    display = nullptr;
    stalled = false;
    hyprland = false;
}

bool WaylandDisplay::Impl::Roundtrip()
{
    // Once stalled, no further round trip is tried, and every caller gets failure until the
    // connection is dropped and made again.
    if (stalled)
        return false;
    // The count goes up before the attempt, so round trips that fail or time out are counted too.
    ++roundTrips;
    const Answer answer = TimedRoundtrip(display);
    // Dropped at the next EnsureConnected, not here: callers still hold
    // outputs.
    stalled = answer == Answer::Silent;
    // Controls are reaped after every round trip, because the dispatch inside it is where the
    // failed events arrive.
    ReapFailedControls();
    return answer == Answer::Answered;
}

// Takes in whatever the compositor sent meanwhile (a control it took back),
// without waiting for more.
void WaylandDisplay::Impl::ReadWithoutWaiting()
{
    if (!ConnectionWorks())
        return;
    DispatchWithoutWaiting(display);
    ReapFailedControls();
}

Snapshot WaylandDisplay::Impl::Enumerate()
{
    Snapshot snap;
    // The time is set even when no connection is made, so an empty snapshot still carries one.
    snap.taken = Clock::now();
    if (!EnsureConnected())
        return snap;
    if (!Roundtrip())
        return snap;
    // An output announced in that round trip answers in the next one.
    if (std::any_of(outputs.begin(), outputs.end(), [](const auto& o) { return !o->announced; }) && !Roundtrip())
        return snap;
    // unnamed counts only the announced outputs that have no name, in announcement order. Two of
    // them become OUTPUT-1 and OUTPUT-2, and the numbers shift when an earlier unnamed output goes
    // away.
    std::size_t unnamed = 0;
    for (const auto& output : outputs) {
        // An output that has still not described itself after these round trips is left out of
        // this snapshot.
        if (!output->announced)
            continue;
        // Without wl_output 4 and xdg-output there is no name: number them.
        const std::string name
            = !output->info.name.empty() ? AdapterName(output->info.name) : "OUTPUT-" + std::to_string(++unnamed);
        snap.outputs.push_back(RecordOf(*output, name));
    }
    return snap;
}

void WaylandDisplay::Impl::NoteNoGammaControl()
{
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    // An unset variable becomes empty text and gets the generic hint. The search is by substring,
    // so a colon-separated list of desktops still matches.
    const std::string which = desktop ? desktop : "";
    std::string where = "the desktop's own colour settings";
    if (which.find("GNOME") != std::string::npos)
        where = "GNOME's Settings, Color";
    else if (which.find("KDE") != std::string::npos)
        where = "KDE's System Settings, Display Configuration";
    Note("The Wayland compositor " + SocketText()
         + " offers no gamma control: gamma ramps are not available. Calibrate this desktop's monitors in " + where
         + ".");
}

// ---------------------------------------------------------------- public

WaylandDisplay::WaylandDisplay()
    : d(std::make_unique<Impl>(std::string(), true))
{ }

WaylandDisplay::WaylandDisplay(const std::string& socketName)
    : d(std::make_unique<Impl>(socketName, false))
{ }

WaylandDisplay::~WaylandDisplay()
{
    // Takes the same mutex as the locked public calls, so the destructor waits for one that is
    // running on another thread.
    std::lock_guard<std::mutex> lock(d->mutex);
    d->Disconnect();
}

// These four calls forward to Impl without going through Locked here, unlike the gamma calls
// below.
bool WaylandDisplay::EnumDevices(const char* deviceName, std::uint32_t index, DisplayDeviceA& out)
{
    return d->EnumDevices(deviceName, index, out);
}

bool WaylandDisplay::EnumSettings(const char* deviceName, std::uint32_t modeIndex, DevModeA& out)
{
    return d->EnumSettings(deviceName, modeIndex, out);
}

DeviceContextHandle WaylandDisplay::CreateContext(const char* deviceName)
{
    return d->CreateContext(deviceName);
}

void WaylandDisplay::ReleaseContext(DeviceContextHandle dc)
{
    d->ReleaseContext(dc);
}

bool WaylandDisplay::GetGammaRamp(DeviceContextHandle dc, DeviceRampBlock&)
{
    // Every path returns false; the only purpose is to log why a table cannot be read back.
    return d->Locked([&] {
        const Context* ctx = d->FindContext(dc);
        if (!ctx || !d->EnsureConnected())
            return false;
        if (!d->gammaManager) {
            d->NoteNoGammaControl();
            return false;
        }
        // Where no table of ours is held, the failed load said why already.
        const Output* output = d->FindOutput(ctx->global);
        // With no control or no table held, a load either failed or never happened, and the
        // earlier failure already logged its cause.
        if (!output || !output->control || !output->tableSet)
            return false;
        d->Note("The Wayland compositor " + d->SocketText()
                + " holds the gamma tables: a table cannot be read back, so no load is verified by reading it, and "
                  "while Rampkeeper holds an output's table no other program can change it.");
        return false;
    });
}

bool WaylandDisplay::SetGammaRamp(DeviceContextHandle dc, const DeviceRampBlock& block)
{
    return d->Locked([&] {
        Context* ctx = d->FindContext(dc);
        // A handle that does not name a known context fails without any connection attempt.
        return ctx && d->SetGamma(*ctx, block);
    });
}

bool WaylandDisplay::FetchGammaIfUnchanged()
{
    return d->Locked([&] {
        // Returns false when the snapshot has changed, so the caller walks again. Otherwise only
        // events that are already waiting are read, and true means there is nothing to fetch.
        if (!d->UnchangedWatchedSnapshot())
            return false;
        // Nothing to fetch: the compositor holds the tables. Only hear
        // whether it took one back.
        d->ReadWithoutWaiting();
        return true;
    });
}

std::uint64_t WaylandDisplay::RoundTrips() const
{
    // The counter is atomic and read with relaxed order; tests read it, and it orders nothing
    // else.
    return d->roundTrips.load(std::memory_order_relaxed);
}
