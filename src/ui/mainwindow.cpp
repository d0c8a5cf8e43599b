#include "mainwindow.h"

#include "ui_mainwindow.h"

#include "core/activitylog.h"
#include "core/version.h"
#include "listfill.h"
#include "live/livedisplays.h"
#include "loop/loopcontrol.h"
#include "loop/mythread.h"
#include "ramps/gammaramp.h"
#include "settings/appsettings.h"
#include "tree/loadprofile.h"
#include "tree/tree.h"
#include "tree/treefile.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileDialog>
#include <QMenu>
#include <QMessageBox>
#include <QTimer>

MainWindow* mainWindow = nullptr;

std::function<void()> MainWindow::exitProgram = [] { QCoreApplication::exit(0); };
std::function<bool()> MainWindow::systemTrayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };

namespace {

const char* const predefinedNames[] = { "LINEAR", "NULL", "RED", "GREEN", "BLUE", "YELLOW", "CYAN", "MAGENTA" };

const QString black = QStringLiteral("color: black");
const QString green = QStringLiteral("color: green");
const QString red = QStringLiteral("color: red");

QIcon LoopIcon(bool on)
{
    return QIcon(on ? QStringLiteral(":/icon_on.png") : QStringLiteral(":/icon_off.png"));
}

enum Stamp
{
    Plain,
    Stamped,
};

// One whole log event of a single text, flushed.
void LogLine(const char* text, Stamp stamp = Plain)
{
    LogEvent log;
    if (stamp == Stamped)
        log.Timestamp();
    log << text << Flush;
}

// The selected place as the log writes it: "Monitor:" and its lines, then,
// with more levels, "Resolution: WxH" and "Mode:" with its lines. Every
// place line ends the text with its own line end; the caller writes what
// follows.
void LogPlace(LogEvent& log, int levels, const char* resolutionLead = "\nResolution: ")
{
    log << "Monitor:\n";
    associationTree.LogMonitor(log);
    if (levels < 2)
        return;
    log << resolutionLead;
    associationTree.LogResolution(log);
    if (levels < 3)
        return;
    log << "\nMode:\n";
    associationTree.LogMode(log);
}

// One whole log event: lead, the place, and tail; flushed.
void LogPlaceLine(const char* lead, int levels, const char* tail, Stamp stamp = Plain,
                  const char* resolutionLead = "\nResolution: ")
{
    LogEvent log;
    if (stamp == Stamped)
        log.Timestamp();
    log << lead;
    LogPlace(log, levels, resolutionLead);
    log << tail << Flush;
}

// A delete's last steps: the node goes, the success line (left for the save
// to flush) and the save.
void RemoveAndSave(void (Tree::*remove)(), const char* done)
{
    (associationTree.*remove)();
    {
        LogEvent log;
        log << done;
    }
    SaveTree();
}

bool HasProfileName(const LiveDisplayEntry& entry)
{
    return !entry.profileName.isEmpty();
}

// The fixed-width text fields of the records, up to their terminator.
QByteArray Field(const char* text, std::size_t size)
{
    return QByteArray(text, static_cast<qsizetype>(qstrnlen(text, static_cast<uint>(size))));
}

template <std::size_t N> QByteArray Field(const char (&text)[N])
{
    return Field(text, N);
}

} // namespace

