#include "programrun.h"
#include "support/testlog.h"

#include "support/httpserver.h"

#include <QDir>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const QByteArray separator = "\n\n---------------------------------------------------------------\n\n\n";
const QByteArray defaultSettings = "version = 10400\ndefCPAssocMode = 1\nloadLinearCurveByDefault = 1\n"
                                   "loadLinearCurveOnExit = 1\nlockLoadedProfiles = 1\npollingPeriod = 1000\n"
                                   "LUTBitDepth = 0\nenableTrayIcon = 1\ncheckForUpdates = 1\nupdateAvailable = 0\n"
                                   "runOnStartup = 0";
// What a save writes: the same, and the key added since those files.
const QByteArray writtenSettings = defaultSettings + "\npublishProfileInForce = 1";

void VerifyExitLinesOnce(const QByteArray& log)
{
    QCOMPARE(log.count("Application exit called.\n\n"), 1);
    QCOMPARE(log.count("Exiting application...\n"), 1);
    QVERIFY(log.endsWith("Exiting application...\n"));
}

QByteArray ReadWhole(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool WaitForText(const QString& path, const QByteArray& text)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 10000) {
        if (ReadWhole(path).contains(text))
            return true;
        QTest::qWait(20);
    }
    return false;
}

// A temporary home (HOME, XDG_DATA_HOME) for a run, so the per-user data
// folder is one the test can look into. The data folder itself is left to
// the program to create.
struct TemporaryHome
{
    QTemporaryDir dir;

    QString DataHome() const { return dir.filePath("share"); }
    QString PerUserFolder() const { return DataHome() + "/rampkeeper"; }

    QProcessEnvironment Environment() const
    {
        QProcessEnvironment env;
        env.insert("HOME", dir.path());
        env.insert("XDG_DATA_HOME", DataHome());
        env.insert("XDG_CONFIG_HOME", dir.filePath("config"));
        env.insert("XDG_CACHE_HOME", dir.filePath("cache"));
        env.insert("XDG_RUNTIME_DIR", dir.filePath("runtime"));
        return env;
    }

    void WriteFile(const QString& name, const QByteArray& content) const
    {
        QVERIFY(QDir().mkpath(PerUserFolder()));
        QFile f(PerUserFolder() + "/" + name);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
    }
};

// Makes the program's folder one the program cannot write, for the life of
// this object. Root writes into a folder whatever its permission bits say, so
// a test run as root runs the program as nobody, with the home given to
// nobody; the program folder stays readable and searchable for everyone.
class ReadOnlyProgramFolder
{
public:
    ReadOnlyProgramFolder(ProgramRun& run, const TemporaryHome& home)
        : folder(run.dir.path())
    {
        const auto readAndSearch = QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup
            | QFile::ReadOther | QFile::ExeOther;
        QVERIFY(QFile::setPermissions(folder, readAndSearch));
        if (::geteuid() == 0) {
            run.launcher = QStringList { "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--" };
            QCOMPARE(QProcess::execute("chown", { "-R", "65534:65534", home.dir.path() }), 0);
        }
    }
    // QTemporaryDir must be able to remove the folder again.
    ~ReadOnlyProgramFolder() { QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner); }

private:
    QString folder;
};

QStringList FolderEntries(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

} // namespace

class TestStartup : public QObject
{
    Q_OBJECT

private slots:
    void firstRunInAnEmptyDirectory()
    {
        // Nothing is asked of the update server before the setup's OK.
        TestHttpServer server;
        QProcessEnvironment env;
        env.insert("RAMPKEEPER_UPDATE_URL", server.Url().toString());
        ProgramRun run;
        run.Start({ "-a", "-b", "-c" }, env); // would be rejected; first-time setup runs instead
        QVERIFY(run.WaitForLog("Showing first-time settings widget.\n"));
        QTest::qWait(1500);
        QCOMPARE(server.requests, 0);
        run.Signal(SIGTERM);
        QVERIFY(run.WaitForExit());
        QCOMPARE(run.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.process.exitCode(), 0);

        QCOMPARE(WithoutTimestamps(run.Log(), "[T]"),
                 QByteArray("[T]Rampkeeper v1.04 launched.\n\n\n"
                            "[T]No existing Tree found.\n\n"
                            "[T]No existing Settings file found. Showing first-time settings widget.\n"
                            // the offscreen platform has no system tray
                            "[T]No system tray found: closing the window while the loop runs hides it; "
                            "starting Rampkeeper again shows it.\n\n"
                            "\n[T]Application exit called.\n\n"
                            "Exiting application...\n"));
    }

