#include "mainwindow.h"

#include "ui_mainwindow.h"

#include "core/activitylog.h"
#include "core/version.h"
#include "eventtap.h"
#include "loop/loopcontrol.h"
#include "loop/mythread.h"
#include "settings/appsettings.h"
#include "tray/tray.h"
#include "tree/tree.h"
#include "windowseams.h"

#include <QApplication>
#include <QMenu>
#include <QTimer>

// The tray icon and its menu: the loop indicator, show/hide, start/stop,
// exit; and what keeps the program reachable where no tray shows the icon.

namespace {

QIcon LoopIcon(bool on)
{
    return QIcon(on ? QStringLiteral(":/icon_on.png") : QStringLiteral(":/icon_off.png"));
}

bool ShownOrHidden(const QEvent* event)
{
    return event->type() == QEvent::Show || event->type() == QEvent::Hide || event->type() == QEvent::WindowStateChange;
}

} // namespace

void MainWindow::CreateTrayIcon()
{
    trayIcon = windowSeams().makeTray().release();
    trayIcon->SetToolTip(QStringLiteral("Rampkeeper v%1").arg(QLatin1String(programVersionText)));
    connect(trayIcon, &Tray::Activated, this, &MainWindow::TrayIconActivated);
    connect(trayIcon, &Tray::HostChanged, this, [this] {
        LogTrayKind();
        CheckReachableLater();
    });
    trayMenu = new QMenu();
    trayStartStopText_ = QStringLiteral("Start");
    trayShowHideAction_ = trayMenu->addAction(trayShowHideText_);
    trayStartStopAction_ = trayMenu->addAction(trayStartStopText_);
    trayExitAction_ = trayMenu->addAction(QStringLiteral("Exit"));
    connect(trayMenu, &QMenu::triggered, this, &MainWindow::TrayIconModeTriggered);
    trayIcon->SetMenu(trayMenu);
    // The taps live with the menu, which goes before the window does.
    installEventFilter(new EventTap(trayMenu, [this](QEvent* event) {
        if (ShownOrHidden(event))
            FollowWindowState();
    }));
}

void MainWindow::SetTrayLoopIcon(bool on)
{
    trayIcon->SetIcon(LoopIcon(on));
}

bool MainWindow::TrayIconInUse() const
{
    return (startedHidden || AppSettings.enableTrayIcon) && trayIcon->HostKind() != Tray::Kind::None;
}

void MainWindow::UpdateTrayIconVisibility()
{
    const bool wanted = startedHidden || AppSettings.enableTrayIcon;
    // A visible icon appears by itself when a tray comes up later (a panel
    // started after the program at log-on).
    trayIcon->SetVisible(wanted);
    LogTrayKind();
}

void MainWindow::LogTrayKind()
{
    if (!trayIcon->IsVisible())
        return;
    const Tray::Kind kind = trayIcon->HostKind();
    if (static_cast<int>(kind) == loggedTrayKind_)
        return;
    loggedTrayKind_ = static_cast<int>(kind);
    LogEvent log;
    if (kind == Tray::Kind::None) {
        log.Timestamp() << "No system tray found: closing the window while the loop runs hides it; starting "
                           "Rampkeeper again shows it.\n\n"
                        << Flush;
    } else {
        log.Timestamp() << "Tray icon: " << TrayKindName(kind) << ".\n\n" << Flush;
    }
}

void MainWindow::AddSideWindow(QWidget* window, std::function<bool()> inFront)
{
    sideWindows_.append({ window, std::move(inFront) });
    // First-time setup comes and goes while this window stays hidden, and
    // the entry must say so.
    window->installEventFilter(new EventTap(trayMenu, [this](QEvent* event) {
        if (ShownOrHidden(event))
            FollowWindowState();
    }));
}

void MainWindow::SetTrayShowHideText(const QString& text)
{
    trayShowHideText_ = text;
    trayShowHideAction_->setText(text);
}

void MainWindow::SetTrayStartStopText(const QString& text)
{
    trayStartStopText_ = text;
    trayStartStopAction_->setText(text);
}

