#pragma once

#include <QByteArray>

class QIODevice;
struct GammaRamp;

// The calibration reader of profile files: file in, ramp out. Knows nothing
// of the tree (LoadProfile in tree/loadprofile.h stores what it reads).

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
