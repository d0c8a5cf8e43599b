// The program's window and tray icon on the dummy X server, under the xcb
// platform as a user meets them: the window maps at its fixed size; with a
// real tray host (trayer) the icon is embedded, its menu starts and stops the
// loop and closing goes to the tray; a StatusNotifier panel that starts after
// the program gets the icon; the icon follows the tray when a real
// StatusNotifier panel (the Xfce panel) gives way to trayer and back; without
// any tray, closing the window ends a program whose loop is off, and a hidden
// keeper keeps its ramps and is reached by starting the program again.

#include "programrun.h"
#include "support/trayhost.h"
#include "support/waitfor.h"
#include "support/x11tree.h"
#include "support/xtest.h"

#include "ramps/gammaramp.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <functional>

#include <xcb/xcb.h>

namespace {

QByteArray Run(const QString& program, const QStringList& arguments, const QByteArray& display)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromLatin1(display));
    process.setProcessEnvironment(env);
    process.start(program, arguments);
    process.waitForFinished(10000);
    return process.readAllStandardOutput();
}

// "0x…" of the process's top-level window with this exact title, or empty.
// (--all: without it xdotool takes any window of the process.)
QByteArray WindowNamed(const QByteArray& display, qint64 pid, const QByteArray& title)
{
    const QByteArray ids = Run(
        "xdotool",
        { "search", "--all", "--pid", QString::number(pid), "--name", "^" + QRegularExpression::escape(title) + "$" },
        display);
    const QByteArray first = ids.split('\n').value(0).trimmed();
    return first.isEmpty() ? QByteArray() : "0x" + QByteArray::number(first.toULongLong(), 16);
}

QByteArray WindowInfo(const QByteArray& display, const QByteArray& id)
{
    return Run("xwininfo", { "-id", QString::fromLatin1(id) }, display);
}

// What a window manager does for the title bar's close button.
void SendDeleteWindow(const QByteArray& display, const QByteArray& id)
{
    xcb_connection_t* c = xcb_connect(display.constData(), nullptr);
    auto atom = [c](const char* name) {
        xcb_intern_atom_reply_t* reply
            = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(qstrlen(name)), name), nullptr);
        const xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(reply);
        return a;
    };
    xcb_client_message_event_t event {};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = static_cast<xcb_window_t>(id.toUInt(nullptr, 16));
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c, 0, event.window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    xcb_flush(c);
    xcb_disconnect(c);
}

// Does what a user does until done() says it took effect. On a loaded
// machine a close request that arrives right after the window maps is now
// and then not acted on by Qt's xcb backend (its reader thread sees nothing
// for up to four seconds, where xev gets every one), and the two clicks of a
// double click can land too far apart to count as one; a user would try
// again, and so does this.
void RepeatUntil(const std::function<void()>& act, const std::function<bool()>& done, const char* what)
{
    for (int attempt = 0; attempt < 6; ++attempt) {
        act();
        if (done())
            return;
    }
    QFAIL(what);
}

void CloseUntil(const QByteArray& display, const QByteArray& id, const std::function<bool()>& done)
{
    RepeatUntil([&] { SendDeleteWindow(display, id); }, done, "the window did not close");
}

// Whether the window reaches the map state within two seconds.
bool ReachesState(const QByteArray& display, const QByteArray& id, const char* state)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 2000) {
        if (WindowInfo(display, id).contains(state))
            return true;
        QTest::qWait(50);
    }
    return false;
}

// The tray icon's window inside trayer's panel: "(x, y)" on the screen.
bool EmbeddedIconAt(const QByteArray& display, QPoint* where)
{
    const QString tree = QString::fromLatin1(Run("xwininfo", { "-root", "-tree" }, display));
    const int panel = tree.indexOf("\"panel\": (\"panel\" \"trayer\")");
    if (panel < 0)
        return false;
    static const QRegularExpression icon(
        "\"rampkeeper\": \\(\"rampkeeper\" \"rampkeeper\"\\)\\s+(\\d+)x(\\d+)\\S+\\s+\\+(-?\\d+)\\+(-?\\d+)");
    const auto match = icon.match(tree, panel);
    if (!match.hasMatch())
        return false;
    *where = QPoint(match.captured(3).toInt() + match.captured(1).toInt() / 2,
                    match.captured(4).toInt() + match.captured(2).toInt() / 2);
    return true;
}

