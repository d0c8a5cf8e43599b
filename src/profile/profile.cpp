#include "profile.h"

#include "core/textio.h"
#include "lcmshandles.h"
#include "ramps/gammaramp.h"

#include <QIODevice>

#include <lcms2_plugin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace {

constexpr char setsText[] = "NUMBER_OF_SETS 256";
constexpr int setsLength = sizeof setsText - 1;
constexpr char beginText[] = "BEGIN_DATA";
constexpr int beginLength = sizeof beginText - 1;
constexpr int fieldLimit = 1000;

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Finds the first "NUMBER_OF_SETS 256" and checks that a line end follows.
bool FindBlock(QIODevice& file)
{
    int matched = 0;
    char c;
    while (matched < setsLength) {
        if (!file.getChar(&c))
            return false;
        if (c == setsText[matched])
            ++matched;
        else
            matched = c == 'N' ? 1 : 0;
    }
    return file.getChar(&c) && c == '\n';
}

// A field that reached the reader's limit is longer than any value and would
// shift the rest of the line into the next fields.
bool TooLong(const QByteArray& field)
{
    return field.size() >= fieldLimit - 1;
}

using lcms::ContextPtr;
using lcms::CurvePtr;
using lcms::ProfilePtr;

// Little CMS reads the profile straight from the device, seeking to the header,
// the tag directory and the one tag it is asked for, so a large file is never
// held in memory. The device stays the caller's: Close does nothing.
QIODevice& DeviceOf(cmsIOHANDLER* io)
{
    return *static_cast<QIODevice*>(io->stream);
}

cmsUInt32Number DeviceRead(cmsIOHANDLER* io, void* buffer, cmsUInt32Number size, cmsUInt32Number count)
{
    const qint64 bytes = qint64(size) * count;
    if (DeviceOf(io).read(static_cast<char*>(buffer), bytes) != bytes) {
        cmsSignalError(io->ContextID, cmsERROR_READ, "Read past the end of the file");
        return 0;
    }
    return count;
}

cmsBool DeviceSeek(cmsIOHANDLER* io, cmsUInt32Number offset)
{
    return DeviceOf(io).seek(offset);
}

cmsUInt32Number DeviceTell(cmsIOHANDLER* io)
{
    return static_cast<cmsUInt32Number>(DeviceOf(io).pos());
}

cmsBool DeviceClose(cmsIOHANDLER*)
{
    return TRUE;
}

cmsBool DeviceWrite(cmsIOHANDLER*, cmsUInt32Number, const void*)
{
    return FALSE;
}

std::uint16_t BigEndian16(const QByteArray& bytes, qsizetype at)
{
    return static_cast<std::uint16_t>((std::uint8_t(bytes[at]) << 8) | std::uint8_t(bytes[at + 1]));
}

// Little CMS refuses vcgt tables of one channel ("Unsupported number of
// channels for VCGT '1'"), which the tag's format allows. That one form is
// taken from the raw tag here (its size already checked); the curve it gives
// is Little CMS's own tabulated curve, evaluated like the others.
CurvePtr ReadSingleChannelTable(cmsContext context, cmsHPROFILE profile, const QByteArray& head, QString& reason)
{
    const int count = BigEndian16(head, 14);
    const int size = BigEndian16(head, 16);
    if (count == 0 || (size != 1 && size != 2)) {
        reason = QStringLiteral("vcgt table of %1 entries of %2 bytes").arg(count).arg(size);
        return nullptr;
    }
    const cmsUInt32Number length = head.size() + cmsUInt32Number(count) * size;
    QByteArray tag(length, Qt::Uninitialized);
    if (cmsReadRawTag(profile, cmsSigVcgtTag, tag.data(), length) != length) {
        reason = QStringLiteral("vcgt tag could not be read");
        return nullptr;
    }
    std::vector<cmsUInt16Number> table(count);
    for (int i = 0; i < count; ++i) {
        const qsizetype at = head.size() + qsizetype(i) * size;
        table[i] = size == 2 ? BigEndian16(tag, at) : std::uint8_t(tag[at]) * 257;
    }
    CurvePtr curve(cmsBuildTabulatedToneCurve16(context, count, table.data()));
    if (!curve)
        reason = QStringLiteral("vcgt table refused");
    return curve;
}

