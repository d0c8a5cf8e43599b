// Monitor identity from EDID bytes, without an X server: real EDIDs from
// tests/data/edid/ (see its README) as golden files, and one of them altered
// for the serial rules and for blocks that are no EDID.

#include "edid/edid.h"
#include "support/testfiles.h"

#include <QtTest>

namespace {

const char* const outputName = "DP-1";

// Reads a golden file from the directory given at build time by RK_TEST_DATA_DIR; the name passed
// in includes its .bin suffix.
QByteArray EdidFile(const QString& name)
{
    return ReadAll(QStringLiteral(RK_TEST_DATA_DIR "/edid/") + name);
}

// Only the model field varies between rows: DeviceId("DELA002") gives
// MONITOR\DELA002\{4D36E96E-E325-11CE-BFC1-08002BE10318}\0000 once the C++ escapes are read.
QString DeviceId(const char* model)
{
    return QStringLiteral("MONITOR\\%1\\{4D36E96E-E325-11CE-BFC1-08002BE10318}\\0000").arg(QLatin1String(model));
}

// Sets byte 127 so that the first 128 bytes sum to 0 modulo 256. For example, a sum of 300 over
// bytes 0 to 126 leaves 44, so byte 127 becomes 212. A sum of 512 leaves 0, and the outer % 256
// keeps byte 127 at 0 rather than 256. Any edit to the block must be followed by this call, or the
// block fails like the bad checksum row.
void FixChecksum(QByteArray& edid)
{
    unsigned sum = 0;
    for (int i = 0; i < 127; ++i)
        sum += static_cast<unsigned char>(edid[i]);
    edid[127] = static_cast<char>((256 - sum % 256) % 256);
}

// The Dell 1909W's EDID (serial text descriptor at byte 72) with
// another 32-bit serial and serial text; a null text removes the descriptor.
QByteArray DellWithSerial(std::uint32_t number, const QByteArray& text)
{
    // Each call rereads the file, so no two rows share edits.
    QByteArray edid = EdidFile(QStringLiteral("dell-1909w-normal.bin"));
    // Writes the number little-endian into bytes 12 to 15, so 0x01010102 becomes 02 01 01 01.
    for (int i = 0; i < 4; ++i)
        edid[12 + i] = static_cast<char>((number >> (8 * i)) & 0xFF);
    char* descriptor = edid.data() + 72;
    // For a null text only the tag byte changes. The text bytes below are still rewritten: with
    // size() 0 they become a newline and twelve spaces.
    if (text.isNull())
        descriptor[3] = 0x10; // a dummy descriptor
    // Fills the descriptor's 13 text bytes with the text, one newline, then spaces. Text of
    // exactly 13 bytes gets no newline, as in the "text of 13" row, and longer text is cut at 13.
    for (int i = 0; i < 13; ++i)
        descriptor[5 + i] = i < text.size() ? text[i] : i == text.size() ? '\n' : ' ';
    // The checksum is fixed last, after both edits.
    FixChecksum(edid);
    return edid;
}

// Feeds the whole array, whatever its length, to ReadEdidIdentity and checks all three strings it
// derives; both the golden-file and the altered-EDID tests use it.
void CompareIdentity(const QByteArray& edid, const QString& deviceId, const QString& deviceString,
                     const QString& deviceKey)
{
    const MonitorIdentity id
        = ReadEdidIdentity(reinterpret_cast<const std::uint8_t*>(edid.constData()), edid.size(), outputName);
    QCOMPARE(QString::fromStdString(id.deviceId), deviceId);
    QCOMPARE(QString::fromStdString(id.deviceString), deviceString);
    QCOMPARE(QString::fromStdString(id.deviceKey), deviceKey);
}

} // namespace

class TestEdid : public QObject
{
    Q_OBJECT

private slots:
    void realMonitors_data();
    void realMonitors();
    void serialRules_data();
    void serialRules();
    void notAnEdid_data();
    void notAnEdid();
    void describedIdentity_data();
    void describedIdentity();
};

