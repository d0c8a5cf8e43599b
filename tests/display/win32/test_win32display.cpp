// The Windows display backend, run: win32probe.exe (mingw-w64, built from
// display.cpp, win32display.cpp and gammaramp.cpp) under Wine on the depth 24
// dummy X server. This side starts it once, asks it for the backend's calls
// one line at a time, changes the X server between calls (xrandr) and reads
// the screen as another X client would (XF86VidMode).
//
// What Wine 8 does here that Windows with a real driver would not is asserted
// as it is, not worked around:
// - One gamma ramp per X screen (XF86VidMode), not per monitor: every
//   adapter's device context reads and writes the same ramp.
// - The dummy driver keeps that ramp at 8 bits: v comes back as
//   (v >> 8) * 257, so only ramps of k * 257 values round-trip.
// - SetDeviceGammaRamp refuses what its X11 driver cannot take for a gamma
//   curve: a ramp that does not rise from its first entry to its last (flat,
//   inverted), a raised black level, a gamma below 0.2 or far from uniform.
//   Calibration curves with a black offset are among them.
// - CreateDC gives a context for an adapter name that does not exist.
// - A running process sees known adapters go on and off the desktop at once,
//   but keeps each adapter's current mode from its first read: the X11 driver
//   caches it per process and only the desktop process (explorer) refreshes
//   on RandR events. An adapter that first appears while the process runs
//   (an output never connected before) is listed but has no modes in it;
//   that case is not asserted, as the shared server cannot promise an output
//   no earlier test connected.

#include "ramps/gammaramp.h"
#include "ramps/winrecords.h"
#include "support/xtest.h"
#include "vidmode.h"

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

#include <cmath>
#include <cstring>

namespace {

// The Windows flags the records carry (wingdi.h), beyond displayDeviceActive.
constexpr std::uint32_t attachedToDesktop = 0x1; // adapter: part of the desktop
constexpr std::uint32_t primaryDevice = 0x4; // adapter: the primary one
constexpr std::uint32_t monitorAttached = 0x2; // monitor: attached
constexpr std::uint32_t objDc = 3; // GetObjectType of a live device context
// dmFields of the five fields that identify a mode.
constexpr std::uint32_t modeIdentityFields = 0x00040000 | 0x00080000 | 0x00100000 | 0x00200000 | 0x00400000;

const QByteArray firstAdapter = QByteArrayLiteral("\\\\.\\DISPLAY1");
const QByteArray secondAdapter = QByteArrayLiteral("\\\\.\\DISPLAY2");
const char* const monitorClass = "{4D36E96E-E325-11CE-BFC1-08002BE10318}";

// One answer about a record: whether the backend and the system call found
// it, the backend's copy, and both as bytes.
template <class Record> struct RecordAnswer
{
    bool found = false;
    bool systemFound = false;
    Record record;
    QByteArray bytes;
    QByteArray systemBytes;
};

template <class Record> bool ParseRecord(const QByteArray& line, RecordAnswer<Record>& answer)
{
    const QList<QByteArray> words = line.split(' ');
    if (words.size() != 4)
        return false;
    answer.found = words[0] == "1";
    answer.systemFound = words[1] == "1";
    answer.bytes = QByteArray::fromHex(words[2]);
    answer.systemBytes = QByteArray::fromHex(words[3]);
    if (answer.bytes.size() != int(sizeof(Record)))
        return false;
    std::memcpy(static_cast<void*>(&answer.record), answer.bytes.constData(), sizeof(Record));
    return true;
}

QByteArray RampHex(const GammaRamp& ramp)
{
    QByteArray text;
    for (int c = 0; c < 3; ++c) {
        for (std::uint16_t v : ramp[c])
            text += QByteArray::number(v, 16).rightJustified(4, '0');
    }
    return text;
}

bool ParseRampHex(const QByteArray& text, GammaRamp& ramp)
{
    if (text.size() != 768 * 4)
        return false;
    for (int i = 0; i < 768; ++i) {
        bool ok = false;
        ramp[i / 256][i % 256] = static_cast<std::uint16_t>(text.mid(i * 4, 4).toUInt(&ok, 16));
        if (!ok)
            return false;
    }
    return true;
}

// A ramp of k * 257 values: k = round(top * (i / 255)^exponent) + bottom,
// per channel.
GammaRamp LevelRamp(const double exponents[3], int bottom, int top)
{
    GammaRamp ramp;
    for (int c = 0; c < 3; ++c) {
        for (int i = 0; i < 256; ++i) {
            const long k = bottom + std::lround((top - bottom) * std::pow(i / 255.0, exponents[c]));
            ramp[c][i] = static_cast<std::uint16_t>(257 * k);
        }
    }
    return ramp;
}

GammaRamp CurveRamp(double exponent)
{
    GammaRamp ramp;
    for (int c = 0; c < 3; ++c) {
        for (int i = 0; i < 256; ++i)
            ramp[c][i] = static_cast<std::uint16_t>(std::lround(65535.0 * std::pow(i / 255.0, exponent)));
    }
    return ramp;
}

// What the dummy driver's 8-bit ramp makes of a ramp.
GammaRamp EightBit(const GammaRamp& ramp)
{
    GammaRamp held;
    for (int c = 0; c < 3; ++c) {
        for (int i = 0; i < 256; ++i)
            held[c][i] = static_cast<std::uint16_t>((ramp[c][i] >> 8) * 257);
    }
    return held;
}

QString FirstDifference(const GammaRamp& a, const GammaRamp& b)
{
    for (int c = 0; c < 3; ++c) {
        for (int i = 0; i < 256; ++i) {
            if (a[c][i] != b[c][i])
                return QStringLiteral("channel %1 entry %2: %3, expected %4").arg(c).arg(i).arg(a[c][i]).arg(b[c][i]);
        }
    }
    return QString();
}

} // namespace

