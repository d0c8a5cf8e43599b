#pragma once

#include <QByteArray>

// The checks start-up and the exit path make of the X display the program
// runs on. Both do nothing on other platforms, and XDisplayReachable passes
// when another Qt platform plugin is chosen.

// Qt ends the process inside QApplication's constructor when it cannot reach
// the X display (an abort with Qt's own message). Say plainly which display
// was tried instead, before anything else runs: false, with a line on stderr,
// when it cannot be reached.
bool XDisplayReachable();

// Why no program could run on the session's display: "cannot open the X
// display \":97\"", "neither DISPLAY nor WAYLAND_DISPLAY is set"; empty when
// the X display answers or the session is a Wayland one (not checked here).
QByteArray DisplayProblem();

// Qt ends the process with exit(1) when its X connection breaks ("The X11
// connection broke"), which runs the exit handler: this logs why first, when
// that is the case.
void LogLostXConnection();
