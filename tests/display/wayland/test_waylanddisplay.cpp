// The Wayland backend against the test compositor (tests/support/wlcompositor):
// enumeration and identity, current modes, tables recorded byte for byte at
// gamma sizes 256 and 1024, refusals, another gamma client, restores at exit,
// the watch, and a compositor without gamma control.

#include "core/activitylog.h"
#include "display/choosebackend.h"
#include "display/display.h"
#include "display/resample.h"
#include "display/wayland/waylanddisplay.h"
#include "support/monitorwalk.h"
#include "support/testlog.h"
#include "support/wlcompositor/wltest.h"

#include <QtTest>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>

namespace {

// One line per monitor: name, identity, current mode.
QStringList Monitors(DisplayInterface& display)
{
    QStringList lines;
    ForEachMonitor(display,
                   [&](const DisplayDeviceA& adapter, const DisplayDeviceA& monitor, const DevModeA& mode, bool) {
                       lines << QStringLiteral("%1|%2|%3|%4|%5|%6x%7x%8@%9")
                                    .arg(QLatin1String(adapter.DeviceName), QLatin1String(adapter.DeviceString),
                                         QLatin1String(monitor.DeviceID), QLatin1String(monitor.DeviceKey),
                                         QLatin1String(monitor.DeviceString))
                                    .arg(mode.dmPelsWidth)
                                    .arg(mode.dmPelsHeight)
                                    .arg(mode.dmBitsPerPel)
                                    .arg(mode.dmDisplayFrequency);
                   });
    return lines;
}

GammaRamp TestRamp()
{
    GammaRamp ramp;
    for (int i = 0; i < 256; ++i) {
        ramp.red[i] = static_cast<std::uint16_t>(i * 257);
        ramp.green[i] = static_cast<std::uint16_t>(i * 200 + 3);
        ramp.blue[i] = static_cast<std::uint16_t>((255 - i) * 131);
    }
    return ramp;
}

std::vector<std::uint16_t> Block(const GammaRamp& ramp)
{
    DeviceRampBlock block;
    RampToDeviceLayout(block, ramp);
    return std::vector<std::uint16_t>(block.begin(), block.end());
}

bool Readable(int fd, int timeoutMs)
{
    pollfd p = { fd, POLLIN, 0 };
    return poll(&p, 1, timeoutMs) > 0;
}

// Runs the watch as the loop thread does (waits on its descriptor, takes
// the changes when it wakes) until done() or ms have passed.
bool KeepWatching(DisplayWatch& watch, const std::function<bool()>& done, int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms)
            return false;
        const int fd = watch.Descriptor();
        if (fd < 0 || Readable(fd, 50))
            watch.TakeChanges();
        if (fd < 0)
            QThread::msleep(50);
    }
    return true;
}

// The monitors a walk finds once the watch has taken in what it heard.
qsizetype WatchedMonitors(DisplayWatch& watch)
{
    watch.TakeChanges();
    return Monitors(ActiveDisplay()).size();
}

QByteArray SetEvent(const QByteArray& output, int entries)
{
    return "set " + output + " pid=" + QByteArray::number(getpid()) + " entries=" + QByteArray::number(entries);
}

} // namespace

class TestWaylandDisplay : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void identityIsStableAcrossRestarts();
    void serialNumber_data();
    void serialNumber();
    void currentMode_data();
    void currentMode();
    void tableRecordedByteForByte_data();
    void tableRecordedByteForByte();
    void refusedLoadIsAnError_data();
    void refusedLoadIsAnError();
    void secondClientRefusedWhileHeld();
    void controlTakenBack();
    void controlAskedForAgain();
    void outputThatComesBack();
    void hyprlandProfileTakesOver();
    void silentCompositor();
    void compositorStopsAnswering();
    void readBackIsNotFaked();
    void exitRestoresOriginal_data();
    void exitRestoresOriginal();
    void watchHearsOutputsAndModes();
    void outputsThatGoAreReleased();
    void withoutGammaControl();