Q_DECLARE_METATYPE(GammaRamp)

class TestWin32Display : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void adaptersAndMonitors();
    void currentModeIsInTheModeList();
    void deviceContexts_data();
    void deviceContexts();
    void rampsRoundTrip_data();
    void rampsRoundTrip();
    void readBackReportsWhatTheServerHolds_data();
    void readBackReportsWhatTheServerHolds();
    void hotPlugBetweenCalls();

private:
    // One request, one line back ("" when the probe did not answer in time).
    QByteArray Ask(const QByteArray& request, int timeoutMs = 20000);
    bool AskDevice(const QByteArray& name, int index, RecordAnswer<DisplayDeviceA>& answer);
    bool AskMode(const QByteArray& name, const QByteArray& index, RecordAnswer<DevModeA>& answer);
    // ApplyRamp's verdict and the ramp read back after it.
    bool Apply(const QByteArray& name, const GammaRamp& ramp, bool& verdict, GammaRamp& back);
    // The adapters the backend lists, each with its flags.
    QList<QPair<QByteArray, std::uint32_t>> Adapters();
    QByteArray display;
    QProcess probe;
    QString wine;
};

QByteArray TestWin32Display::Ask(const QByteArray& request, int timeoutMs)
{
    probe.write(request + '\n');
    QDeadlineTimer deadline(timeoutMs);
    while (!probe.canReadLine()) {
        if (probe.state() != QProcess::Running || !probe.waitForReadyRead(int(deadline.remainingTime())))
            return QByteArray();
    }
    return probe.readLine().trimmed();
}

bool TestWin32Display::AskDevice(const QByteArray& name, int index, RecordAnswer<DisplayDeviceA>& answer)
{
    return ParseRecord(Ask("device " + name + ' ' + QByteArray::number(index)), answer);
}

bool TestWin32Display::AskMode(const QByteArray& name, const QByteArray& index, RecordAnswer<DevModeA>& answer)
{
    return ParseRecord(Ask("mode " + name + ' ' + index), answer);
}

bool TestWin32Display::Apply(const QByteArray& name, const GammaRamp& ramp, bool& verdict, GammaRamp& back)
{
    const QList<QByteArray> words = Ask("apply " + name + ' ' + RampHex(ramp)).split(' ');
    if (words.size() != 3 || words[1] != "1")
        return false;
    verdict = words[0] == "1";
    return ParseRampHex(words[2], back);
}

