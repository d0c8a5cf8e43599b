#include "mainwindow.h"

#include "ui_mainwindow.h"

#include "core/version.h"
#include "statusview.h"
#include "tray/tray.h"
#include "tree/tree.h"

#include <QCoreApplication>
#include <QListWidget>

#include <atomic>

// What the window says about the ramps: the status line, the tray icon's
// tip, and the marks on the lists, all from one KeptStatus.

namespace {

// The window that shows the status; GUI thread only.
MainWindow* statusWindow = nullptr;
// A refresh is on its way to the GUI thread: the loop publishes once per
// monitor in a pass, which comes to one refresh.
std::atomic<bool> refreshPosted { false };

template <typename Node> Node* NodeAt(Node* first, int row)
{
    Node* node = row >= 0 ? first : nullptr;
    for (int i = 0; node && i < row; ++i)
        node = node->next.get();
    return node;
}

} // namespace

void WatchKeptStatus(MainWindow* window)
{
    statusWindow = window;
    if (!window) {
        SetKeptStatusListener(nullptr);
        return;
    }
    // On the loop's thread: only a note to the GUI thread, which asks for
    // the status itself.
    SetKeptStatusListener([] {
        if (refreshPosted.exchange(true))
            return;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [] {
                refreshPosted = false;
                if (statusWindow)
                    statusWindow->RefreshStatus();
            },
            Qt::QueuedConnection);
    });
}

void MainWindow::RefreshStatus()
{
    status_ = CurrentKeptStatus();
    const QString monitors = MonitorsText(status_);
    statusLine_->setText(KeptText(status_) + QStringLiteral(" \u2014 ") + monitors);
    statusLine_->setToolTip(StatusDetails(status_));
    const QString version = QLatin1String(programVersionText);
    trayIcon->SetToolTip((status_.kept ? QStringLiteral("Rampkeeper %1 keeps the ramps loaded")
                                       : QStringLiteral("Rampkeeper %1 is stopped: the ramps are not kept"))
                             .arg(version)
                         + QLatin1Char('\n') + monitors);
    MarkLists();
}

void MainWindow::MarkLists()
{
    Monitor* first = associationTree.head()->next.get();
    MarkMonitorItems(*ui->listWidgetMon, first, status_);
    const Monitor* monitor = NodeAt(first, ui->listWidgetMon->currentRow());
    if (!monitor || monitor->isGlobal)
        return;
    MarkResolutionItems(*ui->listWidgetRes, *monitor, status_);
    if (const Resolution* resolution = NodeAt(monitor->resolutionsHead->next.get(), ui->listWidgetRes->currentRow()))
        MarkModeItems(*ui->listWidgetMode, *monitor, *resolution, status_);
}

void MainWindow::KeepSelectionVisible()
{
    for (QListWidget* list : { ui->listWidgetMon, ui->listWidgetRes, ui->listWidgetMode }) {
        QPalette palette = list->palette();
        for (const QPalette::ColorRole role : { QPalette::Highlight, QPalette::HighlightedText })
            palette.setBrush(QPalette::Inactive, role, palette.brush(QPalette::Active, role));
        list->setPalette(palette);
    }
}

QString MainWindow::CurrentMonitorName() const
{
    return associationTree.MonitorItemText().section(QLatin1Char('\n'), 0, 0);
}
