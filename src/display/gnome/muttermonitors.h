#pragma once

#include "display/display.h"

#include <memory>
#include <string>
#include <vector>

// The monitors of a GNOME Wayland session, as mutter lists them on the
// session bus (org.gnome.Mutter.DisplayConfig, GetCurrentState); its
// MonitorsChanged signal is what the watch hears. Only enumeration: the gamma
// calls fail (the tables are mutter's), and the GNOME backend hands profiles
// over through colord.
//
// Adapter = one of mutter's monitors, by connector ("DP-1", "HDMI-1",
// "Meta-0" for a virtual one), in mutter's order; its monitor is active
// while it belongs to a logical monitor (is switched on). A monitor keeps
// the identity it has under X11, so that one Tree.txt serves both session
// types: the EDID the kernel shows for the connector
// (/sys/class/drm/card*-CONNECTOR/edid) read as X11 reads it; where there is
// none, what mutter says (vendor, product, serial). Modes are mutter's, 32
// bits per pixel as on X11, refresh rounded to whole Hz.
class MutterMonitors final : public DisplayInterface
{
public:
    // sysfsDrm: where the kernel lists its connectors (tests give a folder
    // of their own).
    explicit MutterMonitors(std::string sysfsDrm = "/sys/class/drm");
    ~MutterMonitors() override;
    MutterMonitors(const MutterMonitors&) = delete;
    MutterMonitors& operator=(const MutterMonitors&) = delete;

    bool EnumDevices(const char* deviceName, std::uint32_t index, DisplayDeviceA& out) override;
    bool EnumSettings(const char* deviceName, std::uint32_t modeIndex, DevModeA& out) override;
    DeviceContextHandle CreateContext(const char* deviceName) override;
    void ReleaseContext(DeviceContextHandle dc) override;
    bool GetGammaRamp(DeviceContextHandle, DeviceRampBlock&) override { return false; }
    bool SetGammaRamp(DeviceContextHandle, const DeviceRampBlock&) override { return false; }
    bool CanReadGamma() const override { return false; }
    // A session-bus connection of the thread's own that hears MonitorsChanged.
    std::unique_ptr<DisplayWatch> Watch() override;
    // True while a watching thread heard of no change: nothing to fetch.
    bool FetchGammaIfUnchanged() override;

    // mutter's vendor, product and serial of the connector's monitor, as of
    // the calling thread's last enumeration (all empty when unknown).
    std::vector<std::string> MonitorIdentity(const std::string& connector);

    struct Impl;

private:
    std::unique_ptr<Impl> d;
};

// The kernel's name of a connector mutter names (mutter says "HDMI-1" where
// the kernel says "HDMI-A-1", "None-1" for "Unknown-1"); other names are
// the same.
std::string KernelConnectorName(const std::string& mutterName);
// The EDID the kernel shows for the connector under sysfsDrm
// (card*-NAME/edid, a connected one first); empty when there is none.
std::string ReadConnectorEdid(const std::string& sysfsDrm, const std::string& connector);
// A monitor's record from its EDID, or without one from mutter's vendor,
// product and serial.
DisplayDeviceA MonitorRecordOf(const std::string& connector, const std::string& edid, const std::string& vendor,
                               const std::string& product, const std::string& serial);