QList<QPair<QByteArray, std::uint32_t>> TestWin32Display::Adapters()
{
    QList<QPair<QByteArray, std::uint32_t>> adapters;
    RecordAnswer<DisplayDeviceA> answer;
    for (int i = 0; AskDevice("-", i, answer) && answer.found; ++i)
        adapters.append({ QByteArray(answer.record.DeviceName), answer.record.StateFlags });
    return adapters;
}

void TestWin32Display::initTestCase()
{
    QString error;
    display = XTestDisplay(24, &error);
    QVERIFY2(!display.isEmpty(), qPrintable(error));
    wine = QStandardPaths::findExecutable(QStringLiteral("wine"));
    QVERIFY2(!wine.isEmpty(), "Wine not found: install wine and wine64 (scripts/setup does)");
    QVERIFY2(QFileInfo::exists(QStringLiteral(RK_WIN32PROBE)),
             "win32probe.exe was not built: install g++-mingw-w64-x86-64, then configure and build again");
    QVERIFY2(QFileInfo::exists(QStringLiteral(RK_WINEPREFIX "/rampkeeper-ready")),
             "no Wine prefix in " RK_WINEPREFIX ": run the test through ctest (fixture win32_wineprefix)");
    // DUMMY1 connected before Wine starts, so that the probe knows its
    // adapter (off the desktop) and the hot-plug switches a known monitor.
    QVERIFY2(AttachOutput(display, 1, QStringLiteral("800x600"), &error), qPrintable(error));
    QVERIFY2(ResetOutputs(display, &error), qPrintable(error));
    BuildBuiltInCurves();

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(display));
    environment.insert(QStringLiteral("WINEPREFIX"), QStringLiteral(RK_WINEPREFIX));
    environment.insert(QStringLiteral("WINEDEBUG"), QStringLiteral("-all"));
    environment.insert(QStringLiteral("WINEDLLOVERRIDES"), QStringLiteral("mscoree,mshtml="));
    probe.setProcessEnvironment(environment);
    probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    probe.start(wine, { QStringLiteral(RK_WIN32PROBE) });
    QVERIFY2(probe.waitForStarted(), qPrintable(probe.errorString()));
    // The first answer waits for Wine to start its services (seconds).
    RecordAnswer<DisplayDeviceA> first;
    QVERIFY2(ParseRecord(Ask("device - 0", 120000), first), "win32probe.exe did not answer under Wine");
}

void TestWin32Display::cleanupTestCase()
{
    if (probe.state() == QProcess::Running) {
        bool verdict = false;
        GammaRamp back;
        Apply(firstAdapter, BuiltInCurves.linearRamp, verdict, back);
        probe.write("quit\n");
        if (!probe.waitForFinished(20000))
            probe.kill();
    }
    // The prefix's services would otherwise stay on the X server for a while.
    // Only once WINEPREFIX is set: never the user's own prefix.
    if (probe.processEnvironment().contains(QStringLiteral("WINEPREFIX"))) {
        QProcess server;
        server.setProcessEnvironment(probe.processEnvironment());
        server.start(QFileInfo(wine).dir().filePath(QStringLiteral("wineserver")), { QStringLiteral("-k") });
        server.waitForFinished(20000);
    }
    if (!display.isEmpty())
        ResetOutputs(display);
}

