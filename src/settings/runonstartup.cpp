#include "runonstartup.h"

#include "core/activitylog.h"
#include "settings/appsettings.h"

#include <QCoreApplication>

#ifdef Q_OS_WIN
#include <QSettings>
#else
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#endif

namespace {

const char valueName[] = "Rampkeeper";

#ifndef Q_OS_WIN

// A path as one argument of an Exec line: in double quotes, with '"', '`',
// '$' and '\' escaped by a backslash, '%' doubled (field codes start with
// one). False for a path with a control character, which no quoting carries.
bool QuoteExecArgument(const QString& path, QString& quoted)
{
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

void UpdateRunOnStartup()
{
    const std::uint32_t value = AppSettings.runOnStartup;
    if (value == 0) {
        RemoveAutostartEntry();
        return;
    }
    const QString executable = QCoreApplication::applicationFilePath();
    const QByteArray entry = AutostartEntry(executable, value);
    if (entry.isEmpty()) {
        // The path itself is left out: its line end would break the log.
        LogFailure(QStringLiteral("The program's path holds a control character: no autostart entry written."));
        return;
    }
    WriteAutostartEntry(entry);
}

#else

void UpdateRunOnStartup()
{
    QSettings run(QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"),
                  QSettings::NativeFormat);
    const std::uint32_t value = AppSettings.runOnStartup;
    if (value == 0) {
        if (run.contains(QLatin1String(valueName)))
            run.remove(QLatin1String(valueName));
        return;
    }
    QString path = QCoreApplication::applicationFilePath();
    path.replace(u'/', u'\\');
    const QString data = u'"' + path + QStringLiteral("\" ") + RunOnStartupArguments(value);
    if (run.value(QLatin1String(valueName)).toString() != data)
        run.setValue(QLatin1String(valueName), data);
}

#endif