MainWindow::MainWindow(const QStringList& arguments, QWidget* parent)
    : QMainWindow(parent)
    , ui(new Ui::MainWindow)
{
    ui->setupUi(this);
    setWindowTitle(QStringLiteral("Rampkeeper v%1 by Oltravin").arg(QLatin1String(programVersionText)));
    lastMonitorGlobal = false;

    ui->actionStart->setEnabled(false);
    ui->btnDetectRes->setEnabled(false);
    ui->btnDeleteAllRes->setEnabled(false);
    ui->btnDetectMode->setEnabled(false);
    ui->btnDeleteAllMode->setEnabled(false);
    HidePanel();
    ui->btnDetectMon->setFocus();

    panelRefreshing = true;
    for (const char* name : predefinedNames)
        ui->cmbPredefined->addItem(QLatin1String(name));
    panelRefreshing = false;

    if (!associationTree.HasNoMonitors()) {
        ui->actionStart->setEnabled(true);
        FillMonitors();
    }

    trayIcon = new QSystemTrayIcon();
    trayIcon->setToolTip(QStringLiteral("Rampkeeper v%1").arg(QLatin1String(programVersionText)));
    connect(trayIcon, &QSystemTrayIcon::activated, this, &MainWindow::TrayIconActivated);
    trayMenu = new QMenu();
    trayStartStopText_ = QStringLiteral("Start");
    connect(trayMenu, &QMenu::triggered, this, &MainWindow::TrayIconModeTriggered);
    trayIcon->setContextMenu(trayMenu);
    SetLoopIndicator([this](bool on) { ShowLoopState(on); });

    // What the command line asks of the window and the loop. Start-up only
    // builds the window for a command line it accepts.
    const bool hide = arguments.size() == 1 && arguments[0] == QLatin1String("-hide");
    const bool startDirectly = arguments.size() == 1 && !hide;
    const bool startHidden = arguments.size() == 2;
    startedHidden = hide || startHidden;
    trayShowHideText_ = startedHidden ? QStringLiteral("Show") : QStringLiteral("Hide");
    trayIcon->setIcon(LoopIcon(startDirectly || startHidden));
    if (startDirectly) {
        // The loop writes "Looping..." itself as it starts.
        suppressChangeMessage = true;
        loopOn = true;
        StartLoopThread();
        ShowLoopState(true);
    } else if (startHidden) {
        ToggleLoop();
    }
    UpdateStartStopAvailability();
    UpdateTrayIconVisibility();

    for (QListWidget* list : { ui->listWidgetMon, ui->listWidgetRes, ui->listWidgetMode })
        list->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(ui->listWidgetMon, &QWidget::customContextMenuRequested, this, &MainWindow::ShowMonContextMenu);
    connect(ui->listWidgetRes, &QWidget::customContextMenuRequested, this, &MainWindow::ShowResContextMenu);
    connect(ui->listWidgetMode, &QWidget::customContextMenuRequested, this, &MainWindow::ShowModeContextMenu);
}

MainWindow::~MainWindow()
{
    SetLoopIndicator(nullptr);
    delete trayIcon;
    delete trayMenu;
    delete ui;
}

// --- Tray icon and menus ---------------------------------------------------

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
    trayIcon->setIcon(LoopIcon(on));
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

void MainWindow::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::WindowStateChange && isMinimized() && TrayIconInUse())
        SetTrayShowHideText(QStringLiteral("Show"));
    QMainWindow::changeEvent(event);
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    if (!TrayIconInUse()) {
        event->accept();
        exitProgram();
        return;
    }
    for (const QPointer<QWidget>& window : std::as_const(sideWindows_)) {
        if (window && window->isVisible())
            window->hide();
    }
    QTimer::singleShot(0, this, &QWidget::hide);
    SetTrayShowHideText(QStringLiteral("Show"));
    event->ignore();
}

void MainWindow::on_actionStart_triggered()
{
    StartStopCommand();
}

void MainWindow::on_actionExit_triggered()
{
    exitProgram();
}

void MainWindow::on_actionSettings_triggered()
{
    emit SettingsRequested();
}

void MainWindow::on_actionDonate_triggered()
{
    emit DonateRequested();
}

void MainWindow::on_actionAbout_Qt_triggered()
{
    QMessageBox::aboutQt(this);
}

// --- Tree browser ----------------------------------------------------------

void MainWindow::FillMonitors()
{
    FillMonitorList(associationTree, *ui->listWidgetMon);
}

void MainWindow::FillResolutions()
{
    FillResolutionList(associationTree, *ui->listWidgetRes);
}

void MainWindow::FillModes()
{
    FillModeList(associationTree, *ui->listWidgetMode);
}

// Emptying a list with a current row runs its row handler with -1 before
// clear() returns; the commands count on that.
void MainWindow::ClearList(QListWidget* list)
{
    list->clear();
}

void MainWindow::PositionCursor(int levels)
{
    Tree& tree = associationTree;
    tree.ResetCursor();
    for (int i = 0; i <= ui->listWidgetMon->currentRow(); ++i)
        tree.NextMonitor();
    if (levels < 2)
        return;
    for (int i = 0; i <= ui->listWidgetRes->currentRow(); ++i)
        tree.NextResolution();
    if (levels < 3)
        return;
    tree.ResetModeCursor();
    for (int i = 0; i <= ui->listWidgetMode->currentRow(); ++i)
        tree.NextMode();
}

bool MainWindow::MonitorAttached()
{
    LiveDisplayList attached;
    PollDisplays(attached);
    return FindEntry(attached, associationTree.CurrentDisplayDevice()) != nullptr;
}

