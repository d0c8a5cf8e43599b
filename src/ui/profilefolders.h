#pragma once

#include <QString>
#include <QStringList>

class QFileDialog;

// Where the Browse dialog for a colour profile opens, and the ICC folders it
// offers one click away. Linux keeps profiles in the XDG ICC folders: the
// user's $XDG_DATA_HOME/icc (where colour managers import them) and the
// system's, under $XDG_DATA_DIRS/color/icc and /var/lib/colord/icc.
struct ProfileFolders
{
    QString start; // the folder the dialog opens in
    QString selected; // the file to preselect there, or empty
    QStringList sidebar; // the user's ICC folder, the other ICC folders that exist, then home
};

// The folders for a box holding boxText: the folder of an absolute path
// whose folder exists, otherwise the user's ICC folder (created if missing;
// home when it cannot be).
ProfileFolders ProfileFoldersFor(const QString& boxText);

// $XDG_DATA_HOME/icc, ~/.local/share/icc by default.
QString UserIccFolder();

// Qt's dialog names sidebar folders by their last part, so every ICC folder
// would read "icc": this names them by their paths instead ("~" for home),
// and keeps those names when the dialog's file model refreshes an entry.
void NameSidebarByPath(QFileDialog& dialog);
