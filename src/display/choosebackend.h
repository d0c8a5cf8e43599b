#pragma once

// Which display backend the program talks to on Linux. Chosen from the
// environment, never from Qt's platform plugin: a window on XWayland (xcb) or
// offscreen still gets the Wayland backend when a compositor answers on
// WAYLAND_DISPLAY.

#include "display/display.h"

#include <cstdint>
#include <memory>
#include <string>

struct WaylandProbe
{
    bool reachable = false; // a compositor answered on $WAYLAND_DISPLAY
    bool silent = false; // one is there but gave no answer in time
    bool gammaControl = false; // it offers zwlr_gamma_control_manager_v1
    std::uint32_t kdeOutputManagement = 0; // the version of kde_output_management_v2 it offers; 0: none
};

// The first version of KWin's output management that takes a colour profile.
inline constexpr std::uint32_t kdeProfileVersion = 6;

// Connects to the compositor $WAYLAND_DISPLAY names, reads its globals and
// disconnects, waiting no longer than wl::answerTimeout. Unset or empty: not
// reachable (libwayland would otherwise try "wayland-0" on its own).
WaylandProbe ProbeWayland();

// The choice, in this order. A compositor on WAYLAND_DISPLAY that offers
// KWin's output management with colour profiles and no gamma control (KDE
// Plasma 6) gets the KWin backend. GNOME's (mutter on the session bus, colord
// on the system bus) gets the GNOME backend, monitors from DisplayConfig on
// Wayland and from the X server on X11; mutter without colord is said in one
// line and the choice goes on. Any other compositor that answers on
// WAYLAND_DISPLAY, or is there and silent, gets the Wayland backend: gamma
// control where it offers it (wlroots); without it, the backend says so in
// plain words and names the desktop's own colour settings (XWayland would
// only take ramps and drop them); a silent one it says that of, and takes
// over once it answers. Otherwise the X11 backend on $DISPLAY, XWayland
// included.
std::unique_ptr<DisplayInterface> MakeChosenDisplay();

// For start-up, before Qt picks its platform plugin: true when a compositor
// answers on WAYLAND_DISPLAY and Qt will try its Wayland plugin (an unset
// QT_QPA_PLATFORM becomes "wayland;xcb"), so no X display is needed. A
// silent one is not tried: Qt's Wayland plugin would wait on it for ever.
bool PreferWaylandPlatform();
