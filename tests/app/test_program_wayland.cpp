// The whole program on the test compositor (tests/support/wlcompositor), with
// no X display to reach: a Tree.txt with two tints, "-start", a mode change,
// another gamma program, and the exit, after which the compositor shows the
// original tables again; a control the compositor takes back, loaded again
// with lock off; and compositors that stop answering, which neither hang
// the program nor keep SIGTERM from ending it.
// On KDE Plasma (the stand-in for KWin, tests/support/kwincompositor): a run
// killed after handing its profiles over, and the next run, which gives each
// output its own setting back from the record the killed one left; and a
// read-only copy, which keeps no such record.

#include "programrun.h"

#include "display/kwin/kwindisplay.h"
#include "display/resample.h"
#include "display/wayland/waylanddisplay.h"
#include "ramps/gammaramp.h"
#include "support/kwincompositor/kwintest.h"
#include "support/wlcompositor/wltest.h"

#include <QtTest>

namespace {

QByteArray GlobalMonitorBlock(DisplayInterface& display, const char* output, const QByteArray& association)
{
    DisplayDeviceA adapter, monitor;
    for (std::uint32_t i = 0; display.EnumDevices(nullptr, i, adapter); ++i) {
        if (qstrcmp(adapter.DeviceName, output) == 0 && display.EnumDevices(adapter.DeviceName, 0, monitor)) {
            return "\n<Monitor>\n" + QByteArray(monitor.DeviceID) + "\n" + QByteArray(monitor.DeviceKey) + "\n"
                + QByteArray(monitor.DeviceString) + "\n" + QByteArray(adapter.DeviceString) + "\n<global>\n"
                + association + "\n</Monitor>";
        }
    }
    return {};
}

const QByteArray settingsLockOff = "version = 10400\ndefCPAssocMode = 1\nloadLinearCurveByDefault = 1\n"
                                   "loadLinearCurveOnExit = 1\nlockLoadedProfiles = 0\npollingPeriod = 1000\n"
                                   "LUTBitDepth = 0\nenableTrayIcon = 1\ncheckForUpdates = 1\nupdateAvailable = 0\n"
                                   "runOnStartup = 0";

// The stand-in for KWin with DP-1 (its own setting the ICC profile
// /home/u/Mine.icc) and DP-2 (no ICC profile, colour from the EDID), and
// the Tree.txt blocks of their monitors with a RED and a BLUE tint.
struct KdeOutputs
{
    KWinCompositor kwin;
    QByteArray dp1Red, dp2Blue;

    bool Start()
    {
        if (!kwin.Problem().isEmpty() || !kwin.Command("add DP-1 make=Dell model=U2720Q serial=A1")
            || !kwin.Command("foreign DP-1 1 /home/u/Mine.icc")
            || !kwin.Command("add DP-2 make=Dell model=U2720Q serial=A2 source=2"))
            return false;
        KWinDisplay display(kwin.Socket());
        dp1Red = GlobalMonitorBlock(display, "DP-1", "RED");
        dp2Blue = GlobalMonitorBlock(display, "DP-2", "BLUE");
        return !dp1Red.isEmpty() && !dp2Blue.isEmpty();
    }
};

QProcessEnvironment WaylandEnvironment(const std::string& socket)
{
    QProcessEnvironment env;
    env.insert("WAYLAND_DISPLAY", QString::fromStdString(socket));
    env.insert("XDG_RUNTIME_DIR", qEnvironmentVariable("XDG_RUNTIME_DIR"));
    env.insert("DISPLAY", ":97"); // nothing there
    return env;
}

// SIGTERM ends the run within seconds, through the exit handler. Its log is
// in the folder of the run whose binary it runs (files), its own unless named.
void EndsOnSigterm(ProgramRun& run, const ProgramRun* files = nullptr)
{
    const ProgramRun& data = files ? *files : run;
    QElapsedTimer timer;
    timer.start();
    run.Signal(SIGTERM);
    QVERIFY2(run.WaitForExit(10000), "SIGTERM did not end the program");
    QCOMPARE(run.process.exitCode(), 0);
    QVERIFY2(data.Log().endsWith("Exiting application...\n"), data.Log().constData());
    QVERIFY2(timer.elapsed() < 8000, qPrintable(QStringLiteral("%1 ms to end").arg(timer.elapsed())));
}

} // namespace

