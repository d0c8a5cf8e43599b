#pragma once

#include "display/x11/x11display.h"
#include "ramps/gammaramp.h"

#include <QByteArray>

// Tree.txt text for the monitors of the dummy X server, as the program will
// identify them, and the ramps the server holds.

// The Tree.txt monitor block of the output's monitor as the program will see it.
inline QByteArray GlobalMonitorBlock(X11Display& x, const char* output, const QByteArray& association)
{
    for (std::uint32_t i = 0;; ++i) {
        DisplayDeviceA adapter, monitor;
        if (!x.EnumDevices(nullptr, i, adapter))
            return {};
        if (qstrcmp(adapter.DeviceName, output) != 0 || !x.EnumDevices(adapter.DeviceName, 0, monitor))
            continue;
        return "\n<Monitor>\n" + QByteArray(monitor.DeviceID) + "\n" + QByteArray(monitor.DeviceKey) + "\n"
            + QByteArray(monitor.DeviceString) + "\n" + QByteArray(adapter.DeviceString) + "\n<global>\n" + association
            + "\n</Monitor>";
    }
}

// Read through a connection of its own: a display object answers a read that
// follows its own enumeration closely from what it fetched with it.
inline GammaRamp ServerRamp(const QByteArray& display, const char* output)
{
    X11Display x(display);
    GammaRamp ramp;
    DeviceRampBlock block {};
    DeviceContextHandle dc = x.CreateContext(output);
    if (dc && x.GetGammaRamp(dc, block))
        RampFromDeviceLayout(ramp, block);
    x.ReleaseContext(dc);
    return ramp;
}
