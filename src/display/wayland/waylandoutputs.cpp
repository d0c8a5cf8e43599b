// The outputs of WaylandDisplay: what wl_output, xdg-output and
// wlr-output-management say of each output, and the records a walk makes of
// them. Every object bound for an output is released when the output goes.

#include "waylandinternal.h"

#include <algorithm>
#include <cstring>

using namespace wl;

namespace {

// A null string from the compositor becomes empty, so a std::string is never built from nullptr.
void Assign(std::string& field, const char* text)
{
    field = text ? text : "";
}

// The data pointer is the Output address AddOutput gave the listener; it holds while the Output
// lives in Impl::outputs, since the unique_ptr keeps that address when the vector grows.
Output* Of(void* data)
{
    return static_cast<Output*>(data);
}

// ---------------------------------------------------------------- wl_output

void OutputGeometry(void* data, wl_output*, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                    const char* make, const char* model, std::int32_t transform)
{
    // Position, physical size and subpixel are not kept. Before wl_output has "done" (version 1),
    // nothing else would publish pending, so it becomes info at once; announced is left to
    // OutputMode here.
    Output* output = Of(data);
    Assign(output->pending.make, make);
    Assign(output->pending.model, model);
    output->pending.transform = transform;
    if (output->version < WL_OUTPUT_DONE_SINCE_VERSION)
        output->info = output->pending;
}

// Each (width, height, refresh) is kept once. Example: 1920x1080@60000, then 1280x720@60000, then
// 1920x1080@60000 flagged current leaves two modes with current = 0, found by the search rather
// than inserted.
void OutputMode(void* data, wl_output*, std::uint32_t flags, std::int32_t width, std::int32_t height,
                std::int32_t refresh)
{
    Output* output = Of(data);
    OutputInfo& pending = output->pending;
    auto same = [&](const ModeInfo& m) { return m.width == width && m.height == height && m.refresh == refresh; };
    auto found = std::find_if(pending.modes.begin(), pending.modes.end(), same);
    if (found == pending.modes.end())
        found = pending.modes.insert(pending.modes.end(), ModeInfo { width, height, refresh });
    // For a new mode, insert returns the new last element, so current becomes modes.size() - 1.
    if (flags & WL_OUTPUT_MODE_CURRENT)
        pending.current = static_cast<int>(found - pending.modes.begin());
    // A version 1 output has no "done", so each mode publishes pending and makes the output
    // visible to FindOutputNamed.
    if (output->version < WL_OUTPUT_DONE_SINCE_VERSION) {
        output->info = pending;
        output->announced = true;
    }
}

void OutputDone(void* data, wl_output*)
{
    Output* output = Of(data);
    // pending is copied, not cleared, so events after this "done" build on the state already
    // announced.
    output->info = output->pending;
    output->announced = true;
}

// Scale plays no part in a record.
void OutputScale(void*, wl_output*, std::int32_t) { }

void OutputName(void* data, wl_output*, const char* name)
{
    Assign(Of(data)->pending.name, name);
}

void OutputDescription(void* data, wl_output*, const char* description)
{
    Assign(Of(data)->pending.description, description);
}

// The initialisers follow wl_output_listener's field order: geometry, mode, done, scale, name,
// description.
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
    // From version 4 wl_output sends the name itself, so xdg-output's would only repeat it.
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

// Fields in zxdg_output_v1_listener's order; only the name and description are kept.
const zxdg_output_v1_listener xdgListener = { XdgPosition, XdgSize, XdgDone, XdgName, XdgDescription };

// ------------------------------------- wlr-output-management (serial numbers)

Head* HeadOf(void* data)
{
    // The data is the Head address from AddHead; HeadMode hands the same pointer to each of its
    // modes.
    return static_cast<Head*>(data);
}

void ModeSize(void*, zwlr_output_mode_v1*, std::int32_t, std::int32_t) { }
void ModeRefresh(void*, zwlr_output_mode_v1*, std::int32_t) { }
void ModePreferred(void*, zwlr_output_mode_v1*) { }

void ReleaseMode(zwlr_output_mode_v1* mode)
{
    // Versions with a release request tell the compositor; older ones are destroyed on the client
    // side only.
    if (zwlr_output_mode_v1_get_version(mode) >= ZWLR_OUTPUT_MODE_V1_RELEASE_SINCE_VERSION)
        zwlr_output_mode_v1_release(mode);
    else
        zwlr_output_mode_v1_destroy(mode);
}

void ModeFinished(void* data, zwlr_output_mode_v1* mode)
{
    Head* head = HeadOf(data);
    // The mode leaves its head's list before it goes, so RemoveHead and ReleaseOutputs do not free
    // it a second time.
    head->modes.erase(std::remove(head->modes.begin(), head->modes.end(), mode), head->modes.end());
    ReleaseMode(mode);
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
    // The mode gets its head's data, which is how ModeFinished finds the list to erase it from.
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
    // RemoveHead erases the Head, so head dangles once it returns and nothing may use it after.
    head->owner->RemoveHead(*head);
}

void HeadMake(void*, zwlr_output_head_v1*, const char*) { }
void HeadModel(void*, zwlr_output_head_v1*, const char*) { }

void HeadSerial(void* data, zwlr_output_head_v1*, const char* serial)
{
    Assign(HeadOf(data)->serial, serial);
}

const zwlr_output_head_v1_listener headListener
    = { HeadName,      HeadDescription, HeadPhysicalSize, HeadMode, HeadEnabled, HeadCurrentMode, HeadPosition,
        HeadTransform, HeadScale,       HeadFinished,     HeadMake, HeadModel,   HeadSerial };

void ManagerHead(void* data, zwlr_output_manager_v1*, zwlr_output_head_v1* head)
{
    // The data is the Impl that BindOutputManager registered.
    static_cast<WaylandDisplay::Impl*>(data)->AddHead(head);
}

void ManagerDone(void*, zwlr_output_manager_v1*, std::uint32_t) { }

void ManagerFinished(void* data, zwlr_output_manager_v1* manager)
{
    auto* d = static_cast<WaylandDisplay::Impl*>(data);
    // Clearing the pointer keeps ReleaseOutputs from destroying the manager again; heads already
    // heard stay in heads.
    zwlr_output_manager_v1_destroy(manager);
    d->outputManager = nullptr;
}

const zwlr_output_manager_v1_listener outputManagerListener = { ManagerHead, ManagerDone, ManagerFinished };

} // namespace

