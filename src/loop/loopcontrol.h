#pragma once

#include <functional>

struct LiveDisplayEntry;

// Control of the polling loop from the main thread. Everything here runs on
// the main thread only.

// The loop is switched on (by the user or the command line). Stopping and
// restarting around an edit leaves it alone.
extern bool loopOn;

// Clears the stop request and starts loopThread with the inherited priority.
// The loop writes "Looping..." itself.
void StartLoopThread();
// Asks a running loop to stop and waits until it has ended: true. False at
// once when it was not running. Writes nothing; the caller writes its stop
// line first. Call it holding neither treeLock nor a LogEvent: the loop may
// need both to finish its pass.
bool StopLoopThread();
bool LoopThreadRunning();

// The start/stop command: switches the loop off when loopOn is set, on
// otherwise, logging the request. Switching off with loadLinearCurveOnExit
// set loads linear ramps (on a desktop that loads profiles itself: gives it
// its own profiles back), withdraws the published profiles and empties
// liveDisplays so that the next start applies every association anew. Ends
// by calling the loop indicator.
void ToggleLoop();

// Called by ToggleLoop after it switched, with the new loopOn: the main
// window sets the tray image and the tray menu's start/stop text here.
void SetLoopIndicator(std::function<void(bool loopOn)> indicator);

// Loads the association of liveDisplays' current entry at once, through the
// entry's device context (on a desktop that loads profiles itself: hands it
// the entry's profile), without consulting the tree, and publishes or
// withdraws its profile for colour-managed programs. Only while the loop
// thread is stopped; does nothing when there is no current entry.
void SwitchNow();

// The card may have lost the ramps where no display event tells (after
// sleep, after a switch back from another virtual terminal): a running loop
// loads every attached monitor's association once more, at once, whatever
// lockLoadedProfiles says, and the log says why ("Back from sleep"). A
// stopped loop keeps nothing, and nothing is done.
void ReloadAllMonitors(const char* why);

// Loads the linear ramp into every attached monitor the tree knows, through
// device contexts of its own (liveDisplays is not used). Only while the loop
// thread is stopped.
void LoadLinearOnAllMonitors();

// The night light was changed by hand (NightLight's SetEnabled, HoldKelvin,
// PauseUntilTomorrow, TakeSettings): a running loop takes the new
// temperature at once, without a fade. A stopped loop keeps nothing.
void NightLightChangedByHand();

// After publishProfileInForce changed (the settings window): a running loop
// is stopped and started again around the change, with the edit's lines.
// Switched off, every profile published is withdrawn at once; switched on,
// the loop publishes as it starts again (or at its next start).
void PublishSettingChanged();

// The loop's part of the exit path: stops a running loop (logging
// "Stopping loop..."), then, when a tree was loaded or detected in this run
// and loadLinearCurveOnExit is set, loads linear ramps everywhere, and
// withdraws the profiles it published. A desktop that loads profiles itself
// always gets its own profiles back.
void StopLoopForExit();

// The edit protocol, for every command that changes associationTree,
// liveDisplays or LUTBitDepth while the loop may run:
//
//     LoopEdit edit("Stopping loop...\n", LoopEdit::Timestamped);
//     ... change the tree ...
//     if (edit.LoopWasRunning()) { update the affected liveDisplays entries }
//     edit.SwitchNow(entry);   // only acts when the loop was stopped here
//     // end of scope: "Restarting loop...\n" and the loop runs again
//
// A loop that was not running is neither stopped, switched nor restarted,
// and nothing is logged for it. loopOn and suppressChangeMessage are not
// touched. Do not hold treeLock or a LogEvent when constructing it.
class LoopEdit
{
public:
    enum StopLineStamp
    {
        Plain, // the stop line alone
        Timestamped, // a log timestamp before the stop line
    };

    // Stops a running loop, writing stopLine first ("Stopping loop...\n" or
    // "Stopping loop...\n\n", as the command's log calls for).
    explicit LoopEdit(const char* stopLine, StopLineStamp stamp = Plain);
    // Restarts the loop when this edit stopped it.
    ~LoopEdit();
    LoopEdit(const LoopEdit&) = delete;
    LoopEdit& operator=(const LoopEdit&) = delete;

    // True when the loop ran and this edit stopped it: the caller may (and
    // must, where its command says so) update liveDisplays entries.
    bool LoopWasRunning() const { return wasRunning_; }

    // Makes entry liveDisplays' current entry and loads its association at
    // once, when this edit stopped the loop; otherwise does nothing.
    void SwitchNow(LiveDisplayEntry* entry);

private:
    bool wasRunning_ = false;
};
