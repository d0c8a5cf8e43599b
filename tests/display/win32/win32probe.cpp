// The Windows half of test_win32display: a console program built with
// mingw-w64 from the real display sources (display.cpp, win32display.cpp,
// gammaramp.cpp; no Qt) and run under Wine. It answers one request per line
// on standard input through ActiveDisplay(), and beside each record the
// backend copied it puts the one the system call fills, so the test on the
// Linux side can compare them byte for byte:
//   device NAME|- INDEX     -> backendFound systemFound RECORDHEX SYSTEMHEX
//   mode NAME INDEX|current -> backendFound systemFound RECORDHEX SYSTEMHEX
//   context NAME|-          -> created typeHeld typeAfterMove sourceEmptied typeAfterScope
//   apply NAME RAMPHEX      -> verdict readOk READBACKHEX   (ApplyRamp, then a read)
//   read NAME               -> readOk RAMPHEX
//   quit
// Each reply is one line. Records travel as the hex of their bytes, ramps as
// 768 four-digit hex values, red then green then blue.

#include "display/display.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <sstream>
#include <string>

namespace {

std::string Hex(const void* data, std::size_t size)
{
    static const char digits[] = "0123456789abcdef";
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

std::string RampHex(const GammaRamp& ramp)
{
    char value[5];
    std::string text;
    for (int c = 0; c < 3; ++c) {
        for (std::uint16_t v : ramp[c]) {
            std::snprintf(value, sizeof value, "%04x", v);
            text += value;
        }
    }
    return text;
}

bool ParseRamp(const std::string& text, GammaRamp& ramp)
{
    if (text.size() != 768 * 4)
        return false;
    for (int i = 0; i < 768; ++i) {
        char* end = nullptr;
        const std::string value = text.substr(std::size_t(i) * 4, 4);
        const unsigned long v = std::strtoul(value.c_str(), &end, 16);
        if (end != value.c_str() + 4)
            return false;
        ramp[i / 256][i % 256] = static_cast<std::uint16_t>(v);
    }
    return true;
}

const char* NameArgument(const std::string& name)
{
    return name == "-" ? nullptr : name.c_str();
}

std::string Device(const std::string& name, std::uint32_t index)
{
    DisplayDeviceA record;
    const bool found = ActiveDisplay().EnumDevices(NameArgument(name), index, record);
    DISPLAY_DEVICEA system {};
    system.cb = sizeof system;
    const bool systemFound = EnumDisplayDevicesA(NameArgument(name), index, &system, 0) != FALSE;
    return std::to_string(found) + ' ' + std::to_string(systemFound) + ' ' + Hex(&record, sizeof record) + ' '
        + Hex(&system, sizeof system);
}

std::string Mode(const std::string& name, const std::string& which)
{
    const std::uint32_t index = which == "current" ? enumCurrentSettings : std::uint32_t(std::stoul(which));
    DevModeA record;
    const bool found = ActiveDisplay().EnumSettings(NameArgument(name), index, record);
    DEVMODEA system {};
    system.dmSize = sizeof system;
    const bool systemFound = EnumDisplaySettingsA(NameArgument(name), index, &system) != FALSE;
    return std::to_string(found) + ' ' + std::to_string(systemFound) + ' ' + Hex(&record, sizeof record) + ' '
        + Hex(&system, sizeof system);
}

// GetObjectType names a live device context OBJ_DC and a deleted one 0: what
// shows that the handles released what they held, and only once.
std::string Context(const std::string& name)
{
    DeviceContextHandle handle = nullptr;
    DWORD held = 0;
    DWORD afterMove = 0;
    bool sourceEmptied = false;
    {
        ScopedDeviceContext dc = CreateDeviceContext(NameArgument(name));
        handle = dc.get();
        if (!handle)
            return "0 0 0 0 0";
        held = GetObjectType(static_cast<HGDIOBJ>(handle));
        ScopedDeviceContext moved(std::move(dc));
        sourceEmptied = dc.get() == nullptr && moved.get() == handle;
        afterMove = GetObjectType(static_cast<HGDIOBJ>(handle));
    }
    const DWORD afterScope = GetObjectType(static_cast<HGDIOBJ>(handle));
    return "1 " + std::to_string(held) + ' ' + std::to_string(afterMove) + ' ' + std::to_string(sourceEmptied) + ' '
        + std::to_string(afterScope);
}

std::string Apply(const std::string& name, const std::string& rampText)
{
    GammaRamp target;
    if (!ParseRamp(rampText, target))
        return "bad ramp";
    ScopedDeviceContext dc = CreateDeviceContext(NameArgument(name));
    const bool verdict = ApplyRamp(dc.get(), target);
    GammaRamp back;
    const bool readOk = ReadDeviceRamp(dc.get(), back);
    return std::to_string(verdict) + ' ' + std::to_string(readOk) + ' ' + RampHex(back);
}

std::string Read(const std::string& name)
{
    ScopedDeviceContext dc = CreateDeviceContext(NameArgument(name));
    GammaRamp back;
    const bool readOk = ReadDeviceRamp(dc.get(), back);
    return std::to_string(readOk) + ' ' + RampHex(back);
}

} // namespace

int main()
{
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::istringstream words(line);
        std::string command, first, second;
        words >> command >> first >> second;
        if (command == "quit")
            break;
        std::string reply = "bad request: " + line;
        try {
            if (command == "device")
                reply = Device(first, std::uint32_t(std::stoul(second)));
            else if (command == "mode")
                reply = Mode(first, second);
            else if (command == "context")
                reply = Context(first);
            else if (command == "apply")
                reply = Apply(first, second);
            else if (command == "read")
                reply = Read(first);
        } catch (const std::exception&) {
            // stoul on a malformed index: the reply says so
        }
        std::fputs(reply.c_str(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    return 0;
}
