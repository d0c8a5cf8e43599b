/*
 * Wraps the Win32 calls for display devices, display settings, device contexts and gamma ramps
 * behind Win32Display, copying each system structure into the program's own record of the same
 * layout. The static_asserts check that sizes, the offsets read and the shared constants match, so
 * each memcpy moves the bytes as the system filled them. A context made by CreateContext is freed
 * through ReleaseContext, and both gamma calls take such a context.
 */
#include "win32display.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstddef>
#include <cstring>
#include <type_traits>

// Our records are stored whole in Tree.txt-backed nodes; they must stay byte
// for byte what the system fills.
static_assert(sizeof(DISPLAY_DEVICEA) == sizeof(DisplayDeviceA), "DISPLAY_DEVICEA layout");
static_assert(offsetof(DISPLAY_DEVICEA, StateFlags) == offsetof(DisplayDeviceA, StateFlags), "StateFlags offset");
static_assert(offsetof(DISPLAY_DEVICEA, DeviceKey) == offsetof(DisplayDeviceA, DeviceKey), "DeviceKey offset");
static_assert(sizeof(DEVMODEA) == sizeof(DevModeA), "DEVMODEA layout");
static_assert(offsetof(DEVMODEA, dmBitsPerPel) == offsetof(DevModeA, dmBitsPerPel), "dmBitsPerPel offset");
static_assert(offsetof(DEVMODEA, dmDisplayFrequency) == offsetof(DevModeA, dmDisplayFrequency),
              "dmDisplayFrequency offset");
static_assert(std::is_trivially_copyable_v<DisplayDeviceA> && std::is_trivially_copyable_v<DevModeA>,
              "records are copied as bytes");
static_assert(ENUM_CURRENT_SETTINGS == enumCurrentSettings, "current settings index");
static_assert(DISPLAY_DEVICE_ACTIVE == displayDeviceActive, "active flag");

bool Win32Display::EnumDevices(const char* deviceName, std::uint32_t index, DisplayDeviceA& out)
{
    DISPLAY_DEVICEA device {};
    // The API reads cb to learn the structure's size, so it is set before the call.
    device.cb = sizeof device;
    const bool found = EnumDisplayDevicesA(deviceName, index, &device, 0) != FALSE;
    // On failure out is left as it was.
    if (found)
        std::memcpy(static_cast<void*>(&out), &device, sizeof out);
    return found;
}

bool Win32Display::EnumSettings(const char* deviceName, std::uint32_t modeIndex, DevModeA& out)
{
    DEVMODEA mode {};
    mode.dmSize = sizeof mode;
    const bool found = EnumDisplaySettingsA(deviceName, modeIndex, &mode) != FALSE;
    // The current settings are used whatever the call says, as the callers expect.
    std::memcpy(static_cast<void*>(&out), &mode, sizeof out);
    return found;
}

DeviceContextHandle Win32Display::CreateContext(const char* deviceName)
{
    return CreateDCA(nullptr, deviceName, nullptr, nullptr);
}

void Win32Display::ReleaseContext(DeviceContextHandle dc)
{
    // A null context is ignored.
    if (dc)
        DeleteDC(static_cast<HDC>(dc));
}

bool Win32Display::GetGammaRamp(DeviceContextHandle dc, DeviceRampBlock& block)
{
    // A null context fails without calling the system.
    return dc && GetDeviceGammaRamp(static_cast<HDC>(dc), block.data()) != FALSE;
}

bool Win32Display::SetGammaRamp(DeviceContextHandle dc, const DeviceRampBlock& block)
{
    // SetDeviceGammaRamp takes a non-const pointer but only reads the block.
    DeviceRampBlock copy = block;
    return dc && SetDeviceGammaRamp(static_cast<HDC>(dc), copy.data()) != FALSE;
}
