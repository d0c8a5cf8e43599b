#include "mainwindow.h"

#include "ui_mainwindow.h"

#include "core/activitylog.h"
#include "core/textio.h"
#include "display/display.h"
#include "eventtap.h"
#include "live/livedisplays.h"
#include "loop/loopcontrol.h"
#include "night/nightlight.h"
#include "nightlightmenu.h"
#include "panelcolours.h"
#include "placelog.h"
#include "profile/profile.h"
#include "profilefolders.h"
#include "ramps/gammaramp.h"
#include "settings/appsettings.h"
#include "tree/loadprofile.h"
#include "tree/tree.h"
#include "tree/treefile.h"

#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QStyle>
#include <QUrl>

#include <utility>

// The association editor: the panel's controls, Browse, and the store command
// (Associate Profile).

namespace {

const char* const predefinedNames[] = { "LINEAR", "NULL", "RED", "GREEN", "BLUE", "YELLOW", "CYAN", "MAGENTA" };

// A tip's paragraph that holds text as it is (a description may look like
// markup) on one line: Qt wraps a rich-text tip into a narrow column, and a
// path at every slash.
QString OneLineTip(const QString& text)
{
    return QStringLiteral("<p style=\"white-space:nowrap\">%1</p>").arg(text.toHtmlEscaped());
}

void ShowUnlessRefreshing(QWidget* button, bool refreshing)
{
    if (!refreshing)
        button->show();
}

} // namespace

void MainWindow::FillPredefinedChoices()
{
    panelRefreshing = true;
    for (const char* name : predefinedNames)
        ui->cmbPredefined->addItem(QLatin1String(name));
    panelRefreshing = false;
    // The profile's description is shown with its path, and only then.
    ui->lblProfileDescription->setVisible(false);
    ui->txtColorProfile->installEventFilter(new EventTap(ui->lblProfileDescription, [this](QEvent* event) {
        if (event->type() == QEvent::ShowToParent || event->type() == QEvent::HideToParent)
            ui->lblProfileDescription->setVisible(ui->txtColorProfile->isVisibleTo(this));
    }));
}

void MainWindow::on_chkAssociate_toggled(bool checked)
{
    ui->btnAssociateProfile->setStyleSheet(black);
    if (checked) {
        ui->radColorProfile->show();
        ui->radPredefined->show();
        if (ui->radColorProfile->isChecked()) {
            ui->txtColorProfile->show();
            ui->btnColorProfileBrowse->show();
        } else if (ui->radPredefined->isChecked()) {
            ui->cmbPredefined->show();
        }
    } else {
        ui->radColorProfile->hide();
        ui->radPredefined->hide();
        ui->txtColorProfile->hide();
        ui->btnColorProfileBrowse->hide();
        ui->cmbPredefined->hide();
    }
    ShowUnlessRefreshing(ui->btnAssociateProfile, panelRefreshing);
    if (checked && !panelRefreshing)
        BringPanelIntoView();
}

void MainWindow::BringPanelIntoView()
{
    // The form scrolls where the screen is small (scale 2): what the tick
    // showed must not stay out of sight until focus reaches it.
    auto* scroll = qobject_cast<QScrollArea*>(centralWidget());
    if (!scroll)
        return;
    QRect shown;
    for (QWidget* control :
         { static_cast<QWidget*>(ui->chkAssociate), static_cast<QWidget*>(ui->radColorProfile),
           static_cast<QWidget*>(ui->radPredefined), static_cast<QWidget*>(ui->txtColorProfile),
           static_cast<QWidget*>(ui->cmbPredefined), static_cast<QWidget*>(ui->btnColorProfileBrowse),
           static_cast<QWidget*>(ui->btnAssociateProfile) }) {
        if (control->isVisibleTo(scroll->widget()))
            shown |= control->geometry();
    }
    if (shown.isEmpty())
        return;
    const int margin = 10;
    scroll->ensureVisible(shown.center().x(), shown.center().y(), shown.width() / 2 + margin,
                          shown.height() / 2 + margin);
}

void MainWindow::on_radColorProfile_toggled(bool checked)
{
    ui->btnAssociateProfile->setStyleSheet(black);
    if (checked) {
        ui->radPredefined->setChecked(false);
        ui->txtColorProfile->show();
        ui->btnColorProfileBrowse->show();
        ShowUnlessRefreshing(ui->btnAssociateProfile, panelRefreshing);
        if (!panelRefreshing)
            BringPanelIntoView();
    } else if (ui->radPredefined->isChecked()) {
        ui->txtColorProfile->hide();
        ui->btnColorProfileBrowse->hide();
        ShowUnlessRefreshing(ui->btnAssociateProfile, panelRefreshing);
    } else if (!panelRefreshing) {
        ui->radColorProfile->setChecked(true); // one source stays chosen
    }
}

