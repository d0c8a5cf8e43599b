#pragma once

// Telling colour-managed programs which profile is in force on each monitor
// (on X: the _ICC_PROFILE properties, DisplayInterface::ProfilePlaces). The
// loop loads a profile's calibration into the card; these put the profile
// itself where browsers and image editors look for it, and take it away
// again when the association in force changes or the program ends.
//
// What this program published is remembered per place: only that is ever
// replaced or removed. A place another program changed since is left alone,
// and the log says so once.
//
// Thread use: the same as liveDisplays'. The loop thread while it runs, the
// main thread only while it is stopped.

// Brings the published profiles in line with liveDisplays: each monitor
// whose association in force is an ICC profile file that was read (its
// calibration, or the linear ramp of a display profile without calibration
// curves; and that holds its own ramp, not a mirror) has the file's bytes,
// unchanged, in its places; a place published here for a monitor that no
// longer has a profile in force there is withdrawn. Does nothing while
// publishProfileInForce is clear. Files larger than
// maxPublishedProfileSize are not published (logged). Logs what it changed.
void PublishProfilesInForce();

// Withdraws every place this program published and still holds, and forgets
// the rest (the exit, the setting switched off, linear ramps everywhere).
void WithdrawPublishedProfiles();

// At start, before the loop runs: removes the profiles a run that ended
// without withdrawing them (a crash, a kill) left published, where they
// still hold what that run wrote; logs each place it found.
void WithdrawProfilesOfEndedRuns();

// Forgets what was published without touching the display (tests).
void ForgetPublishedProfiles();

// Profiles with large tables run to megabytes; past this, a file is not
// taken for a profile a program should load.
inline constexpr long long maxPublishedProfileSize = 16 * 1024 * 1024;
