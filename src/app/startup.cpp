#include "startup.h"

#include "core/activitylog.h"
#include "core/version.h"
#include "display/display.h"
#include "exitsignals.h"
#include "live/livedisplays.h"
#include "loop/loopcontrol.h"
#include "loop/mythread.h"
#include "ramps/gammaramp.h"
#include "settings/appsettings.h"
#include "singleinstance.h"
#include "tree/tree.h"
#include "tree/treefile.h"
#include "ui/donate.h"
#include "ui/mainwindow.h"
#include "ui/settingswindow.h"
#include "ui/updatedialog.h"
#include "ui/windowlinks.h"
#include "update/updatecheck.h"
#include "update/urls.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QStandardPaths>
#include <QTemporaryFile>

#ifdef Q_OS_LINUX
#include "display/choosebackend.h"
#include <xcb/xcb.h>
#endif

#include <algorithm>
#include <cstdio>

#include <cstdlib>

namespace {

// Where the three data files live. A copy unpacked into a folder of its own
// keeps them beside the executable (a portable copy); a program installed
// where the user cannot write (/usr/bin) keeps them in the per-user data
// folder instead, or every save would fail and the log would be lost.
struct DataFiles
{
    QString folder;
    bool perUser = false; // the executable's folder is not for data
    const char* why = ""; // why not, for the log
    QString log;
    QString tree;
    QString settings;
};

// Creating a file is the only test that holds in every case: permission bits,
// ACLs, a read-only mount, and root (who writes into a folder whose bits say
// read-only, so such a folder is rightly kept).
bool FolderWritable(const QString& folder)
{
    QTemporaryFile probe(folder + QStringLiteral("/.rampkeeper-write-test-XXXXXX"));
    return probe.open(); // removed again when probe goes
}

// The folder an installed copy runs from (/usr/bin): never a place for data,
// even for root, who could write there.
bool InstalledFolder(const QString& folder)
{
#ifdef RK_INSTALL_BINDIRS
    const QString here = QDir(folder).canonicalPath();
    const QStringList installed = QStringLiteral(RK_INSTALL_BINDIRS).split(QLatin1Char(':'));
    return std::any_of(installed.begin(), installed.end(),
                       [&](const QString& bin) { return QDir(bin).canonicalPath() == here; });
#else
    Q_UNUSED(folder);
    return false;
#endif
}

DataFiles ChooseDataFiles()
{
    DataFiles files;
    files.folder = QCoreApplication::applicationDirPath();
    const bool installed = InstalledFolder(files.folder);
    if (installed || !FolderWritable(files.folder)) {
        files.why = installed ? "is where the program is installed" : "cannot be written";
        const QString perUser = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        // Without a home folder there is nothing better than the program's.
        if (!perUser.isEmpty()) {
            files.folder = perUser;
            files.perUser = true;
            if (!QDir().mkpath(perUser))
                std::fprintf(stderr, "Rampkeeper: cannot create the data folder \"%s\".\n", qPrintable(perUser));
        }
    }
    files.log = files.folder + QStringLiteral("/Log.txt");
    files.tree = files.folder + QStringLiteral("/Tree.txt");
    files.settings = files.folder + QStringLiteral("/Settings.txt");
    return files;
}

void OpenLogWithBanner(const DataFiles& files)
{
    const bool existed = QFile::exists(files.log);
    // A log that cannot be opened only loses its text; one that is not a
    // regular file can say so only here.
    QByteArray reason;
    if (!OpenActivityLog(files.log, &reason) && !reason.isEmpty())
        std::fprintf(stderr, "Rampkeeper: the activity log is not written: %s\n", reason.constData());
    LogEvent log;
    if (existed)
        log << activityLogSeparator;
    log.Timestamp() << "Rampkeeper v" << programVersionText << " launched.\n\n\n";
    if (files.perUser) {
        log.Timestamp() << "Data folder: " << files.folder << " (the program's folder "
                        << QCoreApplication::applicationDirPath() << " " << files.why << ").\n\n";
    }
    log << Flush;
}

void LoadTreeAtStartup(const QString& treePath)
{
    SetTreeFilePath(treePath);
    LogEvent log;
    log.Timestamp();
    if (QFile::exists(treePath)) {
        log << "Found existing Tree.\n";
        QFile treeFile(treePath);
        QByteArray reason;
        if (LoadTree(treeFile, &reason)) {
            treeLoaded = true;
            log << "Successfully loaded Tree.\n";
        } else {
            log << "Failed to load Tree.\n";
            if (!reason.isEmpty())
                log << reason << "\n";
        }
        treeFile.close();
        log << Flush;
    } else {
        log << "No existing Tree found.\n";
    }
    log << "\n" << Flush;
}

// True when Settings.txt existed (whether or not it loaded).
bool LoadSettingsAtStartup(const QString& settingsPath)
{
    SetSettingsFilePath(settingsPath);
    LogEvent log;
    log.Timestamp();
    if (!QFile::exists(settingsPath)) {
        log << "No existing Settings file found. Showing first-time settings widget.\n" << Flush;
        return false;
    }
    log << "Found existing Settings file.\n";
    QFile settingsFile(settingsPath);
    if (LoadSettings(settingsFile)) {
        log << "Successfully loaded all settings.\n\n";
        settingsFile.close();
    } else {
        log << "Failed to load all settings. Using default settings for those that failed to load.\n\n";
        settingsFile.close();
        SaveSettings();
        log << Flush;
    }
    return true;
}

void ExitHandlerAtExit()
{
    ExitHandler();
}

// Qt ends the process with exit(1) when its X connection breaks ("The X11
// connection broke"), which runs the exit handler: say why first.
void LogLostXConnection()
{
#ifdef Q_OS_LINUX
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection() || !xcb_connection_has_error(x11->connection()))
        return;
    LogEvent log;
    log << "\n";
    log.Timestamp() << "The connection to the X server " << qgetenv("DISPLAY") << " was lost; the program has to end.\n"
                    << Flush;
#endif
}

