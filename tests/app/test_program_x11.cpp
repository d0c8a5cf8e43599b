// The whole program against the dummy X server: a Tree.txt with a tint and a
// profile, "-start", a ramp changed behind its back, and the exit.
#include "display/x11/x11display.h"
#include "programrun.h"
#include "ramps/gammaramp.h"
#include "support/httpserver.h"
#include "support/logindrig.h"
#include "support/waitfor.h"
#include "support/x11tree.h"
#include "support/xtest.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QStandardPaths>

#include <cmath>
#include <functional>

#include <unistd.h>

namespace {

// A calibration block whose curve is a gamma 2.2 power law.
QByteArray ProfileWithCurve(GammaRamp& expected)
{
    QByteArray text = "ICC header bytes\nCGATS.17\nNUMBER_OF_SETS 256\nBEGIN_DATA\n";
    for (int i = 0; i < 256; ++i) {
        const double v = std::pow(i / 255.0, 2.2);
        const QByteArray value = QByteArray::number(v, 'f', 5);
        text += QByteArray::number(i) + " " + value + " " + value + " " + value + "\n";
        const auto level = static_cast<std::uint16_t>(std::floor(value.toDouble() * 65535.0 + 0.5));
        expected.red[i] = expected.green[i] = expected.blue[i] = level;
    }
    return text + "END_DATA\n";
}

// Drives the program's windows on the test server as a user would, with
// xdotool: the pointer through XTEST, windows found by their titles. There is
// no window manager, so every window opens at 0,0.
class Desktop
{
public:
    explicit Desktop(const QByteArray& display)
        : display_(display)
    { }

    QByteArray Run(const QStringList& arguments) const
    {
        QProcess xdotool;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", QString::fromLatin1(display_));
        xdotool.setProcessEnvironment(env);
        xdotool.start(QStringLiteral("xdotool"), arguments);
        if (!xdotool.waitForFinished(10000))
            return {};
        return xdotool.readAllStandardOutput().trimmed();
    }

    // The visible window with exactly this title, waiting for it to appear.
    QByteArray Window(const QString& title, int timeoutMs = 10000) const
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMs) {
            const QByteArray found = Run({ "search", "--onlyvisible", "--name", "^" + title + "$" });
            if (!found.isEmpty())
                return found.split('\n').first();
            QTest::qWait(50);
        }
        return {};
    }

    // A click at x, y of the window's client area.
    void Click(const QByteArray& window, int x, int y, int button = 1) const
    {
        Run({ "mousemove", "--window", QString::fromLatin1(window), QString::number(x), QString::number(y) });
        Run({ "click", QString::number(button) });
        QTest::qWait(150);
    }

    void Keys(const QStringList& keys) const
    {
        Run(QStringList("key") + keys);
        QTest::qWait(150);
    }

private:
    QByteArray display_;
};

} // namespace

