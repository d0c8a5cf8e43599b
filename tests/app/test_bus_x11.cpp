// The keeper on the session bus and its hooks, with the whole program on the
// dummy X server: properties read with gdbus, PropertiesChanged watched with
// gdbus monitor while monitors are plugged, a mode changes and the loop is
// stopped and started, each method and the calls it refuses, the read-only
// copy, the name gone at the exit; hooks that hang, are not executable or
// write without end.
#include "app/busservice.h"
#include "app/hooks.h"
#include "app/keeperfeed.h"
#include "display/x11/x11display.h"
#include "programrun.h"
#include "ramps/gammaramp.h"
#include "settings/appsettings.h"
#include "support/fakedisplay.h"
#include "support/waitfor.h"
#include "support/x11tree.h"
#include "support/xtest.h"

#include <QElapsedTimer>
#include <QScopeGuard>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

// Registering KeeperSnapshot as a metatype lets events_data put snapshots in QTest columns and
// events read them back with QFETCH.
Q_DECLARE_METATYPE(KeeperSnapshot)

namespace {

// Every gdbus and busctl call below addresses the keeper through these three names: the bus name,
// the object and the interface.
const QString service = QStringLiteral("io.github.rampkeeper.Rampkeeper");
const QString path = QStringLiteral("/io/github/rampkeeper/Rampkeeper");
const QString interface = QStringLiteral("io.github.rampkeeper.Rampkeeper1");

// With lockLoadedProfiles = 0 the keeper leaves a ramp that xrandr changes alone until SwitchNow
// is called. The test later compares Settings.txt byte for byte with this text to show that
// nothing was saved.
const QByteArray settingsNoLock
    = "version = 10400\ndefCPAssocMode = 1\nloadLinearCurveByDefault = 1\nloadLinearCurveOnExit = 1\n"
      "lockLoadedProfiles = 0\npollingPeriod = 100\nLUTBitDepth = 0\nenableTrayIcon = 0\ncheckForUpdates = 0\n"
      "updateAvailable = 0\nrunOnStartup = 0";

// exitCode stays -1 when the tool ran out of time or did not exit normally, so any check for
// exitCode != 0 also counts those cases as failures.
struct Result
{
    int exitCode = -1;
    QByteArray output; // stdout and stderr
};

// A command line tool on the test's session bus (gdbus, busctl). Events are
// served meanwhile: the service may be this process's own.
Result Tool(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    Result result;
    // The loop polls the process state instead of calling waitForFinished, which would block this
    // thread. In nightLightThroughThePort the BusService answering gdbus lives in this same
    // thread.
    if (!WaitFor([&] { return process.state() == QProcess::NotRunning; })) {
        // On a timeout the tool is killed and reaped, and the caller gets the default Result: exit
        // code -1 and empty output.
        process.kill();
        process.waitForFinished();
        return result;
    }
    // A crash reports -1 rather than whatever exitCode() holds after an abnormal exit.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.output = process.readAll();
    return result;
}

// Arguments are appended after the method name as plain strings. For example,
// Call("SetNightLight", {"3000"}) runs gdbus call ... --method
// io.github.rampkeeper.Rampkeeper1.SetNightLight 3000.
Result Call(const QString& method, const QStringList& arguments = {})
{
    return Tool("gdbus",
                QStringList { "call", "--session", "--dest", service, "--object-path", path, "--method",
                              interface + "." + method }
                    + arguments);
}

// Returns gdbus's printed GVariant text, not parsed values. Tests therefore match substrings of
// that format, such as "'NightLight': <uint32 6500>".
QByteArray Properties()
{
    return Tool("gdbus",
                { "call", "--session", "--dest", service, "--object-path", path, "--method",
                  "org.freedesktop.DBus.Properties.GetAll", interface })
        .output;
}

// gdbus prints "(true,)" or "(false,)". If the tool fails or times out, the output is empty and
// the function reports false.
bool NameOwned()
{
    return Tool("gdbus",
                { "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                  "--method", "org.freedesktop.DBus.NameHasOwner", service })
        .output.contains("true");
}

// gdbus monitor on the keeper's name: each PropertiesChanged it prints.
class SignalWatch
{
public:
    SignalWatch()
    {
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start("gdbus", { "monitor", "--session", "--dest", service });
        // Subscribed once it says so.
        ::WaitFor([this] {
            text_ += process_.readAll();
            return text_.contains("Monitoring signals");
        });
    }
    ~SignalWatch()
    {
        // Kills the monitor and reaps it so no gdbus process outlives the test.
        process_.kill();
        process_.waitForFinished();
    }

    // text_ is only appended to, never trimmed, so index i in the returned list always refers to
    // the same signal. A partly read last line already counts, and later calls see it complete.
    QList<QByteArray> Signals()
    {
        text_ += process_.readAll();
        QList<QByteArray> found;
        for (const QByteArray& line : text_.split('\n')) {
            if (line.contains("PropertiesChanged"))
                found.append(line);
        }
        return found;
    }

    // Waits up to ms for a signal after the first `seen` that holds text.
    bool WaitFor(const QByteArray& text, qsizetype seen, int ms = 1000)
    {
        // Only entries from index seen onward are checked. With seen = 3 and five signals, only
        // indices 3 and 4 can match, so an older signal with the same text never passes the wait.
        return ::WaitFor(
            [&] {
                const QList<QByteArray> all = Signals();
                for (qsizetype i = seen; i < all.size(); ++i) {
                    if (all[i].contains(text))
                        return true;
                }
                return false;
            },
            ms);
    }

private:
    QProcess process_;
    QByteArray text_;
};

QProcessEnvironment DisplayEnvironment(const QByteArray& display, const ProgramRun& run)
{
    // Builds a fresh environment holding just these two variables. XDG_CONFIG_HOME points into the
    // run's folder, where WriteHook puts the hooks.
    QProcessEnvironment env;
    env.insert("DISPLAY", QString::fromLatin1(display));
    env.insert("XDG_CONFIG_HOME", run.FilePath("config"));
    return env;
}

void WriteHook(const ProgramRun& run, const QString& name, const QByteArray& script, bool executable = true)
{
    // Creates the hooks folder before the file is written into it.
    QDir().mkpath(run.FilePath("config/rampkeeper/hooks"));
    const QString file = run.FilePath("config/rampkeeper/hooks/" + name);
    run.WriteFile("config/rampkeeper/hooks/" + name, script);
    // setPermissions replaces all permission bits. The hook gets owner read and write, plus owner
    // execute unless executable is false.
    QFile::setPermissions(file,
                          QFile::ReadOwner | QFile::WriteOwner | (executable ? QFile::ExeOwner : QFile::Permissions()));
}

} // namespace

// Each slot runs in turn. The first three start the whole program against a dummy X server, while
// nightLightThroughThePort and events exercise the bus service and event logic inside this
// process.
class TestBusX11 : public QObject
{
    Q_OBJECT

private slots:
    void propertiesSignalsAndMethods()
    {
        QString error;
        const QByteArray display = XTestDisplay(24, &error);
        QVERIFY2(!display.isEmpty(), qPrintable(error));
        QVERIFY2(ResetOutputs(display, &error), qPrintable(error));
        // Outputs attached during the test are reset at scope exit, so later tests start from the
        // same layout.
        const auto restoreOutputs = qScopeGuard([&] { ResetOutputs(display); });
        // Fills BuiltInCurves, whose tint ramps are compared with the server's ramp at the
        // SwitchNow step.
        BuildBuiltInCurves();
        X11Display x(display);
        ProgramRun run;
        // One monitor, DUMMY0, associated with the RED tint. This exact text is compared with
        // Tree.txt near the end.
        const QByteArray tree = "<v1.04>" + GlobalMonitorBlock(x, "DUMMY0", "RED") + "\n";
        run.WriteFile("Tree.txt", tree);
        run.WriteFile("Settings.txt", settingsNoLock);
        QProcessEnvironment env = DisplayEnvironment(display, run);
        // Uses the xcb platform so the window appears on the dummy X server, where xdotool
        // searches.
        env.insert("QT_QPA_PLATFORM", "xcb");
        run.Start({ "-start", "-hide" }, env);
        // No bus call is made until the log says the name is offered.
        QVERIFY2(run.WaitForLog("Offering the D-Bus interface io.github.rampkeeper.Rampkeeper1 as "
                                "io.github.rampkeeper.Rampkeeper.\n"),
                 run.Log().constData());

        // Every property, once the first load is done.
        QVERIFY2(WaitFor([&] { return Properties().contains("'RED', true"); }), Properties().constData());
        // Each monitor tuple has eight fields in the order of the signature a(sssbissu):
        // connector, monitor name, association, loaded, an int, state, mode and kelvin.
        QCOMPARE(Properties(),
                 QByteArray("({'Keeping': <true>, 'Lock': <false>, 'Monitors': <[('DUMMY0', 'Generic Non-PnP "
                            "Monitor', 'RED', true, 1, 'loaded, verified', '1024x768 @ 60 Hz', uint32 6500)]>, "
                            "'NightLight': <uint32 6500>},)\n"));
        const QByteArray introspection = Tool("busctl", { "--user", "introspect", service, path, interface }).output;
        QVERIFY2(introspection.contains(".SetNightLight") && introspection.contains("a(sssbissu)"),
                 introspection.constData());
        QVERIFY(Tool("gdbus", { "introspect", "--session", "--dest", service, "--object-path", path })
                    .output.contains("SetNightLight(in  u kelvin);"));

        // Show brings the hidden window forward.
        const auto visible = [&] {
            // Tool passes no environment, so env sets DISPLAY for xdotool. A zero exit with
            // non-empty output means a visible window with exactly that title exists.
            const Result found = Tool("env",
                                      { "DISPLAY=" + QString::fromLatin1(display), "xdotool", "search", "--onlyvisible",
                                        "--name", "^Rampkeeper v1.04 by Oltravin$" });
            return found.exitCode == 0 && !found.output.trimmed().isEmpty();
        };
        // -hide keeps the window unmapped until Show is called.
        QVERIFY(!visible());
        QCOMPARE(Call("Show").exitCode, 0);
        QVERIFY(WaitFor(visible, 5000));

        // A plug, a mode, Stop and Start: each seen within a second.
        SignalWatch monitor;
        QVERIFY2(AttachOutput(display, 1, "1024x768", &error), qPrintable(error));
        QVERIFY2(monitor.WaitFor("('DUMMY1', ", 0), monitor.Signals().join('\n').constData());
        // Records how many signals exist so far; each following wait looks only at later signals.
        qsizetype seen = monitor.Signals().size();
        QVERIFY(RunXrandr(display, { "--output", "DUMMY0", "--mode", "800x600" }));
        QVERIFY2(monitor.WaitFor("'800x600 @ ", seen), monitor.Signals().join('\n').constData());
        QVERIFY(WaitFor([&] { return Properties().contains("'RED', true, 1, 'loaded, verified', '800x600"); }));
        seen = monitor.Signals().size();
        QCOMPARE(Call("Stop").exitCode, 0);
        // After Stop the monitor is reported as not loaded, with -1 and the stopped state, in the
        // same signal that sets Keeping to false.
        QVERIFY(monitor.WaitFor("{'Keeping': <false>, 'Monitors': <[('DUMMY0', 'Generic Non-PnP Monitor', "
                                "'RED', false, -1, 'not kept (stopped)'",
                                seen));
        // Stopped, a plug still shows.
        seen = monitor.Signals().size();
        QVERIFY(DetachOutput(display, 1));
        QVERIFY(monitor.WaitFor("'Monitors': <[('DUMMY0', ", seen));
        // The last signal no longer lists DUMMY1, so the monitor list stays current while the
        // keeper is stopped.
        QVERIFY(!monitor.Signals().constLast().contains("DUMMY1"));
        seen = monitor.Signals().size();
        QCOMPARE(Call("Start").exitCode, 0);
        QVERIFY(monitor.WaitFor("'Keeping': <true>", seen));
        QVERIFY(monitor.WaitFor("'RED', true, 1, 'loaded, verified'", seen));

        QVERIFY(AttachOutput(display, 1, "1024x768"));
        QVERIFY(monitor.WaitFor("('DUMMY1', ", seen));
        // Lets signals still pending from the plug arrive before seen is counted for the churn.
        QTest::qWait(500);

        // Churn: the monitors come and go as fast as xrandr goes; at most
        // one signal per quarter second reaches the bus.
        seen = monitor.Signals().size();
        QElapsedTimer churn;
        churn.start();
        for (int i = 0; i < 8; ++i) {
            QVERIFY(DetachOutput(display, 1));
            QVERIFY(AttachOutput(display, 1, "1024x768"));
        }
        QVERIFY(DetachOutput(display, 1)); // ends unlike it began: something is sent
        const qint64 churnMs = churn.elapsed();
        // Waits past the interval so the throttled final signal is sent.
        QTest::qWait(600);
        // The bound allows one signal per interval plus three. With minimumIntervalMs at 250 and a
        // churn of 1000 ms, between 1 and 4 + 3 = 7 signals pass.
        const qsizetype sent = monitor.Signals().size() - seen;
        QVERIFY2(sent >= 1 && sent <= churnMs / KeeperFeed::minimumIntervalMs + 3,
                 qPrintable(QStringLiteral("%1 signals in %2 ms").arg(sent).arg(churnMs)));

        // SwitchNow loads what another program changed, with the lock off.
        QVERIFY(RunXrandr(display, { "--output", "DUMMY0", "--gamma", "0.5:0.7:0.9" }));
        // The xrandr gamma change needs a moment to show up in the server's ramp. Since the lock
        // is off, the keeper leaves that ramp in place.
        QTest::qWait(300);
        QVERIFY(!RampsEqual(ServerRamp(display, "DUMMY0"), BuiltInCurves.tintTable[0].ramp));
        QCOMPARE(Call("SwitchNow").exitCode, 0);
        QVERIFY(
            WaitFor([&] { return RampsEqual(ServerRamp(display, "DUMMY0"), BuiltInCurves.tintTable[0].ramp); }, 2000));
        QVERIFY(run.Log().contains("]Asked over D-Bus: loading every monitor's calibration again.\n"));

        // Refused calls: an error with a plain message, and the keeper goes on.
        struct Refused
        {
            QStringList busctl;
            QByteArray error;
        };
        // busctl sends exactly the signature given, so a string argument or an extra argument
        // reaches the service and is refused there.
        const QList<Refused> refused {
            { { "SetNightLight", "u", "999" }, "The night light takes 1000 to 6500 kelvin, not 999." },
            { { "SetNightLight", "s", "warm" }, "No such method 'SetNightLight' in interface" },
            { { "Start", "u", "1" }, "No such method 'Start' in interface" },
            { { "Frobnicate" }, "No such method 'Frobnicate' in interface" },
        };
        for (const Refused& call : refused) {
            const Result r = Tool("busctl", QStringList { "--user", "call", service, path, interface } + call.busctl);
            QVERIFY2(r.exitCode != 0 && r.output.contains(call.error), r.output.constData());
        }
        // Setting a property must fail as read-only, and Lock keeps its value.
        const Result set = Tool("busctl", { "--user", "set-property", service, path, interface, "Lock", "b", "true" });
        QVERIFY2(set.exitCode != 0 && set.output.contains("read-only"), set.output.constData());
        QVERIFY(Properties().contains("'Lock': <false>"));

        // Stop and Start again: nothing saved, whatever was called.
        QCOMPARE(Call("Stop").exitCode, 0);
        // A second Stop succeeds as a no-op, not as an error.
        QCOMPARE(Call("Stop").exitCode, 0); // stopped already: nothing to do
        QCOMPARE(Call("Start").exitCode, 0);
        // Byte-for-byte equality with the written files shows that no D-Bus call saved anything.
        QCOMPARE(run.ReadFile("Tree.txt"), tree);
        QCOMPARE(run.ReadFile("Settings.txt"), settingsNoLock);
        // Callers are logged by their unique bus name, which begins with ":1.".
        QVERIFY(run.Log().contains("]Stop() called over D-Bus by :1."));
        QVERIFY(run.Log().contains("]SetNightLight() called over D-Bus by :1.")
                && run.Log().contains(": refused: The night light takes 1000 to 6500 kelvin, not 999.\n"));

        // The running keeper's night light: held, then back to its schedule
        // (off here), and nothing saved.
        QCOMPARE(Call("SetNightLight", { "3000" }).exitCode, 0);
        QVERIFY(WaitFor([] { return Properties().contains("'NightLight': <uint32 3000>"); }));
        // The held kelvin shows twice: in NightLight and as the last field of each monitor tuple,
        // "uint32 3000)".
        QVERIFY2(WaitFor([] {
                     return Properties().contains("'RED', true, 1, 'loaded, verified', '800x600")
                         && Properties().contains("uint32 3000)");
                 }),
                 Properties().constData());
        QCOMPARE(Call("ResetNightLight").exitCode, 0);
        QVERIFY(WaitFor([] { return Properties().contains("'NightLight': <uint32 6500>"); }));
        // A held night light leaves no NightLight.txt behind.
        QVERIFY(!QFile::exists(run.FilePath("NightLight.txt")));

        run.Signal(SIGTERM);
        QVERIFY(run.WaitForExit());
        QCOMPARE(run.process.exitCode(), 0);
        // After a clean exit the bus name has no owner.
        QVERIFY(!NameOwned());
    }

    // Only the copy that saves takes the name: scripts must not steer a
    // copy whose changes would not last.
    void readOnlyCopyOwnsNoName()
    {
        QString error;
        const QByteArray display = XTestDisplay(24, &error);
        QVERIFY2(!display.isEmpty(), qPrintable(error));
        QVERIFY2(ResetOutputs(display, &error), qPrintable(error));
        BuildBuiltInCurves();
        X11Display x(display);
        ProgramRun run;
        run.WriteFile("Tree.txt", "<v1.04>" + GlobalMonitorBlock(x, "DUMMY0", "RED") + "\n");
        run.WriteFile("Settings.txt", settingsNoLock);
        // Another copy holds the data folder.
        const int fd = ::open(QFile::encodeName(run.FilePath(".rampkeeper.lock")).constData(),
                              O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        QVERIFY(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0);
        const auto release = qScopeGuard([fd] { ::close(fd); });
        // Nine bytes must be written in one call for the lock file to hold this content.
        QVERIFY(::write(fd, "4242 :77\n", 9) == 9);

        run.Start({ "-start", "-hide" }, DisplayEnvironment(display, run));
        QVERIFY2(run.WaitForLog("This copy is read-only: it offers no D-Bus interface "
                                "(io.github.rampkeeper.Rampkeeper).\n"),
                 run.Log().constData());
        QVERIFY(run.WaitForLog("(Loaded RED tint - hDC = ")); // it keeps the ramps all the same
        QVERIFY(!NameOwned());
        // With no owner for the name, the bus itself refuses the call with ServiceUnknown.
        const Result stop = Call("Stop");
        QVERIFY2(stop.exitCode != 0 && stop.output.contains("org.freedesktop.DBus.Error.ServiceUnknown"),
                 stop.output.constData());
        run.Signal(SIGTERM);
        QVERIFY(run.WaitForExit());
    }

    // A hook that never ends, one that is not executable and one that writes
    // 100 MB: the keeper answers at once all the same, a hook that works sees
    // every event in order, and the log stays small.
    void hooksNeverHoldTheKeeperUp()
    {
        QString error;
        const QByteArray display = XTestDisplay(24, &error);
        QVERIFY2(!display.isEmpty(), qPrintable(error));
        QVERIFY2(ResetOutputs(display, &error), qPrintable(error));
        // DUMMY1 is attached before the start, so the first pass covers two monitors.
        QVERIFY2(AttachOutput(display, 1, "1024x768", &error), qPrintable(error));
        const auto restoreOutputs = qScopeGuard([&] { ResetOutputs(display); });
        BuildBuiltInCurves();
        X11Display x(display);
        ProgramRun run;
        // A path to a file that does not exist, used as DUMMY1's association, makes that load fail
        // and produces the failed event.
        const QByteArray missing = run.FilePath("gone.icc").toLocal8Bit();
        run.WriteFile("Tree.txt",
                      "<v1.04>" + GlobalMonitorBlock(x, "DUMMY0", "RED") + GlobalMonitorBlock(x, "DUMMY1", missing)
                          + "\n");
        run.WriteFile("Settings.txt", settingsNoLock);
        const QString events = run.FilePath("events.txt");
        // Each run of this hook appends its arguments as one line, so events.txt has one line per
        // event, in order.
        WriteHook(run, "10-record", "#!/bin/sh\necho \"$@\" >> '" + events.toLocal8Bit() + "'\n");
        WriteHook(run, "20-hang", "#!/bin/sh\nsleep 1000\n");
        WriteHook(run, "30-plain", "#!/bin/sh\necho never\n", false);
        WriteHook(run, "40-flood", "#!/bin/sh\nyes 'flood flood flood' | head -c 100000000\n");
        // Timed from before the start, so the check at 383 covers the whole sequence up to the
        // restart.
        QElapsedTimer started;
        started.start();
        run.Start({ "-start", "-hide" }, DisplayEnvironment(display, run));
        QVERIFY2(run.WaitForLog("Offering the D-Bus interface"), run.Log().constData());

        const auto recorded = [&] {
            QFile f(events);
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        };
        // The first pass gives three events: started, the RED load on DUMMY0, and DUMMY1's failure
        // with its state text.
        const QByteArray first = "started\nloaded DUMMY0 RED\nfailed DUMMY1 profile not read, linear ramp loaded "
                                 "instead\n";
        QVERIFY2(WaitFor([&] { return recorded() == first; }, 5000), recorded().constData());
        for (const char* method : { "Stop", "Start" }) {
            QElapsedTimer answered;
            answered.start();
            QCOMPARE(Call(method).exitCode, 0);
            // Each method must answer within two seconds even while the hanging hook is still
            // sleeping.
            QVERIFY(answered.elapsed() < 2000);
        }
        // Stop adds "stopped", and Start repeats the three first events: seven hook runs in all.
        QVERIFY2(WaitFor([&] { return recorded() == first + "stopped\n" + first; }, 5000), recorded().constData());
        QVERIFY(started.elapsed() < HookRunner::timeLimitMs); // all that before the hanging one's time ran out

        QVERIFY2(run.WaitForLog("(output after 4096 bytes not logged)\n"), run.Log().constData());
        // The hanging hook is ended only after its ten seconds, hence the longer 15000 ms wait.
        QVERIFY2(run.WaitForLog("/20-hang \"started\" was ended after 10 seconds.\n", 15000), run.Log().constData());
        const QByteArray log = run.Log();
        // The non-executable hook is reported once, although all seven events reached the hooks.
        QCOMPARE(log.count("/30-plain is not executable: not run.\n"), 1);
        QVERIFY(!log.contains("never"));
        // The 100,000,000 bytes of flood output leave the log under 64 KiB.
        QVERIFY2(log.size() < 64 * 1024, QByteArray::number(log.size()).constData());
        run.Signal(SIGTERM);
        QVERIFY(run.WaitForExit());
        // No hook outlives the program, nor what a hook started.
        QCOMPARE(Tool("pgrep", { "-f", run.FilePath("config/rampkeeper/hooks/") }).exitCode, 1);
    }

    // The night light's seam: with a port set, its methods reach it, its
    // refusals reach the caller, and NightLight follows its news; Lock
    // follows the settings.
    void nightLightThroughThePort()
    {
        FakeDisplayInstall display;
        display->AttachMonitor(display->AddAdapter("DP-1", "Card"), "Panel", "MONITOR\\P", "KEY");
        KeeperFeed feed;
        std::uint32_t kelvin = 6500;
        // The port has three callbacks: a getter, a setter that returns an error message (empty
        // when it accepts the value), and a reset. The setter and reset call feed.News() so the
        // change reaches the bus.
        feed.SetNightLight({ [&] { return kelvin; },
                             [&](std::uint32_t k) {
                                 // This port accepts 1000 to 10000 K, unlike the running keeper's
                                 // 1000 to 6500 K. The message seen by the caller must therefore
                                 // come from the port.
                                 if (k < 1000 || k > 10000)
                                     return QStringLiteral("%1 K is not between 1000 and 10000 K.").arg(k);
                                 kelvin = k;
                                 feed.News();
                                 return QString();
                             },
                             [&] {
                                 kelvin = 6500;
                                 feed.News();
                             } });
        BusService service(feed, { [] { return QString(); }, [] {}, [] {} });
        // Claims the name inside this process, so gdbus calls are answered only while Tool keeps
        // serving events.
        QVERIFY(service.Claim());
        SignalWatch monitor;

        QCOMPARE(Call("SetNightLight", { "3400" }).exitCode, 0);
        // The first signal since the watch started holds only NightLight, because nothing else
        // changed.
        QVERIFY2(monitor.WaitFor("{'NightLight': <uint32 3400>}", 0), monitor.Signals().join('\n').constData());
        QVERIFY(Properties().contains("'NightLight': <uint32 3400>"));
        const Result low = Call("SetNightLight", { "500" });
        QVERIFY2(low.exitCode != 0
                     && low.output.contains("org.freedesktop.DBus.Error.InvalidArgs: 500 K is not between 1000 and "
                                            "10000 K."),
                 low.output.constData());
        // The refused value leaves the port's kelvin at 3400.
        QCOMPARE(kelvin, 3400u);
        QCOMPARE(Call("ResetNightLight").exitCode, 0);
        // Starting at index 1 skips the 3400 signal.
        QVERIFY(monitor.WaitFor("{'NightLight': <uint32 6500>}", 1));

        // The settings window tells of applied settings the same way.
        const bool lock = AppSettings.lockLoadedProfiles;
        const auto restoreLock = qScopeGuard([lock] { AppSettings.lockLoadedProfiles = lock; });
        // Flips the global setting, and the guard restores it at scope exit. News alone makes the
        // feed publish the new Lock value.
        AppSettings.lockLoadedProfiles = !lock;
        feed.News();
        QVERIFY(monitor.WaitFor(lock ? "{'Lock': <false>}" : "{'Lock': <true>}", 2));
    }

    // Which events a change of the keeper's state is, for the hooks.
    void events_data()
    {
        QTest::addColumn<KeeperSnapshot>("before");
        QTest::addColumn<KeeperSnapshot>("now");
        QTest::addColumn<QStringList>("events"); // joined with " "

        // Builds one monitor entry. The state defaults to the text of a loaded, verified monitor.
        const auto monitor = [](const char* connector, const char* association, bool loaded, bool failed = false,
                                const char* state = "loaded, verified") {
            BusMonitor m;
            m.connector = connector;
            m.association = association;
            m.loaded = loaded;
            m.failed = failed;
            m.state = state;
            return m;
        };
        // A keeping snapshot with the night light at 6500 K unless another value is given.
        const auto keeping = [](QList<BusMonitor> monitors, std::uint32_t kelvin = 6500) {
            KeeperSnapshot s;
            s.keeping = true;
            s.monitors = std::move(monitors);
            s.nightLight = kelvin;
            return s;
        };
        // Sets only the monitors; its other fields keep KeeperSnapshot's defaults.
        KeeperSnapshot stopped;
        stopped.monitors = { monitor("DP-1", "RED", false, false, "not kept (stopped)") };
        const BusMonitor red = monitor("DP-1", "RED", true);
        // clang-format off
        QTest::newRow("start, then the load") << stopped << keeping({ monitor("DP-1", "RED", false, false, "loading") })
            << QStringList { "started" };
        QTest::newRow("loaded") << keeping({ monitor("DP-1", "RED", false, false, "loading") }) << keeping({ red })
            << QStringList { "loaded DP-1 RED" };
        QTest::newRow("the same again: nothing") << keeping({ red }) << keeping({ red }) << QStringList {};
        QTest::newRow("another association") << keeping({ red }) << keeping({ monitor("DP-1", "/p/a.icc", true) })
            << QStringList { "loaded DP-1 /p/a.icc" };
        QTest::newRow("plugged, no association: linear") << keeping({ red })
            << keeping({ red, monitor("HDMI-1", "", true, false, "linear ramp loaded, verified") })
            << QStringList { "loaded HDMI-1 none" };
        QTest::newRow("failed once, not again") << keeping({ monitor("DP-1", "RED", false, true, "failed to load") })
            << keeping({ monitor("DP-1", "RED", false, true, "failed to load") }) << QStringList {};
        QTest::newRow("failed") << keeping({ red }) << keeping({ monitor("DP-1", "RED", false, true, "failed to load") })
            << QStringList { "failed DP-1 failed to load" };
        QTest::newRow("stopped") << keeping({ red }) << stopped << QStringList { "stopped" };
        QTest::newRow("night light") << keeping({ red }) << keeping({ red }, 3400) << QStringList { "night-light 3400" };
        // clang-format on
    }

    void events()
    {
        QFETCH(KeeperSnapshot, before);
        QFETCH(KeeperSnapshot, now);
        QFETCH(QStringList, events);
        QStringList found;
        // Each event's strings are joined with single spaces. For example, loaded, DP-1 and RED
        // become "loaded DP-1 RED", the same line the recording hook writes.
        for (const QStringList& event : KeeperEvents(before, now))
            found.append(event.join(' '));
        QCOMPARE(found, events);
    }
};

// QTEST_GUILESS_MAIN creates a QCoreApplication. The program under test runs as a separate
// process, except in the in-process slots.
QTEST_GUILESS_MAIN(TestBusX11)
#include "test_bus_x11.moc"
