#pragma once

#include "loop/keptstatus.h"

#include <QElapsedTimer>
#include <QMainWindow>
#include <QPointer>
#include <QStringList>
#include <QSystemTrayIcon>

#include <functional>

class LogEvent;
class LoopEdit;
class QAction;
class QCheckBox;
struct Monitor;
class QLabel;
class QListWidget;
class QMenu;
class ScreenFit;
class Tree;
class Tray;
struct LiveDisplayEntry;
struct Mode;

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
//   windowstatus.cpp       the status line, the tray's tip, the lists' marks
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    // Reads the settings and the command line (the arguments after the
    // program name) and sets the start-up state; may start the loop.
    explicit MainWindow(const QStringList& arguments, QWidget* parent = nullptr);
    ~MainWindow() override;

    // The tray icon (made through windowSeams().makeTray) and its menu (no
    // parent: they live beside the window). The menu's three entries are
    // made once; only their texts and visibility change, so a tray that
    // exported the menu keeps reaching the same entries.
    Tray* trayIcon = nullptr;
    QMenu* trayMenu = nullptr;

    // Texts of the tray menu's show/hide and start/stop entries. Show/hide
    // follows the window: "Show" while it is hidden or minimised.
    const QString& trayShowHideText() const { return trayShowHideText_; }
    const QString& trayStartStopText() const { return trayStartStopText_; }

    // The command line asked to start hidden; from then on the tray icon
    // counts as wanted whatever enableTrayIcon says.
    bool startedHidden = false;
    // Set while program code (not the user) sets the lists and the panel.
    bool panelRefreshing = false;
    QCheckBox* chkKeepOutOfNightLight = nullptr;
    // Whether the monitor selected last was Global.
    bool lastMonitorGlobal = false;

    // A red line below the status line for the rest of the run: what
    // start-up found wrong that the user should know (objectName names it).
    void ShowNotice(const QString& objectName, const QString& text);

    // The tray icon is wanted (started hidden, or enableTrayIcon) and a
    // system tray exists to show it. Without one, closing the window while
    // the loop runs hides it all the same, and says once how to get it back.
    bool TrayIconInUse() const;
    // Shows or hides the tray icon as the settings ask (enableTrayIcon, or
    // always after a hidden start).
    void UpdateTrayIconVisibility();

    // Shows the window, restored, raised and active, as a second start of
    // the program asks for; the tray's entry then reads "Hide". A side window
    // that stands in for it (first-time setup) is brought forward instead.
    void ShowFromElsewhere();

    // Windows hidden together with the main window when it goes to the tray
    // (the settings and donate windows). While inFront() holds, the window
    // stands in for the main window, which is not shown then (first-time
    // setup): showing brings it forward instead.
    void AddSideWindow(QWidget* window, std::function<bool()> inFront = {});

    // Hides the window to the tray, where the tray icon can bring it back
    // ("Yes" in the update dialog); otherwise leaves it as it is.
    void PutAwayInTray();
    // The window was put away with no tray icon in use (first-time setup
    // given up): ends the program when the loop is off, as nothing is kept;
    // otherwise leaves it running and says how to get the window back.
    void ExitIfUnreachable();
    // First-time setup ended: with no monitor in the tree yet, detects the
    // attached ones, as Detect does, so the window does not open empty.
    void DetectOnFirstStart();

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
    void on_actionAbout_triggered();
    void on_actionAbout_Qt_triggered();
    void ModeSelectionChange();
    void on_actionSettings_triggered();

    // The start/stop command of the menu and the tray: switches the loop and
    // brings the menus' texts in line.
    void StartStopCommand();

    // Asks what is kept now (CurrentKeptStatus) and shows it: the status
    // line, the tray icon's tip, the lists' marks. Runs when the loop
    // publishes, when it is switched, after each save of the tree, and when
    // the window is activated (a monitor plugged in while the loop is off).
    void RefreshStatus();

