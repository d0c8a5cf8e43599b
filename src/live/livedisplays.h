#pragma once

#include "display/display.h"
#include "tree/tree.h"

#include <QString>

#include <functional>
#include <memory>
#include <vector>

// What the last load of an entry's association did, for the status the
// window and `rampkeeper --status` show.
enum class LoadOutcome
{
    NotYet, // nothing loaded since the association was set
    Verified, // loaded, and the table read back equal
    Loaded, // loaded where nothing can be read back, or taken by a desktop that loads profiles itself
    Failed, // the load failed, or the table read back differs
    LeftAlone, // nothing to load: "NULL", or no association while loadLinearCurveByDefault is off
    Mirror, // shares an earlier monitor's table, which that monitor's association holds
};

// One monitor attached and active now: its identity, its current mode, the
// association in force for it, the ramp to hold and its device context.
struct LiveDisplayEntry
{
    DisplayDeviceA displayDevice; // DeviceName: the adapter driving the monitor
    DevModeA displayMode; // the current mode
    QString profileName; // association in force; empty when created
    GammaRamp ramp; // meaningful only while hasFileRamp (already clamped to LUTBitDepth)
    bool hasFileRamp = false;
    ScopedDeviceContext deviceContext; // released when the entry is discarded
    // The loop's: the gamma table the context drives (DisplayInterface::
    // GammaTableOf), and whether an earlier entry drives the same one, which
    // then owns it (mirrored outputs).
    std::uintptr_t gammaTable = 0;
    bool mirror = false;
    // The loop's (and an edit's immediate switch): what its last load did.
    // A new association starts again at NotYet.
    LoadOutcome outcome = LoadOutcome::NotYet;
    // The loop's (heldramp.h): the association's ramp × the night light's
    // factors, clamped, kept while nightRampKelvin and nightRampDepth hold;
    // the temperature the table got with its last load (6500: none); and
    // whether the display refused a night-lit ramp, so the entry keeps its
    // calibration without the night light.
    GammaRamp nightRamp;
    int nightRampKelvin = 0; // 0: nightRamp holds nothing
    int nightRampDepth = 0;
    int heldKelvin = 6500;
    bool nightRefused = false;
    // NightLight::KeptOut for this monitor, as of that list's generation.
    unsigned keptOutGeneration = 0;
    bool keptOut = false;
    // When the lock check last set this table back, and how often in a row
    // it did within a short time (another program keeps changing it).
    std::int64_t lastSetBackMs = 0;
    int setBackRun = 0;
    std::unique_ptr<LiveDisplayEntry> next;

    LiveDisplayEntry();
    explicit LiveDisplayEntry(const DisplayDeviceA& record);
    ~LiveDisplayEntry();
};

// Entries in enumeration order, with the list pattern of the tree: sentinel
// head, tail, one cursor (the current entry).
class LiveDisplayList
{
public:
    LiveDisplayList();
    ~LiveDisplayList();
    LiveDisplayList(const LiveDisplayList&) = delete;
    LiveDisplayList& operator=(const LiveDisplayList&) = delete;

    LiveDisplayEntry* head() const { return head_.get(); }
    LiveDisplayEntry* first() const { return head_->next.get(); }
    LiveDisplayEntry* current = nullptr;
    LiveDisplayEntry* Append(const DisplayDeviceA& record); // becomes current
    bool IsEmpty() const { return !head_->next; }
    int Count() const;

private:
    friend void ClearDisplays(LiveDisplayList& list);
    std::unique_ptr<LiveDisplayEntry> head_;
    LiveDisplayEntry* tail_ = nullptr;
};

// The display enumeration shared by polling and detection: adapters by
// index, then each adapter's monitors by index up to the first inactive one.
// take receives the adapter record and the monitor record, whose DeviceName
// is already the adapter's.
void EnumerateActiveMonitors(
    const std::function<void(const DisplayDeviceA& adapter, const DisplayDeviceA& monitor)>& take);
// The adapter's modes as detection takes them: enumeration order, modes below
// 32 bits per pixel and repeats of the mode just taken left out.
std::vector<DevModeA> DetectedModes(const char* adapterName);

// Appends one entry per active monitor now attached, with its current mode.
void PollDisplays(LiveDisplayList& list);
bool SameDisplays(const LiveDisplayList& a, const LiveDisplayList& b);
void CopyDisplaysFrom(LiveDisplayList& target, const LiveDisplayList& source);
void ClearDisplays(LiveDisplayList& list);
// The first entry with the monitor's identity, made current. When there is
// none the current entry is the sentinel, so nothing acts on a stale one.
LiveDisplayEntry* FindEntry(LiveDisplayList& list, const DisplayDeviceA& record);

// A monitor as the log names it: its device ID, then the connector and the
// monitor's name where known, so a reader can tell which screen it is:
// "MONITOR\DELA002\…\0000 (DUMMY0, DELL 1909W)".
QByteArray MonitorLogName(const DisplayDeviceA& device);
// What a device context is, after its handle in "Created hDC: ": the
// monitor's gamma table on every backend, or none to be had.
QByteArray ContextLogNote(const DisplayDeviceA& device, bool made);
void SetEntryProfile(LiveDisplayEntry& entry, const QString& name);
void SetEntryRamp(LiveDisplayEntry& entry, const GammaRamp& ramp);

// The detection operations take treeLock around their changes of the tree
// (never while asking the display); call them without holding it.
void DetectAllMonitors(Tree& tree);
// Appends a copy of each monitor of fresh that tree does not hold. A monitor
// tree holds keeps its kind, resolutions, modes and associations, and takes
// only fresh's description of the output that drives it (OutputDevice).
void AddNewMonitors(Tree& tree, Tree& fresh);
// Both are false, leaving the tree as it was, when the current monitor is not
// attached (or nothing of the level is selected).
bool RedetectResolutions(Tree& tree);
bool RedetectModes(Tree& tree);

// The displays as of the last change the loop detected.
extern LiveDisplayList liveDisplays;