// trayer, an XEmbed tray, at the bottom of the screen, below the window:
// with no window manager nothing raises the panel above it.
bool StartTrayer(QProcess& tray, const QByteArray& display)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromLatin1(display));
    tray.setProcessEnvironment(env);
    tray.start("trayer", { "--edge", "bottom", "--align", "right", "--widthtype", "pixel", "--width", "120" });
    return tray.waitForStarted(5000);
}

int VisibleWindows(const QByteArray& display, qint64 pid)
{
    return Run("xdotool", { "search", "--onlyvisible", "--pid", QString::number(pid), "." }, display).count('\n');
}

bool Xdotool(const QByteArray& display, const QStringList& arguments)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromLatin1(display));
    process.setProcessEnvironment(env);
    process.start("xdotool", arguments);
    return process.waitForFinished(10000) && process.exitCode() == 0;
}

// A number xwininfo or xprop gives after label ("Width:"), -1 when missing.
int Field(const QByteArray& text, const char* label)
{
    const QRegularExpression pattern(QRegularExpression::escape(QString::fromLatin1(label)) + "\\s*(-?\\d+)");
    const auto match = pattern.match(QString::fromLatin1(text));
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}

// The Xfce panel as a user's desktop runs it, with one plugin, the status
// tray, which is a StatusNotifier watcher and host and an XEmbed tray in
// one. Its settings come from its own settings daemon (xfconfd), which the
// private session bus does not start by itself; both run with a
// configuration folder of their own.
class XfcePanel
{
public:
    explicit XfcePanel(const QByteArray& display)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", QString::fromLatin1(display));
        env.insert("XDG_CONFIG_HOME", config_.path());
        settings_.setProcessEnvironment(env);
        panel_.setProcessEnvironment(env);
        settings_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        panel_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QDir(config_.path()).mkpath("xfce4/xfconf/xfce-perchannel-xml");
        QFile file(config_.filePath("xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml"));
        if (file.open(QIODevice::WriteOnly))
            file.write(R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="10"/>
      <property name="size" type="uint" value="26"/>
      <property name="plugin-ids" type="array"><value type="int" value="1"/></property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
)");
    }

    ~XfcePanel()
    {
        Stop();
        settings_.terminate();
        settings_.waitForFinished(3000);
    }

    // Starts the panel and waits until its StatusNotifier watcher is on
    // the bus; empty when it is, else why not.
    QString Start()
    {
        if (settings_.state() == QProcess::NotRunning) {
            const QStringList daemons = QDir("/usr/lib").entryList({ "*" }, QDir::Dirs | QDir::NoDotAndDotDot);
            QString daemon;
            for (const QString& folder : daemons) {
                if (QFile::exists("/usr/lib/" + folder + "/xfce4/xfconf/xfconfd"))
                    daemon = "/usr/lib/" + folder + "/xfce4/xfconf/xfconfd";
            }
            if (daemon.isEmpty())
                return "xfconfd not found (Debian package xfconf)";
            settings_.start(daemon, QStringList());
            if (!WaitForName("org.xfce.Xfconf", true))
                return "xfconfd did not come up on the session bus";
        }
        // Without a window manager the panel waits five seconds for one.
        panel_.start("xfce4-panel", { "--disable-wm-check" });
        if (!panel_.waitForStarted(5000))
            return "xfce4-panel (Debian package xfce4-panel) must be installed";
        if (!WaitForName(watcher, true))
            return "the Xfce panel's status tray did not come up";
        return QString();
    }

    // Quits the panel; empty once its watcher is gone from the bus, else
    // who still holds it. The watcher is the status tray plugin's, which
    // runs in a process of its own (the panel's plugin wrapper), not in
    // xfce4-panel: say which one stayed.
    QString Stop()
    {
        if (panel_.state() == QProcess::NotRunning)
            return QString();
        panel_.terminate();
        const bool panelEnded = panel_.waitForFinished(5000);
        if (WaitForName(watcher, false))
            return QString();
        const QDBusReply<uint> owner = QDBusConnection::sessionBus().interface()->servicePid(watcher);
        QFile command(QStringLiteral("/proc/%1/cmdline").arg(owner.value()));
        const QByteArray line = command.open(QIODevice::ReadOnly) ? command.readAll().replace('\0', ' ') : "?";
        return QStringLiteral("the StatusNotifier watcher is still held by process %1 (%2); xfce4-panel %3")
            .arg(owner.value())
            .arg(QString::fromLocal8Bit(line.trimmed()), panelEnded ? "ended" : "still runs");
    }

    // The items registered with the panel's watcher.
    QStringList Items() const
    {
        QDBusMessage get = QDBusMessage::createMethodCall(watcher, "/StatusNotifierWatcher",
                                                          "org.freedesktop.DBus.Properties", "Get");
        get << watcher << QString("RegisteredStatusNotifierItems");
        const QDBusMessage reply = QDBusConnection::sessionBus().call(get, QDBus::Block, 2000);
        return reply.arguments().isEmpty() ? QStringList()
                                           : reply.arguments().first().value<QDBusVariant>().variant().toStringList();
    }

    static inline const QString watcher = QStringLiteral("org.kde.StatusNotifierWatcher");

