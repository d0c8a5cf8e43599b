// The KWin backend against the stand-in for KWin's output management
// (tests/support/kwincompositor): outputs as device globals and through the
// device registry, identities without a usable EDID, modes, profile
// associations with and without a colour profile source, KWin's refusals,
// another program's change under the lock check, outputs that go and come
// back, the watch, and the exit.

#include "display/display.h"
#include "display/kwin/kwindisplay.h"
#include "support/kwincompositor/kwintest.h"
#include "support/monitorwalk.h"
#include "support/testlog.h"

#include <QtTest>

#include <poll.h>

#include <memory>

namespace {

// One line per monitor: name, second line, identity, state, current mode.
QStringList Monitors(DisplayInterface& display)
{
    QStringList lines;
    ForEachMonitor(
        display,
        [&](const DisplayDeviceA& adapter, const DisplayDeviceA& monitor, const DevModeA& mode, bool hasCurrent) {
            lines << QStringLiteral("%1|%2|%3|%4|%5|%6|%7")
                         .arg(QLatin1String(adapter.DeviceName), QLatin1String(adapter.DeviceString),
                              QLatin1String(monitor.DeviceID), QLatin1String(monitor.DeviceKey),
                              QLatin1String(monitor.DeviceString),
                              monitor.StateFlags & displayDeviceActive ? QStringLiteral("on") : QStringLiteral("off"),
                              hasCurrent ? QStringLiteral("%1x%2@%3")
                                               .arg(mode.dmPelsWidth)
                                               .arg(mode.dmPelsHeight)
                                               .arg(mode.dmDisplayFrequency)
                                         : QStringLiteral("-"));
        });
    return lines;
}

// The modes the adapter lists, "WxH@Hz" each.
QStringList Modes(DisplayInterface& display, const char* adapter)
{
    QStringList modes;
    DevModeA mode;
    for (std::uint32_t i = 0; display.EnumSettings(adapter, i, mode); ++i)
        modes << QStringLiteral("%1x%2@%3").arg(mode.dmPelsWidth).arg(mode.dmPelsHeight).arg(mode.dmDisplayFrequency);
    return modes;
}

const QString guid = QStringLiteral("{4D36E96E-E325-11CE-BFC1-08002BE10318}");

bool Readable(int fd, int timeoutMs)
{
    pollfd p = { fd, POLLIN, 0 };
    return poll(&p, 1, timeoutMs) > 0;
}

} // namespace

class TestKWinDisplay : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void outputsAndIdentities_data();
    void outputsAndIdentities();
    void modesAndDisabledOutputs();
    void associationSetsPathAndSource_data();
    void associationSetsPathAndSource();
    void refusalIsAnErrorLine_data();
    void refusalIsAnErrorLine();
    void outputWithoutIccProfiles();
    void nullLeavesTheUserSetting();
    void anotherProgramsChangeOncePerChange();
    void outputRemovedAndAddedAgain_data() { DeviceWays(); }
    void outputRemovedAndAddedAgain();
    void changeHeardOnAnOutputBackWithOurProfile();
    void exitRestoresEachOutput();
    void watchHearsDevices_data() { DeviceWays(); }
    void watchHearsDevices();
    void compositorGone();
    void compositorStopsAnswering();

private:
    // The two ways KWin hands out devices, as a "devices" column.
    static void DeviceWays()
    {
        QTest::addColumn<QString>("devices");
        QTest::newRow("device globals") << "globals";
        QTest::newRow("device registry") << "registry";
    }
    // A stand-in and a display on it as the active display; false (test
    // failed) when the stand-in did not come up or an output was not added.
    bool Start(const QStringList& options, const QList<QByteArray>& outputs);
    KWinDisplay& Display() { return static_cast<KWinDisplay&>(ActiveDisplay()); }
    QByteArray Log() const { return log_.Text(); }

    std::unique_ptr<KWinCompositor> kwin_;
    TestLog log_;
};

bool TestKWinDisplay::Start(const QStringList& options, const QList<QByteArray>& outputs)
{
    kwin_ = std::make_unique<KWinCompositor>(options);
    if (!kwin_->Problem().isEmpty()) {
        QTest::qFail(qPrintable(kwin_->Problem()), __FILE__, __LINE__);
        return false;
    }
    for (const QByteArray& output : outputs) {
        if (!kwin_->Command("add " + output)) {
            QTest::qFail("the stand-in did not add " + output, __FILE__, __LINE__);
            return false;
        }
    }
    SetActiveDisplay(std::make_unique<KWinDisplay>(kwin_->Socket()));
    return true;
}

