#include "runonstartup.h"

#include "core/activitylog.h"
#include "settings/appsettings.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringDecoder>

#include <utility>

#ifdef Q_OS_LINUX
#include <climits>
#include <unistd.h>
#endif

#ifdef Q_OS_WIN
#include <QSettings>
#else
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#endif

namespace {

const char valueName[] = "Rampkeeper";

std::optional<QByteArray> programForTests;

#ifndef Q_OS_WIN

// The running executable's path as the system spells it: bytes, which need
// not be text in any encoding. Empty when it cannot be told.
QByteArray ProgramPath()
{
    if (programForTests)
        return *programForTests;
#ifdef Q_OS_LINUX
    // Qt decodes the path as UTF-8 and, for one that is not, gives a name
    // that does not exist, or nothing: ask the kernel for the bytes.
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    if (n > 0 && static_cast<size_t>(n) < sizeof buffer)
        return ExecutablePathFromLink(QByteArray(buffer, n));
#endif
    return QFile::encodeName(QCoreApplication::applicationFilePath());
}

// Why no entry can start the program at path, or nothing.
const char* UnusableProgramPath(const QByteArray& path)
{
    if (path.isEmpty())
        return "The program's path is not known";
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = utf8(path);
    if (utf8.hasError())
        return "The program's path is not UTF-8 text, which an autostart entry cannot hold";
    for (const QChar c : decoded)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return "The program's path holds a control character";
    return nullptr;
}

// A path as one argument of an Exec line: in double quotes, with '"', '`',
// '$' and '\' escaped by a backslash, '%' doubled (field codes start with
// one). False for an empty path or one with a control character, which no
// quoting carries.
bool QuoteExecArgument(const QString& path, QString& quoted)
{
    if (path.isEmpty())
        return false;
    quoted = QStringLiteral("\"");
    for (const QChar c : path) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            quoted += u'\\';
        else if (c == u'%')
            quoted += u'%';
        quoted += c;
    }
    quoted += u'"';
    return true;
}

// A value of the desktop entry file is itself escaped: a backslash is
// written as "\\" (the quoting's backslashes included).
QString EscapeValue(const QString& value)
{
    QString escaped = value;
    escaped.replace(u'\\', QStringLiteral("\\\\"));
    return escaped;
}

void LogFailure(const QString& what)
{
    LogEvent log;
    log.Timestamp() << what << "\n\n" << Flush;
}

// True when the file already holds exactly this content.
bool FileHolds(const QString& path, const QByteArray& content)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && file.size() == content.size() && file.readAll() == content;
}

void WriteAutostartEntry(const QByteArray& content)
{
    const QString path = AutostartEntryPath();
    if (FileHolds(path, content))
        return;
    const QString dir = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(dir)) {
        LogFailure(QStringLiteral("Failed to create the autostart directory: ") + dir);
        return;
    }
    // Replaced as a whole: a session starting meanwhile sees the old entry
    // or the new one, never a part.
    QSaveFile file(path);
    bool written = file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
    // commit() misses a failure of the flush its close() makes.
    written = written && file.flush();
    if (!written)
        file.cancelWriting();
    if (!file.commit())
        LogFailure(QStringLiteral("Failed to write the autostart entry: ") + path);
}

void RemoveAutostartEntry()
{
    const QString path = AutostartEntryPath();
    if (QFile::exists(path) && !QFile::remove(path))
        LogFailure(QStringLiteral("Failed to remove the autostart entry: ") + path);
}

#endif

} // namespace

QByteArray ExecutablePathFromLink(const QByteArray& link)
{
    // The kernel marks an executable replaced since it started (a package
    // upgrade renames the new one over it) with " (deleted)"; the entry
    // names the path, where the new one now is.
    static const QByteArray replaced = " (deleted)";
    if (link.endsWith(replaced) && !QFile::exists(QFile::decodeName(link)))
        return link.chopped(replaced.size());
    return link;
}

void SetRunOnStartupProgramForTests(std::optional<QByteArray> nativePath)
{
    programForTests = std::move(nativePath);
}

QString RunOnStartupArguments(std::uint32_t runOnStartup)
{
    switch (runOnStartup) {
    case 1:
        return QStringLiteral("-start");
    case 2:
        return QStringLiteral("-hide");
    case 3:
        return QStringLiteral("-start -hide");
    default:
        return {};
    }
}

#ifndef Q_OS_WIN

QByteArray AutostartEntry(const QString& executable, std::uint32_t runOnStartup)
{
    QString quoted;
    if (!QuoteExecArgument(executable, quoted))
        return {};
    // GLib checks that the first word names a program before it turns "%%"
    // into "%", and refuses the whole entry when it does not (GLib 2.74,
    // g_desktop_app_info_load_from_keyfile).
    if (executable.contains(u'%'))
        quoted.prepend(QStringLiteral("/usr/bin/env "));
    const QString exec = EscapeValue(quoted) + u' ' + RunOnStartupArguments(runOnStartup);
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name="
        + QByteArray(valueName)
        + "\n"
          "Comment=Keeps the video card's gamma ramps loaded\n"
          "Exec="
        + exec.toUtf8()
        + "\n"
          "Terminal=false\n"
          "X-GNOME-Autostart-enabled=true\n";
}

QString AutostartEntryPath()
{
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    // XDG base directories: a relative path is to be ignored.
    if (config.isEmpty() || QDir::isRelativePath(config))
        config = QDir::homePath() + QStringLiteral("/.config");
    return config + QStringLiteral("/autostart/") + QLatin1String(valueName) + QStringLiteral(".desktop");
}

bool UpdateRunOnStartup()
{
    const std::uint32_t value = AppSettings.runOnStartup;
    if (value == 0) {
        RemoveAutostartEntry();
        return true;
    }
    const QByteArray executable = ProgramPath();
    const char* problem = UnusableProgramPath(executable);
    const QByteArray entry = problem ? QByteArray() : AutostartEntry(QString::fromUtf8(executable), value);
    if (entry.isEmpty()) {
        // The path itself is left out: it is no text the log could show, or
        // its line end would break the log. An entry that stays from an
        // earlier path would start that program, so it goes too.
        AppSettings.runOnStartup = 0;
        LogFailure(QString::fromLatin1(problem ? problem : "The program's path cannot be written into an entry")
                   + QStringLiteral(": no autostart entry written; the program does not start at log-on.\n")
                   + QString::fromLatin1(SettingEntry(SettingKey::runOnStartup)));
        RemoveAutostartEntry();
        return false;
    }
    WriteAutostartEntry(entry);
    return true;
}

#else

bool UpdateRunOnStartup()
{
    QSettings run(QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"),
                  QSettings::NativeFormat);
    const std::uint32_t value = AppSettings.runOnStartup;
    if (value == 0) {
        if (run.contains(QLatin1String(valueName)))
            run.remove(QLatin1String(valueName));
        return true;
    }
    QString path = QCoreApplication::applicationFilePath();
    path.replace(u'/', u'\\');
    const QString data = u'"' + path + QStringLiteral("\" ") + RunOnStartupArguments(value);
    if (run.value(QLatin1String(valueName)).toString() != data)
        run.setValue(QLatin1String(valueName), data);
    return true;
}

#endif
