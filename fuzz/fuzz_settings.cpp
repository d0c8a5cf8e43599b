// Settings.txt reader: any bytes must give a result without a fault, and a
// load that succeeds leaves every setting in its range.
#include "settings/appsettings.h"

#include <QBuffer>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly | QIODevice::Text);
    ResetSettingsToDefaults();
    ReadSettings(buffer);
    const std::int32_t depth = AppSettings.LUTBitDepth;
    if ((depth != 0 && depth != 8 && depth != 10) || AppSettings.runOnStartup > 3u
        || AppSettings.pollingPeriod > 2147483647u)
        std::abort();
    return 0;
}
