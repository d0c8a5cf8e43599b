/*
 * Keeps the list of monitors the active display reports now and fills it from that display's
 * enumeration. EnumerateActiveMonitors walks adapters, then each adapter's monitors, and
 * PollDisplays and DetectedModes build on it through ActiveDisplay(). The list has a sentinel
 * head, a tail that appends go after, and a cursor that Append, FindEntry and ClearDisplays move.
 * Comparing, copying and clearing go entry by entry in enumeration order, and the log helpers turn
 * a device record into readable text.
 */
#include "livedisplays.h"

#include "tree/nodechain.h"

#include <QByteArrayList>

#include <cstring>

LiveDisplayList liveDisplays;

// ---------------------------------------------------------------- entries and list

LiveDisplayEntry::LiveDisplayEntry() = default;

LiveDisplayEntry::LiveDisplayEntry(const DisplayDeviceA& record)
{
    CopyDisplayDevice(displayDevice, record);
}

LiveDisplayEntry::~LiveDisplayEntry()
{
    // Each entry owns the entries after it, so destroying one releases the rest of its chain
    // through FreeChain.
    FreeChain(next);
}

LiveDisplayList::LiveDisplayList()
    : head_(std::make_unique<LiveDisplayEntry>())
{
    // Tail and cursor start on the sentinel, so an empty list appends right after it and current
    // is never null.
    tail_ = head_.get();
    current = head_.get();
}

LiveDisplayList::~LiveDisplayList() = default;

LiveDisplayEntry* LiveDisplayList::Append(const DisplayDeviceA& record)
{
    current = AppendNode(tail_, std::make_unique<LiveDisplayEntry>(record));
    return current;
}

int LiveDisplayList::Count() const
{
    int count = 0;
    // Counting starts after the sentinel: an empty list gives 0.
    for (const LiveDisplayEntry* entry = first(); entry; entry = entry->next.get())
        ++count;
    return count;
}

// ---------------------------------------------------------------- enumeration

void EnumerateActiveMonitors(
    const std::function<void(const DisplayDeviceA& adapter, const DisplayDeviceA& monitor)>& take)
{
    DisplayInterface& display = ActiveDisplay();
    for (std::uint32_t i = 0;; ++i) {
        DisplayDeviceA adapter;
        // Adapters are asked for by index until the first index the display refuses.
        if (!display.EnumDevices(nullptr, i, adapter))
            break;
        for (std::uint32_t j = 0;; ++j) {
            DisplayDeviceA monitor;
            if (!display.EnumDevices(adapter.DeviceName, j, monitor))
                break;
            // A break, not a continue: monitors listed after the first inactive one are never
            // taken.
            if (!(monitor.StateFlags & displayDeviceActive))
                break;
            // The monitor record takes its adapter's name, so entries are found by the connector;
            // the last byte is forced to a terminator in case the name fills the field.
            std::memcpy(monitor.DeviceName, adapter.DeviceName, sizeof monitor.DeviceName);
            monitor.DeviceName[sizeof monitor.DeviceName - 1] = '\0';
            take(adapter, monitor);
        }
    }
}

std::vector<DevModeA> DetectedModes(const char* adapterName)
{
    DisplayInterface& display = ActiveDisplay();
    std::vector<DevModeA> modes;
    for (std::uint32_t k = 0;; ++k) {
        DevModeA mode;
        if (!display.EnumSettings(adapterName, k, mode))
            break;
        // Only a repeat of the last kept mode is dropped: A, A, B at 16 bits, A gives just A,
        // while A, B, A keeps all three.
        if (mode.dmBitsPerPel < 32 || (!modes.empty() && SameMode(mode, modes.back())))
            continue;
        modes.push_back(mode);
    }
    return modes;
}

void PollDisplays(LiveDisplayList& list)
{
    EnumerateActiveMonitors([&list](const DisplayDeviceA& adapter, const DisplayDeviceA& monitor) {
        LiveDisplayEntry* entry = list.Append(monitor);
        DevModeA mode; // stays zero when the call fails
        // The result is not checked; a failed call records the zeroed mode.
        ActiveDisplay().EnumSettings(adapter.DeviceName, enumCurrentSettings, mode);
        CopyDisplayMode(entry->displayMode, mode);
    });
}

// ---------------------------------------------------------------- list operations

bool SameDisplays(const LiveDisplayList& a, const LiveDisplayList& b)
{
    const LiveDisplayEntry* x = a.first();
    const LiveDisplayEntry* y = b.first();
    for (; x && y; x = x->next.get(), y = y->next.get()) {
        if (!SameMonitor(x->displayDevice, y->displayDevice) || !SameMode(x->displayMode, y->displayMode))
            return false;
    }
    // Both lists must end together: one with an extra entry differs.
    return !x && !y;
}

void CopyDisplaysFrom(LiveDisplayList& target, const LiveDisplayList& source)
{
    // Copying into itself would clear the source first.
    if (&target == &source)
        return;
    ClearDisplays(target);
    for (const LiveDisplayEntry* entry = source.first(); entry; entry = entry->next.get()) {
        LiveDisplayEntry* copy = target.Append(entry->displayDevice);
        CopyDisplayMode(copy->displayMode, entry->displayMode);
    }
}

void ClearDisplays(LiveDisplayList& list)
{
    std::unique_ptr<LiveDisplayEntry> entries = TakeAll(list.head_.get(), list.tail_);
    FreeChain(entries);
    // The cursor goes back to the sentinel so it never points at a freed entry.
    list.current = list.head_.get();
}

LiveDisplayEntry* FindEntry(LiveDisplayList& list, const DisplayDeviceA& record)
{
    for (LiveDisplayEntry* entry = list.first(); entry; entry = entry->next.get()) {
        if (SameMonitor(entry->displayDevice, record)) {
            list.current = entry;
            return entry;
        }
    }
    list.current = list.head();
    return nullptr;
}

void SetEntryProfile(LiveDisplayEntry& entry, const QString& name)
{
    entry.profileName = name;
    entry.hasFileRamp = IsProfileFileName(name);
    // A new association makes the last outcome and any night-lit ramp built from the old one
    // stale.
    entry.outcome = LoadOutcome::NotYet;
    entry.nightRampKelvin = 0;
}

void SetEntryRamp(LiveDisplayEntry& entry, const GammaRamp& ramp)
{
    CopyRamp(entry.ramp, ramp);
    entry.hasFileRamp = true;
    // The night-lit ramp was built from the previous ramp, so it is dropped.
    entry.nightRampKelvin = 0;
}

QByteArray MonitorLogName(const DisplayDeviceA& device)
{
    QByteArrayList known;
    for (const QByteArray& field : { FieldBytes(device.DeviceName), FieldBytes(device.DeviceString) }) {
        if (!field.isEmpty())
            known << field;
    }
    const QByteArray id = FieldBytes(device.DeviceID);
    // Empty name fields are left out: "ID (DP-1, NAME)", or just the ID when both are empty.
    return known.isEmpty() ? id : id + " (" + known.join(", ") + ")";
}

QByteArray ContextLogNote(const DisplayDeviceA& device, bool made)
{
    const QByteArray connector = FieldBytes(device.DeviceName);
    return made ? " (the handle to " + connector + "'s gamma table)"
                : " (none: " + connector + "'s gamma table cannot be reached)";
}
