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
        QTest::addColumn<QString>("path");
        QTest::newRow("blank")         << "/home/a user/Rampkeeper 1.04/rampkeeper";
        QTest::newRow("dollar")        << "/opt/$HOME/rampkeeper";
        QTest::newRow("percent")       << "/opt/100%f/rampkeeper";
        QTest::newRow("double quote")  << "/opt/\"quoted\"/rampkeeper";
        QTest::newRow("backquote")     << "/opt/`id`/rampkeeper";
        QTest::newRow("backslash")     << "/opt/back\\slash/rampkeeper";
        QTest::newRow("all of them")   << "/opt/a \"$`\\%/r k";
        QTest::newRow("non-ASCII")     << "/home/zoë/программы/rampkeeper";
    }
    // clang-format on

    void awkwardPaths()
    {
        QFETCH(QString, path);
        const QByteArray entry = AutostartEntry(path, 3);
        QCOMPARE(ParseExec(ExecValue(entry)), QStringList({ path, "-start", "-hide" }));
        QVERIFY(WriteAll(dir.filePath("entry.desktop"), entry));
        Validate(dir.filePath("entry.desktop"));
    }

    void controlCharacterRefused_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("line end") << "/opt/evil\nExec=/bin/sh/rampkeeper";
        QTest::newRow("carriage return") << "/opt/a\rb/rampkeeper";
        QTest::newRow("tab") << "/opt/a\tb/rampkeeper";
    }

    void controlCharacterRefused()
    {
        QFETCH(QString, path);
        QCOMPARE(AutostartEntry(path, 1), QByteArray());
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
