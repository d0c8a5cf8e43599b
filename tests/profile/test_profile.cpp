// The profile calibration reader: finding the CGATS block inside a profile,
// reading its 256 sets exactly, refusing malformed blocks with the Mode left
// as it was, reading the vcgt tag of profiles without a block, the linear
// ramp of display profiles with neither, the log lines of each outcome, and
// a profile's description.

#include "core/activitylog.h"
#include "profile/profile.h"
#include "ramps/gammaramp.h"
#include "support/testfiles.h"
#include "support/testlog.h"
#include "support/vcgtprofile.h"
#include "tree/loadprofile.h"
#include "tree/tree.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>

// Registers GammaRamp with the meta-type system so that vcgt_data can declare a GammaRamp column
// and vcgt can take it back with QFETCH.
Q_DECLARE_METATYPE(GammaRamp)

namespace {

// String-literal concatenation joins the build-supplied RK_TEST_DATA_DIR with "/profile"; every
// fixture file, the expected ramps and the regress folder are looked up under this directory.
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
    // The data lines start 11 characters past the match, the length of "BEGIN_DATA\n"; the block
    // must contain that text and at least index + 1 data lines that each end in a line end.
    const qsizetype begin = block.indexOf("BEGIN_DATA\n");
    qsizetype start = begin + 11;
    // Each pass skips one whole line, so for index 5 start lands on the sixth data line; only that
    // line's text is replaced and its line end is kept.
    for (int i = 0; i < index; ++i)
        start = block.indexOf('\n', start) + 1;
    const qsizetype end = block.indexOf('\n', start);
    return block.replace(start, end - start, line);
}

// A ramp that differs from every fixture, to show that a failed load changes nothing.
GammaRamp Marker()
{
    // Every entry of all three channels is set, to 4242 + channel + entry (at most 4499), so a
    // ramp equal to this after a refused load shows that nothing was written.
    GammaRamp ramp;
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 256; ++i)
            ramp[c][i] = static_cast<std::uint16_t>(4242 + c + i);
    return ramp;
}

// A distinct smooth curve per channel, 0 … 1.
double Curve(int channel, double x)
{
    // The exponents and scales differ per channel, so a reader that swapped or merged channels
    // would fail; at x = 1 the curves end at 1.0, 0.98 and 0.955.
    const double gamma[3] = { 1 / 1.1, 1.05, 2.2 };
    const double scale[3] = { 1.0, 0.98, 0.955 };
    return scale[channel] * std::pow(x, gamma[channel]);
}

// Rounds half up onto the 16-bit scale: Level(1.0) is 65535 and Level(0.5) is floor(32767.5 + 0.5)
// = 32768, the same rounding the values rows expect from the reader.
int Level(double value)
{
    return static_cast<int>(std::floor(value * 65535.0 + 0.5));
}

// Entries of each channel's curve at `count` points, as `entrySize`-byte values.
std::vector<std::vector<int>> CurveEntries(int channels, int count, int entrySize)
{
    // One-byte entries are scaled to 255; every other entry size, 3 and 4 included, is scaled to
    // 65535.
    const double top = entrySize == 1 ? 255.0 : 65535.0;
    std::vector<std::vector<int>> entries(channels);
    // Point k sits at k / (count - 1), so the first entry is the curve at 0 and the last is the
    // curve at 1; count must be at least 2.
    for (int c = 0; c < channels; ++c)
        for (int k = 0; k < count; ++k)
            entries[c].push_back(static_cast<int>(std::lround(Curve(c, k / double(count - 1)) * top)));
    return entries;
}

// A ramp from a function of channel and input level.
template <typename F> GammaRamp RampOf(F level)
{
    // The cast keeps the low 16 bits, so each level function must stay within 0 … 65535; i * 200
    // tops out at 51000.
    GammaRamp ramp;
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 256; ++i)
            ramp[c][i] = static_cast<std::uint16_t>(level(c, i));
    return ramp;
}

