/*
 * Checks the ramp helpers against the shared built-in curves: the linear ramp's values, the six
 * tints and their lookup by name, truncation to 8 or 10 bits, equality, copying, and conversion to
 * and from a flat device block. It also checks which names count as profile files rather than
 * reserved curve names. Each data-driven slot takes its rows from the matching _data function.
 * BuildBuiltInCurves runs once before any slot, since every slot reads the BuiltInCurves it fills.
 */
#include "ramps/gammaramp.h"

#include <QtTest>

class TestRamps : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { BuildBuiltInCurves(); }

    void linearRamp_data();
    void linearRamp();
    void tints_data();
    void tints();
    void clampToBitDepth_data();
    void clampToBitDepth();
    void clampLeavesOtherDepthsUntouched_data();
    void clampLeavesOtherDepthsUntouched();
    void rampsEqual_data();
    void rampsEqual();
    void copyRampIsIndependent();
    void deviceLayout();
    void isProfileFileName_data();
    void isProfileFileName();
};

void TestRamps::linearRamp_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("value");
    QTest::newRow("0") << 0 << 0;
    // Each entry is 257 * i, so the ramp spans the full 16-bit range: 1 gives 257, 128 gives 32896
    // and 255 gives 65535.
    QTest::newRow("1") << 1 << 257;
    QTest::newRow("128") << 128 << 32896;
    QTest::newRow("255") << 255 << 65535;
}

void TestRamps::linearRamp()
{
    QFETCH(int, index);
    QFETCH(int, value);
    const GammaRamp& linear = BuiltInCurves.linearRamp;
    QCOMPARE(int(linear.red[index]), value);
    QCOMPARE(int(linear.green[index]), value);
    QCOMPARE(int(linear.blue[index]), value);
}

void TestRamps::tints_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("fullRed");
    QTest::addColumn<bool>("fullGreen");
    QTest::addColumn<bool>("fullBlue");
    QTest::newRow("RED") << 0 << "RED" << true << false << false;
    QTest::newRow("GREEN") << 1 << "GREEN" << false << true << false;
    QTest::newRow("BLUE") << 2 << "BLUE" << false << false << true;
    QTest::newRow("YELLOW") << 3 << "YELLOW" << true << true << false;
    QTest::newRow("CYAN") << 4 << "CYAN" << false << true << true;
    QTest::newRow("MAGENTA") << 5 << "MAGENTA" << true << false << true;
}

void TestRamps::tints()
{
    QFETCH(int, index);
    QFETCH(QString, name);
    QFETCH(bool, fullRed);
    QFETCH(bool, fullGreen);
    QFETCH(bool, fullBlue);
    // The row's index must match the tint's position in the table, and FindTint by the same name
    // must return that very entry, not an equal copy.
    const TintEntry& tint = BuiltInCurves.tintTable[index];
    QCOMPARE(QString::fromLatin1(tint.name), name);
    QCOMPARE(FindTint(name), &tint);
    const bool full[3] = { fullRed, fullGreen, fullBlue };
    for (int channel = 0; channel < 3; ++channel) {
        for (int i = 0; i < 256; ++i) {
            // half is 128 * i, ending at 32640 rather than half of 65535
            const int expected = full[channel] ? 257 * i : 128 * i;
            QCOMPARE(int(tint.ramp[channel][i]), expected);
        }
    }
    // Picks the first channel that is not full. RED gives green (1), YELLOW gives blue (2) and
    // CYAN gives red (0). Every row here has one, so its last entry must be the half value 32640.
    const int halfChannel = !fullRed ? 0 : !fullGreen ? 1 : 2;
    QCOMPARE(int(tint.ramp[halfChannel][255]), 32640);
}

void TestRamps::clampToBitDepth_data()
{
    QTest::addColumn<int>("depth");
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("expected");
    // Ten bits keep the top ten of sixteen, so the mask is 0xFFC0: 0xABCD becomes 0xABC0 and 257
    // (0x101) becomes 256. Eight bits use 0xFF00.
    QTest::newRow("10: 0xABCD") << 10 << 0xABCD << 0xABC0;
    QTest::newRow("8: 0xABCD") << 8 << 0xABCD << 0xAB00;
    QTest::newRow("10: 257") << 10 << 257 << 256;
    QTest::newRow("8: 257") << 8 << 257 << 256;
    QTest::newRow("10: 65535 truncated, not rounded") << 10 << 65535 << 0xFFC0;
    QTest::newRow("8: 65535 truncated, not rounded") << 8 << 65535 << 0xFF00;
    QTest::newRow("10: 0") << 10 << 0 << 0;
}

void TestRamps::clampToBitDepth()
{
    QFETCH(int, depth);
    QFETCH(int, value);
    QFETCH(int, expected);
    GammaRamp src;
    src.red.fill(0);
    src.green.fill(0);
    src.blue.fill(0);
    // One entry per channel, at different positions, so a clamp that skipped a channel or an index
    // would show.
    src.red[7] = src.green[100] = src.blue[255] = static_cast<std::uint16_t>(value);
    GammaRamp dst;
    ClampToBitDepth(depth, src, dst);
    QCOMPARE(int(dst.red[7]), expected);
    QCOMPARE(int(dst.green[100]), expected);
    QCOMPARE(int(dst.blue[255]), expected);

    // The linear ramp through the same clamp, entry by entry.
    GammaRamp clamped;
    ClampToBitDepth(depth, BuiltInCurves.linearRamp, clamped);
    // With 8 bits, entry 1 (257) becomes 256. With 10 bits, entry 255 (65535) becomes 0xFFC0.
    const int mask = depth == 10 ? 0xFFC0 : 0xFF00;
    for (int i = 0; i < 256; ++i)
        QCOMPARE(int(clamped.blue[i]), (257 * i) & mask);
}

