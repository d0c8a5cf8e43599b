#pragma once

// The loop's passes on a desktop that loads calibration from a profile
// itself (DisplayInterface::LoadsProfilesItself: GNOME through colord, KWin).
// There each monitor's association is handed to the desktop as a profile
// file, and the desktop puts its calibration into the gamma table, its own
// night light on top; the program never writes a table there.
//
// Which file stands for an association:
// - an ICC profile whose vcgt tag reads: the file itself, so that
//   colour-managed programs see the real profile;
// - a calibration file that is no ICC profile (CGATS text, .cal), or an ICC
//   profile whose calibration came from a CGATS block: a profile made from
//   its ramp;
// - a tint or LINEAR: a profile made from that ramp;
// - "NULL", no association, an unread file: none, the desktop's own choice
//   (loadLinearCurveByDefault does not ask for a linear profile here).
// Made profiles are written once into <data folder>/Profiles and written
// again only when the file there is missing or differs.
//
// Thread use: the same as liveDisplays': the loop thread while it runs, the
// main thread only while it is stopped.

#include <QString>

#include <optional>

struct LiveDisplayEntry;

// The program's data folder (beside Tree.txt), set at start-up; made
// profiles go into its Profiles folder, which is made when first needed.
void SetDesktopProfileFolder(const QString& dataFolder);
// Where made profiles go: <data folder>/Profiles ("" before the folder is set).
QString DesktopProfileFolder();

// The apply pass's load for one entry, after its "Current monitor:" lines.
// Each returns whether the desktop took the profile, or nothing when no
// profile was handed over (the desktop's own choice; the lock check: none
// needed).
std::optional<bool> HandOverEntry(LiveDisplayEntry& entry);
// SwitchNow's load for the entry, after "Yeah man".
std::optional<bool> HandOverNow(LiveDisplayEntry& entry);
// The lock check for one entry: hands its profile over again when the
// desktop no longer has it (another program or the desktop's settings
// changed it), once per change.
std::optional<bool> PreserveHandedOver(LiveDisplayEntry& entry);
// The exit, and File > Stop with loadLinearCurveOnExit: every monitor gets
// back the profile the desktop had before, and the profiles handed to it
// are taken away again. Nothing (not a line) when none was handed over since
// the last time and the desktop holds none from an earlier run.
void GiveDesktopProfilesBack();

// Forgets which made profiles were checked on disk, and that any profile
// was handed over (tests).
void ForgetDesktopProfileFiles();
