#pragma once

// What the program keeps on each attached monitor, for the window's status
// line and marks, the tray icon's tip and `rampkeeper --status`. The loop
// records in each liveDisplays entry what its last load did
// (LiveDisplayEntry::outcome) and publishes a copy of the list here, which
// any thread may read; liveDisplays itself belongs to the loop while it runs.

#include "live/livedisplays.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

// One attached monitor as the status shows it.
struct MonitorStatus
{
    DisplayDeviceA device; // DeviceName: the connector ("DP-1"); DeviceString: the monitor's name
    DevModeA mode; // the mode it runs in
    QString association; // the association in force; "" for none
    // A profile file whose calibration was not read (missing, unreadable):
    // what was loaded, if anything, is what no association would get.
    bool unreadProfile = false;
    LoadOutcome outcome = LoadOutcome::NotYet;
    QString mirrorOf; // with outcome Mirror: the connector whose table it shares
    // The night light's temperature in the table as loaded, in kelvin; 6500
    // when none (night light off, the monitor kept out or left alone).
    int temperature = 6500;

    QString Connector() const;
    QString MonitorName() const;
};

struct KeptStatus
{
    bool kept = false; // the loop is on (File > Start)
    bool readBack = true; // the display reads tables back (not a Wayland compositor)
    bool desktopLoads = false; // the desktop loads calibration from profiles itself
    std::vector<MonitorStatus> monitors; // in the display's order
};

// Copies liveDisplays as the status in force and tells the listener. On
// liveDisplays' thread: the loop thread while it runs, the main thread while
// it is stopped.
void PublishKeptStatus();

// Forgets the copy: the loop was switched on again, and what it published
// before no longer holds until its first pass has run (tests, too).
void ForgetKeptStatus();

// Sets entry.outcome from a load's result (ApplyRamp's, or the desktop's
// answer; nothing when nothing was loaded: "NULL", no association to load,
// a mirror) and publishes. Same thread rule.
void RecordLoad(LiveDisplayEntry& entry, std::optional<bool> loaded);

// Main thread. While the loop is on, what it published last; before its
// first pass, and while it is off, the monitors attached now with the
// association each would have, nothing loaded.
KeptStatus CurrentKeptStatus();

// Called after each publication, on the publishing thread (the loop's, too):
// it may only hand the news on. Null: nobody listens.
void SetKeptStatusListener(std::function<void()> listener);
// A further listener for the rest of the process (the session bus service),
// under the same rule; never removed, so it must outlive nothing it uses.
void AddKeptStatusListener(std::function<void()> listener);
// Tells every listener without publishing: what CurrentKeptStatus answers
// changed on the main thread (the loop was switched on or off).
void TellKeptStatusListeners();

// The status in words, for one monitor: "loaded, verified", "not kept
// (stopped)", "failed to load" ….
QString StateText(const KeptStatus& status, const MonitorStatus& monitor);
// Whether the monitor's association (its ramp, or its profile) is in place
// as far as the program knows: loaded, and the loop keeps it.
bool IsLoaded(const KeptStatus& status, const MonitorStatus& monitor);
// Whether the table read back equal: empty where nothing can be read back,
// or nothing was loaded.
std::optional<bool> IsVerified(const KeptStatus& status, const MonitorStatus& monitor);
// The mode as the status shows it: "2560x1440 @ 60 Hz".
QString ModeText(const MonitorStatus& monitor);

// A JSON array, one object per attached monitor: "connector", "monitor",
// "association" (null for none), "loaded" (boolean), "verified" (boolean, or
// null where nothing can be read back), "kept", "state" (StateText), "mode"
// and, for a mirror, "mirrors".
QByteArray KeptStatusJson(const KeptStatus& status);
