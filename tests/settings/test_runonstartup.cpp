// The XDG autostart entry that stands for the log-on start: its content for
// each runOnStartup value, rewriting only on a difference, removal, the
// quoting of awkward paths (parsed back by the Desktop Entry rules), and the
// failures that are logged.
#include "core/activitylog.h"
#include "settings/appsettings.h"
#include "settings/runonstartup.h"
#include "support/testfiles.h"
#include "support/testlog.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

namespace {

// The Exec line's arguments as a launcher reads them: first the value's own
// escapes (\\ \s \n \t \r), then the command line's quoting, where a
// backslash inside double quotes takes the next character literally and
// "%%" stands for "%".
QStringList ParseExec(const QString& value)
{
    QString unescaped;
    for (int i = 0; i < value.size(); ++i) {
        if (value[i] == u'\\' && i + 1 < value.size()) {
            const QChar c = value[++i];
            unescaped += c == u's' ? QChar(u' ')
                : c == u'n'        ? QChar(u'\n')
                : c == u't'        ? QChar(u'\t')
                : c == u'r'        ? QChar(u'\r')
                                   : c;
        } else {
            unescaped += value[i];
        }
    }
    QStringList arguments;
    QString current;
    bool inQuotes = false, any = false;
    for (int i = 0; i < unescaped.size(); ++i) {
        const QChar c = unescaped[i];
        if (inQuotes) {
            if (c == u'\\' && i + 1 < unescaped.size())
                current += unescaped[++i];
            else if (c == u'"')
                inQuotes = false;
            else
                current += c;
        } else if (c == u'"') {
            inQuotes = any = true;
        } else if (c == u' ') {
            if (any)
                arguments << current;
            current.clear();
            any = false;
        } else {
            current += c;
            any = true;
        }
    }
    if (any)
        arguments << current;
    for (QString& argument : arguments)
        argument.replace(QStringLiteral("%%"), QStringLiteral("%"));
    return arguments;
}

QString ExecValue(const QByteArray& entry)
{
    for (const QByteArray& line : entry.split('\n'))
        if (line.startsWith("Exec="))
            return QString::fromUtf8(line.mid(5));
    return {};
}

} // namespace

