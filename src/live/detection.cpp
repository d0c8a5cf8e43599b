#include "livedisplays.h"

#include "core/activitylog.h"
#include "settings/appsettings.h"

#include <algorithm>
#include <mutex>
#include <vector>

// The display is asked first, without treeLock; the tree is then changed in
// one go under the lock, so the loop's lookups wait only for list edits and
// never for the platform calls.

namespace {

struct DetectedMonitor
{
    DisplayDeviceA adapter;
    DisplayDeviceA monitor;
    std::vector<DevModeA> modes;
};

std::int32_t Width(const DevModeA& mode)
{
    return static_cast<std::int32_t>(mode.dmPelsWidth);
}

std::int32_t Height(const DevModeA& mode)
{
    return static_cast<std::int32_t>(mode.dmPelsHeight);
}

bool HasAssociation(const Resolution& resolution)
{
    for (const Mode* mode = resolution.modesHead->next.get(); mode; mode = mode->next.get()) {
        if (!mode->profileName.isEmpty())
            return true;
    }
    return false;
}

// Splits a chain taken out of the tree into its nodes and keeps those keep
// accepts; the others are freed.
template <typename Node, typename Keep>
std::vector<std::unique_ptr<Node>> NodesToKeep(std::unique_ptr<Node> chain, Keep keep)
{
    std::vector<std::unique_ptr<Node>> kept;
    while (chain) {
        std::unique_ptr<Node> node = std::move(chain);
        chain = std::move(node->next);
        if (keep(*node))
            kept.push_back(std::move(node));
    }
    return kept;
}

// Modes in runs of one size, in detection order. A size whose modes do not
// follow one another gets a run (and so a Resolution) per stretch.
struct SizeRun
{
    std::int32_t width;
    std::int32_t height;
    std::vector<DevModeA> modes;
};

std::vector<SizeRun> SizeRuns(const std::vector<DevModeA>& modes)
{
    std::vector<SizeRun> runs;
    for (const DevModeA& mode : modes) {
        if (runs.empty() || Width(mode) != runs.back().width || Height(mode) != runs.back().height)
            runs.push_back({ Width(mode), Height(mode), {} });
        runs.back().modes.push_back(mode);
    }
    return runs;
}

// The current mode list of the monitor's adapter, or false when the monitor
// is not attached (and active) now.
bool ModesOfAttachedMonitor(const DisplayDeviceA& record, std::vector<DevModeA>& modes)
{
    LiveDisplayList displays;
    PollDisplays(displays);
    const LiveDisplayEntry* entry = FindEntry(displays, record);
    if (!entry)
        return false;
    modes = DetectedModes(entry->displayDevice.DeviceName);
    return true;
}

// Two units of one model whose EDIDs carry the same serial cannot be told
// apart: one line per such identity, naming the adapters that report it.
void ReportSharedIdentities(const std::vector<DetectedMonitor>& found)
{
    for (std::size_t i = 0; i < found.size(); ++i) {
        bool seenBefore = false;
        for (std::size_t k = 0; k < i && !seenBefore; ++k)
            seenBefore = SameMonitor(found[k].monitor, found[i].monitor);
        if (seenBefore)
            continue;
        std::vector<const char*> adapters { found[i].adapter.DeviceName };
        for (std::size_t k = i + 1; k < found.size(); ++k) {
            if (SameMonitor(found[k].monitor, found[i].monitor))
                adapters.push_back(found[k].adapter.DeviceName);
        }
        if (adapters.size() < 2)
            continue;
        LogEvent log;
        log.Timestamp() << "Monitors on ";
        for (std::size_t k = 0; k < adapters.size(); ++k)
            log << (k == 0 ? "" : k + 1 == adapters.size() ? " and " : ", ") << adapters[k];
        log << " share one identity (" << found[i].monitor.DeviceString << ", " << found[i].monitor.DeviceKey
            << "): they share their associations.\n\n"
            << Flush;
    }
}

} // namespace