// A termination signal that arrived during start-up (the event loop that
// acts on it does not run yet) ends the program after the step in hand.
bool EndedBySignal()
{
    if (!TerminationSignals::Received())
        return false;
    ExitHandler();
    return true;
}

void ShowOnRequestFromAnotherStart()
{
    {
        LogEvent log;
        log.Timestamp() << "Rampkeeper was started again on this display; that copy ended and this one shows its "
                           "window.\n\n"
                        << Flush;
    }
    // During the first-time setup the main window is not shown yet: bring
    // the setup forward instead.
    if (settingsDialog && settingsDialog->InFirstTimeSetup()) {
        settingsDialog->show();
        settingsDialog->raise();
        settingsDialog->activateWindow();
    } else if (mainWindow) {
        mainWindow->ShowFromElsewhere();
    }
}

// Qt ends the process inside QApplication's constructor when it cannot reach
// the X display (an abort with Qt's own message). Say plainly which display
// was tried instead, before anything else runs.
bool DisplayReachable()
{
#ifdef Q_OS_LINUX
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (!platform.isEmpty() && !platform.startsWith("xcb"))
        return true; // another platform plugin chosen (tests: offscreen)
    const QByteArray display = qgetenv("DISPLAY");
    xcb_connection_t* connection = xcb_connect(display.isEmpty() ? nullptr : display.constData(), nullptr);
    const bool reachable = !xcb_connection_has_error(connection);
    xcb_disconnect(connection);
    if (!reachable) {
        std::fprintf(stderr, "Rampkeeper: cannot open the X display \"%s\"; it needs a graphical session.\n",
                     display.constData());
    }
    return reachable;
#else
    return true;
#endif
}

} // namespace

bool CommandLineAccepted(const QStringList& arguments)
{
    switch (arguments.size()) {
    case 0:
        return true;
    case 1:
        return arguments[0] == "-start" || arguments[0] == "-hide";
    case 2:
        return (arguments[0] == "-start" && arguments[1] == "-hide")
            || (arguments[0] == "-hide" && arguments[1] == "-start");
    default:
        return false;
    }
}

