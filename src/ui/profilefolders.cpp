#include "profilefolders.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

QString UserIccFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/icc");
}

namespace {

// Every ICC folder a profile may be in, the user's first; missing ones too.
QStringList IccFolderCandidates()
{
    QStringList folders { UserIccFolder() };
    // $XDG_DATA_HOME first, then $XDG_DATA_DIRS (/usr/local/share, /usr/share).
    for (const QString& data : QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation))
        folders << data + QStringLiteral("/color/icc");
    folders << QDir::homePath() + QStringLiteral("/.color/icc") << QStringLiteral("/usr/share/color/icc")
            << QStringLiteral("/var/lib/colord/icc");
    return folders;
}

} // namespace

ProfileFolders ProfileFoldersFor(const QString& boxText)
{
    ProfileFolders folders;
    const QString userFolder = UserIccFolder();
    const bool userFolderThere = QDir().mkpath(userFolder);

    const QFileInfo boxPath(boxText.trimmed());
    if (!boxText.trimmed().isEmpty() && boxPath.isAbsolute()) {
        if (boxPath.isDir()) {
            folders.start = boxPath.absoluteFilePath();
        } else if (boxPath.dir().exists()) {
            folders.start = boxPath.absolutePath();
            if (boxPath.isFile())
                folders.selected = boxPath.absoluteFilePath();
        }
    }
    if (folders.start.isEmpty())
        folders.start = userFolderThere ? userFolder : QDir::homePath();

    QStringList seen;
    for (const QString& folder : IccFolderCandidates()) {
        const QString real = QFileInfo(folder).canonicalFilePath(); // empty when missing
        if (real.isEmpty() || seen.contains(real))
            continue;
        seen << real;
        folders.sidebar << QDir::cleanPath(folder);
    }
    folders.sidebar << QDir::homePath();
    return folders;
}