class TestProgramX11 : public QObject
{
    Q_OBJECT

private slots:
    void keepsTheRampsLoadedAndLeavesThemLinear()
    {
        QString error;
        const QByteArray display = XTestDisplay(24, &error);
        QVERIFY2(!display.isEmpty(), qPrintable(error));
        QVERIFY2(ResetOutputs(display, &error), qPrintable(error));
        QVERIFY2(AttachOutput(display, 1, "1024x768", &error), qPrintable(error));
        QVERIFY(SetOutputEdid(display, "DUMMY0", BuildEdid("GSM", 0x5B09, 1001, "LG ULTRAFINE", "A1")));
        QVERIFY(SetOutputEdid(display, "DUMMY1", BuildEdid("DEL", 0xA0B1, 2002, "DELL U2720Q", "B2")));

        BuildBuiltInCurves();
        X11Display x(display);
        ProgramRun run;
        GammaRamp profileRamp;
        run.WriteFile("calibration.icc", ProfileWithCurve(profileRamp));
        const QByteArray profilePath = run.FilePath("calibration.icc").toLocal8Bit();
        const QByteArray tree
            = "<v1.04>" + GlobalMonitorBlock(x, "DUMMY0", "RED") + GlobalMonitorBlock(x, "DUMMY1", profilePath);
        QVERIFY(tree.count("<Monitor>") == 2);
        run.WriteFile("Tree.txt", tree);
        run.WriteFile("Settings.txt",
                      "version = 10400\ndefCPAssocMode = 1\nloadLinearCurveByDefault = 1\n"
                      "loadLinearCurveOnExit = 1\nlockLoadedProfiles = 1\npollingPeriod = 100\n"
                      "LUTBitDepth = 0\nenableTrayIcon = 1\ncheckForUpdates = 1\nupdateAvailable = 0\n"
                      "runOnStartup = 0");

        QProcessEnvironment env;
        env.insert("DISPLAY", QString::fromLatin1(display));
        run.Start({ "-start" }, env);
        QVERIFY2(run.WaitForLog("(Loaded gamma ramp - hDC = "), run.Log().constData());
        QVERIFY(run.Log().contains("Successfully parsed color profile: " + profilePath + "\n\n"));
        QVERIFY(run.Log().contains("Loading RED tint\n"));
        QVERIFY(run.Log().contains("(Loaded RED tint - hDC = 0x"));
        QVERIFY(!run.Log().contains("Monitor, resolution, and / or mode change(s) detected."));
        QVERIFY(RampsEqual(ServerRamp(display, "DUMMY0"), BuiltInCurves.tintTable[0].ramp));
        QVERIFY(RampsEqual(ServerRamp(display, "DUMMY1"), profileRamp));

        // Another program changes a ramp: it is put back within a poll or two.
        QVERIFY(RunXrandr(display, { "--output", "DUMMY1", "--gamma", "0.5:0.7:0.9" }));
        QVERIFY2(run.WaitForLog("Setting back color profile: " + profilePath + "\n"), run.Log().constData());
        QVERIFY(run.WaitForLog("(Set back gamma ramp - hDC = "));
        QVERIFY(RampsEqual(ServerRamp(display, "DUMMY1"), profileRamp));

        run.Signal(SIGTERM);
        QVERIFY(run.WaitForExit());
        QCOMPARE(run.process.exitCode(), 0);
        const QByteArray log = run.Log();
        QVERIFY(log.contains("Application exit called.\n\nStopping loop...\n\n"));
        QVERIFY(log.contains("Loading linear gamma ramps...\n\n"));
        QCOMPARE(log.count("(Loaded linear gamma ramp - hDC = "), 2);
        QVERIFY(log.endsWith("Exiting application...\n"));
        QVERIFY(RampsEqual(ServerRamp(display, "DUMMY0"), BuiltInCurves.linearRamp));
        QVERIFY(RampsEqual(ServerRamp(display, "DUMMY1"), BuiltInCurves.linearRamp));
        QVERIFY(ResetOutputs(display));
    }

