#include "startup.h"

#include "commandline.h"
#include "core/activitylog.h"
#include "core/loggedsave.h"
#include "core/version.h"
#include "datafolder.h"
#include "display/display.h"
#include "exitsignals.h"
#include "live/livedisplays.h"
#include "loop/desktopprofiles.h"
#include "loop/keptstatus.h"
#include "loop/loopcontrol.h"
#include "loop/mythread.h"
#include "loop/profilepublisher.h"
#include "night/nightlight.h"
#include "ramps/gammaramp.h"
#include "settings/appsettings.h"
#include "singleinstance.h"
#include "tree/tree.h"
#include "tree/treefile.h"
#include "ui/donate.h"
#include "ui/mainwindow.h"
#include "ui/nightlightmenu.h"
#include "ui/settingswindow.h"
#include "ui/updatedialog.h"
#include "ui/windowlinks.h"
#include "update/updatecheck.h"
#include "update/urls.h"
#include "xsession.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIcon>

#ifdef Q_OS_LINUX
#include "busservice.h"
#include "display/choosebackend.h"
#include "hooks.h"
#include "keeperfeed.h"
#include "sleepwatch.h"
#endif

#include <cstdio>
#include <cstdlib>

namespace {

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
            if (FindUnreadFile(treePath))
                log << "The first save keeps the file as it is beside it.\n";
        }
        treeFile.close();
        log << Flush;
    } else {
        log << "No existing Tree found.\n";
    }
    log << "\n" << Flush;
}

// NightLight.txt and NightLightKeptOut.txt, beside Settings.txt. A missing
// file leaves the night light off and every monitor in.
void LoadNightLightAtStartup(const QString& settingsPath)
{
    const QDir folder = QFileInfo(settingsPath).dir();
    const QString path = folder.filePath(QStringLiteral("NightLight.txt"));
    SetNightSettingsFilePath(path);
    NightLight::Instance().SetKeptOutFilePath(folder.filePath(QStringLiteral("NightLightKeptOut.txt")));
    if (QFile::exists(path)) {
        QFile file(path);
        if (!LoadNightSettings(file)) {
            LogEvent log;
            log << "Night light: using default settings for those that failed to load." << Eol << Eol << Flush;
        }
    }
    NightLight::Instance().LoadKeptOut();
    NightLight::Instance().TakeSettings();
    NightLight::Instance().Update();
    if (NightSettings.nightLight && !ActiveDisplay().LoadsProfilesItself()) {
        LogEvent log;
        log << "Night light: " << NightLight::Instance().KelvinInForce() << " K now" << Eol << Eol << Flush;
    }
}

