/*
 * Lists KWin's outputs over a Wayland session and never touches gamma tables; calibration reaches
 * KWin only as a profile per output. Impl is a snapshot backend: Connect opens the session,
 * Enumerate does one or two round trips and builds one adapter record per named device.
 * FillMonitor decides a monitor's identity, from its EDID or else from KWin's make, model and
 * serial, and both RecordOf and KeyOf use it, so the identity in an enumerated record and in an
 * output key agree. Public methods forward to Impl; the destructor disconnects while holding
 * Impl's mutex.
 */
#include "kwininternal.h"

#include "display/wayland/outputrecords.h"
#include "display/wayland/waylandclient.h"
#include "edid/edid.h"

#include <cstdlib>
#include <mutex>

using namespace kwin;

namespace {

// The monitor's identity: from its EDID as on X11; without a valid one,
// from what KWin names, as the other Wayland backend does.
void FillMonitor(DisplayDeviceA& monitor, const DeviceInfo& info, const std::string& name)
{
    CopyField(monitor.DeviceName, (name + "\\Monitor0").c_str());
    monitor.StateFlags = info.enabled ? displayDeviceActive : 0;
    const MonitorIdentity id
        = ReadEdidIdentity(reinterpret_cast<const std::uint8_t*>(info.edid.data()), info.edid.size(), name);
    // A missing or invalid EDID gives fromEdid false and falls through to the names, so the EDID
    // fields are never half filled.
    if (id.fromEdid) {
        CopyField(monitor.DeviceString, id.deviceString.c_str());
        CopyField(monitor.DeviceID, id.deviceId.c_str());
        CopyField(monitor.DeviceKey, id.deviceKey.c_str());
        return;
    }
    wl::FillMonitorFromNames(monitor, name, info.make, info.model, info.serial);
}

backend::AdapterRecord RecordOf(const DeviceInfo& info, const std::string& name)
{
    backend::AdapterRecord out;
    out.name = name;
    CopyField(out.adapter.DeviceName, name.c_str());
    CopyField(out.adapter.DeviceString, (name + " (KDE output)").c_str());
    CopyField(out.adapter.DeviceID, ("KWIN\\" + name).c_str());
    out.adapter.StateFlags = info.enabled ? displayDeviceActive : 0;
    out.hasMonitor = true;
    FillMonitor(out.monitor, info, name);

    // KWin names the current mode of enabled outputs only.
    wl::FillModes(out, info.modes, info.enabled ? info.current : -1, info.transform);
    return out;
}

} // namespace

// ---------------------------------------------------------------- Impl

bool KWinDisplay::Impl::Connect()
{
    if (!session.Connect(SocketToConnect(), true)) {
        // A compositor that accepted the socket but does not answer gets a different line from one
        // that is absent.
        if (session.Stalled())
            Note(PeerText() + " does not answer (" + wl::NoAnswerText() + "): colour profiles cannot be set.");
        else
            Note("No Wayland compositor (" + SocketText() + "): colour profiles cannot be set.");
        return false;
    }
    Note("KWin (" + SocketText()
         + ") loads each monitor's calibration from the ICC profile set for its output: Rampkeeper sets those "
           "profiles and writes no gamma ramps.");
    return true;
}

Snapshot KWinDisplay::Impl::Enumerate()
{
    Snapshot snap;
    snap.taken = Clock::now();
    if (!EnsureConnected())
        return snap;
    // A failed round trip returns an empty snapshot and leaves the connection as it is.
    if (!session.Roundtrip())
        return snap; // the next EnsureConnected drops it with its line
    // A device announced in that round trip describes itself in the next one.
    if (!session.AllAnnounced() && !session.Roundtrip())
        return snap;
    for (const Device* device : session.Devices()) {
        const DeviceInfo& info = device->info;
        if (info.name.empty())
            continue; // devices older than version 2 have no name to be called by
        const std::string name = wl::AdapterName(info.name);
        // The output is still listed; only its identity falls back to the names.
        if (info.edidUnreadable)
            Note("KWin sent the EDID of " + name
                 + " in a form that is not base64; its monitor is known by make, model and serial number.");
        snap.outputs.push_back(RecordOf(info, name));
    }
    return snap;
}

std::string KWinDisplay::Impl::LostText() const
{
    if (session.Stalled())
        return PeerText() + " stopped answering (" + wl::NoAnswerText() + "); colour profiles cannot be set.";
    return SnapshotBackend::LostText();
}

Device* KWinDisplay::Impl::DeviceFor(const char* deviceName)
{
    if (!deviceName || !EnsureConnected())
        return nullptr;
    // Reads what the compositor sent without blocking before the lookup, so a device added or
    // removed meanwhile is seen.
    session.ReadWithoutWaiting();
    if (Device* device = Named(deviceName))
        return device;
    // Noted each time it happens, unlike Note.
    NoteEachTime(std::string("KWin has no output ") + deviceName + " now.");
    return nullptr;
}

Device* KWinDisplay::Impl::Named(const std::string& name) const
{
    for (Device* device : session.Devices()) {
        // Compares in adapter-name form, the form EnumDevices callers hand in.
        if (wl::AdapterName(device->info.name) == name)
            return device;
    }
    return nullptr;
}

OutputKey KWinDisplay::Impl::KeyOf(const DeviceInfo& info)
{
    const std::string name = wl::AdapterName(info.name);
    DisplayDeviceA monitor;
    FillMonitor(monitor, info, name);
    // Built with the same FillMonitor as Enumerate, so a key matches the record enumeration gave
    // for the same device.
    return OutputKey { name, monitor.DeviceID, monitor.DeviceKey, monitor.DeviceString };
}

// ---------------------------------------------------------------- public

KWinDisplay::KWinDisplay()
    : d(std::make_unique<Impl>(std::string(), true))
{ }

KWinDisplay::KWinDisplay(const std::string& socketName)
    : d(std::make_unique<Impl>(socketName, false))
{ }

KWinDisplay::~KWinDisplay()
{
    // Taking the mutex first keeps the disconnect from running while another thread is inside a
    // locked call.
    std::lock_guard<std::mutex> lock(d->mutex);
    d->Disconnect();
}

bool KWinDisplay::EnumDevices(const char* deviceName, std::uint32_t index, DisplayDeviceA& out)
{
    return d->EnumDevices(deviceName, index, out);
}

bool KWinDisplay::EnumSettings(const char* deviceName, std::uint32_t modeIndex, DevModeA& out)
{
    return d->EnumSettings(deviceName, modeIndex, out);
}

DeviceContextHandle KWinDisplay::CreateContext(const char* deviceName)
{
    return d->CreateContext(deviceName);
}

void KWinDisplay::ReleaseContext(DeviceContextHandle dc)
{
    d->ReleaseContext(dc);
}

// KWin keeps the gamma tables to itself: calibration reaches it only as a
// profile (AssignProfile).
bool KWinDisplay::GetGammaRamp(DeviceContextHandle, DeviceRampBlock&)
{
    return false;
}

bool KWinDisplay::SetGammaRamp(DeviceContextHandle, const DeviceRampBlock&)
{
    return false;
}

bool KWinDisplay::FetchGammaIfUnchanged()
{
    return d->Locked([&] {
        // False when the watched snapshot is stale, so the caller enumerates instead.
        if (!d->UnchangedWatchedSnapshot())
            return false;
        // No tables to fetch; only hear what the devices said meanwhile,
        // for the lock check.
        d->session.ReadWithoutWaiting();
        return true;
    });
}
