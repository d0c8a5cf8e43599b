/*
 * Picks where the profile Browse dialog opens and which ICC folders its sidebar lists, then
 * relabels those sidebar entries by path. ProfileFoldersFor reads the box's text, creates the
 * user's ICC folder so it can start there, and gathers each existing candidate once;
 * NameSidebarByPath renames the dialog's sidebar model.
 */
#include "profilefolders.h"

#include <QAbstractItemView>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QSplitter>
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
    // mkpath is also true when the folder already exists, so false means it could not be made and
    // home is used instead.
    const bool userFolderThere = QDir().mkpath(userFolder);

    const QFileInfo boxPath(boxText.trimmed());
    // Empty or relative text is ignored; an absolute path to a missing file in an existing folder
    // still opens that folder, without a preselection.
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
        // Missing candidates, and ones resolving to a folder already listed (a symlink, the user
        // folder repeated), are skipped; the cleaned path is listed, not the resolved one.
        if (real.isEmpty() || seen.contains(real))
            continue;
        seen << real;
        folders.sidebar << QDir::cleanPath(folder);
    }
    folders.sidebar << QDir::homePath();
    return folders;
}

namespace {

QString PathName(const QString& path)
{
    const QString home = QDir::homePath();
    if (path == home)
        return QStringLiteral("~");
    // The slash check keeps a sibling apart: with home /home/u, /home/u/icc reads ~/icc but
    // /home/u2 stays as it is.
    if (path.startsWith(home + QLatin1Char('/')))
        return QStringLiteral("~") + path.mid(home.size());
    return path;
}

} // namespace

void NameSidebarByPath(QFileDialog& dialog)
{
    // The widget dialog's sidebar is a list view named "sidebar" whose items
    // carry their folder's full path as tooltip (Qt's QUrlModel); without
    // them the names stay Qt's.
    auto* sidebar = dialog.findChild<QAbstractItemView*>(QStringLiteral("sidebar"));
    QAbstractItemModel* model = sidebar ? sidebar->model() : nullptr;
    if (!model)
        return;
    const auto name = [model](int first, int last) {
        for (int row = first; row <= last; ++row) {
            const QModelIndex index = model->index(row, 0);
            const QString path = QDir::fromNativeSeparators(index.data(Qt::ToolTipRole).toString());
            // Entries without a tooltip path stay; setting only names that differ stops setData's
            // own dataChanged from looping back here.
            if (!path.isEmpty() && index.data().toString() != PathName(path))
                model->setData(index, PathName(path));
        }
    };
    name(0, model->rowCount() - 1);
    QObject::connect(model, &QAbstractItemModel::dataChanged, sidebar,
                     [name](const QModelIndex& from, const QModelIndex& to) { name(from.row(), to.row()); });
    // Room for the paths.
    if (auto* splitter = dialog.findChild<QSplitter*>(QStringLiteral("splitter")))
        splitter->setSizes({ 210, 500 });
}
