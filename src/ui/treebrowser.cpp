/*
 * The row handlers below rebuild the tree cursor from the list rows with PositionCursor. Each then
 * clears the lists beneath its own, refills the next list and sets its Detect and Delete All
 * buttons. The mode row, or a global monitor's own mode, fills the association panel through
 * ModeSelectionChange. Clearing a list runs these handlers again with row -1, which only disables
 * buttons, hides the panel or empties the mode list. status_ supplies the marks put on refilled
 * items.
 */
#include "mainwindow.h"

#include "ui_mainwindow.h"

#include "core/activitylog.h"
#include "listfill.h"
#include "live/livedisplays.h"
#include "panelcolours.h"
#include "settings/appsettings.h"
#include "statusview.h"
#include "tree/tree.h"

// The tree browser: the three lists filled from associationTree, the cursor
// that follows their selection, and the panel shown for the selected place.

void MainWindow::FillMonitors()
{
    FillMonitorList(associationTree, *ui->listWidgetMon);
    // head() is a node that comes before the first monitor, so marking starts at its next.
    MarkMonitorItems(*ui->listWidgetMon, associationTree.head()->next.get(), status_);
}

void MainWindow::FillResolutions()
{
    // Reads the cursor, so the caller must already have positioned it on a monitor.
    Monitor* monitor = associationTree.currentMonitor();
    FillResolutionList(associationTree, *ui->listWidgetRes);
    MarkResolutionItems(*ui->listWidgetRes, *monitor, status_);
}

void MainWindow::FillModes()
{
    Monitor* monitor = associationTree.currentMonitor();
    Resolution* resolution = associationTree.currentResolution();
    FillModeList(associationTree, *ui->listWidgetMode);
    MarkModeItems(*ui->listWidgetMode, *monitor, *resolution, status_);
}

// Emptying a list with a current row runs its row handler with -1 before
// clear() returns; the commands count on that.
void MainWindow::ClearList(QListWidget* list)
{
    list->clear();
}

void MainWindow::PositionCursor(int levels)
{
    // Each level steps one past currentRow because the reset cursor sits before the first node.
    // Row 2 takes three NextMonitor calls to reach the third monitor. Row -1 takes none and leaves
    // the cursor at head(), which the Detect and Delete All commands test for.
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
    // Polls the displays into a fresh local list instead of reading liveDisplays, so the answer is
    // for this moment.
    PollDisplays(attached);
    return FindEntry(attached, associationTree.CurrentDisplayDevice()) != nullptr;
}

void MainWindow::HidePanel()
{
    for (QWidget* widget : std::initializer_list<QWidget*> { ui->chkAssociate, ui->radColorProfile, ui->radPredefined,
                                                             ui->txtColorProfile, ui->btnColorProfileBrowse,
                                                             ui->cmbPredefined, ui->btnAssociateProfile })
        widget->hide();
    ShowPathRefused(QString());
}

void MainWindow::on_listWidgetMon_currentRowChanged(int row)
{
    ShowNightLightBox(row < 0 ? nullptr : associationTree.currentMonitor());
    // Row -1 comes when the monitor list is cleared. After a global monitor, the panel it showed
    // is hidden; otherwise only the resolution buttons go off.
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
    // These are cleared before the cursor moves, so their handlers run with -1 first: the mode
    // buttons go off, and the panel is hidden.
    ClearList(ui->listWidgetRes);
    ClearList(ui->listWidgetMode);
    PositionCursor(1);
    Monitor* monitor = associationTree.currentMonitor();
    if (monitor->isGlobal) {
        // A global monitor has no resolutions. Pointing the mode cursor at its globalMode lets
        // ModeSelectionChange, which reads currentMode(), show the global association at once.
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
    ShowNightLightBox(monitor);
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
    // Every panel widget goes back to unchecked, empty or index 0 first, so nothing from the
    // previous mode leaks into the branch taken below.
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
    // There are three cases. With no association, only the unchecked checkbox shows. A name found
    // exactly (case-sensitive) in the combo, with no ramp read from a file, selects the predefined
    // choice. Anything else is shown as a profile path. So a name differing from a combo entry
    // only in case is shown as a path.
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
        SetProfilePath(name);
        if (!mode->hasFileRamp)
            ui->txtColorProfile->setStyleSheet(red);
        MarkUnreadProfile(mode);
        ui->chkAssociate->show();
        ui->radColorProfile->show();
        ui->radPredefined->show();
        ui->txtColorProfile->show();
        ui->btnColorProfileBrowse->show();
    }
    ui->btnAssociateProfile->hide();
}