    // The card may wake from sleep with a table of its own, and a switch
    // back to this session's terminal may find another one: no display event
    // says so, and with the lock off nothing else would notice. logind's
    // PrepareForSleep(false), and the session's Active turning true, make the
    // loop load every monitor once, at once.
    void loadsAgainAfterSleep()
    {
        QString error;
        const QByteArray display = XTestDisplay(24, &error);
        QVERIFY2(!display.isEmpty(), qPrintable(error));
        QVERIFY2(ResetOutputs(display, &error), qPrintable(error));
        QVERIFY(SetOutputEdid(display, "DUMMY0", BuildEdid("GSM", 0x5B09, 1001, "LG ULTRAFINE", "A1")));
        const auto restoreOutputs = qScopeGuard([&] { ResetOutputs(display); });
        LogindRig logind;
        QVERIFY2(logind.Start(&error), qPrintable(error));
        const QString session = logind.AddSession("c7", ::getuid(), true);
        QVERIFY(!session.isEmpty());

        BuildBuiltInCurves();
        X11Display x(display);
        ProgramRun run;
        run.WriteFile("Tree.txt", "<v1.04>" + GlobalMonitorBlock(x, "DUMMY0", "RED"));
        run.WriteFile("Settings.txt",
                      "version = 10400\ndefCPAssocMode = 1\nloadLinearCurveByDefault = 1\n"
                      "loadLinearCurveOnExit = 1\nlockLoadedProfiles = 0\npollingPeriod = 100\n"
                      "LUTBitDepth = 0\nenableTrayIcon = 1\ncheckForUpdates = 0\nupdateAvailable = 0\n"
                      "runOnStartup = 0");
        QProcessEnvironment env;
        env.insert("DISPLAY", QString::fromLatin1(display));
        env.insert("DBUS_SYSTEM_BUS_ADDRESS", logind.address);
        // The mock knows no GetSessionByPID: the session the environment names.
        env.insert("XDG_SESSION_ID", "c7");
        run.Start({ "-start" }, env);
        QVERIFY2(run.WaitForLog("(Loaded RED tint - hDC = "), run.Log().constData());
        const GammaRamp& red = BuiltInCurves.tintTable[0].ramp;
        QVERIFY(RampsEqual(ServerRamp(display, "DUMMY0"), red));
        const auto redWithin = [&](int ms) {
            QElapsedTimer timer;
            timer.start();
            while (timer.elapsed() < ms) {
                if (RampsEqual(ServerRamp(display, "DUMMY0"), red))
                    return true;
                QTest::qWait(20);
            }
            return false;
        };

        // Suspending changes nothing; the card wakes with a table of its own.
        QVERIFY(logind.PrepareForSleep(true));
        QVERIFY(RunXrandr(display, { "--output", "DUMMY0", "--gamma", "0.5:0.7:0.9" }));
        QVERIFY(!redWithin(500)); // the lock is off: nobody else puts it back
        QVERIFY(logind.PrepareForSleep(false));
        QVERIFY2(redWithin(1000), run.Log().constData());
        QTest::qWait(300);
        QCOMPARE(run.Log().count("]Back from sleep: loading every monitor's calibration again.\n\n"), 1);
        QCOMPARE(run.Log().count("(Loaded RED tint - hDC = "), 2);
        QVERIFY(!run.Log().contains("Monitor, resolution, and / or mode change(s) detected."));

        // Away to another terminal, where something else sets the table, and back.
        QVERIFY(logind.SetActive(session, false));
        QVERIFY(RunXrandr(display, { "--output", "DUMMY0", "--gamma", "0.6:0.6:0.6" }));
        QVERIFY(!redWithin(500));
        QVERIFY(logind.SetActive(session, true));
        QVERIFY2(redWithin(1000), run.Log().constData());
        QTest::qWait(300);
        QCOMPARE(run.Log().count("]Back on this session's display: loading every monitor's calibration again.\n\n"), 1);
        QCOMPARE(run.Log().count("(Loaded RED tint - hDC = "), 3);

        run.Signal(SIGTERM);
        QVERIFY(run.WaitForExit());
        QCOMPARE(run.process.exitCode(), 0);
    }

