/*
 * Keeps one Wayland connection to KWin and mirrors what its output devices report about
 * themselves. Static listener tables route libwayland events to Mode, Device and Session. Device
 * events fill a Device's pending DeviceInfo, and at each "done" Session::DeviceDone copies it into
 * info, together with the modes, and bumps the changes_ counter. Connect first reads the globals
 * while holding back the device globals, binds those only where no device registry was offered,
 * then waits for a second round trip so that the devices have described themselves. Each Device
 * and Mode lives on the heap behind a unique_ptr, so the address handed to its listener stays
 * valid until it is removed.
 */
#include "kwinsession.h"

#include "display/wayland/waylandclient.h"

#include <QByteArray>

#include <algorithm>
#include <cstring>

using namespace kwin;

namespace {

// Fills a listener slot for an event this code has no use for: libwayland
// calls every slot, so none may stay null.
template <class... Args> void Ignore(void*, Args...) { }

void Assign(std::string& field, const char* text)
{
    // A null string from the server is stored as an empty one.
    field = text ? text : "";
}

Device* Of(void* data)
{
    return static_cast<Device*>(data);
}

// ------------------------------------------------------------------ modes

Mode* ModeOf(void* data)
{
    return static_cast<Mode*>(data);
}

void ModeSize(void* data, kde_output_device_mode_v2*, std::int32_t width, std::int32_t height)
{
    // These values take effect only at the device's next "done", when DeviceDone copies them.
    ModeOf(data)->info.width = width;
    ModeOf(data)->info.height = height;
}

void ModeRefresh(void* data, kde_output_device_mode_v2*, std::int32_t refresh)
{
    ModeOf(data)->info.refresh = refresh;
}

// KWin destroys the mode right after this event.
void ModeRemoved(void* data, kde_output_device_mode_v2*)
{
    Mode* mode = ModeOf(data);
    Device* device = mode->device;
    // Cleared so that DeviceDone never compares against a freed Mode.
    if (device->currentMode == mode)
        device->currentMode = nullptr;
    kde_output_device_mode_v2_destroy(mode->proxy);
    // Erasing the unique_ptr frees the Mode, so mode must not be used after this line.
    device->modes.erase(
        std::find_if(device->modes.begin(), device->modes.end(), [&](const auto& m) { return m.get() == mode; }));
}

// Slots filled with Ignore are events this code has no use for.
const kde_output_device_mode_v2_listener modeListener = { ModeSize, ModeRefresh, Ignore, ModeRemoved, Ignore };

// ---------------------------------------------------------------- devices

void DeviceGeometry(void* data, kde_output_device_v2*, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                    std::int32_t, const char* make, const char* model, std::int32_t transform)
{
    Assign(Of(data)->pending.make, make);
    Assign(Of(data)->pending.model, model);
    Of(data)->pending.transform = transform;
}

void DeviceCurrentMode(void* data, kde_output_device_v2*, kde_output_device_mode_v2* mode)
{
    // Null when the mode went meanwhile (its proxy is gone).
    Of(data)->currentMode = mode ? ModeOf(kde_output_device_mode_v2_get_user_data(mode)) : nullptr;
}

void DeviceMode(void* data, kde_output_device_v2*, kde_output_device_mode_v2* proxy)
{
    // Kept on the heap so its address, passed as listener data, survives the growth of the modes
    // vector.
    auto mode = std::make_unique<Mode>();
    mode->device = Of(data);
    mode->proxy = proxy;
    kde_output_device_mode_v2_add_listener(proxy, &modeListener, mode.get());
    Of(data)->modes.push_back(std::move(mode));
}

void DeviceDone(void* data, kde_output_device_v2*)
{
    Device* device = Of(data);
    device->owner->DeviceDone(*device);
}

void DeviceEdid(void* data, kde_output_device_v2*, const char* raw)
{
    DeviceInfo& pending = Of(data)->pending;
    // With AbortOnBase64DecodingErrors, any bad input fails the whole decode. A null string
    // decodes as empty and counts as readable.
    const QByteArray::FromBase64Result edid
        = QByteArray::fromBase64Encoding(QByteArray(raw ? raw : ""), QByteArray::AbortOnBase64DecodingErrors);
    pending.edidUnreadable = !edid;
    pending.edid = edid ? edid.decoded.toStdString() : std::string();
}

void DeviceEnabled(void* data, kde_output_device_v2*, std::int32_t enabled)
{
    Of(data)->pending.enabled = enabled != 0;
}

void DeviceSerial(void* data, kde_output_device_v2*, const char* serial)
{
    Assign(Of(data)->pending.serial, serial);
}

void DeviceCapabilities(void* data, kde_output_device_v2*, std::uint32_t flags)
{
    Of(data)->pending.capabilities = flags;
    // The flag separates a capabilities value of 0 from no event at all.
    Of(data)->pending.capabilitiesKnown = true;
}

void DeviceName(void* data, kde_output_device_v2*, const char* name)
{
    Assign(Of(data)->pending.name, name);
}

void DeviceIccProfilePath(void* data, kde_output_device_v2*, const char* path)
{
    Assign(Of(data)->pending.iccPath, path);
}

void DeviceColorProfileSource(void* data, kde_output_device_v2*, std::uint32_t source)
{
    Of(data)->pending.source = source;
    Of(data)->pending.sourceKnown = true;
}

void DeviceRemoved(void* data, kde_output_device_v2*)
{
    Device* device = Of(data);
    // RemoveDevice frees the Device, so nothing may touch data after this call.
    device->owner->RemoveDevice(*device);
}

// In the order of the protocol's events.
const kde_output_device_v2_listener deviceListener = {
    DeviceGeometry,
    DeviceCurrentMode,
    DeviceMode,
    DeviceDone,
    Ignore /* scale */,
    DeviceEdid,
    DeviceEnabled,
    Ignore /* uuid */,
    DeviceSerial,
    Ignore /* eisa_id */,
    DeviceCapabilities,
    Ignore /* overscan */,
    Ignore /* vrr_policy */,
    Ignore /* rgb_range */,
    DeviceName,
    Ignore /* high_dynamic_range */,
    Ignore /* sdr_brightness */,
    Ignore /* wide_color_gamut */,
    Ignore /* auto_rotate_policy */,
    DeviceIccProfilePath,
    Ignore /* brightness_metadata */,
    Ignore /* brightness_overrides */,
    Ignore /* sdr_gamut_wideness */,
    DeviceColorProfileSource,
    Ignore /* brightness */,
    Ignore /* color_power_tradeoff */,
    Ignore /* dimming */,
    Ignore /* replication_source */,
    Ignore /* ddc_ci_allowed */,
    Ignore /* max_bits_per_color */,
    Ignore /* max_bits_per_color_range */,
    Ignore /* automatic_max_bits_per_color_limit */,
    Ignore /* edr_policy */,
    Ignore /* sharpness */,
    Ignore /* priority */,
    Ignore /* auto_brightness */,
    DeviceRemoved,
};

// --------------------------------------------------------- device registry

void RegistryFinished(void* data, kde_output_device_registry_v2*)
{
    static_cast<Session*>(data)->RegistryFinished();
}

void RegistryOutput(void* data, kde_output_device_registry_v2* registry, kde_output_device_v2* proxy)
{
    // A device announced by the device registry has no registry global, so 0 is stored, and it
    // takes the registry's own bound version.
    static_cast<Session*>(data)->AddDevice(proxy, 0, kde_output_device_registry_v2_get_version(registry));
}

const kde_output_device_registry_v2_listener deviceRegistryListener = { RegistryFinished, RegistryOutput };

// ---------------------------------------------------------------- registry

void RegistryGlobal(void* data, wl_registry* registry, std::uint32_t global, const char* interface,
                    std::uint32_t version)
{
    static_cast<Session*>(data)->BindRegistryGlobal(registry, global, interface, version);
}

void RegistryGlobalRemove(void* data, wl_registry*, std::uint32_t global)
{
    static_cast<Session*>(data)->RemoveGlobal(global);
}

const wl_registry_listener registryListener = { RegistryGlobal, RegistryGlobalRemove };

// Mode proxies are destroyed before the device. Release also tells KWin the object is no longer
// used, where the bound version supports it; below that, destroy only frees the client side.
void ReleaseDevice(Device& device)
{
    for (auto& mode : device.modes)
        kde_output_device_mode_v2_destroy(mode->proxy);
    device.modes.clear();
    if (device.version >= KDE_OUTPUT_DEVICE_V2_RELEASE_SINCE_VERSION)
        kde_output_device_v2_release(device.proxy);
    else
        kde_output_device_v2_destroy(device.proxy);
}

} // namespace