void MainWindow::on_radPredefined_toggled(bool checked)
{
    ui->btnAssociateProfile->setStyleSheet(black);
    if (checked) {
        ui->radColorProfile->setChecked(false);
        ui->cmbPredefined->show();
        ShowUnlessRefreshing(ui->btnAssociateProfile, panelRefreshing);
        if (!panelRefreshing)
            BringPanelIntoView();
    } else if (ui->radColorProfile->isChecked()) {
        ui->cmbPredefined->hide();
        ShowUnlessRefreshing(ui->btnAssociateProfile, panelRefreshing);
    } else if (!panelRefreshing) {
        ui->radPredefined->setChecked(true);
    }
}

void MainWindow::on_txtColorProfile_textChanged(const QString&)
{
    ui->btnAssociateProfile->setStyleSheet(black);
    ui->txtColorProfile->setStyleSheet(black);
    ShowPathRefused(QString());
    MarkUnreadProfile(nullptr);
    ShowProfileName();
    ShowUnlessRefreshing(ui->btnAssociateProfile, panelRefreshing);
}

// Which profile the path names, for a user who cannot tell from a file name:
// its own description beside the box, cut to fit (whole in its tip). A path
// that names no profile Little CMS reads (a calibration file, a missing one)
// has none. The box's tip holds the whole path.
void MainWindow::ShowProfileName()
{
    const QString path = ui->txtColorProfile->text();
    const QString description = path.isEmpty() ? QString() : ReadProfileDescription(path);
    QLabel* label = ui->lblProfileDescription;
    label->setText(label->fontMetrics().elidedText(description, Qt::ElideRight, label->width()));
    label->setToolTip(description.isEmpty() ? QString() : OneLineTip(description));
    label->setAccessibleDescription(description);
    ShowPathTip();
}

// The box's tip: the whole path, then why its calibration was not read when
// the box is marked. As rich text, so that the note wraps instead of running
// off the screen.
void MainWindow::ShowPathTip()
{
    QLineEdit* box = ui->txtColorProfile;
    QString tip;
    if (!box->text().isEmpty())
        tip = OneLineTip(box->text());
    if (!box->accessibleDescription().isEmpty())
        tip += QStringLiteral("<p>%1</p>").arg(box->accessibleDescription().toHtmlEscaped());
    box->setToolTip(tip);
}

// A path set by the program shows its end, where the file's name is: the box
// is narrower than most paths.
void MainWindow::SetProfilePath(const QString& path)
{
    ui->txtColorProfile->setText(path);
    ui->txtColorProfile->end(false);
}

// A path whose calibration was not read gets a warning mark at the end of
// the box that says why, for the eye (the red text alone says little) and for
// screen readers. An edit of the path takes it away.
void MainWindow::MarkUnreadProfile(const Mode* mode)
{
    QLineEdit* box = ui->txtColorProfile;
    if (!mode || mode->hasFileRamp || !IsProfileFileName(mode->profileName)) {
        if (unreadProfileMark_)
            unreadProfileMark_->setVisible(false);
        box->setAccessibleDescription(QString());
        ShowPathTip();
        return;
    }
    if (!unreadProfileMark_) {
        unreadProfileMark_
            = box->addAction(style()->standardIcon(QStyle::SP_MessageBoxWarning), QLineEdit::TrailingPosition);
        unreadProfileMark_->setObjectName(QStringLiteral("actUnreadProfile"));
    }
    QString text;
    if (!PathExists(mode->profileName)) {
        text = AppSettings.loadLinearCurveByDefault
            ? QStringLiteral("This profile file is missing. The association keeps its path; until the file is "
                             "back, the monitor gets the linear curve.")
            : QStringLiteral("This profile file is missing. The association keeps its path; until the file is "
                             "back, the monitor is left as it is.");
    } else {
        text = QStringLiteral("The calibration of this profile file was not read (the file was missing, could not "
                              "be read, or is not a display's profile; the log says which). It is read again when "
                              "the displays next change, at the next start, or when the association is stored "
                              "again.");
    }
    // As rich text, so that the tip wraps instead of running off the screen.
    unreadProfileMark_->setToolTip(QStringLiteral("<p>%1</p>").arg(text.toHtmlEscaped()));
    unreadProfileMark_->setVisible(true);
    box->setAccessibleDescription(text);
    ShowPathTip();
}

void MainWindow::on_cmbPredefined_currentIndexChanged(int)
{
    ui->btnAssociateProfile->setStyleSheet(black);
    ShowUnlessRefreshing(ui->btnAssociateProfile, panelRefreshing);
}

