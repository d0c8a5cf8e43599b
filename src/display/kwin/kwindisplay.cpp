#include "kwininternal.h"

#include "edid/edid.h"

#include <algorithm>
#include <cstdlib>
#include <tuple>

using namespace kwin;

namespace {

// DEVMODE field bits for the five fields every backend fills.
constexpr std::uint32_t dmBitsPerPelField = 0x00040000;
constexpr std::uint32_t dmPelsWidthField = 0x00080000;
constexpr std::uint32_t dmPelsHeightField = 0x00100000;
constexpr std::uint32_t dmDisplayFlagsField = 0x00200000;
constexpr std::uint32_t dmDisplayFrequencyField = 0x00400000;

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
    record.dmFields
        = dmBitsPerPelField | dmPelsWidthField | dmPelsHeightField | dmDisplayFlagsField | dmDisplayFrequencyField;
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

OutputRecord RecordOf(const DeviceInfo& info, const std::string& name)
{
    OutputRecord out;
    out.name = name;
    CopyField(out.adapter.DeviceName, name.c_str());
    CopyField(out.adapter.DeviceString, (name + " (KDE output)").c_str());
    CopyField(out.adapter.DeviceID, ("KWIN\\" + name).c_str());
    out.adapter.StateFlags = info.enabled ? displayDeviceActive : 0;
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

const OutputRecord* Snapshot::Find(const char* name) const
{
    if (!name)
        return nullptr;
    for (const OutputRecord& output : outputs) {
        if (output.name == name)
            return &output;
    }
    return nullptr;
}

bool KWinDisplay::Impl::EnsureConnected()
{
    if (session.Connected())
        return true;
    if (session.Display()) {
        // Every loss and every return is logged, not once per run.
        pendingNotes.push_back("The connection to KWin (" + SocketText()
                               + ") was lost; colour profiles cannot be set until it is back.");
        session.Disconnect();
        connectionLost = true;
    }
    const Clock::time_point now = Clock::now();
    if (lastConnectAttempt != Clock::time_point {} && now - lastConnectAttempt < reconnectInterval)
        return false;
    lastConnectAttempt = now;
    if (!session.Connect(SocketToConnect(), true)) {
        Note("No Wayland compositor (" + SocketText() + "): colour profiles cannot be set.");
        return false;
    }
    ++connectCount;
    Note("KWin (" + SocketText()
         + ") loads each monitor's calibration from the ICC profile set for its output: Rampkeeper sets those "
           "profiles and writes no gamma ramps.");
    if (connectionLost) {
        pendingNotes.push_back("Connected to KWin (" + SocketText() + ") again.");
        connectionLost = false;
    }
    return true;
}

Snapshot KWinDisplay::Impl::Enumerate()
{
    Snapshot snap;
    snap.taken = Clock::now();
    if (!EnsureConnected() || !session.Roundtrip())
        return snap;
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

// A thread that hears KWin's news keeps what it enumerated until some comes
// (or the connection changes, or the safety interval passes): that
// snapshot, else null.
Snapshot* KWinDisplay::Impl::UnchangedWatchedSnapshot()
{
    const std::thread::id self = std::this_thread::get_id();
    auto watch = watches.find(self);
    if (watch == watches.end() || !watch->second.listening)
        return nullptr;
    auto found = snapshots.find(self);
    if (found == snapshots.end())
        return nullptr;
    Snapshot& snap = found->second;
    if (snap.changesSeen != watch->second.changes || snap.connection != connectCount || !session.Connected()
        || Clock::now() - snap.taken >= watchedSnapshotLifetime) {
        return nullptr;
    }
    return &snap;
}

const Snapshot& KWinDisplay::Impl::SnapshotForThread(bool refresh)
{
    const std::thread::id self = std::this_thread::get_id();
    if (Snapshot* snap = UnchangedWatchedSnapshot()) {
        session.ReadWithoutWaiting();
        return *snap;
    }
    auto found = snapshots.find(self);
    auto watch = watches.find(self);
    if (watch != watches.end() && watch->second.listening)
        refresh = true;
    if (found != snapshots.end() && !refresh && Clock::now() - found->second.taken < snapshotLifetime)
        return found->second;
    Snapshot fresh = Enumerate();
    fresh.connection = connectCount;
    fresh.changesSeen = watch != watches.end() ? watch->second.changes : 0;
    if (found == snapshots.end() && snapshots.size() >= maxSnapshots) {
        auto oldest = std::min_element(snapshots.begin(), snapshots.end(),
                                       [](const auto& a, const auto& b) { return a.second.taken < b.second.taken; });
        snapshots.erase(oldest);
    }
    Snapshot& slot = snapshots[self];
    slot = std::move(fresh);
    return slot;
}

Device* KWinDisplay::Impl::DeviceFor(const char* deviceName)
{
    if (!deviceName || !EnsureConnected())
        return nullptr;
    session.ReadWithoutWaiting();
    if (Device* device = Named(deviceName))
        return device;
    pendingNotes.push_back(std::string("KWin has no output ") + deviceName + " now.");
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

KWinDisplay::~KWinDisplay() = default;

bool KWinDisplay::EnumDevices(const char* deviceName, std::uint32_t index, DisplayDeviceA& out)
{
    return d->Locked([&] {
        if (!deviceName) {
            const Snapshot& snap = d->SnapshotForThread(index == 0);
            if (index >= snap.outputs.size())
                return false;
            out = snap.outputs[index].adapter;
            return true;
        }
        const OutputRecord* output = d->SnapshotForThread(false).Find(deviceName);
        if (!output || index != 0)
            return false;
        out = output->monitor;
        return true;
    });
}

bool KWinDisplay::EnumSettings(const char* deviceName, std::uint32_t modeIndex, DevModeA& out)
{
    return d->Locked([&] {
        const OutputRecord* output = d->SnapshotForThread(modeIndex == 0).Find(deviceName);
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

DeviceContextHandle KWinDisplay::CreateContext(const char* deviceName)
{
    return d->Locked([&]() -> DeviceContextHandle {
        const OutputRecord* output = d->SnapshotForThread(false).Find(deviceName);
        if (!output)
            return nullptr;
        auto context = std::make_unique<std::string>(output->name);
        DeviceContextHandle handle = context.get();
        d->contexts[handle] = std::move(context);
        return handle;
    });
}

void KWinDisplay::ReleaseContext(DeviceContextHandle dc)
{
    d->Locked([&] { return d->contexts.erase(dc); });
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
