/*
 * Builds a checkable night-light toggle and a pause action in a given menu, and keeps their
 * checked and enabled states in step with NightSettings and the NightLight instance. Triggering
 * either action changes NightLight and calls NightLightChangedByHand. NightLight's signals call
 * Refresh, which redraws both actions from the settings. Where the active display loads profiles
 * itself, both actions stay disabled and carry a tooltip saying why.
 */
#include "nightlightmenu.h"

#include "display/display.h"
#include "loop/loopcontrol.h"
#include "night/nightlight.h"
#include "settings/appsettings.h"

#include <QAction>
#include <QMenu>

NightLightMenu::NightLightMenu(QMenu* menu, QAction* before, QObject* parent)
    : QObject(parent)
{
    toggle_ = new QAction(QStringLiteral("Night light"), menu);
    toggle_->setCheckable(true);
    pause_ = new QAction(QStringLiteral("Pause until tomorrow"), menu);
    pause_->setCheckable(true);
    menu->insertAction(before, toggle_);
    menu->insertAction(before, pause_);
    // Each insert goes before `before`, so the menu reads toggle, pause, separator, then `before`.
    menu->insertSeparator(before);
    if (ActiveDisplay().LoadsProfilesItself()) {
        toggle_->setToolTip(DesktopOwnsText());
        pause_->setToolTip(DesktopOwnsText());
        menu->setToolTipsVisible(true);
    }
    connect(toggle_, &QAction::triggered, this, [](bool on) {
        NightLight::Instance().SetEnabled(on);
        // Only the toggle saves the settings; the pause lambda below does not call
        // SaveNightSettings.
        SaveNightSettings();
        NightLightChangedByHand();
    });
    connect(pause_, &QAction::triggered, this, [](bool pause) {
        NightLight::Instance().PauseUntilTomorrow(pause);
        NightLightChangedByHand();
    });
    connect(&NightLight::Instance(), &NightLight::StateChanged, this, &NightLightMenu::Refresh);
    // The pause ends by itself, on the loop's thread.
    connect(&NightLight::Instance(), &NightLight::TemperatureChanged, this, &NightLightMenu::Refresh,
            Qt::QueuedConnection);
    // Sets the starting states, since no signal has fired yet.
    Refresh();
}

QString NightLightMenu::DesktopOwnsText()
{
    return QStringLiteral("The desktop's own night light already works on top of the calibration.");
}

void NightLightMenu::Refresh()
{
    const bool ours = !ActiveDisplay().LoadsProfilesItself();
    const bool on = NightSettings.nightLight;
    toggle_->setEnabled(ours);
    // The actions show the setting checked only where this program applies the night light;
    // elsewhere both read unchecked. Pause is usable only while the light is on.
    toggle_->setChecked(ours && on);
    pause_->setEnabled(ours && on);
    pause_->setChecked(ours && on && NightLight::Instance().Paused());
}