void MainWindow::on_btnColorProfileBrowse_clicked()
{
    const ProfileFolders folders = ProfileFoldersFor(ui->txtColorProfile->text());
    // CGATS calibration files (ArgyllCMS's .cal) load as well as profiles.
    QFileDialog dialog(this, QStringLiteral("Choose Color Profile"), folders.start,
                       QStringLiteral("Color Profiles (*.icc *.icm);;Calibration Files (*.cal)"));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    // Qt's own dialog: the desktops' native ones ignore the sidebar, and
    // the ICC folders are to be one click away everywhere.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    QList<QUrl> sidebar;
    for (const QString& folder : folders.sidebar)
        sidebar << QUrl::fromLocalFile(folder);
    dialog.setSidebarUrls(sidebar);
    NameSidebarByPath(dialog);
    dialog.resize(dialog.sizeHint().expandedTo(QSize(760, 440)));
    if (!folders.selected.isEmpty())
        dialog.selectFile(folders.selected);
    // A cancelled dialog keeps what the box held (perhaps a typed path).
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    SetProfilePath(QDir::toNativeSeparators(dialog.selectedFiles().constFirst()));
}

// The store command's source: the path, the built-in name, or "" for no
// association. False when Associate is ticked but no source or no built-in
// name is chosen.
bool MainWindow::ChooseSource(QString& source)
{
    source.clear();
    if (!ui->chkAssociate->isChecked())
        return true;
    if (ui->radColorProfile->isChecked()) {
        source = ui->txtColorProfile->text();
        return true;
    }
    if (ui->radPredefined->isChecked()) {
        // Blank after "Change to Global" until a name is chosen; storing
        // it would clear the association under the guise of a choice.
        source = ui->cmbPredefined->currentText();
        return !source.isEmpty();
    }
    return false;
}

// A profile path Tree.txt cannot hold (its names are quoted, one per line,
// of bounded length) or an empty one is refused like a file that failed to
// load; the reason shows under the store button.
bool MainWindow::RefuseUnstorablePath(const QString& path)
{
    const QString problem = TreeNameProblem(path);
    if (!path.isEmpty() && problem.isEmpty())
        return false;
    if (!problem.isEmpty()) {
        LogEvent log;
        log.Timestamp() << "Cannot associate color profile: " << path << "\n" << problem << "\n\n" << Flush;
        ShowPathRefused(QStringLiteral("Not stored: this path cannot be kept in Tree.txt. ") + problem);
    }
    ui->txtColorProfile->setStyleSheet(red);
    ui->btnAssociateProfile->setStyleSheet(red);
    return true;
}

// Empty why hides the line.
void MainWindow::ShowPathRefused(const QString& why)
{
    if (why.isEmpty()) {
        if (pathRefused_)
            pathRefused_->hide();
        return;
    }
    if (!pathRefused_) {
        pathRefused_ = new QLabel(ui->centralWidget);
        pathRefused_->setObjectName(QStringLiteral("lblPathRefused"));
        const QRect below = ui->btnAssociateProfile->geometry();
        pathRefused_->setGeometry(below.left(), below.bottom() + 8, below.width(), 120);
        pathRefused_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        pathRefused_->setWordWrap(true);
        pathRefused_->setTextFormat(Qt::PlainText);
        pathRefused_->setTextInteractionFlags(Qt::TextSelectableByMouse);
        pathRefused_->setStyleSheet(red);
    }
    pathRefused_->setText(why);
    pathRefused_->show();
}

void MainWindow::LogAssociationPlace(LogEvent& log, bool global)
{
    log << (global ? " at " : " at:\n\n");
    LogPlace(log, global ? 1 : 3);
    log << "\n" << Flush;
}

// When the edited association is the one in force on an attached monitor,
// its liveDisplays entry takes the new name and ramp, and a running loop's
// display gets it at once. The ramp is copied even while the loop is
// stopped: the next start sees no display change and holds what the entry
// has, so a stale ramp there would be enforced under the new name.
void MainWindow::UpdateEntryForStore(LoopEdit& edit, bool global)
{
    LiveDisplayEntry* entry = FindEntry(liveDisplays, associationTree.CurrentDisplayDevice());
    if (!entry || !(global || SameMode(entry->displayMode, associationTree.CurrentDisplayMode())))
        return;
    const Mode* mode = associationTree.currentMode();
    SetEntryProfile(*entry, mode->profileName);
    if (IsProfileFileName(entry->profileName)) {
        SetEntryRamp(*entry, mode->ramp);
        const int depth = AppSettings.LUTBitDepth;
        if (depth != 0)
            ClampToBitDepth(depth, mode->ramp, entry->ramp);
    }
    if (mode->profileName != QLatin1String("NULL"))
        edit.SwitchNow(entry);
}

