#include "settingswindow.h"

#include "ui_settingswindow.h"

#include "core/activitylog.h"
#include "core/loggedsave.h"
#include "live/livedisplays.h"
#include "loop/loopcontrol.h"
#include "loop/mythread.h"
#include "settings/appsettings.h"
#include "settings/runonstartup.h"
#include "update/updatecheck.h"
#include "update/urls.h"

#include "nightlightsection.h"
#include "screenfit.h"

#include <QCloseEvent>
#include <QLabel>
#include <QShortcut>

#include <utility>

settings* settingsDialog = nullptr;

namespace {

// The combo's items, by index: "8-bit", "10-bit", "Default" (no clamp).
constexpr std::int32_t depthOfIndex[] = { 8, 10, 0 };

int IndexOfDepth(std::int32_t depth)
{
    return depth == 8 ? 0 : depth == 10 ? 1 : 2;
}

// The polling period as typed: a whole number of milliseconds from
// minimumPollingPeriod to the largest signed 32-bit value, or nothing (false).
bool ParsePeriod(const QString& text, std::uint32_t& period)
{
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    if (!ok || value < static_cast<int>(minimumPollingPeriod))
        return false;
    period = static_cast<std::uint32_t>(value);
    return true;
}

} // namespace

settings::settings(QWidget* parent)
    : QWidget(parent)
    , ui(new Ui::settings)
{
    ui->setupUi(this);
    // Beside the other controls; placed before they move onto the form.
    nightSection_ = new NightLightSection(this);
    nightSection_->setGeometry(425, 4, 250, 270);
    connect(nightSection_, &NightLightSection::Edited, this, [this] {
        const bool differs = nightSection_->Differs();
        if (differs != changed_[NightLightControls]) {
            changed_[NightLightControls] = differs;
            changeCount_ += differs ? 1 : -1;
        }
        ShowHideApply();
    });
    // Read after the left column, before the buttons.
    QWidget* previous = ui->chkMinimizeToTray;
    for (QWidget* w : nightSection_->TabOrder()) {
        setTabOrder(previous, w);
        previous = w;
    }
    setTabOrder(previous, ui->btnOK);
    formSize_ = size();
    fit_ = ScreenFit::ForChildren(this);
    form_ = fit_->Form();
    // Escape is Cancel, as in any dialog.
    connect(new QShortcut(QKeySequence::Cancel, this), &QShortcut::activated, this, &settings::on_btnCancel_pressed);
    ui->btnOK->setFocus();
    ui->chkCheckForUpdates->setToolTip(
        tr("Once a day, asks %1 for the newest release's version number: a plain web request, which tells "
           "that server your IP address and your language, and nothing about your monitors, profiles or "
           "settings.")
            .arg(UpdateFileUrl().toDisplayString(QUrl::RemoveUserInfo)));
    ui->txtPollingPeriod->setToolTip(
        tr("Milliseconds between two checks of the displays: %1 to 2147483647.").arg(minimumPollingPeriod));
    loading_ = true;
    ui->cmbLUTBitDepthClamp->addItem(tr("8-bit"));
    ui->cmbLUTBitDepthClamp->addItem(tr("10-bit"));
    ui->cmbLUTBitDepthClamp->addItem(tr("Default"));
    loading_ = false;
    Load();
}

settings::~settings()
{
    delete ui;
}

void settings::Load()
{
    loading_ = true;
    if (AppSettings.defCPAssocMode)
        ui->radModeSpecific->setChecked(true);
    else
        ui->radGlobal->setChecked(true);
    ui->chkLoadLinearCurveByDefault->setChecked(AppSettings.loadLinearCurveByDefault);
    ui->chkLoadLinearCurveOnExit->setChecked(AppSettings.loadLinearCurveOnExit);
    ui->chkLockLoadedProfiles->setChecked(AppSettings.lockLoadedProfiles);
    ui->chkPublishProfileInForce->setChecked(AppSettings.publishProfileInForce);
    ui->txtPollingPeriod->setText(QString::number(static_cast<std::uint32_t>(AppSettings.pollingPeriod)));
    ui->cmbLUTBitDepthClamp->setCurrentIndex(IndexOfDepth(AppSettings.LUTBitDepth));
    ui->chkEnableTrayIcon->setChecked(AppSettings.enableTrayIcon);
    ui->chkCheckForUpdates->setChecked(AppSettings.checkForUpdates);
    const std::uint32_t run = AppSettings.runOnStartup;
    ui->chkStartAutomatically->setChecked(run & 1u);
    ui->chkMinimizeToTray->setChecked(run & 2u);
    nightSection_->Load();
    loading_ = false;
    for (bool& flag : changed_)
        flag = false;
    changeCount_ = 0;
    periodValid_ = true;
    ui->txtPollingPeriod->setStyleSheet(QString());
    ShowHideApply();
}

