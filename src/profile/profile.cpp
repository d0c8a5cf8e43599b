#include "profile.h"

#include "core/textio.h"
#include "lcmshandles.h"
#include "ramps/gammaramp.h"

#include <QFile>
#include <QIODevice>
#include <QLocale>

#include <lcms2_plugin.h>

#include <algorithm>
#include <cmath>
#include <iterator>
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

// The text of a failure, with Little CMS's own words when it gave any.
QString WithDetail(const QString& text, const QString& detail)
{
    return detail.isEmpty() ? text : text + " (" + detail + ")";
}

// A binary ICC profile opened through Little CMS from an open device, for as
// long as this lives. Not copied or moved: Little CMS holds the addresses of
// the handler and of the error text.
class OpenedProfile
{
public:
    explicit OpenedProfile(QIODevice& file)
        : context_(lcms::ContextKeepingFirstError(&firstError_))
    {
        if (!context_) {
            problem_ = QStringLiteral("Little CMS could not start");
            return;
        }
        file.setTextModeEnabled(false);
        if (!file.seek(0)) {
            problem_ = QStringLiteral("file cannot be read from its start");
            return;
        }
        io_.stream = &file;
        io_.ContextID = context_.get();
        io_.ReportedSize
            = static_cast<cmsUInt32Number>(std::min<qint64>(file.size(), std::numeric_limits<cmsUInt32Number>::max()));
        io_.Read = DeviceRead;
        io_.Seek = DeviceSeek;
        io_.Tell = DeviceTell;
        io_.Close = DeviceClose;
        io_.Write = DeviceWrite;
        profile_.reset(cmsOpenProfileFromIOhandlerTHR(context_.get(), &io_));
        if (!profile_)
            problem_ = WithDetail(QStringLiteral("not an ICC profile"), firstError_);
    }
    OpenedProfile(const OpenedProfile&) = delete;
    OpenedProfile& operator=(const OpenedProfile&) = delete;

    // Null when the device holds no profile Little CMS reads; Problem() says why.
    cmsHPROFILE Handle() const { return profile_.get(); }
    cmsContext Context() const { return context_.get(); }
    const QString& Problem() const { return problem_; }
    // The first error Little CMS reported, or empty.
    const QString& FirstError() const { return firstError_; }

private:
    // In this order: each is used by the ones after it until they are gone.
    QString firstError_;
    ContextPtr context_;
    cmsIOHANDLER io_ {};
    ProfilePtr profile_;
    QString problem_;
};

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

// The vcgt tag of an open profile (it has one) to ramp.
bool ReadVcgtTag(const OpenedProfile& opened, GammaRamp& ramp, QString& reason)
{
    cmsHPROFILE profile = opened.Handle();
    // Little CMS reads a tag's entries without checking them against the tag's
    // size: a vcgt tag that claims more than it holds would be filled from
    // the bytes of the next tag. The size check is the only thing taken from
    // the tag by hand, besides the single-channel table.
    const cmsUInt32Number tagSize = cmsReadRawTag(profile, cmsSigVcgtTag, nullptr, 0);
    QByteArray head(18, '\0');
    head.resize(cmsReadRawTag(profile, cmsSigVcgtTag, head.data(), head.size()));
    if (DeclaredTagSize(head) > tagSize) {
        reason = QStringLiteral("vcgt tag cut short (%1 of %2 bytes)").arg(tagSize).arg(DeclaredTagSize(head));
        return false;
    }
    if (VcgtForm(head) == 0 && head.size() == 18 && BigEndian16(head, 12) == 1) {
        const CurvePtr curve = ReadSingleChannelTable(opened.Context(), profile, head, reason);
        if (!curve)
            return false;
        const cmsToneCurve* curves[3] = { curve.get(), curve.get(), curve.get() };
        return EvaluateCurves(curves, ramp, reason);
    }

    const auto* curves = static_cast<const cmsToneCurve* const*>(cmsReadTag(profile, cmsSigVcgtTag));
    if (!curves) {
        reason = WithDetail(QStringLiteral("vcgt tag refused"), opened.FirstError());
        return false;
    }
    return EvaluateCurves(curves, ramp, reason);
}

// A 4-character ICC signature as text ("CMYK", "Lab").
QString SignatureText(std::uint32_t signature)
{
    QString text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = static_cast<char>((signature >> shift) & 0xFF);
        text += c >= 0x20 && c < 0x7F ? QChar::fromLatin1(c) : QChar(u'?');
    }
    return text.trimmed();
}

