#include "programrun.h"
#include "support/testlog.h"

#include "support/httpserver.h"
#include "support/testfiles.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>

#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>

#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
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

// Runs the program as nobody (setpriv), with the home given to nobody.
void RunAsNobody(ProgramRun& run, const TemporaryHome& home)
{
    run.launcher = QStringList { "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--" };
    QCOMPARE(QProcess::execute("chown", { "-R", "65534:65534", home.dir.path() }), 0);
}

// A first run that keeps its files in the per-user folder: started, ended
// once it shows the first-time setup, and its log (timestamps "[T]").
QByteArray FirstRunInPerUserFolder(ProgramRun& run, const TemporaryHome& home)
{
    run.Start({}, home.Environment());
    const QString log = home.PerUserFolder() + "/Log.txt";
    if (!WaitForText(log, "Showing first-time settings widget.\n"))
        return "no first-time setup:\n" + ReadWhole(log);
    run.Signal(SIGTERM);
    if (!run.WaitForExit() || run.process.exitCode() != 0)
        return "no orderly exit";
    return WithoutTimestamps(ReadWhole(log), "[T]");
}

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
        if (::geteuid() == 0)
            RunAsNobody(run, home);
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

// A user no account has: the second user of the tests that run as root.
constexpr uid_t otherUser = 12345;

// Gives path to otherUser (the tests run as root, who may).
void GiveToOtherUser(const QString& path)
{
    QCOMPARE(::lchown(QFile::encodeName(path).constData(), otherUser, otherUser), 0);
}

// The permission bits of path (not followed).
int ModeOf(const QString& path)
{
    struct stat info = {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

// Whether something listens on an abstract socket (where an X server in
// another mount namespace is seen, with no file of it in /tmp).
bool AbstractSocketListens(const QByteArray& name)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return true;
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.constData(), static_cast<size_t>(name.size()));
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    const bool listens = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
    ::close(fd);
    return listens;
}

// The display the command-line tests name: a number no X server has here
// (no lock file, no socket, nothing on its abstract socket, as scripts/xdummy
// checks, above the numbers it takes), so a run that tried to open it fails;
// keepers run on the offscreen platform beside it, and both find each other
// by its name.
QByteArray ToolDisplay()
{
    static const QByteArray chosen = [] {
        for (int n = 597; n < 1000; ++n) {
            const QByteArray number = QByteArray::number(n);
            if (QFile::exists("/tmp/.X" + number + "-lock") || QFile::exists("/tmp/.X11-unix/X" + number)
                || AbstractSocketListens("/tmp/.X11-unix/X" + number))
                continue;
            return ":" + number;
        }
        qFatal("no free X display number");
        return QByteArray();
    }();
    return chosen;
}

struct ToolRun
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs the program on the X platform (which would need the display) with a
// command line that should answer without it; extra replaces variables
// (an empty value removes one).
ToolRun RunTool(const QString& binary, const QStringList& arguments, const QString& runtimeDir,
                const QProcessEnvironment& extra = {})
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("DISPLAY", ToolDisplay());
    env.remove("WAYLAND_DISPLAY");
    env.insert("XDG_RUNTIME_DIR", runtimeDir);
    for (const QString& key : extra.keys()) {
        if (extra.value(key).isEmpty())
            env.remove(key);
        else
            env.insert(key, extra.value(key));
    }
    process.setProcessEnvironment(env);
    process.start(binary, arguments);
    ToolRun run;
    if (process.waitForFinished(15000) && process.exitStatus() == QProcess::NormalExit)
        run.exitCode = process.exitCode();
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