void MainWindow::on_btnAssociateProfile_pressed()
{
    PositionCursor(1);
    Monitor* monitor = associationTree.currentMonitor();
    if (monitor == associationTree.head())
        return; // nothing selected (the panel is hidden then)
    const bool global = monitor->isGlobal;
    if (global) {
        associationTree.cursor.currentMode = monitor->globalMode.get();
    } else {
        PositionCursor(3);
        if (associationTree.currentMode() == associationTree.currentResolution()->modesHead.get())
            return;
    }

    ShowPathRefused(QString());
    QString source;
    if (!ChooseSource(source)) {
        ui->btnAssociateProfile->setStyleSheet(red);
        return;
    }
    const bool associate = ui->chkAssociate->isChecked();
    const bool profileFile = associate && ui->radColorProfile->isChecked();
    if (profileFile && RefuseUnstorablePath(source))
        return;

    {
        LogEvent log;
        log.Timestamp() << "Associating profile: ";
        if (associate)
            log << "\"" << source << "\"";
        else
            log << "(NOTHING)";
        LogAssociationPlace(log, global);
    }

    LoopEdit edit("Stopping loop...\n", LoopEdit::Timestamped);
    ui->btnAssociateProfile->setStyleSheet(green);
    if (associate) {
        if (!LoadProfile(associationTree, source)) {
            // LoadProfile said why; the Mode keeps its association.
            ui->txtColorProfile->setStyleSheet(red);
            ui->btnAssociateProfile->setStyleSheet(red);
            return;
        }
        MarkUnreadProfile(nullptr); // read now
        LogEvent log;
        log << "\n" << Flush;
    } else {
        LoadProfile(associationTree, QString());
    }
    UpdateEntryForStore(edit, global);
    if (!SaveTreeFile())
        ui->btnAssociateProfile->setStyleSheet(red); // in force now, gone at the next start
}

// --- Night light --------------------------------------------------------------

void MainWindow::CreateNightLightBox()
{
    chkKeepOutOfNightLight = new QCheckBox(QStringLiteral("Keep out of the night light"), ui->centralWidget);
    chkKeepOutOfNightLight->setObjectName(QStringLiteral("chkKeepOutOfNightLight"));
    chkKeepOutOfNightLight->setGeometry(900, 418, 240, 22);
    chkKeepOutOfNightLight->setToolTip(
        QStringLiteral("The selected monitor keeps its calibration alone, without the night light's warmth "
                       "(for colour-critical work)."));
    if (ActiveDisplay().LoadsProfilesItself()) {
        chkKeepOutOfNightLight->setEnabled(false);
        chkKeepOutOfNightLight->setToolTip(NightLightMenu::DesktopOwnsText());
    }
    chkKeepOutOfNightLight->hide();
    // Last of the editor's controls, where it sits.
    setTabOrder(ui->btnAssociateProfile, chkKeepOutOfNightLight);
    connect(chkKeepOutOfNightLight, &QCheckBox::toggled, this, [this](bool checked) {
        if (!panelRefreshing)
            KeepOutOfNightLight(checked);
    });
}

void MainWindow::ShowNightLightBox(const Monitor* monitor)
{
    if (!monitor || monitor == associationTree.head()) {
        chkKeepOutOfNightLight->hide();
        return;
    }
    const bool refreshing = std::exchange(panelRefreshing, true);
    chkKeepOutOfNightLight->setChecked(NightLight::Instance().KeptOut(monitor->displayDevice));
    panelRefreshing = refreshing;
    chkKeepOutOfNightLight->show();
}

// Stored by the monitor's identity in a file of its own: Tree.txt keeps
// its meaning for every copy that reads it.
void MainWindow::KeepOutOfNightLight(bool keptOut)
{
    PositionCursor(1);
    const Monitor* monitor = associationTree.currentMonitor();
    if (!monitor || monitor == associationTree.head())
        return;
    const DisplayDeviceA device = monitor->displayDevice;
    {
        LogEvent log;
        log.Timestamp() << (keptOut ? "Keeping monitor out of the night light:" : "Night light again for monitor:")
                        << Eol << MonitorLogName(device) << Eol << Flush;
    }
    LoopEdit edit("Stopping loop...\n", LoopEdit::Timestamped);
    NightLight::Instance().SetKeptOut(device, keptOut);
    NightLight::Instance().SaveKeptOut();
    edit.SwitchNow(FindEntry(liveDisplays, device));
}