void MainWindow::FollowWindowState()
{
    // The entry says what choosing it does to this window.
    SetTrayShowHideText(isHidden() || isMinimized() ? QStringLiteral("Show") : QStringLiteral("Hide"));
}

void MainWindow::ShowLoopState(bool on)
{
    SetTrayLoopIcon(on);
    RefreshStatus();
    ui->actionStart->setText(on ? QStringLiteral("S&top") : QStringLiteral("&Start"));
    SetTrayStartStopText(on ? QStringLiteral("Stop") : QStringLiteral("Start"));
    UpdateStartStopAvailability();
}

void MainWindow::UpdateStartStopAvailability()
{
    const bool offered = !associationTree.HasNoMonitors() || loopOn;
    ui->actionStart->setEnabled(offered);
    trayStartStopAction_->setVisible(offered);
}

void MainWindow::TrayIconActivated(QSystemTrayIcon::ActivationReason reason)
{
    // Where the platform does not tell of a tray that comes later (all but
    // X11), a click is the first sign of it.
    LogTrayKind();
    switch (reason) {
    case QSystemTrayIcon::Trigger:
    case QSystemTrayIcon::DoubleClick:
        // One click shows or hides. A double click comes as Trigger and then
        // DoubleClick (XEmbed, Windows) or as two Activates (StatusNotifier):
        // only its first click counts.
        if (lastTrayToggle_.isValid() && lastTrayToggle_.elapsed() < QApplication::doubleClickInterval())
            return;
        lastTrayToggle_.start();
        TrayIconShowHide();
        break;
    case QSystemTrayIcon::MiddleClick:
        // Never hides: a middle click is as often a slip as a request.
        ShowFromElsewhere();
        break;
    case QSystemTrayIcon::Context:
    case QSystemTrayIcon::Unknown:
        // The tray shows the menu, which is kept current at all times.
        break;
    }
}

void MainWindow::TrayIconModeTriggered(QAction* action)
{
    if (action == trayStartStopAction_)
        StartStopCommand();
    else if (action == trayShowHideAction_)
        TrayIconShowHide();
    else if (action == trayExitAction_)
        ExitProgram();
}

void MainWindow::StartStopCommand()
{
    suppressChangeMessage = true;
    ToggleLoop(); // the loop indicator brings actionStart's text in line
}

void MainWindow::ShowFromElsewhere()
{
    for (const SideWindow& side : std::as_const(sideWindows_)) {
        if (side.window && side.inFront && side.inFront()) {
            side.window->show();
            side.window->setWindowState(side.window->windowState() & ~Qt::WindowMinimized);
            side.window->raise();
            side.window->activateWindow();
            return;
        }
    }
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
    if (isVisible() || TrayIconInUse())
        return;
    if (!loopOn) {
        ExitProgram();
        return;
    }
    TellStillRunning();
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

void MainWindow::CheckReachableLater()
{
    QTimer::singleShot(windowSeams().trayGraceMs, this, [this] {
        if (isHidden() && !TrayIconInUse())
            TellStillRunning();
    });
}

void MainWindow::TellStillRunning()
{
    {
        LogEvent log;
        log.Timestamp() << "No tray icon can bring the window back: the program keeps running"
                        << (loopOn ? " and keeps the ramps loaded" : "")
                        << "; starting Rampkeeper again shows the window, File > Exit ends it.\n\n"
                        << Flush;
    }
    if (toldStillRunning_)
        return;
    toldStillRunning_ = true;
    windowSeams().notify(QStringLiteral("Rampkeeper is still running"),
                         loopOn ? QStringLiteral("It keeps the calibration loaded. No tray icon shows it: start "
                                                 "Rampkeeper again to show its window; File > Exit ends it.")
                                : QStringLiteral("No tray icon shows it: start Rampkeeper again to show its "
                                                 "window; File > Exit ends it."));
}

void MainWindow::ExitProgram()
{
    windowSeams().exitProgram();
}
