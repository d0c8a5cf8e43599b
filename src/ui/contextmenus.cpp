/*
 * Holds the context menus of the monitor, resolution and mode lists. ShowListMenu shows a menu for
 * the list's current row and passes the chosen entry's text to a callback. Each callback confirms
 * the loss with ConfirmLoss and logs the request. It then edits the tree and saves it inside
 * RunTreeEdit, and refills the lists afterwards. The tree cursor is placed again with
 * PositionCursor after each dialog and after each edit. The menu and the confirmation both run an
 * event loop, and saving the tree leaves the cursor on the last node it visited.
 */
#include "mainwindow.h"

#include "ui_mainwindow.h"

#include "core/activitylog.h"
#include "live/livedisplays.h"
#include "loop/loopcontrol.h"
#include "placelog.h"
#include "settings/appsettings.h"
#include "statusview.h"
#include "tree/tree.h"
#include "tree/treefile.h"
#include "treeediting.h"

#include <QMenu>

// The lists' context menus: delete one entry, and switch a monitor between
// Global and Mode-specific.

// Shows a list's context menu for its current row and runs act with the
// entry chosen. A list without a current row shows no menu: its commands
// would act on a sentinel.
void MainWindow::ShowListMenu(QListWidget* list, const QPoint& point, const QStringList& entries,
                              const std::function<void(const QString&)>& act)
{
    // A row of -1 means the list has no current entry.
    if (list->currentRow() < 0)
        return;
    QMenu menu(this);
    for (const QString& entry : entries)
        menu.addAction(entry);
    // The point is given in the viewport's coordinates. exec returns null when the menu closes
    // without a choice, and act is then not called.
    const QAction* chosen = menu.exec(list->viewport()->mapToGlobal(point));
    if (chosen)
        act(chosen->text());
}

