/*
 * Builds and shows the About box. ReadmeLocation looks for the README in three places, in order:
 * the installed share/doc folder beside the program's bin folder, then the XDG data folders, then
 * a source tree above the program. AboutText puts the path it found, or a note that there is none,
 * into the rich text under the version. ShowAboutBox ties the two together, starting from the
 * folder the running program sits in.
 */
#include "aboutbox.h"

#include "core/version.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QMessageBox>
#include <QStandardPaths>

namespace {

constexpr const char readmeName[] = "README.md";

// False for a folder as well as for a missing path, so a folder named README.md is never offered.
bool IsFile(const QString& path)
{
    return QFileInfo(path).isFile();
}

} // namespace

QString ReadmeLocation(const QString& programFolder)
{
    const QDir bin(programFolder);
    // For a program in /usr/bin this is /usr/bin/../share/doc/rampkeeper/README.md; cleanPath
    // below turns it into /usr/share/doc/rampkeeper/README.md.
    const QString installed = bin.absoluteFilePath(QStringLiteral("../share/doc/rampkeeper/") + readmeName);
    if (IsFile(installed))
        return QDir::cleanPath(installed);
    const QString listed
        = QStandardPaths::locate(QStandardPaths::GenericDataLocation, QStringLiteral("doc/rampkeeper/") + readmeName);
    if (!listed.isEmpty())
        return QDir::cleanPath(listed);
    // A build tree inside the source tree (build/src/app, build/run): the
    // nearest folder above that holds the README beside the sources.
    QDir up(programFolder);
    // At most six levels up; cdUp fails at the root and ends the loop early. Requiring src/app
    // beside the README tells the source root apart from any other folder that happens to hold a
    // README.md.
    for (int i = 0; i < 6 && up.cdUp(); ++i) {
        if (IsFile(up.filePath(readmeName)) && QFileInfo(up.filePath(QStringLiteral("src/app"))).isDir())
            return QDir::cleanPath(up.filePath(readmeName));
    }
    return QString();
}

QString AboutText(const QString& readme)
{
    // The path is escaped because the box shows rich text, and a path may hold characters such as
    // & or <.
    const QString where = readme.isEmpty()
        ? QStringLiteral("The README (README.md) comes with Rampkeeper's source.")
        : QStringLiteral("How to use it: %1").arg(QDir::toNativeSeparators(readme).toHtmlEscaped());
    return QStringLiteral("<h3>Rampkeeper %1</h3>"
                          "<p>Keeps each monitor's calibration loaded in the video card's gamma ramps.</p>"
                          "<p>Copyright 2026 The Rampkeeper developers.<br>"
                          "Free software under the MIT licence: use, copy, change and share it; "
                          "it comes with no warranty.</p>"
                          "<p>%2</p>")
        .arg(QLatin1String(programVersionText), where);
}

void ShowAboutBox(QWidget* parent)
{
    QMessageBox box(parent);
    box.setObjectName(QStringLiteral("aboutBox"));
    box.setWindowTitle(QStringLiteral("About Rampkeeper"));
    box.setTextFormat(Qt::RichText);
    box.setText(AboutText(ReadmeLocation(QCoreApplication::applicationDirPath())));
    box.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    box.setIconPixmap(QIcon(QStringLiteral(":/icon_on.png")).pixmap(64, 64));
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
}
