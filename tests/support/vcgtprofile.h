#pragma once

// ICC profiles written by Little CMS for the tests of the profile reader, the
// loop and the window: display profiles with a 'vcgt' tag (raw tags are made
// by hand so that the tests can reach forms and faults Little CMS's own
// writer never produces), and profiles of other kinds without one.

#include "ramps/gammaramp.h"

#include <QByteArray>

#include <array>
#include <vector>

struct VcgtFormula
{
    double gamma = 1.0;
    double min = 0.0;
    double max = 1.0;
};

// The raw tag in the table form: one entry list per channel (1 or 3 of them),
// entries of entrySize bytes, big-endian (the reader takes 1 or 2). entryCount overrides the
// count written in the tag (to describe more entries than there are).
QByteArray VcgtTableTag(const std::vector<std::vector<int>>& channels, int entrySize, int entryCount = -1);
// The raw tag in the formula form, red, green, blue.
QByteArray VcgtFormulaTag(const std::array<VcgtFormula, 3>& formulas);

// An sRGB display profile from Little CMS with rawVcgt as its vcgt tag (none
// when empty), followed by a text tag holding text (none when empty; a CGATS
// calibration block goes there).
QByteArray DisplayProfile(const QByteArray& rawVcgt, const QByteArray& text = {});
// A display profile whose vcgt tag Little CMS writes itself: the table form
// with 3 channels of 256 16-bit entries, from ramp.
QByteArray LcmsVcgtProfile(const GammaRamp& ramp);
// The same with Little CMS writing the formula form.
QByteArray LcmsVcgtProfile(const std::array<VcgtFormula, 3>& formulas);

// A small profile without calibration of the device class and colour space
// given as their header signatures ("prtr", "CMYK"), with Lab as its
// connection space: a 2-point colour table from the device's colours to Lab
// (AToB0), and back (BToA0) unless intoDevice is false.
QByteArray TableProfile(const char* deviceClass, const char* colorSpace, bool intoDevice = true);

// An sRGB display profile without calibration whose description holds each
// text under its language and region: { "de", "DE", "Bildschirm" }.
struct LocalText
{
    const char* language;
    const char* region;
    const char* text;
};
QByteArray DescribedProfile(const std::vector<LocalText>& texts);