private:
    // A compositor and a display on it as the active display; false (test
    // failed) when the compositor did not come up.
    bool Start(const QStringList& outputs);
    // Start with DP-1, a watch as the loop thread holds one, and RED loaded
    // on DP-1 through dc.
    bool StartWithRed(std::unique_ptr<DisplayWatch>& watch, ScopedDeviceContext& dc);
    QByteArray Log() const { return log_.Text(); }

    std::unique_ptr<TestCompositor> compositor_;
    TestLog log_;
};

bool TestWaylandDisplay::Start(const QStringList& outputs)
{
    compositor_ = std::make_unique<TestCompositor>(outputs);
    if (!compositor_->Problem().isEmpty()) {
        QTest::qFail(qPrintable(compositor_->Problem()), __FILE__, __LINE__);
        return false;
    }
    SetActiveDisplay(std::make_unique<WaylandDisplay>(compositor_->Socket()));
    return true;
}

bool TestWaylandDisplay::StartWithRed(std::unique_ptr<DisplayWatch>& watch, ScopedDeviceContext& dc)
{
    if (!Start({ "DP-1:256" }))
        return false;
    watch = ActiveDisplay().Watch();
    dc = CreateDeviceContext("DP-1");
    if (!ApplyRamp(dc.get(), FindTint("RED")->ramp)) {
        QTest::qFail("RED did not load on DP-1", __FILE__, __LINE__);
        return false;
    }
    return true;
}

void TestWaylandDisplay::init()
{
    BuildBuiltInCurves();
    QVERIFY(log_.Open());
}

void TestWaylandDisplay::cleanup()
{
    SetActiveDisplay(nullptr);
    compositor_.reset();
    log_.Close();
}

// Name, make and model make the identity: the same outputs in another order
// on a new compositor give the same monitors. The second line of a monitor
// starts with the output's name.
void TestWaylandDisplay::identityIsStableAcrossRestarts()
{
    if (!Start({ "DP-1:256", "HDMI-A-1:1024", "HEADLESS-1:0" }))
        return;
    const QString guid = QStringLiteral("{4D36E96E-E325-11CE-BFC1-08002BE10318}");
    const auto line = [&](const QString& name) {
        return name + "|" + name + " (Wayland output)|MONITOR\\Rampkeeper Test\\" + guid + "\\0000|" + name
            + "|Monitor " + name + "|1024x768x32@60";
    };
    QStringList first = Monitors(ActiveDisplay());
    QCOMPARE(first, QStringList({ line("DP-1"), line("HDMI-A-1"), line("HEADLESS-1") }));

    cleanup();
    init();
    if (!Start({ "HEADLESS-1:0", "HDMI-A-1:1024", "DP-1:256" }))
        return;
    QStringList second = Monitors(ActiveDisplay());
    first.sort();
    second.sort();
    QCOMPARE(second, first);
}

void TestWaylandDisplay::serialNumber_data()
{
    QTest::addColumn<QByteArray>("serial");
    QTest::addColumn<bool>("real");
    QTest::newRow("real serial") << QByteArray("7MT0186419YU") << true;
    QTest::newRow("numeric serial as wlroots prints it") << QByteArray("0x00012A3F") << true;
    QTest::newRow("placeholder 0x01010101") << QByteArray("0x01010101") << false;
    QTest::newRow("one character repeated") << QByteArray("0000000") << false;
    QTest::newRow("none") << QByteArray() << false;
}

// Where the output manager gives a real serial, it is the monitor's key and
// the monitor keeps its identity on another connector; without one the
// connector's name is the key.
void TestWaylandDisplay::serialNumber()
{
    QFETCH(QByteArray, serial);
    QFETCH(bool, real);
    if (!Start({ "DP-1:256" }))
        return;
    const QByteArray identity = "Dell Inc.|DELL U2415" + (serial.isEmpty() ? QByteArray() : "|" + serial);
    QVERIFY(compositor_->Command("add DP-2 256 " + identity));
    DisplayDeviceA before;
    QVERIFY(ActiveDisplay().EnumDevices(nullptr, 0, before));
    QVERIFY(ActiveDisplay().EnumDevices("DP-2", 0, before));
    QCOMPARE(QByteArray(before.DeviceKey), real ? serial : QByteArray("DP-2"));
    QCOMPARE(QByteArray(before.DeviceString), QByteArray("DELL U2415"));

    QVERIFY(compositor_->Command("remove DP-2"));
    QVERIFY(compositor_->Command("add HDMI-A-1 256 " + identity));
    DisplayDeviceA after;
    QVERIFY(ActiveDisplay().EnumDevices(nullptr, 0, after));
    QVERIFY(ActiveDisplay().EnumDevices("HDMI-A-1", 0, after));
    QCOMPARE(QByteArray(after.DeviceID), QByteArray(before.DeviceID));
    QCOMPARE(QByteArray(after.DeviceKey) == QByteArray(before.DeviceKey), real);
}