// clang-format off
void TestEdid::realMonitors_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("deviceId");
    QTest::addColumn<QString>("deviceString");
    QTest::addColumn<QString>("deviceKey");
    // The row name is the file stem, and the file column adds ".bin" to it.
    const auto row = [](const char* file, const char* model, const char* name, const char* key) {
        QTest::newRow(file) << QString::fromLatin1(file) + ".bin" << DeviceId(model) << name << key;
    };
    row("dell-1909w-normal",           "DELA002", "DELL 1909W",          "4MGYF05K48CU");
    row("asus-vw192s-ff-padding",      "ACI19A6", "ASUS VW192S",         "7A!MVD031526");
    row("benq-fp731-a0-padding",       "BNQ7659", "BenQ FP731",          "1064");
    row("hannstar-junk-first-name",    "HSD1512", "HSD150PX17-A",        "4132");
    row("amw-empty-first-name",        "AMW73D1", "M176A",               "3322");
    // A key of "DP-1" marks a monitor whose EDID gives no serial the code accepts, so its key
    // falls back to outputName.
    row("boe-laptop-panel",            "BOE07D0", "NV156FHM-N61",        "DP-1");
    row("aoc-2250w-reserved-byte",     "AOC2250", "2250W",               "DP-1");
    row("vizio-cr-in-serial",          "VIZ1007", "D32h-C0",             "LAUATBAR");
    row("zcx-gbk-name",                "ZCX2150", "Generic PnP Monitor", "DP-1");
    row("aoc-2475w1-unit-a",           "AOC2475", "2475W1",              "DP-1");
    row("aoc-2475w1-unit-b",           "AOC2475", "2475W1",              "DP-1");
    row("lg-19eb13-serialnumber",      "GSM4C1F", "19EB13",              "DP-1");
    row("msi-mag301cr2-ext-serial",    "MSI3CB4", "MSI MAG301CR2",       "DP-1");
}
// clang-format on

void TestEdid::realMonitors()
{
    QFETCH(QString, file);
    QFETCH(QString, deviceId);
    QFETCH(QString, deviceString);
    QFETCH(QString, deviceKey);
    const QByteArray edid = EdidFile(file);
    // Golden files must be whole 128-byte blocks; a truncated file fails here before any identity
    // is compared.
    QVERIFY2(edid.size() % 128 == 0, edid.constData());
    CompareIdentity(edid, deviceId, deviceString, deviceKey);
}

// clang-format off
void TestEdid::serialRules_data()
{
    QTest::addColumn<QByteArray>("edid");
    QTest::addColumn<QString>("deviceKey");
    // The 32-bit serial written into bytes 12 to 15. It is expected back in decimal whenever the
    // serial text is unusable or absent.
    const std::uint32_t real = 876102485;
    QTest::newRow("text")                  << DellWithSerial(real, "SN123")          << "SN123";
    QTest::newRow("text, blanks around")   << DellWithSerial(real, " SN123  ")       << "SN123";
    QTest::newRow("text of 13")            << DellWithSerial(real, "ABCDEFGHIJKLM")  << "ABCDEFGHIJKLM";
    // Numeric or zero-padded text is not dropped as such: "10" survives even when padded to 13
    // bytes, while "0", "1", "01", "0000000" and "0000000000001" below fall back to the number.
    QTest::newRow("text 10")               << DellWithSerial(real, "10")             << "10";
    QTest::newRow("text 0000000000010")    << DellWithSerial(real, "0000000000010")  << "0000000000010";
    QTest::newRow("text X")                << DellWithSerial(real, "X")              << "X";
    QTest::newRow("text blank")            << DellWithSerial(real, "    ")           << "876102485";
    QTest::newRow("text 0")                << DellWithSerial(real, "0")              << "876102485";
    QTest::newRow("text 1")                << DellWithSerial(real, "1")              << "876102485";
    QTest::newRow("text SerialNumber")     << DellWithSerial(real, "SerialNumber")   << "876102485";
    QTest::newRow("text 0000000")          << DellWithSerial(real, "0000000")        << "876102485";
    QTest::newRow("text AAAAAAAAAAAAA")    << DellWithSerial(real, "AAAAAAAAAAAAA")  << "876102485";
    QTest::newRow("text 0000000000001")    << DellWithSerial(real, "0000000000001")  << "876102485";
    QTest::newRow("text 01")               << DellWithSerial(real, "01")             << "876102485";
    QTest::newRow("no text")               << DellWithSerial(real, QByteArray())     << "876102485";
    // With no text, the number decides. 0x01010102 is kept and printed in decimal, 16843010, while
    // 0x01010101 and the other numbers listed below give the output name.
    QTest::newRow("number 0x01010102")     << DellWithSerial(0x01010102, QByteArray()) << "16843010";
    QTest::newRow("number 0")              << DellWithSerial(0, QByteArray())          << "DP-1";
    QTest::newRow("number 1")              << DellWithSerial(1, QByteArray())          << "DP-1";
    QTest::newRow("number 0x01010101")     << DellWithSerial(0x01010101, QByteArray()) << "DP-1";
    QTest::newRow("number 0x01000100")     << DellWithSerial(0x01000100, QByteArray()) << "DP-1";
    QTest::newRow("number 16780800")       << DellWithSerial(16780800, QByteArray())   << "DP-1";
    QTest::newRow("number 0xFFFFFFFF")     << DellWithSerial(0xFFFFFFFF, QByteArray()) << "DP-1";
    // A placeholder text beside a placeholder number falls through both rules to the output name.
    QTest::newRow("both placeholders")     << DellWithSerial(0x01010101, "1")          << "DP-1";
}
// clang-format on

