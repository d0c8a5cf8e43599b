// Gamma of WaylandDisplay: the per-output gamma controls and the tables sent
// through them. The compositor keeps what it was sent; nothing is read back.

#include "waylandinternal.h"

#include <utility>

#include "display/resample.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

using namespace wl;

namespace {

void ControlGammaSize(void* data, zwlr_gamma_control_v1*, std::uint32_t size)
{
    static_cast<Output*>(data)->gammaSize = size;
}

// Handled after the dispatch (ReapFailedControls): an output that went away
// gets "failed" too, and that is no news worth a line.
void ControlFailed(void* data, zwlr_gamma_control_v1*)
{
    static_cast<Output*>(data)->controlFailed = true;
}

const zwlr_gamma_control_v1_listener controlListener = { ControlGammaSize, ControlFailed };

// The table in a file of its own, positioned at its start: red, green, blue,
// size entries each. -1 when no file could be made.
int TableFile(const std::vector<std::uint16_t>& table)
{
    const int fd = memfd_create("rampkeeper-gamma", MFD_CLOEXEC);
    if (fd < 0)
        return -1;
    const char* bytes = reinterpret_cast<const char*>(table.data());
    std::size_t left = table.size() * sizeof(std::uint16_t);
    while (left > 0) {
        const ssize_t written = write(fd, bytes, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            close(fd);
            return -1;
        }
        bytes += written;
        left -= static_cast<std::size_t>(written);
    }
    // Some compositors read() from the current offset rather than map it.
    if (lseek(fd, 0, SEEK_SET) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

void WaylandDisplay::Impl::DropControl(Output& output)
{
    if (output.control)
        zwlr_gamma_control_v1_destroy(output.control);
    output.control = nullptr;
    output.gammaSize = 0;
    output.controlFailed = false;
    output.tableSet = false;
    output.loading = false;
}

// A control the compositor took back after we had loaded a table through it:
// it restored the output's original table. Every time, not once per run.
void WaylandDisplay::Impl::ReapFailedControls()
{
    for (auto& output : outputs) {
        if (!output->control || !output->controlFailed || output->loading)
            continue;
        if (output->tableSet) {
            NoteEachTime("The Wayland compositor took back the gamma table of " + output->info.name
                         + " (failed): that output shows its original table again until Rampkeeper gets it back.");
            KeepShownTable(*output, false);
        }
        DropControl(*output);
    }
}

void WaylandDisplay::Impl::KeepShownTable(const Output& output, bool waitForLoad)
{
    if (!output.tableSet || output.info.name.empty())
        return;
    PendingTable& pending = pendingTables[output.info.name];
    pending.identity = IdentityOf(output);
    pending.block = output.shown;
    pending.waitForLoad = waitForLoad;
    pending.retry.Start();
}

bool WaylandDisplay::Impl::TakeControl(std::uint32_t global, bool quiet)
{
    Output* output = FindOutput(global);
    output->control = zwlr_gamma_control_manager_v1_get_gamma_control(gammaManager, output->proxy);
    zwlr_gamma_control_v1_add_listener(output->control, &controlListener, output);
    output->loading = true;
    const bool answered = Roundtrip(); // the compositor sends the size or "failed" at once
    output = FindOutput(global);
    if (!output)
        return false; // gone meanwhile, and its control with it
    output->loading = false;
    const std::string& name = output->info.name;
    if (answered && output->controlFailed) {
        // The protocol gives one answer for both causes.
        if (!quiet) {
            Note(name
                 + " has no gamma control: the Wayland compositor refused it (failed). The output has no gamma "
                   "table, or another program holds it; gamma ramps are not available there.");
            // Each output has one gamma control: a night light started
            // first (gammastep, wlsunset) holds it. Said once per run.
            static bool said = false;
            if (!std::exchange(said, true)) {
                Note("If another night light (gammastep, wlsunset) runs, turn it off and use Rampkeeper's "
                     "(Settings > Night light): it keeps the calibration and warms it.");
            }
        }
    } else if (answered && (output->gammaSize == 0 || output->gammaSize > maxGammaSize)) {
        Note("The Wayland compositor gave " + name + " a gamma size of " + std::to_string(output->gammaSize)
             + ": gamma ramps are not available there.");
    } else if (answered) {
        return true;
    }
    DropControl(*output);
    return false;
}

bool WaylandDisplay::Impl::SendTable(std::uint32_t global, const DeviceRampBlock& block)
{
    Output* output = FindOutput(global);
    const std::string name = output->info.name;
    const std::size_t size = output->gammaSize;
    std::vector<std::uint16_t> table(3 * size);
    for (int ch = 0; ch < 3; ++ch)
        ResampleChannel(block.data() + 256 * ch, 256, table.data() + size * ch, size);
    const int fd = TableFile(table);
    if (fd < 0) {
        NoteEachTime("No file for the gamma table of " + name + " (" + std::strerror(errno)
                     + "): the ramp is not loaded.");
        return false;
    }
    zwlr_gamma_control_v1_set_gamma(output->control, fd);
    close(fd); // the request took a copy
    output->loading = true;
    const bool answered = Roundtrip(); // a table the compositor rejects gets "failed" at once
    output = FindOutput(global);
    if (!output)
        return false;
    output->loading = false;
    if (!answered)
        return false; // the connection broke: the next call says so
    if (output->controlFailed) {
        // Hyprland refuses tables while it loads a profile's calibration
        // itself (a monitor rule with icc=): the user chooses who loads.
        if (hyprland) {
            Note("Hyprland refused the gamma table for " + name
                 + " (failed): it is loading a colour profile for this output itself (a monitor rule with icc=). Let "
                   "it do so, or remove that monitor rule for Rampkeeper to load the ramp.");
        } else {
            Note("The Wayland compositor refused the gamma table for " + name + " (failed; " + std::to_string(size)
                 + " entries per channel, the size it gave): the ramp is not loaded.");
        }
        DropControl(*output);
        return false;
    }
    output->tableSet = true;
    output->shown = block;
    return true;
}

bool WaylandDisplay::Impl::SetGamma(Context& ctx, const DeviceRampBlock& block)
{
    if (!EnsureConnected())
        return false;
    if (!gammaManager) {
        NoteNoGammaControl();
        return false;
    }
    ReadWithoutWaiting(); // a control taken back meanwhile is taken anew below
    const Output* output = FindOutput(ctx.global);
    if (!output)
        return false; // gone since the context was made
    // This load replaces any table waiting to be loaded again. An output
    // that came back may not be ready for a control yet: asked for again.
    const bool cameBack = pendingTables.erase(output->info.name) > 0;
    if (!output->control && !TakeControl(ctx.global, false)) {
        output = FindOutput(ctx.global);
        if (cameBack && output) {
            PendingTable& pending = pendingTables[output->info.name];
            pending.identity = IdentityOf(*output);
            pending.block = block;
            pending.retry.Start();
        }
        return false;
    }
    return SendTable(ctx.global, block);
}

// ------------------------------------------------------- asked for again

int WaylandDisplay::Impl::WakeDescriptor()
{
    return Locked([&] {
        const bool held = std::any_of(outputs.begin(), outputs.end(), [](const auto& o) { return o->control; });
        return ConnectionWorks() && (held || !pendingTables.empty()) ? wl_display_get_fd(display) : -1;
    });
}

Clock::time_point WaylandDisplay::Impl::NextDue()
{
    return Locked([&] {
        Clock::time_point next {};
        for (const auto& [name, pending] : pendingTables) {
            if (pending.waitForLoad)
                continue;
            // Without a connection the attempt to connect comes first.
            const Clock::time_point when = !ConnectionWorks() ? NextConnectAttempt()
                : FindOutputNamed(name)                       ? pending.retry.due
                                                              : Clock::time_point {};
            if (when != Clock::time_point {} && (next == Clock::time_point {} || when < next))
                next = when;
        }
        return next;
    });
}

void WaylandDisplay::Impl::Tend()
{
    Locked([&] {
        // Woken by the connection: what it brought is read even when nothing
        // waits, or it would wake the thread again at once.
        if ((pendingTables.empty() && !ConnectionWorks()) || !EnsureConnected())
            return 0;
        ReadWithoutWaiting();
        for (auto it = pendingTables.begin(); it != pendingTables.end();) {
            PendingTable& pending = it->second;
            const Output* output = FindOutputNamed(it->first);
            if (pending.waitForLoad || !output || !pending.retry.Due()) {
                ++it;
                continue;
            }
            if (output->control || IdentityOf(*output) != pending.identity || !gammaManager) {
                it = pendingTables.erase(it); // loaded since, or another monitor there now
                continue;
            }
            const std::uint32_t global = output->global;
            if (!TakeControl(global, true)) {
                pending.retry.Again();
                ++it;
                continue;
            }
            const DeviceRampBlock block = pending.block;
            const std::string name = it->first;
            it = pendingTables.erase(it);
            // A refused table is said by SendTable; asking again would not help.
            if (SendTable(global, block)) {
                NoteEachTime("Loaded the gamma table of " + name
                             + " again: the Wayland compositor gave its gamma control back.");
            }
        }
        return 0;
    });
}
