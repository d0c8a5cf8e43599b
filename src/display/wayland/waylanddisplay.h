#pragma once

#include "display/display.h"

#include <cstdint>
#include <memory>
#include <string>

// The display operations on a Wayland compositor: outputs through wl_output
// (names through xdg-output where wl_output is older than version 4), serial
// numbers through wlr-output-management where offered, gamma through
// wlr-gamma-control-unstable-v1.
//
// Adapter = wl_output, in the order the compositor announced them;
// DeviceName is the output's name ("DP-1"). Every announced output is
// enabled, so each adapter has one active monitor (index 0). Its identity
// comes from what the compositor says of it (no EDID reaches a client):
// DeviceID from the make, DeviceString the model, DeviceKey the serial
// number, else the output name, as for a monitor without a real serial on
// X11. It survives restarts and mode changes; with a real serial it follows
// the monitor to another connector. Modes are the ones the compositor
// announced (often only the current one), refresh from mHz rounded to whole
// Hz.
//
// Gamma: the first load on an output takes its gamma control and keeps it
// until the output goes away or this display is destroyed, when the
// compositor restores the output's original table. While held, no other
// program can change the table, and nothing can be read back: GetGammaRamp
// always fails and says once in the log that the compositor holds the tables.
// A 256-entry ramp is resampled to the control's gamma size. A control the
// compositor refuses ("failed": no gamma on that output, or another program
// holds it) or a table it does not take is a failed load with a log line
// naming the output.
//
// One connection per WaylandDisplay, guarded by a mutex: any thread may call.
// A walk (adapter 0, mode 0) first waits for the compositor's news (one round
// trip) unless the calling thread watches (Watch) and heard of no change.
class WaylandDisplay final : public DisplayInterface
{
public:
    WaylandDisplay(); // the compositor $WAYLAND_DISPLAY names
    explicit WaylandDisplay(const std::string& socketName); // "wayland-1" etc.
    ~WaylandDisplay() override;
    WaylandDisplay(const WaylandDisplay&) = delete;
    WaylandDisplay& operator=(const WaylandDisplay&) = delete;

    bool EnumDevices(const char* deviceName, std::uint32_t index, DisplayDeviceA& out) override;
    bool EnumSettings(const char* deviceName, std::uint32_t modeIndex, DevModeA& out) override;
    DeviceContextHandle CreateContext(const char* deviceName) override;
    void ReleaseContext(DeviceContextHandle dc) override;
    bool GetGammaRamp(DeviceContextHandle dc, DeviceRampBlock& block) override;
    bool SetGammaRamp(DeviceContextHandle dc, const DeviceRampBlock& block) override;
    bool CanReadGamma() const override { return false; }
    // A connection of the thread's own that hears outputs come, go and
    // change (waylandwatch.cpp).
    std::unique_ptr<DisplayWatch> Watch() override;
    bool FetchGammaIfUnchanged() override;

    // Round trips to the compositor since this display was made. For tests.
    std::uint64_t RoundTrips() const;

    struct Impl; // waylandinternal.h, for the backend's own files

private:
    std::unique_ptr<Impl> d;
};