void TestEdid::serialRules()
{
    QFETCH(QByteArray, edid);
    QFETCH(QString, deviceKey);
    // The alterations touch only the serial number and text, so the id and name stay those of the
    // unaltered Dell in every row.
    CompareIdentity(edid, DeviceId("DELA002"), QStringLiteral("DELL 1909W"), deviceKey);
}

// Every row must yield the generic identity: an empty array, a block whose sum is off by one, a
// block with only its header broken, and a block one byte short of 128.
void TestEdid::notAnEdid_data()
{
    QTest::addColumn<QByteArray>("edid");
    const QByteArray dell = EdidFile(QStringLiteral("dell-1909w-normal.bin"));
    QByteArray badChecksum = dell;
    // Adding 1 to the checksum byte breaks the sum without touching any other byte.
    badChecksum[127] = static_cast<char>(badChecksum[127] + 1);
    QByteArray badHeader = dell;
    badHeader[0] = 1;
    // Fixing the checksum after the edit leaves the header as the block's only fault.
    FixChecksum(badHeader);
    QTest::newRow("none") << QByteArray();
    QTest::newRow("bad checksum") << badChecksum;
    QTest::newRow("bad header") << badHeader;
    QTest::newRow("short") << dell.left(127);
}

// The identity expected when no EDID can be read: the Default_Monitor model, the non-PnP name and
// the output name as key.
void TestEdid::notAnEdid()
{
    QFETCH(QByteArray, edid);
    CompareIdentity(edid, DeviceId("Default_Monitor"), QStringLiteral("Generic Non-PnP Monitor"),
                    QString::fromLatin1(outputName));
}

// What a desktop says of a monitor it passes no EDID for (mutter's
// DisplayConfig: PNP id, product, serial, a number as "0x%08x"): the same
// serial rules, a number in decimal as from an EDID.
void TestEdid::describedIdentity_data()
{
    QTest::addColumn<QString>("maker");
    QTest::addColumn<QString>("product");
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QString>("deviceId");
    QTest::addColumn<QString>("deviceString");
    QTest::addColumn<QString>("deviceKey");
    // clang-format off
    QTest::newRow("text serial")     << "DEL" << "DELL 1909W" << "4MGYF05K48CU" << DeviceId("DEL") << "DELL 1909W"
                                     << "4MGYF05K48CU";
    // 0x34384355 is 876102485 in decimal, the number the serialRules rows use. An EDID and a
    // desktop description of one monitor therefore give one key.
    QTest::newRow("numeric serial")  << "DEL" << "DELL 1909W" << "0x34384355" << DeviceId("DEL") << "DELL 1909W"
                                     << "876102485";
    QTest::newRow("placeholder number") << "AOC" << "2475W1" << "0x01010101" << DeviceId("AOC") << "2475W1" << "DP-1";
    QTest::newRow("placeholder text") << "GSM" << "19EB13" << "SerialNumber" << DeviceId("GSM") << "19EB13" << "DP-1";
    // "0x00" is the number 0, a placeholder, so the key is the output name even though maker and
    // product are given.
    QTest::newRow("mutter's virtual monitor") << "MetaVendor" << "MetaVirtualMonitor" << "0x00"
                                     << DeviceId("MetaVendor") << "MetaVirtualMonitor" << "DP-1";
    // An empty maker selects Default_Monitor and the non-PnP name, as for an unreadable EDID.
    QTest::newRow("nothing said")    << "" << "" << "" << DeviceId("Default_Monitor") << "Generic Non-PnP Monitor"
                                     << "DP-1";
    // In the expected strings a backslash becomes '/', the tab is dropped rather than replaced,
    // and outer blanks are trimmed; the source text "A\\B" is A\B.
    QTest::newRow("backslash, controls, blanks") << "A\\B" << " Name\tX " << " S\\1 " << DeviceId("A/B")
                                     << "NameX" << "S/1";
    // clang-format on
}

void TestEdid::describedIdentity()
{
    QFETCH(QString, maker);
    QFETCH(QString, product);
    QFETCH(QString, serial);
    QFETCH(QString, deviceId);
    QFETCH(QString, deviceString);
    QFETCH(QString, deviceKey);
    const MonitorIdentity id
        = DescribedIdentity(maker.toStdString(), product.toStdString(), serial.toStdString(), outputName);
    QCOMPARE(QString::fromStdString(id.deviceId), deviceId);
    QCOMPARE(QString::fromStdString(id.deviceString), deviceString);
    QCOMPARE(QString::fromStdString(id.deviceKey), deviceKey);
}

QTEST_GUILESS_MAIN(TestEdid)
#include "test_edid.moc"