class TestProgramWayland : public QObject
{
    Q_OBJECT

private slots:
    void keepsTheTablesAndTheCompositorRestoresThem()
    {
        TestCompositor compositor({ "DP-1:256", "HDMI-A-1:1024" });
        QVERIFY2(compositor.Problem().isEmpty(), qPrintable(compositor.Problem()));
        BuildBuiltInCurves();
        QByteArray tree = "<v1.04>";
        {
            WaylandDisplay display(compositor.Socket());
            tree += GlobalMonitorBlock(display, "DP-1", "RED") + GlobalMonitorBlock(display, "HDMI-A-1", "BLUE");
        }
        QCOMPARE(tree.count("<Monitor>"), 2);
        ProgramRun run;
        run.WriteFile("Tree.txt", tree);
        run.WriteFile("Settings.txt",
                      "version = 10400\ndefCPAssocMode = 1\nloadLinearCurveByDefault = 1\n"
                      "loadLinearCurveOnExit = 0\nlockLoadedProfiles = 1\npollingPeriod = 100\n"
                      "LUTBitDepth = 0\nenableTrayIcon = 1\ncheckForUpdates = 1\nupdateAvailable = 0\n"
                      "runOnStartup = 0");

        run.Start({ "-start" }, WaylandEnvironment(compositor.Socket()));
        QVERIFY2(run.WaitForLog("(Loaded BLUE tint - hDC = "), run.Log().constData());
        QVERIFY(run.Log().contains("(Loaded RED tint - hDC = 0x"));
        QCOMPARE(run.Log().count(" holds the gamma tables: a table cannot be read back"), 1);
        QVERIFY(!run.Log().contains("X server"));
        QCOMPARE(compositor.Table("DP-1"), CompositorTable(FindTint("RED")->ramp, 256));
        QCOMPARE(compositor.Table("HDMI-A-1"), CompositorTable(FindTint("BLUE")->ramp, 1024));

        // Another gamma program is refused while the program holds the output.
        {
            GammaClient other(compositor.Socket());
            QVERIFY(!other.Load("DP-1", CompositorTable(BuiltInCurves.linearRamp, 256)));
        }
        QVERIFY(compositor.Events().contains("failed DP-1 held"));

        // A mode change is a change: a new pass loads the same tables again.
        QVERIFY(compositor.Command("mode DP-1 800 600 60000"));
        QVERIFY2(run.WaitForLog("Monitor, resolution, and / or mode change(s) detected."), run.Log().constData());
        QTRY_COMPARE(run.Log().count("(Loaded RED tint - hDC = 0x"), 2);
        QCOMPARE(compositor.Table("DP-1"), CompositorTable(FindTint("RED")->ramp, 256));

        run.Signal(SIGTERM);
        QVERIFY(run.WaitForExit());
        QCOMPARE(run.process.exitCode(), 0);
        QVERIFY(run.Log().endsWith("Exiting application...\n"));
        QTRY_VERIFY(compositor.Events().contains("restore DP-1"));
        QTRY_VERIFY(compositor.Events().contains("restore HDMI-A-1"));
        QCOMPARE(compositor.Table("DP-1"), LinearTable(256));
        QCOMPARE(compositor.Table("HDMI-A-1"), LinearTable(1024));
    }

    // With lock off nothing polls between changes (here for a minute): the
    // control the compositor takes back wakes the program, which asks for it
    // again.
    // Then the compositor stops answering, and SIGTERM still ends it.
    void controlTakenBackThenCompositorHangs()
    {
        TestCompositor compositor({ "DP-1:256" });
        QVERIFY2(compositor.Problem().isEmpty(), qPrintable(compositor.Problem()));
        BuildBuiltInCurves();
        QByteArray tree = "<v1.04>";
        {
            WaylandDisplay display(compositor.Socket());
            tree += GlobalMonitorBlock(display, "DP-1", "RED");
        }
        ProgramRun run;
        run.WriteFile("Tree.txt", tree);
        run.WriteFile("Settings.txt", settingsLockOff);
        run.Start({ "-start" }, WaylandEnvironment(compositor.Socket()));
        QVERIFY2(run.WaitForLog("(Loaded RED tint - hDC = "), run.Log().constData());
        const std::vector<std::uint16_t> red = CompositorTable(FindTint("RED")->ramp, 256);
        QCOMPARE(compositor.Table("DP-1"), red);

        QVERIFY(compositor.Command("revoke DP-1"));
        QVERIFY2(run.WaitForLog("Loaded the gamma table of DP-1 again"), run.Log().constData());
        QCOMPARE(compositor.Table("DP-1"), red);
        QCOMPARE(run.Log().count("(Loaded RED tint - hDC = "), 1); // the keeper's own, not a new pass

        compositor.Freeze(true);
        EndsOnSigterm(run);
        compositor.Freeze(false);
    }

    // A socket that takes the connection and never answers, from the start.
    void silentCompositorAtStart()
    {
        SilentSocket silent;
        QVERIFY(!silent.Name().empty());
        ProgramRun run;
        run.WriteFile("Settings.txt", settingsLockOff);
        run.Start({ "-start" }, WaylandEnvironment(silent.Name()));
        QVERIFY2(run.WaitForLog("does not answer (no answer within 2 seconds): gamma ramps are not available."),
                 run.Log().constData());
        QVERIFY2(run.WaitForLog("Looping..."), run.Log().constData());
        EndsOnSigterm(run);
    }

