// The whole program on GNOME (real mutter and colord, tests/support/gnomerig.h):
// SIGTERM ends it within the exit's time however long colord takes.

#include "display/x11/x11display.h"
#include "programrun.h"
#include "support/gnomerig.h"
#include "support/testfiles.h"
#include "support/x11tree.h"

#include <QElapsedTimer>
#include <QScopeGuard>

class TestProgramGnome : public QObject
{
    Q_OBJECT

private slots:
    // colord hangs (held still) while the program keeps a tint with it:
    // SIGTERM still ends the program within seconds, and the log says what
    // was not given back.
    void stalledColordHoldsNoExit()
    {
        GnomeRig rig;
        GnomeRig::Options options;
        options.edid = ReadAll(QStringLiteral(RK_TEST_DATA_DIR "/edid/dell-1909w-normal.bin"));
        QVERIFY2(rig.Start(options), qPrintable(rig.Problem()));
        const QByteArray device = rig.DeviceId().toUtf8();
        X11Display x(rig.XDisplay());
        ProgramRun run;
        run.WriteFile("Tree.txt", "<v1.04>" + GlobalMonitorBlock(x, "DUMMY0", "RED"));
        run.WriteFile("Settings.txt",
                      "version = 10400\ndefCPAssocMode = 1\nloadLinearCurveByDefault = 0\n"
                      "loadLinearCurveOnExit = 1\nlockLoadedProfiles = 1\npollingPeriod = 500\n"
                      "LUTBitDepth = 0\nenableTrayIcon = 0\ncheckForUpdates = 0\nupdateAvailable = 0\n"
                      "runOnStartup = 0");
        run.Start({ "-start" });
        QVERIFY2(run.WaitForLog("(Handed to the desktop: "), run.Log().constData());

        QVERIFY(rig.HoldColord(true));
        const auto release = qScopeGuard([&] { rig.HoldColord(false); });
        QElapsedTimer took;
        took.start();
        run.Signal(SIGTERM);
        QVERIFY2(run.WaitForExit(15000), run.Log().constData());
        QVERIFY2(took.elapsed() < 6000, qPrintable(QString::number(took.elapsed())));
        const QByteArray log = run.Log();
        QVERIFY2(log.contains("colord did not answer before the exit's time ran out: device " + device
                              + " (DUMMY0) did not get its own default profile back.\n"),
                 log.constData());
        QVERIFY(log.endsWith("Exiting application...\n"));
    }
};

QTEST_GUILESS_MAIN(TestProgramGnome)
#include "test_program_gnome.moc"