// --- Change tracking --------------------------------------------------------

void settings::TrackToggle(Tracked control, bool checked, bool inForce)
{
    if (loading_)
        return;
    pending_[control] = checked;
    const bool differs = checked != inForce;
    if (differs != changed_[control]) {
        changed_[control] = differs;
        changeCount_ += differs ? 1 : -1;
    }
    ShowHideApply();
}

void settings::TrackValue(Tracked control, bool differs)
{
    if (!changed_[control]) {
        changed_[control] = true;
        ++changeCount_;
    } else if (!differs) {
        changed_[control] = false;
        --changeCount_;
    }
    ShowHideApply();
}

void settings::on_radModeSpecific_toggled(bool checked)
{
    TrackToggle(DefCPAssocMode, checked, AppSettings.defCPAssocMode);
}

void settings::on_chkLoadLinearCurveByDefault_toggled(bool checked)
{
    TrackToggle(LoadLinearCurveByDefault, checked, AppSettings.loadLinearCurveByDefault);
}

void settings::on_chkLoadLinearCurveOnExit_toggled(bool checked)
{
    TrackToggle(LoadLinearCurveOnExit, checked, AppSettings.loadLinearCurveOnExit);
}

void settings::on_chkLockLoadedProfiles_toggled(bool checked)
{
    TrackToggle(LockLoadedProfiles, checked, AppSettings.lockLoadedProfiles);
}

void settings::on_chkPublishProfileInForce_toggled(bool checked)
{
    TrackToggle(PublishProfileInForce, checked, AppSettings.publishProfileInForce);
}

void settings::on_txtPollingPeriod_textChanged(const QString& text)
{
    if (loading_)
        return;
    // A period that is not a whole number from the shortest the loop takes
    // up (0, empty, letters, a minus sign, too many digits) is refused: the
    // field turns red and OK and Apply wait until it is mended.
    periodValid_ = ParsePeriod(text, pendingPeriod_);
    ui->txtPollingPeriod->setStyleSheet(periodValid_ ? QString() : QStringLiteral("color: red"));
    TrackValue(PollingPeriod, !periodValid_ || pendingPeriod_ != AppSettings.pollingPeriod);
}

void settings::on_cmbLUTBitDepthClamp_currentIndexChanged(int index)
{
    if (loading_)
        return;
    pendingDepthIndex_ = index;
    TrackValue(LUTBitDepth, index != IndexOfDepth(AppSettings.LUTBitDepth));
}

void settings::on_chkEnableTrayIcon_toggled(bool checked)
{
    TrackToggle(EnableTrayIcon, checked, AppSettings.enableTrayIcon);
}

void settings::on_chkCheckForUpdates_toggled(bool checked)
{
    TrackToggle(CheckForUpdates, checked, AppSettings.checkForUpdates);
}

void settings::on_chkStartAutomatically_toggled(bool checked)
{
    TrackToggle(StartAutomatically, checked, AppSettings.runOnStartup & 1u);
}

void settings::on_chkMinimizeToTray_toggled(bool checked)
{
    TrackToggle(MinimizeToTray, checked, AppSettings.runOnStartup & 2u);
}

void settings::ShowHideApply()
{
    // After a failed save Apply tries the save again.
    ui->btnApply->setEnabled((changeCount_ != 0 || saveFailed_) && periodValid_);
    ui->btnOK->setEnabled(periodValid_);
}

// --- Buttons ----------------------------------------------------------------

