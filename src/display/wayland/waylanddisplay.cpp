#include "waylandinternal.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include <poll.h>

using namespace wl;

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

// wlroots says "Unknown" where it has nothing to say.
bool Known(const std::string& text)
{
    return !text.empty() && text != "Unknown" && text != "unknown";
}

void Assign(std::string& field, const char* text)
{
    field = text ? text : "";
}

Output* Of(void* data)
{
    return static_cast<Output*>(data);
}

// ---------------------------------------------------------------- wl_output

void OutputGeometry(void* data, wl_output*, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                    const char* make, const char* model, std::int32_t transform)
{
    Output* output = Of(data);
    Assign(output->pending.make, make);
    Assign(output->pending.model, model);
    output->pending.transform = transform;
    if (output->version < WL_OUTPUT_DONE_SINCE_VERSION)
        output->info = output->pending;
}

void OutputMode(void* data, wl_output*, std::uint32_t flags, std::int32_t width, std::int32_t height,
                std::int32_t refresh)
{
    Output* output = Of(data);
    OutputInfo& pending = output->pending;
    auto same = [&](const ModeInfo& m) { return m.width == width && m.height == height && m.refresh == refresh; };
    auto found = std::find_if(pending.modes.begin(), pending.modes.end(), same);
    if (found == pending.modes.end())
        found = pending.modes.insert(pending.modes.end(), ModeInfo { width, height, refresh });
    if (flags & WL_OUTPUT_MODE_CURRENT)
        pending.current = static_cast<int>(found - pending.modes.begin());
    if (output->version < WL_OUTPUT_DONE_SINCE_VERSION) {
        output->info = pending;
        output->announced = true;
    }
}

void OutputDone(void* data, wl_output*)
{
    Output* output = Of(data);
    output->info = output->pending;
    output->announced = true;
}

void OutputScale(void*, wl_output*, std::int32_t) { }

void OutputName(void* data, wl_output*, const char* name)
{
    Assign(Of(data)->pending.name, name);
}

void OutputDescription(void* data, wl_output*, const char* description)
{
    Assign(Of(data)->pending.description, description);
}

const wl_output_listener outputListener
    = { OutputGeometry, OutputMode, OutputDone, OutputScale, OutputName, OutputDescription };

// ------------------------------------------- xdg-output (names before wl_output 4)

void XdgPosition(void*, zxdg_output_v1*, std::int32_t, std::int32_t) { }
void XdgSize(void*, zxdg_output_v1*, std::int32_t, std::int32_t) { }
void XdgDone(void*, zxdg_output_v1*) { }

// An output's name and description never change, so they go straight into
// both the pending and the announced state.
void XdgName(void* data, zxdg_output_v1*, const char* name)
{
    Output* output = Of(data);
    if (output->version >= WL_OUTPUT_NAME_SINCE_VERSION)
        return;
    Assign(output->pending.name, name);
    output->info.name = output->pending.name;
}

void XdgDescription(void* data, zxdg_output_v1*, const char* description)
{
    Output* output = Of(data);
    if (output->version >= WL_OUTPUT_DESCRIPTION_SINCE_VERSION)
        return;
    Assign(output->pending.description, description);
    output->info.description = output->pending.description;
}

const zxdg_output_v1_listener xdgListener = { XdgPosition, XdgSize, XdgDone, XdgName, XdgDescription };

// ------------------------------------- wlr-output-management (serial numbers)

Head* HeadOf(void* data)
{
    return static_cast<Head*>(data);
}

void ModeSize(void*, zwlr_output_mode_v1*, std::int32_t, std::int32_t) { }
void ModeRefresh(void*, zwlr_output_mode_v1*, std::int32_t) { }
void ModePreferred(void*, zwlr_output_mode_v1*) { }

void ModeFinished(void* data, zwlr_output_mode_v1* mode)
{
    Head* head = HeadOf(data);
    head->modes.erase(std::remove(head->modes.begin(), head->modes.end(), mode), head->modes.end());
    if (zwlr_output_mode_v1_get_version(mode) >= ZWLR_OUTPUT_MODE_V1_RELEASE_SINCE_VERSION)
        zwlr_output_mode_v1_release(mode);
    else
        zwlr_output_mode_v1_destroy(mode);
}

const zwlr_output_mode_v1_listener headModeListener = { ModeSize, ModeRefresh, ModePreferred, ModeFinished };

