/*
 * Reads the X screen as a separate client through the XF86VidMode extension. Each call opens its
 * own connection with Open, which checks for the extension, and the unique_ptr deleter closes it
 * on every return path. ReadVidModeRamp fetches screen 0's gamma ramp, and ReadVidModeLine reports
 * screen 0's current size and refresh rate.
 */
#include "vidmode.h"

#include <X11/Xlib.h>
#include <X11/extensions/xf86vmode.h>

#include <cmath>
#include <memory>

namespace {

struct CloseDisplay
{
    void operator()(Display* d) const { XCloseDisplay(d); }
};
using XDisplay = std::unique_ptr<Display, CloseDisplay>;

XDisplay Open(const QByteArray& display, QString* error)
{
    XDisplay d(XOpenDisplay(display.constData()));
    int eventBase = 0;
    int errorBase = 0;
    if (!d)
        *error = QStringLiteral("cannot open %1").arg(QString::fromLatin1(display));
    else if (!XF86VidModeQueryExtension(d.get(), &eventBase, &errorBase)) {
        *error = QStringLiteral("%1 has no XF86VidMode extension").arg(QString::fromLatin1(display));
        // Closes the connection at once, so the caller gets null with the error already set.
        d.reset();
    }
    return d;
}

} // namespace

bool ReadVidModeRamp(const QByteArray& display, GammaRamp& ramp, QString* error)
{
    XDisplay d = Open(display, error);
    if (!d)
        return false;
    int size = 0;
    // The read writes size entries into each channel, so only 256 is accepted.
    if (!XF86VidModeGetGammaRampSize(d.get(), 0, &size) || size != 256) {
        *error = QStringLiteral("XF86VidMode gamma ramp size %1, not 256").arg(size);
        return false;
    }
    if (!XF86VidModeGetGammaRamp(d.get(), 0, size, ramp.red.data(), ramp.green.data(), ramp.blue.data())) {
        *error = QStringLiteral("XF86VidModeGetGammaRamp failed");
        return false;
    }
    return true;
}

bool ReadVidModeLine(const QByteArray& display, VidModeLine& line, QString* error)
{
    XDisplay d = Open(display, error);
    if (!d)
        return false;
    int dotClock = 0; // kHz
    XF86VidModeModeLine mode {};
    if (!XF86VidModeGetModeLine(d.get(), 0, &dotClock, &mode)) {
        *error = QStringLiteral("XF86VidModeGetModeLine failed");
        return false;
    }
    if (mode.privsize > 0)
        XFree(mode.c_private);
    line.width = mode.hdisplay;
    line.height = mode.vdisplay;
    // With dotClock in kHz, 65000 with totals 1344 by 806 gives 65,000,000 / 1,083,264 ≈ 60 Hz. A
    // zero total gives 0 instead of dividing by zero.
    line.hz
        = mode.htotal && mode.vtotal ? int(std::lround(dotClock * 1000.0 / (double(mode.htotal) * mode.vtotal))) : 0;
    return true;
}
