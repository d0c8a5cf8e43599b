#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

// Starting the program at log-on, kept in line with runOnStartup: 0 removes
// the entry; 1 starts it with "-start", 2 with "-hide", 3 with "-start -hide".
// On Windows the entry is the value "Rampkeeper" under the current user's Run
// key; elsewhere it is the XDG autostart entry Rampkeeper.desktop in
// $XDG_CONFIG_HOME/autostart (default ~/.config/autostart).

// Brings the entry in line with runOnStartup for the running executable.
// It is written only when it differs from what is there. Failures are logged.
void UpdateRunOnStartup();

// The arguments runOnStartup asks for ("-start", "-hide", "-start -hide"),
// empty for 0.
QString RunOnStartupArguments(std::uint32_t runOnStartup);

// The XDG autostart entry starting executable (an absolute path) with the
// arguments for runOnStartup (1 to 3). Empty when the path cannot be written
// into an Exec line (a control character).
QByteArray AutostartEntry(const QString& executable, std::uint32_t runOnStartup);

// The autostart entry's file: $XDG_CONFIG_HOME/autostart/Rampkeeper.desktop.
QString AutostartEntryPath();
