/*
 * Each button hides the dialog first and then acts. Yes emits PutAwayRequested, hides the
 * registered side windows and opens the download page. Yes and Remind Me Later both call
 * remindLater on updateCheck when it exists. Never switches the setting off, stops the check's
 * timer, logs the choice and saves the settings.
 */
#include "updatedialog.h"

#include "ui_updatedialog.h"

#include "core/activitylog.h"
#include "screenfit.h"
#include "settings/appsettings.h"
#include "update/updatecheck.h"
#include "update/urls.h"

#include <QDesktopServices>
#include <QShortcut>

UpdateDialog* updateDialog = nullptr;

UpdateDialog::UpdateDialog(QWidget* parent)
    : QWidget(parent)
    , ui(new Ui::UpdateDialog)
{
    ui->setupUi(this);
    ScreenFit::ForChildren(this);
    // Escape closes it, as the title bar's button does.
    connect(new QShortcut(QKeySequence::Cancel, this), &QShortcut::activated, this, &QWidget::close);
}

UpdateDialog::~UpdateDialog()
{
    delete ui;
}

void UpdateDialog::AddSideWindow(QWidget* window, std::function<bool()> keepShown)
{
    sideWindows_.append({ window, std::move(keepShown) });
}

void UpdateDialog::on_btnYes_pressed()
{
    hide();
    // The program goes to the tray while the user downloads, but only where
    // the tray icon can bring it back.
    emit PutAwayRequested();
    // A QPointer turns null once its window is deleted, and an empty keepShown counts as false, so
    // both are checked before use.
    for (const SideWindow& side : std::as_const(sideWindows_)) {
        if (side.window && side.window->isVisible() && !(side.keepShown && side.keepShown()))
            side.window->hide();
    }
    QDesktopServices::openUrl(DownloadPageUrl());
    // updateCheck can be null; the reminder goes only through it.
    if (updateCheck)
        updateCheck->remindLater();
}

void UpdateDialog::on_btnRemindMeLater_pressed()
{
    hide();
    if (updateCheck)
        updateCheck->remindLater();
}

void UpdateDialog::on_btnNeverRemindMeAgain_pressed()
{
    hide();
    AppSettings.checkForUpdates = false;
    if (updateCheck)
        updateCheck->stopTimer();
    {
        LogEvent log;
        log.Timestamp() << "'Never remind me again' selected for updates.\n\n" << Flush;
    }
    SaveSettings();
}
