#pragma once

#include <QObject>

class QAction;
class QMenu;

// The night light's two menu items, "Night light" (on or off) and "Pause
// until tomorrow", put into a menu before `before` (the tray menu and the
// File menu each have their own pair). They follow the night light's state
// at all times: a tray exports its menu, so it is never filled on opening.
// Where the desktop applies the profile itself they are shown disabled:
// its own night light already works on top of the calibration.
class NightLightMenu : public QObject
{
    Q_OBJECT

public:
    NightLightMenu(QMenu* menu, QAction* before, QObject* parent);

    QAction* toggleAction() const { return toggle_; }
    QAction* pauseAction() const { return pause_; }

    // The line shown where the desktop has its own night light.
    static QString DesktopOwnsText();

private:
    void Refresh();

    QAction* toggle_;
    QAction* pause_;
};