void DetectAllMonitors(Tree& tree)
{
    const bool modeSpecific = AppSettings.defCPAssocMode;
    std::vector<DetectedMonitor> found;
    EnumerateActiveMonitors([&](const DisplayDeviceA& adapter, const DisplayDeviceA& monitor) {
        DetectedMonitor detected { adapter, monitor, {} };
        if (modeSpecific)
            detected.modes = DetectedModes(adapter.DeviceName);
        found.push_back(std::move(detected));
    });
    ReportSharedIdentities(found);

    std::lock_guard<std::mutex> lock(treeLock);
    for (const DetectedMonitor& detected : found) {
        Monitor* monitor = tree.AppendMonitor(detected.monitor);
        CopyField(monitor->OutputDevice, detected.adapter.DeviceString);
        if (!modeSpecific) {
            tree.SetGlobal(true);
            continue;
        }
        for (const SizeRun& run : SizeRuns(detected.modes)) {
            tree.AppendResolution(run.width, run.height);
            for (const DevModeA& mode : run.modes)
                tree.AppendMode(mode);
        }
    }
}

void AddNewMonitors(Tree& tree, Tree& fresh)
{
    std::lock_guard<std::mutex> lock(treeLock);
    // Only the monitors held before this call count as known.
    const Monitor* lastKnown = tree.tail();
    fresh.ResetCursor();
    while (fresh.NextMonitor()) {
        const Monitor& found = *fresh.currentMonitor();
        bool known = false;
        if (lastKnown != tree.head()) {
            for (Monitor* m = tree.head()->next.get(); m; m = m->next.get()) {
                if (SameMonitor(m->displayDevice, found.displayDevice)) {
                    // The description of the output that drives it is no part
                    // of its identity: it follows the monitor (another
                    // connector, or a tree written by an older version).
                    CopyField(m->OutputDevice, found.OutputDevice);
                    known = true;
                    break;
                }
                if (m == lastKnown)
                    break;
            }
        }
        if (!known)
            tree.CopyMonitor(fresh, false);
    }
}

bool RedetectResolutions(Tree& tree)
{
    Monitor* monitor = tree.currentMonitor();
    // A Global monitor has no resolutions to rebuild; the sentinel is no monitor.
    if (monitor == tree.head() || monitor->isGlobal)
        return false;
    std::vector<DevModeA> modes;
    if (!ModesOfAttachedMonitor(monitor->displayDevice, modes))
        return false;

    std::lock_guard<std::mutex> lock(treeLock);
    std::vector<std::unique_ptr<Resolution>> held = NodesToKeep(tree.TakeAllResolutions(), HasAssociation);

    for (const SizeRun& run : SizeRuns(modes)) {
        auto kept = std::find_if(held.begin(), held.end(), [&run](const std::unique_ptr<Resolution>& r) {
            return r->width == run.width && r->height == run.height;
        });
        // A restored Resolution keeps exactly the Modes it had.
        if (kept != held.end()) {
            tree.AdoptResolution(std::move(*kept));
            held.erase(kept);
            continue;
        }
        tree.AppendResolution(run.width, run.height);
        for (const DevModeA& mode : run.modes)
            tree.AppendMode(mode);
    }
    // Held Resolutions no size matched are freed here, with their associations.
    return true;
}

bool RedetectModes(Tree& tree)
{
    Monitor* monitor = tree.currentMonitor();
    Resolution* resolution = tree.currentResolution();
    // No resolution selected (the sentinel, also on a Global monitor): nothing to rebuild.
    if (monitor == tree.head() || resolution == monitor->resolutionsHead.get())
        return false;
    std::vector<DevModeA> modes;
    if (!ModesOfAttachedMonitor(monitor->displayDevice, modes))
        return false;

    std::lock_guard<std::mutex> lock(treeLock);
    std::vector<std::unique_ptr<Mode>> held
        = NodesToKeep(tree.TakeAllModes(), [](const Mode& mode) { return !mode.profileName.isEmpty(); });

    for (const DevModeA& mode : modes) {
        if (Width(mode) != resolution->width || Height(mode) != resolution->height)
            continue;
        auto kept = std::find_if(held.begin(), held.end(),
                                 [&mode](const std::unique_ptr<Mode>& m) { return SameMode(m->displayMode, mode); });
        if (kept != held.end()) {
            tree.AdoptMode(std::move(*kept));
            held.erase(kept);
        } else {
            tree.AppendMode(mode);
        }
    }
    return true;
}
