#pragma once

#include <QString>

class Tree;
struct GammaRamp;

// Stores the association name into tree's currentMode; for a profile file
// name, reads the file's ramp (ReadProfileRamp: its CGATS block, else its
// vcgt tag, else the linear ramp of an RGB display profile without
// calibration) into the Mode first (logged).
// On failure the Mode is left exactly as it was.
// A profile file that is not a regular file (a FIFO, a device such as
// /dev/zero) or is larger than maxProfileFileSize is not read.
bool LoadProfile(Tree& tree, const QString& name);
// Profiles are kilobytes; the bound only keeps a wrong file from being
// scanned without end.
inline constexpr qint64 maxProfileFileSize = 64 * 1024 * 1024;

// For an association read from Tree.txt: LoadProfile, except that a profile
// file that cannot be read now (a drive not plugged in, a renamed file) keeps
// its path in the Mode, without a ramp, so that the next save still holds it
// and the file works again once it is back. The association then counts as
// none (linear or nothing, as loadLinearCurveByDefault says); the log says so.
void LoadSavedAssociation(Tree& tree, const QString& name);

// The ramp of the profile file name read into ramp, logged as one event:
// "Successfully found/parsed color profile: …", "… has no calibration
// curves: the linear ramp is loaded." for a display profile without them, or
// the failure line with its reason ("The file is missing." for a file that is
// not there).
// afterFailure, when given, is a line written after a failure's reason. False
// on failure, with ramp untouched.
bool ReadProfileLogged(const QString& name, GammaRamp& ramp, const char* afterFailure = nullptr);
// The line the readers of saved associations write after a failure.
inline constexpr char keptAssociationLine[]
    = "The association keeps its path; it counts as none until the file can be read.";
