#pragma once

#include "display/display.h"

// The display operations on Windows: user32's display enumeration and gdi32's
// device gamma ramp, through the ANSI calls. Records are copied between the
// system's structures and ours, which share their layout.
class Win32Display final : public DisplayInterface
{
public:
    bool EnumDevices(const char* deviceName, std::uint32_t index, DisplayDeviceA& out) override;
    bool EnumSettings(const char* deviceName, std::uint32_t modeIndex, DevModeA& out) override;
    DeviceContextHandle CreateContext(const char* deviceName) override;
    void ReleaseContext(DeviceContextHandle dc) override;
    bool GetGammaRamp(DeviceContextHandle dc, DeviceRampBlock& block) override;
    bool SetGammaRamp(DeviceContextHandle dc, const DeviceRampBlock& block) override;
};
