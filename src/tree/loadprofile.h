#pragma once

#include <QString>

class Tree;

// Stores the association name into tree's currentMode; for a profile file
// name, reads the file's calibration (its CGATS block, else its vcgt tag)
// into the Mode first (logged).
// On failure the Mode is left exactly as it was.
// A profile file that is not a regular file (a FIFO, a device such as
// /dev/zero) or is larger than maxProfileFileSize is not read.
bool LoadProfile(Tree& tree, const QString& name);
// Profiles are kilobytes; the bound only keeps a wrong file from being
// scanned without end.
inline constexpr qint64 maxProfileFileSize = 64 * 1024 * 1024;
