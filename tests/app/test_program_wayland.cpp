// The whole program on the test compositor (tests/support/wlcompositor), with
// no X display to reach: a Tree.txt with two tints, "-start", a mode change,
// another gamma program, and the exit, after which the compositor shows the
// original tables again; a control the compositor takes back, loaded again
// with lock off; and compositors that stop answering, which neither hang
// the program nor keep SIGTERM from ending it.

#include "programrun.h"

#include "display/resample.h"
#include "display/wayland/waylanddisplay.h"
#include "ramps/gammaramp.h"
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

QProcessEnvironment WaylandEnvironment(const std::string& socket)
{
    QProcessEnvironment env;
    env.insert("WAYLAND_DISPLAY", QString::fromStdString(socket));
    env.insert("XDG_RUNTIME_DIR", qEnvironmentVariable("XDG_RUNTIME_DIR"));
    env.insert("DISPLAY", ":97"); // nothing there
    return env;
}

// SIGTERM ends the run within seconds, through the exit handler.
void EndsOnSigterm(ProgramRun& run)
{
    QElapsedTimer timer;
    timer.start();
    run.Signal(SIGTERM);
    QVERIFY2(run.WaitForExit(10000), "SIGTERM did not end the program");
    QCOMPARE(run.process.exitCode(), 0);
    QVERIFY2(run.Log().endsWith("Exiting application...\n"), run.Log().constData());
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
};

QTEST_GUILESS_MAIN(TestProgramWayland)
#include "test_program_wayland.moc"
