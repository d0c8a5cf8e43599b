#include "mainwindow.h"

#include "ui_mainwindow.h"

#include "nightlightmenu.h"

#include "aboutbox.h"
#include "core/loggedsave.h"
#include "core/version.h"
#include "eventtap.h"
#include "loop/loopcontrol.h"
#include "loop/mythread.h"
#include "panelcolours.h"
#include "screenfit.h"
#include "settings/appsettings.h"
#include "tray/tray.h"
#include "tree/tree.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>

// The window itself: construction, the close and minimise paths, and the
// menu bar's commands. The rest of the class lives beside it: trayicon.cpp,
// treebrowser.cpp, associationeditor.cpp, treeediting.cpp, contextmenus.cpp.

MainWindow* mainWindow = nullptr;

namespace {

// The form as drawn: the window's width, and below the lists a margin.
QSize FormExtent(const QWidget& form, int drawnWidth)
{
    QRect used;
    for (const QWidget* child : form.findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        used |= child->geometry();
    return QSize(std::max(drawnWidth, used.right() + 1), used.bottom() + 1 + 10);
}

} // namespace

MainWindow::MainWindow(const QStringList& arguments, QWidget* parent)
    : QMainWindow(parent)
    , ui(new Ui::MainWindow)
{
    ui->setupUi(this);
    setWindowTitle(QStringLiteral("Rampkeeper v%1 by Oltravin").arg(QLatin1String(programVersionText)));
    lastMonitorGlobal = false;
    // The drawn size where the screen holds it, else what it holds, with
    // the lists and the panel scrolling.
    const QSize drawn = size();
    QWidget* form = takeCentralWidget();
    form->resize(FormExtent(*form, drawn.width()));
    setCentralWidget(ScreenFit::ScrollingForm(form));
    fit_ = new ScreenFit(this, drawn);

    statusPanel_ = new QWidget(statusBar());
    statusPanel_->setObjectName(QStringLiteral("statusPanel"));
    auto* lines = new QVBoxLayout(statusPanel_);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(2);
    statusLine_ = new QLabel(statusPanel_);
    statusLine_->setObjectName(QStringLiteral("lblStatus"));
    statusLine_->setAccessibleName(QStringLiteral("Status"));
    statusLine_->setWordWrap(true);
    statusLine_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    lines->addWidget(statusLine_);
    statusBar()->addWidget(statusPanel_, 1);

    ui->btnDetectMon->setShortcut(QKeySequence::Refresh);
    ui->btnDetectMon->setToolTip(QStringLiteral("Detect monitors (%1)")
                                     .arg(QKeySequence(QKeySequence::Refresh).toString(QKeySequence::NativeText)));
    // Ctrl+Q as Linux programs have it (QKeySequence::Quit is empty where
    // the platform's scheme has no quit key).
    ui->actionExit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    KeepSelectionVisible();
    // The lists are followed by their current row. Focus entering a list
    // with none makes the first row current without selecting it, so the
    // selection follows the current row: the row shown is the row lit.
    for (QListWidget* list : { ui->listWidgetMon, ui->listWidgetRes, ui->listWidgetMode }) {
        connect(list, &QListWidget::currentRowChanged, list, [list](int row) {
            if (row >= 0 && !list->item(row)->isSelected())
                list->selectionModel()->select(list->currentIndex(), QItemSelectionModel::ClearAndSelect);
        });
    }

    ui->actionStart->setEnabled(false);
    ui->btnDetectRes->setEnabled(false);
    ui->btnDeleteAllRes->setEnabled(false);
    ui->btnDetectMode->setEnabled(false);
    ui->btnDeleteAllMode->setEnabled(false);
    HidePanel();
    ui->btnDetectMon->setFocus();

    FillPredefinedChoices();
    AddEmptyListHint();
    CreateNightLightBox();

    if (!associationTree.HasNoMonitors()) {
        ui->actionStart->setEnabled(true);
        FillMonitors();
    }
    ShowTreeFileStatus(QString()); // a Tree.txt not read whole says so at once
    // So does a Settings.txt: the defaults in force would otherwise pass for
    // the user's choices.
    if (const QString notice = SettingsFileNotice(); !notice.isEmpty())
        AddStatusNotice(QStringLiteral("lblSettingsNotRead"))->setText(notice);

    // Another copy saves in the data folder: said from the start, not only
    // at the first change that is not saved.
    if (const QString refusal = DataFileSavesRefused(); !refusal.isEmpty())
        AddStatusNotice(QStringLiteral("lblReadOnly"))
            ->setText(refusal + QStringLiteral(" Changes made here hold only until Rampkeeper ends."));

    CreateTrayIcon();
    new NightLightMenu(ui->menuSave_Tree, ui->actionExit, this);
    new NightLightMenu(trayMenu, trayExitAction_, this);
    SetLoopIndicator([this](bool on) { ShowLoopState(on); });

    // What the command line asks of the window and the loop. Start-up only
    // builds the window for a command line it accepts.
    const bool hide = arguments.size() == 1 && arguments[0] == QLatin1String("-hide");
    const bool startDirectly = arguments.size() == 1 && !hide;
    const bool startHidden = arguments.size() == 2;
    startedHidden = hide || startHidden;
    SetTrayShowHideText(startedHidden ? QStringLiteral("Show") : QStringLiteral("Hide"));
    SetTrayLoopIcon(startDirectly || startHidden);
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
    if (startedHidden)
        CheckReachableLater();

    for (QListWidget* list : { ui->listWidgetMon, ui->listWidgetRes, ui->listWidgetMode })
        list->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(ui->listWidgetMon, &QWidget::customContextMenuRequested, this, &MainWindow::ShowMonContextMenu);
    connect(ui->listWidgetRes, &QWidget::customContextMenuRequested, this, &MainWindow::ShowResContextMenu);
    connect(ui->listWidgetMode, &QWidget::customContextMenuRequested, this, &MainWindow::ShowModeContextMenu);
    WatchKeptStatus(this);
    RefreshStatus();
}

void MainWindow::AddEmptyListHint()
{
    QListWidget* list = ui->listWidgetMon;
    auto* hint = new QLabel(QStringLiteral("No monitors yet. Detect adds the attached monitors with their "
                                           "resolutions and modes."),
                            list->viewport());
    hint->setObjectName(QStringLiteral("lblNoMonitors"));
    hint->setWordWrap(true);
    hint->setAlignment(Qt::AlignCenter);
    hint->setEnabled(false); // drawn in the dimmed colour of a placeholder
    hint->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto place = [list, hint] {
        hint->setGeometry(list->viewport()->rect().adjusted(6, 6, -6, -6));
        hint->setVisible(list->count() == 0);
    };
    connect(list->model(), &QAbstractItemModel::rowsInserted, hint, place);
    connect(list->model(), &QAbstractItemModel::rowsRemoved, hint, place);
    connect(list->model(), &QAbstractItemModel::modelReset, hint, place);
    list->viewport()->installEventFilter(new EventTap(hint, [place](QEvent* event) {
        if (event->type() == QEvent::Resize)
            place();
    }));
    place();
}

void MainWindow::DetectOnFirstStart()
{
    if (associationTree.HasNoMonitors())
        on_btnDetectMon_clicked();
}

MainWindow::~MainWindow()
{
    WatchKeptStatus(nullptr);
    SetLoopIndicator(nullptr);
    delete trayIcon;
    delete trayMenu;
    delete ui;
}

void MainWindow::changeEvent(QEvent* event)
{
    // The tray's show/hide entry follows minimising (trayicon.cpp).
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow())
        RefreshStatus();
    else if (event->type() == QEvent::PaletteChange)
        KeepSelectionVisible(); // the desktop's colours changed
}