void HeadName(void* data, zwlr_output_head_v1*, const char* name)
{
    Assign(HeadOf(data)->name, name);
}

void HeadDescription(void*, zwlr_output_head_v1*, const char*) { }
void HeadPhysicalSize(void*, zwlr_output_head_v1*, std::int32_t, std::int32_t) { }

void HeadMode(void* data, zwlr_output_head_v1*, zwlr_output_mode_v1* mode)
{
    HeadOf(data)->modes.push_back(mode);
    zwlr_output_mode_v1_add_listener(mode, &headModeListener, data);
}

void HeadEnabled(void*, zwlr_output_head_v1*, std::int32_t) { }
void HeadCurrentMode(void*, zwlr_output_head_v1*, zwlr_output_mode_v1*) { }
void HeadPosition(void*, zwlr_output_head_v1*, std::int32_t, std::int32_t) { }
void HeadTransform(void*, zwlr_output_head_v1*, std::int32_t) { }
void HeadScale(void*, zwlr_output_head_v1*, wl_fixed_t) { }

void HeadFinished(void* data, zwlr_output_head_v1*)
{
    Head* head = HeadOf(data);
    head->owner->RemoveHead(*head);
}

void HeadMake(void*, zwlr_output_head_v1*, const char*) { }
void HeadModel(void*, zwlr_output_head_v1*, const char*) { }

void HeadSerial(void* data, zwlr_output_head_v1*, const char* serial)
{
    Assign(HeadOf(data)->serial, serial);
}

void HeadAdaptiveSync(void*, zwlr_output_head_v1*, std::uint32_t) { }

const zwlr_output_head_v1_listener headListener
    = { HeadName,      HeadDescription, HeadPhysicalSize, HeadMode, HeadEnabled, HeadCurrentMode, HeadPosition,
        HeadTransform, HeadScale,       HeadFinished,     HeadMake, HeadModel,   HeadSerial,      HeadAdaptiveSync };

void ManagerHead(void* data, zwlr_output_manager_v1*, zwlr_output_head_v1* head)
{
    static_cast<WaylandDisplay::Impl*>(data)->AddHead(head);
}

void ManagerDone(void*, zwlr_output_manager_v1*, std::uint32_t) { }

void ManagerFinished(void* data, zwlr_output_manager_v1* manager)
{
    auto* d = static_cast<WaylandDisplay::Impl*>(data);
    zwlr_output_manager_v1_destroy(manager);
    d->outputManager = nullptr;
}

const zwlr_output_manager_v1_listener outputManagerListener = { ManagerHead, ManagerDone, ManagerFinished };

// The serial numbers makers write into every unit, as EDIDs carry them
// (edid.h) and as wlroots prints a numeric one: no serial at all.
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

// ---------------------------------------------------------------- registry

void RegistryGlobal(void* data, wl_registry* registry, std::uint32_t global, const char* interface,
                    std::uint32_t version)
{
    auto* d = static_cast<WaylandDisplay::Impl*>(data);
    if (std::strcmp(interface, wl_output_interface.name) == 0) {
        d->AddOutput(global, version);
    } else if (std::strcmp(interface, zwlr_gamma_control_manager_v1_interface.name) == 0 && !d->gammaManager) {
        d->gammaManager = static_cast<zwlr_gamma_control_manager_v1*>(
            wl_registry_bind(registry, global, &zwlr_gamma_control_manager_v1_interface, 1));
    } else if (std::strcmp(interface, zwlr_output_manager_v1_interface.name) == 0 && !d->outputManager
               && version >= ZWLR_OUTPUT_HEAD_V1_SERIAL_NUMBER_SINCE_VERSION) {
        d->outputManager = static_cast<zwlr_output_manager_v1*>(
            wl_registry_bind(registry, global, &zwlr_output_manager_v1_interface, std::min<std::uint32_t>(version, 3)));
        zwlr_output_manager_v1_add_listener(d->outputManager, &outputManagerListener, d);
    } else if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0 && !d->xdgManager
               && version >= ZXDG_OUTPUT_V1_NAME_SINCE_VERSION) {
        d->xdgManager = static_cast<zxdg_output_manager_v1*>(
            wl_registry_bind(registry, global, &zxdg_output_manager_v1_interface, std::min<std::uint32_t>(version, 3)));
        for (auto& output : d->outputs)
            d->GetXdgOutput(*output);
    }
}