// ---------------------------------------------------------------- Session

bool Session::Connect(const char* socket, bool withManagement)
{
    // Starts from nothing, so calling Connect again never leaves proxies from a former connection.
    Disconnect();
    withManagement_ = withManagement;
    display_ = wl::ConnectWithin(socket, &stalled_);
    if (!display_)
        return false;
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &registryListener, this);
    // Device globals wait until every global is known: where KWin offers the
    // device registry too, the devices come through it, each once.
    connecting_ = true;
    // connecting_ makes BindRegistryGlobal hold back device globals until the whole list, device
    // registry included, is known.
    const bool globalsRead = Roundtrip();
    connecting_ = false;
    if (globalsRead && !deviceRegistry_) {
        for (const auto& [global, version] : deviceGlobals_)
            BindDevice(global, version);
    }
    // Cleared in both cases, so no held-back global is bound later.
    deviceGlobals_.clear();
    // The devices, then what they say of themselves.
    if (globalsRead && Roundtrip())
        return true;
    // Disconnect resets stalled_, so it is saved and restored for Stalled() to report why Connect
    // failed.
    const bool stalled = stalled_;
    Disconnect();
    stalled_ = stalled;
    return false;
}

void Session::Disconnect()
{
    // Devices and their modes are released first, then the globals they came from, then the
    // display itself.
    for (auto& device : devices_)
        ReleaseDevice(*device);
    devices_.clear();
    deviceGlobals_.clear();
    if (deviceRegistry_)
        kde_output_device_registry_v2_destroy(deviceRegistry_);
    deviceRegistry_ = nullptr;
    if (management_)
        kde_output_management_v2_destroy(management_);
    management_ = nullptr;
    managementVersion_ = 0;
    if (registry_)
        wl_registry_destroy(registry_);
    registry_ = nullptr;
    if (display_) {
        wl_display_flush(display_); // never waits: what does not fit is dropped
        wl_display_disconnect(display_);
    }
    display_ = nullptr;
    stalled_ = false;
}