// A formula Little CMS turned into its parametric type 5 with a =
// (max - min)^(1/gamma): a gamma of zero or below gives a flat or infinite
// curve, and max below min no number at all, which Little CMS would evaluate
// as a flat line at min.
bool GivesCurve(const cmsToneCurve* curve)
{
    if (cmsGetToneCurveParametricType(curve) != 5)
        return true;
    const cmsFloat64Number* params = cmsGetToneCurveParams(curve);
    return params[0] > 0.0 && std::all_of(params, params + 7, [](double p) { return std::isfinite(p); });
}

// The tag's form from its first bytes (type signature, reserved, then 0 for
// the table form, 1 for the formula form); -1 when they are missing.
int VcgtForm(const QByteArray& head)
{
    return head.size() >= 12 && BigEndian16(head, 8) == 0 ? BigEndian16(head, 10) : -1;
}

// The text of a failure, with Little CMS's own words when it gave any.
QString WithDetail(const QString& text, const QString& detail)
{
    return detail.isEmpty() ? text : text + " (" + detail + ")";
}

// How many bytes the tag's own fields say it holds, from its first 18 bytes:
// for a table, the form is followed by the channel count, entry count and
// entry size. 0 when the form is unknown.
qint64 DeclaredTagSize(const QByteArray& head)
{
    if (VcgtForm(head) == 1)
        return 12 + 3 * 12; // gamma, min, max per channel, s15Fixed16
    if (VcgtForm(head) == 0 && head.size() >= 18)
        return 18 + qint64(BigEndian16(head, 12)) * BigEndian16(head, 14) * BigEndian16(head, 16);
    return 0;
}

// Fills ramp from three curves evaluated at i / 255; values beyond 0 … 1 are
// clamped.
bool EvaluateCurves(const cmsToneCurve* const curves[3], GammaRamp& ramp, QString& reason)
{
    GammaRamp result;
    for (int channel = 0; channel < 3; ++channel) {
        const cmsToneCurve* curve = curves[channel];
        if (!GivesCurve(curve)) {
            reason = QStringLiteral("vcgt formula gives no curve");
            return false;
        }
        for (int i = 0; i < 256; ++i) {
            const double value = cmsEvalToneCurveFloat(curve, cmsFloat32Number(i / 255.0));
            if (!std::isfinite(value)) {
                reason = QStringLiteral("vcgt curve gives no value at %1/255").arg(i);
                return false;
            }
            result[channel][i] = static_cast<std::uint16_t>(std::floor(std::clamp(value, 0.0, 1.0) * 65535.0 + 0.5));
        }
    }
    ramp = result;
    return true;
}

} // namespace

bool ParseProfileValue(const QByteArray& field, double& value)
{
    // Blanks after the blue value (before its line end) end the number.
    qsizetype end = field.size();
    while (end > 0 && (field[end - 1] == ' ' || field[end - 1] == '\t' || field[end - 1] == '\r'))
        --end;

    qsizetype i = 0;
    double result = 0.0;
    int digits = 0;
    for (; i < end && IsDigit(field[i]); ++i, ++digits)
        result = result * 10.0 + (field[i] - '0');
    if (i < end && field[i] == '.') {
        ++i;
        double place = 1.0;
        for (; i < end && IsDigit(field[i]); ++i, ++digits) {
            place /= 10.0;
            result += (field[i] - '0') * place;
        }
    }
    if (digits == 0)
        return false;
    if (i < end && (field[i] == 'e' || field[i] == 'E')) {
        ++i;
        bool negative = false;
        if (i < end && (field[i] == '-' || field[i] == '+'))
            negative = field[i++] == '-';
        if (i == end || !IsDigit(field[i]))
            return false;
        int exponent = 0;
        for (; i < end && IsDigit(field[i]); ++i)
            exponent = std::min(exponent * 10 + (field[i] - '0'), 1000);
        // Dividing by an exact power of ten keeps "5e-01" equal to "0.5".
        if (result != 0.0)
            result = negative ? result / std::pow(10.0, exponent) : result * std::pow(10.0, exponent);
    }
    if (i != end || !(result >= 0.0 && result <= 1.0))
        return false;
    value = result;
    return true;
}

