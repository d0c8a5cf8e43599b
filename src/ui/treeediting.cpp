/*
 * The commands position the cursor from the list rows and return when nothing is selected at their
 * level. The deletions first ask ConfirmLoss, then edit inside a LoopEdit. Each change to the tree
 * is saved through SaveTreeFile, which also refreshes the status line and the save notice, and the
 * affected lists are cleared and refilled. Deletions clear the profile of the live display entries
 * they affect; the test handed to RunTreeEdit picks which entry.
 */
#include "treeediting.h"

#include "mainwindow.h"

#include "ui_mainwindow.h"

#include "core/activitylog.h"
#include "core/loggedsave.h"
#include "live/livedisplays.h"
#include "loop/loopcontrol.h"
#include "panelcolours.h"
#include "placelog.h"
#include "settings/appsettings.h"
#include "statusview.h"
#include "tree/tree.h"
#include "tree/treefile.h"

#include <QLabel>

// The tree editing commands: Detect and Delete All for each list, and the
// edit protocol they follow (stop the loop, withdraw, edit, restart).

void MainWindow::RemoveAndSave(void (Tree::*remove)(), const char* done)
{
    (associationTree.*remove)();
    {
        // The inner block ends this log entry before the save runs.
        LogEvent log;
        log << done;
    }
    SaveTreeFile();
}

bool MainWindow::SaveTreeFile()
{
    QString problem;
    // SaveTree reports its reason in problem. An empty problem means ShowTreeFileStatus adds no
    // "Not saved" line.
    const bool saved = SaveTree(&problem);
    ShowTreeFileStatus(problem);
    RefreshStatus(); // the associations in force may have changed
    return saved;
}

void MainWindow::ShowTreeFileStatus(const QString& problem)
{
    QStringList lines;
    // A read-only copy says so from the start (lblReadOnly), not at every save.
    if (!problem.isEmpty() && DataFileSavesRefused().isEmpty()) {
        // For example, "disk is full" becomes "Not saved: disk is full. The change holds only
        // until Rampkeeper ends."; a problem already ending in a period gets no second one.
        lines << QStringLiteral("Not saved: %1 The change holds only until Rampkeeper ends.")
                     .arg(problem.endsWith(QLatin1Char('.')) ? problem : problem + QLatin1Char('.'));
    }
    const QString notice = TreeFileNotice();
    if (!notice.isEmpty())
        lines << notice;
    // With nothing to say, an existing label is hidden rather than removed, and no label is
    // created.
    if (lines.isEmpty()) {
        if (treeSaveProblem_)
            treeSaveProblem_->hide();
        return;
    }
    // The label is made on first need and then reused, its whole text replaced each time.
    if (!treeSaveProblem_)
        treeSaveProblem_ = AddStatusNotice(QStringLiteral("lblTreeSaveProblem"));
    treeSaveProblem_->setText(lines.join(QLatin1Char('\n')));
    treeSaveProblem_->show();
}

bool HasProfileName(const LiveDisplayEntry& entry)
{
    return !entry.profileName.isEmpty();
}

bool RunsCurrentSize(const LiveDisplayEntry& entry)
{
    // dmPelsWidth and dmPelsHeight are unsigned DEVMODE fields, cast to signed to compare with the
    // tree's size. Any mode running at that width and height matches.
    std::int32_t width = 0, height = 0;
    associationTree.CurrentSize(width, height);
    return static_cast<std::int32_t>(entry.displayMode.dmPelsWidth) == width
        && static_cast<std::int32_t>(entry.displayMode.dmPelsHeight) == height;
}

LiveDisplayEntry* MainWindow::Withdraw(const std::function<bool(const LiveDisplayEntry&)>& test)
{
    // Looks in liveDisplays for the display under the tree cursor. No entry, or one the test
    // rejects, changes nothing and returns null.
    LiveDisplayEntry* entry = FindEntry(liveDisplays, associationTree.CurrentDisplayDevice());
    if (!entry || !test(*entry))
        return nullptr;
    // The empty profile is what keeps a later loop start from applying the deleted association.
    // The entry is returned so the caller can hand it to SwitchNow.
    SetEntryProfile(*entry, QString());
    return entry;
}

