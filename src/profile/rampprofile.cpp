/*
 * Builds a small ICC display profile that carries a ramp, tells whether a file already at a path
 * is such a profile, and writes one in its place. RampProfileBytes builds Little CMS's sRGB
 * profile, adds the description and a vcgt tag made from the ramp, sets the profile ID and saves
 * it to memory. ExamineMadeProfile recognises a made profile by its description tag, then compares
 * its vcgt with the ramp through ReadVcgt and RampsEqual. WriteRampProfile passes the bytes to
 * WriteWholeFile.
 */
#include "rampprofile.h"

#include "core/textio.h"
#include "lcmshandles.h"
#include "profile.h"
#include "ramps/gammaramp.h"

#include <QFile>
#include <QFileInfo>

QByteArray RampProfileBytes(const GammaRamp& ramp, const QString& description, QString& reason)
{
    QString lcmsError;
    // The context is handed lcmsError, and fail appends whatever text it holds to the reason,
    // after a colon.
    const lcms::ContextPtr context = lcms::ContextKeepingFirstError(&lcmsError);
    if (!context) {
        reason = QStringLiteral("Little CMS could not start");
        return {};
    }
    const auto fail = [&](const char* what) {
        reason = QString::fromLatin1(what);
        if (!lcmsError.isEmpty())
            reason += QStringLiteral(": ") + lcmsError;
        return QByteArray();
    };

    lcms::ProfilePtr profile(cmsCreate_sRGBProfileTHR(context.get()));
    if (!profile)
        return fail("Little CMS made no sRGB profile");

    lcms::MluPtr text(cmsMLUalloc(context.get(), 1));
    // cmsMLUsetWide takes wchar_t text, so the description goes through std::wstring rather than
    // UTF-16 directly.
    const std::wstring wide = description.toStdWString();
    if (!text || !cmsMLUsetWide(text.get(), "en", "US", wide.c_str())
        || !cmsWriteTag(profile.get(), cmsSigProfileDescriptionTag, text.get())) {
        return fail("Little CMS took no description");
    }

    // Tables of exactly 256 entries: Little CMS writes each curve at its own
    // nodes, so the vcgt holds the ramp's values unchanged.
    lcms::CurvePtr curves[3];
    // The vcgt tag is written from an array of three curve pointers; curves owns them, so they
    // must outlive cmsWriteTag below.
    const cmsToneCurve* tags[3];
    for (int c = 0; c < 3; ++c) {
        curves[c].reset(cmsBuildTabulatedToneCurve16(context.get(), 256, ramp[c].data()));
        if (!curves[c])
            return fail("Little CMS took no curve");
        tags[c] = curves[c].get();
    }
    if (!cmsWriteTag(profile.get(), cmsSigVcgtTag, tags))
        return fail("Little CMS took no vcgt tag");
    // Computed after the last tag is written, so the ID covers the finished profile.
    if (!cmsMD5computeID(profile.get()))
        return fail("Little CMS computed no profile ID");

    // Saved in two passes: a null buffer only asks for the size, and the second call fills a
    // buffer of exactly that size. A size of 0 counts as failure.
    cmsUInt32Number size = 0;
    if (!cmsSaveProfileToMem(profile.get(), nullptr, &size) || size == 0)
        return fail("Little CMS wrote no profile");
    QByteArray bytes(static_cast<qsizetype>(size), '\0');
    if (!cmsSaveProfileToMem(profile.get(), bytes.data(), &size))
        return fail("Little CMS wrote no profile");
    return bytes;
}

MadeProfileFile ExamineMadeProfile(const QString& path, const GammaRamp& ramp, const QString& description)
{
    const QFileInfo entry(path);
    // exists() follows links, so a dangling link is still something at the path and is not
    // reported Missing.
    if (!entry.exists() && !entry.isSymLink())
        return MadeProfileFile::Missing;
    QFile file(path);
    if (!OpenDataFile(file, QIODevice::ReadOnly, nullptr, 1024 * 1024))
        return MadeProfileFile::Foreign;
    const QByteArray bytes = file.readAll();
    lcms::ProfilePtr profile(cmsOpenProfileFromMem(bytes.constData(), static_cast<cmsUInt32Number>(bytes.size())));
    if (!profile)
        return MadeProfileFile::Foreign;
    // Holds at most 255 characters plus a terminator.
    wchar_t text[256] = {};
    // The size Little CMS takes is in bytes, not characters.
    if (cmsGetProfileInfo(profile.get(), cmsInfoDescription, "en", "US", text, sizeof text) == 0
        || QString::fromWCharArray(text) != description) {
        return MadeProfileFile::Foreign;
    }
    file.seek(0);
    GammaRamp held;
    QString reason;
    // A vcgt that cannot be read gives Outdated rather than Foreign: the description already marks
    // the file as a made one.
    return ReadVcgt(file, held, reason) && RampsEqual(held, ramp) ? MadeProfileFile::Current
                                                                  : MadeProfileFile::Outdated;
}

bool WriteRampProfile(const QString& path, const GammaRamp& ramp, const QString& description, QString& reason)
{
    const QByteArray bytes = RampProfileBytes(ramp, description, reason);
    if (bytes.isEmpty())
        return false;
    QByteArray why;
    if (!WriteWholeFile(path, bytes, &why, FileMode::Binary)) {
        // WriteWholeFile gives its reason as bytes in the local 8-bit encoding.
        reason = QString::fromLocal8Bit(why);
        return false;
    }
    return true;
}