private:
    static bool WaitForName(const QString& name, bool present)
    {
        return WaitFor(
            [&] { return QDBusConnection::sessionBus().interface()->isServiceRegistered(name).value() == present; },
            15000);
    }

    QTemporaryDir config_;
    QProcess settings_;
    QProcess panel_;
};

const QByteArray title = "Rampkeeper v1.04 by Oltravin";
const QByteArray settings = "version = 10400\ndefCPAssocMode = 0\nloadLinearCurveByDefault = 1\n"
                            "loadLinearCurveOnExit = 0\nlockLoadedProfiles = 1\npollingPeriod = 1000\n"
                            "LUTBitDepth = 0\nenableTrayIcon = 1\ncheckForUpdates = 0\nupdateAvailable = 0\n"
                            "runOnStartup = 0";

} // namespace

class TestWindowX11 : public QObject
{
    Q_OBJECT

    QByteArray display;

    QProcessEnvironment XcbEnvironment(const QString& runtimeDir = QString()) const
    {
        QProcessEnvironment env;
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("DISPLAY", QString::fromLatin1(display));
        if (!runtimeDir.isEmpty())
            env.insert("XDG_RUNTIME_DIR", runtimeDir);
        return env;
    }

    void StartOnX(ProgramRun& run, const QStringList& arguments = {}, const QString& runtimeDir = QString())
    {
        run.WriteFile("Settings.txt", settings);
        X11Display x(display);
        run.WriteFile("Tree.txt", "<v1.04>" + GlobalMonitorBlock(x, "DUMMY0", "RED"));
        run.Start(arguments, XcbEnvironment(runtimeDir));
        QVERIFY2(run.WaitForLog("runOnStartup = 0\n"), run.Log().constData());
    }

private slots:
    void initTestCase()
    {
        QString error;
        display = XTestDisplay(24, &error);
        QVERIFY2(!display.isEmpty(), qPrintable(error));
        QVERIFY2(ResetOutputs(display, &error), qPrintable(error));
        // A 1920 x 1080 screen, as the window is checked against.
        QVERIFY2(RunXrandr(display, { "--output", "DUMMY0", "--mode", "1920x1080", "--fb", "1920x1080" }, &error),
                 qPrintable(error));
    }

    // The next test program finds the outputs as ResetOutputs leaves them.
    void cleanupTestCase()
    {
        QString error;
        QVERIFY2(ResetOutputs(display, &error), qPrintable(error));
    }

