/*
 * Tells start-up and the exit path whether the session's X display can be used. XDisplayReachable
 * and DisplayProblem both open and close a short xcb connection through XServerAnswers.
 * LogLostXConnection instead looks at Qt's own X connection. Builds for other platforms report no
 * problem from any of these functions.
 */
#include "xsession.h"

#include "core/activitylog.h"

#include <QGuiApplication>

#ifdef Q_OS_LINUX
#include <xcb/xcb.h>
#endif

#include <cstdio>

namespace {

bool XServerAnswers(const QByteArray& display)
{
#ifdef Q_OS_LINUX
    // A null name makes xcb read DISPLAY itself. The connection is opened only to see whether it
    // succeeds, then closed again.
    xcb_connection_t* connection = xcb_connect(display.isEmpty() ? nullptr : display.constData(), nullptr);
    const bool reachable = !xcb_connection_has_error(connection);
    xcb_disconnect(connection);
    return reachable;
#else
    Q_UNUSED(display);
    return true;
#endif
}

} // namespace

QByteArray DisplayProblem()
{
#ifdef Q_OS_LINUX
    const QByteArray display = qgetenv("DISPLAY");
    // When DISPLAY is empty, a set WAYLAND_DISPLAY counts as a usable session. There is a problem
    // only when both variables are empty.
    if (display.isEmpty())
        return qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ? "neither DISPLAY nor WAYLAND_DISPLAY is set"
                                                              : QByteArray();
    if (!XServerAnswers(display))
        return "cannot open the X display \"" + display + "\"";
#endif
    return QByteArray();
}

bool XDisplayReachable()
{
#ifdef Q_OS_LINUX
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    // Any platform value not starting with xcb means Qt will not open X, so the check is skipped.
    if (!platform.isEmpty() && !platform.startsWith("xcb"))
        return true; // another platform plugin chosen (tests: offscreen)
    const QByteArray display = qgetenv("DISPLAY");
    const bool reachable = XServerAnswers(display);
    if (!reachable) {
        std::fprintf(stderr, "Rampkeeper: cannot open the X display \"%s\"; it needs a graphical session.\n",
                     display.constData());
    }
    return reachable;
#else
    return true;
#endif
}

void LogLostXConnection()
{
#ifdef Q_OS_LINUX
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    // Logs nothing without a QGuiApplication, without an X11 native interface or connection, or
    // while xcb still reports that connection as healthy.
    if (!x11 || !x11->connection() || !xcb_connection_has_error(x11->connection()))
        return;
    LogEvent log;
    log << "\n";
    log.Timestamp() << "The connection to the X server " << qgetenv("DISPLAY") << " was lost; the program has to end.\n"
                    << Flush;
#endif
}