protected:
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void CreateTrayIcon();
    void SetTrayLoopIcon(bool on);
    void SetTrayShowHideText(const QString& text);
    void SetTrayStartStopText(const QString& text);
    // The show/hide entry after the window or a side window was shown,
    // hidden, minimised or restored.
    void FollowWindowState();
    // The loop indicator: tray image and start/stop texts follow the loop.
    void ShowLoopState(bool on);
    // Logs which tray shows the icon when that changed.
    void LogTrayKind();
    // After the grace period: a window that is still hidden with no tray icon
    // to bring it back gets the notice.
    void CheckReachableLater();
    // Once per run: the program keeps running without a window or tray icon;
    // starting it again shows the window, File > Exit ends it.
    void TellStillRunning();
    void ExitProgram();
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
    // The monitor list's word while it is empty: what Detect does.
    void AddEmptyListHint();
    // Scrolls the form so that the panel's visible controls are in view.
    void BringPanelIntoView();
    // The monitor-level check box "Keep out of the night light": made with
    // the window, shown while a monitor is selected.
    void CreateNightLightBox();
    void ShowNightLightBox(const Monitor* monitor);
    void KeepOutOfNightLight(bool keptOut);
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

    // Saves Tree.txt. A failed save is shown in the status bar until a save
    // succeeds (the log alone would leave the user believing it stored).
    bool SaveTreeFile();
    // The status bar's red line: the problem of the last save (empty when it
    // worked), and what became of a Tree.txt that was not read whole.
    void ShowTreeFileStatus(const QString& problem);
    // A line below the status line, in red, selectable (lblReadOnly,
    // lblTreeSaveProblem, lblSettingsNotRead).
    QLabel* AddStatusNotice(const QString& objectName);
    // Asks before an edit takes associations with it (a misclick in a menu
    // must not cost them): true to go on, at once when associations is 0.
    // question names what goes; action is the button that does it; Cancel
    // is the default and Escape's.
    bool ConfirmLoss(int associations, const QString& title, const QString& question, const QString& detail,
                     const QString& action);
    // The display name of the monitor at the tree's cursor, for questions.
    QString CurrentMonitorName() const;
    // A delete's last steps: the node goes, the success line (left for the
    // save to flush) and the save.
    void RemoveAndSave(void (Tree::*remove)(), const char* done);

    // The association editor's mark on a profile path whose calibration was
    // not read (null mode: no mark).
    void MarkUnreadProfile(const Mode* mode);
    // The profile's description beside the path box, and the box's tip.
    void ShowProfileName();
    void ShowPathTip();
    // Puts a path into the box, its end in view.
    void SetProfilePath(const QString& path);

    // Store command steps.
    bool ChooseSource(QString& source);
    // Refuses (red, and why under the store button) an empty path or one
    // Tree.txt cannot hold (TreeNameProblem).
    bool RefuseUnstorablePath(const QString& path);
    void ShowPathRefused(const QString& why);
    void LogAssociationPlace(LogEvent& log, bool global);
    void UpdateEntryForStore(LoopEdit& edit, bool global);

    // Fills of the three lists from associationTree (cursor moves).
    void FillMonitors();
    void FillResolutions();
    void FillModes();
    void ClearList(QListWidget* list);
    // The marks of all three lists from status_.
    void MarkLists();
    // Selected rows keep their highlight while another control has the focus,
    // so that it stays clear which monitor the modes belong to.
    void KeepSelectionVisible();
    void ShowListMenu(QListWidget* list, const QPoint& point, const QStringList& entries,
                      const std::function<void(const QString& choice)>& act);

    struct SideWindow
    {
        QPointer<QWidget> window;
        std::function<bool()> inFront;
    };

    Ui::MainWindow* ui;
    QAction* trayShowHideAction_ = nullptr;
    QAction* trayStartStopAction_ = nullptr;
    QAction* trayExitAction_ = nullptr;
    QString trayShowHideText_;
    QString trayStartStopText_;
    QLabel* treeSaveProblem_ = nullptr; // the red line in the status bar, made when first needed
    QAction* unreadProfileMark_ = nullptr; // in txtColorProfile, made when first needed
    QLabel* pathRefused_ = nullptr; // why a path was not stored, under the store button; made when first needed
    QWidget* statusPanel_ = nullptr; // the status bar's lines: the status line, then the red ones
    QLabel* statusLine_ = nullptr;
    KeptStatus status_; // as last shown
    ScreenFit* fit_ = nullptr;
    // Which tray the log last named (-1: none named yet).
    int loggedTrayKind_ = -1;
    bool toldStillRunning_ = false;
    // When the icon last showed or hid the window: the further clicks of a
    // double click do nothing.
    QElapsedTimer lastTrayToggle_;
    QList<SideWindow> sideWindows_;
};

// The one main window, created by start-up.
extern MainWindow* mainWindow;

// The window whose status line follows what the loop publishes (null: none).
void WatchKeptStatus(MainWindow* window);