void RegistryGlobalRemove(void* data, wl_registry*, std::uint32_t global)
{
    static_cast<WaylandDisplay::Impl*>(data)->RemoveOutput(global);
}

const wl_registry_listener registryListener = { RegistryGlobal, RegistryGlobalRemove };

// ---------------------------------------------------------------- records

DevModeA ModeRecord(const std::string& outputName, const ModeInfo& mode, bool swapSides)
{
    DevModeA record;
    CopyField(record.dmDeviceName, outputName.c_str());
    record.dmFields
        = dmBitsPerPelField | dmPelsWidthField | dmPelsHeightField | dmDisplayFlagsField | dmDisplayFrequencyField;
    record.dmBitsPerPel = 32; // compositors scan out 8 bits per channel in 32-bit pixels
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

// serial: from the output manager, empty where it has none.
OutputRecord RecordOf(const Output& output, const std::string& name, const std::string& serial)
{
    const OutputInfo& info = output.info;
    OutputRecord out;
    out.global = output.global;
    out.name = name;
    CopyField(out.adapter.DeviceName, name.c_str());
    CopyField(out.adapter.DeviceString, (name + " (Wayland output)").c_str());
    CopyField(out.adapter.DeviceID, ("WAYLAND\\" + name).c_str());
    out.adapter.StateFlags = displayDeviceActive; // compositors announce enabled outputs only

    const std::string make = Known(info.make) ? FieldText(info.make, 64) : std::string();
    const std::string model = Known(info.model) ? FieldText(info.model, 127) : std::string();
    CopyField(out.monitor.DeviceName, (name + "\\Monitor0").c_str());
    CopyField(out.monitor.DeviceString, model.empty() ? "Generic Non-PnP Monitor" : model.c_str());
    CopyField(
        out.monitor.DeviceID,
        ("MONITOR\\" + (make.empty() ? std::string("Default_Monitor") : make) + "\\" + monitorClassGuid + "\\0000")
            .c_str());
    // A real serial follows the monitor to another connector; without one,
    // two units of a model are told apart by where they are plugged in.
    const std::string key = RealSerial(serial) ? FieldText(serial, 127) : std::string();
    CopyField(out.monitor.DeviceKey, key.empty() ? name.c_str() : key.c_str());
    out.monitor.StateFlags = displayDeviceActive;

    for (const ModeInfo& mode : info.modes)
        out.modes.push_back(ModeRecord(name, mode, false));
    std::sort(out.modes.begin(), out.modes.end(),
              [](const DevModeA& a, const DevModeA& b) { return ModeKey(a) < ModeKey(b); });
    out.modes.erase(std::unique(out.modes.begin(), out.modes.end(),
                                [](const DevModeA& a, const DevModeA& b) { return ModeKey(a) == ModeKey(b); }),
                    out.modes.end());
    if (info.current >= 0 && info.current < static_cast<int>(info.modes.size())) {
        const bool sideways = (info.transform & 1) != 0; // 90 and 270, flipped or not
        out.current = ModeRecord(name, info.modes[info.current], sideways);
        out.hasCurrent = true;
    }
    return out;
}

} // namespace

// ---------------------------------------------------------------- Impl

std::string WaylandDisplay::Impl::SocketText() const
{
    if (!useEnvironment)
        return socketName;
    const char* env = std::getenv("WAYLAND_DISPLAY");
    return env && *env ? std::string(env) : std::string("WAYLAND_DISPLAY not set");
}

const char* WaylandDisplay::Impl::SocketToConnect() const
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

bool WaylandDisplay::Impl::EnsureConnected()
{
    if (display && wl_display_get_error(display) == 0)
        return true;
    if (display) {
        // Every loss and every return is logged, not once per run.
        pendingNotes.push_back("The connection to the Wayland compositor " + SocketText()
                               + " was lost; gamma ramps are not available.");
        Disconnect();
        connectionLost = true;
    }
    const Clock::time_point now = Clock::now();
    if (lastConnectAttempt != Clock::time_point {} && now - lastConnectAttempt < reconnectInterval)
        return false;
    lastConnectAttempt = now;

    const char* socket = SocketToConnect();
    display = socket ? wl_display_connect(socket) : nullptr;
    if (!display) {
        Note("No Wayland compositor (" + SocketText() + "): gamma ramps are not available.");
        return false;
    }
    registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registryListener, this);
    ++connectCount;
    // The globals, then what the outputs bound in between say of themselves.
    if (!Roundtrip() || !Roundtrip()) {
        Disconnect();
        return false;
    }
    if (connectionLost) {
        pendingNotes.push_back("Connected to the Wayland compositor " + SocketText() + " again.");
        connectionLost = false;
    }
    return true;
}

