/*
 * Turns what a Wayland compositor says of an output into display records: field text, a monitor
 * identity and a mode list. Every piece of text passes through FieldText before it reaches a
 * record. Where the compositor gives nothing usable, the monitor fields fall back to generic text
 * or to the output name. The modes are converted, sorted and freed of duplicates, and the current
 * mode is built apart from them.
 */
#include "outputrecords.h"

#include <algorithm>
#include <tuple>

namespace {

constexpr const char* monitorClassGuid = "{4D36E96E-E325-11CE-BFC1-08002BE10318}";

bool Known(const std::string& text)
{
    // Empty text and both spellings of Unknown count as nothing said.
    return !text.empty() && text != "Unknown" && text != "unknown";
}

// The serial numbers makers write into every unit, as EDIDs carry them
// (edid.h) and as wlroots prints a numeric one: no serial at all.
bool RealSerial(const std::string& serial)
{
    // An exact match with any of these strings counts as no serial.
    static const char* const placeholders[] = { "0",          "1",          "0x00000000", "0x00000001",  "0x01010101",
                                                "0x01000100", "0x01000E00", "0xFFFFFFFF", "SerialNumber" };
    if (!Known(serial))
        return false;
    for (const char* placeholder : placeholders) {
        if (serial == placeholder)
            return false;
    }
    // A serial of one repeated character, such as "0000", also counts as none. serial[0] exists
    // here because Known has already rejected empty text.
    return serial.find_first_not_of(serial[0]) != std::string::npos;
}

DevModeA ModeRecord(const std::string& outputName, const wl::ModeInfo& mode, bool swapSides)
{
    DevModeA record;
    CopyField(record.dmDeviceName, outputName.c_str());
    record.dmFields = backend::filledModeFields;
    record.dmBitsPerPel = 32;
    // Negative values from the compositor are clamped to 0 before the unsigned cast.
    const std::uint32_t width = static_cast<std::uint32_t>(std::max(mode.width, 0));
    const std::uint32_t height = static_cast<std::uint32_t>(std::max(mode.height, 0));
    record.dmPelsWidth = swapSides ? height : width;
    record.dmPelsHeight = swapSides ? width : height;
    // Converts mHz to whole Hz, rounded to nearest: 59940 mHz gives (59940 + 500) / 1000 = 60.
    record.dmDisplayFrequency = static_cast<std::uint32_t>((std::max(mode.refresh, 0) + 500) / 1000);
    return record;
}

auto ModeKey(const DevModeA& m)
{
    // Sorting and duplicate removal compare only these fields, so two modes whose refresh rates
    // round to the same Hz collapse into one.
    return std::make_tuple(m.dmBitsPerPel, m.dmPelsWidth, m.dmPelsHeight, m.dmDisplayFrequency, m.dmDisplayFlags);
}

} // namespace

std::string wl::FieldText(const std::string& text, std::size_t limit)
{
    std::string out;
    for (char c : text) {
        // The limit counts kept characters, so dropped bytes do not use it up.
        if (out.size() >= limit)
            break;
        // Bytes outside printable ASCII are dropped, and that includes every byte of a multibyte
        // UTF-8 character.
        if (c >= 0x20 && c <= 0x7e)
            out += c == '\\' ? '/' : c;
    }
    // Blanks are trimmed after truncation, so the result may be shorter than limit.
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

std::string wl::AdapterName(const std::string& outputName)
{
    // Holding back 12 bytes of DeviceName leaves room for the 9 characters of \Monitor0 and the
    // terminator.
    return FieldText(outputName, sizeof(DisplayDeviceA::DeviceName) - 12);
}

void wl::FillMonitorFromNames(DisplayDeviceA& monitor, const std::string& outputName, const std::string& make,
                              const std::string& model, const std::string& serial)
{
    const std::string maker = Known(make) ? FieldText(make, 64) : std::string();
    const std::string name = Known(model) ? FieldText(model, 127) : std::string();
    CopyField(monitor.DeviceName, (outputName + "\\Monitor0").c_str());
    CopyField(monitor.DeviceString, name.empty() ? "Generic Non-PnP Monitor" : name.c_str());
    CopyField(
        monitor.DeviceID,
        ("MONITOR\\" + (maker.empty() ? std::string("Default_Monitor") : maker) + "\\" + monitorClassGuid + "\\0000")
            .c_str());
    // Without a real serial, DeviceKey is the output name, so the identity then follows the
    // connector rather than the unit.
    const std::string key = RealSerial(serial) ? FieldText(serial, 127) : std::string();
    CopyField(monitor.DeviceKey, key.empty() ? outputName.c_str() : key.c_str());
}

void wl::FillModes(backend::AdapterRecord& out, const std::vector<ModeInfo>& modes, int current, std::int32_t transform)
{
    for (const ModeInfo& mode : modes)
        out.modes.push_back(ModeRecord(out.name, mode, false));
    std::sort(out.modes.begin(), out.modes.end(),
              [](const DevModeA& a, const DevModeA& b) { return ModeKey(a) < ModeKey(b); });
    // std::unique drops only adjacent equal records, so it depends on the sort before it.
    out.modes.erase(std::unique(out.modes.begin(), out.modes.end(),
                                [](const DevModeA& a, const DevModeA& b) { return ModeKey(a) == ModeKey(b); }),
                    out.modes.end());
    // current indexes the caller's modes, not the sorted out.modes. An index that is out of range,
    // or -1, leaves hasCurrent as it was.
    if (current >= 0 && current < static_cast<int>(modes.size())) {
        const bool sideways = (transform & 1) != 0; // 90 and 270, flipped or not
        // Only the current record has its sides swapped; the listed modes keep the compositor's
        // unrotated width and height.
        out.current = ModeRecord(out.name, modes[current], sideways);
        out.hasCurrent = true;
    }
}
