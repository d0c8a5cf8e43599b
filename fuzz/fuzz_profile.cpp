// Profile calibration reader: any bytes must be read or refused without a
// fault; a refused block leaves the ramp untouched.
#include "calibration/gammaramp.h"
#include "calibration/profile.h"

#include <QBuffer>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly | QIODevice::Text);
    GammaRamp ramp;
    ramp.red[7] = 4242;
    if (!ReadCalibration(buffer, ramp) && ramp.red[7] != 4242)
        std::abort();
    return 0;
}