void MainWindow::HidePanel()
{
    for (QWidget* widget : std::initializer_list<QWidget*> { ui->chkAssociate, ui->radColorProfile, ui->radPredefined,
                                                             ui->txtColorProfile, ui->btnColorProfileBrowse,
                                                             ui->cmbPredefined, ui->btnAssociateProfile })
        widget->hide();
}

void MainWindow::on_listWidgetMon_currentRowChanged(int row)
{
    if (row < 0) {
        if (lastMonitorGlobal) {
            HidePanel();
        } else {
            ui->btnDetectRes->setEnabled(false);
            ui->btnDeleteAllRes->setEnabled(false);
        }
        return;
    }
    panelRefreshing = true;
    ClearList(ui->listWidgetRes);
    ClearList(ui->listWidgetMode);
    PositionCursor(1);
    Monitor* monitor = associationTree.currentMonitor();
    if (monitor->isGlobal) {
        associationTree.cursor.currentMode = monitor->globalMode.get();
        ui->btnDetectRes->setEnabled(false);
        ui->btnDeleteAllRes->setEnabled(false);
        ModeSelectionChange();
    } else {
        HidePanel();
        FillResolutions();
        ui->btnDetectRes->setEnabled(MonitorAttached());
        ui->btnDeleteAllRes->setEnabled(!associationTree.HasNoResolutions());
    }
    lastMonitorGlobal = monitor->isGlobal;
    panelRefreshing = false;
}

void MainWindow::on_listWidgetRes_currentRowChanged(int row)
{
    if (row < 0) {
        ui->btnDetectMode->setEnabled(false);
        ui->btnDeleteAllMode->setEnabled(false);
        return;
    }
    panelRefreshing = true;
    HidePanel();
    ClearList(ui->listWidgetMode);
    PositionCursor(2);
    FillModes();
    ui->btnDetectMode->setEnabled(MonitorAttached());
    ui->btnDeleteAllMode->setEnabled(!associationTree.HasNoModes());
    panelRefreshing = false;
}

void MainWindow::on_listWidgetMode_currentRowChanged(int row)
{
    if (row < 0) {
        HidePanel();
        ClearList(ui->listWidgetMode);
        return;
    }
    PositionCursor(3);
    panelRefreshing = true;
    ModeSelectionChange();
    panelRefreshing = false;
}

void MainWindow::ModeSelectionChange()
{
    ui->chkAssociate->setChecked(false);
    ui->chkAssociate->hide();
    ui->radColorProfile->setChecked(false);
    ui->txtColorProfile->clear();
    ui->radPredefined->setChecked(false);
    ui->cmbPredefined->setCurrentIndex(0);
    ui->btnAssociateProfile->hide();

    const Mode* mode = associationTree.currentMode();
    const QString& name = mode->profileName;
    const int predefined = ui->cmbPredefined->findText(name, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (name.isEmpty()) {
        ui->chkAssociate->show();
    } else if (!mode->hasFileRamp && predefined >= 0) {
        ui->chkAssociate->setChecked(true);
        ui->radPredefined->setChecked(true);
        ui->cmbPredefined->setCurrentIndex(predefined);
        ui->chkAssociate->show();
        ui->radColorProfile->show();
        ui->radPredefined->show();
        ui->cmbPredefined->show();
    } else {
        // A profile file; shown in red when its calibration was not read.
        ui->chkAssociate->setChecked(true);
        ui->radColorProfile->setChecked(true);
        ui->txtColorProfile->setText(name);
        if (!mode->hasFileRamp)
            ui->txtColorProfile->setStyleSheet(red);
        ui->chkAssociate->show();
        ui->radColorProfile->show();
        ui->radPredefined->show();
        ui->txtColorProfile->show();
        ui->btnColorProfileBrowse->show();
    }
    ui->btnAssociateProfile->hide();
}

// --- Association panel -----------------------------------------------------

namespace {

void ShowUnlessRefreshing(QWidget* button, bool refreshing)
{
    if (!refreshing)
        button->show();
}

} // namespace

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
}

