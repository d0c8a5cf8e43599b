#pragma once

#include <QString>

class Tree;

// Stores the association name into tree's currentMode; for a profile file
// name, reads the file's calibration (its CGATS block, else its vcgt tag)
// into the Mode first (logged).
// On failure the Mode is left exactly as it was.
bool LoadProfile(Tree& tree, const QString& name);