// Withdrawing also while the loop is stopped: the entry would otherwise keep
// a deleted association, and the next start (seeing no display change)
// would enforce it. Only a loop stopped for this edit touches the display.
void MainWindow::RunTreeEdit(const char* stopLine, const std::function<bool(const LiveDisplayEntry&)>& test,
                             const std::function<void()>& edit)
{
    // loopEdit lives until this function returns, so its destruction comes after the edit and
    // after any SwitchNow call.
    LoopEdit loopEdit(stopLine);
    LiveDisplayEntry* withdrawn = Withdraw(test);
    edit();
    if (withdrawn && AppSettings.loadLinearCurveByDefault)
        loopEdit.SwitchNow(withdrawn);
}

void MainWindow::on_btnDetectMon_clicked()
{
    LogLine("Detecting new monitors, resolutions, and modes...\n", Stamped);
    // An empty tree takes the detection directly. Otherwise the lists are cleared first (their
    // handlers run with -1), a fresh tree is detected, and AddNewMonitors joins it to the current
    // one.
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
    // treeLoaded is only ever set here, never cleared.
    if (!associationTree.HasNoMonitors())
        treeLoaded = true;
    UpdateStartStopAvailability();
    SaveTreeFile();
    FillMonitors();
    if (!associationTree.HasNoMonitors())
        ui->btnDeleteAllMon->setEnabled(true);
}

void MainWindow::on_btnDetectRes_clicked()
{
    PositionCursor(1);
    // With no monitor row selected, the cursor stays at head() and there is nothing to detect.
    if (associationTree.currentMonitor() == associationTree.head())
        return;
    LogPlaceLine("Detecting all resolutions at:\n", 1, "\n", Stamped);
    if (RedetectResolutions(associationTree)) {
        LogLine("Detected all resolutions successfully.\n\n");
        // Both lists are cleared, modes first, before the resolutions are refilled from the
        // redetected tree.
        ClearList(ui->listWidgetMode);
        ClearList(ui->listWidgetRes);
        FillResolutions();
        SaveTreeFile();
    } else {
        // Unplugged since it was selected: the tree and the file stay as they were.
        LogLine("Failed to detect resolutions: the monitor is not attached.\n\n");
    }
    // The cursor is realigned with the list rows after the refill, so HasNoResolutions reads the
    // selected monitor.
    PositionCursor(1);
    ui->btnDeleteAllRes->setEnabled(!associationTree.HasNoResolutions());
}

void MainWindow::on_btnDetectMode_clicked()
{
    PositionCursor(2);
    // If the cursor is still at the resolutions' head node, no resolution row is selected.
    if (associationTree.currentResolution() == associationTree.currentMonitor()->resolutionsHead.get())
        return;
    LogPlaceLine("Detecting all modes at:\n", 2, "\n", Stamped);
    if (RedetectModes(associationTree)) {
        LogLine("Detected all modes successfully.\n\n");
        ClearList(ui->listWidgetMode);
        FillModes();
        SaveTreeFile();
    } else
        LogLine("Failed to detect modes.\n\n");
    PositionCursor(2);
    ui->btnDeleteAllMode->setEnabled(!associationTree.HasNoModes());
}

