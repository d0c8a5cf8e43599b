#pragma once

// Display profiles with a 'vcgt' tag, written by Little CMS, for the tests of
// the profile reader and of the loop. Raw tags are made by hand so that the
// tests can reach forms and faults Little CMS's own writer never produces.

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