void MainWindow::on_radColorProfile_toggled(bool checked)
{
    ui->btnAssociateProfile->setStyleSheet(black);
    if (checked) {
        ui->radPredefined->setChecked(false);
        ui->txtColorProfile->show();
        ui->btnColorProfileBrowse->show();
        ShowUnlessRefreshing(ui->btnAssociateProfile, panelRefreshing);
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
    ShowUnlessRefreshing(ui->btnAssociateProfile, panelRefreshing);
}

void MainWindow::on_cmbPredefined_currentIndexChanged(int)
{
    ui->btnAssociateProfile->setStyleSheet(black);
    ShowUnlessRefreshing(ui->btnAssociateProfile, panelRefreshing);
}

void MainWindow::on_btnColorProfileBrowse_clicked()
{
    const QString path = QFileDialog::getOpenFileName(this, QStringLiteral("Choose Color Profile"), QStringLiteral("/"),
                                                      QStringLiteral("Color Profiles (*.icc *.icm)"));
    // A cancelled dialog keeps what the box held (perhaps a typed path).
    if (!path.isEmpty())
        ui->txtColorProfile->setText(path);
}

// The store command's source: the path, the built-in name, or "" for no
// association. False when Associate is ticked but no source is chosen.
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
        source = ui->cmbPredefined->currentText();
        return true;
    }
    return false;
}

// A profile path Tree.txt cannot hold (its names are quoted, one per line)
// or an empty one is refused like a file that failed to load.
bool MainWindow::RefuseUnstorablePath(const QString& path)
{
    const bool unstorable
        = path.contains(QLatin1Char('"')) || path.contains(QLatin1Char('\n')) || path.contains(QLatin1Char('\r'));
    if (!path.isEmpty() && !unstorable)
        return false;
    if (unstorable) {
        LogEvent log;
        log.Timestamp() << "Cannot associate color profile: " << path
                        << "\nIts path holds a double quote or a line break, which Tree.txt cannot store.\n\n"
                        << Flush;
    }
    ui->txtColorProfile->setStyleSheet(red);
    ui->btnAssociateProfile->setStyleSheet(red);
    return true;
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
        LogEvent log;
        log << "\n" << Flush;
    } else {
        LoadProfile(associationTree, QString());
    }
    UpdateEntryForStore(edit, global);
    SaveTree();
}

// --- Tree editing ----------------------------------------------------------

LiveDisplayEntry* MainWindow::Withdraw(const std::function<bool(const LiveDisplayEntry&)>& test)
{
    LiveDisplayEntry* entry = FindEntry(liveDisplays, associationTree.CurrentDisplayDevice());
    if (!entry || !test(*entry))
        return nullptr;
    SetEntryProfile(*entry, QString());
    return entry;
}

// Withdrawing also while the loop is stopped: the entry would otherwise keep
// a deleted association, and the next start (seeing no display change)
// would enforce it. Only a loop stopped for this edit touches the display.
void MainWindow::RunTreeEdit(const char* stopLine, const std::function<bool(const LiveDisplayEntry&)>& test,
                             const std::function<void()>& edit)
{
    LoopEdit loopEdit(stopLine);
    LiveDisplayEntry* withdrawn = Withdraw(test);
    edit();
    if (withdrawn && AppSettings.loadLinearCurveByDefault)
        loopEdit.SwitchNow(withdrawn);
}

void MainWindow::on_btnDetectMon_clicked()
{
    LogLine("Detecting new monitors, resolutions, and modes...\n", Stamped);
    if (associationTree.HasNoMonitors()) {
        DetectAllMonitors(associationTree);
    } else {
        ClearList(ui->listWidgetMon);
        ClearList(ui->listWidgetRes);
        ClearList(ui->listWidgetMode);
        Tree fresh;
        DetectAllMonitors(fresh);
        AddNewMonitors(associationTree, fresh);
    }
    if (!associationTree.HasNoMonitors())
        treeLoaded = true;
    UpdateStartStopAvailability();
    SaveTree();
    FillMonitors();
    if (!associationTree.HasNoMonitors())
        ui->btnDeleteAllMon->setEnabled(true);
}

void MainWindow::on_btnDetectRes_clicked()
{
    PositionCursor(1);
    if (associationTree.currentMonitor() == associationTree.head())
        return;
    LogPlaceLine("Detecting all resolutions at:\n", 1, "\n", Stamped);
    RedetectResolutions(associationTree);
    LogLine("Detected all resolutions successfully.\n\n");
    ClearList(ui->listWidgetMode);
    ClearList(ui->listWidgetRes);
    FillResolutions();
    SaveTree();
    PositionCursor(1);
    ui->btnDeleteAllRes->setEnabled(!associationTree.HasNoResolutions());
}

