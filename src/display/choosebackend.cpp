/*
 * Chooses the display backend for the session from what the Wayland compositor advertises and what
 * ProbeGnome reports. ProbeWayland opens a short-lived connection, gathers the registry's globals
 * through probeListener during one timed roundtrip, then disconnects. MakeChosenDisplay tries
 * KWin, then GNOME over Mutter or X11, then plain Wayland, then X11. PreferWaylandPlatform uses
 * the same probe to set Qt's platform only when QT_QPA_PLATFORM is unset.
 */
#include "choosebackend.h"

#include "core/activitylog.h"
#include "display/gnome/gnomedisplay.h"
#include "display/gnome/muttermonitors.h"
#include "display/kwin/kwindisplay.h"
#include "display/wayland/waylandclient.h"
#include "display/wayland/waylanddisplay.h"
#include "display/x11/x11display.h"

#include <QByteArray>
#include <QtGlobal>

#include <wayland-client.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

void NoteGlobal(void* data, wl_registry*, std::uint32_t, const char* interface, std::uint32_t version)
{
    auto* probe = static_cast<WaylandProbe*>(data);
    // Both fields only accumulate: kdeOutputManagement keeps the highest version advertised, so
    // globals at versions 1 and 2 leave 2.
    if (std::strcmp(interface, "zwlr_gamma_control_manager_v1") == 0)
        probe->gammaControl = true;
    else if (std::strcmp(interface, "kde_output_management_v2") == 0)
        probe->kdeOutputManagement = std::max(probe->kdeOutputManagement, version);
}

void IgnoreGlobalRemove(void*, wl_registry*, std::uint32_t) { }

const wl_registry_listener probeListener = { NoteGlobal, IgnoreGlobalRemove };

} // namespace

WaylandProbe ProbeWayland()
{
    WaylandProbe probe;
    const char* name = std::getenv("WAYLAND_DISPLAY");
    if (!name || !*name)
        return probe;
    wl_display* display = wl::ConnectWithin(name, &probe.silent);
    // On a failed connect, silent keeps whatever ConnectWithin wrote there.
    if (!display)
        return probe;
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &probeListener, &probe);
    const wl::Answer answer = wl::TimedRoundtrip(display);
    probe.reachable = answer == wl::Answer::Answered;
    // After a roundtrip, silent comes from the answer alone and replaces what ConnectWithin set.
    probe.silent = answer == wl::Answer::Silent;
    if (!probe.reachable)
        probe.gammaControl = false; // an answer cut short says nothing
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return probe;
}

std::unique_ptr<DisplayInterface> MakeChosenDisplay()
{
    // A compositor that does not answer is still the session's: its backend
    // says so, and takes over when it answers again.
    const WaylandProbe probe = ProbeWayland();
    const bool wayland = probe.reachable || probe.silent;
    // A silent compositor never gets KWinDisplay: it must answer, lack wlroots gamma control and
    // offer output management at kdeProfileVersion or above.
    if (probe.reachable && !probe.gammaControl && probe.kdeOutputManagement >= kdeProfileVersion)
        return std::make_unique<KWinDisplay>();
    const GnomeProbe gnome = ProbeGnome();
    // GNOME with colord wraps the monitor source that matches the session: Mutter's under Wayland,
    // X11's otherwise.
    if (gnome.mutter && gnome.colord) {
        if (wayland)
            return std::make_unique<GnomeDisplay>(std::make_unique<MutterMonitors>());
        return std::make_unique<GnomeDisplay>(std::make_unique<X11Display>());
    }
    if (gnome.mutter) {
        LogEvent log;
        log.Timestamp() << "GNOME's mutter runs here, but " << gnome.colordProblem.c_str()
                        << ": profiles cannot be handed to GNOME.\n\n"
                        << Flush;
    }
    if (wayland)
        return std::make_unique<WaylandDisplay>();
    return std::make_unique<X11Display>(); // $DISPLAY
}

bool PreferWaylandPlatform()
{
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    // An explicit setting wins; any value with the prefix, such as "wayland-egl", counts as
    // Wayland.
    if (!platform.isEmpty())
        return platform.startsWith("wayland");
    if (!ProbeWayland().reachable)
        return false;
    // Qt falls back to xcb where its Wayland plugin is missing.
    qputenv("QT_QPA_PLATFORM", "wayland;xcb");
    return true;
}