void ExitHandler()
{
    static bool ran = false;
    if (ran)
        return;
    ran = true;

    LogLostXConnection();
    {
        LogEvent log;
        log << "\n";
        log.Timestamp() << "Application exit called.\n\n";
    }
    StopLoopForExit();
    // Release the live entries' device contexts while the display that made
    // them is still there (static objects die in no set order).
    ClearDisplays(liveDisplays);
    LogEvent log;
    log << "Exiting application...\n" << Flush;
}

int RunApplication(int argc, char* argv[])
{
#ifdef Q_OS_LINUX
    // A Wayland session needs no X display: the window goes on Qt's Wayland platform.
    const bool onWayland = PreferWaylandPlatform();
#else
    const bool onWayland = false;
#endif
    if (!onWayland && !DisplayReachable())
        return 1;
    QApplication app(argc, argv);
    // Closing the settings or donate window while the main window sits in
    // the tray must not end the program; every exit is explicit.
    app.setQuitOnLastWindowClosed(false);
    // From here on a termination signal quits the event loop as soon as it
    // runs, so the program always ends through the exit handler.
    TerminationSignals terminationSignals;
    // A fixed name keeps the per-user data folder the same whatever the
    // executable is called. It is the executable's own name, so the windows'
    // WM_CLASS stays ("rampkeeper", "rampkeeper"), which the desktop entry's
    // StartupWMClass matches.
    QCoreApplication::setApplicationName(QStringLiteral("rampkeeper"));
    QGuiApplication::setDesktopFileName(QStringLiteral("io.github.rampkeeper.Rampkeeper"));

    // A second copy on this display only asks the first to show its window:
    // it touches neither the ramps nor the files.
    SingleInstance instance;
    if (!instance.Claim())
        return 0;
    QObject::connect(&instance, &SingleInstance::ShowRequested, &ShowOnRequestFromAnotherStart);

    const DataFiles files = ChooseDataFiles();
    OpenLogWithBanner(files);
    if (EndedBySignal())
        return 0;
    LoadTreeAtStartup(files.tree);
    std::atexit(ExitHandlerAtExit);
    if (EndedBySignal())
        return 0;
    BuildBuiltInCurves();
    CreateLoopThread();
    const bool settingsExisted = LoadSettingsAtStartup(files.settings);
    if (EndedBySignal())
        return 0;

    // Without Settings.txt the first-time setup runs and the command line is
    // not looked at. A command line that is not accepted ends the program
    // before the window could start the loop.
    const QStringList arguments = settingsExisted ? app.arguments().mid(1) : QStringList();
    if (!CommandLineAccepted(arguments)) {
        ExitHandler();
        return 0;
    }
    mainWindow = new MainWindow(arguments);
    settingsDialog = new settings();
    donateDialog = new donate();
    // First-time setup stands in for the main window until its OK.
    mainWindow->AddSideWindow(settingsDialog, [] { return settingsDialog->InFirstTimeSetup(); });
    mainWindow->AddSideWindow(donateDialog);
    LinkSettingsWindow(mainWindow, settingsDialog);
    LinkDonateWindow(mainWindow, donateDialog);

    if (!settingsExisted)
        ShowFirstTimeSetup(settingsDialog); // shows the main window when it ends
    else if (!arguments.contains(QStringLiteral("-hide")))
        mainWindow->show();

    updateDialog = new UpdateDialog();
    LinkUpdateDialog(mainWindow, updateDialog);
    // "Yes" puts the side windows away with the main window, but never the
    // first-time setup: nothing else would bring it back.
    updateDialog->AddSideWindow(settingsDialog, [] { return settingsDialog->InFirstTimeSetup(); });
    updateDialog->AddSideWindow(donateDialog);
    updateCheck = new UpdateCheck(UpdateFileUrl());
    LinkUpdateCheck(updateCheck, updateDialog);
    StartUpdateChecks(updateCheck, settingsDialog);
    app.setWindowIcon(QIcon(QStringLiteral(":/icon_on.png")));

    app.exec();
    ExitHandler();
    return 0;
}