QString ClassText(cmsProfileClassSignature kind)
{
    switch (kind) {
    case cmsSigDisplayClass:
        return QStringLiteral("a display profile");
    case cmsSigInputClass:
        return QStringLiteral("an input profile");
    case cmsSigOutputClass:
        return QStringLiteral("an output profile");
    case cmsSigLinkClass:
        return QStringLiteral("a device link");
    case cmsSigColorSpaceClass:
        return QStringLiteral("a colour space profile");
    case cmsSigAbstractClass:
        return QStringLiteral("an abstract profile");
    case cmsSigNamedColorClass:
        return QStringLiteral("a named colour profile");
    }
    return QStringLiteral("a profile of class %1").arg(SignatureText(kind));
}

// A profile without calibration curves describes the display as it is, and
// still tells colour-managed programs how to reach its colours, when it is
// the profile of an RGB device or space (a display, a camera's or scanner's
// RGB, a working space such as sRGB) that colours can be converted into. A
// printer's profile, or one of CMYK, grey or Lab data, is no display's.
bool DescribesRgbDisplay(cmsHPROFILE profile, QString& reason)
{
    const cmsProfileClassSignature kind = cmsGetDeviceClass(profile);
    const cmsColorSpaceSignature space = cmsGetColorSpace(profile);
    const bool rgbClass = kind == cmsSigDisplayClass || kind == cmsSigInputClass || kind == cmsSigColorSpaceClass;
    if (!rgbClass || space != cmsSigRgbData) {
        reason = QStringLiteral("not an RGB display's profile but %1 for %2 data")
                     .arg(ClassText(kind), SignatureText(space));
        return false;
    }
    for (cmsUInt32Number intent :
         { INTENT_PERCEPTUAL, INTENT_RELATIVE_COLORIMETRIC, INTENT_SATURATION, INTENT_ABSOLUTE_COLORIMETRIC }) {
        if (cmsIsIntentSupported(profile, intent, LCMS_USED_AS_OUTPUT))
            return true;
    }
    reason = QStringLiteral("an RGB profile no colours can be converted into (no matrix and no BToA table)");
    return false;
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
    const OpenedProfile opened(file);
    if (!opened.Handle()) {
        reason = opened.Problem();
        return false;
    }
    if (!cmsIsTag(opened.Handle(), cmsSigVcgtTag)) {
        reason = QStringLiteral("no vcgt tag");
        return false;
    }
    return ReadVcgtTag(opened, ramp, reason);
}

RampSource ReadProfileRamp(QIODevice& file, GammaRamp& ramp, QString& reason)
{
    // CR LF reads as LF in the CGATS block; the binary tags need the bytes as
    // they are.
    file.setTextModeEnabled(true);
    if (ReadCalibration(file, ramp))
        return RampSource::Calibration;
    const OpenedProfile opened(file);
    QString why;
    if (!opened.Handle()) {
        why = opened.Problem();
    } else if (cmsIsTag(opened.Handle(), cmsSigVcgtTag)) {
        if (ReadVcgtTag(opened, ramp, why))
            return RampSource::Calibration;
    } else if (DescribesRgbDisplay(opened.Handle(), why)) {
        ramp = MakeLinearRamp();
        return RampSource::NoCalibration;
    } else {
        why = "no vcgt tag; " + why;
    }
    reason = "no readable calibration table; " + why;
    return RampSource::Refused;
}

QString ReadProfileDescription(const QString& path, const QLocale& locale)
{
    QFile file(path);
    if (!OpenRegularFile(file, QIODevice::ReadOnly, nullptr))
        return {};
    const OpenedProfile opened(file);
    if (!opened.Handle())
        return {};
    // Little CMS takes the best match: the language and region, the
    // language, else the first text the profile has.
    QByteArray language = QLocale::languageToCode(locale.language()).toLatin1();
    QByteArray region = QLocale::territoryToCode(locale.territory()).toLatin1();
    if (language.size() != 2 || region.size() != 2) {
        language = "en";
        region = "US";
    }
    // The size Little CMS takes is in bytes, not characters.
    wchar_t text[256] = {};
    if (cmsGetProfileInfo(opened.Handle(), cmsInfoDescription, language.constData(), region.constData(), text,
                          sizeof text)
        == 0)
        return {};
    text[std::size(text) - 1] = L'\0';
    // Line breaks and other control characters become spaces: one line.
    QString description = QString::fromWCharArray(text);
    for (QChar& c : description) {
        if (c.category() == QChar::Other_Control)
            c = u' ';
    }
    return description.simplified();
}