class TestRunOnStartup : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir dir;
    TestLog testLog { dir.path() };
    QString entryPath() const { return dir.filePath("config/autostart/Rampkeeper.desktop"); }
    QByteArray Log() const { return testLog.Text(); }

    void Validate(const QString& path)
    {
        const QString validator = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
        QVERIFY2(!validator.isEmpty(), "desktop-file-validate is missing (Debian: desktop-file-utils)");
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(validator, { path });
        QVERIFY(process.waitForFinished(10000));
        QVERIFY2(process.exitCode() == 0 && process.readAll().trimmed().isEmpty(),
                 qPrintable(QString::fromLocal8Bit(process.readAll())));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        qputenv("XDG_CONFIG_HOME", dir.filePath("config").toLocal8Bit());
    }

    void init()
    {
        QDir(dir.filePath("config")).removeRecursively();
        QVERIFY(testLog.Open());
    }

    void cleanupTestCase() { testLog.Close(); }

    // clang-format off
    void eachValue_data()
    {
        QTest::addColumn<uint>("value");
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("start automatically") << 1u << QStringList{ "-start" };
        QTest::newRow("minimize to tray")    << 2u << QStringList{ "-hide" };
        QTest::newRow("both")                << 3u << QStringList{ "-start", "-hide" };
    }
    // clang-format on

    void eachValue()
    {
        QFETCH(uint, value);
        QFETCH(QStringList, arguments);
        QCOMPARE(AutostartEntryPath(), entryPath());
        AppSettings.runOnStartup = value;
        UpdateRunOnStartup(); // the directory does not exist yet
        const QByteArray entry = ReadAll(entryPath());
        QVERIFY(entry.startsWith("[Desktop Entry]\n"));
        QVERIFY(entry.contains("\nName=Rampkeeper\n"));
        QVERIFY(entry.contains("\nX-GNOME-Autostart-enabled=true\n"));
        QCOMPARE(ParseExec(ExecValue(entry)), QStringList(QCoreApplication::applicationFilePath()) + arguments);
        Validate(entryPath());
        QCOMPARE(Log(), QByteArray());

        AppSettings.runOnStartup = 0;
        UpdateRunOnStartup();
        QVERIFY(!QFile::exists(entryPath()));
        UpdateRunOnStartup(); // nothing there: nothing to do
        QVERIFY(!QFile::exists(entryPath()));
        QCOMPARE(Log(), QByteArray());
    }

    void rewrittenOnlyWhenItDiffers()
    {
        AppSettings.runOnStartup = 1;
        UpdateRunOnStartup();
        // A file put in place anew has another inode; the same one was left.
        const auto inode = [this] {
            struct stat s
            {
            };
            return ::stat(QFile::encodeName(entryPath()).constData(), &s) == 0 ? s.st_ino : ino_t(0);
        };
        const ino_t first = inode();
        QVERIFY(first != 0);
        UpdateRunOnStartup();
        QCOMPARE(inode(), first);

        AppSettings.runOnStartup = 3;
        UpdateRunOnStartup();
        QVERIFY(inode() != first);
        QVERIFY(ExecValue(ReadAll(entryPath())).endsWith(" -start -hide"));

        // An entry of an older path is replaced.
        WriteAll(entryPath(), "[Desktop Entry]\nType=Application\nName=Rampkeeper\nExec=\"/old/rampkeeper\" -start\n");
        UpdateRunOnStartup();
        QCOMPARE(ParseExec(ExecValue(ReadAll(entryPath()))).value(0), QCoreApplication::applicationFilePath());
    }

    // clang-format off
    void awkwardPaths_data()
    {
        QTest::addColumn<QString>("folder"); // under the test's folder
        QTest::newRow("blank")         << "a user/Rampkeeper 1.04";
        QTest::newRow("dollar")        << "$HOME";
        QTest::newRow("percent")       << "100%f";
        QTest::newRow("percents")      << "%%u %U";
        QTest::newRow("double quote")  << "\"quoted\"";
        QTest::newRow("single quote")  << "it's";
        QTest::newRow("backquote")     << "`id`";
        QTest::newRow("backslash")     << "back\\slash\\";
        QTest::newRow("all of them")   << "a \"$`\\%'/r k";
        QTest::newRow("non-ASCII")     << "zoë/программы";
    }
    // clang-format on

    // The entry as GLib's desktop-entry loader reads and launches it (gio),
    // and as desktop-file-validate judges it: a real program at the awkward
    // path records the arguments it was started with.
    void awkwardPaths()
    {
        QFETCH(QString, folder);
        const QString path = dir.filePath("programs/" + folder + "/rampkeeper");
        const QString record = dir.filePath("arguments");
        QFile::remove(record);
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        QVERIFY(WriteAll(path, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + record.toUtf8() + "'\n"));
        QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

        const QByteArray entry = AutostartEntry(path, 3);
        QCOMPARE(ParseExec(ExecValue(entry)).mid(ExecValue(entry).startsWith("/usr/bin/env ") ? 1 : 0),
                 QStringList({ path, "-start", "-hide" }));
        const QString entryFile = dir.filePath("entry.desktop");
        QVERIFY(WriteAll(entryFile, entry));
        Validate(entryFile);

        const QString gio = QStandardPaths::findExecutable(QStringLiteral("gio"));
        QVERIFY2(!gio.isEmpty(), "gio is missing (Debian: libglib2.0-bin)");
        QProcess launch;
        launch.setProcessChannelMode(QProcess::ForwardedChannels);
        launch.start(gio, { "launch", entryFile });
        QVERIFY(launch.waitForFinished(10000));
        QCOMPARE(launch.exitCode(), 0);
        QTRY_VERIFY(QFile::exists(record));
        QTRY_COMPARE(QString::fromUtf8(ReadAll(record)), path + "\n-start\n-hide\n");
    }

    void controlCharacterRefused_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("line end") << "/opt/evil\nExec=/bin/sh/rampkeeper";
        QTest::newRow("carriage return") << "/opt/a\rb/rampkeeper";
        QTest::newRow("tab") << "/opt/a\tb/rampkeeper";
        QTest::newRow("empty") << "";
    }

    void controlCharacterRefused()
    {
        QFETCH(QString, path);
        QCOMPARE(AutostartEntry(path, 1), QByteArray());
    }

    // clang-format off
    void unusableProgramPath_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("why");
        QTest::newRow("not UTF-8")   << QByteArray("/home/a/\xe9t\xe9/rampkeeper")
                                     << QByteArray("The program's path is not UTF-8 text, which an autostart entry cannot hold");
        QTest::newRow("empty")       << QByteArray("")
                                     << QByteArray("The program's path is not known");
        QTest::newRow("line end")    << QByteArray("/opt/a\nb/rampkeeper")
                                     << QByteArray("The program's path holds a control character");
    }
    // clang-format on

    // Nothing is written that would start nothing (or something else): the
    // setting goes back to 0, the log says why, and an entry from before goes.
    void unusableProgramPath()
    {
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, why);
        AppSettings.runOnStartup = 1;
        QVERIFY(UpdateRunOnStartup());
        QVERIFY(QFile::exists(entryPath()));

        SetRunOnStartupProgramForTests(path);
        AppSettings.runOnStartup = 3;
        const bool written = UpdateRunOnStartup();
        SetRunOnStartupProgramForTests(std::nullopt);
        QVERIFY(!written);
        QCOMPARE(static_cast<std::uint32_t>(AppSettings.runOnStartup), 0u);
        QVERIFY(!QFile::exists(entryPath()));
        QCOMPARE(WithoutTimestamps(Log(), "[T]"),
                 "[T]" + why
                     + ": no autostart entry written; the program does not start at log-on.\nrunOnStartup = 0\n\n");
    }

    // After a package upgrade the running executable's link reads
    // "/usr/bin/rampkeeper (deleted)": the entry names the path, where the
    // new program is; a file really named so keeps its name.
    void replacedExecutable()
    {
        const QByteArray gone = QFile::encodeName(dir.filePath("old")) + " (deleted)";
        const QByteArray named = QFile::encodeName(dir.filePath("named")) + " (deleted)";
        QVERIFY(WriteAll(QFile::decodeName(named), ""));
        QCOMPARE(ExecutablePathFromLink(gone), QFile::encodeName(dir.filePath("old")));
        QCOMPARE(ExecutablePathFromLink(named), named);
        QCOMPARE(ExecutablePathFromLink("/usr/bin/rampkeeper"), QByteArray("/usr/bin/rampkeeper"));
    }

    void failuresAreLogged()
    {
        // The autostart directory cannot be made: its parent is a file.
        QVERIFY(WriteAll(dir.filePath("config"), "not a directory"));
        AppSettings.runOnStartup = 2;
        UpdateRunOnStartup();
        QVERIFY2(Log().contains("]Failed to create the autostart directory: "
                                + dir.filePath("config/autostart").toUtf8() + "\n\n"),
                 Log().constData());
        QFile::remove(dir.filePath("config"));

        // The entry's name is taken by a directory (fails for root too).
        QVERIFY(QDir().mkpath(entryPath()));
        UpdateRunOnStartup();
        QVERIFY(Log().contains("]Failed to write the autostart entry: " + entryPath().toUtf8() + "\n\n"));
        QVERIFY(QFileInfo(entryPath()).isDir());
        AppSettings.runOnStartup = 0;
    }
};

QTEST_GUILESS_MAIN(TestRunOnStartup)
#include "test_runonstartup.moc"