void TestRamps::clampLeavesOtherDepthsUntouched_data()
{
    QTest::addColumn<int>("depth");
    QTest::newRow("0 (no clamp)") << 0;
    QTest::newRow("12") << 12;
    QTest::newRow("16") << 16;
    QTest::newRow("-1") << -1;
}

void TestRamps::clampLeavesOtherDepthsUntouched()
{
    QFETCH(int, depth);
    GammaRamp dst;
    // Patterns unlike the linear ramp, so a depth that copied src into dst would be caught as well
    // as one that changed it.
    dst.red.fill(0x1234);
    dst.green.fill(0x5678);
    dst.blue.fill(0x9ABC);
    const GammaRamp before = dst;
    ClampToBitDepth(depth, BuiltInCurves.linearRamp, dst);
    // Any depth other than 8 or 10, including 0 and negative, must leave dst exactly as it was.
    QVERIFY(RampsEqual(dst, before));
}

void TestRamps::rampsEqual_data()
{
    QTest::addColumn<int>("channel");
    QTest::addColumn<int>("index");
    QTest::newRow("first red") << 0 << 0;
    QTest::newRow("middle green") << 1 << 128;
    QTest::newRow("last blue") << 2 << 255;
}

void TestRamps::rampsEqual()
{
    QFETCH(int, channel);
    QFETCH(int, index);
    GammaRamp other = BuiltInCurves.linearRamp;
    QVERIFY(RampsEqual(other, BuiltInCurves.linearRamp));
    // Flipping the lowest bit at the first, middle and last positions, and comparing in both
    // argument orders, shows that no single entry is skipped and that the comparison does not
    // depend on argument order.
    other[channel][index] ^= 1;
    QVERIFY(!RampsEqual(other, BuiltInCurves.linearRamp));
    QVERIFY(!RampsEqual(BuiltInCurves.linearRamp, other));
}

void TestRamps::copyRampIsIndependent()
{
    GammaRamp copy;
    CopyRamp(copy, BuiltInCurves.tintTable[4].ramp);
    QVERIFY(RampsEqual(copy, BuiltInCurves.tintTable[4].ramp));
    copy.green[10] = 1;
    // 2570 is 257 * 10, CYAN's full green at entry 10. It must stay unchanged after the copy is
    // written.
    QCOMPARE(int(BuiltInCurves.tintTable[4].ramp.green[10]), 2570);
}

void TestRamps::deviceLayout()
{
    GammaRamp ramp;
    for (int i = 0; i < 256; ++i) {
        ramp.red[i] = static_cast<std::uint16_t>(i);
        ramp.green[i] = static_cast<std::uint16_t>(1000 + i);
        ramp.blue[i] = static_cast<std::uint16_t>(2000 + i);
    }
    DeviceRampBlock block;
    RampToDeviceLayout(block, ramp);
    // Channels lie end to end: red at 0 to 255, green at 256 to 511, blue at 512 to 767. The
    // different offsets per channel show both the order and the boundaries, and the round trip
    // back must give the same ramp.
    QCOMPARE(int(block[0]), 0);
    QCOMPARE(int(block[255]), 255);
    QCOMPARE(int(block[256]), 1000);
    QCOMPARE(int(block[511]), 1255);
    QCOMPARE(int(block[512]), 2000);
    QCOMPARE(int(block[767]), 2255);
    GammaRamp back;
    RampFromDeviceLayout(back, block);
    QVERIFY(RampsEqual(back, ramp));
}

void TestRamps::isProfileFileName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("isFile");
    QTest::newRow("empty") << QString() << false;
    // The reserved curve names, in upper case exactly, are never profile file names.
    for (const char* reserved : { "LINEAR", "NULL", "RED", "GREEN", "BLUE", "YELLOW", "CYAN", "MAGENTA" })
        QTest::newRow(reserved) << QString::fromLatin1(reserved) << false;
    QTest::newRow("lower case linear") << "linear" << true;
    QTest::newRow("Red") << "Red" << true;
    QTest::newRow("RED with a space") << "RED " << true;
    QTest::newRow("path") << "C:/Profiles/monitor.icc" << true;
    // Compared as UTF-16 code units: no truncation to bytes, no stop at a NUL.
    QTest::newRow("prefix of a tint") << "CYA" << true;
    QTest::newRow("RED and a NUL") << QString::fromUtf16(u"RED\0", 4) << true;
    QTest::newRow("U+0152 whose low byte is R") << QString::fromUtf16(u"\u0152ED") << true;
    QTest::newRow("fullwidth RED") << QString::fromUtf16(u"\uFF32\uFF25\uFF24") << true;
}

void TestRamps::isProfileFileName()
{
    QFETCH(QString, name);
    QFETCH(bool, isFile);
    QCOMPARE(IsProfileFileName(name), isFile);
    // A name accepted as a file must also find no tint, so the two checks never both claim one
    // name.
    if (isFile)
        QVERIFY(!FindTint(name));
}

QTEST_GUILESS_MAIN(TestRamps)
#include "test_ramps.moc"