bool Session::Roundtrip()
{
    if (!Connected())
        return false;
    const wl::Answer answer = wl::TimedRoundtrip(display_);
    // Once stalled_ is set, Connected() is false and later round trips return early, so the stall
    // lasts until Connect runs again.
    stalled_ = answer == wl::Answer::Silent;
    return answer == wl::Answer::Answered;
}

void Session::ReadWithoutWaiting()
{
    if (Connected())
        wl::DispatchWithoutWaiting(display_);
}

std::vector<Device*> Session::Devices() const
{
    std::vector<Device*> out;
    for (const auto& device : devices_) {
        // A device bound but not yet past its first "done" has no info yet, so it is left out.
        if (device->announced)
            out.push_back(device.get());
    }
    return out;
}

bool Session::AllAnnounced() const
{
    // True when there are no devices at all.
    return std::all_of(devices_.begin(), devices_.end(), [](const auto& d) { return d->announced; });
}

void Session::BindRegistryGlobal(wl_registry* registry, std::uint32_t global, const char* interface,
                                 std::uint32_t version)
{
    if (std::strcmp(interface, kde_output_device_v2_interface.name) == 0) {
        // Outside Connect, a new device global is bound at once, but only when no device registry
        // is active, since the registry announces devices itself.
        if (connecting_)
            deviceGlobals_.emplace_back(global, version);
        else if (!deviceRegistry_)
            BindDevice(global, version);
    } else if (std::strcmp(interface, kde_output_device_registry_v2_interface.name) == 0 && !deviceRegistry_
               && version >= deviceVersion) {
        // Bound below version 21 it answers with a protocol error.
        deviceRegistry_ = static_cast<kde_output_device_registry_v2*>(
            wl_registry_bind(registry, global, &kde_output_device_registry_v2_interface, deviceVersion));
        kde_output_device_registry_v2_add_listener(deviceRegistry_, &deviceRegistryListener, this);
    } else if (std::strcmp(interface, kde_output_management_v2_interface.name) == 0 && withManagement_
               && !management_) {
        // Bound at the lower of what KWin offers and what this code speaks; a version of 12 or
        // higher is bound as 12.
        managementVersion_ = std::min(version, managementVersion);
        management_ = static_cast<kde_output_management_v2*>(
            wl_registry_bind(registry, global, &kde_output_management_v2_interface, managementVersion_));
    }
}

