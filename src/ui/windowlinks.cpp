/*
 * Each function only connects signals. Each connection has a receiver or context object, and Qt
 * drops it when that object is destroyed.
 */
#include "windowlinks.h"

#include "donate.h"
#include "mainwindow.h"
#include "settings/appsettings.h"
#include "settingswindow.h"
#include "update/updatecheck.h"
#include "updatedialog.h"

#include <QTimer>

void LinkSettingsWindow(MainWindow* main, settings* window)
{
    QObject::connect(main, &MainWindow::SettingsRequested, window, &settings::OpenFromMainWindow);
    QObject::connect(window, &settings::TrayIconSettingChanged, main, &MainWindow::UpdateTrayIconVisibility);
    // With main as context, the lambda is dropped if main is deleted. It shows the window and then
    // runs the first-start detection.
    QObject::connect(window, &settings::FirstTimeSetupEnded, main, [main] {
        main->show();
        main->DetectOnFirstStart();
    });
    // An abandoned setup ends the program only when the main window is hidden, no tray icon is in
    // use and the loop is off. With the loop on, it tells the user the program still runs.
    QObject::connect(window, &settings::FirstTimeSetupAbandoned, main, &MainWindow::ExitIfUnreachable);
}

void LinkDonateWindow(MainWindow* main, donate* window)
{
    QObject::connect(main, &MainWindow::DonateRequested, window, &QWidget::show);
}

void LinkUpdateDialog(MainWindow* main, UpdateDialog* dialog)
{
    QObject::connect(dialog, &UpdateDialog::PutAwayRequested, main, &MainWindow::PutAwayInTray);
}

void LinkUpdateCheck(UpdateCheck* check, UpdateDialog* dialog)
{
    QObject::connect(check, &UpdateCheck::UpdateFound, dialog, &QWidget::show);
}

void StartUpdateChecks(UpdateCheck* check, settings* window)
{
    // Outside first-time setup the check runs at once, and only when enabled.
    if (!window->InFirstTimeSetup()) {
        if (AppSettings.checkForUpdates)
            check->check();
        return;
    }
    // SingleShotConnection removes the connection after its first call, so a later end of setup
    // starts nothing.
    QObject::connect(
        window, &settings::FirstTimeSetupEnded, check,
        [check] {
            // Switched off and on again with Apply during the setup, the
            // check already ran: no second request.
            if (AppSettings.checkForUpdates && !check->RequestPending() && !check->timer()->isActive())
                check->check();
        },
        Qt::SingleShotConnection);
}
