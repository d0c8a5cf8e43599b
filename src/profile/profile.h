#pragma once

#include <QByteArray>
#include <QLocale>
#include <QString>

class QIODevice;
struct GammaRamp;

// The calibration reader of profile files: file in, ramp out. Knows nothing
// of the tree (LoadProfile in tree/loadprofile.h stores what it reads).

// What a profile file gives the video card.
enum class RampSource
{
    Refused, // nothing usable; the reason says why
    Calibration, // its calibration curves: the CGATS block, else the vcgt tag
    NoCalibration, // an RGB display's ICC profile without curves: the linear ramp
};

// A profile's ramp: the CGATS block when the file holds a readable one
// (ReadCalibration, in text mode), otherwise the ICC 'vcgt' tag read through
// Little CMS (the table form of 1 or 3 channels, any entry count, 1- or
// 2-byte entries, or the formula form; each curve evaluated at i / 255 and
// rounded to 16 bits). An ICC profile with neither describes the display as
// it is: when it is the profile of an RGB display (or another RGB device or
// space colours can be converted into), its ramp is the linear ramp. file
// must be open for reading and seekable; its text mode is changed. Refused,
// with ramp untouched and reason set to a short English text for the log,
// when none of these gives a ramp.
RampSource ReadProfileRamp(QIODevice& file, GammaRamp& ramp, QString& reason);

// The description of the ICC profile at path ('desc', as Little CMS reads
// it: the text for locale's language where the profile has one, else its
// first), on one line. Empty when the file is not a regular file holding a
// profile Little CMS reads, or has no description.
QString ReadProfileDescription(const QString& path, const QLocale& locale = QLocale());

// Finds the first "NUMBER_OF_SETS 256" CGATS block in an open file and reads
// its 256 rows of index, red, green, blue into ramp (each value 0 … 1 scaled
// to 0 … 65535). False, with ramp untouched, when the block is missing or any
// row is malformed.
bool ReadCalibration(QIODevice& file, GammaRamp& ramp);
// Reads the 'vcgt' tag of a binary ICC profile alone, as ReadProfileRamp
// does. False, with ramp untouched and reason set, when the file is not a
// profile Little CMS reads, has no vcgt tag, or the tag is refused. Reads file
// from position 0 without text-mode translation.
bool ReadVcgt(QIODevice& file, GammaRamp& ramp, QString& reason);
// One red, green or blue field: an unsigned decimal with an optional fraction
// and exponent ("0.50000", "1", "5.07705e-06"), read the same in every locale,
// optionally followed by blanks. False for anything else or a value outside
// 0 … 1.
bool ParseProfileValue(const QByteArray& field, double& value);
