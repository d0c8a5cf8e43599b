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
// Finds the first "NUMBER_OF_SETS 256" CGATS block in an open file and reads
// its 256 rows of index, red, green, blue into ramp (each value 0 … 1 scaled
// to 0 … 65535). False, with ramp untouched, when the block is missing or any
// row is malformed.
bool ReadCalibration(QIODevice& file, GammaRamp& ramp);
// One red, green or blue field: an unsigned decimal with an optional fraction
// and exponent ("0.50000", "1", "5.07705e-06"), read the same in every locale,
// optionally followed by blanks. False for anything else or a value outside
// 0 … 1.
bool ParseProfileValue(const QByteArray& field, double& value);
