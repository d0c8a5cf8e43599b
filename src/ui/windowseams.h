#pragma once

#include <QString>

#include <functional>
#include <memory>

class Tray;

// Where the main window reaches beyond the process: the desktop's tray, the
// notices it gives while no window is shown, and the end of the program.
// Start-up keeps the defaults; a test puts stand-ins in before it builds a
// window and restores the defaults afterwards (tests/support/windowseams.h).
struct WindowSeams
{
    // Makes the tray icon, hidden and without a menu, when a main window is
    // built. Default: MakeDesktopTray (StatusNotifier or XEmbed).
    std::function<std::unique_ptr<Tray>()> makeTray;
    // Shows a notice (title, text) while no window is shown. Default:
    // ShowDesktopNotice.
    std::function<void(const QString& title, const QString& text)> notify;
    // Ends the program in order. Default: the event loop's quit, after which
    // start-up runs the exit handler.
    std::function<void()> exitProgram;
    // How long a start without a window waits for a tray to appear (a panel
    // that starts at log-on beside the program) before it says that no tray
    // shows the program, in milliseconds.
    int trayGraceMs = 30000;
};

// The seams in force.
WindowSeams& windowSeams();
// The defaults, as start-up uses them.
WindowSeams DefaultWindowSeams();
