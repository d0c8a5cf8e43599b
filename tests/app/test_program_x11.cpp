// The whole program against the dummy X server: a Tree.txt with a tint and a
// profile, "-start", a ramp changed behind its back, and the exit.
#include "calibration/gammaramp.h"
#include "display/x11display.h"
#include "programrun.h"
#include "x11tree.h"
#include "support/xtest.h"

#include <cmath>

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

// Read through a connection of its own: a display object answers a read that
// follows its own enumeration closely from what it fetched with it.
GammaRamp ServerRamp(const QByteArray& display, const char* output)
{
    X11Display x(display);
    GammaRamp ramp;
    DeviceRampBlock block {};
    DeviceContextHandle dc = x.CreateContext(output);
    if (dc && x.GetGammaRamp(dc, block))
        RampFromDeviceLayout(ramp, block);
    x.ReleaseContext(dc);
    return ramp;
}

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
        const QByteArray tree = "<v1.04>" + GlobalMonitorBlock(x, "DUMMY0", "RED")
            + GlobalMonitorBlock(x, "DUMMY1", profilePath);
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
};

QTEST_GUILESS_MAIN(TestProgramX11)
#include "test_program_x11.moc"
