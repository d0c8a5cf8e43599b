#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// The two display records the program keeps, laid out byte for byte like the
// Windows ANSI records of the same purpose so that a monitor or a mode is
// stored whole. Strings are 8-bit and zero-terminated: each holds at most one
// character less than its width. Every backend (X11, Win32, the test display)
// fills these.

inline constexpr std::uint32_t displayDeviceActive = 0x00000001; // StateFlags bit 0: monitor in use
inline constexpr std::uint32_t enumCurrentSettings = 0xFFFFFFFFu; // mode index: the current mode
inline constexpr std::uint32_t displayFlagInterlaced = 0x00000002; // dmDisplayFlags

// A display adapter or a monitor: 424 bytes.
struct DisplayDeviceA
{
    std::uint32_t cb = sizeof(DisplayDeviceA);
    char DeviceName[32] = {};    // adapter device name (the name the other display calls take)
    char DeviceString[128] = {}; // adapter or monitor description
    std::uint32_t StateFlags = 0;
    char DeviceID[128] = {};     // device identifier, "MONITOR\<model>\…" for monitors
    char DeviceKey[128] = {};    // registry key (X11: the monitor's serial)
};
static_assert(sizeof(DisplayDeviceA) == 424, "DisplayDeviceA must be 424 bytes");
static_assert(offsetof(DisplayDeviceA, StateFlags) == 164);
static_assert(offsetof(DisplayDeviceA, DeviceKey) == 296);

// A display mode: 156 bytes. Only dmBitsPerPel, dmPelsWidth, dmPelsHeight,
// dmDisplayFlags and dmDisplayFrequency identify a mode; the rest is carried
// along as the backend reported it.
struct DevModeA
{
    char dmDeviceName[32] = {};
    std::uint16_t dmSpecVersion = 0;
    std::uint16_t dmDriverVersion = 0;
    std::uint16_t dmSize = sizeof(DevModeA);
    std::uint16_t dmDriverExtra = 0;
    std::uint32_t dmFields = 0;
    std::uint8_t dmUnion[16] = {}; // printer fields or position / orientation / fixed output
    std::int16_t dmColor = 0;
    std::int16_t dmDuplex = 0;
    std::int16_t dmYResolution = 0;
    std::int16_t dmTTOption = 0;
    std::int16_t dmCollate = 0;
    char dmFormName[32] = {};
    std::uint16_t dmLogPixels = 0;
    std::uint32_t dmBitsPerPel = 0;
    std::uint32_t dmPelsWidth = 0;
    std::uint32_t dmPelsHeight = 0;
    std::uint32_t dmDisplayFlags = 0;
    std::uint32_t dmDisplayFrequency = 0; // Hz
    std::uint32_t dmICMMethod = 0;
    std::uint32_t dmICMIntent = 0;
    std::uint32_t dmMediaType = 0;
    std::uint32_t dmDitherType = 0;
    std::uint32_t dmReserved1 = 0;
    std::uint32_t dmReserved2 = 0;
    std::uint32_t dmPanningWidth = 0;
    std::uint32_t dmPanningHeight = 0;
};
static_assert(sizeof(DevModeA) == 156, "DevModeA must be 156 bytes");
static_assert(offsetof(DevModeA, dmFields) == 40);
static_assert(offsetof(DevModeA, dmLogPixels) == 102);
static_assert(offsetof(DevModeA, dmBitsPerPel) == 104);
static_assert(offsetof(DevModeA, dmDisplayFrequency) == 120);

// Copies a string into a fixed-width field, cut to width - 1 and terminated.
template <std::size_t N>
void CopyField(char (&field)[N], const char* text)
{
    std::size_t i = 0;
    for (; text && text[i] && i < N - 1; ++i)
        field[i] = text[i];
    for (; i < N; ++i)
        field[i] = '\0';
}

// Length of a fixed-width field's text: up to its terminator, never past the
// field (a record read from outside may lack the terminator).
template <std::size_t N>
std::size_t FieldLength(const char (&field)[N])
{
    const void* end = std::memchr(field, '\0', N);
    return end ? static_cast<std::size_t>(static_cast<const char*>(end) - field) : N;
}

#ifdef QT_CORE_LIB
#include <QByteArray>

// A fixed-width field's text, up to its terminator, as the tree file and the
// log write it (Qt code only: the records build without Qt).
template <std::size_t N>
QByteArray FieldBytes(const char (&field)[N])
{
    return QByteArray(field, static_cast<qsizetype>(FieldLength(field)));
}
#endif