void TestWin32Display::adaptersAndMonitors()
{
    int attached = 0;
    int index = 0;
    for (;; ++index) {
        RecordAnswer<DisplayDeviceA> adapter;
        QVERIFY(AskDevice("-", index, adapter));
        QCOMPARE(adapter.found, adapter.systemFound);
        if (!adapter.found)
            break;
        // The backend's fields are where the program reads them, and its copy
        // is the system's record byte for byte.
        const DisplayDeviceA& a = adapter.record;
        QCOMPARE(a.cb, std::uint32_t(sizeof(DisplayDeviceA)));
        QCOMPARE(QByteArray(a.DeviceName), QByteArrayLiteral("\\\\.\\DISPLAY") + QByteArray::number(index + 1));
        QCOMPARE(QByteArray(a.DeviceString), QByteArrayLiteral("Wine Adapter"));
        QVERIFY2(QByteArray(a.DeviceID).startsWith("PCI\\VEN_"), a.DeviceID);
        QVERIFY2(
            QByteArray(a.DeviceKey).startsWith("\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Video\\{"),
            a.DeviceKey);
        // Only DUMMY0 is on; outputs other X tests switched on and off stay
        // listed, off the desktop.
        QCOMPARE(bool(a.StateFlags & primaryDevice), index == 0);
        QCOMPARE(bool(a.StateFlags & attachedToDesktop), index == 0);
        QCOMPARE(adapter.bytes, adapter.systemBytes);
        attached += (a.StateFlags & attachedToDesktop) ? 1 : 0;

        RecordAnswer<DisplayDeviceA> monitor;
        QVERIFY(AskDevice(a.DeviceName, 0, monitor));
        QVERIFY(monitor.found && monitor.systemFound);
        const DisplayDeviceA& m = monitor.record;
        QCOMPARE(QByteArray(m.DeviceName), QByteArray(a.DeviceName) + "\\Monitor0");
        QCOMPARE(QByteArray(m.DeviceString), QByteArrayLiteral("Generic Non-PnP Monitor"));
        // Without an EDID Wine names every monitor Default_Monitor; the
        // instance number tells them apart.
        QVERIFY2(QByteArray(m.DeviceID).startsWith(QByteArray("MONITOR\\Default_Monitor\\") + monitorClass + "\\"),
                 m.DeviceID);
        QVERIFY2(QByteArray(m.DeviceKey)
                     .startsWith(QByteArray("\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\")
                                 + monitorClass + "\\"),
                 m.DeviceKey);
        QCOMPARE(m.StateFlags & (displayDeviceActive | monitorAttached),
                 index == 0 ? displayDeviceActive | monitorAttached : monitorAttached);
        QCOMPARE(monitor.bytes, monitor.systemBytes);

        RecordAnswer<DisplayDeviceA> noSecondMonitor;
        QVERIFY(AskDevice(a.DeviceName, 1, noSecondMonitor));
        QVERIFY(!noSecondMonitor.found && !noSecondMonitor.systemFound);
    }
    QVERIFY(index >= 1);
    QCOMPARE(attached, 1);
}

void TestWin32Display::currentModeIsInTheModeList()
{
    VidModeLine server;
    QString error;
    QVERIFY2(ReadVidModeLine(display, server, &error), qPrintable(error));
    QCOMPARE(server.width, 1024);
    QCOMPARE(server.height, 768);

    RecordAnswer<DevModeA> current;
    QVERIFY(AskMode(firstAdapter, "current", current));
    QVERIFY(current.found && current.systemFound);
    QCOMPARE(current.bytes, current.systemBytes);
    const DevModeA& c = current.record;
    QCOMPARE(c.dmFields & modeIdentityFields, modeIdentityFields);
    QCOMPARE(int(c.dmPelsWidth), server.width);
    QCOMPARE(int(c.dmPelsHeight), server.height);
    QCOMPARE(int(c.dmDisplayFrequency), server.hz);
    QCOMPARE(c.dmBitsPerPel, 32u);
    QCOMPARE(c.dmDisplayFlags, 0u);

    int count = 0;
    int matches = 0;
    for (;; ++count) {
        RecordAnswer<DevModeA> mode;
        QVERIFY(AskMode(firstAdapter, QByteArray::number(count), mode));
        QCOMPARE(mode.found, mode.systemFound);
        if (!mode.found)
            break;
        QCOMPARE(mode.bytes, mode.systemBytes);
        const DevModeA& m = mode.record;
        QCOMPARE(m.dmFields & modeIdentityFields, modeIdentityFields);
        if (m.dmBitsPerPel == c.dmBitsPerPel && m.dmPelsWidth == c.dmPelsWidth && m.dmPelsHeight == c.dmPelsHeight
            && m.dmDisplayFlags == c.dmDisplayFlags && m.dmDisplayFrequency == c.dmDisplayFrequency)
            ++matches;
        QVERIFY(count < 10000);
    }
    QVERIFY2(count > 1, qPrintable(QString::number(count)));
    QCOMPARE(matches, 1);
}

void TestWin32Display::deviceContexts_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("created");
    QTest::newRow("first adapter") << firstAdapter << true;
    QTest::newRow("no name") << QByteArrayLiteral("-") << false;
    // Wine: a display name that does not exist still gets a context.
    QTest::newRow("adapter that does not exist") << QByteArrayLiteral("\\\\.\\DISPLAY9") << true;
}

