#include "edid.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* monitorClassGuid = "{4D36E96E-E325-11CE-BFC1-08002BE10318}";

// A monitor's DeviceID for the model (or maker) named; "Default_Monitor" for none.
std::string DeviceIdOf(const std::string& model)
{
    return "MONITOR\\" + (model.empty() ? std::string("Default_Monitor") : model) + "\\" + monitorClassGuid + "\\0000";
}

void TrimBlanks(std::string& text)
{
    const auto notBlank = [](char ch) { return ch != ' '; };
    text.erase(text.begin(), std::find_if(text.begin(), text.end(), notBlank));
    text.erase(std::find_if(text.rbegin(), text.rend(), notBlank).base(), text.end());
}
constexpr std::size_t blockSize = 128;
constexpr int descriptorOffsets[] = { 54, 72, 90, 108 };
constexpr std::uint8_t nameTag = 0xFC;
constexpr std::uint8_t serialTag = 0xFF;

bool IsValidBaseBlock(const std::uint8_t* data, std::size_t size)
{
    static const std::uint8_t header[8] = { 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00 };
    if (!data || size < blockSize || std::memcmp(data, header, sizeof header) != 0)
        return false;
    unsigned sum = 0;
    for (std::size_t i = 0; i < blockSize; ++i)
        sum += data[i];
    return sum % 256 == 0;
}

// The text of an 18-byte display descriptor: bytes 5-17 up to the line feed,
// cut at the first byte that is not printable ASCII (0xFF and 0xA0 padding,
// carriage returns, other encodings), blanks trimmed.
std::string DescriptorText(const std::uint8_t* descriptor)
{
    std::string text;
    for (int i = 5; i < 18; ++i) {
        const std::uint8_t ch = descriptor[i];
        if (ch < 0x20 || ch > 0x7E)
            break;
        text += static_cast<char>(ch);
    }
    TrimBlanks(text);
    return text;
}

// The first non-empty text among the display descriptors with this tag. A
// display descriptor starts with two zero bytes (a timing's pixel clock is
// never zero); its reserved third byte is not always zero in real EDIDs.
std::string FirstText(const std::uint8_t* data, std::uint8_t tag)
{
    for (int offset : descriptorOffsets) {
        const std::uint8_t* d = data + offset;
        if (d[0] != 0 || d[1] != 0 || d[3] != tag)
            continue;
        std::string text = DescriptorText(d);
        if (!text.empty())
            return text;
    }
    return std::string();
}

// Serial numbers written into every unit of a model.
bool IsPlaceholderNumber(std::uint32_t serial)
{
    switch (serial) {
    case 0:
    case 1:
    case 0x01010101:
    case 0x01000100:
    case 0x01000E00: // 16780800
    case 0xFFFFFFFF:
        return true;
    default:
        return false;
    }
}

bool IsPlaceholderText(const std::string& serial)
{
    if (serial.empty() || serial == "0" || serial == "1" || serial == "SerialNumber")
        return true;
    if (serial.size() > 1 && serial.find_first_not_of(serial[0]) == std::string::npos)
        return true; // "0000000", "AAAAAAAA"
    return serial.size() > 1 && serial.back() == '1'
        && serial.find_first_not_of('0') == serial.size() - 1; // "0000000000001"
}

} // namespace

MonitorIdentity ReadEdidIdentity(const std::uint8_t* data, std::size_t size, const std::string& outputName)
{
    MonitorIdentity id;
    if (!IsValidBaseBlock(data, size)) {
        id.deviceId = DeviceIdOf({});
        id.deviceString = "Generic Non-PnP Monitor";
        id.deviceKey = outputName;
        return id;
    }

    id.fromEdid = true;
    const unsigned vendor = (data[8] << 8) | data[9];
    char model[16];
    std::snprintf(model, sizeof model, "%c%c%c%04X", '@' + ((vendor >> 10) & 0x1F), '@' + ((vendor >> 5) & 0x1F),
                  '@' + (vendor & 0x1F), static_cast<unsigned>(data[10] | (data[11] << 8)));
    id.deviceId = DeviceIdOf(model);

    id.deviceString = FirstText(data, nameTag);
    if (id.deviceString.empty())
        id.deviceString = "Generic PnP Monitor";

    const std::string serialText = FirstText(data, serialTag);
    const std::uint32_t serialNumber = data[12] | (data[13] << 8) | (data[14] << 16) | (std::uint32_t(data[15]) << 24);
    if (!IsPlaceholderText(serialText))
        id.deviceKey = serialText;
    else if (!IsPlaceholderNumber(serialNumber))
        id.deviceKey = std::to_string(serialNumber);
    else
        id.deviceKey = outputName;
    return id;
}

namespace {

// A desktop's text as a record field: printable ASCII, no backslash (it
// separates the parts of a DeviceID), no blanks at the ends.
std::string RecordText(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c >= 0x20 && c <= 0x7e)
            out += c == '\\' ? '/' : c;
    }
    TrimBlanks(out);
    return out;
}

} // namespace

MonitorIdentity DescribedIdentity(const std::string& maker, const std::string& product, const std::string& serial,
                                  const std::string& outputName)
{
    MonitorIdentity id;
    const std::string vendor = RecordText(maker);
    id.deviceId = DeviceIdOf(vendor);
    id.deviceString = RecordText(product);
    if (id.deviceString.empty())
        id.deviceString = vendor.empty() ? "Generic Non-PnP Monitor" : "Generic PnP Monitor";

    std::string key = RecordText(serial);
    const bool hex = key.size() > 2 && key.size() <= 10 && key.compare(0, 2, "0x") == 0
        && key.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos;
    if (hex) {
        const std::uint32_t number = static_cast<std::uint32_t>(std::stoul(key.substr(2), nullptr, 16));
        key = IsPlaceholderNumber(number) ? std::string() : std::to_string(number);
    } else if (IsPlaceholderText(key)) {
        key.clear();
    }
    id.deviceKey = key.empty() ? outputName : key;
    return id;
}