void TestWaylandDisplay::currentMode_data()
{
    QTest::addColumn<QByteArray>("mode");
    QTest::addColumn<QString>("expected");
    QTest::newRow("59.94 Hz rounds up") << QByteArray("1920 1080 59940") << "1920x1080@60";
    QTest::newRow("143.856 Hz") << QByteArray("2560 1440 143856") << "2560x1440@144";
    QTest::newRow("back to an announced mode") << QByteArray("800 600 60000") << "800x600@60";
}

// The current mode follows the compositor's mode events, refresh from mHz.
void TestWaylandDisplay::currentMode()
{
    QFETCH(QByteArray, mode);
    QFETCH(QString, expected);
    if (!Start({ "DP-1:256" }))
        return;
    QVERIFY(compositor_->Command("mode DP-1 " + mode));
    DevModeA current;
    QVERIFY(ActiveDisplay().EnumSettings("DP-1", enumCurrentSettings, current));
    QCOMPARE(
        QStringLiteral("%1x%2@%3").arg(current.dmPelsWidth).arg(current.dmPelsHeight).arg(current.dmDisplayFrequency),
        expected);
    QCOMPARE(QByteArray(current.dmDeviceName), QByteArray("DP-1"));
}

void TestWaylandDisplay::tableRecordedByteForByte_data()
{
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<int>("size");
    QTest::newRow("gamma size 256") << QByteArray("DP-1") << 256;
    QTest::newRow("gamma size 1024") << QByteArray("HDMI-A-1") << 1024;
}

// RED's ramp reaches the compositor as RED's table, resampled to its size,
// through one control that later loads reuse.
void TestWaylandDisplay::tableRecordedByteForByte()
{
    QFETCH(QByteArray, output);
    QFETCH(int, size);
    if (!Start({ "DP-1:256", "HDMI-A-1:1024" }))
        return;
    ScopedDeviceContext dc = CreateDeviceContext(output.constData());
    QVERIFY(dc.get());
    const GammaRamp& red = FindTint("RED")->ramp;
    QVERIFY(ApplyRamp(dc.get(), red));
    QCOMPARE(compositor_->Table(output), CompositorTable(red, size));
    QVERIFY(ApplyRamp(dc.get(), TestRamp()));
    QCOMPARE(compositor_->Table(output), CompositorTable(TestRamp(), size));
    const QByteArray set
        = "set " + output + " pid=" + QByteArray::number(getpid()) + " entries=" + QByteArray::number(size);
    QCOMPARE(compositor_->Events(), QList<QByteArray>({ set, set }));
}