void MainWindow::on_btnDetectMode_clicked()
{
    PositionCursor(2);
    if (associationTree.currentResolution() == associationTree.currentMonitor()->resolutionsHead.get())
        return;
    LogPlaceLine("Detecting all modes at:\n", 2, "\n", Stamped);
    if (RedetectModes(associationTree)) {
        LogLine("Detected all modes successfully.\n\n");
        ClearList(ui->listWidgetMode);
        FillModes();
        SaveTree();
    } else
        LogLine("Failed to detect modes.\n\n");
    PositionCursor(2);
    ui->btnDeleteAllMode->setEnabled(!associationTree.HasNoModes());
}

void MainWindow::on_btnDeleteAllMon_clicked()
{
    LogLine("Monitors delete requested.\n\n", Stamped);
    {
        LoopEdit edit("Stopping loop...\n\n");
        LogLine("Deleting all monitors.\n");
        associationTree.DeleteAllMonitors();
        ClearList(ui->listWidgetMode);
        ClearList(ui->listWidgetRes);
        ClearList(ui->listWidgetMon);
        LogLine("Deleted all monitors successfully.\n\n");
        SaveTree();
        // Every display loses its association (also while the loop is
        // stopped, so the next start does not enforce deleted ones).
        for (LiveDisplayEntry* entry = liveDisplays.first(); entry; entry = entry->next.get()) {
            if (entry->profileName.isEmpty())
                continue;
            SetEntryProfile(*entry, QString());
            if (AppSettings.loadLinearCurveByDefault)
                edit.SwitchNow(entry);
        }
    }
    ui->btnDeleteAllMon->setEnabled(false);
    UpdateStartStopAvailability();
}

void MainWindow::on_btnDeleteAllRes_clicked()
{
    PositionCursor(1);
    if (associationTree.currentMonitor() == associationTree.head())
        return;
    LogLine("Resolutions delete requested.\n\n", Stamped);
    RunTreeEdit("Stopping loop...\n\n", HasProfileName, [this] {
        LogPlaceLine("Deleting all resolutions at:\n", 1, "\n");
        associationTree.DeleteAllResolutions();
        ClearList(ui->listWidgetMode);
        ClearList(ui->listWidgetRes);
        LogLine("Deleted all resolutions successfully.\n\n");
        SaveTree();
    });
    ui->btnDeleteAllRes->setEnabled(false);
}

namespace {

// The entry runs a mode of the current resolution's size.
bool RunsCurrentSize(const LiveDisplayEntry& entry)
{
    std::int32_t width = 0, height = 0;
    associationTree.CurrentSize(width, height);
    return static_cast<std::int32_t>(entry.displayMode.dmPelsWidth) == width
        && static_cast<std::int32_t>(entry.displayMode.dmPelsHeight) == height;
}

} // namespace

void MainWindow::on_btnDeleteAllMode_clicked()
{
    PositionCursor(2);
    if (associationTree.currentResolution() == associationTree.currentMonitor()->resolutionsHead.get())
        return;
    LogLine("Modes delete requested.\n", Stamped);
    const auto test = [](const LiveDisplayEntry& entry) { return HasProfileName(entry) && RunsCurrentSize(entry); };
    RunTreeEdit("Stopping loop...\n", test, [this] {
        LogPlaceLine("Deleting all modes at:\n", 2, "\n");
        associationTree.DeleteAllModes();
        ClearList(ui->listWidgetMode);
        LogLine("Deleted all modes successfully.\n\n");
        SaveTree();
    });
    ui->btnDeleteAllMode->setEnabled(false);
}

// Shows a list's context menu for its current row and runs act with the
// entry chosen. A list without a current row shows no menu: its commands
// would act on a sentinel.
void MainWindow::ShowListMenu(QListWidget* list, const QPoint& point, const QStringList& entries,
                              const std::function<void(const QString&)>& act)
{
    if (list->currentRow() < 0)
        return;
    QMenu menu(this);
    for (const QString& entry : entries)
        menu.addAction(entry);
    const QAction* chosen = menu.exec(list->viewport()->mapToGlobal(point));
    if (chosen)
        act(chosen->text());
}