    // Killed (SIGKILL) after handing its profiles over, the program leaves
    // them in KWin, which keeps them, and its record of the outputs' own
    // settings. The next run gives DP-2, which it no longer takes over, its
    // own setting back at once, and DP-1, which it keeps, at its exit.
    void killedOnKdeThenTheNextRunGivesTheOwnBack()
    {
        KdeOutputs kde;
        QVERIFY2(kde.Start(), qPrintable(kde.kwin.Problem()));
        ProgramRun run;
        run.WriteFile("Tree.txt", "<v1.04>" + kde.dp1Red + kde.dp2Blue);
        run.WriteFile("Settings.txt", settingsLockOff);
        run.Start({ "-start" }, WaylandEnvironment(kde.kwin.Socket()));
        const QByteArray red = QFile::encodeName(run.FilePath("Profiles/RED tint.icc")) + " 1";
        const QByteArray blue = QFile::encodeName(run.FilePath("Profiles/BLUE tint.icc")) + " 1";
        QVERIFY2(run.WaitForLog("(Handed to the desktop: " + QFile::encodeName(run.FilePath("Profiles/BLUE"))),
                 run.Log().constData());
        QCOMPARE(kde.kwin.Profile("DP-1"), red);
        QCOMPARE(kde.kwin.Profile("DP-2"), blue);
        run.Signal(SIGKILL);
        QVERIFY(run.WaitForExit());
        QCOMPARE(kde.kwin.Profile("DP-1"), red);
        QCOMPARE(kde.kwin.Profile("DP-2"), blue);
        QVERIFY(run.ReadFile("KWinOutputs.txt").contains("\nown-profile /home/u/Mine.icc\nown-source 1\n"));

        ProgramRun next;
        next.binary = run.binary; // the same data folder
        run.WriteFile("Tree.txt", "<v1.04>" + kde.dp1Red);
        next.Start({ "-start" }, WaylandEnvironment(kde.kwin.Socket()));
        QVERIFY2(run.WaitForLog("DP-2 has its own colour setting in KWin again: no ICC profile, colour from EDID.\n"),
                 run.Log().constData());
        QCOMPARE(kde.kwin.Profile("DP-2"), QByteArray(" 2"));
        QVERIFY2(run.WaitForLog("(Handed to the desktop: " + red.chopped(2) + ")", 5000), run.Log().constData());
        QCOMPARE(kde.kwin.Profile("DP-1"), red);
        QVERIFY(run.Log().contains("DP-1 still has the colour profile Rampkeeper gave it earlier (" + red.chopped(2)
                                   + ") and did not give back: its own setting, the ICC profile /home/u/Mine.icc, "
                                     "colour from ICC profile, comes back when Rampkeeper is done with it.\n"));
        EndsOnSigterm(next, &run);
        QCOMPARE(kde.kwin.Profile("DP-1"), QByteArray("/home/u/Mine.icc 1"));
        QCOMPARE(kde.kwin.Profile("DP-2"), QByteArray(" 2"));
        QVERIFY(!QFile::exists(run.FilePath("KWinOutputs.txt")));
    }

    // A read-only copy (another copy writes the data folder) hands its
    // profiles over and gives them back at its exit, but records nothing
    // in the data folder, and says so.
    void readOnlyCopyOnKdeKeepsNoRecord()
    {
        KdeOutputs kde;
        QVERIFY2(kde.Start(), qPrintable(kde.kwin.Problem()));
        ProgramRun writer;
        writer.WriteFile("Tree.txt", "<v1.04>" + kde.dp1Red);
        writer.WriteFile("Settings.txt", settingsLockOff);
        QProcessEnvironment elsewhere;
        elsewhere.insert("DISPLAY", ":9971"); // only named: the offscreen platform opens no display
        writer.Start({}, elsewhere);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(writer.FilePath(".rampkeeper.lock")), 10000);

        ProgramRun readOnly;
        readOnly.binary = writer.binary;
        readOnly.Start({ "-start" }, WaylandEnvironment(kde.kwin.Socket()));
        const QByteArray red = QFile::encodeName(writer.FilePath("Profiles/RED tint.icc")) + " 1";
        QVERIFY2(writer.WaitForLog("(Handed to the desktop: " + red.chopped(2) + ")"), writer.Log().constData());
        QCOMPARE(kde.kwin.Profile("DP-1"), red);
        QVERIFY(writer.Log().contains("This copy of Rampkeeper is read-only: it keeps no record of the KDE outputs' "
                                      "own colour settings"));
        readOnly.Signal(SIGTERM);
        QVERIFY(readOnly.WaitForExit());
        QCOMPARE(readOnly.process.exitCode(), 0);
        QCOMPARE(kde.kwin.Profile("DP-1"), QByteArray("/home/u/Mine.icc 1"));
        QVERIFY(!QFile::exists(writer.FilePath("KWinOutputs.txt")));
        writer.Signal(SIGTERM);
        QVERIFY(writer.WaitForExit());
        QVERIFY(!QFile::exists(writer.FilePath("KWinOutputs.txt")));
    }
};

QTEST_GUILESS_MAIN(TestProgramWayland)
#include "test_program_wayland.moc"