void TestKWinDisplay::init()
{
    QVERIFY(log_.Open());
}

void TestKWinDisplay::cleanup()
{
    SetActiveDisplay(nullptr);
    kwin_.reset();
    log_.Close();
}

// Each output once, whichever way KWin announces its devices; without an
// EDID the monitor is known by make, model and a real serial number, else by
// its connector.
void TestKWinDisplay::outputsAndIdentities_data()
{
    QTest::addColumn<QStringList>("options");
    const QStringList globals { "--devices", "globals" };
    QTest::newRow("device globals") << globals;
    QTest::newRow("device globals, version 2") << (globals + QStringList { "--device-version", "2" });
    QTest::newRow("device registry (KWin 6.7)") << QStringList { "--devices", "registry" };
    QTest::newRow("both: each device once") << QStringList { "--devices", "both" };
}

void TestKWinDisplay::outputsAndIdentities()
{
    QFETCH(QStringList, options);
    if (!Start(options,
               { "DP-1 make=Dell model=U2720Q serial=ABC123", "HDMI-A-1 make=Dell model=U2720Q serial=0",
                 "eDP-1 make=BOE model=0x0BCA edid64=not*base64" }))
        return;
    const QString dell = "MONITOR\\Dell\\" + guid + "\\0000";
    QCOMPARE(Monitors(Display()),
             (QStringList { "DP-1|DP-1 (KDE output)|" + dell + "|ABC123|U2720Q|on|1024x768@60",
                            "HDMI-A-1|HDMI-A-1 (KDE output)|" + dell + "|HDMI-A-1|U2720Q|on|1024x768@60",
                            "eDP-1|eDP-1 (KDE output)|MONITOR\\BOE\\" + guid + "\\0000|eDP-1|0x0BCA|on|1024x768@60" }));
    QVERIFY2(Log().contains("KWin sent the EDID of eDP-1 in a form that is not base64; its monitor is known by make, "
                            "model and serial number."),
             Log().constData());
    QCOMPARE(Modes(Display(), "DP-1"), (QStringList { "800x600@60", "1024x768@60" }));
}

// A mode change shows in the current mode and adds to the list; a disabled
// output stays an adapter, with an inactive monitor and no current mode.
void TestKWinDisplay::modesAndDisabledOutputs()
{
    if (!Start({}, { "DP-1", "DP-2 enabled=0" }))
        return;
    QVERIFY(kwin_->Command("mode DP-1 2560 1440 143912"));
    const QStringList monitors = Monitors(Display());
    QCOMPARE(monitors.size(), 2);
    QVERIFY2(monitors[0].endsWith("|on|2560x1440@144"), qPrintable(monitors[0]));
    QVERIFY2(monitors[1].endsWith("|off|-"), qPrintable(monitors[1]));
    QCOMPARE(Modes(Display(), "DP-1"), (QStringList { "800x600@60", "1024x768@60", "2560x1440@144" }));
    DisplayDeviceA adapter;
    QVERIFY(Display().EnumDevices(nullptr, 1, adapter));
    QCOMPARE(adapter.StateFlags & displayDeviceActive, 0u);
}

// Path and source ICC in one configuration, then apply; the same profile
// again is not handed over again; another one is. Before version 8 the
// management takes no source.
void TestKWinDisplay::associationSetsPathAndSource_data()
{
    QTest::addColumn<QString>("managementVersion");
    QTest::addColumn<bool>("setsSource");
    QTest::newRow("version 12") << "12" << true;
    QTest::newRow("version 8") << "8" << true;
    QTest::newRow("version 6 (Plasma 6.0)") << "6" << false;
}

void TestKWinDisplay::associationSetsPathAndSource()
{
    QFETCH(QString, managementVersion);
    QFETCH(bool, setsSource);
    if (!Start({ "--management-version", managementVersion }, { "DP-1", "DP-2" }))
        return;
    QVERIFY(Display().LoadsProfilesItself());
    QVERIFY(Display().AssignProfile("DP-1", "/home/u/.local/share/icc/Calibrated.icc"));
    QList<QByteArray> expected { "config 1 pid=" + QByteArray::number(QCoreApplication::applicationPid()),
                                 "set_icc_profile_path 1 DP-1 /home/u/.local/share/icc/Calibrated.icc" };
    if (setsSource)
        expected << "set_color_profile_source 1 DP-1 1";
    expected << "applied 1";
    QCOMPARE(kwin_->Events(), expected);
    QCOMPARE(kwin_->Profile("DP-1"), QByteArray("/home/u/.local/share/icc/Calibrated.icc ") + (setsSource ? "1" : "0"));
    QCOMPARE(kwin_->Profile("DP-2"), QByteArray(" 0"));
    QVERIFY(Display().AssignedProfileHolds("DP-1"));

    QVERIFY(Display().AssignProfile("DP-1", "/home/u/.local/share/icc/Calibrated.icc"));
    QCOMPARE(kwin_->Events().size(), expected.size());
    QVERIFY(Display().AssignProfile("DP-1", "/home/u/Other.icc"));
    QCOMPARE(kwin_->Events("set_icc_profile_path 2 "),
             QList<QByteArray> { "set_icc_profile_path 2 DP-1 /home/u/Other.icc" });
    QCOMPARE(kwin_->Events("applied"), (QList<QByteArray> { "applied 1", "applied 2" }));
}

