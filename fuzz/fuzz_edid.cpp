// EDID reader: any bytes must give an identity without a fault, and every
// part of it is non-empty printable ASCII, which Tree.txt keeps as it is.
#include "edid/edid.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

bool PlainText(const std::string& text)
{
    if (text.empty())
        return false;
    for (char ch : text) {
        if (ch < 0x20 || ch > 0x7E)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const MonitorIdentity id = ReadEdidIdentity(data, size, "DP-1");
    if (!PlainText(id.deviceId) || !PlainText(id.deviceString) || !PlainText(id.deviceKey))
        std::abort();
    return 0;
}
