#pragma once

// Walking a display as detection does, for the tests that print what a
// backend reports: every adapter in order, each monitor on it, and the
// adapter's current mode.

#include "display/display.h"

#include <functional>

// mode: the adapter's current mode, all zero where hasCurrent is false.
using MonitorVisit = std::function<void(const DisplayDeviceA& adapter, const DisplayDeviceA& monitor,
                                        const DevModeA& mode, bool hasCurrent)>;

inline void ForEachMonitor(DisplayInterface& display, const MonitorVisit& visit)
{
    DisplayDeviceA adapter;
    for (std::uint32_t a = 0; display.EnumDevices(nullptr, a, adapter); ++a) {
        DisplayDeviceA monitor;
        for (std::uint32_t m = 0; display.EnumDevices(adapter.DeviceName, m, monitor); ++m) {
            DevModeA mode;
            const bool hasCurrent = display.EnumSettings(adapter.DeviceName, enumCurrentSettings, mode);
            visit(adapter, monitor, hasCurrent ? mode : DevModeA(), hasCurrent);
        }
    }
}