void TestWaylandDisplay::refusedLoadIsAnError_data()
{
    QTest::addColumn<QStringList>("compositor");
    QTest::addColumn<QByteArray>("command"); // before the load; "other" loads another program's table
    QTest::addColumn<QByteArray>("event");
    QTest::addColumn<QByteArray>("line");
    const QByteArray noControl = " has no gamma control: the Wayland compositor refused it (failed). The output has "
                                 "no gamma table, or another program holds it; gamma ramps are not available there.";
    QTest::newRow("gamma size 0") << QStringList { "HEADLESS-1:0" } << QByteArray()
                                  << QByteArray("failed HEADLESS-1 nogamma") << "HEADLESS-1" + noControl;
    QTest::newRow("held by another program")
        << QStringList { "DP-1:256" } << QByteArray("other") << QByteArray("failed DP-1 held") << "DP-1" + noControl;
    QTest::newRow("table of another size than announced")
        << QStringList { "ODD-1:256/1024" } << QByteArray() << QByteArray("failed ODD-1 size")
        << QByteArray("The Wayland compositor refused the gamma table for ODD-1 (failed; 256 entries per channel, "
                      "the size it gave): the ramp is not loaded.");
    // Hyprland told apart by a global of its own: while it loads a profile
    // itself (a monitor rule with icc=), it refuses tables.
    QTest::newRow("Hyprland loading a profile itself")
        << QStringList { "--hyprland", "DP-1:256" } << QByteArray("profile DP-1 on")
        << QByteArray("failed DP-1 profile")
        << QByteArray("Hyprland refused the gamma table for DP-1 (failed): it is loading a colour profile for this "
                      "output itself (a monitor rule with icc=). Let it do so, or remove that monitor rule for "
                      "Rampkeeper to load the ramp.");
    QTest::newRow("the same refusal elsewhere")
        << QStringList { "DP-1:256" } << QByteArray("profile DP-1 on") << QByteArray("failed DP-1 profile")
        << QByteArray("The Wayland compositor refused the gamma table for DP-1 (failed; 256 entries per channel, "
                      "the size it gave): the ramp is not loaded.");
}

// A refusal is a failed load, said once in the log however often the loop
// tries, and never a success.
void TestWaylandDisplay::refusedLoadIsAnError()
{
    QFETCH(QStringList, compositor);
    QFETCH(QByteArray, command);
    QFETCH(QByteArray, event);
    QFETCH(QByteArray, line);
    if (!Start(compositor))
        return;
    const QByteArray name = compositor.last().section(':', 0, 0).toLatin1();
    GammaClient other(compositor_->Socket());
    if (command == "other")
        QVERIFY(other.Load(name, Block(TestRamp())));
    else if (!command.isEmpty())
        QVERIFY(compositor_->Command(command));
    ScopedDeviceContext dc = CreateDeviceContext(name.constData());
    QVERIFY(dc.get());
    QVERIFY(!ApplyRamp(dc.get(), FindTint("RED")->ramp));
    QVERIFY(!ApplyRamp(dc.get(), FindTint("RED")->ramp));
    QVERIFY(compositor_->Events().contains(event));
    QCOMPARE(Log().count(line), 1);
    QVERIFY(!Log().contains("holds the gamma tables")); // it holds none of ours
    // Only the other program's table was taken.
    int sets = 0;
    for (const QByteArray& e : compositor_->Events())
        sets += e.startsWith("set ");
    QCOMPARE(sets, command == "other" ? 1 : 0);
}

// While we hold an output, another gamma program is refused and our table
// stays; once we let go, it gets the output.
void TestWaylandDisplay::secondClientRefusedWhileHeld()
{
    if (!Start({ "DP-1:256" }))
        return;
    ScopedDeviceContext dc = CreateDeviceContext("DP-1");
    const GammaRamp& red = FindTint("RED")->ramp;
    QVERIFY(ApplyRamp(dc.get(), red));
    {
        GammaClient other(compositor_->Socket());
        QVERIFY(!other.Load("DP-1", Block(TestRamp())));
    }
    QVERIFY(compositor_->Events().contains("failed DP-1 held"));
    QCOMPARE(compositor_->Table("DP-1"), CompositorTable(red, 256));

    dc.Reset();
    SetActiveDisplay(nullptr);
    GammaClient other(compositor_->Socket());
    QVERIFY(other.Load("DP-1", Block(TestRamp())));
    QCOMPARE(compositor_->Table("DP-1"), CompositorTable(TestRamp(), 256));
}