    // A first run in an empty directory, end to end: first-time setup, OK
    // (and only then the update request), Detect, a tint associated to the
    // monitor, the loop started, the ramp read back from the server, and Exit
    // leaving linear ramps.
    void firstRunEndToEnd()
    {
        QString error;
        const QByteArray display = XTestDisplay(24, &error);
        QVERIFY2(!display.isEmpty(), qPrintable(error));
        QVERIFY2(ResetOutputs(display, &error), qPrintable(error));
        QVERIFY(SetOutputEdid(display, "DUMMY0", BuildEdid("GSM", 0x5B09, 1001, "LG ULTRAFINE", "A1")));
        // The main window is wider than DUMMY0's 1024 pixels, and the pointer
        // cannot leave the monitors: a second one beside it gives room.
        QVERIFY2(AttachOutput(display, 1, "1024x768", &error), qPrintable(error));
        const auto restoreOutputs = qScopeGuard([&] { ResetOutputs(display); });
        QVERIFY2(!QStandardPaths::findExecutable("xdotool").isEmpty(), "xdotool is missing (Debian: xdotool)");
        BuildBuiltInCurves();
        const Desktop desktop(display);
        // The update check asks a server of ours: this version is current.
        TestHttpServer updates;
        updates.Set(200, "1.04");

        ProgramRun run;
        QProcessEnvironment env;
        env.insert("DISPLAY", QString::fromLatin1(display));
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("RAMPKEEPER_UPDATE_URL", updates.Url().toString());
        run.Start({}, env);

        // First-time setup, alone; Global for the monitors Detect adds.
        const QByteArray setup = desktop.Window("First time setup");
        QVERIFY2(!setup.isEmpty(), run.Log().constData());
        QVERIFY(desktop.Window("Rampkeeper v1.04 by Oltravin", 0).isEmpty());
        QVERIFY(run.Log().contains("No existing Settings file found. Showing first-time settings widget.\n"));
        // Nothing is asked before the setup's OK, where the check can be
        // switched off; then the first request goes out.
        QTest::qWait(500);
        QCOMPARE(updates.requests, 0);
        desktop.Click(setup, 220, 18); // radGlobal
        desktop.Click(setup, 87, 401); // btnOK
        QVERIFY(WaitFor([&] { return QFile::exists(run.FilePath("Settings.txt")); }));
        QVERIFY(run.ReadFile("Settings.txt").contains("defCPAssocMode = 0\n"));
        QTRY_COMPARE_WITH_TIMEOUT(updates.requests, 1, 10000);

        // The main window: its central area starts below the menu bar and
        // the empty tool bar.
        const QByteArray main = desktop.Window("Rampkeeper v1.04 by Oltravin");
        QVERIFY(!main.isEmpty());
        const int top = 36;
        desktop.Click(main, 67, top + 51); // btnDetectMon
        QVERIFY2(run.WaitForLog("Successfully saved Tree.\n"), run.Log().constData());
        QVERIFY(run.ReadFile("Tree.txt").contains("LG ULTRAFINE"));

        // The monitor, Associate, Pre-defined, RED (two steps down from
        // LINEAR), Associate Profile.
        desktop.Click(main, 80, top + 80);
        desktop.Click(main, 908, top + 218);
        desktop.Click(main, 1038, top + 268);
        desktop.Click(main, 990, top + 301, 5);
        desktop.Click(main, 990, top + 301, 5);
        desktop.Click(main, 1015, top + 370);
        QVERIFY2(run.WaitForLog("Associating profile: \"RED\" at Monitor:\n"), run.Log().constData());
        QVERIFY(run.ReadFile("Tree.txt").contains("\n<global>\nRED\n"));

        // File > Start: the loop loads the tint.
        desktop.Click(main, 20, 8);
        desktop.Keys({ "Down", "Return" });
        QVERIFY2(run.WaitForLog("(Loaded RED tint - hDC = "), run.Log().constData());
        QVERIFY(RampsEqual(ServerRamp(display, "DUMMY0"), BuiltInCurves.tintTable[0].ramp));

        // File > Exit: linear ramps and the exit lines.
        desktop.Click(main, 20, 8);
        desktop.Keys({ "Down", "Down", "Return" });
        QVERIFY(WaitFor([&] { return run.process.state() == QProcess::NotRunning; }, 15000));
        QCOMPARE(run.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.process.exitCode(), 0);
        const QByteArray log = run.Log();
        QVERIFY(log.contains("Application exit called.\n\nStopping loop...\n\n"));
        QVERIFY(log.contains("Loading linear gamma ramps...\n\n"));
        QVERIFY(log.endsWith("Exiting application...\n"));
        QVERIFY(RampsEqual(ServerRamp(display, "DUMMY0"), BuiltInCurves.linearRamp));
    }
};

QTEST_GUILESS_MAIN(TestProgramX11)
#include "test_program_x11.moc"