void settings::on_btnOK_pressed()
{
    if (!periodValid_)
        return;
    // First-time setup saves even with nothing changed: Settings.txt then
    // exists. A save that fails keeps the window open with the reason.
    if (!ChangeSettings(firstTime_))
        return;
    if (firstTime_)
        acceptingFirstTime_ = true;
    close();
}

void settings::on_btnCancel_pressed()
{
    close();
}

void settings::on_btnApply_pressed()
{
    ChangeSettings();
    ShowHideApply();
}

bool settings::ApplyFlag(Tracked control, SettingKey key, SettingValue<bool>& setting)
{
    if (!changed_[control])
        return false;
    changed_[control] = false;
    setting = pending_[control];
    LogEvent log;
    log << SettingEntry(key) << "\n" << Flush;
    return true;
}

// Each log line is its own event: the side effects log too, and the LUT
// bit-depth change stops the loop, which must not find the log held.
bool settings::ChangeSettings(bool saveAnyway)
{
    if (!periodValid_)
        return false;
    if (changeCount_ == 0)
        return saveAnyway || saveFailed_ ? SaveAppliedSettings() : true;
    {
        LogEvent log;
        log.Timestamp() << "Settings changed:\n" << Flush;
    }
    ApplyFlag(DefCPAssocMode, SettingKey::defCPAssocMode, AppSettings.defCPAssocMode);
    ApplyFlag(LoadLinearCurveByDefault, SettingKey::loadLinearCurveByDefault, AppSettings.loadLinearCurveByDefault);
    ApplyFlag(LoadLinearCurveOnExit, SettingKey::loadLinearCurveOnExit, AppSettings.loadLinearCurveOnExit);
    ApplyFlag(LockLoadedProfiles, SettingKey::lockLoadedProfiles, AppSettings.lockLoadedProfiles);
    if (changed_[PollingPeriod]) {
        changed_[PollingPeriod] = false;
        // The loop takes it from its next pause on.
        AppSettings.pollingPeriod = pendingPeriod_;
        LogEvent log;
        log << SettingEntry(SettingKey::pollingPeriod) << "\n" << Flush;
    }
    if (changed_[LUTBitDepth]) {
        changed_[LUTBitDepth] = false;
        ApplyLUTBitDepth();
    }
    // After a hidden start the tray icon stays: it is the only way back to
    // the window.
    if (ApplyFlag(EnableTrayIcon, SettingKey::enableTrayIcon, AppSettings.enableTrayIcon))
        emit TrayIconSettingChanged();
    if (ApplyFlag(CheckForUpdates, SettingKey::checkForUpdates, AppSettings.checkForUpdates) && updateCheck) {
        if (AppSettings.checkForUpdates)
            updateCheck->check();
        else
            updateCheck->stopTimer();
    }
    if (changed_[StartAutomatically] || changed_[MinimizeToTray]) {
        std::uint32_t run = AppSettings.runOnStartup;
        if (changed_[StartAutomatically])
            run = pending_[StartAutomatically] ? (run | 1u) : (run & ~1u);
        if (changed_[MinimizeToTray])
            run = pending_[MinimizeToTray] ? (run | 2u) : (run & ~2u);
        changed_[StartAutomatically] = changed_[MinimizeToTray] = false;
        AppSettings.runOnStartup = run;
        {
            LogEvent log;
            log << SettingEntry(SettingKey::runOnStartup) << "\n" << Flush;
        }
        if (!UpdateRunOnStartup()) {
            // Refused (the log says why): the boxes show what holds.
            loading_ = true;
            ui->chkStartAutomatically->setChecked(false);
            ui->chkMinimizeToTray->setChecked(false);
            loading_ = false;
        }
    }
    // Switched off, what was published goes at once; switched on, the loop
    // publishes as it starts again.
    if (ApplyFlag(PublishProfileInForce, SettingKey::publishProfileInForce, AppSettings.publishProfileInForce))
        PublishSettingChanged();
    if (std::exchange(changed_[NightLightControls], false) && nightSection_->Apply()) {
        // A file of its own (NightLight.txt); a failed save is logged.
        SaveNightSettings();
        NightLightChangedByHand();
    }
    changeCount_ = 0;
    emit SettingsApplied();
    return SaveAppliedSettings();
}