// The handle CreateDeviceContext gives is a live DC while held, survives a
// move, and is deleted once when the last owner goes.
void TestWin32Display::deviceContexts()
{
    QFETCH(QByteArray, name);
    QFETCH(bool, created);
    const QList<QByteArray> words = Ask("context " + name).split(' ');
    QCOMPARE(words.size(), 5);
    QCOMPARE(words[0] == "1", created);
    if (!created)
        return;
    QCOMPARE(words[1].toUInt(), objDc);
    QCOMPARE(words[2].toUInt(), objDc); // the move kept it open
    QCOMPARE(words[3], QByteArrayLiteral("1")); // and emptied the source
    QCOMPARE(words[4].toUInt(), 0u); // DeleteDC ran at the end of the scope
}

void TestWin32Display::rampsRoundTrip_data()
{
    QTest::addColumn<GammaRamp>("ramp");
    const double linear[3] = { 1.0, 1.0, 1.0 };
    const double perChannel[3] = { 1.8, 2.2, 2.6 };
    const double brighter[3] = { 0.6, 0.6, 0.6 };
    QTest::newRow("linear") << BuiltInCurves.linearRamp;
    QTest::newRow("a curve per channel") << LevelRamp(perChannel, 0, 255);
    QTest::newRow("brighter") << LevelRamp(brighter, 0, 255);
    QTest::newRow("dimmed to 200") << LevelRamp(linear, 0, 200);
}

// Ramps of k * 257 values survive the 8-bit server: the backend's read-back
// verdict is true and another X client sees the same ramp.
void TestWin32Display::rampsRoundTrip()
{
    QFETCH(GammaRamp, ramp);
    bool verdict = false;
    GammaRamp back;
    QVERIFY(Apply(firstAdapter, ramp, verdict, back));
    QVERIFY2(RampsEqual(back, ramp), qPrintable(FirstDifference(back, ramp)));
    QVERIFY(verdict);
    GammaRamp seen;
    QString error;
    QVERIFY2(ReadVidModeRamp(display, seen, &error), qPrintable(error));
    QVERIFY2(RampsEqual(seen, ramp), qPrintable(FirstDifference(seen, ramp)));
}

void TestWin32Display::readBackReportsWhatTheServerHolds_data()
{
    QTest::addColumn<GammaRamp>("ramp");
    QTest::addColumn<GammaRamp>("held");
    const GammaRamp& red = BuiltInCurves.tintTable[0].ramp;
    QTest::newRow("RED tint (half curves of 128 * i)") << red << EightBit(red);
    QTest::newRow("16-bit gamma 2.2") << CurveRamp(2.2) << EightBit(CurveRamp(2.2));
    GammaRamp inverted;
    for (int c = 0; c < 3; ++c) {
        for (int i = 0; i < 256; ++i)
            inverted[c][i] = static_cast<std::uint16_t>(257 * (255 - i));
    }
    // Refused by Wine: the screen keeps the linear ramp set before.
    QTest::newRow("inverted") << inverted << BuiltInCurves.linearRamp;
    const double linear[3] = { 1.0, 1.0, 1.0 };
    QTest::newRow("black raised to 16") << LevelRamp(linear, 16, 255) << BuiltInCurves.linearRamp;
}