    // With settings in place the check asks at once (the first run's silence
    // above is no accident of the test's server).
    void laterRunAsksForUpdatesAtOnce()
    {
        TestHttpServer server;
        QProcessEnvironment env;
        env.insert("RAMPKEEPER_UPDATE_URL", server.Url().toString());
        ProgramRun run;
        run.WriteFile("Settings.txt", defaultSettings);
        run.Start({}, env);
        QTRY_COMPARE_WITH_TIMEOUT(server.requests, 1, 10000);
        run.Signal(SIGTERM);
        QVERIFY(run.WaitForExit());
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

    // Installed where the user cannot write, the program keeps all three files
    // in the per-user data folder (created on the first run) and says so
    // right after the banner.
    void readOnlyProgramFolderUsesThePerUserFolder()
    {
        ProgramRun run;
        TemporaryHome home;
        ReadOnlyProgramFolder readOnly(run, home);
        run.Start({}, home.Environment());
        const QString log = home.PerUserFolder() + "/Log.txt";
        QVERIFY(WaitForText(log, "Showing first-time settings widget.\n"));
        run.Signal(SIGTERM);
        QVERIFY(run.WaitForExit());
        QCOMPARE(run.process.exitCode(), 0);

        const QByteArray expectedStart = "[T]Rampkeeper v1.04 launched.\n\n\n[T]Data folder: "
            + home.PerUserFolder().toLocal8Bit() + " (the program's folder " + run.dir.path().toLocal8Bit()
            + " cannot be written).\n\n[T]No existing Tree found.\n\n";
        const QByteArray text = WithoutTimestamps(ReadWhole(log), "[T]");
        QVERIFY2(text.startsWith(expectedStart), text.constData());
        VerifyExitLinesOnce(text);
        QCOMPARE(FolderEntries(run.dir.path()), QStringList { "rampkeeper" });
    }

    // The files already in the per-user folder are the ones read, appended to
    // and rewritten.
    void perUserFolderHoldsAllThreeFiles()
    {
        ProgramRun run;
        TemporaryHome home;
        home.WriteFile("Log.txt", "earlier run\n");
        home.WriteFile("Tree.txt", "<v9.99>\n<Monitor>\n"); // fails to load, left as it is
        home.WriteFile("Settings.txt", defaultSettings + "\n"); // fails to load, rewritten
        ReadOnlyProgramFolder readOnly(run, home);
        run.Start({ "-rejected" }, home.Environment());
        QVERIFY(run.WaitForExit());

        const QByteArray log = ReadWhole(home.PerUserFolder() + "/Log.txt");
        QVERIFY2(log.startsWith("earlier run\n" + separator + "["), log.constData());
        QVERIFY(log.contains("Found existing Tree.\nFailed to load Tree.\n"));
        QVERIFY(log.contains("Successfully saved Settings.\n"));
        QCOMPARE(ReadWhole(home.PerUserFolder() + "/Tree.txt"), QByteArray("<v9.99>\n<Monitor>\n"));
        QCOMPARE(ReadWhole(home.PerUserFolder() + "/Settings.txt"), writtenSettings);
        QCOMPARE(FolderEntries(run.dir.path()), QStringList { "rampkeeper" });
    }

    // A portable copy, in a folder the user can write, keeps its files beside
    // the executable as it always has: no line about the folder, nothing in
    // the per-user folder, and no trace of the write test.
    void writableProgramFolderKeepsTheFilesBeside()
    {
        ProgramRun run;
        TemporaryHome home;
        run.WriteFile("Settings.txt", defaultSettings);
        run.Start({ "-rejected" }, home.Environment());
        QVERIFY(run.WaitForExit());

        QVERIFY(
            WithoutTimestamps(run.Log(), "[T]").startsWith("[T]Rampkeeper v1.04 launched.\n\n\n[T]No existing Tree"));
        QVERIFY(!run.Log().contains("Data folder"));
        // A file from before the newest key loads whole and is left as it is.
        QVERIFY(run.Log().contains("runOnStartup = 0\nSuccessfully loaded all settings.\n\n"));
        QCOMPARE(run.ReadFile("Settings.txt"), defaultSettings);
        QVERIFY(!QFile::exists(home.DataHome()));
        QCOMPARE(FolderEntries(run.dir.path()), (QStringList { "Log.txt", "Settings.txt", "rampkeeper" }));
    }

    void commandLine_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("settingsExist");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<bool>("loopStarts");
        // clang-format off
        QTest::newRow("none")            << QStringList {}                             << true  << true  << false;
        QTest::newRow("-start")          << QStringList { "-start" }                   << true  << true  << true;
        QTest::newRow("-hide")           << QStringList { "-hide" }                    << true  << true  << false;
        QTest::newRow("-start -hide")    << QStringList { "-start", "-hide" }          << true  << true  << true;
        QTest::newRow("-hide -start")    << QStringList { "-hide", "-start" }          << true  << true  << true;
        // A rejected command line ends the program before the window could
        // start the loop.
        QTest::newRow("-Start")          << QStringList { "-Start" }                   << true  << false << false;
        QTest::newRow("-start -start")   << QStringList { "-start", "-start" }         << true  << false << false;
        QTest::newRow("-hide -hide")     << QStringList { "-hide", "-hide" }           << true  << false << false;
        QTest::newRow("three arguments") << QStringList { "-start", "-hide", "-start" } << true  << false << false;
        QTest::newRow("empty argument")  << QStringList { "" }                         << true  << false << false;
        // The first run (no Settings.txt) does not look at the command line.
        QTest::newRow("first run -start")  << QStringList { "-start" }                 << false << true  << false;
        QTest::newRow("first run -Start")  << QStringList { "-Start" }                 << false << true  << false;
        QTest::newRow("first run -hide -hide") << QStringList { "-hide", "-hide" }     << false << true  << false;
        // clang-format on
    }