// The compositor may take a control back at any time: the log says so each
// time it hears of it (here at the next load), and that load takes a new
// control.
void TestWaylandDisplay::controlTakenBack()
{
    if (!Start({ "DP-1:256" }))
        return;
    ScopedDeviceContext dc = CreateDeviceContext("DP-1");
    QVERIFY(ApplyRamp(dc.get(), FindTint("RED")->ramp));
    const QByteArray line = "The Wayland compositor took back the gamma table of DP-1 (failed): that output shows "
                            "its original table again until Rampkeeper gets it back.";
    for (int round = 1; round <= 2; ++round) {
        QVERIFY(compositor_->Command("revoke DP-1"));
        QCOMPARE(compositor_->Table("DP-1"), LinearTable(256));
        QVERIFY(ApplyRamp(dc.get(), FindTint("RED")->ramp));
        QCOMPARE(Log().count(line), round);
        QCOMPARE(compositor_->Table("DP-1"), CompositorTable(FindTint("RED")->ramp, 256));
    }
}

// Taken back (a monitor that sleeps, a VT switch), the control is asked for
// again while the program keeps watching, with pauses that grow from 250 ms
// while the compositor refuses, and the table is set again without a load.
void TestWaylandDisplay::controlAskedForAgain()
{
    std::unique_ptr<DisplayWatch> watch;
    ScopedDeviceContext dc;
    if (!StartWithRed(watch, dc))
        return;
    const GammaRamp& red = FindTint("RED")->ramp;
    QVERIFY(compositor_->Command("refuse DP-1 3"));
    QVERIFY(compositor_->Command("revoke DP-1"));
    QVERIFY(KeepWatching(
        *watch, [&] { return compositor_->Events().count(SetEvent("DP-1", 256)) == 2; }, 15000));
    QCOMPARE(compositor_->Table("DP-1"), CompositorTable(red, 256));

    QList<long> refusedAt;
    for (const QByteArray& event : compositor_->Events()) {
        if (event.startsWith("failed DP-1 refused "))
            refusedAt << event.mid(20).toLong();
    }
    QCOMPARE(refusedAt.size(), 3);
    const long firstPause = refusedAt[1] - refusedAt[0];
    const long secondPause = refusedAt[2] - refusedAt[1];
    QVERIFY2(firstPause >= 400 && secondPause >= firstPause && secondPause < 5000,
             qPrintable(QStringLiteral("pauses of %1 and %2 ms").arg(firstPause).arg(secondPause)));
    QCOMPARE(Log().count("The Wayland compositor took back the gamma table of DP-1 (failed): that output shows its "
                         "original table again until Rampkeeper gets it back."),
             1);
    QCOMPARE(Log().count("Loaded the gamma table of DP-1 again: the Wayland compositor gave its gamma control back."),
             1);
    QVERIFY(!Log().contains("has no gamma control")); // the attempts in between are not news
}

// An output that went while it showed our table comes back: what it shows
// is the program's next load's choice (no table of the keeper's own, above
// all not on another monitor plugged in there), and where that load's
// control is refused (a monitor still waking), it is asked for again.
void TestWaylandDisplay::outputThatComesBack()
{
    if (!Start({ "DP-1:256" }))
        return;
    std::unique_ptr<DisplayWatch> watch = ActiveDisplay().Watch();
    QVERIFY(compositor_->Command("add DP-2 256 Maker|Model|SERIAL7"));
    QTRY_COMPARE(WatchedMonitors(*watch), 2);
    {
        ScopedDeviceContext dc = CreateDeviceContext("DP-2");
        QVERIFY(ApplyRamp(dc.get(), FindTint("RED")->ramp));
    }
    QVERIFY(compositor_->Command("remove DP-2"));
    QTRY_COMPARE(WatchedMonitors(*watch), 1);

    QVERIFY(compositor_->Command("add DP-2 256 Other|Monitor|SERIAL8"));
    QTRY_COMPARE(WatchedMonitors(*watch), 2);
    QVERIFY(!KeepWatching(
        *watch, [&] { return compositor_->Events().count(SetEvent("DP-2", 256)) > 1; }, 1000));
    QCOMPARE(compositor_->Table("DP-2"), LinearTable(256));
    QVERIFY(compositor_->Command("remove DP-2"));
    QTRY_COMPARE(WatchedMonitors(*watch), 1);

    QVERIFY(compositor_->Command("add DP-2 256 Maker|Model|SERIAL7"));
    QVERIFY(compositor_->Command("refuse DP-2 2"));
    QTRY_COMPARE(WatchedMonitors(*watch), 2);
    ScopedDeviceContext dc = CreateDeviceContext("DP-2");
    const GammaRamp& blue = FindTint("BLUE")->ramp;
    QVERIFY(!ApplyRamp(dc.get(), blue));
    QVERIFY(KeepWatching(
        *watch, [&] { return compositor_->Table("DP-2") == CompositorTable(blue, 256); }, 10000));
    QCOMPARE(Log().count("Loaded the gamma table of DP-2 again: the Wayland compositor gave its gamma control back."),
             1);
}

