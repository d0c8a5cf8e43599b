#pragma once

#include <QByteArray>
#include <QString>

class QIODevice;
class Tree;
struct GammaRamp;

// Stores the association name into tree's currentMode; for a profile file
// name, reads the file's 256-step calibration into the Mode first (logged).
// On failure the Mode is left exactly as it was.
bool LoadProfile(Tree& tree, const QString& name);
// Finds the "NUMBER_OF_SETS 256" CGATS block in an open file and reads its
// 256 rows of red, green, blue into ramp.
bool ReadCalibration(QIODevice& file, GammaRamp& ramp);
