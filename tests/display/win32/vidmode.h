#pragma once

#include "ramps/gammaramp.h"

#include <QByteArray>
#include <QString>

// The screen-wide side of the X server that Wine's gamma calls use
// (XF86VidMode, screen 0), read as another X client would. Kept apart from
// the test because Xlib's headers define names (Bool, Status, None) that Qt's
// collide with.

// The screen's gamma ramp; false, with *error set, when it cannot be read or
// has not 256 entries.
bool ReadVidModeRamp(const QByteArray& display, GammaRamp& ramp, QString* error);

// The screen's current mode: its size and its refresh rate rounded to Hz.
struct VidModeLine
{
    int width = 0;
    int height = 0;
    int hz = 0;
};
bool ReadVidModeLine(const QByteArray& display, VidModeLine& line, QString* error);
