#include "startup.h"

#include "activitylog.h"
#include "calibration/display.h"
#include "calibration/gammaramp.h"
#include "exitsignals.h"
#include "loop/loopcontrol.h"
#include "loop/mythread.h"
#include "settings/appsettings.h"
#include "tree/livedisplays.h"
#include "tree/tree.h"
#include "tree/treefile.h"
#include "version.h"

#include <QApplication>
#include <QFile>

#include <cstdlib>

namespace {

// The three data files beside the executable.
struct DataFiles
{
    QString log;
    QString tree;
    QString settings;
};

DataFiles FilesBesideExecutable()
{
    const QString dir = QCoreApplication::applicationDirPath();
    return { dir + "/Log.txt", dir + "/Tree.txt", dir + "/Settings.txt" };
}

void OpenLogWithBanner(const QString& logPath)
{
    const bool existed = QFile::exists(logPath);
    OpenActivityLog(logPath); // a log that cannot be opened only loses its text
    LogEvent log;
    if (existed)
        log << "\n\n---------------------------------------------------------------\n\n\n";
    log.Timestamp() << "Rampkeeper v" << programVersionText << " launched.\n\n\n" << Flush;
}

void LoadTreeAtStartup(const QString& treePath)
{
    SetTreeFilePath(treePath);
    LogEvent log;
    log.Timestamp();
    if (QFile::exists(treePath)) {
        log << "Found existing Tree.\n";
        QFile treeFile(treePath);
        if (LoadTree(treeFile)) {
            treeLoaded = true;
            log << "Successfully loaded Tree.\n";
        } else {
            log << "Failed to load Tree.\n";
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

// What the command line does to the polling loop as the program starts: one
// argument other than "-hide" starts it directly, without the change message
// for the first apply, and logs "Looping..." besides the loop's own; two
// arguments switch it on as the Start command does. This happens before the
// command line is judged, and on a first run too, where it is not judged at
// all. (The main window takes this over when it is built.)
void StartLoopByCommandLine(const QStringList& arguments)
{
    if (arguments.size() == 1 && arguments[0] != "-hide") {
        suppressChangeMessage = true;
        loopOn = true;
        StartLoopThread();
        LogEvent log;
        log.Timestamp() << "Looping...\n\n" << Flush;
    } else if (arguments.size() == 2) {
        ToggleLoop();
    }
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

void ExitProgramNow()
{
    ExitHandler();
    std::exit(0);
}

int RunApplication(int argc, char* argv[])
{
    QApplication app(argc, argv);
    // From here on a termination signal quits the event loop as soon as it
    // runs, so the program always ends through the exit handler.
    TerminationSignals terminationSignals;
    const DataFiles files = FilesBesideExecutable();
    OpenLogWithBanner(files.log);
    LoadTreeAtStartup(files.tree);
    std::atexit(ExitHandlerAtExit);
    BuildBuiltInCurves();
    CreateLoopThread();
    const bool settingsExisted = LoadSettingsAtStartup(files.settings);
    const QStringList arguments = app.arguments().mid(1);
    StartLoopByCommandLine(arguments);

    // Without Settings.txt the first-time setup runs and the command line is
    // not looked at.
    if (settingsExisted && !CommandLineAccepted(arguments)) {
        ExitHandler();
        return 0;
    }

    app.exec();
    ExitHandler();
    return 0;
}
