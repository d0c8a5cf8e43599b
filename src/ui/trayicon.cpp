#include "mainwindow.h"

#include "ui_mainwindow.h"

#include "core/activitylog.h"
#include "core/version.h"
#include "loop/loopcontrol.h"
#include "loop/mythread.h"
#include "settings/appsettings.h"
#include "tree/tree.h"

#include <QMenu>

// The tray icon and its menu: the loop indicator, show/hide, start/stop, exit.

namespace {

QIcon LoopIcon(bool on)
{
    return QIcon(on ? QStringLiteral(":/icon_on.png") : QStringLiteral(":/icon_off.png"));
}

} // namespace

void MainWindow::CreateTrayIcon()
{
    trayIcon = new QSystemTrayIcon();
    trayIcon->setToolTip(QStringLiteral("Rampkeeper v%1").arg(QLatin1String(programVersionText)));
    connect(trayIcon, &QSystemTrayIcon::activated, this, &MainWindow::TrayIconActivated);
    trayMenu = new QMenu();
    trayStartStopText_ = QStringLiteral("Start");
    connect(trayMenu, &QMenu::triggered, this, &MainWindow::TrayIconModeTriggered);
    trayIcon->setContextMenu(trayMenu);
}

void MainWindow::SetTrayLoopIcon(bool on)
{
    trayIcon->setIcon(LoopIcon(on));
}

bool MainWindow::TrayIconInUse() const
{
    return (startedHidden || AppSettings.enableTrayIcon) && systemTrayAvailable();
}

void MainWindow::UpdateTrayIconVisibility()
{
    const bool wanted = startedHidden || AppSettings.enableTrayIcon;
    // Qt embeds a visible icon as soon as a tray appears (a panel started
    // after the program at log-on).
    trayIcon->setVisible(wanted);
    if (wanted && !systemTrayAvailable() && !loggedNoTray_) {
        loggedNoTray_ = true;
        LogEvent log;
        log.Timestamp() << "No system tray found: closing the window ends the program.\n\n" << Flush;
    }
}

void MainWindow::AddSideWindow(QWidget* window)
{
    sideWindows_.append(window);
}

void MainWindow::SetTrayShowHideText(const QString& text)
{
    trayShowHideText_ = text;
    RefillTrayMenu();
}

void MainWindow::SetTrayStartStopText(const QString& text)
{
    trayStartStopText_ = text;
    RefillTrayMenu();
}

void MainWindow::ShowLoopState(bool on)
{
    SetTrayLoopIcon(on);
    ui->actionStart->setText(on ? QStringLiteral("Stop") : QStringLiteral("Start"));
    SetTrayStartStopText(on ? QStringLiteral("Stop") : QStringLiteral("Start"));
    UpdateStartStopAvailability();
}

void MainWindow::UpdateStartStopAvailability()
{
    ui->actionStart->setEnabled(!associationTree.HasNoMonitors() || loopOn);
    RefillTrayMenu();
}

void MainWindow::RefillTrayMenu()
{
    trayMenu->clear();
    trayMenu->addAction(trayShowHideText_);
    if (!associationTree.HasNoMonitors() || loopOn)
        trayMenu->addAction(trayStartStopText_);
    trayMenu->addAction(QStringLiteral("Exit"));
}

void MainWindow::TrayIconActivated(QSystemTrayIcon::ActivationReason reason)
{
    // The menu is kept filled at all times; refilling it on a context
    // request would empty the menu Qt has just popped up (on X11 the popup
    // comes before the signal).
    if (reason == QSystemTrayIcon::DoubleClick)
        TrayIconShowHide();
}

void MainWindow::TrayIconModeTriggered(QAction* action)
{
    const QString text = action->text();
    if (text == QLatin1String("Start") || text == QLatin1String("Stop"))
        StartStopCommand();
    else if (text == QLatin1String("Show") || text == QLatin1String("Hide"))
        TrayIconShowHide();
    else if (text == QLatin1String("Exit"))
        exitProgram();
}

void MainWindow::StartStopCommand()
{
    suppressChangeMessage = true;
    ToggleLoop(); // the loop indicator brings actionStart's text in line
}

void MainWindow::ShowFromElsewhere()
{
    show();
    activateWindow();
    setWindowState(windowState() & ~Qt::WindowMinimized);
    raise();
    setFocus();
    SetTrayShowHideText(QStringLiteral("Hide"));
}

void MainWindow::PutAwayInTray()
{
    if (isVisible() && TrayIconInUse()) {
        hide();
        SetTrayShowHideText(QStringLiteral("Show"));
    }
}

void MainWindow::ExitIfUnreachable()
{
    if (!isVisible() && !TrayIconInUse())
        exitProgram();
}

void MainWindow::TrayIconShowHide()
{
    if (isHidden() || isMinimized()) {
        ShowFromElsewhere();
    } else if (TrayIconInUse()) {
        hide();
        SetTrayShowHideText(QStringLiteral("Show"));
    }
    // Without a tray icon to bring it back, the window stays shown.
}