    // A rejected command line ends the program at once, through the exit
    // handler; an accepted one keeps it running until it is told to stop.
    void commandLine()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, settingsExist);
        QFETCH(bool, accepted);
        QFETCH(bool, loopStarts);

        ProgramRun run;
        if (settingsExist)
            run.WriteFile("Settings.txt", defaultSettings);
        run.Start(arguments);
        if (accepted) {
            QVERIFY(run.WaitForLog(settingsExist ? "runOnStartup = 0\n" : "No existing Settings file found."));
            QVERIFY2(!run.WaitForExit(300), "an accepted command line must keep the program running");
            run.Signal(SIGTERM);
        }
        QVERIFY(run.WaitForExit());
        QCOMPARE(run.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.process.exitCode(), 0);
        VerifyExitLinesOnce(run.Log());
        // A loop that ran says so once and is stopped by the exit handler.
        QCOMPARE(run.Log().count("Looping...\n\n"), loopStarts ? 1 : 0);
        QCOMPARE(run.Log().contains("Stopping loop...\n\n"), loopStarts);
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

    // Without a reachable X display the program says which one it tried
    // and ends before anything else runs (Qt would abort inside its
    // constructor).
    void noDisplayEndsPlainly()
    {
        ProgramRun run;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("DISPLAY", ":97"); // nothing listens there
        run.process.setProcessEnvironment(env);
        run.process.start(run.binary, QStringList());
        QVERIFY(run.process.waitForFinished(10000));
        QCOMPARE(run.process.exitStatus(), QProcess::NormalExit);
        QVERIFY(run.process.exitCode() != 0);
        QVERIFY(run.process.readAllStandardError().contains("cannot open the X display \":97\""));
        QVERIFY(!QFile::exists(run.FilePath("Log.txt")));
    }

    void unknownTreeHeaderFailsTheLoad()
    {
        ProgramRun run;
        run.WriteFile("Tree.txt", "<v9.99>\n<Monitor>\n");
        run.WriteFile("Settings.txt", defaultSettings);
        run.Start({ "-rejected" });
        QVERIFY(run.WaitForExit());
        const QByteArray log = WithoutTimestamps(run.Log(), "[T]");
        QVERIFY2(log.contains("[T]Found existing Tree.\nFailed to load Tree.\n" + run.FilePath("Tree.txt").toLocal8Bit()
                              + ", line 1: \"<v9.99>\" is not a header this version reads; it is not read.\n"
                                "The first save keeps the file as it is beside it.\n\n"),
                 log.constData());
        QCOMPARE(run.ReadFile("Tree.txt"), QByteArray("<v9.99>\n<Monitor>\n")); // left as it was
        QCOMPARE(FolderEntries(run.dir.path()).filter("unread"), QStringList());
    }

    // A Settings.txt refused as a whole is rewritten at once, with the
    // defaults; the user's bytes are kept beside it first.
    void refusedSettingsAreKeptBeforeTheRewrite()
    {
        ProgramRun run;
        const QByteArray mine = QByteArray(defaultSettings).replace("pollingPeriod = 1000", "pollingPeriod = 250")
            + "\n" + QByteArray(65536, '#');
        run.WriteFile("Settings.txt", mine);
        run.Start({ "-rejected" });
        QVERIFY(run.WaitForExit());
        const QStringList kept = FolderEntries(run.dir.path()).filter("Settings.unread-");
        QCOMPARE(kept.size(), 1);
        QVERIFY(run.ReadFile(kept[0]) == mine);
        QCOMPARE(run.ReadFile("Settings.txt"), writtenSettings);
        QVERIFY2(run.Log().contains("load.\n\nSaving Settings...\n" + run.FilePath("Settings.txt").toLocal8Bit()
                                    + " was not read whole: its bytes are kept as "
                                    + run.FilePath(kept[0]).toLocal8Bit() + ".\nSuccessfully saved Settings.\n"),
                 run.Log().constData());
    }

    // A FIFO would block the open for ever and a device would feed a reader
    // without end: neither is opened, the log says why, a save leaves them
    // in place, and the program still starts and ends in order on SIGTERM.
    void specialFiles_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("kind");
        for (const char* file : { "Tree.txt", "Settings.txt", "Log.txt", "profile.icm" }) {
            QTest::newRow(qPrintable(QString("%1 FIFO").arg(file))) << file << "FIFO";
            QTest::newRow(qPrintable(QString("%1 device").arg(file))) << file << "device";
            QTest::newRow(qPrintable(QString("%1 directory").arg(file))) << file << "directory";
        }
    }

    void specialFiles()
    {
        QFETCH(QString, file);
        QFETCH(QString, kind);
        ProgramRun run;
        const QString path = run.FilePath(file);
        if (file != "Settings.txt")
            run.WriteFile("Settings.txt", defaultSettings);
        if (file == "profile.icm") {
            run.WriteFile("Tree.txt",
                          "<v1.04>\n<Monitor>\nid\nkey\nname\nout\n<global>\n" + path.toLocal8Bit() + "\n</Monitor>");
        }
        if (kind == "FIFO")
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        else if (kind == "device")
            QVERIFY(QFile::link("/dev/zero", path));
        else
            QVERIFY(QDir().mkdir(path));
        const QByteArray reason = path.toLocal8Bit() + " is a " + (kind == "FIFO" ? kind : kind.toLower()).toLatin1()
            + ", not a regular file.";

        run.captureErrors = file == "Log.txt";
        run.Start({});
        if (file == "Log.txt") {
            QVERIFY2(run.WaitForError("Rampkeeper: the activity log is not written: " + reason + "\n"),
                     run.errors.constData());
        } else {
            QVERIFY2(run.WaitForLog(reason + "\n"), run.Log().constData());
        }
        QTest::qWait(200);
        run.Signal(SIGTERM);
        QVERIFY(run.WaitForExit(1000));
        QCOMPARE(run.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.process.exitCode(), 0);
        if (file != "Log.txt")
            VerifyExitLinesOnce(run.Log());
        if (file == "Settings.txt")
            QVERIFY(run.Log().contains("Failed to save Settings.\n" + reason + "\n"));
        const QFileInfo info(path);
        QCOMPARE(kind == "FIFO"         ? !info.isFile() && !info.isDir() && info.exists()
                     : kind == "device" ? info.isSymLink() && info.symLinkTarget() == "/dev/zero"
                                        : info.isDir(),
                 true);
    }

    void failedSettingsLoadRewritesTheFile()
    {
        ProgramRun run;
        run.WriteFile("Settings.txt", defaultSettings + "\n"); // a trailing line end fails the load
        run.Start({ "-rejected" });
        QVERIFY(run.WaitForExit());
        QVERIFY(WithoutTimestamps(run.Log(), "[T]")
                    .contains("[T]Found existing Settings file.\n"
                              "version = 10400\n"));
        QVERIFY(run.Log().contains("Failed to load all settings. Using default settings for those that failed to "
                                   "load.\n\nSaving Settings...\nSuccessfully saved Settings.\n\n"));
        QCOMPARE(run.ReadFile("Settings.txt"), writtenSettings);
    }
};

QTEST_GUILESS_MAIN(TestStartup)
#include "test_startup.moc"
