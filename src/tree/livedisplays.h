#pragma once

#include "calibration/display.h"
#include "tree.h"

#include <QString>

#include <memory>

// One monitor attached and active now: its identity, its current mode, the
// association in force for it, the ramp to hold and its device context.
struct LiveDisplayEntry
{
    DisplayDeviceA displayDevice; // DeviceName: the adapter driving the monitor
    DevModeA displayMode;         // the current mode
    QString profileName;          // association in force; empty when created
    GammaRamp ramp;               // meaningful only while hasFileRamp (already clamped to LUTBitDepth)
    bool hasFileRamp = false;
    ScopedDeviceContext deviceContext; // released when the entry is discarded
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

void PollDisplays(LiveDisplayList& list);
bool SameDisplays(const LiveDisplayList& a, const LiveDisplayList& b);
void CopyDisplaysFrom(LiveDisplayList& target, const LiveDisplayList& source);
void ClearDisplays(LiveDisplayList& list);
LiveDisplayEntry* FindEntry(LiveDisplayList& list, const DisplayDeviceA& record);
void SetEntryProfile(LiveDisplayEntry& entry, const QString& name);
void SetEntryRamp(LiveDisplayEntry& entry, const GammaRamp& ramp);

void DetectAllMonitors(Tree& tree);
void AddNewMonitors(Tree& tree, Tree& fresh);
void RedetectResolutions(Tree& tree);
bool RedetectModes(Tree& tree);

// The displays as of the last change the loop detected.
extern LiveDisplayList liveDisplays;