// Built from info, the state as of the last "done", never from pending. Example: name "DP-1" gives
// DeviceString "DP-1 (Wayland output)" and DeviceID "WAYLAND\DP-1".
OutputRecord WaylandDisplay::Impl::RecordOf(const Output& output, const std::string& name) const
{
    const OutputInfo& info = output.info;
    const std::string serial = SerialOf(info.name); // empty where the output manager has none
    OutputRecord out;
    out.global = output.global;
    out.name = name;
    CopyField(out.adapter.DeviceName, name.c_str());
    CopyField(out.adapter.DeviceString, (name + " (Wayland output)").c_str());
    CopyField(out.adapter.DeviceID, ("WAYLAND\\" + name).c_str());
    out.adapter.StateFlags = displayDeviceActive; // compositors announce enabled outputs only

    // The monitor is always filled and marked present, even with empty make, model or serial.
    FillMonitorFromNames(out.monitor, name, info.make, info.model, serial);
    out.hasMonitor = true;
    out.monitor.StateFlags = displayDeviceActive;
    FillModes(out, info.modes, info.current, info.transform);
    return out;
}

void WaylandDisplay::Impl::AddOutput(std::uint32_t global, std::uint32_t version)
{
    auto output = std::make_unique<Output>();
    output->owner = this;
    output->global = global;
    // Capped at 4, the highest version outputListener handles, the one that adds name and
    // description.
    output->version = std::min<std::uint32_t>(version, 4);
    output->proxy = static_cast<wl_output*>(wl_registry_bind(registry, global, &wl_output_interface, output->version));
    // The listener gets the address before the move into outputs; the unique_ptr keeps it
    // unchanged.
    wl_output_add_listener(output->proxy, &outputListener, output.get());
    if (output->version < WL_OUTPUT_NAME_SINCE_VERSION)
        GetXdgOutput(*output);
    outputs.push_back(std::move(output));
}

void WaylandDisplay::Impl::GetXdgOutput(Output& output)
{
    // With no xdg manager, an xdg object already made, or a wl_output that names itself, the call
    // does nothing, so a repeat call is harmless.
    if (!xdgManager || output.xdg || output.version >= WL_OUTPUT_NAME_SINCE_VERSION)
        return;
    output.xdg = zxdg_output_manager_v1_get_xdg_output(xdgManager, output.proxy);
    zxdg_output_v1_add_listener(output.xdg, &xdgListener, &output);
}