// "failed" is a failed association with a line saying what KWin said; the
// profile the output had stays.
void TestKWinDisplay::refusalIsAnErrorLine_data()
{
    QTest::addColumn<QString>("managementVersion");
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("with a reason (version 12)")
        << "12"
        << QByteArray("KWin did not apply the colour profile /p/Broken.icc to DP-1: Failed to load the ICC profile.\n");
    QTest::newRow("without (version 11)")
        << "11" << QByteArray("KWin did not apply the colour profile /p/Broken.icc to DP-1.\n");
}

void TestKWinDisplay::refusalIsAnErrorLine()
{
    QFETCH(QString, managementVersion);
    QFETCH(QByteArray, line);
    if (!Start({ "--management-version", managementVersion }, { "DP-1" }))
        return;
    QVERIFY(kwin_->Command("fail Failed to load the ICC profile"));
    QVERIFY(!Display().AssignProfile("DP-1", "/p/Broken.icc"));
    QVERIFY2(Log().contains(line), Log().constData());
    QCOMPARE(kwin_->Profile("DP-1"), QByteArray(" 0"));
    QCOMPARE(kwin_->Events("failed"), QList<QByteArray> { "failed 1 Failed to load the ICC profile" });
    // The next attempt is made, and taken.
    QVERIFY(Display().AssignProfile("DP-1", "/p/Broken.icc"));
    QCOMPARE(kwin_->Profile("DP-1"), QByteArray("/p/Broken.icc 1"));
}

void TestKWinDisplay::outputWithoutIccProfiles()
{
    if (!Start({}, { "Virtual-1 caps=0" }))
        return;
    QVERIFY(!Display().AssignProfile("Virtual-1", "/p/A.icc"));
    QVERIFY2(Log().contains("KWin cannot load a colour profile on Virtual-1: it offers no ICC profiles for this "
                            "output.\n"),
             Log().constData());
    QVERIFY(kwin_->Events("config").isEmpty());
    QVERIFY(!Display().AssignProfile("DP-9", "/p/A.icc"));
    QVERIFY2(Log().contains("KWin has no output DP-9 now.\n"), Log().constData());
}

// An empty path (NULL, no association) touches nothing the program did not
// change, and gives back what it changed.
void TestKWinDisplay::nullLeavesTheUserSetting()
{
    if (!Start({}, { "DP-1", "DP-2" }))
        return;
    QVERIFY(kwin_->Command("foreign DP-1 1 /home/u/Mine.icc"));
    QVERIFY(Display().AssignProfile("DP-1", ""));
    QVERIFY(Display().AssignProfile("DP-2", ""));
    QVERIFY(kwin_->Events("config").isEmpty());

    QVERIFY(Display().AssignProfile("DP-1", "/p/A.icc"));
    QCOMPARE(kwin_->Profile("DP-1"), QByteArray("/p/A.icc 1"));
    QVERIFY(Display().AssignProfile("DP-1", ""));
    QCOMPARE(kwin_->Profile("DP-1"), QByteArray("/home/u/Mine.icc 1"));
    QVERIFY(Display().AssignedProfileHolds("DP-1"));
    // Given back, it is the user's again: the exit leaves it alone.
    QVERIFY(kwin_->Command("foreign DP-1 2 -"));
    Display().RestoreDesktopProfiles();
    QCOMPARE(kwin_->Profile("DP-1"), QByteArray(" 2"));
    QCOMPARE(kwin_->Events("config").size(), 2);
}

