#pragma once

// The display records of an output as a Wayland compositor describes it,
// for the backends that read a compositor's outputs (WaylandDisplay,
// KWinDisplay): the text of the fields, the identity from what the
// compositor names, and the modes.

#include "display/backendbase.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace wl {

struct ModeInfo
{
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t refresh = 0; // mHz
};

// The record fields are 8-bit text read back as Latin-1: printable ASCII
// only, no backslash (it separates the parts of a DeviceID), at most limit
// characters, no trailing blanks.
std::string FieldText(const std::string& text, std::size_t limit);
// The output's name as an adapter's DeviceName, with room for the
// "\Monitor0" the monitor's DeviceName appends.
std::string AdapterName(const std::string& outputName);

// The monitor on the adapter known by what the compositor names: the make
// in DeviceID's model part, the model as DeviceString, and a real serial
// number as DeviceKey; without one, the output's name, so that two units of
// a model are told apart by where they are plugged in. Compositors say
// "Unknown" where they know nothing. StateFlags are left to the caller.
void FillMonitorFromNames(DisplayDeviceA& monitor, const std::string& outputName, const std::string& make,
                          const std::string& model, const std::string& serial);

// The adapter's modes, each once and sorted, and its current one (current:
// an index into modes, -1 for none) with width and height swapped where the
// transform turns the picture on its side. Refresh in whole Hz; 32 bits per
// pixel, as compositors scan out.
void FillModes(backend::AdapterRecord& out, const std::vector<ModeInfo>& modes, int current, std::int32_t transform);

} // namespace wl