    void withoutTrayClosingEnds()
    {
        ProgramRun run;
        StartOnX(run);
        QByteArray id;
        QTRY_VERIFY_WITH_TIMEOUT(!(id = WindowNamed(display, run.process.processId(), title)).isEmpty(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(WindowInfo(display, id).contains("Map State: IsViewable"), 10000);
        const QByteArray info = WindowInfo(display, id);
        QVERIFY2(info.contains("Width: 1156") && info.contains("Height: 646"), info.constData());
        QVERIFY(run.Log().contains("No system tray found"));
        CloseUntil(display, id, [&] { return run.WaitForExit(2000); });
        QCOMPARE(run.process.exitCode(), 0);
        QVERIFY(run.Log().endsWith("Application exit called.\n\nExiting application...\n"));
    }

    // At a scale factor of 2 the window drawn at 1156 x 646 would need
    // 2312 x 1292: it takes the 1920 x 1080 there are instead, can be
    // resized up to its drawn size, and its lists and panel scroll. (At scale
    // 1 it keeps its drawn size, fixed: withoutTrayClosingEnds.)
    void fitsTheScreenAtScaleTwo()
    {
        ProgramRun run;
        run.WriteFile("Settings.txt", settings);
        QProcessEnvironment env = XcbEnvironment();
        env.insert("QT_SCALE_FACTOR", "2");
        run.Start({}, env);
        QByteArray id;
        QTRY_VERIFY_WITH_TIMEOUT(!(id = WindowNamed(display, run.process.processId(), title)).isEmpty(), 10000);
        QVERIFY(ReachesState(display, id, "Map State: IsViewable"));
        QTest::qWait(500); // the fit once the window is mapped
        const QByteArray info = WindowInfo(display, id);
        const int x = Field(info, "Absolute upper-left X:"), y = Field(info, "Absolute upper-left Y:");
        const int width = Field(info, "Width:"), height = Field(info, "Height:");
        QVERIFY2(x >= 0 && y >= 0 && x + width <= 1920 && y + height <= 1080, info.constData());
        QVERIFY2(width >= 1800 && height >= 1000, info.constData()); // the room there is, not a scrap of it
        const QByteArray hints = Run("xprop", { "-id", QString::fromLatin1(id), "WM_NORMAL_HINTS" }, display);
        QCOMPARE(Field(hints, "program specified maximum size:"), 2 * 1156);
        QVERIFY2(Field(hints, "program specified minimum size:") < 1000, hints.constData());
        run.Signal(SIGTERM);
        QVERIFY(run.WaitForExit());
    }

    // With a keeper running a RED tint on DUMMY0, --status names the
    // connector, the monitor and RED, loaded and verified; --json says the
    // same for scripts. Asking neither shows the keeper's window nor counts
    // as a second start.
    void statusOfARunningKeeper()
    {
        QTemporaryDir runtime;
        ProgramRun keeper;
        StartOnX(keeper, { "-start", "-hide" }, runtime.path());
        QVERIFY2(keeper.WaitForLog("(Loaded RED tint - hDC = "), keeper.Log().constData());
        const auto ask = [&](const QStringList& arguments) {
            QProcess process;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert("DISPLAY", QString::fromLatin1(display));
            env.insert("XDG_RUNTIME_DIR", runtime.path());
            process.setProcessEnvironment(env);
            process.start(keeper.binary, arguments);
            if (!process.waitForFinished(10000) || process.exitCode() != 0)
                return QByteArray("exit ") + QByteArray::number(process.exitCode());
            return process.readAllStandardOutput();
        };
        QByteArray lines;
        QTRY_VERIFY_WITH_TIMEOUT((lines = ask({ "--status" })).contains("verified"), 5000);
        QCOMPARE(lines, QByteArray("DUMMY0\tGeneric Non-PnP Monitor\tRED\tloaded, verified\t6500 K\n"));

        const QJsonDocument json = QJsonDocument::fromJson(ask({ "--status", "--json" }));
        QVERIFY(json.isArray());
        QCOMPARE(json.array().size(), 1);
        const QJsonObject monitor = json.array().first().toObject();
        QCOMPARE(monitor["connector"], QJsonValue("DUMMY0"));
        QCOMPARE(monitor["monitor"], QJsonValue("Generic Non-PnP Monitor"));
        QCOMPARE(monitor["association"], QJsonValue("RED"));
        QCOMPARE(monitor["loaded"], QJsonValue(true));
        QCOMPARE(monitor["verified"], QJsonValue(true));
        QCOMPARE(monitor["kept"], QJsonValue(true));
        QCOMPARE(monitor["mode"], QJsonValue("1920x1080 @ 60 Hz"));
        QCOMPARE(monitor["temperature"], QJsonValue(6500));

        // --night-light KELVIN: in the table within a second, and in the status.
        QCOMPARE(ask({ "--night-light", "3000" }), QByteArray());
        QTRY_COMPARE_WITH_TIMEOUT(ask({ "--status" }),
                                  QByteArray("DUMMY0\tGeneric Non-PnP Monitor\tRED\tloaded, verified\t3000 K\n"), 1000);
        const QJsonObject warm = QJsonDocument::fromJson(ask({ "--status", "--json" })).array().first().toObject();
        QCOMPARE(warm["temperature"], QJsonValue(3000));

        QTest::qWait(300);
        const QByteArray id = WindowNamed(display, keeper.process.processId(), title);
        QVERIFY(id.isEmpty() || !WindowInfo(display, id).contains("IsViewable"));
        QVERIFY(!keeper.Log().contains("started again"));
        keeper.Signal(SIGTERM);
        QVERIFY(keeper.WaitForExit());
    }

    // A second start on the same display (":N.0" is ":N") brings up the
    // running copy's window and ends at once, leaving its own files alone.
    void aSecondStartShowsTheFirst()
    {
        QTemporaryDir runtime;
        ProgramRun first;
        StartOnX(first, { "-hide" }, runtime.path());
        QTest::qWait(300);
        QVERIFY(WindowNamed(display, first.process.processId(), title).isEmpty()
                || !WindowInfo(display, WindowNamed(display, first.process.processId(), title)).contains("IsViewable"));

        ProgramRun second;
        second.WriteFile("Settings.txt", settings + "\n"); // a load would rewrite it
        QProcessEnvironment env = XcbEnvironment(runtime.path());
        env.insert("DISPLAY", QString::fromLatin1(display) + ".0");
        second.Start({}, env);
        QVERIFY(second.WaitForExit(5000));
        QCOMPARE(second.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.process.exitCode(), 0);
        QVERIFY(!QFile::exists(second.FilePath("Log.txt")));
        QCOMPARE(second.ReadFile("Settings.txt"), settings + "\n");

        QTRY_VERIFY_WITH_TIMEOUT(first.Log().contains("]Rampkeeper was started again on this display; that copy "
                                                      "ended and this one shows its window.\n\n"),
                                 5000);
        QByteArray id;
        QTRY_VERIFY_WITH_TIMEOUT(!(id = WindowNamed(display, first.process.processId(), title)).isEmpty(), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(WindowInfo(display, id).contains("Map State: IsViewable"), 5000);
        QCOMPARE(first.Log().count("launched."), 1);
        first.Signal(SIGTERM);
        QVERIFY(first.WaitForExit());
        QCOMPARE(first.process.exitCode(), 0);
    }

    // No tray at all (the default GNOME desktop): a "-start -hide" keeper
    // loads its ramps, a second start shows its window, and closing the
    // window hides it again while the loop keeps the ramps, saying so once
    // in a window of its own (there is no notification server either).
    void withoutTrayAHiddenKeeperStaysReachable()
    {
        BuildBuiltInCurves();
        QTemporaryDir runtime;
        ProgramRun first;
        StartOnX(first, { "-start", "-hide" }, runtime.path());
        QVERIFY2(first.WaitForLog("(Loaded RED tint - hDC = "), first.Log().constData());
        QVERIFY(RampsEqual(ServerRamp(display, "DUMMY0"), BuiltInCurves.tintTable[0].ramp));
        QVERIFY(first.WaitForLog("No system tray found"));

        ProgramRun second;
        second.Start({}, XcbEnvironment(runtime.path()));
        QVERIFY(second.WaitForExit(5000));
        QByteArray id;
        QTRY_VERIFY_WITH_TIMEOUT(!(id = WindowNamed(display, first.process.processId(), title)).isEmpty(), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(WindowInfo(display, id).contains("Map State: IsViewable"), 5000);

        CloseUntil(display, id, [&] { return ReachesState(display, id, "Map State: IsUnMapped"); });
        QVERIFY(!first.WaitForExit(500));
        QVERIFY(first.Log().contains("]No tray icon can bring the window back: the program keeps running and keeps "
                                     "the ramps loaded; starting Rampkeeper again shows the window, File > Exit "
                                     "ends it.\n\n"));
        QByteArray notice;
        QTRY_VERIFY_WITH_TIMEOUT(
            !(notice = WindowNamed(display, first.process.processId(), "Rampkeeper is still running")).isEmpty(), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(WindowInfo(display, notice).contains("Map State: IsViewable"), 5000);
        QTest::qWait(1500); // two polls: the loop still holds the ramp
        QVERIFY(RampsEqual(ServerRamp(display, "DUMMY0"), BuiltInCurves.tintTable[0].ramp));

        first.Signal(SIGTERM);
        QVERIFY(first.WaitForExit());
        QCOMPARE(first.process.exitCode(), 0);
        QVERIFY(first.Log().endsWith("Application exit called.\n\nStopping loop...\n\nExiting application...\n"));
    }

    // A StatusNotifier panel that starts after the program (both at log-on)
    // gets the icon; its clicks show and hide the window and its menu stops
    // the loop and ends the program.
    void statusNotifierPanelStartedLater()
    {
        ProgramRun run;
        StartOnX(run, { "-start", "-hide" });
        QVERIFY(run.WaitForLog("No system tray found"));
        QTest::qWait(300);

        StatusNotifierHost panel;
        QVERIFY2(panel.Start(), "the session bus already has a StatusNotifier watcher");
        QTRY_COMPARE_WITH_TIMEOUT(panel.items.size(), 1, 5000);
        QVERIFY(panel.items.first().startsWith(QString("org.kde.StatusNotifierItem-%1-").arg(run.process.processId())));
        QVERIFY(run.WaitForLog("]Tray icon: StatusNotifierItem (D-Bus).\n\n"));

        panel.CallItem("Activate", { 0, 0 });
        QByteArray id;
        QTRY_VERIFY_WITH_TIMEOUT(!(id = WindowNamed(display, run.process.processId(), title)).isEmpty(), 5000);
        QVERIFY(ReachesState(display, id, "Map State: IsViewable"));
        QTest::qWait(600); // longer than a double click
        panel.CallItem("Activate", { 0, 0 });
        QVERIFY(ReachesState(display, id, "Map State: IsUnMapped"));

        const DBusMenuLayout menu = panel.MenuLayout();
        QCOMPARE(menu.children.size(), 6); // with the night light's two items and a line
        QCOMPARE(menu.children[1].properties.value("label").toString(), QString("Stop"));
        panel.ClickMenu(menu.children[1].id);
        QVERIFY(run.WaitForLog("Stop loop called.\n"));
        panel.ClickMenu(menu.children.last().id);
        QVERIFY(run.WaitForExit());
        QCOMPARE(run.process.exitCode(), 0);
        QVERIFY(run.Log().endsWith("Exiting application...\n"));
    }

    // The tray changes kind under a running program: the Xfce panel (a
    // StatusNotifier host) quits and trayer (an XEmbed tray) starts, and
    // then the other way round. The icon goes to each, and the log names
    // the tray each time.
    void trayThatChangesKind()
    {
        XfcePanel panel(display);
        const QString problem = panel.Start();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        ProgramRun run;
        StartOnX(run, { "-start", "-hide" });
        const QString item = QString("org.kde.StatusNotifierItem-%1-").arg(run.process.processId());
        QVERIFY2(run.WaitForLog("]Tray icon: StatusNotifierItem (D-Bus).\n\n"), run.Log().constData());
        QTRY_VERIFY_WITH_TIMEOUT(panel.Items().filter(item).size() == 1, 5000);

        const QString stopped = panel.Stop();
        QVERIFY2(stopped.isEmpty(), qPrintable(stopped));
        QVERIFY2(run.WaitForLog("]No system tray found"), run.Log().constData());
        QProcess tray;
        QVERIFY2(StartTrayer(tray, display), "trayer (Debian package trayer) must be installed");
        QPoint icon;
        QTRY_VERIFY_WITH_TIMEOUT(EmbeddedIconAt(display, &icon), 10000);
        QVERIFY2(run.WaitForLog("]Tray icon: XEmbed.\n\n"), run.Log().constData());

        tray.terminate();
        QVERIFY(tray.waitForFinished(5000));
        QTRY_COMPARE_WITH_TIMEOUT(run.Log().count("]No system tray found"), 2, 5000);
        QVERIFY2(panel.Start().isEmpty(), "the Xfce panel did not start again");
        QTRY_VERIFY_WITH_TIMEOUT(run.Log().count("]Tray icon: StatusNotifierItem (D-Bus).\n\n") == 2, 10000);
        QVERIFY(run.Log().endsWith("]Tray icon: StatusNotifierItem (D-Bus).\n\n"));
        QTRY_VERIFY_WITH_TIMEOUT(panel.Items().filter(item).size() == 1, 5000);
        // In the panel's status tray as a StatusNotifier item only: no
        // icon window of the program's is embedded anywhere.
        QTRY_VERIFY(!Run("xwininfo", { "-root", "-tree" }, display).contains("\"rampkeeper\": (\"rampkeeper\""));

        run.Signal(SIGTERM);
        QVERIFY(run.WaitForExit());
        QCOMPARE(run.process.exitCode(), 0);
    }

    void withTrayTheMenuSwitchesTheLoop()
    {
        QProcess tray;
        QVERIFY2(StartTrayer(tray, display), "trayer (Debian package trayer) must be installed");
        struct StopTray
        {
            QProcess& p;
            ~StopTray()
            {
                p.kill();
                p.waitForFinished(3000);
            }
        } stopTray { tray };
        QTest::qWait(500);

        ProgramRun run;
        StartOnX(run);
        QPoint icon;
        QTRY_VERIFY_WITH_TIMEOUT(EmbeddedIconAt(display, &icon), 10000);
        QVERIFY(!run.Log().contains("No system tray found"));
        QTest::qWait(500); // let the embedded icon settle before clicking it

        // The tray menu reads Hide, Start, Exit; entries are chosen by
        // keyboard once it has popped up. The icon is looked up anew each
        // time: a new image may re-embed it.
        const auto chooseInTrayMenu = [&](int entry) {
            QPoint at;
            QVERIFY(EmbeddedIconAt(display, &at));
            const int before = VisibleWindows(display, run.process.processId());
            QVERIFY(Xdotool(display, { "mousemove", QString::number(at.x()), QString::number(at.y()), "click", "3" }));
            QTRY_VERIFY_WITH_TIMEOUT(VisibleWindows(display, run.process.processId()) > before, 5000);
            QTest::qWait(100);
            QStringList keys { "key" };
            for (int i = 0; i <= entry; ++i)
                keys << "Down";
            QVERIFY(Xdotool(display, keys << "Return"));
        };
        chooseInTrayMenu(1); // Start
        QTRY_VERIFY_WITH_TIMEOUT(run.Log().contains("Start loop called."), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(run.Log().contains("(Loaded RED tint"), 5000);

        // Double clicks hide the window and bring it back; closing it goes
        // to the tray.
        const QByteArray id = WindowNamed(display, run.process.processId(), title);
        const auto doubleClick = [&] {
            QVERIFY(EmbeddedIconAt(display, &icon));
            QVERIFY(Xdotool(display,
                            { "mousemove", QString::number(icon.x()), QString::number(icon.y()), "click", "--repeat",
                              "2", "--delay", "80", "1" }));
        };
        RepeatUntil(
            doubleClick, [&] { return ReachesState(display, id, "Map State: IsUnMapped"); },
            "a double click did not hide the window");
        RepeatUntil(
            doubleClick, [&] { return ReachesState(display, id, "Map State: IsViewable"); },
            "a double click did not show the window");
        CloseUntil(display, id, [&] {
            QTest::qWait(2000);
            return WindowInfo(display, id).contains("Map State: IsUnMapped");
        });
        QVERIFY(!run.WaitForExit(300));

        // A termination signal still ends it in order, though the window
        // refuses to close while it sits in the tray.
        run.Signal(SIGTERM);
        QVERIFY(run.WaitForExit());
        QVERIFY(run.Log().endsWith("Application exit called.\n\nStopping loop...\n\nExiting application...\n"));
    }
};

QTEST_GUILESS_MAIN(TestWindowX11)
#include "test_window_x11.moc"