// A keeper with settings on the tool display (the offscreen platform opens
// none), waited for until its log holds ready.
void StartKeeper(ProgramRun& keeper, const QStringList& arguments, const QByteArray& ready)
{
    keeper.WriteFile("Settings.txt", defaultSettings);
    QProcessEnvironment env;
    env.insert("DISPLAY", ToolDisplay());
    keeper.Start(arguments, env);
    QVERIFY(keeper.WaitForLog(ready));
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
        env.insert("DISPLAY", ToolDisplay()); // the same line wherever the test runs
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
                            // a crashed run's profiles are looked for first
                            "[T]No X display ("
                            + ToolDisplay()
                            + "): gamma ramps are not available.\n\n"
                              // the offscreen platform has no system tray
                              "[T]No system tray found: closing the window while the loop runs hides it; "
                              "starting Rampkeeper again shows it.\n\n"
                              "[T]Offering the D-Bus interface io.github.rampkeeper.Rampkeeper1 as "
                              "io.github.rampkeeper.Rampkeeper.\n\n"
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
        const QByteArray text = FirstRunInPerUserFolder(run, home);
        const QByteArray expectedStart = "[T]Rampkeeper v1.04 launched.\n\n\n[T]Data folder: "
            + home.PerUserFolder().toLocal8Bit() + " (the program's folder " + run.dir.path().toLocal8Bit()
            + " cannot be written).\n\n[T]No existing Tree found.\n\n";
        QVERIFY2(text.startsWith(expectedStart), text.constData());
        VerifyExitLinesOnce(text);
        QCOMPARE(FolderEntries(run.dir.path()), QStringList { "rampkeeper" });
        // Made for this user alone.
        QCOMPARE(ModeOf(home.PerUserFolder()), 0700);
        QCOMPARE(ModeOf(home.PerUserFolder() + "/Log.txt"), 0600);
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

    // A folder others may write (a portable copy unpacked into /tmp, mode
    // 1777), or one holding another user's files: that user could choose what
    // this user's copy loads and read its log. The program keeps its files in
    // the per-user folder, says why, and leaves the planted files as they are.
    // The planted files are root's; the program runs as nobody, or as root
    // from nobody's folder.
    void othersMayWriteTheProgramFolder_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<uint>("folderOwner");
        QTest::addColumn<uint>("runAs");
        QTest::addColumn<QByteArray>("why");
        // clang-format off
        QTest::newRow("mode 1777")               << 01777 << 0u     << 65534u << QByteArray("can be written by other users");
        QTest::newRow("group may write")         << 0775  << 65534u << 65534u << QByteArray("can be written by other users");
        QTest::newRow("another user's folder")   << 0755  << 65534u << 0u     << QByteArray("belongs to another user");
        QTest::newRow("another user's files")    << 0755  << 65534u << 65534u << QByteArray("holds Log.txt of another user");
        // clang-format on
    }

    void othersMayWriteTheProgramFolder()
    {
        QFETCH(int, mode);
        QFETCH(uint, folderOwner);
        QFETCH(uint, runAs);
        QFETCH(QByteArray, why);
        QVERIFY2(::geteuid() == 0, "the test runs the program as another user: run it as root, as CI does");
        ProgramRun run;
        TemporaryHome home;
        const QByteArray planted = "<v1.04>\n<Monitor>\nid\nkey\nname\nout\n<global>\nRED\n</Monitor>";
        run.WriteFile("Tree.txt", planted);
        run.WriteFile("Settings.txt", defaultSettings);
        run.WriteFile("Log.txt", "another user's log\n");
        const QByteArray folder = QFile::encodeName(run.dir.path());
        QCOMPARE(::chmod(folder.constData(), static_cast<mode_t>(mode)), 0);
        QCOMPARE(::chown(folder.constData(), folderOwner, folderOwner), 0);
        if (runAs != 0)
            RunAsNobody(run, home);
        const QByteArray text = FirstRunInPerUserFolder(run, home);
        QVERIFY2(
            text.startsWith("[T]Rampkeeper v1.04 launched.\n\n\n[T]Data folder: " + home.PerUserFolder().toLocal8Bit()
                            + " (the program's folder " + folder + " " + why + ").\n\n[T]No existing Tree found.\n\n"),
            text.constData());
        QVERIFY(!text.contains("RED"));
        QCOMPARE(run.ReadFile("Tree.txt"), planted);
        QCOMPARE(run.ReadFile("Settings.txt"), defaultSettings);
        QCOMPARE(run.ReadFile("Log.txt"), QByteArray("another user's log\n"));
        QCOMPARE(FolderEntries(run.dir.path()), (QStringList { "Log.txt", "Settings.txt", "Tree.txt", "rampkeeper" }));
        QCOMPARE(::chmod(folder.constData(), 0700), 0);
    }

    // The per-user folder gets the same test. When it fails (XDG_DATA_HOME in
    // a shared folder, a folder made 0777, one another user made first, or
    // one holding another user's files), the copy works read-only there, says
    // so, and reads no file of another user: the planted tree and settings
    // are neither loaded nor rewritten. The program's folder is left for the
    // per-user one because it holds another user's Log.txt.
    void perUserFolderIsCheckedToo_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("othersFolder");
        QTest::addColumn<QByteArray>("why");
        // clang-format off
        QTest::newRow("others may write it")        << 0777 << false << QByteArray("can be written by other users");
        QTest::newRow("another user's folder")      << 0755 << true  << QByteArray("belongs to another user");
        QTest::newRow("another user's files in it") << 0700 << false << QByteArray("holds Tree.txt of another user");
        // clang-format on
    }

    void perUserFolderIsCheckedToo()
    {
        QFETCH(int, mode);
        QFETCH(bool, othersFolder);
        QFETCH(QByteArray, why);
        QVERIFY2(::geteuid() == 0, "the test plays a second user with chown: run it as root, as CI does");
        ProgramRun run;
        TemporaryHome home;
        run.WriteFile("Log.txt", "another user's log\n");
        GiveToOtherUser(run.FilePath("Log.txt"));
        const QByteArray tree = "<v1.04>\n<Monitor>\nid\nkey\nname\nout\n<global>\nPLANTED\n</Monitor>";
        const QByteArray settings = QByteArray(defaultSettings).replace("pollingPeriod = 1000", "pollingPeriod = 4321");
        home.WriteFile("Tree.txt", tree);
        home.WriteFile("Settings.txt", settings);
        const QString folder = home.PerUserFolder();
        for (const char* name : { "/Tree.txt", "/Settings.txt" })
            GiveToOtherUser(folder + name);
        QCOMPARE(::chmod(QFile::encodeName(folder).constData(), static_cast<mode_t>(mode)), 0);
        if (othersFolder)
            GiveToOtherUser(folder);
        run.Start({ "-rejected" }, home.Environment());
        QVERIFY(run.WaitForExit());

        const QByteArray log = WithoutTimestamps(ReadWhole(folder + "/Log.txt"), "[T]");
        const QByteArray path = QFile::encodeName(folder);
        const QByteArray reason = "The data folder " + path + " " + why
            + "; this copy is read-only and reads no file of another user there.";
        QVERIFY2(log.startsWith("[T]Rampkeeper v1.04 launched.\n\n\n[T]Data folder: " + path + " (the program's folder "
                                + QFile::encodeName(run.dir.path()) + " holds Log.txt of another user).\n\n[T]" + reason
                                + " It keeps the ramps of its own display, but no change made in it is saved.\n\n"),
                 log.constData());
        QVERIFY(log.contains("Failed to load Tree.\n" + path + "/Tree.txt belongs to another user; it is not used.\n"));
        QVERIFY(log.contains(path + "/Settings.txt belongs to another user; it is not used.\n"));
        QVERIFY(log.contains("Failed to save Settings.\n" + reason + "\n"));
        QVERIFY(!log.contains("PLANTED") && !log.contains("4321"));
        QCOMPARE(ReadWhole(folder + "/Tree.txt"), tree);
        QCOMPARE(ReadWhole(folder + "/Settings.txt"), settings);
        QCOMPARE(FolderEntries(folder), (QStringList { "Log.txt", "Settings.txt", "Tree.txt" }));
        QCOMPARE(run.ReadFile("Log.txt"), QByteArray("another user's log\n"));
        QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 0700), 0);
    }

    // A lock that cannot be taken (a link, a directory, a file the user
    // cannot open) could hide another copy's saves: both copies work
    // read-only and say why, and neither saves over the other.
    void lockThatCannotBeTakenMakesEachCopyReadOnly_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QByteArray>("why");
        QTest::newRow("symbolic link") << "link" << QByteArray(".rampkeeper.lock is a symbolic link");
        QTest::newRow("directory") << "directory" << QByteArray(".rampkeeper.lock: Is a directory");
        QTest::newRow("no permission") << "unreadable" << QByteArray(".rampkeeper.lock: Permission denied");
    }

    void lockThatCannotBeTakenMakesEachCopyReadOnly()
    {
        QFETCH(QString, kind);
        QFETCH(QByteArray, why);
        ProgramRun first;
        const QString lock = first.FilePath(".rampkeeper.lock");
        QTemporaryDir elsewhere;
        const QString target = elsewhere.filePath("precious");
        QVERIFY(WriteAll(target, "precious\n"));
        if (kind == "link")
            QVERIFY(QFile::link(target, lock));
        else if (kind == "directory")
            QVERIFY(QDir().mkdir(lock));
        else
            first.WriteFile(".rampkeeper.lock", QByteArray());
        first.WriteFile("Settings.txt", defaultSettings + "\n"); // fails to load: a writer saves it at once
        const QByteArray settings = first.ReadFile("Settings.txt");
        QProcessEnvironment env;
        env.insert("XDG_RUNTIME_DIR", first.dir.path());
        if (kind == "unreadable") {
            // Root opens any file: the copies run as nobody.
            QCOMPARE(QProcess::execute("chown", { "-R", "65534:65534", first.dir.path() }), 0);
            QCOMPARE(::chmod(QFile::encodeName(lock).constData(), 0), 0);
            first.launcher = QStringList { "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--" };
        }
        ProgramRun second;
        second.binary = first.binary;
        second.launcher = first.launcher;
        env.insert("DISPLAY", ":9973");
        first.Start({}, env);
        env.insert("DISPLAY", ":9974"); // another display: a keeper of its own
        second.Start({}, env);

        const QByteArray reason = "Cannot lock the data folder " + QFile::encodeName(first.dir.path()) + " (" + why
            + "); this copy is read-only.";
        QVERIFY2(WaitForText(first.FilePath("Log.txt"), "runOnStartup = 0\n"), first.Log().constData());
        QElapsedTimer waited;
        waited.start();
        while (first.Log().count("Failed to save Settings.\n" + reason + "\n") < 2 && waited.elapsed() < 10000)
            QTest::qWait(50);
        const QByteArray log = first.Log();
        QCOMPARE(log.count("]" + reason + " It keeps the ramps of its own display, but no change made in it is saved."),
                 2);
        QCOMPARE(log.count("Failed to save Settings.\n" + reason + "\n"), 2);
        QVERIFY(!log.contains("Successfully saved"));
        first.Signal(SIGTERM);
        second.Signal(SIGTERM);
        QVERIFY(first.WaitForExit());
        QVERIFY(second.WaitForExit());
        QCOMPARE(first.ReadFile("Settings.txt"), settings);
        QCOMPARE(ReadWhole(target), QByteArray("precious\n"));
        QCOMPARE(QFileInfo(lock).isSymLink(), kind == "link");
        QCOMPARE(QFileInfo(lock).isDir(), kind == "directory");
    }

    // A runtime folder that cannot hold the socket through which copies on
    // one display find each other (another user's, or missing): Qt falls
    // back on one in /tmp, where a copy started with a sound runtime folder
    // does not look. The copy says so, with the reason.
    void runtimeFolderThatCannotHoldTheSocket_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QByteArray>("why");
        QTest::newRow("another user's") << "others" << QByteArray("belongs to another user");
        QTest::newRow("missing") << "missing" << QByteArray("cannot be used: No such file or directory");
    }

    void runtimeFolderThatCannotHoldTheSocket()
    {
        QFETCH(QString, kind);
        QFETCH(QByteArray, why);
        ProgramRun run;
        run.WriteFile("Settings.txt", defaultSettings);
        QString runtime = run.FilePath("runtime");
        if (kind == "others") {
            QVERIFY(QDir().mkdir(runtime));
            QCOMPARE(::chmod(QFile::encodeName(runtime).constData(), 0755), 0);
            GiveToOtherUser(runtime);
        } else {
            runtime += "/no/such/folder";
        }
        QProcessEnvironment env;
        env.insert("XDG_RUNTIME_DIR", runtime);
        env.insert("DISPLAY", ":9975"); // its own name in the shared fallback folder
        run.Start({}, env);
        const QByteArray start = "]Another copy of Rampkeeper on this display may go unnoticed: the runtime folder "
            + QFile::encodeName(runtime) + " (XDG_RUNTIME_DIR) " + why + ", so ";
        QVERIFY2(run.WaitForLog(start), run.Log().constData());
        const QByteArray log = run.Log();
        const qsizetype at = log.indexOf(start);
        QVERIFY2(log.indexOf(" is used instead.\n\n", at) > at, log.constData());
        QVERIFY(log.indexOf("launched.") < at);
        run.Signal(SIGTERM);
        QVERIFY(run.WaitForExit());
        QCOMPARE(FolderEntries(kind == "others" ? runtime : run.FilePath("runtime")), QStringList());
    }

    // Two copies (two displays, one allowed on each) using one data folder:
    // the second works read-only and says so, and saves nothing over the
    // first one's files. Once both have ended, the next copy is the writer.
    void secondCopyOnTheDataFolderIsReadOnly()
    {
        ProgramRun first;
        first.WriteFile("Settings.txt", defaultSettings);
        QProcessEnvironment env;
        env.insert("DISPLAY", ":9971"); // only named: the offscreen platform opens no display
        first.Start({}, env);
        QVERIFY(first.WaitForLog("runOnStartup = 0\n"));
        QVERIFY(QFile::exists(first.FilePath(".rampkeeper.lock")));
        // A file the second copy cannot load: a writer would rewrite it at once.
        first.WriteFile("Settings.txt", defaultSettings + "\n");

        ProgramRun second; // its own runtime folder: another display as far as it knows
        second.binary = first.binary;
        env.insert("DISPLAY", ":9972");
        second.Start({}, env);
        const QByteArray reason = "Another copy of Rampkeeper (display :9971, process "
            + QByteArray::number(first.process.processId()) + ") saves in " + QFile::encodeName(first.dir.path())
            + "; this copy is read-only.";
        QVERIFY2(first.WaitForLog("Failed to save Settings.\n" + reason + "\n\n"), first.Log().constData());
        QVERIFY(first.Log().contains(
            "]" + reason + " It keeps the ramps of its own display, but no change made in it is saved.\n\n"));
        QCOMPARE(first.ReadFile("Settings.txt"), defaultSettings + "\n");

        first.Signal(SIGTERM);
        QVERIFY(first.WaitForExit());
        QVERIFY(!QFile::exists(first.FilePath(".rampkeeper.lock")));
        second.Signal(SIGTERM);
        QVERIFY(second.WaitForExit());
        QCOMPARE(first.ReadFile("Settings.txt"), defaultSettings + "\n");

        ProgramRun third;
        third.binary = first.binary;
        third.Start({ "-rejected" });
        QVERIFY(third.WaitForExit());
        QCOMPARE(first.ReadFile("Settings.txt"), writtenSettings);
        QCOMPARE(first.Log().count("this copy is read-only. It keeps"), 1);
        QCOMPARE(FolderEntries(first.dir.path()), (QStringList { "Log.txt", "Settings.txt", "rampkeeper" }));
    }

    // A save killed between writing its temporary copy and renaming it into
    // place leaves the copy ("Settings.txt.AbCdEf"): the next start removes
    // it, and only names of that pattern, never following a link.
    void orphanedSaveCopiesAreRemoved()
    {
        QVERIFY2(!QStandardPaths::findExecutable("strace").isEmpty(), "strace is missing (Debian: strace)");
        ProgramRun run;
        run.WriteFile("Settings.txt", defaultSettings + "\n"); // fails to load: saved at once
        // Killed as the save renames its copy into place.
        run.launcher = QStringList { "strace",
                                     "-f",
                                     "-qq",
                                     "-o",
                                     "/dev/null",
                                     "-e",
                                     "trace=rename,renameat,renameat2",
                                     "-e",
                                     "inject=rename,renameat,renameat2:signal=KILL",
                                     "--" };
        run.Start({ "-rejected" });
        QVERIFY(run.WaitForExit());
        QVERIFY2(run.Log().endsWith("Saving Settings...\n"), run.Log().constData());
        QStringList copies = FolderEntries(run.dir.path()).filter(QRegularExpression("^Settings\\.txt\\.[A-Za-z]{6}$"));
        QCOMPARE(copies.size(), 1);
        QCOMPARE(run.ReadFile(copies[0]), writtenSettings);
        QCOMPARE(run.ReadFile("Settings.txt"), defaultSettings + "\n");

        // Beside it: names that are not our pattern, and a link of our pattern.
        const QStringList others { "Tree.txt.AbC12", "Tree.txt.AbCdEfG", "Log.txt.AbCdEf", "tree.txt.AbCdEf",
                                   "Settings.txt~" };
        for (const QString& name : others)
            run.WriteFile(name, "keep");
        QTemporaryDir elsewhere;
        const QString target = elsewhere.filePath("precious");
        QVERIFY(WriteAll(target, "precious"));
        QVERIFY(QFile::link(target, run.FilePath("Tree.txt.LnKLnK")));
        QVERIFY(QDir().mkdir(run.FilePath("Tree.txt.DiRDiR")));
        // The same for the record of KDE outputs' own settings.
        run.WriteFile("KWinOutputs.txt.QwErTy", "Rampkeeper KWin output settings, version 1\n");

        run.launcher.clear();
        run.Start({ "-rejected" });
        QVERIFY(run.WaitForExit());
        QVERIFY2(
            run.Log().contains("]Removed " + copies[0].toUtf8() + ", a copy left by a save that was cut short.\n\n"),
            run.Log().constData());
        QVERIFY2(run.Log().contains("]Removed KWinOutputs.txt.QwErTy, a copy left by a save that was cut short.\n"),
                 run.Log().constData());
        QCOMPARE(run.Log().count("]Removed "), 2);
        QCOMPARE(run.ReadFile("Settings.txt"), writtenSettings);
        QCOMPARE(FolderEntries(run.dir.path()),
                 (QStringList { "Log.txt", "Log.txt.AbCdEf", "Settings.txt", "Settings.txt~", "Tree.txt.AbC12",
                                "Tree.txt.AbCdEfG", "Tree.txt.DiRDiR", "Tree.txt.LnKLnK", "rampkeeper",
                                "tree.txt.AbCdEf" }));
        QCOMPARE(ReadWhole(target), QByteArray("precious"));
    }

    // Out of file descriptors, the listener for later starts stops taking
    // requests for a while (said once) and goes on once there are some
    // again: a later start still brings the window forward.
    void singleInstanceSurvivesRunningOutOfDescriptors()
    {
        ProgramRun run;
        run.WriteFile("Settings.txt", defaultSettings);
        run.launcher = QStringList { "prlimit", "--nofile=96:96", "--" };
        run.Start({});
        QVERIFY(run.WaitForLog("runOnStartup = 0\n"));
        QStringList sockets = QDir(run.dir.path()).entryList({ "rampkeeper-*" }, QDir::System);
        sockets.removeIf([](const QString& name) { return name.endsWith(".lock"); });
        QCOMPARE(sockets.size(), 1);
        const QByteArray path = QFile::encodeName(run.FilePath(sockets[0]));

        // Clients that connect and say nothing, until the program runs out.
        QList<int> clients;
        const auto closeClients = qScopeGuard([&] {
            for (int fd : std::as_const(clients))
                ::close(fd);
        });
        QElapsedTimer took;
        took.start();
        while (!run.Log().contains("must wait") && took.elapsed() < 10000) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            QVERIFY(fd >= 0);
            sockaddr_un address {};
            address.sun_family = AF_UNIX;
            std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
                clients.append(fd);
            else
                ::close(fd);
            if (clients.size() % 16 == 0)
                QTest::qWait(20);
        }
        QVERIFY2(run.Log().contains("]Another start of Rampkeeper must wait: its request cannot be taken (Too many "
                                    "open files). Tried again every second; said once.\n\n"),
                 run.Log().constData());
        QTest::qWait(1500); // it tries again, still without descriptors
        for (int fd : std::as_const(clients))
            ::close(fd);
        clients.clear();

        ProgramRun again;
        again.binary = run.binary;
        QProcessEnvironment env;
        env.insert("XDG_RUNTIME_DIR", run.dir.path());
        again.Start({}, env);
        QVERIFY(again.WaitForExit());
        QCOMPARE(again.process.exitCode(), 0);
        QVERIFY2(run.WaitForLog("]Rampkeeper was started again on this display; that copy ended and this one shows "
                                "its window.\n\n"),
                 run.Log().constData());
        QCOMPARE(run.Log().count("must wait"), 1);
        run.Signal(SIGTERM);
        QVERIFY(run.WaitForExit());
    }

    void commandLine_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("settingsExist");
        QTest::addColumn<QByteArray>("refusal"); // said on stderr; empty: accepted
        QTest::addColumn<bool>("loopStarts");
        // clang-format off
        QTest::newRow("none")            << QStringList {}                             << true  << QByteArray() << false;
        QTest::newRow("-start")          << QStringList { "-start" }                   << true  << QByteArray() << true;
        QTest::newRow("-hide")           << QStringList { "-hide" }                    << true  << QByteArray() << false;
        QTest::newRow("-start -hide")    << QStringList { "-start", "-hide" }          << true  << QByteArray() << true;
        QTest::newRow("-hide -start")    << QStringList { "-hide", "-start" }          << true  << QByteArray() << true;
        // A rejected command line ends the program before the window could
        // start the loop.
        QTest::newRow("-Start")          << QStringList { "-Start" }                   << true
                                         << QByteArray("unknown option '-Start'") << false;
        QTest::newRow("-status")         << QStringList { "-status" }                  << true
                                         << QByteArray("unknown option '-status'") << false;
        QTest::newRow("-start -start")   << QStringList { "-start", "-start" }         << true
                                         << QByteArray("'-start' given twice") << false;
        QTest::newRow("-hide -hide")     << QStringList { "-hide", "-hide" }           << true
                                         << QByteArray("'-hide' given twice") << false;
        QTest::newRow("three arguments") << QStringList { "-start", "-hide", "-start" } << true
                                         << QByteArray("'-start' given twice") << false;
        QTest::newRow("empty argument")  << QStringList { "" }                         << true
                                         << QByteArray("empty argument") << false;
        // The tool's options belong together; on their own or mixed with
        // the switches they are lines like any other the program refuses.
        QTest::newRow("--json alone")    << QStringList { "--json" }                   << true
                                         << QByteArray("'--json' goes only with '--status'") << false;
        QTest::newRow("--status -start") << QStringList { "--status", "-start" }       << true
                                         << QByteArray("'--status' goes only with '--json'") << false;
        // The first run (no Settings.txt) does not look at the command line.
        QTest::newRow("first run -start")  << QStringList { "-start" }                 << false << QByteArray() << false;
        QTest::newRow("first run -Start")  << QStringList { "-Start" }                 << false << QByteArray() << false;
        QTest::newRow("first run -hide -hide") << QStringList { "-hide", "-hide" }     << false << QByteArray() << false;
        // clang-format on
    }

    // A rejected command line ends the program at once, through the exit
    // handler, and says why on stderr; an accepted one keeps it running
    // until it is told to stop.
    void commandLine()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, settingsExist);
        QFETCH(QByteArray, refusal);
        QFETCH(bool, loopStarts);
        const bool accepted = refusal.isEmpty();

        ProgramRun run;
        run.captureErrors = true;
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
        const QByteArray errors = run.process.readAllStandardError();
        if (accepted)
            QVERIFY2(!errors.contains("rampkeeper: "), errors.constData());
        else
            QVERIFY2(errors.contains("rampkeeper: " + refusal + "\nTry 'rampkeeper --help'.\n"), errors.constData());
        VerifyExitLinesOnce(run.Log());
        // A loop that ran says so once and is stopped by the exit handler.
        QCOMPARE(run.Log().count("Looping...\n\n"), loopStarts ? 1 : 0);
        QCOMPARE(run.Log().contains("Stopping loop...\n\n"), loopStarts);
    }

    // What each command line prints and ends with, beside a keeper of the
    // display (or none): no command line here starts a keeper or brings the
    // running one forward.
    void commandLineAnswers_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("beside"); // "keeper", "nothing on X", "nothing on Wayland"
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("out");
        QTest::addColumn<QByteArray>("err");
        const QByteArray tryHelp = "Try 'rampkeeper --help'.\n";
        // clang-format off
        QTest::newRow("--bogus")         << QStringList { "--bogus" } << "keeper" << 2 << QByteArray()
                                         << "rampkeeper: unknown option '--bogus'\n" + tryHelp;
        QTest::newRow("-start --bogus=1") << QStringList { "-start", "--bogus=1" } << "keeper" << 2 << QByteArray()
                                         << "rampkeeper: unknown option '--bogus=1'\n" + tryHelp;
        QTest::newRow("--bogus, no keeper") << QStringList { "--bogus" } << "nothing on X" << 2 << QByteArray()
                                         << "rampkeeper: unknown option '--bogus'\n" + tryHelp;
        QTest::newRow("-status")         << QStringList { "-status" } << "keeper" << 0 << QByteArray()
                                         << "rampkeeper: unknown option '-status'\n" + tryHelp;
        QTest::newRow("-hide -hide")     << QStringList { "-hide", "-hide" } << "keeper" << 0 << QByteArray()
                                         << "rampkeeper: '-hide' given twice\n" + tryHelp;
        QTest::newRow("--version")       << QStringList { "--version" } << "keeper" << 0
                                         << QByteArray("rampkeeper 1.04\n") << QByteArray();
        QTest::newRow("--status")        << QStringList { "--status" } << "keeper" << 0 << QByteArray() << QByteArray();
        QTest::newRow("--status, no X server") << QStringList { "--status" } << "nothing on X" << 1 << QByteArray()
                                         << "rampkeeper: cannot open the X display \"" + ToolDisplay() + "\".\n";
        QTest::newRow("--status, no keeper") << QStringList { "--status" } << "nothing on Wayland" << 3 << QByteArray()
                                         << QByteArray("No Rampkeeper runs on this display (wayland-rk-test).\n");
        QTest::newRow("--night-light on, no X server") << QStringList { "--night-light", "on" } << "nothing on X" << 1
                                         << QByteArray() << "rampkeeper: cannot open the X display \"" + ToolDisplay() + "\".\n";
        QTest::newRow("--night-light on, no keeper") << QStringList { "--night-light", "on" } << "nothing on Wayland" << 3
                                         << QByteArray() << QByteArray("No Rampkeeper runs on this display (wayland-rk-test).\n");
        // clang-format on
    }

    void commandLineAnswers()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, beside);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, out);
        QFETCH(QByteArray, err);
        ProgramRun keeper;
        if (beside == "keeper") {
            StartKeeper(keeper, {}, "runOnStartup = 0\n");
        }
        // Refused switches are looked at once the program runs: on a
        // platform that needs no display.
        QProcessEnvironment extra;
        extra.insert("QT_QPA_PLATFORM", "offscreen");
        if (beside == "nothing on Wayland") {
            extra.insert("DISPLAY", QString());
            extra.insert("WAYLAND_DISPLAY", "wayland-rk-test");
        }
        ProgramRun tool;
        tool.WriteFile("Settings.txt", defaultSettings);
        const ToolRun run = RunTool(tool.binary, arguments, keeper.dir.path(), extra);
        QCOMPARE(run.exitCode, exitCode);
        QCOMPARE(run.out, out);
        QCOMPARE(run.err, err);
        QVERIFY(!QFile::exists(tool.FilePath("Log.txt")));
        if (beside == "keeper") {
            QTest::qWait(300);
            QVERIFY(!keeper.Log().contains("started again"));
            keeper.Signal(SIGTERM);
            QVERIFY(keeper.WaitForExit());
        }
    }

    // --help and --version answer on stdout and end: no display opened, no
    // file made, and a copy that runs is neither asked nor brought forward.
    void helpAndVersion_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("printed"); // what the output holds
        const QStringList usage { "Usage: rampkeeper [-start] [-hide]",
                                  "       rampkeeper --status [--json]",
                                  "  -start ",
                                  "  -hide ",
                                  "  --status ",
                                  "  --json ",
                                  "  --help ",
                                  "  --version ",
                                  "       rampkeeper --night-light on|off|KELVIN",
                                  "  --night-light ",
                                  "3 when --status\nor --night-light finds no Rampkeeper running on this display." };
        QTest::newRow("--help") << QStringList { "--help" } << usage;
        QTest::newRow("--help after a switch") << QStringList { "-start", "--help" } << usage;
        QTest::newRow("--version") << QStringList { "--version" } << QStringList { "rampkeeper 1.04" };
    }

    void helpAndVersion()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, printed);
        ProgramRun keeper;
        StartKeeper(keeper, {}, "runOnStartup = 0\n");

        ProgramRun tool;
        const ToolRun run = RunTool(tool.binary, arguments, keeper.dir.path());
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.err, QByteArray());
        for (const QString& text : printed)
            QVERIFY2(run.out.contains(text.toUtf8()), qPrintable(text + " is missing in:\n" + run.out));
        if (arguments.contains("--version"))
            QCOMPARE(run.out, QByteArray("rampkeeper 1.04\n"));
        QVERIFY(!QFile::exists(tool.FilePath("Log.txt")));
        QTest::qWait(300);
        QVERIFY(!keeper.Log().contains("started again"));
        keeper.Signal(SIGTERM);
        QVERIFY(keeper.WaitForExit());
    }

    // --status asks the keeper of this display through its socket (with
    // none running: commandLineAnswers); a keeper that does not know the
    // question (a copy from before it) closes without an answer: 1. The
    // answer itself is checked with monitors in test_window_x11.
    void statusQuery()
    {
        QTemporaryDir nobodyHere;
        // A keeper without monitors (no X server here): nothing to list.
        ProgramRun keeper;
        StartKeeper(keeper, { "-start" }, "Looping...\n");
        ToolRun run = RunTool(keeper.binary, { "--status" }, keeper.dir.path());
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.out, QByteArray());
        run = RunTool(keeper.binary, { "--json", "--status" }, keeper.dir.path());
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.out.trimmed(), QByteArray("[\n]"));
        QVERIFY(!keeper.Log().contains("started again"));
        keeper.Signal(SIGTERM);
        QVERIFY(keeper.WaitForExit());

        // An older keeper: it reads the line and closes.
        QLocalServer older;
        QVERIFY(older.listen(nobodyHere.filePath("rampkeeper-_" + ToolDisplay().mid(1))));
        QObject::connect(&older, &QLocalServer::newConnection, [&older] {
            QLocalSocket* client = older.nextPendingConnection();
            QObject::connect(client, &QLocalSocket::readyRead, client, [client] { client->disconnectFromServer(); });
        });
        ProgramRun copy;
        QProcess asking;
        QProcessEnvironment askEnv = QProcessEnvironment::systemEnvironment();
        askEnv.insert("DISPLAY", ToolDisplay());
        askEnv.insert("XDG_RUNTIME_DIR", nobodyHere.path());
        asking.setProcessEnvironment(askEnv);
        asking.start(copy.binary, { "--status" });
        QTRY_COMPARE_WITH_TIMEOUT(asking.state(), QProcess::NotRunning, 10000);
        QCOMPARE(asking.exitCode(), 1);
        QVERIFY2(asking.readAllStandardError().contains("but did not answer"), "no word of the silent keeper");
    }

    // Whatever listens on the socket is read with bounds and printed as
    // text: control and format characters in an answer reach the terminal
    // only as escapes, and an answer without end (in bytes or in time) is
    // cut off with a word.
    void statusAnswerIsBoundedAndPrintable_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("answer"); // "endless", "stalled", or the bytes sent
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("out");
        QTest::addColumn<QByteArray>("err");
        // ESC, BEL, CR and NUL as JSON escapes; CSI (C1) and a right-to-left
        // override as they are, which JSON allows in a string, and a CR
        // between tokens, which it allows as blank.
        const QString hostile = QString::fromUtf8("[\r{\"connector\":\"DP-1\\u001b[31m\",\"monitor\":\"a\\u0007b\\r\","
                                                  "\"association\":\"\xc2\x9b"
                                                  "2J\xe2\x80\xae\",\"state\":\"ok\\u0000\","
                                                  "\"loaded\":true}]");
        // clang-format off
        QTest::newRow("control characters") << QStringList { "--status" } << hostile << 0
            << QByteArray("DP-1\\x1b[31m\ta\\x07b\\x0d\t\\x9b2J\\u202e\tok\\x00\t6500 K\n") << QByteArray();
        QTest::newRow("control characters, JSON") << QStringList { "--status", "--json" } << hostile << 0
            << QByteArray() << QByteArray();
        QTest::newRow("endless answer") << QStringList { "--status" } << "endless" << 1 << QByteArray()
            << QByteArray("What answered on this display (" + ToolDisplay() + ") sent more than 1048576 bytes; it is not shown.\n");
        QTest::newRow("stalled answer") << QStringList { "--status" } << "stalled" << 1 << QByteArray()
            << QByteArray("Rampkeeper runs on this display (" + ToolDisplay()
                           + ") but did not finish its answer within 5 seconds.\n");
        // clang-format on
    }

    void statusAnswerIsBoundedAndPrintable()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, answer);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, out);
        QFETCH(QByteArray, err);
        QTemporaryDir runtime;
        QLocalServer keeper;
        QVERIFY(keeper.listen(runtime.filePath("rampkeeper-_" + QString::fromLatin1(ToolDisplay().mid(1)))));
        qint64 sent = 0;
        QObject::connect(&keeper, &QLocalServer::newConnection, [&] {
            QLocalSocket* client = keeper.nextPendingConnection();
            if (answer == "endless") {
                // Up to 64 MiB: enough to show the bound, short of filling the test's memory.
                const QByteArray chunk(64 * 1024, 'x');
                const auto more = [client, chunk, &sent] {
                    if (sent < 64 * 1024 * 1024 && client->bytesToWrite() < chunk.size())
                        sent += client->write(chunk);
                };
                QObject::connect(client, &QLocalSocket::bytesWritten, client, more);
                more();
            } else if (answer == "stalled") {
                client->write("[");
            } else {
                client->write(answer.toUtf8());
                client->disconnectFromServer();
            }
        });
        QProcess tool;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", QString::fromLatin1(ToolDisplay()));
        env.insert("XDG_RUNTIME_DIR", runtime.path());
        tool.setProcessEnvironment(env);
        QElapsedTimer took;
        took.start();
        tool.start(ProgramRun().binary, arguments);
        QTRY_COMPARE_WITH_TIMEOUT(tool.state(), QProcess::NotRunning, 15000);
        QVERIFY2(took.elapsed() < 9000, qPrintable(QString::number(took.elapsed())));
        QCOMPARE(tool.exitCode(), exitCode);
        const QByteArray printed = tool.readAllStandardOutput();
        QCOMPARE(tool.readAllStandardError(), err);
        if (arguments.contains("--json")) {
            // The same document, every such character escaped inside its strings.
            QCOMPARE(QJsonDocument::fromJson(printed), QJsonDocument::fromJson(answer.toUtf8()));
            for (const char* escape : { "\\u001b", "\\u0007", "\\r", "\\u009b", "\\u202e", "\\u0000" })
                QVERIFY2(printed.contains(escape), printed.constData());
        } else {
            QCOMPARE(printed, out);
        }
        for (const char c : printed)
            QVERIFY2(static_cast<unsigned char>(c) >= 0x20 || c == '\n' || c == '\t', printed.toHex().constData());
        QVERIFY(!printed.contains("\xc2\x9b") && !printed.contains("\xe2\x80\xae") && !printed.contains('\r'));
    }

    // --night-light: 2 for a value it does not take (stderr says which it
    // takes; with no keeper: commandLineAnswers), 0 once the keeper took it; on and off are
    // saved in NightLight.txt, beside Settings.txt, which keeps its keys.
    void nightLightCommand()
    {
        QTemporaryDir nobodyHere;
        for (const char* bad : { "999", "6501", "warm", "4000K", "" }) {
            const ToolRun run = RunTool(ProgramRun().binary, { "--night-light", bad }, nobodyHere.path());
            QCOMPARE(run.exitCode, 2);
            QVERIFY(run.err.contains("--night-light takes on, off or a colour temperature from 1000 to 6500"));
        }
        QCOMPARE(RunTool(ProgramRun().binary, { "--night-light" }, nobodyHere.path()).exitCode, 2);
        ProgramRun keeper;
        StartKeeper(keeper, { "-start" }, "Looping...\n");
        ToolRun run = RunTool(keeper.binary, { "--night-light", "on" }, keeper.dir.path());
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.err, QByteArray());
        QFile saved(keeper.FilePath("NightLight.txt"));
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QVERIFY(saved.readAll().startsWith("nightLight = 1\n"));
        run = RunTool(keeper.binary, { "--night-light", "2700" }, keeper.dir.path());
        QCOMPARE(run.exitCode, 0);
        QTRY_VERIFY(keeper.Log().contains("Night light: 2700 K"));
        run = RunTool(keeper.binary, { "--night-light", "off" }, keeper.dir.path());
        QCOMPARE(run.exitCode, 0);
        QTRY_VERIFY(keeper.Log().contains("Night light: off (6500 K)"));
        keeper.Signal(SIGTERM);
        QVERIFY(keeper.WaitForExit());
        QFile settings(keeper.FilePath("Settings.txt"));
        QVERIFY(settings.open(QIODevice::ReadOnly));
        QVERIFY(!settings.readAll().contains("night"));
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
        env.insert("DISPLAY", ToolDisplay()); // nothing listens there
        run.process.setProcessEnvironment(env);
        run.process.start(run.binary, QStringList());
        QVERIFY(run.process.waitForFinished(10000));
        QCOMPARE(run.process.exitStatus(), QProcess::NormalExit);
        QVERIFY(run.process.exitCode() != 0);
        QVERIFY(run.process.readAllStandardError().contains("cannot open the X display \"" + ToolDisplay() + "\""));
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
    // A data file is never reached through a symbolic link either (one
    // planted as Log.txt would have the log appended to any file the user
    // can write): the link and its target stay as they are.
    void specialFiles_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("kind");
        for (const char* file : { "Tree.txt", "Settings.txt", "Log.txt", "profile.icm" }) {
            QTest::newRow(qPrintable(QString("%1 FIFO").arg(file))) << file << "FIFO";
            QTest::newRow(qPrintable(QString("%1 device").arg(file))) << file << "device";
            QTest::newRow(qPrintable(QString("%1 directory").arg(file))) << file << "directory";
        }
        for (const char* file : { "Tree.txt", "Settings.txt", "Log.txt" })
            QTest::newRow(qPrintable(QString("%1 symbolic link").arg(file))) << file << "symbolic link";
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
        QTemporaryDir elsewhere;
        const QString target = elsewhere.filePath("precious");
        const QByteArray precious = file == "Settings.txt" ? defaultSettings : QByteArray("precious\n");
        if (kind == "FIFO")
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        else if (kind == "device") // /dev/zero's numbers; root may make it
            QCOMPARE(::mknod(QFile::encodeName(path).constData(), S_IFCHR | 0600, makedev(1, 5)), 0);
        else if (kind == "symbolic link")
            QVERIFY(WriteAll(target, precious) && QFile::link(target, path));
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
        QCOMPARE(kind == "FIFO" || kind == "device" ? !info.isFile() && !info.isDir() && info.exists()
                     : kind == "symbolic link"      ? info.isSymLink() && info.symLinkTarget() == target
                                                    : info.isDir(),
                 true);
        if (kind == "symbolic link")
            QCOMPARE(ReadWhole(target), precious);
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