// Hyprland takes the control back to load a profile itself, and refuses the
// table when it is asked for again: that is said once, and not asked again
// and again (the program's next load tries once more).
void TestWaylandDisplay::hyprlandProfileTakesOver()
{
    if (!Start({ "--hyprland", "DP-1:256" }))
        return;
    std::unique_ptr<DisplayWatch> watch = ActiveDisplay().Watch();
    ScopedDeviceContext dc = CreateDeviceContext("DP-1");
    QVERIFY(ApplyRamp(dc.get(), FindTint("RED")->ramp));
    QVERIFY(compositor_->Command("profile DP-1 on"));
    QVERIFY(compositor_->Command("revoke DP-1"));
    QVERIFY(KeepWatching(
        *watch, [&] { return Log().contains("Hyprland refused the gamma table for DP-1"); }, 5000));
    QVERIFY(!KeepWatching(
        *watch, [&] { return compositor_->Events().count("failed DP-1 profile") > 1; }, 1500));
    QCOMPARE(compositor_->Table("DP-1"), LinearTable(256));
    QVERIFY(!ApplyRamp(dc.get(), FindTint("RED")->ramp));
    QCOMPARE(compositor_->Events().count("failed DP-1 profile"), 2);
}

// A socket that takes the connection and never answers (a compositor that
// hangs): the probe and the backend give up after a moment with one line,
// whether the socket still queues connections or no longer does.
void TestWaylandDisplay::silentCompositor()
{
    SilentSocket silent;
    QVERIFY(!silent.Name().empty());
    qputenv("WAYLAND_DISPLAY", silent.Name().c_str());
    QElapsedTimer timer;
    timer.start();
    const WaylandProbe probe = ProbeWayland(); // takes the one place in the socket's queue
    QVERIFY(!probe.reachable);
    QVERIFY(probe.silent);
    QVERIFY(!probe.gammaControl);
    std::unique_ptr<DisplayInterface> chosen = MakeChosenDisplay(); // finds the queue full
    QVERIFY(dynamic_cast<WaylandDisplay*>(chosen.get()));
    SetActiveDisplay(std::move(chosen));
    QCOMPARE(Monitors(ActiveDisplay()), QStringList());
    std::unique_ptr<DisplayWatch> watch = ActiveDisplay().Watch();
    QCOMPARE(watch->Descriptor(), -1);
    QVERIFY2(timer.elapsed() < 10000, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(Log().count("The Wayland compositor " + QByteArray::fromStdString(silent.Name())
                         + " does not answer (no answer within 2 seconds): gamma ramps are not available."),
             1);
    qunsetenv("WAYLAND_DISPLAY");
}

// A compositor that stops answering in the middle of a session: a load
// gives up after a moment, the connection is given up with one line, and
// once it answers again the output gets its table back.
void TestWaylandDisplay::compositorStopsAnswering()
{
    std::unique_ptr<DisplayWatch> watch;
    ScopedDeviceContext dc;
    if (!StartWithRed(watch, dc))
        return;
    const GammaRamp& red = FindTint("RED")->ramp;
    compositor_->Freeze(true);
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!ApplyRamp(dc.get(), FindTint("BLUE")->ramp));
    QVERIFY(!ApplyRamp(dc.get(), FindTint("BLUE")->ramp));
    QVERIFY2(timer.elapsed() < 10000, qPrintable(QString::number(timer.elapsed())));
    const QByteArray socket = QByteArray::fromStdString(compositor_->Socket());
    QCOMPARE(Log().count("The Wayland compositor " + socket
                         + " stopped answering (no answer within 2 seconds); gamma ramps are not available."),
             1);

    compositor_->Freeze(false);
    QVERIFY(KeepWatching(
        *watch, [&] { return Log().contains("Loaded the gamma table of DP-1 again"); }, 10000));
    QCOMPARE(compositor_->Table("DP-1"), CompositorTable(red, 256));
    QCOMPARE(Log().count("Connected to the Wayland compositor " + socket + " again."), 1);
}