bool settings::SaveAppliedSettings()
{
    QString problem;
    const bool saved = SaveSettings(&problem);
    // A read-only copy says so in the main window from the start: its
    // settings hold until it ends, as its tree's changes do, and a save that
    // can never work holds no window open.
    const bool readOnly = !saved && !DataFileSavesRefused().isEmpty();
    saveFailed_ = !saved && !readOnly;
    ShowSaveProblem(saveFailed_ ? problem : QString());
    return !saveFailed_;
}

// Below the buttons, where the window grows to hold it: the fixed layout
// above stays as it is.
void settings::ShowSaveProblem(const QString& problem)
{
    if (problem.isEmpty()) {
        if (saveProblem_ && !saveProblem_->isHidden()) {
            saveProblem_->hide();
            form_->setMinimumSize(formSize_);
            fit_->SetDesignSize(formSize_);
        }
        return;
    }
    if (!saveProblem_) {
        saveProblem_ = new QLabel(form_);
        saveProblem_->setObjectName(QStringLiteral("lblSaveProblem"));
        saveProblem_->setStyleSheet(QStringLiteral("color: red"));
        saveProblem_->setWordWrap(true);
        saveProblem_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    }
    saveProblem_->setText(tr("Not saved: %1 The settings hold only until Rampkeeper ends.")
                              .arg(problem.endsWith(QLatin1Char('.')) ? problem : problem + QLatin1Char('.')));
    const int margin = 10;
    const int width = formSize_.width() - 2 * margin;
    const int height = saveProblem_->heightForWidth(width);
    saveProblem_->setGeometry(margin, formSize_.height() - margin, width, height);
    const QSize grown(formSize_.width(), formSize_.height() + height);
    form_->setMinimumSize(grown);
    fit_->SetDesignSize(grown);
    saveProblem_->show();
}

// The ramps of the attached monitors that hold a profile's calibration are
// taken again from their Modes at the new depth, and loaded at once when the
// loop runs.
void settings::ApplyLUTBitDepth()
{
    AppSettings.LUTBitDepth = depthOfIndex[pendingDepthIndex_];
    LoopEdit edit("Stopping loop...\n", LoopEdit::Timestamped);
    for (LiveDisplayEntry* entry = liveDisplays.first(); entry; entry = entry->next.get()) {
        if (!entry->hasFileRamp)
            continue;
        // The polling loop's own lookup: the Mode's ramp, clamped to the
        // depth now in force. Not found: the entry is left as it is.
        if (LookUpAssociation(*entry) != LookUpResult::Found)
            continue;
        ReadMissingCalibration(*entry); // its ramp came from the file, not the tree
        edit.SwitchNow(entry);
    }
}

// --- Opening, closing, first-time setup --------------------------------------

void settings::OpenFromMainWindow()
{
    if (isVisible()) {
        raise();
        return;
    }
    Load();
    activateWindow();
    raise();
    show();
}

void settings::StartFirstTimeSetup()
{
    setWindowTitle(tr("First time setup"));
    firstTime_ = true;
    // A new installation asks the maker's server nothing until the user
    // ticks the check (the setting's default stands for older files).
    AppSettings.checkForUpdates = false;
    // Runs after on_btnOK_pressed, which is joined first.
    firstTimeConnection_ = connect(ui->btnOK, &QPushButton::pressed, this, &settings::showFirstTime);
    Load();
    activateWindow();
    raise();
    show();
}

// Runs after on_btnOK_pressed, which saved (even with nothing changed, so
// that Settings.txt exists) unless that failed.
void settings::showFirstTime()
{
    if (!acceptingFirstTime_)
        return;
    setWindowTitle(tr("Settings"));
    disconnect(firstTimeConnection_);
    firstTime_ = false;
    acceptingFirstTime_ = false;
    emit FirstTimeSetupEnded();
}

void settings::closeEvent(QCloseEvent* event)
{
    QWidget::closeEvent(event);
    // First-time setup given up while no tray icon can bring the program
    // back: nothing of it would be left to reach, so it ends.
    if (firstTime_ && !acceptingFirstTime_)
        emit FirstTimeSetupAbandoned();
}

void ShowFirstTimeSetup(settings* window)
{
    window->StartFirstTimeSetup();
}
