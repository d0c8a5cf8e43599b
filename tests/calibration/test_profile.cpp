// The profile calibration reader: finding the CGATS block inside a profile,
// reading its 256 sets exactly, refusing malformed blocks with the Mode left
// as it was, and the log lines of each outcome.

#include "app/activitylog.h"
#include "calibration/gammaramp.h"
#include "calibration/profile.h"
#include "support/testfiles.h"
#include "tree/loadprofile.h"
#include "tree/tree.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Fixture profiles and their expected ramps sit in the profile subfolder of the directory the
// build passes as RK_TEST_DATA_DIR.
const QString dataDir = QStringLiteral(RK_TEST_DATA_DIR "/profile");

// An expected ramp: 768 decimal lines, red, green, blue.
GammaRamp RampFile(const QString& path)
{
    GammaRamp ramp;
    const QList<QByteArray> lines = ReadAll(path).split('\n');
    for (int i = 0; i < 768 && i < lines.size(); ++i)
        ramp[i / 256][i % 256] = static_cast<std::uint16_t>(lines[i].toUInt());
    return ramp;
}

// Replaces data line `index` (counted from 0) of a block with `line`.
QByteArray WithDataLine(QByteArray block, int index, const QByteArray& line)
{
    const qsizetype begin = block.indexOf("BEGIN_DATA\n");
    // The 11 skips "BEGIN_DATA\n". Each loop pass then steps over one line end, so index 5 lands
    // on the sixth data line, the one the fixtures number 5. The block must contain BEGIN_DATA.
    qsizetype start = begin + 11;
    for (int i = 0; i < index; ++i)
        start = block.indexOf('\n', start) + 1;
    // Only the text up to the line end is replaced, so the line keeps its own line end and the
    // number of data lines stays the same.
    const qsizetype end = block.indexOf('\n', start);
    return block.replace(start, end - start, line);
}

// A ramp that differs from every fixture, to show that a failed load changes nothing.
GammaRamp Marker()
{
    GammaRamp ramp;
    // Entry values run from 4242 to 4499 (blue[255] = 4242 + 2 + 255), so any entry a load writes
    // shows up in a comparison.
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 256; ++i)
            ramp[c][i] = static_cast<std::uint16_t>(4242 + c + i);
    return ramp;
}

} // namespace