// The lock check hears another program's change of the path or the source
// from the device's events, once per change; setting the profile again
// makes it hold. A change KWin will not undo is not fought over.
void TestKWinDisplay::anotherProgramsChangeOncePerChange()
{
    if (!Start({}, { "DP-1" }))
        return;
    QVERIFY(Display().AssignProfile("DP-1", "/p/A.icc"));
    QVERIFY(Display().AssignedProfileHolds("DP-1"));
    QVERIFY(Display().AssignedProfileHolds("DP-2")); // nothing assigned there

    QVERIFY(kwin_->Command("foreign DP-1 2 /p/A.icc")); // System Settings: colour from EDID
    QVERIFY(!Display().AssignedProfileHolds("DP-1"));
    QVERIFY2(Log().contains("Another program set DP-1 in KWin to the ICC profile /p/A.icc, colour from EDID.\n"),
             Log().constData());
    QVERIFY(Display().AssignedProfileHolds("DP-1"));
    QVERIFY(Display().AssignProfile("DP-1", "/p/A.icc"));
    QCOMPARE(kwin_->Profile("DP-1"), QByteArray("/p/A.icc 1"));
    QVERIFY(Display().AssignedProfileHolds("DP-1"));

    QVERIFY(kwin_->Command("foreign DP-1 1 /p/Theirs.icc")); // kscreen-doctor
    QVERIFY(kwin_->Command("fail Output is busy"));
    QVERIFY(!Display().AssignedProfileHolds("DP-1"));
    QVERIFY(!Display().AssignProfile("DP-1", "/p/A.icc"));
    QVERIFY(Display().AssignedProfileHolds("DP-1"));
    QCOMPARE(kwin_->Profile("DP-1"), QByteArray("/p/Theirs.icc 1"));
}

// An output that goes and comes back is a new device: it gets the profile
// again (not "already in force"), the exit gives it its first setting back,
// and no device or mode object is left behind in KWin.
void TestKWinDisplay::outputRemovedAndAddedAgain()
{
    QFETCH(QString, devices);
    if (!Start({ "--devices", devices }, { "DP-1", "DP-2" }))
        return;
    QVERIFY(Display().AssignProfile("DP-2", "/p/A.icc"));
    QCOMPARE(Monitors(Display()).size(), 2);
    const long resources = kwin_->Resources();
    for (int round = 0; round < 3; ++round) {
        QVERIFY(kwin_->Command("remove DP-2"));
        QCOMPARE(Monitors(Display()).size(), 1);
        QVERIFY(!Display().AssignProfile("DP-2", "/p/A.icc"));
        QVERIFY(kwin_->Command("add DP-2"));
        QCOMPARE(Monitors(Display()).size(), 2);
        QCOMPARE(kwin_->Profile("DP-2"), QByteArray(" 0"));
        QVERIFY(Display().AssignProfile("DP-2", "/p/A.icc"));
        QCOMPARE(kwin_->Profile("DP-2"), QByteArray("/p/A.icc 1"));
    }
    QCOMPARE(kwin_->Resources(), resources);
    Display().RestoreDesktopProfiles();
    QCOMPARE(kwin_->Profile("DP-2"), QByteArray(" 0"));
}

// KWin gives a monitor plugged in again the profile it had: nothing to set,
// and the next change another program makes there is still heard, however
// many changes the output's earlier device had described.
void TestKWinDisplay::changeHeardOnAnOutputBackWithOurProfile()
{
    if (!Start({}, { "DP-1" }))
        return;
    QVERIFY(Display().AssignProfile("DP-1", "/p/A.icc"));
    QVERIFY(kwin_->Command("remove DP-1"));
    QCOMPARE(Monitors(Display()).size(), 0);
    QVERIFY(kwin_->Command("add DP-1 source=1 icc=/p/A.icc"));
    QCOMPARE(Monitors(Display()).size(), 1);
    QVERIFY(Display().AssignProfile("DP-1", "/p/A.icc"));
    QVERIFY(Display().AssignedProfileHolds("DP-1"));
    QVERIFY(kwin_->Command("foreign DP-1 1 /p/Theirs.icc"));
    QVERIFY(!Display().AssignedProfileHolds("DP-1"));
}

