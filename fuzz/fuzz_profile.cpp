// Profile reader: any bytes must be read or refused without a fault, as the
// calibration block (text mode) and then as an ICC profile (its vcgt tag, or
// its class and colour space) through Little CMS; a refused file leaves the
// ramp untouched and gives a reason.
#include "profile/profile.h"
#include "ramps/gammaramp.h"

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
    QString reason;
    if (ReadProfileRamp(buffer, ramp, reason) == RampSource::Refused && (ramp.red[7] != 4242 || reason.isEmpty()))
        std::abort();
    return 0;
}
