#pragma once

// Which display backend the program talks to on Linux. Chosen from the
// environment, never from Qt's platform plugin: a window on XWayland (xcb) or
// offscreen still gets the Wayland backend when a compositor answers on
// WAYLAND_DISPLAY.

#include "display/display.h"

#include <memory>
#include <string>

struct WaylandProbe
{
    bool reachable = false; // a compositor answered on $WAYLAND_DISPLAY
    bool silent = false; // one is there but gave no answer in time
    bool gammaControl = false; // it offers zwlr_gamma_control_manager_v1
};

// Connects to the compositor $WAYLAND_DISPLAY names, reads its globals and
// disconnects, waiting no longer than wl::answerTimeout. Unset or empty: not
// reachable (libwayland would otherwise try "wayland-0" on its own).
WaylandProbe ProbeWayland();

// GNOME's (mutter on the session bus, colord on the system bus): the GNOME
// backend, monitors from DisplayConfig on Wayland and from the X server on
// X11. mutter without colord is said in one line and the choice goes on:
// the Wayland backend when a compositor answers on WAYLAND_DISPLAY, with or
// without gamma control (without it, the backend says so in plain words and
// names the desktop's own colour settings; XWayland would only take ramps and
// drop them), or is there and silent (the backend says that, and takes over
// once it answers). Otherwise the X11 backend on $DISPLAY, XWayland included.
std::unique_ptr<DisplayInterface> MakeChosenDisplay();

// For start-up, before Qt picks its platform plugin: true when a compositor
// answers on WAYLAND_DISPLAY and Qt will try its Wayland plugin (an unset
// QT_QPA_PLATFORM becomes "wayland;xcb"), so no X display is needed. A
// silent one is not tried: Qt's Wayland plugin would wait on it for ever.
bool PreferWaylandPlatform();
