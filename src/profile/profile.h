#pragma once

#include <QByteArray>
#include <QString>

class QIODevice;
struct GammaRamp;

// The calibration reader of profile files: file in, ramp out. Knows nothing
// of the tree (LoadProfile in tree/loadprofile.h stores what it reads).

// A profile's calibration: the CGATS block when the file holds a readable one
// (ReadCalibration, in text mode), otherwise the ICC 'vcgt' tag (ReadVcgt).
// file must be open for reading and seekable; its text mode is changed. False,
// with ramp untouched and reason set to a short English text for the log,
// when neither gives a ramp.
bool ReadProfileRamp(QIODevice& file, GammaRamp& ramp, QString& reason);

// Finds the first "NUMBER_OF_SETS 256" CGATS block in an open file and reads
// its 256 rows of index, red, green, blue into ramp (each value 0 … 1 scaled
// to 0 … 65535). False, with ramp untouched, when the block is missing or any
// row is malformed.
bool ReadCalibration(QIODevice& file, GammaRamp& ramp);
// Reads the 'vcgt' tag of a binary ICC profile through Little CMS: the table
// form (1 or 3 channels, any entry count, 1- or 2-byte entries) or the formula
// form (gamma, min, max per channel). Each curve is evaluated at the ramp's 256
// points i / 255 and rounded to 16 bits; a single channel fills all three.
// False, with ramp untouched and reason set, when the file is not a profile
// Little CMS reads, has no vcgt tag, or the tag is refused. Reads file from
// position 0 without text-mode translation.
bool ReadVcgt(QIODevice& file, GammaRamp& ramp, QString& reason);
// One red, green or blue field: an unsigned decimal with an optional fraction
// and exponent ("0.50000", "1", "5.07705e-06"), read the same in every locale,
// optionally followed by blanks. False for anything else or a value outside
// 0 … 1.
bool ParseProfileValue(const QByteArray& field, double& value);