void WaylandDisplay::Impl::Disconnect()
{
    // Destroying a control asks the compositor to restore that table.
    for (auto& output : outputs) {
        if (output->control)
            zwlr_gamma_control_v1_destroy(output->control);
        if (output->xdg)
            zxdg_output_v1_destroy(output->xdg);
        if (output->proxy)
            wl_output_destroy(output->proxy);
    }
    outputs.clear();
    for (auto& head : heads) {
        for (zwlr_output_mode_v1* mode : head->modes)
            zwlr_output_mode_v1_destroy(mode);
        zwlr_output_head_v1_destroy(head->proxy);
    }
    heads.clear();
    if (outputManager)
        zwlr_output_manager_v1_destroy(outputManager);
    outputManager = nullptr;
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
        wl_display_flush(display);
        wl_display_disconnect(display);
    }
    display = nullptr;
}

bool WaylandDisplay::Impl::Roundtrip()
{
    ++roundTrips;
    const bool ok = wl_display_roundtrip(display) >= 0;
    ReapFailedControls();
    return ok;
}

// Takes in whatever the compositor sent meanwhile (a control it took back),
// without waiting for more.
void WaylandDisplay::Impl::ReadWithoutWaiting()
{
    if (!display || wl_display_get_error(display) != 0)
        return;
    while (wl_display_prepare_read(display) != 0)
        wl_display_dispatch_pending(display);
    wl_display_flush(display);
    pollfd fd = { wl_display_get_fd(display), POLLIN, 0 };
    if (poll(&fd, 1, 0) > 0)
        wl_display_read_events(display);
    else
        wl_display_cancel_read(display);
    wl_display_dispatch_pending(display);
    ReapFailedControls();
}

void WaylandDisplay::Impl::AddOutput(std::uint32_t global, std::uint32_t version)
{
    auto output = std::make_unique<Output>();
    output->owner = this;
    output->global = global;
    output->version = std::min<std::uint32_t>(version, 4);
    output->proxy = static_cast<wl_output*>(wl_registry_bind(registry, global, &wl_output_interface, output->version));
    wl_output_add_listener(output->proxy, &outputListener, output.get());
    if (output->version < WL_OUTPUT_NAME_SINCE_VERSION)
        GetXdgOutput(*output);
    outputs.push_back(std::move(output));
}

void WaylandDisplay::Impl::GetXdgOutput(Output& output)
{
    if (!xdgManager || output.xdg || output.version >= WL_OUTPUT_NAME_SINCE_VERSION)
        return;
    output.xdg = zxdg_output_manager_v1_get_xdg_output(xdgManager, output.proxy);
    zxdg_output_v1_add_listener(output.xdg, &xdgListener, &output);
}

void WaylandDisplay::Impl::RemoveOutput(std::uint32_t global)
{
    auto found = std::find_if(outputs.begin(), outputs.end(), [&](const auto& o) { return o->global == global; });
    if (found == outputs.end())
        return;
    Output& output = **found;
    if (output.control)
        zwlr_gamma_control_v1_destroy(output.control);
    if (output.xdg)
        zxdg_output_v1_destroy(output.xdg);
    if (output.version >= WL_OUTPUT_RELEASE_SINCE_VERSION)
        wl_output_release(output.proxy);
    else
        wl_output_destroy(output.proxy);
    outputs.erase(found);
}

void WaylandDisplay::Impl::AddHead(zwlr_output_head_v1* proxy)
{
    auto head = std::make_unique<Head>();
    head->owner = this;
    head->proxy = proxy;
    zwlr_output_head_v1_add_listener(proxy, &headListener, head.get());
    heads.push_back(std::move(head));
}

void WaylandDisplay::Impl::RemoveHead(Head& head)
{
    for (zwlr_output_mode_v1* mode : head.modes)
        zwlr_output_mode_v1_destroy(mode);
    if (zwlr_output_head_v1_get_version(head.proxy) >= ZWLR_OUTPUT_HEAD_V1_RELEASE_SINCE_VERSION)
        zwlr_output_head_v1_release(head.proxy);
    else
        zwlr_output_head_v1_destroy(head.proxy);
    heads.erase(std::find_if(heads.begin(), heads.end(), [&](const auto& h) { return h.get() == &head; }));
}

