/*
 * Builds the default seams and keeps one shared set in a function-local static, made on the first
 * call. Callers get a reference and may replace its fields.
 */
#include "windowseams.h"

#include "tray/notice.h"
#include "tray/tray.h"

#include <QCoreApplication>

WindowSeams DefaultWindowSeams()
{
    WindowSeams seams;
    seams.makeTray = [] { return MakeDesktopTray(); };
    seams.notify = [](const QString& title, const QString& text) { ShowDesktopNotice(title, text); };
    seams.exitProgram = [] { QCoreApplication::exit(0); };
    return seams;
}

WindowSeams& windowSeams()
{
    static WindowSeams seams = DefaultWindowSeams();
    return seams;
}