void MainWindow::ShowMonContextMenu(const QPoint& point)
{
    PositionCursor(1);
    // The first entry depends on the monitor's current kind. The callback matches the chosen text
    // against these same strings, so the two must stay identical.
    const bool global = associationTree.currentMonitor()->isGlobal;
    const QString change = global ? QStringLiteral("Change to Mode-specific") : QStringLiteral("Change to Global");
    ShowListMenu(ui->listWidgetMon, point, { change, QStringLiteral("Delete") }, [this](const QString& choice) {
        PositionCursor(1);
        const Monitor& monitor = *associationTree.currentMonitor();
        const QString name = CurrentMonitorName();
        if (choice == QLatin1String("Change to Global")) {
            if (!ConfirmLoss(AssociationCount(monitor), QStringLiteral("Change to Global"),
                             QStringLiteral("Change \u201c%1\u201d to one association for all its modes?").arg(name),
                             QStringLiteral("Its resolutions and modes go, with %1.")
                                 .arg(AssociationsPhrase(AssociationCount(monitor), "their")),
                             QStringLiteral("Change to Global")))
                return;
            // Placed again: the confirmation ran an event loop in which the selection may have
            // changed.
            PositionCursor(1);
            RunTreeEdit("Stopping loop...\n", HasProfileName, [this] {
                associationTree.SetGlobal(true);
                // While this is set, the toggle handlers neither show the store button nor scroll
                // to the panel. They also skip the rule that keeps one radio checked. Without it,
                // unchecking both radios below would check one again.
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
                // Leaves the built-in name blank. ChooseSource refuses a blank name, so a store
                // cannot clear the association under the guise of a choice.
                ui->cmbPredefined->setCurrentIndex(-1);
                ui->chkAssociate->show();
                panelRefreshing = false;
                // Saved like every other edit, or the old kind would come
                // back at the next start, associations and all.
                SaveTreeFile();
            });
            // The panel now edits this monitor's Global association.
            lastMonitorGlobal = true;
        } else if (choice == QLatin1String("Change to Mode-specific")) {
            // A monitor without a globalMode shows empty parentheses here rather than a name.
            if (!ConfirmLoss(AssociationCount(monitor), QStringLiteral("Change to Mode-specific"),
                             QStringLiteral("Change \u201c%1\u201d to one association per mode?").arg(name),
                             QStringLiteral("Its association for all modes (%1) goes.")
                                 .arg(monitor.globalMode ? monitor.globalMode->profileName : QString()),
                             QStringLiteral("Change to Mode-specific")))
                return;
            PositionCursor(1);
            {
                // Read before the edit, so the log names the monitor as it was when the change was
                // asked for.
                const DisplayDeviceA device = associationTree.CurrentDisplayDevice();
                LogEvent log;
                log.Timestamp() << "Requested change to Mode-specific at Monitor:\n"
                                << FieldBytes(device.DeviceID) << "\n"
                                << FieldBytes(device.DeviceKey) << "\n"
                                << FieldBytes(device.DeviceString) << "\n"
                                << FieldBytes(associationTree.currentMonitor()->OutputDevice) << "\n\n"
                                << Flush;
            }
            RunTreeEdit("Stopping loop...\n", HasProfileName, [this] {
                associationTree.SetGlobal(false);
                HidePanel();
                // Detect needs an attached monitor, while Delete All is offered whether or not one
                // is attached.
                ui->btnDetectRes->setEnabled(MonitorAttached());
                ui->btnDeleteAllRes->setEnabled(true);
                SaveTreeFile(); // last: it moves the tree's cursor
            });
            lastMonitorGlobal = false;
        } else if (choice == QLatin1String("Delete")) {
            // Counted once and used both to decide whether to ask and to word the question.
            const int count = AssociationCount(monitor);
            if (!ConfirmLoss(
                    count, QStringLiteral("Delete Monitor"),
                    QStringLiteral("Delete the monitor \u201c%1\u201d and %2?").arg(name, AssociationsPhrase(count)),
                    QStringLiteral("Its resolutions and modes go with it. Detect brings the monitor back, "
                                   "but not its associations."),
                    QStringLiteral("Delete")))
                return;
            PositionCursor(1);
            LogLine("Monitor delete requested.\n", Stamped);
            RunTreeEdit("Stopping loop...\n", HasProfileName, [this] {
                LogPlaceLine("Deleting ", 1, "\n");
                RemoveAndSave(&Tree::DeleteCurrentMonitor, "Successfully deleted monitor.\n\n");
            });
            // All three lists are emptied, and only the monitor list is refilled, because the
            // deleted monitor's resolutions and modes are gone with it.
            ClearList(ui->listWidgetMon);
            ClearList(ui->listWidgetRes);
            ClearList(ui->listWidgetMode);
            FillMonitors();
            // The last monitor is gone, so Delete All has nothing left to act on.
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
        const int count = AssociationCount(*associationTree.currentResolution());
        if (!ConfirmLoss(
                count, QStringLiteral("Delete Resolution"),
                QStringLiteral("Delete the resolution %1 of \u201c%2\u201d and %3?")
                    .arg(associationTree.ResolutionItemText(), CurrentMonitorName(), AssociationsPhrase(count)),
                QStringLiteral("Its modes go with it."), QStringLiteral("Delete")))
            return;
        PositionCursor(2);
        LogLine("Resolution delete requested.\n", Stamped);
        // Only live entries that pass both HasProfileName and RunsCurrentSize are handed to the
        // edit.
        const auto test = [](const LiveDisplayEntry& e) { return HasProfileName(e) && RunsCurrentSize(e); };
        RunTreeEdit("Stopping loop...\n", test, [this] {
            LogPlaceLine("Deleting resolution at:\n\n", 2, "\n\n", Plain, "\n\nResolution: ");
            RemoveAndSave(&Tree::DeleteCurrentResolution, "Successfully deleted resolution.\n\n");
        });
        ClearList(ui->listWidgetRes);
        ClearList(ui->listWidgetMode);
        // The save inside the edit moved the cursor. It is placed on the monitor again before the
        // refill and once more before the emptiness check reads it.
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
        // Delete is the only entry, so this guards against any other text.
        if (choice != QLatin1String("Delete"))
            return;
        PositionCursor(3);
        // Copied before the dialog. An empty name counts as no association to lose; any other name
        // counts as one.
        const QString association = associationTree.currentMode()->profileName;
        if (!ConfirmLoss(association.isEmpty() ? 0 : 1, QStringLiteral("Delete Mode"),
                         QStringLiteral("Delete the mode %1 of \u201c%2\u201d and its association (%3)?")
                             .arg(associationTree.ModeItemText(), CurrentMonitorName(), association),
                         QStringLiteral("Detect brings the mode back, but not its association."),
                         QStringLiteral("Delete")))
            return;
        PositionCursor(3);
        LogLine("Mode delete requested.\n", Stamped);
        // Matches live entries whose mode equals the mode under the tree's cursor at the moment
        // the test runs.
        const auto test = [](const LiveDisplayEntry& entry) {
            return SameMode(entry.displayMode, associationTree.CurrentDisplayMode());
        };
        RunTreeEdit("Stopping loop...\n", test, [this] {
            LogPlaceLine("Deleting mode at:\n\n", 3, "\n");
            RemoveAndSave(&Tree::DeleteCurrentMode, "Successfully deleted mode.\n\n");
        });
        ClearList(ui->listWidgetMode);
        // The mode is deleted, so the list is refilled from its resolution, and the cursor is
        // placed there again before the emptiness check.
        PositionCursor(2);
        FillModes();
        PositionCursor(2);
        if (associationTree.HasNoModes())
            ui->btnDeleteAllMode->setEnabled(false);
    });
}