// "night-light on|off|KELVIN" from another start on this display.
bool TakeNightLightRequest(const QByteArray& value)
{
    const QString text = QString::fromLatin1(value);
    if (!ValidNightLightValue(text))
        return false;
    if (text == QLatin1String("on") || text == QLatin1String("off")) {
        NightLight::Instance().SetEnabled(text == QLatin1String("on"));
        SaveNightSettings();
    } else {
        NightLight::Instance().HoldKelvin(text.toInt());
    }
    NightLightChangedByHand();
    return true;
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

// A termination signal that arrived during start-up (the event loop that
// acts on it does not run yet) ends the program after the step in hand.
bool EndedBySignal()
{
    if (!TerminationSignals::Received())
        return false;
    ExitHandler();
    return true;
}

void BringWindowForward()
{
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

void ShowOnRequestFromAnotherStart()
{
    {
        LogEvent log;
        log.Timestamp() << "Rampkeeper was started again on this display; that copy ended and this one shows its "
                           "window.\n\n"
                        << Flush;
    }
    BringWindowForward();
}

#ifdef Q_OS_LINUX
// Why D-Bus's Start() cannot switch the loop on now, as the window would not offer it.
QString StartRefusal()
{
    if (settingsDialog && settingsDialog->InFirstTimeSetup())
        return QStringLiteral("The first-time setup is not finished.");
    if (associationTree.HasNoMonitors())
        return QStringLiteral("No monitor is known yet: detect the monitors in Rampkeeper's window first.");
    return QString();
}
#endif

} // namespace

bool CommandLineAccepted(const QStringList& arguments)
{
    return RejectionReason(arguments).isEmpty();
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
    // A desktop service that stalls (colord) must not hold the exit: what it
    // cannot give back by then is said in the log.
    StartExitDeadline();
    StopLoopForExit();
    // Release the live entries' device contexts while the display that made
    // them is still there (static objects die in no set order).
    ClearDisplays(liveDisplays);
    LogEvent log;
    log << "Exiting application...\n" << Flush;
}

int RunApplication(int argc, char* argv[])
{
    // --help, --version and --status answer and end: no display, no keeper,
    // no window brought forward.
    QStringList given;
    for (int i = 1; i < argc; ++i)
        given << QString::fromLocal8Bit(argv[i]);
    if (IsToolCommandLine(given)) {
        QCoreApplication app(argc, argv);
        return RunToolCommandLine(given);
    }
    if (const QString unknown = UnknownLongOption(given); !unknown.isEmpty()) {
        PrintRejection(QStringLiteral("unknown option '%1'").arg(unknown));
        return exitUsage;
    }
#ifdef Q_OS_LINUX
    // A Wayland session needs no X display: the window goes on Qt's Wayland platform.
    const bool onWayland = PreferWaylandPlatform();
#else
    const bool onWayland = false;
#endif
    if (!onWayland && !XDisplayReachable())
        return exitFailure;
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
    // Qt has taken its own options (-platform …) out of the arguments.
    const QString rejection = RejectionReason(app.arguments().mid(1));
    SingleInstance instance;
    if (!instance.Claim(rejection.isEmpty())) {
        // A refused command line is said here too, and raises nothing.
        if (!rejection.isEmpty())
            PrintRejection(rejection);
        return exitOk;
    }
    QObject::connect(&instance, &SingleInstance::ShowRequested, &ShowOnRequestFromAnotherStart);
    instance.SetStatusAnswer([] { return KeptStatusJson(CurrentKeptStatus()); });
    instance.SetNightLightHandler(&TakeNightLightRequest);

    const DataFiles files = ChooseDataFiles();
    OpenLogWithBanner(files);
    if (!instance.Problem().isEmpty()) {
        LogEvent log;
        log.Timestamp() << instance.Problem() << "\n\n" << Flush;
    }
    // Only the writer tidies: a read-only copy may meet the writer's save
    // under way.
    const bool readOnly = LockDataFolder(files) == DataFolderLock::ReadOnly;
    if (!readOnly)
        RemoveOrphanSaveFiles(files.folder);
    if (EndedBySignal())
        return 0;
    LoadTreeAtStartup(files.tree);
    SetDesktopProfileFolder(files.folder);
    SetDisplayDataFolder(QFile::encodeName(files.folder).toStdString());
    std::atexit(ExitHandlerAtExit);
    if (EndedBySignal())
        return 0;
    BuildBuiltInCurves();
    CreateLoopThread();
    const bool settingsExisted = LoadSettingsAtStartup(files.settings);
    LoadNightLightAtStartup(files.settings);
    if (EndedBySignal())
        return 0;

    // Without Settings.txt the first-time setup runs and the command line is
    // not looked at. A command line that is not accepted ends the program
    // before the window could start the loop.
    const QStringList arguments = settingsExisted ? app.arguments().mid(1) : QStringList();
    if (!CommandLineAccepted(arguments)) {
        PrintRejection(RejectionReason(arguments));
        ExitHandler();
        return 0;
    }
    // A crashed run's profile would tell colour-managed programs of a
    // calibration nobody keeps: gone before anything runs.
    WithdrawProfilesOfEndedRuns();
    mainWindow = new MainWindow(arguments);
    if (!instance.Problem().isEmpty())
        mainWindow->ShowNotice(QStringLiteral("lblSingleInstance"), instance.Problem());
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
#ifdef Q_OS_LINUX
    SleepWatch sleepWatch;
    sleepWatch.Start();
    // Panels and scripts follow the keeper on the session bus and through the hooks.
    KeeperFeed keeperFeed;
    QObject::connect(settingsDialog, &settings::SettingsApplied, &keeperFeed, &KeeperFeed::News);
    HookRunner hooks(HookRunner::DefaultFolder());
    QObject::connect(&keeperFeed, &KeeperFeed::Changed, &hooks,
                     [&hooks](const KeeperSnapshot& before, const KeeperSnapshot& now) {
                         for (const QStringList& event : KeeperEvents(before, now))
                             hooks.Event(event);
                     });
    NightLightPort nightPort;
    nightPort.kelvin = [] { return static_cast<std::uint32_t>(NightLight::Instance().KelvinInForce()); };
    // Steers the running keeper only: nothing is saved.
    nightPort.set = [](std::uint32_t kelvin) {
        if (ActiveDisplay().LoadsProfilesItself())
            return NightLightMenu::DesktopOwnsText();
        if (kelvin < 1000 || kelvin > 6500)
            return QStringLiteral("The night light takes 1000 to 6500 kelvin, not %1.").arg(kelvin);
        NightLight::Instance().HoldKelvin(static_cast<int>(kelvin));
        NightLightChangedByHand();
        return QString();
    };
    nightPort.reset = [] {
        NightLight::Instance().SetEnabled(NightSettings.nightLight);
        NightLightChangedByHand();
    };
    keeperFeed.SetNightLight(nightPort);
    QObject::connect(&NightLight::Instance(), &NightLight::TemperatureChanged, &keeperFeed, &KeeperFeed::News,
                     Qt::QueuedConnection);
    QObject::connect(&NightLight::Instance(), &NightLight::StateChanged, &keeperFeed, &KeeperFeed::News);
    BusService busService(keeperFeed, { &StartRefusal, [] { mainWindow->StartStopCommand(); }, &BringWindowForward });
    // The name belongs to the copy that saves: scripts steer that one.
    if (!readOnly) {
        busService.Claim();
    } else {
        LogEvent log;
        log.Timestamp() << "This copy is read-only: it offers no D-Bus interface (" << BusService::serviceName
                        << ").\n\n"
                        << Flush;
    }
    // A run started with -start began before anyone listened.
    for (const QStringList& event : KeeperEvents(KeeperSnapshot(), keeperFeed.Current()))
        hooks.Event(event);
#endif

    app.exec();
    ExitHandler();
    return 0;
}