void MainWindow::ShowNotice(const QString& objectName, const QString& text)
{
    AddStatusNotice(objectName)->setText(text);
}

QLabel* MainWindow::AddStatusNotice(const QString& objectName)
{
    // A widget of the status bar, not a status message: hovering a menu
    // entry would wipe a message.
    auto* notice = new QLabel(statusPanel_);
    notice->setObjectName(objectName);
    notice->setStyleSheet(red);
    notice->setWordWrap(true);
    notice->setTextInteractionFlags(Qt::TextSelectableByMouse);
    statusPanel_->layout()->addWidget(notice);
    return notice;
}

bool MainWindow::ConfirmLoss(int associations, const QString& title, const QString& question, const QString& detail,
                             const QString& action)
{
    if (associations == 0)
        return true;
    QMessageBox box(QMessageBox::Warning, title, question, QMessageBox::NoButton, this);
    box.setObjectName(QStringLiteral("confirmLoss"));
    box.setInformativeText(detail);
    QPushButton* go = box.addButton(action, QMessageBox::DestructiveRole);
    QPushButton* cancel = box.addButton(QMessageBox::Cancel);
    box.setDefaultButton(cancel);
    box.setEscapeButton(cancel);
    box.exec();
    return box.clickedButton() == go;
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // Without a tray icon a stopped loop keeps nothing: closing ends the
    // program. A running one is never stopped by closing a window.
    LogTrayKind();
    if (!TrayIconInUse() && !loopOn) {
        event->accept();
        ExitProgram();
        return;
    }
    for (const SideWindow& side : std::as_const(sideWindows_)) {
        if (side.window && side.window->isVisible())
            side.window->hide();
    }
    QTimer::singleShot(0, this, &QWidget::hide);
    SetTrayShowHideText(QStringLiteral("Show"));
    event->ignore();
    if (!TrayIconInUse())
        TellStillRunning();
}

void MainWindow::on_actionStart_triggered()
{
    StartStopCommand();
}

void MainWindow::on_actionExit_triggered()
{
    ExitProgram();
}

void MainWindow::on_actionSettings_triggered()
{
    emit SettingsRequested();
}

void MainWindow::on_actionDonate_triggered()
{
    emit DonateRequested();
}

void MainWindow::on_actionAbout_triggered()
{
    ShowAboutBox(this);
}

void MainWindow::on_actionAbout_Qt_triggered()
{
    QMessageBox::aboutQt(this);
}
