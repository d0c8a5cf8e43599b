// The profile that carries a ramp: its vcgt reads back (through the
// program's own reader) as exactly the ramp it was made from, it describes
// itself with the text given and with sRGB's primaries, and it is written
// whole or not at all.

#include "profile/profile.h"
#include "profile/rampprofile.h"
#include "ramps/gammaramp.h"
#include "support/testfiles.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <lcms2.h>

#include <memory>

#include <sys/stat.h>

Q_DECLARE_METATYPE(GammaRamp)

namespace {

struct ProfileDeleter
{
    void operator()(void* profile) const { cmsCloseProfile(profile); }
};
using ProfilePtr = std::unique_ptr<void, ProfileDeleter>;

// Every value a table entry can hold at both ends, and a non-monotone
// middle: nothing is smoothed, clamped or resampled on the way.
GammaRamp Jagged()
{
    GammaRamp ramp;
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 256; ++i)
            ramp[c][i] = static_cast<std::uint16_t>(i % 2 ? 65535 - i * 97 * (c + 1) % 65536 : i * 251 + c);
    ramp.red[0] = 0;
    ramp.blue[255] = 65535;
    return ramp;
}

} // namespace

class TestRampProfile : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { BuildBuiltInCurves(); }

    void vcgtIsTheRamp_data()
    {
        QTest::addColumn<GammaRamp>("ramp");
        QTest::newRow("linear") << BuiltInCurves.linearRamp;
        for (const TintEntry& tint : BuiltInCurves.tintTable)
            QTest::newRow(tint.name) << tint.ramp;
        QTest::newRow("jagged, both ends") << Jagged();
    }

    void vcgtIsTheRamp()
    {
        QFETCH(GammaRamp, ramp);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("ramp.icc"));
        QString reason;
        QVERIFY2(WriteRampProfile(path, ramp, QStringLiteral("Rampkeeper test"), reason), qPrintable(reason));

        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        GammaRamp read;
        QVERIFY2(ReadVcgt(file, read, reason), qPrintable(reason));
        for (int c = 0; c < 3; ++c)
            QCOMPARE(read[c], ramp[c]);
        // The whole reader too: a generated profile holds no CGATS block
        // that would win over its vcgt.
        file.seek(0);
        QVERIFY2(ReadProfileRamp(file, read, reason) == RampSource::Calibration, qPrintable(reason));
        for (int c = 0; c < 3; ++c)
            QCOMPARE(read[c], ramp[c]);
    }

    // What colord and colour-managed programs read of it: a display
    // profile with an ID, the description given (UTF-8 included), sRGB's
    // primaries and white.
    void describesItself()
    {
        QString reason;
        const QString description = QStringLiteral("Rampkeeper RED tint \u00e9");
        const QByteArray bytes = RampProfileBytes(BuiltInCurves.tintTable[0].ramp, description, reason);
        QVERIFY2(!bytes.isEmpty(), qPrintable(reason));
        QCOMPARE(bytes.mid(36, 4), QByteArray("acsp"));
        QCOMPARE(bytes.mid(12, 4), QByteArray("mntr"));
        QCOMPARE(bytes.mid(16, 4), QByteArray("RGB "));
        QVERIFY2(bytes.mid(84, 16) != QByteArray(16, '\0'), "no profile ID");

        ProfilePtr profile(cmsOpenProfileFromMem(bytes.constData(), static_cast<cmsUInt32Number>(bytes.size())));
        QVERIFY(profile);
        wchar_t wide[256] = {};
        cmsGetProfileInfo(profile.get(), cmsInfoDescription, "en", "US", wide, 256);
        QCOMPARE(QString::fromWCharArray(wide), description);

        ProfilePtr srgb(cmsCreate_sRGBProfile());
        for (cmsTagSignature tag :
             { cmsSigRedColorantTag, cmsSigGreenColorantTag, cmsSigBlueColorantTag, cmsSigMediaWhitePointTag }) {
            const auto* mine = static_cast<const cmsCIEXYZ*>(cmsReadTag(profile.get(), tag));
            const auto* theirs = static_cast<const cmsCIEXYZ*>(cmsReadTag(srgb.get(), tag));
            QVERIFY(mine && theirs);
            // Stored as s15Fixed16: equal within one step.
            QVERIFY(qAbs(mine->X - theirs->X) < 2.0 / 65536 && qAbs(mine->Y - theirs->Y) < 2.0 / 65536
                    && qAbs(mine->Z - theirs->Z) < 2.0 / 65536);
        }
    }

    // Whole or not at all: a file in place is replaced with the complete new
    // one; where nothing can be written the old file stays and reason says
    // why.
    void writesWholeOrNothing()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("LINEAR.icc"));
        const QString linear = QStringLiteral("Rampkeeper linear");
        QCOMPARE(ExamineMadeProfile(path, BuiltInCurves.linearRamp, linear), MadeProfileFile::Missing);
        QVERIFY(WriteAll(path, "old bytes"));
        QString reason;
        QCOMPARE(ExamineMadeProfile(path, BuiltInCurves.linearRamp, linear), MadeProfileFile::Foreign);
        QVERIFY(WriteRampProfile(path, BuiltInCurves.linearRamp, linear, reason));
        QCOMPARE(ExamineMadeProfile(path, BuiltInCurves.linearRamp, linear), MadeProfileFile::Current);
        // Another ramp is an outdated profile of ours; another description is
        // not ours.
        QCOMPARE(ExamineMadeProfile(path, BuiltInCurves.tintTable[0].ramp, linear), MadeProfileFile::Outdated);
        QCOMPARE(ExamineMadeProfile(path, BuiltInCurves.linearRamp, QStringLiteral("Rampkeeper LINEAR")),
                 MadeProfileFile::Foreign);
        // A description longer than 63 characters (a long file name in it).
        const QString longer = QStringLiteral("Rampkeeper calibration from Studio display 2026-12-17 D65 2.2.cal");
        QVERIFY(WriteRampProfile(path, BuiltInCurves.linearRamp, longer, reason));
        QCOMPARE(ExamineMadeProfile(path, BuiltInCurves.linearRamp, longer), MadeProfileFile::Current);
        // A link to one of ours is not ours: it is never written through.
        const QString link = dir.filePath(QStringLiteral("link.icc"));
        QVERIFY(QFile::link(path, link));
        QCOMPARE(ExamineMadeProfile(link, BuiltInCurves.linearRamp, longer), MadeProfileFile::Foreign);

        const QString missingFolder = dir.filePath(QStringLiteral("no such folder/LINEAR.icc"));
        reason.clear();
        QVERIFY(!WriteRampProfile(missingFolder, BuiltInCurves.linearRamp, QStringLiteral("x"), reason));
        QVERIFY(!reason.isEmpty());
        QVERIFY(!QFile::exists(missingFolder));

        // A FIFO where the profile should go stays a FIFO.
        const QString fifo = dir.filePath(QStringLiteral("fifo.icc"));
        QCOMPARE(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        reason.clear();
        QVERIFY(!WriteRampProfile(fifo, BuiltInCurves.linearRamp, QStringLiteral("x"), reason));
        QVERIFY2(reason.contains(QStringLiteral("FIFO")), qPrintable(reason));
    }
};

QTEST_GUILESS_MAIN(TestRampProfile)
#include "test_rampprofile.moc"
