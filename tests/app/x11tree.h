#pragma once

#include "display/x11display.h"

#include <QByteArray>

// Tree.txt text for the monitors of the dummy X server, as the program will
// identify them.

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
