#include "programrun.h"

#include <QRegularExpression>

namespace {

const QByteArray separator = "\n\n---------------------------------------------------------------\n\n\n";
const QByteArray defaultSettings = "version = 10400\ndefCPAssocMode = 1\nloadLinearCurveByDefault = 1\n"
                                   "loadLinearCurveOnExit = 1\nlockLoadedProfiles = 1\npollingPeriod = 1000\n"
                                   "LUTBitDepth = 0\nenableTrayIcon = 1\ncheckForUpdates = 1\nupdateAvailable = 0\n"
                                   "runOnStartup = 0";

// The log with every timestamp replaced by "[T]", so it compares whole.
QByteArray WithoutTimestamps(const QByteArray& log)
{
    QString text = QString::fromLocal8Bit(log);
    text.replace(QRegularExpression(R"(\[\d{4}-\d\d-\d\d\.\d\d:\d\d:\d\d\])"), "[T]");
    return text.toLocal8Bit();
}

void VerifyExitLinesOnce(const QByteArray& log)
{
    QCOMPARE(log.count("Application exit called.\n\n"), 1);
    QCOMPARE(log.count("Exiting application...\n"), 1);
    QVERIFY(log.endsWith("Exiting application...\n"));
}

} // namespace

class TestStartup : public QObject
{
    Q_OBJECT

private slots:
    void firstRunInAnEmptyDirectory()
    {
        ProgramRun run;
        run.Start({ "-a", "-b", "-c" }); // would be rejected; first-time setup runs instead
        QVERIFY(run.WaitForLog("Showing first-time settings widget.\n"));
        run.Signal(SIGTERM);
        QVERIFY(run.WaitForExit());
        QCOMPARE(run.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.process.exitCode(), 0);

        QCOMPARE(WithoutTimestamps(run.Log()),
                 QByteArray("[T]Rampkeeper v1.04 launched.\n\n\n"
                            "[T]No existing Tree found.\n\n"
                            "[T]No existing Settings file found. Showing first-time settings widget.\n"
                            "\n[T]Application exit called.\n\n"
                            "Exiting application...\n"));
    }

    void secondRunStartsWithTheSeparator()
    {
        ProgramRun run;
        run.WriteFile("Log.txt", "earlier run\n");
        run.WriteFile("Settings.txt", defaultSettings);
        run.Start({ "-bogus" });
        QVERIFY(run.WaitForExit());
        const QByteArray log = run.Log();
        QVERIFY2(log.startsWith("earlier run\n" + separator + "["), log.constData());
        QCOMPARE(log.count(separator), 1);
    }

    void commandLine_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("firstRun"); // no Settings.txt
        QTest::addColumn<bool>("runsOn");
        QTest::addColumn<int>("loopingLines");
        // A lone "-start" starts the loop directly, which logs "Looping..." of
        // its own besides the loop's; two arguments switch it on as the Start
        // command does, and only the loop logs it.
        // clang-format off
        QTest::newRow("none")            << QStringList {}                             << false << true  << 0;
        QTest::newRow("-start")          << QStringList { "-start" }                   << false << true  << 2;
        QTest::newRow("-hide")           << QStringList { "-hide" }                    << false << true  << 0;
        QTest::newRow("-start -hide")    << QStringList { "-start", "-hide" }          << false << true  << 1;
        QTest::newRow("-hide -start")    << QStringList { "-hide", "-start" }          << false << true  << 1;
        // The loop switch is looked at before the command line is judged, so
        // some rejected command lines start the loop for a moment.
        QTest::newRow("-Start")          << QStringList { "-Start" }                   << false << false << 2;
        QTest::newRow("-start -start")   << QStringList { "-start", "-start" }         << false << false << 1;
        QTest::newRow("-hide -hide")     << QStringList { "-hide", "-hide" }           << false << false << 1;
        QTest::newRow("three arguments") << QStringList { "-start", "-hide", "-start" } << false << false << 0;
        QTest::newRow("empty argument")  << QStringList { "" }                         << false << false << 2;
        // A first run shows the first-time setup whatever the command line
        // says; the loop switch still acts.
        QTest::newRow("first run, -start")      << QStringList { "-start" }            << true  << true  << 2;
        QTest::newRow("first run, -hide")       << QStringList { "-hide" }             << true  << true  << 0;
        QTest::newRow("first run, -hide -hide") << QStringList { "-hide", "-hide" }    << true  << true  << 1;
        // clang-format on
    }

    // A rejected command line ends the program at once, through the exit
    // handler; an accepted one keeps it running until it is told to stop.
    void commandLine()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, firstRun);
        QFETCH(bool, runsOn);
        QFETCH(int, loopingLines);

        ProgramRun run;
        if (!firstRun)
            run.WriteFile("Settings.txt", defaultSettings);
        run.Start(arguments);
        if (runsOn) {
            QVERIFY(run.WaitForLog(firstRun ? "Showing first-time settings widget.\n" : "runOnStartup = 0\n"));
            QVERIFY2(!run.WaitForExit(300), "an accepted command line must keep the program running");
            run.Signal(SIGTERM);
        }
        QVERIFY(run.WaitForExit());
        QCOMPARE(run.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.process.exitCode(), 0);
        VerifyExitLinesOnce(run.Log());
        QCOMPARE(int(run.Log().count("Looping...\n\n")), loopingLines);
        // A loop that ran is stopped by the exit handler.
        QCOMPARE(run.Log().contains("Stopping loop...\n\n"), loopingLines > 0);
    }

    void terminationSignalsExitInOrder_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
        QTest::newRow("SIGHUP") << int(SIGHUP);
    }

    void terminationSignalsExitInOrder()
    {
        QFETCH(int, signal);
        ProgramRun run;
        run.WriteFile("Settings.txt", defaultSettings);
        run.Start({});
        QVERIFY(run.WaitForLog("runOnStartup = 0\n"));
        run.Signal(signal);
        QVERIFY(run.WaitForExit());
        QCOMPARE(run.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.process.exitCode(), 0);
        VerifyExitLinesOnce(run.Log());
    }

    void unknownTreeHeaderFailsTheLoad()
    {
        ProgramRun run;
        run.WriteFile("Tree.txt", "<v9.99>\n<Monitor>\n");
        run.WriteFile("Settings.txt", defaultSettings);
        run.Start({ "-rejected" });
        QVERIFY(run.WaitForExit());
        QVERIFY(WithoutTimestamps(run.Log()).contains("[T]Found existing Tree.\nFailed to load Tree.\n\n"));
        QCOMPARE(run.ReadFile("Tree.txt"), QByteArray("<v9.99>\n<Monitor>\n")); // left as it was
    }

    void failedSettingsLoadRewritesTheFile()
    {
        ProgramRun run;
        run.WriteFile("Settings.txt", defaultSettings + "\n"); // a trailing line end fails the load
        run.Start({ "-rejected" });
        QVERIFY(run.WaitForExit());
        QVERIFY(WithoutTimestamps(run.Log()).contains("[T]Found existing Settings file.\n"
                                                      "version = 10400\n"));
        QVERIFY(run.Log().contains("Failed to load all settings. Using default settings for those that failed to "
                                   "load.\n\nSaving Settings...\nSuccessfully saved Settings.\n\n"));
        QCOMPARE(run.ReadFile("Settings.txt"), defaultSettings);
    }
};

QTEST_GUILESS_MAIN(TestStartup)
#include "test_startup.moc"