void Session::BindDevice(std::uint32_t global, std::uint32_t version)
{
    // The bound version is stored so that ReleaseDevice picks a request the object supports.
    const std::uint32_t bound = std::min(version, deviceVersion);
    auto* proxy = static_cast<kde_output_device_v2*>(
        wl_registry_bind(registry_, global, &kde_output_device_v2_interface, bound));
    AddDevice(proxy, global, bound);
}

void Session::AddDevice(kde_output_device_v2* proxy, std::uint32_t global, std::uint32_t version)
{
    auto device = std::make_unique<Device>();
    device->owner = this;
    device->proxy = proxy;
    device->global = global;
    device->version = version;
    // The heap address passed here stays valid until RemoveDevice erases the Device.
    kde_output_device_v2_add_listener(proxy, &deviceListener, device.get());
    devices_.push_back(std::move(device)); // a change once it has described itself
}

void Session::RemoveDevice(Device& device)
{
    // A device that never announced itself was never returned by Devices(), so its removal is not
    // counted as a change.
    if (device.announced)
        ++changes_;
    ReleaseDevice(device);
    devices_.erase(std::find_if(devices_.begin(), devices_.end(), [&](const auto& d) { return d.get() == &device; }));
}

void Session::RemoveGlobal(std::uint32_t global)
{
    // Also drops a held-back global that goes away during Connect's first round trip, before it is
    // bound.
    deviceGlobals_.erase(std::remove_if(deviceGlobals_.begin(), deviceGlobals_.end(),
                                        [&](const auto& pending) { return pending.first == global; }),
                         deviceGlobals_.end());
    auto found = std::find_if(devices_.begin(), devices_.end(), [&](const auto& d) { return d->global == global; });
    // Devices from the device registry carry 0 here and are removed only through their own removed
    // event.
    if (found != devices_.end())
        RemoveDevice(**found);
}

void Session::DeviceDone(Device& device)
{
    device.info = device.pending;
    device.info.modes.clear();
    device.info.current = -1;
    // The modes are rebuilt in their object order, and the current one becomes an index: with
    // modes A, B and C and currentMode pointing at B, current is 1; with no current mode it stays
    // -1.
    for (const auto& mode : device.modes) {
        if (mode.get() == device.currentMode)
            device.info.current = static_cast<int>(device.info.modes.size());
        device.info.modes.push_back(mode->info);
    }
    device.announced = true;
    // Each "done" takes a new value of changes_, so no two devices share a doneCount.
    device.doneCount = ++changes_;
}

void Session::RegistryFinished()
{
    // Once the registry has finished, deviceRegistry_ is null, so device globals announced later
    // through wl_registry are bound directly.
    kde_output_device_registry_v2_destroy(deviceRegistry_);
    deviceRegistry_ = nullptr;
}