// No read-back is invented: reads fail, and the log says once why.
void TestWaylandDisplay::readBackIsNotFaked()
{
    if (!Start({ "DP-1:256" }))
        return;
    ScopedDeviceContext dc = CreateDeviceContext("DP-1");
    QVERIFY(SetDeviceRamp(dc.get(), FindTint("RED")->ramp));
    GammaRamp read;
    QVERIFY(!ReadDeviceRamp(dc.get(), read));
    QVERIFY(!RampsEqual(read, FindTint("RED")->ramp));
    QVERIFY(ApplyRamp(dc.get(), FindTint("RED")->ramp));
    QVERIFY(!ReadDeviceRamp(dc.get(), read));
    QCOMPARE(Log().count("holds the gamma tables: a table cannot be read back, so no load is verified by reading "
                         "it, and while Rampkeeper holds an output's table no other program can change it."),
             1);
}

void TestWaylandDisplay::exitRestoresOriginal_data()
{
    QTest::addColumn<bool>("crash");
    QTest::newRow("display closed") << false;
    QTest::newRow("process killed") << true;
}

// The compositor restores the original table when our control goes, whether
// the program closes its display or dies.
void TestWaylandDisplay::exitRestoresOriginal()
{
    QFETCH(bool, crash);
    if (!Start({ "DP-1:256", "HDMI-A-1:1024" }))
        return;
    pid_t loader = getpid();
    if (crash) {
        SetActiveDisplay(nullptr);
        loader = fork();
        QVERIFY(loader >= 0);
        if (loader == 0) {
            WaylandDisplay display(compositor_->Socket());
            for (const char* name : { "DP-1", "HDMI-A-1" }) {
                DisplayDeviceA adapter;
                display.EnumDevices(nullptr, 0, adapter);
                DeviceContextHandle dc = display.CreateContext(name);
                DeviceRampBlock block;
                RampToDeviceLayout(block, FindTint("RED")->ramp);
                if (!display.SetGammaRamp(dc, block))
                    _exit(1);
            }
            raise(SIGKILL);
        }
        int status = 0;
        QCOMPARE(waitpid(loader, &status, 0), loader);
        QVERIFY(WIFSIGNALED(status));
    } else {
        for (const char* name : { "DP-1", "HDMI-A-1" }) {
            ScopedDeviceContext dc = CreateDeviceContext(name);
            QVERIFY(ApplyRamp(dc.get(), FindTint("RED")->ramp));
        }
        QCOMPARE(compositor_->Table("HDMI-A-1"), CompositorTable(FindTint("RED")->ramp, 1024));
        SetActiveDisplay(nullptr);
    }
    QTRY_COMPARE(compositor_->Events().count("restore DP-1"), 1);
    QTRY_COMPARE(compositor_->Events().count("restore HDMI-A-1"), 1);
    const QByteArray pid = QByteArray::number(loader);
    QCOMPARE(
        compositor_->Events().mid(0, 2),
        QList<QByteArray>({ "set DP-1 pid=" + pid + " entries=256", "set HDMI-A-1 pid=" + pid + " entries=1024" }));
    QCOMPARE(compositor_->Table("DP-1"), LinearTable(256));
    QCOMPARE(compositor_->Table("HDMI-A-1"), LinearTable(1024));
}