void MainWindow::ShowMonContextMenu(const QPoint& point)
{
    PositionCursor(1);
    const bool global = associationTree.currentMonitor()->isGlobal;
    const QString change = global ? QStringLiteral("Change to Mode-specific") : QStringLiteral("Change to Global");
    ShowListMenu(ui->listWidgetMon, point, { change, QStringLiteral("Delete") }, [this](const QString& choice) {
        PositionCursor(1);
        if (choice == QLatin1String("Change to Global")) {
            RunTreeEdit("Stopping loop...\n", HasProfileName, [this] {
                associationTree.SetGlobal(true);
                panelRefreshing = true;
                ClearList(ui->listWidgetRes);
                ui->btnDetectRes->setEnabled(false);
                ui->btnDeleteAllRes->setEnabled(false);
                ClearList(ui->listWidgetMode);
                ui->btnDetectMode->setEnabled(false);
                ui->btnDeleteAllMode->setEnabled(false);
                HidePanel();
                ui->chkAssociate->setChecked(false);
                ui->radColorProfile->setChecked(false);
                ui->radPredefined->setChecked(false);
                ui->txtColorProfile->setText(QString());
                ui->cmbPredefined->setCurrentIndex(-1);
                ui->chkAssociate->show();
                panelRefreshing = false;
            });
            // The panel now edits this monitor's Global association.
            lastMonitorGlobal = true;
        } else if (choice == QLatin1String("Change to Mode-specific")) {
            {
                const DisplayDeviceA device = associationTree.CurrentDisplayDevice();
                LogEvent log;
                log.Timestamp() << "Requested change to Mode-specific at Monitor:\n"
                                << Field(device.DeviceID) << "\n"
                                << Field(device.DeviceKey) << "\n"
                                << Field(device.DeviceString) << "\n"
                                << Field(associationTree.currentMonitor()->OutputDevice) << "\n\n"
                                << Flush;
            }
            RunTreeEdit("Stopping loop...\n", HasProfileName, [this] {
                associationTree.SetGlobal(false);
                HidePanel();
                ui->btnDetectRes->setEnabled(MonitorAttached());
                ui->btnDeleteAllRes->setEnabled(true);
            });
            lastMonitorGlobal = false;
        } else if (choice == QLatin1String("Delete")) {
            LogLine("Monitor delete requested.\n", Stamped);
            RunTreeEdit("Stopping loop...\n", HasProfileName, [] {
                LogPlaceLine("Deleting ", 1, "\n");
                RemoveAndSave(&Tree::DeleteCurrentMonitor, "Successfully deleted monitor.\n\n");
            });
            ClearList(ui->listWidgetMon);
            ClearList(ui->listWidgetRes);
            ClearList(ui->listWidgetMode);
            FillMonitors();
            if (associationTree.HasNoMonitors())
                ui->btnDeleteAllMon->setEnabled(false);
            UpdateStartStopAvailability();
        }
    });
}

void MainWindow::ShowResContextMenu(const QPoint& point)
{
    PositionCursor(2);
    ShowListMenu(ui->listWidgetRes, point, { QStringLiteral("Delete") }, [this](const QString&) {
        PositionCursor(2);
        LogLine("Resolution delete requested.\n", Stamped);
        const auto test = [](const LiveDisplayEntry& e) { return HasProfileName(e) && RunsCurrentSize(e); };
        RunTreeEdit("Stopping loop...\n", test, [] {
            LogPlaceLine("Deleting resolution at:\n\n", 2, "\n\n", Plain, "\n\nResolution: ");
            RemoveAndSave(&Tree::DeleteCurrentResolution, "Successfully deleted resolution.\n\n");
        });
        ClearList(ui->listWidgetRes);
        ClearList(ui->listWidgetMode);
        PositionCursor(1);
        FillResolutions();
        PositionCursor(1);
        if (associationTree.HasNoResolutions())
            ui->btnDeleteAllRes->setEnabled(false);
    });
}

void MainWindow::ShowModeContextMenu(const QPoint& point)
{
    PositionCursor(3);
    ShowListMenu(ui->listWidgetMode, point, { QStringLiteral("Delete") }, [this](const QString& choice) {
        if (choice != QLatin1String("Delete"))
            return;
        PositionCursor(3);
        LogLine("Mode delete requested.\n", Stamped);
        const auto test = [](const LiveDisplayEntry& entry) {
            return SameMode(entry.displayMode, associationTree.CurrentDisplayMode());
        };
        RunTreeEdit("Stopping loop...\n", test, [] {
            LogPlaceLine("Deleting mode at:\n\n", 3, "\n");
            RemoveAndSave(&Tree::DeleteCurrentMode, "Successfully deleted mode.\n\n");
        });
        ClearList(ui->listWidgetMode);
        PositionCursor(2);
        FillModes();
        PositionCursor(2);
        if (associationTree.HasNoModes())
            ui->btnDeleteAllMode->setEnabled(false);
    });
}