std::string WaylandDisplay::Impl::SerialOf(const std::string& name) const
{
    for (const auto& head : heads) {
        if (head->name == name)
            return head->serial;
    }
    return std::string();
}

Output* WaylandDisplay::Impl::FindOutput(std::uint32_t global)
{
    for (auto& output : outputs) {
        if (output->global == global)
            return output.get();
    }
    return nullptr;
}

Snapshot WaylandDisplay::Impl::Enumerate()
{
    Snapshot snap;
    snap.taken = Clock::now();
    if (!EnsureConnected())
        return snap;
    if (!Roundtrip())
        return snap;
    // An output announced in that round trip answers in the next one.
    if (std::any_of(outputs.begin(), outputs.end(), [](const auto& o) { return !o->announced; }) && !Roundtrip())
        return snap;
    std::size_t unnamed = 0;
    for (const auto& output : outputs) {
        if (!output->announced)
            continue;
        // Without wl_output 4 and xdg-output there is no name: number them.
        const std::string name = !output->info.name.empty()
            ? FieldText(output->info.name, sizeof(DisplayDeviceA::DeviceName) - 12)
            : "OUTPUT-" + std::to_string(++unnamed);
        snap.outputs.push_back(RecordOf(*output, name, SerialOf(output->info.name)));
    }
    return snap;
}

// A thread that hears the compositor's news keeps what it enumerated until
// some comes (or the connection changes, or the safety interval passes):
// that snapshot, else null.
Snapshot* WaylandDisplay::Impl::UnchangedWatchedSnapshot()
{
    const std::thread::id self = std::this_thread::get_id();
    auto watch = watches.find(self);
    if (watch == watches.end() || !watch->second.listening)
        return nullptr;
    auto found = snapshots.find(self);
    if (found == snapshots.end())
        return nullptr;
    Snapshot& snap = found->second;
    if (snap.changesSeen != watch->second.changes || snap.connection != connectCount || !display
        || wl_display_get_error(display) != 0 || Clock::now() - snap.taken >= watchedSnapshotLifetime) {
        return nullptr;
    }
    return &snap;
}

const Snapshot& WaylandDisplay::Impl::SnapshotForThread(bool refresh)
{
    const std::thread::id self = std::this_thread::get_id();
    if (Snapshot* snap = UnchangedWatchedSnapshot()) {
        ReadWithoutWaiting();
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

void WaylandDisplay::Impl::NoteNoGammaControl()
{
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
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
    std::lock_guard<std::mutex> lock(d->mutex);
    d->Disconnect();
}

bool WaylandDisplay::EnumDevices(const char* deviceName, std::uint32_t index, DisplayDeviceA& out)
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

bool WaylandDisplay::EnumSettings(const char* deviceName, std::uint32_t modeIndex, DevModeA& out)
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

DeviceContextHandle WaylandDisplay::CreateContext(const char* deviceName)
{
    return d->Locked([&]() -> DeviceContextHandle {
        const OutputRecord* output = d->SnapshotForThread(false).Find(deviceName);
        if (!output)
            return nullptr;
        auto context = std::make_unique<Context>();
        context->global = output->global;
        context->name = output->name;
        DeviceContextHandle handle = context.get();
        d->contexts[handle] = std::move(context);
        return handle;
    });
}

void WaylandDisplay::ReleaseContext(DeviceContextHandle dc)
{
    d->Locked([&] { return d->contexts.erase(dc); });
}

bool WaylandDisplay::GetGammaRamp(DeviceContextHandle dc, DeviceRampBlock&)
{
    return d->Locked([&] {
        auto found = d->contexts.find(dc);
        if (found == d->contexts.end() || !d->EnsureConnected())
            return false;
        if (!d->gammaManager) {
            d->NoteNoGammaControl();
            return false;
        }
        // Where no table of ours is held, the failed load said why already.
        const Output* output = d->FindOutput(found->second->global);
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
        auto found = d->contexts.find(dc);
        return found != d->contexts.end() && d->SetGamma(*found->second, block);
    });
}

bool WaylandDisplay::FetchGammaIfUnchanged()
{
    return d->Locked([&] {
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
    return d->roundTrips.load(std::memory_order_relaxed);
}
