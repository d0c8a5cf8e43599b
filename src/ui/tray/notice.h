#pragma once

#include <QString>

// Tells the user something while no window of the program is shown: a
// desktop notification (org.freedesktop.Notifications on the session bus,
// started by the bus if the desktop installs one), or, where there is none
// or it refuses, a small message window of its own. Never blocks.
void ShowDesktopNotice(const QString& title, const QString& text);