void WaylandDisplay::Impl::RemoveOutput(std::uint32_t global)
{
    auto found = std::find_if(outputs.begin(), outputs.end(), [&](const auto& o) { return o->global == global; });
    // A global that is not one of our outputs is ignored.
    if (found == outputs.end())
        return;
    Output& output = **found;
    // Should it come back, the program's load decides what it shows.
    KeepShownTable(output, true);
    // The entry for this name, whether just stored or held from before, waits for the program's
    // next load instead of Tend.
    auto pending = pendingTables.find(output.info.name);
    if (pending != pendingTables.end())
        pending->second.waitForLoad = true;
    // KeepShownTable has read the output's table before its control and proxies are destroyed
    // here.
    if (output.control)
        zwlr_gamma_control_v1_destroy(output.control);
    if (output.xdg)
        zxdg_output_v1_destroy(output.xdg);
    if (output.version >= WL_OUTPUT_RELEASE_SINCE_VERSION)
        wl_output_release(output.proxy);
    else
        wl_output_destroy(output.proxy);
    // Erasing frees the Output that the listeners point to; its proxies are already gone, so no
    // event can reach it.
    outputs.erase(found);
}

void WaylandDisplay::Impl::BindOutputManager(std::uint32_t global, std::uint32_t version)
{
    outputManager = static_cast<zwlr_output_manager_v1*>(
        wl_registry_bind(registry, global, &zwlr_output_manager_v1_interface, std::min<std::uint32_t>(version, 3)));
    zwlr_output_manager_v1_add_listener(outputManager, &outputManagerListener, this);
}

void WaylandDisplay::Impl::AddHead(zwlr_output_head_v1* proxy)
{
    auto head = std::make_unique<Head>();
    head->owner = this;
    head->proxy = proxy;
    // The listener gets the Head's address, which stays put inside heads.
    zwlr_output_head_v1_add_listener(proxy, &headListener, head.get());
    heads.push_back(std::move(head));
}

void WaylandDisplay::Impl::RemoveHead(Head& head)
{
    // Modes the compositor has not finished yet go with their head.
    for (zwlr_output_mode_v1* mode : head.modes)
        ReleaseMode(mode);
    if (zwlr_output_head_v1_get_version(head.proxy) >= ZWLR_OUTPUT_HEAD_V1_RELEASE_SINCE_VERSION)
        zwlr_output_head_v1_release(head.proxy);
    else
        zwlr_output_head_v1_destroy(head.proxy);
    // head came from heads, so the search always finds it; after the erase the reference dangles.
    heads.erase(std::find_if(heads.begin(), heads.end(), [&](const auto& h) { return h.get() == &head; }));
}

// The first head whose name matches wins; the result is empty with no output manager, no matching
// head, or a head that gave no serial.
std::string WaylandDisplay::Impl::SerialOf(const std::string& name) const
{
    for (const auto& head : heads) {
        if (head->name == name)
            return head->serial;
    }
    return std::string();
}

// Only announced outputs count, so one whose name arrived but not its first "done" is not found.
Output* WaylandDisplay::Impl::FindOutputNamed(const std::string& name)
{
    for (auto& output : outputs) {
        if (output->announced && output->info.name == name)
            return output.get();
    }
    return nullptr;
}

std::string WaylandDisplay::Impl::IdentityOf(const Output& output) const
{
    // Newlines keep the fields apart, so make "AB" with model "C" differs from "A" with "BC"; with
    // no serial the identity ends in a newline.
    return output.info.make + "\n" + output.info.model + "\n" + SerialOf(output.info.name);
}

Output* WaylandDisplay::Impl::FindOutput(std::uint32_t global)
{
    // Matches by registry name, announced or not.
    for (auto& output : outputs) {
        if (output->global == global)
            return output.get();
    }
    return nullptr;
}

// The connection ends: its objects go with it, and destroying a control
// asks the compositor to restore that table.
void WaylandDisplay::Impl::ReleaseOutputs()
{
    for (auto& output : outputs) {
        // The same monitors on the next connection get their tables again.
        KeepShownTable(*output, false);
        if (output->control)
            zwlr_gamma_control_v1_destroy(output->control);
        if (output->xdg)
            zxdg_output_v1_destroy(output->xdg);
        if (output->proxy)
            wl_output_destroy(output->proxy);
    }
    outputs.clear();
    // Outputs, heads and modes are destroyed here, with no release request sent.
    for (auto& head : heads) {
        for (zwlr_output_mode_v1* mode : head->modes)
            zwlr_output_mode_v1_destroy(mode);
        zwlr_output_head_v1_destroy(head->proxy);
    }
    heads.clear();
    if (outputManager)
        zwlr_output_manager_v1_destroy(outputManager);
    // Cleared whether or not a manager was bound.
    outputManager = nullptr;
}