// A ramp the server does not hold as given: ApplyRamp must say so (false),
// and the read-back and another X client show what the screen holds.
void TestWin32Display::readBackReportsWhatTheServerHolds()
{
    QFETCH(GammaRamp, ramp);
    QFETCH(GammaRamp, held);
    bool verdict = false;
    GammaRamp back;
    QVERIFY(Apply(firstAdapter, BuiltInCurves.linearRamp, verdict, back));
    QVERIFY(verdict);
    QVERIFY(Apply(firstAdapter, ramp, verdict, back));
    QVERIFY(!RampsEqual(held, ramp));
    QVERIFY(!verdict);
    QVERIFY2(RampsEqual(back, held), qPrintable(FirstDifference(back, held)));
    GammaRamp seen;
    QString error;
    QVERIFY2(ReadVidModeRamp(display, seen, &error), qPrintable(error));
    QVERIFY2(RampsEqual(seen, held), qPrintable(FirstDifference(seen, held)));
}

// A second output switched on and off while the probe runs: the adapter
// list follows at once, the current mode only until its first read; the ramp
// stays one per screen.
void TestWin32Display::hotPlugBetweenCalls()
{
    QString error;
    QVERIFY2(AttachOutput(display, 1, QStringLiteral("800x600"), &error), qPrintable(error));
    QList<QPair<QByteArray, std::uint32_t>> adapters;
    QTRY_VERIFY_WITH_TIMEOUT((adapters = Adapters()).size() >= 2 && (adapters[1].second & attachedToDesktop), 10000);
    QCOMPARE(adapters[0].first, firstAdapter);
    QCOMPARE(adapters[1].first, secondAdapter);
    QCOMPARE(adapters[1].second & (attachedToDesktop | primaryDevice), attachedToDesktop);
    RecordAnswer<DisplayDeviceA> monitor;
    QVERIFY(AskDevice(secondAdapter, 0, monitor));
    QVERIFY(monitor.found);
    QCOMPARE(monitor.record.StateFlags & (displayDeviceActive | monitorAttached),
             displayDeviceActive | monitorAttached);
    QVERIFY2(QByteArray(monitor.record.DeviceID).startsWith("MONITOR\\Default_Monitor\\"), monitor.record.DeviceID);
    QCOMPARE(monitor.bytes, monitor.systemBytes);
    RecordAnswer<DevModeA> mode;
    QVERIFY(AskMode(secondAdapter, "current", mode));
    QVERIFY(mode.found);
    QCOMPARE(mode.record.dmPelsWidth, 800u);
    QCOMPARE(mode.record.dmPelsHeight, 600u);

    // One ramp per screen: what the second adapter's context sets, the
    // first one's reads.
    const double perChannel[3] = { 2.2, 1.0, 0.8 };
    const GammaRamp ramp = LevelRamp(perChannel, 0, 255);
    bool verdict = false;
    GammaRamp back;
    QVERIFY(Apply(secondAdapter, ramp, verdict, back));
    QVERIFY(verdict);
    const QList<QByteArray> first = Ask("read " + firstAdapter).split(' ');
    QCOMPARE(first.size(), 2);
    QCOMPARE(first[0], QByteArrayLiteral("1"));
    QVERIFY(ParseRampHex(first[1], back));
    QVERIFY2(RampsEqual(back, ramp), qPrintable(FirstDifference(back, ramp)));

    QVERIFY2(DetachOutput(display, 1, &error), qPrintable(error));
    QTRY_VERIFY_WITH_TIMEOUT((adapters = Adapters()).size() >= 2 && !(adapters[1].second & attachedToDesktop), 10000);
    QVERIFY(adapters[0].second & attachedToDesktop);
    QVERIFY(AskDevice(secondAdapter, 0, monitor));
    QCOMPARE(monitor.record.StateFlags & (displayDeviceActive | monitorAttached), monitorAttached);
    // Wine: the mode read while the output was on is kept.
    QVERIFY(AskMode(secondAdapter, "current", mode));
    QVERIFY(mode.found);
    QCOMPARE(mode.record.dmPelsWidth, 800u);

    QVERIFY(Apply(firstAdapter, BuiltInCurves.linearRamp, verdict, back));
    QVERIFY(verdict);
}

QTEST_GUILESS_MAIN(TestWin32Display)
#include "test_win32display.moc"
