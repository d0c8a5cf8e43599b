#pragma once

#include "settings/appsettings.h"

#include <QMetaObject>
#include <QSize>
#include <QWidget>

#include <cstdint>

class QCloseEvent;
class NightLightSection;
class QLabel;
class ScreenFit;

namespace Ui {
class settings;
}

// The settings window: edits AppSettings. Edits stay pending and are counted;
// Apply is enabled while at least one control differs from the value in
// force. OK and Apply apply the pending changes with their side effects (the
// loop's ramps for a new LUT bit depth, the tray icon, the update check, the
// log-on entry, the profiles published for colour-managed programs), log
// them and save Settings.txt. Without a Settings.txt at
// start-up the same window runs as first-time setup. GUI thread only.
class settings : public QWidget
{
    Q_OBJECT

public:
    explicit settings(QWidget* parent = nullptr);
    ~settings() override;

    // First-time setup is showing (between ShowFirstTimeSetup and its OK).
    bool InFirstTimeSetup() const { return firstTime_; }
    // Starts first-time setup: OK then also saves and shows the main window.
    void StartFirstTimeSetup();

signals:
    // enableTrayIcon was changed: the tray icon follows it.
    void TrayIconSettingChanged();
    // Changed settings were put in force (before the save).
    void SettingsApplied();
    // First-time setup's OK: the main window is shown.
    void FirstTimeSetupEnded();
    // First-time setup was closed without OK: the program ends when nothing
    // else of it can be reached.
    void FirstTimeSetupAbandoned();

public slots:
    void Load();
    void on_radModeSpecific_toggled(bool checked);
    void on_chkLoadLinearCurveByDefault_toggled(bool checked);
    void on_chkLoadLinearCurveOnExit_toggled(bool checked);
    void on_chkLockLoadedProfiles_toggled(bool checked);
    void on_chkPublishProfileInForce_toggled(bool checked);
    void on_txtPollingPeriod_textChanged(const QString& text);
    void on_cmbLUTBitDepthClamp_currentIndexChanged(int index);
    void on_chkEnableTrayIcon_toggled(bool checked);
    void on_chkCheckForUpdates_toggled(bool checked);
    void on_chkStartAutomatically_toggled(bool checked);
    void on_chkMinimizeToTray_toggled(bool checked);
    void ShowHideApply();
    void on_btnOK_pressed();
    void on_btnCancel_pressed();
    void on_btnApply_pressed();
    // Applies the pending changes and saves Settings.txt; with nothing
    // pending it saves only when saveAnyway is set or the last save failed.
    // False when the save failed: the window then shows why below its
    // buttons (and keeps showing it until a save works).
    bool ChangeSettings(bool saveAnyway = false);
    void showFirstTime();

    // The main window's Settings command: raises the window when it is
    // shown, otherwise fills it afresh and shows it.
    void OpenFromMainWindow();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // The tracked controls, in the order changes are applied.
    enum Tracked
    {
        DefCPAssocMode,
        LoadLinearCurveByDefault,
        LoadLinearCurveOnExit,
        LockLoadedProfiles,
        PollingPeriod,
        LUTBitDepth,
        EnableTrayIcon,
        CheckForUpdates,
        StartAutomatically,
        MinimizeToTray,
        PublishProfileInForce,
        NightLightControls, // the whole "Night light" section
        trackedCount
    };

    // A check box or the radio button: its state alternates, so the flag
    // follows whether it differs from the value in force.
    void TrackToggle(Tracked control, bool checked, bool inForce);
    // The polling-period field and the combo box: the first edit counts as a
    // change even when it gives the value in force again (a leading zero).
    void TrackValue(Tracked control, bool differs);
    // Copies a changed flag into its setting and logs its key line; false
    // when the control was not changed.
    bool ApplyFlag(Tracked control, SettingKey key, SettingValue<bool>& setting);
    void ApplyLUTBitDepth();
    bool SaveAppliedSettings();
    void ShowSaveProblem(const QString& problem);

    Ui::settings* ui;
    bool loading_ = false;
    bool changed_[trackedCount] = {};
    int changeCount_ = 0;
    bool pending_[trackedCount] = {}; // check states
    std::uint32_t pendingPeriod_ = 0;
    bool periodValid_ = true; // the field holds a whole number minimumPollingPeriod … 2147483647
    int pendingDepthIndex_ = 2;
    bool firstTime_ = false;
    bool acceptingFirstTime_ = false; // OK pressed in first-time setup
    QMetaObject::Connection firstTimeConnection_;
    bool saveFailed_ = false;
    QLabel* saveProblem_ = nullptr; // made at the first failed save
    QSize formSize_; // the window without it
    QWidget* form_ = nullptr; // holds the controls, scrolling where the screen is too small
    ScreenFit* fit_ = nullptr;
    NightLightSection* nightSection_ = nullptr;
};

// Shows the settings window as first-time setup (no Settings.txt yet).
void ShowFirstTimeSetup(settings* window);

// The one settings window, created at start-up.
extern settings* settingsDialog;