bool ReadCalibration(QIODevice& file, GammaRamp& ramp)
{
    if (!FindBlock(file))
        return false;
    char c;
    for (int i = 0; i < beginLength; ++i)
        if (!file.getChar(&c) || c != beginText[i])
            return false;

    GammaRamp result;
    for (int i = 0; i < 256; ++i) {
        // The index is not used; on the first line it also holds the line end
        // that closes the BEGIN_DATA line.
        if (TooLong(ReadToken(file, fieldLimit, ' ')))
            return false;
        for (int channel = 0; channel < 3; ++channel) {
            const QByteArray field = ReadToken(file, fieldLimit, channel == 2 ? '\n' : ' ');
            double value = 0.0;
            if (TooLong(field) || !ParseProfileValue(field, value))
                return false;
            result[channel][i] = static_cast<std::uint16_t>(std::floor(value * 65535.0 + 0.5));
        }
    }
    ramp = result;
    return true;
}

bool ReadVcgt(QIODevice& file, GammaRamp& ramp, QString& reason)
{
    QString firstError;
    const ContextPtr context = lcms::ContextKeepingFirstError(&firstError);
    if (!context) {
        reason = QStringLiteral("Little CMS could not start");
        return false;
    }

    file.setTextModeEnabled(false);
    if (!file.seek(0)) {
        reason = QStringLiteral("file cannot be read from its start");
        return false;
    }
    // Declared before the profile, which uses it until it is closed.
    cmsIOHANDLER io {};
    io.stream = &file;
    io.ContextID = context.get();
    io.ReportedSize
        = static_cast<cmsUInt32Number>(std::min<qint64>(file.size(), std::numeric_limits<cmsUInt32Number>::max()));
    io.Read = DeviceRead;
    io.Seek = DeviceSeek;
    io.Tell = DeviceTell;
    io.Close = DeviceClose;
    io.Write = DeviceWrite;
    ProfilePtr profile(cmsOpenProfileFromIOhandlerTHR(context.get(), &io));
    if (!profile) {
        reason = WithDetail(QStringLiteral("not an ICC profile"), firstError);
        return false;
    }
    if (!cmsIsTag(profile.get(), cmsSigVcgtTag)) {
        reason = QStringLiteral("no vcgt tag");
        return false;
    }

    // Little CMS reads a tag's entries without checking them against the tag's
    // size: a vcgt tag that claims more than it holds would be filled from
    // the bytes of the next tag. The size check is the only thing taken from
    // the tag by hand, besides the single-channel table.
    const cmsUInt32Number tagSize = cmsReadRawTag(profile.get(), cmsSigVcgtTag, nullptr, 0);
    QByteArray head(18, '\0');
    head.resize(cmsReadRawTag(profile.get(), cmsSigVcgtTag, head.data(), head.size()));
    if (DeclaredTagSize(head) > tagSize) {
        reason = QStringLiteral("vcgt tag cut short (%1 of %2 bytes)").arg(tagSize).arg(DeclaredTagSize(head));
        return false;
    }
    if (VcgtForm(head) == 0 && head.size() == 18 && BigEndian16(head, 12) == 1) {
        const CurvePtr curve = ReadSingleChannelTable(context.get(), profile.get(), head, reason);
        if (!curve)
            return false;
        const cmsToneCurve* curves[3] = { curve.get(), curve.get(), curve.get() };
        return EvaluateCurves(curves, ramp, reason);
    }

    const auto* curves = static_cast<const cmsToneCurve* const*>(cmsReadTag(profile.get(), cmsSigVcgtTag));
    if (!curves) {
        reason = WithDetail(QStringLiteral("vcgt tag refused"), firstError);
        return false;
    }
    return EvaluateCurves(curves, ramp, reason);
}

bool ReadProfileRamp(QIODevice& file, GammaRamp& ramp, QString& reason)
{
    // CR LF reads as LF in the CGATS block; the binary tags need the bytes as
    // they are.
    file.setTextModeEnabled(true);
    if (ReadCalibration(file, ramp))
        return true;
    QString vcgtReason;
    if (ReadVcgt(file, ramp, vcgtReason))
        return true;
    reason = "no readable calibration table; " + vcgtReason;
    return false;
}