void MainWindow::on_btnDeleteAllMon_clicked()
{
    // Counts the associations on every monitor, starting after the head node; ConfirmLoss words
    // the loss from that count.
    int count = 0;
    for (const Monitor* m = associationTree.head()->next.get(); m; m = m->next.get())
        count += AssociationCount(*m);
    if (!ConfirmLoss(count, QStringLiteral("Delete All Monitors"),
                     QStringLiteral("Delete all monitors and %1?").arg(AssociationsPhrase(count, "their")),
                     QStringLiteral("Detect brings the attached monitors back, but not their associations."),
                     QStringLiteral("Delete All")))
        return;
    LogLine("Monitors delete requested.\n\n", Stamped);
    {
        // This block bounds the LoopEdit: it ends after the save and after every display is
        // withdrawn, before the buttons are updated.
        LoopEdit edit("Stopping loop...\n\n");
        LogLine("Deleting all monitors.\n");
        associationTree.DeleteAllMonitors();
        // The lists are cleared bottom-up, so each upper list's -1 handler finds the lists below
        // it already empty.
        ClearList(ui->listWidgetMode);
        ClearList(ui->listWidgetRes);
        ClearList(ui->listWidgetMon);
        LogLine("Deleted all monitors successfully.\n\n");
        SaveTreeFile();
        // Every display loses its association (also while the loop is
        // stopped, so the next start does not enforce deleted ones).
        for (LiveDisplayEntry* entry = liveDisplays.first(); entry; entry = entry->next.get()) {
            // Only entries with a profile are cleared and handed to SwitchNow.
            if (entry->profileName.isEmpty())
                continue;
            SetEntryProfile(*entry, QString());
            if (AppSettings.loadLinearCurveByDefault)
                edit.SwitchNow(entry);
        }
    }
    ui->btnDeleteAllMon->setEnabled(false);
    // With no monitors left, Start/Stop stays offered only while the loop is on.
    UpdateStartStopAvailability();
}

void MainWindow::on_btnDeleteAllRes_clicked()
{
    PositionCursor(1);
    if (associationTree.currentMonitor() == associationTree.head())
        return;
    const int count = AssociationCount(*associationTree.currentMonitor());
    if (!ConfirmLoss(count, QStringLiteral("Delete All Resolutions"),
                     QStringLiteral("Delete all resolutions of \u201c%1\u201d and %2?")
                         .arg(CurrentMonitorName(), AssociationsPhrase(count, "their")),
                     QStringLiteral("Their modes go with them."), QStringLiteral("Delete All")))
        return;
    // The cursor is rebuilt from the list rows after the confirmation returns, so the edit acts on
    // the rows selected then.
    PositionCursor(1);
    LogLine("Resolutions delete requested.\n\n", Stamped);
    // HasProfileName alone is the test: every resolution of the monitor goes, so the display's
    // association is withdrawn whatever it runs.
    RunTreeEdit("Stopping loop...\n\n", HasProfileName, [this] {
        LogPlaceLine("Deleting all resolutions at:\n", 1, "\n");
        associationTree.DeleteAllResolutions();
        ClearList(ui->listWidgetMode);
        ClearList(ui->listWidgetRes);
        LogLine("Deleted all resolutions successfully.\n\n");
        SaveTreeFile();
    });
    ui->btnDeleteAllRes->setEnabled(false);
}

void MainWindow::on_btnDeleteAllMode_clicked()
{
    PositionCursor(2);
    if (associationTree.currentResolution() == associationTree.currentMonitor()->resolutionsHead.get())
        return;
    const int count = AssociationCount(*associationTree.currentResolution());
    if (!ConfirmLoss(
            count, QStringLiteral("Delete All Modes"),
            QStringLiteral("Delete all modes of %1 on \u201c%2\u201d and %3?")
                .arg(associationTree.ResolutionItemText(), CurrentMonitorName(), AssociationsPhrase(count, "their")),
            QStringLiteral("Detect brings the modes back, but not their associations."), QStringLiteral("Delete All")))
        return;
    PositionCursor(2);
    LogLine("Modes delete requested.\n", Stamped);
    // Only the current resolution's modes go, so a display loses its association only while it
    // runs that size. For example, deleting the modes of 1920×1080 withdraws nothing from a
    // display running 2560×1440.
    const auto test = [](const LiveDisplayEntry& entry) { return HasProfileName(entry) && RunsCurrentSize(entry); };
    RunTreeEdit("Stopping loop...\n", test, [this] {
        LogPlaceLine("Deleting all modes at:\n", 2, "\n");
        associationTree.DeleteAllModes();
        ClearList(ui->listWidgetMode);
        LogLine("Deleted all modes successfully.\n\n");
        SaveTreeFile();
    });
    ui->btnDeleteAllMode->setEnabled(false);
}