// The log of a profile that was found and not parsed: the failure line, then
// one line of reason.
void VerifyParseFailure(const QByteArray& log, const QString& path, const QString& reason = {})
{
    const QByteArray name = path.toLocal8Bit();
    // A refused profile must log the "found" line, then the "failed to parse" line, then exactly
    // one reason line followed by a blank line.
    const QByteArray head
        = "Successfully found color profile: " + name + "\nFailed to parse color profile: " + name + "\n";
    QVERIFY2(log.startsWith(head) && log.endsWith("\n\n"), log.constData());
    // Takes what lies between the two head lines and the closing "\n\n", which is the reason line
    // without its line end.
    const QByteArray reasonLine = log.mid(head.size(), log.size() - head.size() - 2);
    QVERIFY2(!reasonLine.isEmpty() && !reasonLine.contains('\n'), log.constData());
    // An empty reason is contained in any text, so for that default only the shape of the log is
    // checked.
    QVERIFY2(reasonLine.contains(reason.toUtf8()), log.constData());
}

} // namespace

// QTest calls init before each test function and each data row, and cleanup after, so every row
// starts from a fresh Tree and a newly opened log.
class TestProfile : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The temporary directory must exist before anything is written, because the log and every
        // generated profile live in it.
        QVERIFY(dir.isValid());
        // fixed is read once and edited by the data functions; WithDataLine needs it to contain
        // "BEGIN_DATA\n", which the check below guarantees.
        fixed = ReadAll(dataDir + "/fixed_lf.icm");
        fixedRamp = RampFile(dataDir + "/fixed.ramp");
        QVERIFY(fixed.contains("BEGIN_DATA\n"));
    }

    void init()
    {
        QVERIFY(testLog.Open());
        // A single monitor, resolution and mode, whose old name and marker ramp are what a refused
        // load must leave untouched.
        tree = std::make_unique<Tree>();
        tree->AppendMonitor(DisplayDeviceA {});
        tree->AppendResolution(1920, 1080);
        tree->AppendMode(DevModeA {}, QStringLiteral("/old/profile.icm"));
        Mode* mode = tree->currentMode();
        mode->ramp = Marker();
        // hasFileRamp starts true, so builtInNames can show that a built-in name clears it and
        // withoutCalibration that a refusal keeps it.
        mode->hasFileRamp = true;
    }

    // Closes the log also for rows that never read it, such as those of values.
    void cleanup() { testLog.Close(); }

    // Real files: a block of fixed-point values with LF or CR LF line ends,
    // and one of %g values with a blank before each line end.
    void readsFixture_data()
    {
        QTest::addColumn<QString>("profile");
        QTest::addColumn<QString>("expected");
        // The LF and CR LF fixtures are compared against the same expected ramp, so line ends must
        // not change a single value.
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
        QCOMPARE(mode->profileName, profile);
        QVERIFY(mode->hasFileRamp);
        const GammaRamp want = RampFile(expected);
        for (int c = 0; c < 3; ++c)
            QCOMPARE(mode->ramp[c], want[c]);
        testLog.Close();
        // A successful read logs exactly two lines and a blank line, nothing more.
        QCOMPARE(testLog.Text(),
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
        // 0.0039216 × 65535 is 256.9997…, which rounds to 257; likewise 7.7e-06 gives 0.505 and
        // rounds to 1, while 5.07705e-06 gives 0.333 and rounds to 0.
        QTest::newRow("0.0039216") << QByteArray("0.0039216") << 257;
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
        QTest::newRow("0e999") << QByteArray("0e999") << 0;
        // A fraction of 900 threes is 902 characters and is still read as one third, 21845, while
        // the 999-character field below is refused; the reader's length limit lies between the
        // two.
        QTest::newRow("long fraction") << "0." + QByteArray(900, '3') << 21845;
        // Signs are refused outright, even where the value would be in range.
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
        QVERIFY(WriteAll(path, WithDataLine(fixed, 5, "5 " + red + " 0.5 0.25")));
        const bool parsed = LoadProfile(*tree, path);
        // A stored value of -1 in the data row means the whole file must be refused.
        QCOMPARE(parsed, stored >= 0);
        if (parsed) {
            QCOMPARE(int(tree->currentMode()->ramp.red[5]), stored);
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

        // block starts at the keyword line and data at BEGIN_DATA, so rows can rebuild a block
        // with different text before the data.
        const QByteArray block = fixed.mid(fixed.indexOf("NUMBER_OF_SETS 256\n"));
        const QByteArray data = block.mid(block.indexOf("BEGIN_DATA\n"));
        // sets swaps the keyword line of the whole file, profile bytes and all, for the given
        // text.
        auto sets = [&](const QByteArray& line) {
            QByteArray b = fixed;
            return b.replace("NUMBER_OF_SETS 256\n", line);
        };
        // The block cut after its `lines` first data lines.
        auto cut = [&](int lines) {
            QByteArray b = block;
            // Keeps the header and the first `lines` data lines, each with its line end; cut(0)
            // stops right after BEGIN_DATA.
            qsizetype at = b.indexOf("BEGIN_DATA\n") + 11;
            for (int i = 0; i < lines; ++i)
                at = b.indexOf('\n', at) + 1;
            return b.left(at);
        };

        // clang-format off
        QTest::newRow("block alone") << block << true;
        // The reader searches for the keyword text itself, so a stray leading N or an incomplete
        // "NUMBER_OF_SETS 25" in front of the real line does not hide it.
        QTest::newRow("after NN") << "NNUMBER_OF_SETS 256\n" + data << true;
        QTest::newRow("after NUMBER_OF_SETS 25") << "NUMBER_OF_SETS 25NUMBER_OF_SETS 256\n" + data << true;
        // Dropping the final line end after the 256th line is still accepted.
        QTest::newRow("ends after the last value") << cut(256).chopped(1) << true;
        QTest::newRow("blank before the blue line end") << WithDataLine(block, 7, "7 0.1 0.2 0.3 ") << true;
        QTest::newRow("empty file") << QByteArray() << false;
        QTest::newRow("no block") << fixed.left(fixed.indexOf("NUMBER_OF_SETS 256")) << false;
        QTest::newRow("NUMBER_OF_SETS 1024") << sets("NUMBER_OF_SETS 1024\n") << false;
        QTest::newRow("NUMBER_OF_SETS 2560") << sets("NUMBER_OF_SETS 2560\n") << false;
        QTest::newRow("blank after 256") << sets("NUMBER_OF_SETS 256 \n") << false;
        QTest::newRow("blank line before BEGIN_DATA") << sets("NUMBER_OF_SETS 256\n\n") << false;
        // A first "NUMBER_OF_SETS 256" followed by a blank is taken as the block and refused, even
        // though a good block follows it.
        QTest::newRow("first occurrence decides") << "NUMBER_OF_SETS 256 \n" + block << false;
        QTest::newRow("BEGIN_DAT") << QByteArray(block).replace("BEGIN_DATA", "BEGIN_DAT\n") << false;
        QTest::newRow("ends in NUMBER_OF_SETS 256") << QByteArray("NUMBER_OF_SETS 256") << false;
        QTest::newRow("ends in BEGIN_DATA") << QByteArray("NUMBER_OF_SETS 256\nBEGIN_DA") << false;
        QTest::newRow("ends before the 256th line") << cut(255) << false;
        QTest::newRow("ends after BEGIN_DATA") << cut(0) << false;
        // Fields must be separated by exactly one space; a doubled space anywhere on a line
        // refuses the file.
        QTest::newRow("two spaces") << WithDataLine(block, 9, "9  0.1 0.2 0.3") << false;
        QTest::newRow("two spaces before blue") << WithDataLine(block, 9, "9 0.1 0.2  0.3") << false;
        QTest::newRow("missing field") << WithDataLine(block, 9, "9 0.1 0.2") << false;
        QTest::newRow("missing index") << WithDataLine(block, 9, "0.1 0.2 0.3") << false;
        QTest::newRow("extra field") << WithDataLine(block, 9, "9 0.1 0.2 0.3 0.4") << false;
        QTest::newRow("empty line") << WithDataLine(block, 200, "") << false;
        QTest::newRow("blue above 1") << WithDataLine(block, 255, "255 1.0 1.0 1.5") << false;
        // The set index, too, is bound by the field length limit.
        QTest::newRow("index of 999 characters") << WithDataLine(block, 3, QByteArray(999, '3') + " 0.1 0.2 0.3") << false;
        // clang-format on
    }

    void blocks()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, parsed);
        const QString path = dir.filePath("block.icm");
        QVERIFY(WriteAll(path, content));
        // Each row writes over the same file name in the temporary directory and then compares the
        // load's result with the row's expectation.
        QCOMPARE(LoadProfile(*tree, path), parsed);
        Mode* mode = tree->currentMode();
        testLog.Close();
        const QByteArray name = path.toLocal8Bit();
        if (parsed) {
            QCOMPARE(mode->profileName, path);
            QCOMPARE(testLog.Text(),
                     "Successfully found color profile: " + name + "\nSuccessfully parsed color profile: " + name
                         + "\n\n");
        } else {
            // On refusal the mode keeps its old name, its file-ramp flag and the marker ramp
            // exactly.
            QCOMPARE(mode->profileName, QStringLiteral("/old/profile.icm"));
            QVERIFY(mode->hasFileRamp);
            QVERIFY(RampsEqual(mode->ramp, Marker()));
            // These files are bare text or broken blocks, so the reason names both the block and
            // the missing ICC profile.
            VerifyParseFailure(testLog.Text(), path, "no readable calibration table; not an ICC profile");
        }
    }

    // Display profiles without a calibration block: their vcgt tag, in each of
    // its forms, read through Little CMS. expected is compared within
    // tolerance; an empty reason means the profile loads.
    void vcgt_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<GammaRamp>("expected");
        QTest::addColumn<int>("tolerance");
        QTest::addColumn<QString>("reason");

        // The reference curve is sampled at 256 levels by the same rounding that Level applies.
        const GammaRamp curves = RampOf([](int c, int i) { return Level(Curve(c, i / 255.0)); });
        const std::vector<std::vector<int>> table8 = CurveEntries(3, 256, 1);
        // Eight-bit entries are expected widened by 257, so 255 becomes 65535 and 0 stays 0.
        const GammaRamp from8 = RampOf([&](int c, int i) { return table8[c][i] * 257; });
        const std::vector<std::vector<int>> mono = CurveEntries(1, 256, 2);
        const GammaRamp fromMono = RampOf([&](int, int i) { return mono[0][i]; });
        const std::array<VcgtFormula, 3> formulas = { { { 2.2, 0.02, 0.98 }, { 1.8, 0.0, 1.0 }, { 2.4, 0.05, 0.9 } } };
        const GammaRamp fromFormulas = RampOf([&](int c, int i) {
            const VcgtFormula& f = formulas[c];
            return Level(f.min + (f.max - f.min) * std::pow(i / 255.0, f.gamma));
        });
        // Above i = 170 the formula 1.5 × i / 255 would exceed 1, so every such entry is expected
        // at 65535.
        const GammaRamp clamped = RampOf([](int, int i) { return Level(std::min(1.0, 1.5 * i / 255.0)); });
        const std::vector<std::vector<int>> full = CurveEntries(3, 256, 2);
        const QByteArray fullTag = VcgtTableTag(full, 2);
        const QByteArray block = fixed.mid(fixed.indexOf("CAL "));
        // none is never compared: for rows with a reason, vcgt returns before looking at the
        // expected ramp.
        const GammaRamp none;

        // clang-format off
        QTest::newRow("256 x 16 bits, written by Little CMS") << LcmsVcgtProfile(curves) << curves << 0 << QString();
        // A 1024-entry table must come out within one level of the 256-point curve.
        QTest::newRow("1024 x 16 bits") << DisplayProfile(VcgtTableTag(CurveEntries(3, 1024, 2), 2)) << curves << 1 << QString();
        QTest::newRow("256 x 8 bits") << DisplayProfile(VcgtTableTag(table8, 1)) << from8 << 0 << QString();
        QTest::newRow("single channel") << DisplayProfile(VcgtTableTag(mono, 2)) << fromMono << 0 << QString();
        QTest::newRow("single channel, 8 bits") << DisplayProfile(VcgtTableTag(CurveEntries(1, 256, 1), 1))
            << RampOf([&](int, int i) { return CurveEntries(1, 256, 1)[0][i] * 257; }) << 0 << QString();
        QTest::newRow("formula, written by Little CMS") << LcmsVcgtProfile(formulas) << fromFormulas << 1 << QString();
        QTest::newRow("formula above 1 is clamped") << DisplayProfile(VcgtFormulaTag({ { { 1, 0, 1.5 }, { 1, 0, 1.5 }, { 1, 0, 1.5 } } }))
            << clamped << 1 << QString();
        // A profile carrying both a valid calibration block and a vcgt tag is read from the block,
        // so the expected ramp is the fixture's.
        QTest::newRow("calibration block wins over vcgt") << DisplayProfile(fullTag, block) << fixedRamp << 0 << QString();
        // A broken block does not refuse the profile; the vcgt entries, already 16-bit, are
        // expected unchanged.
        QTest::newRow("broken block, vcgt read") << DisplayProfile(fullTag, WithDataLine(block, 9, "9 0.1 0.2"))
            << RampOf([&](int c, int i) { return full[c][i]; }) << 0 << QString();
        QTest::newRow("truncated at the file's end") << DisplayProfile(fullTag.chopped(100)) << none << 0 << QString("vcgt tag cut short");
        // The two byte counts in the reason differ by the 100 bytes chopped off the tag.
        QTest::newRow("truncated, a tag follows") << DisplayProfile(fullTag.chopped(100), QByteArray(4000, 'x')) << none << 0 << QString("vcgt tag cut short (1454 of 1554 bytes)");
        QTest::newRow("entries beyond the tag") << DisplayProfile(VcgtTableTag(full, 2, 300), QByteArray(4000, 'x')) << none << 0 << QString("vcgt tag cut short");
        // Each of these rows is refused, and the row's text is matched as a substring of the
        // reason line.
        QTest::newRow("zero entries") << DisplayProfile(VcgtTableTag({ {}, {}, {} }, 2)) << none << 0 << QString("vcgt tag refused");
        QTest::newRow("3-byte entries") << DisplayProfile(VcgtTableTag(full, 3)) << none << 0 << QString("vcgt tag refused (Unsupported bit depth");
        QTest::newRow("two channels") << DisplayProfile(VcgtTableTag({ full[0], full[1] }, 2)) << none << 0 << QString("vcgt tag refused");
        QTest::newRow("single channel, zero entries") << DisplayProfile(VcgtTableTag({ {} }, 2)) << none << 0 << QString("vcgt table of 0 entries");
        QTest::newRow("single channel, truncated") << DisplayProfile(VcgtTableTag(mono, 2).chopped(1)) << none << 0 << QString("vcgt tag cut short");
        QTest::newRow("single channel, 4-byte entries") << DisplayProfile(VcgtTableTag(mono, 4)) << none << 0 << QString("vcgt table of 256 entries of 4 bytes");
        QTest::newRow("formula, gamma 0") << DisplayProfile(VcgtFormulaTag({ { { 0, 0, 1 }, { 1, 0, 1 }, { 1, 0, 1 } } })) << none << 0 << QString("vcgt formula gives no curve");
        QTest::newRow("formula, min above max") << DisplayProfile(VcgtFormulaTag({ { { 1, 0, 1 }, { 2.2, 0.8, 0.2 }, { 1, 0, 1 } } })) << none << 0 << QString("vcgt formula gives no curve");
        QTest::newRow("formula cut short") << DisplayProfile(VcgtFormulaTag({ { {}, {}, {} } }).chopped(4), QByteArray(4000, 'x')) << none << 0 << QString("vcgt tag cut short");
        QTest::newRow("unknown form") << DisplayProfile(QByteArray("vcgt").append(4, '\0').append("\0\0\0\2", 4).append(48, '\1')) << none << 0 << QString("vcgt tag refused");
        // clang-format on
    }

    void vcgt()
    {
        QFETCH(QByteArray, content);
        QFETCH(GammaRamp, expected);
        QFETCH(int, tolerance);
        QFETCH(QString, reason);
        QVERIFY(!content.isEmpty());
        const QString path = dir.filePath("display.icc");
        QVERIFY(WriteAll(path, content));
        QCOMPARE(LoadProfile(*tree, path), reason.isEmpty());
        Mode* mode = tree->currentMode();
        testLog.Close();
        // A refused vcgt profile leaves the mode as init set it and logs one reason line.
        if (!reason.isEmpty()) {
            QCOMPARE(mode->profileName, QStringLiteral("/old/profile.icm"));
            QVERIFY(RampsEqual(mode->ramp, Marker()));
            VerifyParseFailure(testLog.Text(), path, reason);
            return;
        }
        QCOMPARE(mode->profileName, path);
        QVERIFY(mode->hasFileRamp);
        for (int c = 0; c < 3; ++c)
            for (int i = 0; i < 256; ++i)
                QVERIFY2(std::abs(mode->ramp[c][i] - expected[c][i]) <= tolerance,
                         qPrintable(QStringLiteral("channel %1, entry %2: %3, expected %4")
                                        .arg(c)
                                        .arg(i)
                                        .arg(mode->ramp[c][i])
                                        .arg(expected[c][i])));
        const QByteArray name = path.toLocal8Bit();
        QCOMPARE(testLog.Text(),
                 "Successfully found color profile: " + name + "\nSuccessfully parsed color profile: " + name + "\n\n");
    }

    // ICC profiles with no calibration curves at all: an RGB display's (or
    // another RGB device's or space's that colours can be converted into)
    // describes the display as it is and loads the linear ramp; any other
    // kind is refused. An empty reason means the profile loads.
    void withoutCalibration_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("reason");
        // These reference profiles come from argyll's installed files; ReadAll gives empty content
        // when they are absent, and the test body catches that.
        const QString argyll = QStringLiteral("/usr/share/color/argyll/ref/");
        const QString notRgb = QStringLiteral("no readable calibration table; no vcgt tag; not an RGB display's "
                                              "profile but %1");
        // clang-format off
        QTest::newRow("argyll's sRGB.icm") << ReadAll(argyll + "sRGB.icm") << QString();
        QTest::newRow("argyll's DisplayP3.icm") << ReadAll(argyll + "DisplayP3.icm") << QString();
        QTest::newRow("sRGB by Little CMS") << DisplayProfile({}) << QString();
        // The four-letter codes are ICC device classes: display, input, colour space, output and
        // device link; only RGB profiles of the first three classes load the linear ramp.
        QTest::newRow("RGB display, colour tables") << TableProfile("mntr", "RGB ") << QString();
        QTest::newRow("RGB input (a camera's)") << TableProfile("scnr", "RGB ") << QString();
        QTest::newRow("RGB colour space") << TableProfile("spac", "RGB ") << QString();
        QTest::newRow("CMYK output") << TableProfile("prtr", "CMYK") << notRgb.arg("an output profile for CMYK data");
        QTest::newRow("RGB output (a printer's)") << TableProfile("prtr", "RGB ") << notRgb.arg("an output profile for RGB data");
        QTest::newRow("grey display") << TableProfile("mntr", "GRAY") << notRgb.arg("a display profile for GRAY data");
        QTest::newRow("argyll's lab2lab.icm") << ReadAll(argyll + "lab2lab.icm") << notRgb.arg("an input profile for Lab data");
        QTest::newRow("device link") << TableProfile("link", "RGB ") << notRgb.arg("a device link for RGB data");
        // An RGB display profile still fails when it has neither a matrix nor a BToA table.
        QTest::newRow("RGB display with no way into it") << TableProfile("mntr", "RGB ", false)
            << QString("no readable calibration table; no vcgt tag; an RGB profile no colours can be converted into (no matrix and no BToA table)");
        // clang-format on
    }

    void withoutCalibration()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, reason);
        // An empty row content means a reference profile was not installed, so the message points
        // to the package rather than to the reader.
        QVERIFY2(!content.isEmpty(),
                 "profile missing: argyll's reference profiles come with the Debian package argyll");
        const QString path = dir.filePath("display.icc");
        QVERIFY(WriteAll(path, content));
        QCOMPARE(LoadProfile(*tree, path), reason.isEmpty());
        Mode* mode = tree->currentMode();
        testLog.Close();
        // hasFileRamp holds either way: a refusal keeps the value set in init, and a profile
        // without curves loads the linear ramp as a file ramp.
        QVERIFY(mode->hasFileRamp);
        if (!reason.isEmpty()) {
            QCOMPARE(mode->profileName, QStringLiteral("/old/profile.icm"));
            QVERIFY(RampsEqual(mode->ramp, Marker()));
            VerifyParseFailure(testLog.Text(), path, reason);
            const QByteArray log = testLog.Text();
            // Here the reason must be the whole last line, not just contained in it.
            QVERIFY2(log.endsWith("\n" + reason.toUtf8() + "\n\n"), log.constData());
            return;
        }
        QCOMPARE(mode->profileName, path);
        QVERIFY(RampsEqual(mode->ramp, MakeLinearRamp()));
        const QByteArray name = path.toLocal8Bit();
        // Loading the linear ramp logs a different second line in place of the "parsed" one.
        QCOMPARE(testLog.Text(),
                 "Successfully found color profile: " + name + "\nColor profile " + name
                     + " has no calibration curves: the linear ramp is loaded.\n\n");
    }

    // The name the editor shows beside a profile's path: its 'desc' tag in
    // the user's language where the profile has it.
    void description_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("description");
        // The multi-language description lists English first, which is what the fallback rows rely
        // on.
        const QByteArray languages
            = DescribedProfile({ { "en", "US", "Studio display" }, { "de", "DE", "Studiobildschirm" } });
        // clang-format off
        QTest::newRow("argyll's sRGB.icm") << ReadAll("/usr/share/color/argyll/ref/sRGB.icm") << "en_GB"
            << "sRGB IEC61966-2.1 (Equivalent to www.srgb.com 1998 HP profile)";
        QTest::newRow("the user's language") << languages << "de_DE" << "Studiobildschirm";
        // A matching language is enough; the region is not needed.
        QTest::newRow("the language, another region") << languages << "de_AT" << "Studiobildschirm";
        // A language the profile lacks falls back to its first entry.
        QTest::newRow("a language it lacks: the first") << languages << "fr_FR" << "Studio display";
        QTest::newRow("longer than 63 characters") << DescribedProfile({ { "en", "US", "Studio display, calibrated to D65, gamma 2.2, 120 cd/m2, on 17 December 2026" } })
            << "en_US" << "Studio display, calibrated to D65, gamma 2.2, 120 cd/m2, on 17 December 2026";
        // Line ends and tabs collapse to single spaces and the ends are trimmed.
        QTest::newRow("on one line") << DescribedProfile({ { "en", "US", " Studio\r\ndisplay\t D65 " } }) << "en_US"
            << "Studio display D65";
        QTest::newRow("a profile with calibration") << LcmsVcgtProfile(RampOf([](int, int i) { return i * 200; }))
            << "en_US" << "sRGB built-in";
        // A bare calibration file or an empty file has no description, and the result is an empty
        // string.
        QTest::newRow("a calibration file") << fixed << "en_US" << "";
        QTest::newRow("empty file") << QByteArray() << "en_US" << "";
        // clang-format on
    }

    void description()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, locale);
        QFETCH(QString, description);
        const QString path = dir.filePath("described.icc");
        QVERIFY(WriteAll(path, content));
        // The locale string is turned into a QLocale so that the language lookup runs as it would
        // for a user.
        QCOMPARE(ReadProfileDescription(path, QLocale(locale)), description);
    }

    // Nothing to describe where nothing is read.
    void descriptionOfNoProfile()
    {
        // A missing file and a directory both give an empty string, through the overload without a
        // locale.
        QCOMPARE(ReadProfileDescription(dir.filePath("missing.icc")), QString());
        QCOMPARE(ReadProfileDescription(dir.path()), QString());
    }

    // CR LF line ends read like LF ones, %g values and a trailing blank included.
    void crlfLikeLf()
    {
        QByteArray crlf = WithDataLine(fixed, 5, "5 1 5.07705e-06 0.50000 ");
        // Every "\n" in the file is replaced, including any inside the profile's binary part, and
        // the block must still read.
        crlf.replace("\n", "\r\n");
        const QString path = dir.filePath("crlf.icm");
        QVERIFY(WriteAll(path, crlf));
        QVERIFY(LoadProfile(*tree, path));
        GammaRamp want = fixedRamp;
        want.red[5] = 65535;
        want.green[5] = 0;
        want.blue[5] = 32768;
        // Only entry 5 differs from the fixture's ramp, so the CR LF ends shifted no other value.
        QVERIFY(RampsEqual(tree->currentMode()->ramp, want));
    }

    // Names that are not files are stored as they are, without opening anything.
    void builtInNames_data()
    {
        QTest::addColumn<QString>("name");
        // QTest row names must not be empty, so the empty name gets the tag "empty".
        for (const char* name : { "", "LINEAR", "NULL", "RED", "GREEN", "BLUE", "YELLOW", "CYAN", "MAGENTA" })
            QTest::newRow(*name ? name : "empty") << QString::fromLatin1(name);
    }

    void builtInNames()
    {
        QFETCH(QString, name);
        QVERIFY(LoadProfile(*tree, name));
        QCOMPARE(tree->currentMode()->profileName, name);
        // A built-in name replaces the profile name, clears the file-ramp flag and writes nothing
        // to the log.
        QVERIFY(!tree->currentMode()->hasFileRamp);
        testLog.Close();
        QCOMPARE(testLog.Text(), QByteArray());
    }

    // "linear" is no built-in name: it is a file, and there is none. What is
    // not a regular file, or is far too large to be a profile, is not read.
    void missingFile_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("reason");
        // A reason line that names no path is written after the "Failed to open" line, which
        // carries the name.
        QTest::newRow("linear") << QStringLiteral("linear") << QByteArray("The file is missing.\n");
        QTest::newRow("missing path") << dir.filePath("gone/profile.icm") << QByteArray("The file is missing.\n");
        QTest::newRow("directory") << dir.path() << dir.path().toLocal8Bit() + " is a directory, not a regular file.\n";
        // The huge file is created in the test body, not here, so this row only names it.
        QTest::newRow("over 64 MiB") << dir.filePath(
            "huge.icm") << dir.filePath("huge.icm").toLocal8Bit() + " is larger than 64 MiB; it is not read.\n";
    }

    void missingFile()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, reason);
        if (name.endsWith("huge.icm")) {
            // One byte over maxProfileFileSize is enough to be refused; the QFile closes at the
            // end of this scope, before the load.
            QFile huge(name); // sparse: no disk space taken
            QVERIFY(huge.open(QIODevice::WriteOnly) && huge.resize(maxProfileFileSize + 1));
        }
        QVERIFY(!LoadProfile(*tree, name));
        QCOMPARE(tree->currentMode()->profileName, QStringLiteral("/old/profile.icm"));
        QVERIFY(RampsEqual(tree->currentMode()->ramp, Marker()));
        testLog.Close();
        // An open failure logs the failure line, the reason line and a blank line, and leaves the
        // mode untouched.
        QCOMPARE(testLog.Text(), "Failed to open color profile: " + name.toLocal8Bit() + "\n" + reason + "\n");
    }

    // A non-ASCII path is opened and logged in the local 8-bit encoding.
    void nonAsciiPath()
    {
        // The path mixes accented letters and an en dash, so it cannot be passed on as plain
        // ASCII.
        const QString path = dir.filePath(QStringLiteral("Écran – calibré.icm"));
        QVERIFY(QFile::copy(dataDir + "/fixed_lf.icm", path));
        QVERIFY(LoadProfile(*tree, path));
        QCOMPARE(tree->currentMode()->profileName, path);
        testLog.Close();
        // The path must appear just before the closing blank line, that is, at the end of the
        // final "parsed" line.
        QVERIFY(testLog.Text().contains("Écran – calibré.icm\n\n"));
    }

    // Files found by fuzzing ReadCalibration; each must be refused or read
    // without a fault.
    void regressions_data() { AddFileRows(dataDir + "/regress"); }

    void regressions()
    {
        QFETCH(QString, path);
        // AddFileRows gives an empty path when the folder holds no files, and this row then skips.
        if (path.isEmpty())
            QSKIP("no files kept in tests/data/profile/regress");
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly | QIODevice::Text));
        GammaRamp ramp;
        // The result is ignored: the row only requires ReadCalibration to return without a fault.
        ReadCalibration(file, ramp);
    }

private:
    // dir is declared before testLog, so it is built first and testLog can be given its path;
    // members are built in declaration order and destroyed in reverse.
    QTemporaryDir dir;
    TestLog testLog { dir.path() };
    QByteArray fixed;
    GammaRamp fixedRamp;
    // Replaced by init before every row.
    std::unique_ptr<Tree> tree;
};

// Runs the tests under a QCoreApplication without a GUI; the .moc include that follows is needed
// because the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestProfile)
#include "test_profile.moc"
