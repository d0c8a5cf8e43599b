#pragma once

// The passes of the polling loop, on the calling thread: the poll that
// enumerates the displays and applies or preserves, the preserve pass on its
// own, and the association lookup they share with the settings window. The
// loop thread (mythread.h) runs them; tests and benchmarks call them
// directly while the thread is stopped.

#include <atomic>

class LiveDisplayList;
struct LiveDisplayEntry;

// Set by the main thread before it starts the loop (or switches it); the next
// change the loop detects is applied without the change message, and the
// loop clears the flag then.
extern std::atomic<bool> suppressChangeMessage;

// One poll of the loop, steps "enumerate, compare, apply or preserve, clear"
// of the run, on the calling thread with pollList as the poll's scratch list.
// True when the displays had changed (the apply pass ran).
bool PollOnce(LiveDisplayList& pollList);

// The lock check alone: sets back every ramp of liveDisplays another program
// changed, without enumerating (the display has reported no change since).
void PreservePass();

// The night light's temperature is due to change (NightLight::UpdateDue):
// takes the new one and loads every table whose held ramp it changes. The
// tables stay as they are when it did not change.
void NightLightPass();

// A desktop that loads profiles itself may take a profile after the pass
// that handed it over was told no (GNOME: mutter makes a monitor's colord
// device a moment after the monitor appears, and the hand-over finishes
// then, when the display's watch reads the news): a monitor recorded as
// failed that the desktop now says it has counts as loaded from then on.
void RecordLateHandOvers();

// What the association lookup found for one entry.
enum class LookUpResult
{
    Found, // the entry now carries the Mode's association (and clamped ramp)
    NoMonitor, // the monitor is not in associationTree
    NoMode, // in the tree, but no Mode for its current mode
};
// Finds the entry's Mode in associationTree under treeLock, with a cursor of
// its own (the tree's cursor, which the main window uses, is not moved), and
// copies its association into the entry. Writes nothing to the log.
LookUpResult LookUpAssociation(LiveDisplayEntry& entry);
// After a lookup: an association whose profile file could not be read when
// it was loaded (a drive not plugged in at start-up) reads the file again,
// so the calibration comes back with the file (logged either way). Only the
// entry takes the ramp: the loop never writes the tree, which the window
// reads without a lock. The apply pass does this for every entry.
void ReadMissingCalibration(LiveDisplayEntry& entry);
