#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QStringList>
#include <QSystemTrayIcon>

#include <functional>

class LogEvent;
class LoopEdit;
class QListWidget;
class QMenu;
struct LiveDisplayEntry;

namespace Ui {
class MainWindow;
}

// The program's window: three lists browsing associationTree (monitors,
// resolutions, modes), the association panel that edits the selected
// monitor's or mode's association, the Detect and Delete commands, and the
// tray icon with its menu. Created once at start-up, never destroyed before
// the process ends; everything here runs on the GUI thread.
//
// One class, one file per part of it:
//   mainwindow.cpp         the window, its close/minimise paths, the menu bar
//   trayicon.cpp           the tray icon and its menu
//   treebrowser.cpp        list fills, selection, PositionCursor, ModeSelectionChange
//   associationeditor.cpp  the panel, Browse, the store command
//   treeediting.cpp        Detect and Delete All, the edit protocol
//   contextmenus.cpp       the lists' context menus
//   placelog.cpp           the log lines that name the selected place
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    // Reads the settings and the command line (the arguments after the
    // program name) and sets the start-up state; may start the loop.
    explicit MainWindow(const QStringList& arguments, QWidget* parent = nullptr);
    ~MainWindow() override;

    // The tray icon and its menu (no parent: they live beside the window).
    QSystemTrayIcon* trayIcon = nullptr;
    QMenu* trayMenu = nullptr;

    // Texts of the tray menu's show/hide and start/stop entries. Setting one
    // refills trayMenu: desktops whose tray exports the menu (StatusNotifier)
    // never ask for it again before showing it.
    const QString& trayShowHideText() const { return trayShowHideText_; }
    void SetTrayShowHideText(const QString& text);
    const QString& trayStartStopText() const { return trayStartStopText_; }

    // The command line asked to start hidden; from then on the tray icon
    // counts as wanted whatever enableTrayIcon says.
    bool startedHidden = false;
    // Set while program code (not the user) sets the lists and the panel.
    bool panelRefreshing = false;
    // Whether the monitor selected last was Global.
    bool lastMonitorGlobal = false;

    // The tray icon is wanted (started hidden, or enableTrayIcon) and a
    // system tray exists to show it: closing and minimising keep the program
    // running in the tray only then.
    bool TrayIconInUse() const;
    // Shows or hides the tray icon as the settings ask (enableTrayIcon, or
    // always after a hidden start).
    void UpdateTrayIconVisibility();

    // Shows the window, restored, raised and active, as a second start of
    // the program asks for; the tray's entry then reads "Hide".
    void ShowFromElsewhere();

    // Windows hidden together with the main window when it goes to the tray
    // (the settings and donate windows).
    void AddSideWindow(QWidget* window);

    // Hides the window to the tray, where the tray icon can bring it back
    // ("Yes" in the update dialog); otherwise leaves it as it is.
    void PutAwayInTray();
    // Ends the program when nothing of it is left to reach: the window hidden
    // and no tray icon in use (first-time setup given up).
    void ExitIfUnreachable();

    // Where the process exit goes (the event loop's quit by default; tests
    // record it instead).
    static std::function<void()> exitProgram;
    // Whether the desktop has a system tray (Qt's answer by default; tests
    // on the offscreen platform set it).
    static std::function<bool()> systemTrayAvailable;

signals:
    // Tools > Settings and Help > Donate: start-up joins these to the
    // settings and donate windows, which this window does not know.
    void SettingsRequested();
    void DonateRequested();

public slots:
    void on_listWidgetMon_currentRowChanged(int row);
    void on_listWidgetRes_currentRowChanged(int row);
    void on_listWidgetMode_currentRowChanged(int row);
    void on_chkAssociate_toggled(bool checked);
    void on_radColorProfile_toggled(bool checked);
    void on_txtColorProfile_textChanged(const QString& text);
    void on_btnColorProfileBrowse_clicked();
    void on_radPredefined_toggled(bool checked);
    void on_cmbPredefined_currentIndexChanged(int index);
    void on_btnAssociateProfile_pressed();
    void on_btnDetectMon_clicked();
    void on_btnDetectRes_clicked();
    void on_btnDetectMode_clicked();
    void on_btnDeleteAllMon_clicked();
    void on_btnDeleteAllRes_clicked();
    void on_btnDeleteAllMode_clicked();
    void on_actionStart_triggered();
    void on_actionExit_triggered();
    void TrayIconActivated(QSystemTrayIcon::ActivationReason reason);
    void TrayIconModeTriggered(QAction* action);
    void TrayIconShowHide();
    void ShowMonContextMenu(const QPoint& point);
    void ShowResContextMenu(const QPoint& point);
    void ShowModeContextMenu(const QPoint& point);
    void on_actionDonate_triggered();
    void on_actionAbout_Qt_triggered();
    void ModeSelectionChange();
    void on_actionSettings_triggered();

    // The start/stop command of the menu and the tray: switches the loop and
    // brings the menus' texts in line.
    void StartStopCommand();

protected:
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void CreateTrayIcon();
    void SetTrayLoopIcon(bool on);
    void SetTrayStartStopText(const QString& text);
    // The loop indicator: tray image and start/stop texts follow the loop.
    void ShowLoopState(bool on);
    void RefillTrayMenu();
    // Start/Stop is offered while the tree has monitors, and always while
    // the loop runs, so a running loop can be stopped.
    void UpdateStartStopAvailability();

    // Puts associationTree's cursor on the selected rows, down to levels
    // (1 monitor, 2 resolution, 3 mode); a list without a current row leaves
    // its level on the sentinel.
    void PositionCursor(int levels);
    // Whether the current monitor is attached now (asks the display).
    bool MonitorAttached();
    void HidePanel();
    void FillPredefinedChoices();

    // The withdraw step of the tree edits: the association in force on the
    // current monitor's display leaves liveDisplays when the entry passes
    // test. Returns the entry withdrawn, or null.
    LiveDisplayEntry* Withdraw(const std::function<bool(const LiveDisplayEntry&)>& test);
    // A tree edit: stops a running loop (stopLine), withdraws when test is
    // given, runs edit, loads the linear ramp on a withdrawn display when
    // loadLinearCurveByDefault is on, and restarts the loop.
    void RunTreeEdit(const char* stopLine, const std::function<bool(const LiveDisplayEntry&)>& test,
                     const std::function<void()>& edit);

    // Store command steps.
    bool ChooseSource(QString& source);
    bool RefuseUnstorablePath(const QString& path);
    void LogAssociationPlace(LogEvent& log, bool global);
    void UpdateEntryForStore(LoopEdit& edit, bool global);

    // Fills of the three lists from associationTree (cursor moves).
    void FillMonitors();
    void FillResolutions();
    void FillModes();
    void ClearList(QListWidget* list);
    void ShowListMenu(QListWidget* list, const QPoint& point, const QStringList& entries,
                      const std::function<void(const QString& choice)>& act);

    Ui::MainWindow* ui;
    QString trayShowHideText_;
    QString trayStartStopText_;
    bool loggedNoTray_ = false;
    QList<QPointer<QWidget>> sideWindows_;
};

// The one main window, created by start-up.
extern MainWindow* mainWindow;