// Each test starts from a Tree with one monitor, one 1920x1080 resolution and one mode named
// /old/profile.icm that holds the Marker ramp, and from an empty log. A refused load is recognised
// by finding all of these unchanged.
class TestProfile : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        // The LF fixture is the base that every synthesized file is cut from, and fixedRamp is
        // what it reads as.
        fixed = ReadAll(dataDir + "/fixed_lf.icm");
        fixedRamp = RampFile(dataDir + "/fixed.ramp");
        // WithDataLine and the cut helper look for this exact marker, so every row built from
        // fixed depends on it.
        QVERIFY(fixed.contains("BEGIN_DATA\n"));
    }

    void init()
    {
        logPath = dir.filePath("Log.txt");
        // Removing the file first makes the whole log text a test compares start from nothing,
        // even though every test logs under the same name.
        QFile::remove(logPath);
        QVERIFY(OpenActivityLog(logPath));
        tree = std::make_unique<Tree>();
        tree->AppendMonitor(DisplayDeviceA {});
        tree->AppendResolution(1920, 1080);
        tree->AppendMode(DevModeA {}, QStringLiteral("/old/profile.icm"));
        // The Mode gets a ramp and hasFileRamp by hand so that refused loads can be told apart
        // from ones that cleared or rewrote them.
        Mode* mode = tree->currentMode();
        mode->ramp = Marker();
        mode->hasFileRamp = true;
    }

    void cleanup() { CloseActivityLog(); }

    // Real files: a block of fixed-point values with LF or CR LF line ends,
    // and one of %g values with a blank before each line end.
    void readsFixture_data()
    {
        QTest::addColumn<QString>("profile");
        QTest::addColumn<QString>("expected");
        QTest::newRow("fixed point, LF") << dataDir + "/fixed_lf.icm" << dataDir + "/fixed.ramp";
        QTest::newRow("fixed point, CR LF") << dataDir + "/fixed_crlf.icm" << dataDir + "/fixed.ramp";
        QTest::newRow("%g values") << dataDir + "/g_style.icc" << dataDir + "/g_style.ramp";
    }

    void readsFixture()
    {
        QFETCH(QString, profile);
        QFETCH(QString, expected);
        QVERIFY(LoadProfile(*tree, profile));
        Mode* mode = tree->currentMode();
        // The stored name is the path string exactly as it was passed in.
        QCOMPARE(mode->profileName, profile);
        QVERIFY(mode->hasFileRamp);
        const GammaRamp want = RampFile(expected);
        for (int c = 0; c < 3; ++c)
            QCOMPARE(mode->ramp[c], want[c]);
        // The log is closed before it is read. The expected text is a found line, a parsed line
        // and the empty line that ends the entry.
        CloseActivityLog();
        QCOMPARE(ReadAll(logPath),
                 "Successfully found color profile: " + profile.toLocal8Bit()
                     + "\nSuccessfully parsed color profile: " + profile.toLocal8Bit() + "\n\n");
    }

    // Single values as the block's line 5 red field: the value stored, or -1
    // when the block must be refused.
    void values_data()
    {
        QTest::addColumn<QByteArray>("red");
        QTest::addColumn<int>("stored");
        // clang-format off
        QTest::newRow("0.00000") << QByteArray("0.00000") << 0;
        // stored is the expected 16-bit entry, the value times 65535 rounded to nearest: 0.0039216
        // gives 257.0, 7.7e-06 gives 0.50 and so 1, and 5.07705e-06 gives 0.33 and so 0.
        QTest::newRow("0.0039216") << QByteArray("0.0039216") << 257;
        // 0.5 × 65535 = 32767.5, stored as 32768, so a half rounds up; .25 gives 16383.75 and so
        // 16384.
        QTest::newRow("0.50000") << QByteArray("0.50000") << 32768;
        QTest::newRow("1.00000") << QByteArray("1.00000") << 65535;
        QTest::newRow("1") << QByteArray("1") << 65535;
        QTest::newRow("0") << QByteArray("0") << 0;
        QTest::newRow("5.07705e-06") << QByteArray("5.07705e-06") << 0;
        QTest::newRow("7.7e-06") << QByteArray("7.7e-06") << 1;
        QTest::newRow("5E-1") << QByteArray("5E-1") << 32768;
        QTest::newRow("0.05e+1") << QByteArray("0.05e+1") << 32768;
        QTest::newRow(".25") << QByteArray(".25") << 16384;
        QTest::newRow("1.") << QByteArray("1.") << 65535;
        // An exponent is read in full even when it is huge: 0e999 is still 0, while 1e99999
        // further down is refused as above 1.
        QTest::newRow("0e999") << QByteArray("0e999") << 0;
        // A 902-byte field is read (0.333… × 65535 = 21845), but the 999-byte one further down is
        // refused, so the field length has a bound between the two.
        QTest::newRow("long fraction") << "0." + QByteArray(900, '3') << 21845;
        // Rows from here down hold -1: an explicit sign of either kind, anything above 1, trailing
        // or foreign characters, and nan, inf or hex forms are all refused.
        QTest::newRow("sign -") << QByteArray("-0.5") << -1;
        QTest::newRow("sign +") << QByteArray("+0.5") << -1;
        QTest::newRow("above 1") << QByteArray("1.00001") << -1;
        QTest::newRow("2") << QByteArray("2") << -1;
        QTest::newRow("1e1") << QByteArray("1e1") << -1;
        QTest::newRow("1e99999") << QByteArray("1e99999") << -1;
        QTest::newRow("garbage after") << QByteArray("0.5x") << -1;
        QTest::newRow("comma") << QByteArray("0,5") << -1;
        QTest::newRow("exponent without digits") << QByteArray("0.5e") << -1;
        QTest::newRow("dot alone") << QByteArray(".") << -1;
        QTest::newRow("nan") << QByteArray("nan") << -1;
        QTest::newRow("inf") << QByteArray("inf") << -1;
        QTest::newRow("hex") << QByteArray("0x1") << -1;
        QTest::newRow("field of 999 characters") << "0." + QByteArray(997, '0') << -1;
        // clang-format on
    }

    void values()
    {
        QFETCH(QByteArray, red);
        QFETCH(int, stored);
        const QString path = dir.filePath("value.icm");
        // Set 5's red field gets the row's text. Green 0.5 and blue 0.25 fill the other two fields
        // to check that the rest of the line was still read.
        QVERIFY(WriteAll(path, WithDataLine(fixed, 5, "5 " + red + " 0.5 0.25")));
        const bool parsed = LoadProfile(*tree, path);
        // A refused row checks only the return value; the blocks test checks that a refusal leaves
        // the Mode as it was.
        QCOMPARE(parsed, stored >= 0);
        if (parsed) {
            QCOMPARE(int(tree->currentMode()->ramp.red[5]), stored);
            // 32768 and 16384 are 0.5 and 0.25 scaled by 65535 and rounded, as in the rows above.
            QCOMPARE(int(tree->currentMode()->ramp.green[5]), 32768);
            QCOMPARE(int(tree->currentMode()->ramp.blue[5]), 16384);
        }
    }

    // Whole blocks. Every refused file logs "found" and "failed to parse" and
    // leaves the Mode exactly as it was.
    void blocks_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("parsed");

        // block drops the profile header and starts at the set count line; data starts at
        // BEGIN_DATA and has no set count at all.
        const QByteArray block = fixed.mid(fixed.indexOf("NUMBER_OF_SETS 256\n"));
        const QByteArray data = block.mid(block.indexOf("BEGIN_DATA\n"));
        auto sets = [&](const QByteArray& line) {
            // replace changes every copy of the line in the whole fixture.
            QByteArray b = fixed;
            return b.replace("NUMBER_OF_SETS 256\n", line);
        };
        // The block cut after its `lines` first data lines.
        auto cut = [&](int lines) {
            QByteArray b = block;
            // Each pass steps past one line end, so cut(256) keeps all sets with their line ends
            // and cut(0) keeps only up to BEGIN_DATA and its line end.
            qsizetype at = b.indexOf("BEGIN_DATA\n") + 11;
            for (int i = 0; i < lines; ++i)
                at = b.indexOf('\n', at) + 1;
            return b.left(at);
        };

        // clang-format off
        QTest::newRow("block alone") << block << true;
        // A match that breaks off ("NN", or "NUMBER_OF_SETS 25" followed by another N) does not
        // stop the search from finding the whole marker right after it.
        QTest::newRow("after NN") << "NNUMBER_OF_SETS 256\n" + data << true;
        QTest::newRow("after NUMBER_OF_SETS 25") << "NUMBER_OF_SETS 25NUMBER_OF_SETS 256\n" + data << true;
        // chopped(1) drops the last line end, so the file ends right after the final blue value.
        QTest::newRow("ends after the last value") << cut(256).chopped(1) << true;
        // One blank before the line end is accepted, as the %g fixtures have one, but two spaces
        // anywhere in the line are not.
        QTest::newRow("blank before the blue line end") << WithDataLine(block, 7, "7 0.1 0.2 0.3 ") << true;
        QTest::newRow("empty file") << QByteArray() << false;
        QTest::newRow("no block") << fixed.left(fixed.indexOf("NUMBER_OF_SETS 256")) << false;
        // The count must be exactly 256 followed straight by a line end. 2560 starts with 256 and
        // is still refused, and so are a blank or an empty line after the count.
        QTest::newRow("NUMBER_OF_SETS 1024") << sets("NUMBER_OF_SETS 1024\n") << false;
        QTest::newRow("NUMBER_OF_SETS 2560") << sets("NUMBER_OF_SETS 2560\n") << false;
        QTest::newRow("blank after 256") << sets("NUMBER_OF_SETS 256 \n") << false;
        QTest::newRow("blank line before BEGIN_DATA") << sets("NUMBER_OF_SETS 256\n\n") << false;
        // Once "NUMBER_OF_SETS 256" is found in full, that occurrence is judged alone, and a valid
        // block later in the file does not rescue it.
        QTest::newRow("first occurrence decides") << "NUMBER_OF_SETS 256 \n" + block << false;
        // replace turns the marker into "BEGIN_DAT\n\n".
        QTest::newRow("BEGIN_DAT") << QByteArray(block).replace("BEGIN_DATA", "BEGIN_DAT\n") << false;
        QTest::newRow("ends in NUMBER_OF_SETS 256") << QByteArray("NUMBER_OF_SETS 256") << false;
        QTest::newRow("ends in BEGIN_DATA") << QByteArray("NUMBER_OF_SETS 256\nBEGIN_DA") << false;
        QTest::newRow("ends before the 256th line") << cut(255) << false;
        QTest::newRow("ends after BEGIN_DATA") << cut(0) << false;
        QTest::newRow("two spaces") << WithDataLine(block, 9, "9  0.1 0.2 0.3") << false;
        QTest::newRow("two spaces before blue") << WithDataLine(block, 9, "9 0.1 0.2  0.3") << false;
        QTest::newRow("missing field") << WithDataLine(block, 9, "9 0.1 0.2") << false;
        QTest::newRow("missing index") << WithDataLine(block, 9, "0.1 0.2 0.3") << false;
        QTest::newRow("extra field") << WithDataLine(block, 9, "9 0.1 0.2 0.3 0.4") << false;
        QTest::newRow("empty line") << WithDataLine(block, 200, "") << false;
        QTest::newRow("blue above 1") << WithDataLine(block, 255, "255 1.0 1.0 1.5") << false;
        QTest::newRow("index of 999 characters") << WithDataLine(block, 3, QByteArray(999, '3') + " 0.1 0.2 0.3") << false;
        // clang-format on
    }

    void blocks()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, parsed);
        const QString path = dir.filePath("block.icm");
        QVERIFY(WriteAll(path, content));
        // The return value alone does not prove the outcome, so the branches below also check the
        // Mode and the exact log text.
        QCOMPARE(LoadProfile(*tree, path), parsed);
        Mode* mode = tree->currentMode();
        CloseActivityLog();
        // The log writes paths in the local 8-bit encoding.
        const QByteArray name = path.toLocal8Bit();
        if (parsed) {
            QCOMPARE(mode->profileName, path);
            QCOMPARE(ReadAll(logPath),
                     "Successfully found color profile: " + name + "\nSuccessfully parsed color profile: " + name
                         + "\n\n");
        } else {
            // A refused block must leave the name, the flag and every ramp entry exactly as init
            // set them.
            QCOMPARE(mode->profileName, QStringLiteral("/old/profile.icm"));
            QVERIFY(mode->hasFileRamp);
            QVERIFY(RampsEqual(mode->ramp, Marker()));
            QCOMPARE(ReadAll(logPath),
                     "Successfully found color profile: " + name + "\nFailed to parse color profile: " + name + "\n\n");
        }
    }

    // CR LF line ends read like LF ones, %g values and a trailing blank included.
    void crlfLikeLf()
    {
        QByteArray crlf = WithDataLine(fixed, 5, "5 1 5.07705e-06 0.50000 ");
        crlf.replace("\n", "\r\n");
        const QString path = dir.filePath("crlf.icm");
        QVERIFY(WriteAll(path, crlf));
        QVERIFY(LoadProfile(*tree, path));
        GammaRamp want = fixedRamp;
        // Expected values: 1 gives 65535, 5.07705e-06 × 65535 ≈ 0.33 gives 0, and 0.5 gives 32768.
        // Every other entry stays as in fixed.ramp.
        want.red[5] = 65535;
        want.green[5] = 0;
        want.blue[5] = 32768;
        QVERIFY(RampsEqual(tree->currentMode()->ramp, want));
    }

    // Names that are not files are stored as they are, without opening anything.
    void builtInNames_data()
    {
        QTest::addColumn<QString>("name");
        for (const char* name : { "", "LINEAR", "NULL", "RED", "GREEN", "BLUE", "YELLOW", "CYAN", "MAGENTA" })
            QTest::newRow(*name ? name : "empty") << QString::fromLatin1(name);
    }

    void builtInNames()
    {
        QFETCH(QString, name);
        // A built-in name is accepted with hasFileRamp cleared, and the log stays empty.
        QVERIFY(LoadProfile(*tree, name));
        QCOMPARE(tree->currentMode()->profileName, name);
        QVERIFY(!tree->currentMode()->hasFileRamp);
        CloseActivityLog();
        QCOMPARE(ReadAll(logPath), QByteArray());
    }

    // "linear" is no built-in name: it is a file, and there is none. What is
    // not a regular file, or is far too large to be a profile, is not read.
    void missingFile_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("reason");
        // A missing file gives only the failure line; a directory or an oversized file also gets a
        // reason line that names the path.
        QTest::newRow("linear") << QStringLiteral("linear") << QByteArray();
        QTest::newRow("missing path") << dir.filePath("gone/profile.icm") << QByteArray();
        QTest::newRow("directory") << dir.path() << dir.path().toLocal8Bit() + " is a directory, not a regular file.\n";
        QTest::newRow("over 64 MiB") << dir.filePath(
            "huge.icm") << dir.filePath("huge.icm").toLocal8Bit() + " is larger than 64 MiB; it is not read.\n";
    }

    void missingFile()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, reason);
        if (name.endsWith("huge.icm")) {
            // resize makes the file one byte past maxProfileFileSize without writing any data.
            QFile huge(name); // sparse: no disk space taken
            QVERIFY(huge.open(QIODevice::WriteOnly) && huge.resize(maxProfileFileSize + 1));
        }
        // Every case fails and leaves the Mode untouched. The log holds the failure line, the
        // reason if there is one, then the empty line that ends the entry.
        QVERIFY(!LoadProfile(*tree, name));
        QCOMPARE(tree->currentMode()->profileName, QStringLiteral("/old/profile.icm"));
        QVERIFY(RampsEqual(tree->currentMode()->ramp, Marker()));
        CloseActivityLog();
        QCOMPARE(ReadAll(logPath), "Failed to open color profile: " + name.toLocal8Bit() + "\n" + reason + "\n");
    }

    // A non-ASCII path is opened and logged in the local 8-bit encoding.
    void nonAsciiPath()
    {
        const QString path = dir.filePath(QStringLiteral("Écran – calibré.icm"));
        QVERIFY(QFile::copy(dataDir + "/fixed_lf.icm", path));
        QVERIFY(LoadProfile(*tree, path));
        QCOMPARE(tree->currentMode()->profileName, path);
        CloseActivityLog();
        QVERIFY(ReadAll(logPath).contains("Écran – calibré.icm\n\n"));
    }

    // Files found by fuzzing ReadCalibration; each must be refused or read
    // without a fault.
    void regressions_data() { AddFileRows(dataDir + "/regress"); }

    void regressions()
    {
        QFETCH(QString, path);
        // AddFileRows leaves a row with an empty path when the folder holds no files, and that row
        // is skipped.
        if (path.isEmpty())
            QSKIP("no files kept in tests/data/profile/regress");
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly | QIODevice::Text));
        GammaRamp ramp;
        // ReadCalibration is called directly, without LoadProfile or the Tree. Its result is
        // ignored, because the test asks only that the call returns.
        ReadCalibration(file, ramp);
    }

private:
    // dir lives for the whole run and holds the log and every file a test writes; the file names
    // are reused from test to test.
    QTemporaryDir dir;
    QString logPath;
    QByteArray fixed;
    GammaRamp fixedRamp;
    // init recreates the tree, so each test gets a Mode set to the Marker ramp.
    std::unique_ptr<Tree> tree;
};

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestProfile)
#include "test_profile.moc"