// The watch wakes for an output that comes, changes mode or goes, and stays
// quiet otherwise; the next walk shows the change.
void TestWaylandDisplay::watchHearsOutputsAndModes()
{
    if (!Start({ "DP-1:256" }))
        return;
    std::unique_ptr<DisplayWatch> watch = ActiveDisplay().Watch();
    QVERIFY(watch->Descriptor() >= 0);
    watch->TakeChanges();
    QCOMPARE(Monitors(ActiveDisplay()).size(), 1);
    QVERIFY(!Readable(watch->Descriptor(), 100) || !watch->TakeChanges());

    const auto heard = [&] {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 3000) {
            if (Readable(watch->Descriptor(), 100) && watch->TakeChanges())
                return true;
        }
        return false;
    };
    QVERIFY(compositor_->Command("add DP-2 1024 Other Maker|Other Model"));
    QVERIFY(heard());
    QStringList monitors = Monitors(ActiveDisplay());
    QCOMPARE(monitors.size(), 2);
    QVERIFY(monitors[1].startsWith("DP-2|DP-2 (Wayland output)|MONITOR\\Other Maker\\"));
    QVERIFY(monitors[1].endsWith("|DP-2|Other Model|1024x768x32@60"));

    QVERIFY(compositor_->Command("mode DP-2 800 600 75000"));
    QVERIFY(heard());
    QVERIFY(Monitors(ActiveDisplay())[1].endsWith("|800x600x32@75"));

    ScopedDeviceContext dc = CreateDeviceContext("DP-2");
    QVERIFY(ApplyRamp(dc.get(), FindTint("RED")->ramp));
    QVERIFY(compositor_->Command("remove DP-2"));
    QVERIFY(heard());
    QCOMPARE(Monitors(ActiveDisplay()).size(), 1);
    QVERIFY(!ApplyRamp(dc.get(), FindTint("RED")->ramp)); // its context names an output that went
    // Unplugging is no refusal: no line about a table taken back.
    QVERIFY(!Log().contains("took back"));
}

// Every object bound for an output (wl_output, its output-management head
// and modes, the gamma control) is released when the output goes, by the
// display and by its watch: the compositor holds as many objects after many
// plug cycles as before them.
void TestWaylandDisplay::outputsThatGoAreReleased()
{
    if (!Start({ "DP-1:256" }))
        return;
    std::unique_ptr<DisplayWatch> watch = ActiveDisplay().Watch();
    const auto cycle = [&] {
        QVERIFY(compositor_->Command("add DP-2 256 Maker|Model|SERIAL42"));
        QTRY_COMPARE(WatchedMonitors(*watch), 2);
        ScopedDeviceContext dc = CreateDeviceContext("DP-2");
        QVERIFY(ApplyRamp(dc.get(), FindTint("RED")->ramp));
        QVERIFY(compositor_->Command("remove DP-2"));
        QTRY_COMPARE(WatchedMonitors(*watch), 1);
    };
    cycle();
    const long before = compositor_->Resources();
    QVERIFY(before > 0);
    for (int i = 0; i < 50 && !QTest::currentTestFailed(); ++i)
        cycle();
    QCOMPARE(compositor_->Resources(), before);
}

// GNOME and KDE offer no gamma control: the line says so and where to
// calibrate instead, once, and the outputs are still listed.
void TestWaylandDisplay::withoutGammaControl()
{
    qputenv("XDG_CURRENT_DESKTOP", "GNOME");
    if (!Start({ "--no-gamma", "DP-1:256" }))
        return;
    QCOMPARE(Monitors(ActiveDisplay()).size(), 1);
    ScopedDeviceContext dc = CreateDeviceContext("DP-1");
    QVERIFY(!ApplyRamp(dc.get(), FindTint("RED")->ramp));
    QVERIFY(!ApplyRamp(dc.get(), FindTint("RED")->ramp));
    const QByteArray line = "The Wayland compositor " + QByteArray::fromStdString(compositor_->Socket())
        + " offers no gamma control: gamma ramps are not available. Calibrate this desktop's monitors in GNOME's "
          "Settings, Color.";
    QCOMPARE(Log().count(line), 1);
    qunsetenv("XDG_CURRENT_DESKTOP");
}

QTEST_GUILESS_MAIN(TestWaylandDisplay)
#include "test_waylanddisplay.moc"
