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
    bool gammaControl = false; // it offers zwlr_gamma_control_manager_v1
    std::uint32_t kdeOutputManagement = 0; // the version of kde_output_management_v2 it offers; 0: none
};

// The first version of KWin's output management that takes a colour profile.
inline constexpr std::uint32_t kdeProfileVersion = 6;

// Connects to the compositor $WAYLAND_DISPLAY names, reads its globals and
// disconnects. Unset or empty: not reachable (libwayland would otherwise try
// "wayland-0" on its own).
WaylandProbe ProbeWayland();

// On a compositor that answers on WAYLAND_DISPLAY: the Wayland backend where
// it offers gamma control (wlroots), the KWin backend where it offers KWin's
// output management with colour profiles (KDE Plasma 6), else the Wayland
// backend, which says in plain words that there is no gamma control and names
// the desktop's own colour settings (XWayland would only take ramps and drop
// them). Otherwise the X11 backend on $DISPLAY, XWayland included.
std::unique_ptr<DisplayInterface> MakeChosenDisplay();

// For start-up, before Qt picks its platform plugin: true when a compositor
// answers on WAYLAND_DISPLAY and Qt will try its Wayland plugin (an unset
// QT_QPA_PLATFORM becomes "wayland;xcb"), so no X display is needed.
bool PreferWaylandPlatform();
