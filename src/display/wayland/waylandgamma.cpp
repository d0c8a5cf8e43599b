// Gamma of WaylandDisplay: the per-output gamma controls and the tables sent
// through them. The compositor keeps what it was sent; nothing is read back.

#include "waylandinternal.h"

#include "display/resample.h"

#include <sys/mman.h>
#include <unistd.h>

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
                         + " (failed): that output shows its original table again.");
        }
        DropControl(*output);
    }
}

bool WaylandDisplay::Impl::TakeControl(Output& output)
{
    output.control = zwlr_gamma_control_manager_v1_get_gamma_control(gammaManager, output.proxy);
    zwlr_gamma_control_v1_add_listener(output.control, &controlListener, &output);
    output.loading = true;
    const bool answered = Roundtrip(); // the compositor sends the size or "failed" at once
    output.loading = false;
    const std::string& name = output.info.name;
    if (answered && output.controlFailed) {
        // The protocol gives one answer for both causes.
        Note(name
             + " has no gamma control: the Wayland compositor refused it (failed). The output has no gamma "
               "table, or another program holds it; gamma ramps are not available there.");
    } else if (answered && (output.gammaSize == 0 || output.gammaSize > maxGammaSize)) {
        Note("The Wayland compositor gave " + name + " a gamma size of " + std::to_string(output.gammaSize)
             + ": gamma ramps are not available there.");
    } else if (answered) {
        return true;
    }
    DropControl(output);
    return false;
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
    Output* output = FindOutput(ctx.global);
    if (!output)
        return false; // gone since the context was made
    if (!output->control && !TakeControl(*output))
        return false;

    const std::size_t size = output->gammaSize;
    std::vector<std::uint16_t> table(3 * size);
    for (int ch = 0; ch < 3; ++ch)
        ResampleChannel(block.data() + 256 * ch, 256, table.data() + size * ch, size);
    const int fd = TableFile(table);
    if (fd < 0) {
        NoteEachTime("No file for the gamma table of " + ctx.name + " (" + std::strerror(errno)
                     + "): the ramp is not loaded.");
        return false;
    }
    zwlr_gamma_control_v1_set_gamma(output->control, fd);
    close(fd); // the request took a copy
    output->loading = true;
    const bool answered = Roundtrip(); // a table the compositor rejects gets "failed" at once
    output = FindOutput(ctx.global);
    if (!output)
        return false;
    output->loading = false;
    if (!answered)
        return false; // the connection broke: the next call says so
    if (output->controlFailed) {
        Note("The Wayland compositor refused the gamma table for " + ctx.name + " (failed; " + std::to_string(size)
             + " entries per channel, the size it gave): the ramp is not loaded.");
        DropControl(*output);
        return false;
    }
    output->tableSet = true;
    return true;
}
