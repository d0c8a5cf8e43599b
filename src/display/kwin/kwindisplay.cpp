#include "kwininternal.h"

#include "display/wayland/waylandclient.h"
#include "edid/edid.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <tuple>

using namespace kwin;

namespace {

constexpr const char* monitorClassGuid = "{4D36E96E-E325-11CE-BFC1-08002BE10318}";

// The record fields are 8-bit text read back as Latin-1: keep printable
// ASCII only, and no backslash, which separates the parts of a DeviceID.
std::string FieldText(const std::string& text, std::size_t limit)
{
    std::string out;
    for (char c : text) {
        if (out.size() >= limit)
            break;
        if (c >= 0x20 && c <= 0x7e)
            out += c == '\\' ? '/' : c;
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

bool Known(const std::string& text)
{
    return !text.empty() && text != "Unknown" && text != "unknown";
}

// The serial numbers makers write into every unit: no serial at all.
bool RealSerial(const std::string& serial)
{
    static const char* const placeholders[] = { "0",          "1",          "0x00000000", "0x00000001",  "0x01010101",
                                                "0x01000100", "0x01000E00", "0xFFFFFFFF", "SerialNumber" };
    if (!Known(serial))
        return false;
    for (const char* placeholder : placeholders) {
        if (serial == placeholder)
            return false;
    }
    return serial.find_first_not_of(serial[0]) != std::string::npos;
}

DevModeA ModeRecord(const std::string& outputName, const ModeInfo& mode, bool swapSides)
{
    DevModeA record;
    CopyField(record.dmDeviceName, outputName.c_str());
    record.dmFields = backend::filledModeFields;
    record.dmBitsPerPel = 32; // KWin scans out 8 or more bits per channel in 32-bit pixels
    const std::uint32_t width = static_cast<std::uint32_t>(std::max(mode.width, 0));
    const std::uint32_t height = static_cast<std::uint32_t>(std::max(mode.height, 0));
    record.dmPelsWidth = swapSides ? height : width;
    record.dmPelsHeight = swapSides ? width : height;
    record.dmDisplayFrequency = static_cast<std::uint32_t>((std::max(mode.refresh, 0) + 500) / 1000);
    return record;
}

auto ModeKey(const DevModeA& m)
{
    return std::make_tuple(m.dmBitsPerPel, m.dmPelsWidth, m.dmPelsHeight, m.dmDisplayFrequency, m.dmDisplayFlags);
}

// The monitor's identity: from its EDID as on X11; without a valid one,
// from what KWin names, as the other Wayland backend does.
void FillMonitor(DisplayDeviceA& monitor, const DeviceInfo& info, const std::string& name)
{
    CopyField(monitor.DeviceName, (name + "\\Monitor0").c_str());
    monitor.StateFlags = info.enabled ? displayDeviceActive : 0;
    const MonitorIdentity id
        = ReadEdidIdentity(reinterpret_cast<const std::uint8_t*>(info.edid.data()), info.edid.size(), name);
    if (id.fromEdid) {
        CopyField(monitor.DeviceString, id.deviceString.c_str());
        CopyField(monitor.DeviceID, id.deviceId.c_str());
        CopyField(monitor.DeviceKey, id.deviceKey.c_str());
        return;
    }
    const std::string make = Known(info.make) ? FieldText(info.make, 64) : std::string();
    const std::string model = Known(info.model) ? FieldText(info.model, 127) : std::string();
    CopyField(monitor.DeviceString, model.empty() ? "Generic Non-PnP Monitor" : model.c_str());
    CopyField(
        monitor.DeviceID,
        ("MONITOR\\" + (make.empty() ? std::string("Default_Monitor") : make) + "\\" + monitorClassGuid + "\\0000")
            .c_str());
    // A real serial follows the monitor to another connector; without one,
    // two units of a model are told apart by where they are plugged in.
    const std::string key = RealSerial(info.serial) ? FieldText(info.serial, 127) : std::string();
    CopyField(monitor.DeviceKey, key.empty() ? name.c_str() : key.c_str());
}

// Room is left for "\\Monitor0", which the monitor's DeviceName appends.
std::string AdapterName(const DeviceInfo& info)
{
    return FieldText(info.name, sizeof(DisplayDeviceA::DeviceName) - 12);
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

    for (const ModeInfo& mode : info.modes)
        out.modes.push_back(ModeRecord(name, mode, false));
    std::sort(out.modes.begin(), out.modes.end(),
              [](const DevModeA& a, const DevModeA& b) { return ModeKey(a) < ModeKey(b); });
    out.modes.erase(std::unique(out.modes.begin(), out.modes.end(),
                                [](const DevModeA& a, const DevModeA& b) { return ModeKey(a) == ModeKey(b); }),
                    out.modes.end());
    // KWin names the current mode of enabled outputs only.
    if (info.enabled && info.current >= 0 && info.current < static_cast<int>(info.modes.size())) {
        out.current = ModeRecord(name, info.modes[info.current], Sideways(info.transform));
        out.hasCurrent = true;
    }
    return out;
}

} // namespace

// ---------------------------------------------------------------- Impl

std::string KWinDisplay::Impl::SocketText() const
{
    if (!useEnvironment)
        return socketName;
    const char* env = std::getenv("WAYLAND_DISPLAY");
    return env && *env ? std::string(env) : std::string("WAYLAND_DISPLAY not set");
}

const char* KWinDisplay::Impl::SocketToConnect() const
{
    if (!useEnvironment)
        return socketName.c_str();
    const char* env = std::getenv("WAYLAND_DISPLAY");
    // Unset would make libwayland try "wayland-0" on its own.
    return env && *env ? env : nullptr;
}

bool KWinDisplay::Impl::Connect()
{
    if (!session.Connect(SocketToConnect(), true)) {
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
    if (!session.Roundtrip())
        return snap; // the next EnsureConnected drops it with its line
    // A device announced in that round trip describes itself in the next one.
    if (!session.AllAnnounced() && !session.Roundtrip())
        return snap;
    for (const Device* device : session.Devices()) {
        const DeviceInfo& info = device->info;
        if (info.name.empty())
            continue; // devices older than version 2 have no name to be called by
        const std::string name = AdapterName(info);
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
    session.ReadWithoutWaiting();
    if (Device* device = Named(deviceName))
        return device;
    NoteEachTime(std::string("KWin has no output ") + deviceName + " now.");
    return nullptr;
}

Device* KWinDisplay::Impl::Named(const std::string& name) const
{
    for (Device* device : session.Devices()) {
        if (AdapterName(device->info) == name)
            return device;
    }
    return nullptr;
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
        if (!d->UnchangedWatchedSnapshot())
            return false;
        // No tables to fetch; only hear what the devices said meanwhile,
        // for the lock check.
        d->session.ReadWithoutWaiting();
        return true;
    });
}
