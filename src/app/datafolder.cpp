#include "datafolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>
#include <QTemporaryFile>

#include <algorithm>
#include <cstdio>

namespace {

// Creating a file is the only test that holds in every case: permission bits,
// ACLs, a read-only mount, and root (who writes into a folder whose bits say
// read-only, so such a folder is rightly kept).
bool FolderWritable(const QString& folder)
{
    QTemporaryFile probe(folder + QStringLiteral("/.rampkeeper-write-test-XXXXXX"));
    return probe.open(); // removed again when probe goes
}

// The folder an installed copy runs from (/usr/bin): never a place for data,
// even for root, who could write there.
bool InstalledFolder(const QString& folder)
{
#ifdef RK_INSTALL_BINDIRS
    const QString here = QDir(folder).canonicalPath();
    const QStringList installed = QStringLiteral(RK_INSTALL_BINDIRS).split(QLatin1Char(':'));
    return std::any_of(installed.begin(), installed.end(),
                       [&](const QString& bin) { return QDir(bin).canonicalPath() == here; });
#else
    Q_UNUSED(folder);
    return false;
#endif
}

} // namespace

DataFiles ChooseDataFiles()
{
    DataFiles files;
    files.folder = QCoreApplication::applicationDirPath();
    const bool installed = InstalledFolder(files.folder);
    if (installed || !FolderWritable(files.folder)) {
        files.why = installed ? "is where the program is installed" : "cannot be written";
        const QString perUser = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        // Without a home folder there is nothing better than the program's.
        if (!perUser.isEmpty()) {
            files.folder = perUser;
            files.perUser = true;
            if (!QDir().mkpath(perUser))
                std::fprintf(stderr, "Rampkeeper: cannot create the data folder \"%s\".\n", qPrintable(perUser));
        }
    }
    files.log = files.folder + QStringLiteral("/Log.txt");
    files.tree = files.folder + QStringLiteral("/Tree.txt");
    files.settings = files.folder + QStringLiteral("/Settings.txt");
    return files;
}
