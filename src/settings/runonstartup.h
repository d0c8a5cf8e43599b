#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

// Starting the program at log-on, kept in line with runOnStartup: 0 removes
// the entry; 1 starts it with "-start", 2 with "-hide", 3 with "-start -hide".
// On Windows the entry is the value "Rampkeeper" under the current user's Run
// key; elsewhere it is the XDG autostart entry Rampkeeper.desktop in
// $XDG_CONFIG_HOME/autostart (default ~/.config/autostart).

// Brings the entry in line with runOnStartup for the running executable.
// It is written only when it differs from what is there. Failures are logged.
// A program path no entry can hold (empty, not UTF-8 text, a control
// character) is refused with a log line: runOnStartup becomes 0 (logged;
// the caller saves the settings and unticks its boxes) and false is
// returned. True otherwise, also when writing failed.
bool UpdateRunOnStartup();

// The path an entry names for the running executable, from the link
// /proc/self/exe holds: without the kernel's " (deleted)" mark where the file
// that started has been replaced since.
QByteArray ExecutablePathFromLink(const QByteArray& link);

// Tests: the program's path as the system gives it (bytes), in place of the
// running executable's; nullopt restores the real one.
void SetRunOnStartupProgramForTests(std::optional<QByteArray> nativePath);

// The arguments runOnStartup asks for ("-start", "-hide", "-start -hide"),
// empty for 0.
QString RunOnStartupArguments(std::uint32_t runOnStartup);

// The XDG autostart entry starting executable (an absolute path) with the
// arguments for runOnStartup (1 to 3). Empty when the path cannot be written
// into an Exec line (empty, a control character). The Exec line follows the
// Desktop Entry rules and is one GLib's loader accepts: GLib looks for the
// program before it expands "%%", so a path with "%" is started through
// /usr/bin/env.
QByteArray AutostartEntry(const QString& executable, std::uint32_t runOnStartup);

// The autostart entry's file: $XDG_CONFIG_HOME/autostart/Rampkeeper.desktop.
QString AutostartEntryPath();