// Each output gets back the path and source it had before the program's
// first change, whatever came in between; an output that is away is named.
void TestKWinDisplay::exitRestoresEachOutput()
{
    if (!Start({}, { "DP-1", "DP-2 source=2", "DP-3" }))
        return;
    QVERIFY(kwin_->Command("foreign DP-1 1 /home/u/Mine.icc"));
    for (const char* output : { "DP-1", "DP-2", "DP-3" })
        QVERIFY(Display().AssignProfile(output, "/p/A.icc"));
    QVERIFY(Display().AssignProfile("DP-1", "/p/B.icc"));
    QVERIFY(kwin_->Command("remove DP-3"));
    Display().RestoreDesktopProfiles();
    QCOMPARE(kwin_->Profile("DP-1"), QByteArray("/home/u/Mine.icc 1"));
    QCOMPARE(kwin_->Profile("DP-2"), QByteArray(" 2"));
    const QByteArray log = Log();
    QVERIFY2(log.contains("DP-1 has its own colour setting in KWin again: the ICC profile /home/u/Mine.icc, colour "
                          "from ICC profile.\n"),
             log.constData());
    QVERIFY2(log.contains("DP-2 has its own colour setting in KWin again: no ICC profile, colour from EDID.\n"),
             log.constData());
    QVERIFY2(log.contains("DP-3 is not attached: KWin keeps the colour profile Rampkeeper gave it until it is set "
                          "in System Settings, Display Configuration.\n"),
             log.constData());
    // Once: a second exit has nothing left to do.
    const int configurations = kwin_->Events("config").size();
    Display().RestoreDesktopProfiles();
    QCOMPARE(kwin_->Events("config").size(), configurations);
}

// A device's "done" wakes the watching thread: a profile changed by another
// program, a mode, an output added or removed.
void TestKWinDisplay::watchHearsDevices()
{
    QFETCH(QString, devices);
    if (!Start({ "--devices", devices }, { "DP-1" }))
        return;
    const std::unique_ptr<DisplayWatch> watch = Display().Watch();
    QVERIFY(watch);
    watch->TakeChanges();
    QCOMPARE(Monitors(Display()).size(), 1);
    QVERIFY(!watch->TakeChanges());
    const QList<QByteArray> commands { "foreign DP-1 1 /p/X.icc", "mode DP-1 800 600 60000", "add DP-2",
                                       "remove DP-2" };
    for (const QByteArray& command : commands) {
        QVERIFY(kwin_->Command(command));
        // A device global is bound first: its description may come in a
        // later read.
        bool changed = false;
        for (int reads = 0; !changed && reads < 3 && Readable(watch->Descriptor(), 2000); ++reads)
            changed = watch->TakeChanges();
        QVERIFY2(changed, command.constData());
        QVERIFY(!watch->TakeChanges());
    }
    QCOMPARE(Monitors(Display()).size(), 1);
    QVERIFY(Monitors(Display())[0].endsWith("|800x600@60"));
}

// Without KWin nothing is set, and the exit says what stays.
void TestKWinDisplay::compositorGone()
{
    if (!Start({}, { "DP-1" }))
        return;
    QVERIFY(Display().AssignProfile("DP-1", "/p/A.icc"));
    kwin_.reset();
    QVERIFY(Display().AssignedProfileHolds("DP-1"));
    QVERIFY(!Display().AssignProfile("DP-1", "/p/B.icc"));
    Display().RestoreDesktopProfiles();
    const QByteArray log = Log();
    QVERIFY2(log.contains("The connection to KWin"), log.constData());
    QVERIFY2(log.contains("KWin cannot be reached: the outputs keep the colour profiles Rampkeeper gave them; System "
                          "Settings, Display Configuration sets them back.\n"),
             log.constData());
}

// A KWin that hangs holds no caller for ever: the hand-over gives up after
// the answer timeout with a line, and once KWin answers again a new
// connection takes over.
void TestKWinDisplay::compositorStopsAnswering()
{
    if (!Start({}, { "DP-1" }))
        return;
    QVERIFY(Display().AssignProfile("DP-1", "/p/A.icc"));
    kwin_->Freeze(true);
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!Display().AssignProfile("DP-1", "/p/B.icc"));
    QVERIFY(timer.elapsed() < 5000);
    QVERIFY2(Log().contains("KWin did not apply the colour profile /p/B.icc to DP-1: KWin gave no answer (no answer "
                            "within 2 seconds).\n"),
             Log().constData());
    QVERIFY(Display().AssignedProfileHolds("DP-1")); // cannot tell: no round trip, no news
    kwin_->Freeze(false);
    QTest::qWait(1100); // the next connection waits that long after the last
    QVERIFY(Display().AssignProfile("DP-1", "/p/B.icc"));
    QCOMPARE(kwin_->Profile("DP-1"), QByteArray("/p/B.icc 1"));
    const QByteArray log = Log();
    QVERIFY2(log.contains("stopped answering (no answer within 2 seconds); colour profiles cannot be set.\n"),
             log.constData());
    QVERIFY2(log.contains("Connected to KWin (" + QByteArray::fromStdString(kwin_->Socket()) + ") again.\n"),
             log.constData());
}

QTEST_GUILESS_MAIN(TestKWinDisplay)
#include "test_kwindisplay.moc"
