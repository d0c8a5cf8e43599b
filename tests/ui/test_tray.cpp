// The tray icon as desktops with a StatusNotifier tray see it (Plasma, the
// Xfce panel, GNOME's AppIndicator extension, waybar): the main window with
// the program's own tray, and this test as the StatusNotifier watcher and
// host on the private session bus. Registration and properties, the host's
// clicks, the exported menu and its ids, a watcher that comes late or goes,
// and the desktop notice where nothing shows the program.

#include "support/fakedisplay.h"
#include "support/loopfixture.h"
#include "support/menuchoice.h"
#include "support/testfiles.h"
#include "support/trayhost.h"
#include "support/windowseams.h"

#include "tree/treefile.h"
#include "ui/mainwindow.h"
#include "ui/tray/dbusmenu.h"
#include "ui/tray/notice.h"

#include <QAction>
#include <QApplication>
#include <QDBusConnectionInterface>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScopeGuard>

#include <memory>

using namespace loopfixture;

namespace {

const DevModeA mode60 = FakeDisplay::MakeMode(1920, 1080, 32, 60);

DisplayDeviceA Record()
{
    DisplayDeviceA d;
    CopyField(d.DeviceID, "MONITOR\\RKT000\\{4d36e96e}\\0000");
    CopyField(d.DeviceKey, "key0");
    CopyField(d.DeviceString, "Monitor 0");
    return d;
}

// The exported entries' labels and visibility, in the menu's order.
QStringList Entries(const DBusMenuLayout& layout)
{
    QStringList entries;
    for (const DBusMenuLayout& child : layout.children) {
        entries << child.properties.value("label").toString()
                + (child.properties.value("visible", true).toBool() ? "" : " (hidden)");
    }
    return entries;
}

// The colour of the pixel in the middle of a picture, "A R G B".
QList<int> MiddlePixel(const SniPixmap& pixmap)
{
    const int offset = ((pixmap.height / 2) * pixmap.width + pixmap.width / 2) * 4;
    QList<int> argb;
    for (int i = 0; i < 4; ++i)
        argb << static_cast<unsigned char>(pixmap.bytes.at(offset + i));
    return argb;
}

} // namespace

class TestTray : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<FakeDisplayInstall> fake;
    std::unique_ptr<WindowSeamsFixture> seams;
    std::unique_ptr<StatusNotifierHost> host;
    std::unique_ptr<MainWindow> window;

    QByteArray Log() const { return ReadAll(dir->filePath("Log.txt")); }

    // A monitor in the tree and attached, so Start is offered.
    void MonitorInTree()
    {
        const int a = (*fake)->AddAdapter("\\\\.\\DISPLAY1", "Adapter");
        const DisplayDeviceA r = Record();
        (*fake)->AttachMonitor(a, r.DeviceString, r.DeviceID, r.DeviceKey);
        (*fake)->SetModes(a, { mode60 });
        AddGlobalMonitor(r, "RED");
    }

    void Open(const QStringList& arguments = {})
    {
        window = std::make_unique<MainWindow>(arguments);
        if (!arguments.contains("-hide"))
            window->show();
    }

    // The item as the host sees it once the window has registered it.
    void WaitForItem()
    {
        QTRY_COMPARE_WITH_TIMEOUT(host->items.size(), 1, 5000);
        QVERIFY2(host->items.first().startsWith(
                     QString("org.kde.StatusNotifierItem-%1-").arg(QCoreApplication::applicationPid())),
                 qPrintable(host->items.first()));
    }

    bool Shown() const { return window->isVisible() && !window->isMinimized(); }

private slots:
    void initTestCase()
    {
        QVERIFY2(QDBusConnection::sessionBus().isConnected(),
                 "no session bus: run the test under dbus-run-session (Debian package dbus-daemon), as ctest does");
        // A private bus: no tray, no notification daemon but the test's own.
        QVERIFY2(!QDBusConnection::sessionBus().interface()->isServiceRegistered("org.kde.StatusNotifierWatcher"),
                 "the session bus already has a StatusNotifier watcher: run under dbus-run-session");
    }

    void init()
    {
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(OpenActivityLog(dir->filePath("Log.txt")));
        SetTreeFilePath(dir->filePath("Tree.txt"));
        fake = std::make_unique<FakeDisplayInstall>();
        ResetLoopState();
        seams = std::make_unique<WindowSeamsFixture>();
        // The real tray; exits and notices stay counted.
        seams->Seams().makeTray = [] { return MakeDesktopTray(); };
        host = std::make_unique<StatusNotifierHost>();
    }

    void cleanup()
    {
        window.reset();
        host.reset();
        seams.reset();
        ResetLoopState();
        fake.reset();
        CloseActivityLog();
        // Popups and notice windows a failed check left open.
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (qobject_cast<QMenu*>(widget) || qobject_cast<QMessageBox*>(widget))
                widget->close();
        }
    }

    // --- Registration and properties ---------------------------------------

    void registersWithItsProperties()
    {
        QVERIFY(host->Start());
        MonitorInTree();
        Open();
        WaitForItem();
        QVERIFY(Log().contains("]Tray icon: StatusNotifierItem (D-Bus).\n\n"));
        QVERIFY(!Log().contains("No system tray found"));

        const QVariantMap p = host->ItemProperties();
        QCOMPARE(p.value("Id").toString(), QString("rampkeeper"));
        QCOMPARE(p.value("Title").toString(), QString("Rampkeeper"));
        QCOMPARE(p.value("Category").toString(), QString("ApplicationStatus"));
        QCOMPARE(p.value("Status").toString(), QString("Active"));
        QCOMPARE(p.value("ItemIsMenu").toBool(), false);
        QCOMPARE(qdbus_cast<QDBusObjectPath>(p.value("Menu")).path(), QString("/MenuBar"));
        // The tip says whether the ramps are kept, and what is in force
        // (with the loop off: what would be).
        const SniToolTip tip = qdbus_cast<SniToolTip>(p.value("ToolTip"));
        QCOMPARE(tip.title, QString("Rampkeeper 1.04 is stopped: the ramps are not kept"));
        QCOMPARE(tip.text, QString("\\\\.\\DISPLAY1: RED"));

        // The loop is off: the whole screen of the monitor is red.
        const SniPixmapList off = qdbus_cast<SniPixmapList>(p.value("IconPixmap"));
        QVERIFY(off.size() >= 3);
        for (const SniPixmap& pixmap : off)
            QCOMPARE(pixmap.bytes.size(), pixmap.width * pixmap.height * 4);
        const QList<int> red = MiddlePixel(off.last());
        QVERIFY2(red[0] == 255 && red[1] > 200 && red[2] < 80 && red[3] < 80, qPrintable(QDebug::toString(red)));

        // The menu's own properties, and both interfaces in the introspection.
        const QVariantMap menu = host->MenuProperties();
        QCOMPARE(menu.value("Version").toUInt(), 3u);
        QCOMPARE(menu.value("Status").toString(), QString("normal"));
        QVERIFY(host->Introspect("/StatusNotifierItem").contains("interface name=\"org.kde.StatusNotifierItem\""));
        QVERIFY(host->Introspect("/MenuBar").contains("interface name=\"com.canonical.dbusmenu\""));

        // The loop starts: NewIcon, and the screen shows red, green and blue.
        window->StartStopCommand();
        QTRY_VERIFY(host->newIcon > 0);
        const SniPixmapList on = qdbus_cast<SniPixmapList>(host->ItemProperties().value("IconPixmap"));
        QVERIFY(on.last().bytes != off.last().bytes);
        const auto tipNow = [this] { return qdbus_cast<SniToolTip>(host->ItemProperties().value("ToolTip")); };
        QTRY_COMPARE(tipNow().title, QString("Rampkeeper 1.04 keeps the ramps loaded"));
        QCOMPARE(tipNow().text, QString("\\\\.\\DISPLAY1: RED"));

        // Hiding the icon takes it off the host; showing it registers again.
        AppSettings.enableTrayIcon = false;
        window->UpdateTrayIconVisibility();
        QTRY_VERIFY(host->items.isEmpty());
        AppSettings.enableTrayIcon = true;
        window->UpdateTrayIconVisibility();
        WaitForItem();
    }

    // --- The host's clicks ---------------------------------------------------

    // What each call of a host does to the window. A sequence of calls is
    // separated by spaces; "_" is a pause longer than a double click. Hosts
    // send Activate for a click, two for a double click (which must count
    // once), SecondaryActivate for the middle button, and ContextMenu when
    // they show no menu of their own.
    void hostCalls_data()
    {
        QTest::addColumn<QString>("before"); // "shown", "hidden" or "minimised"
        QTest::addColumn<QString>("calls");
        QTest::addColumn<bool>("shownAfter");
        QTest::addColumn<bool>("menuPopsUp");
        // clang-format off
        QTest::newRow("Activate hides")                   << "shown"     << "Activate"                     << false << false;
        QTest::newRow("Activate shows")                   << "hidden"    << "Activate"                     << true  << false;
        QTest::newRow("Activate restores")                << "minimised" << "Activate"                     << true  << false;
        QTest::newRow("double click hides once")          << "shown"     << "Activate Activate"            << false << false;
        QTest::newRow("double click shows once")          << "hidden"    << "Activate Activate"            << true  << false;
        QTest::newRow("two clicks apart")                 << "shown"     << "Activate _ Activate"          << true  << false;
        QTest::newRow("SecondaryActivate shows")          << "hidden"    << "SecondaryActivate"            << true  << false;
        QTest::newRow("SecondaryActivate never hides")    << "shown"     << "SecondaryActivate"            << true  << false;
        QTest::newRow("ContextMenu shows the menu")       << "shown"     << "ContextMenu"                  << true  << true;
        QTest::newRow("ContextMenu, hidden window")       << "hidden"    << "ContextMenu"                  << false << true;
        QTest::newRow("Scroll does nothing")              << "shown"     << "Scroll"                       << true  << false;
        // clang-format on
    }

    void hostCalls()
    {
        QFETCH(QString, before);
        QFETCH(QString, calls);
        QFETCH(bool, shownAfter);
        QFETCH(bool, menuPopsUp);
        QVERIFY(host->Start());
        Open();
        WaitForItem();
        if (before == "hidden")
            window->hide();
        else if (before == "minimised")
            window->showMinimized();

        for (const QString& call : calls.split(' ')) {
            if (call == "_") {
                QTest::qWait(QApplication::doubleClickInterval() + 50);
                continue;
            }
            const QDBusMessage reply = call == "Scroll" ? host->CallItem(call, { 120, QString("vertical") })
                                                        : host->CallItem(call, { 100, 200 });
            QVERIFY2(reply.type() == QDBusMessage::ReplyMessage, qPrintable(reply.errorMessage()));
        }
        QCOMPARE(Shown(), shownAfter);
        QCOMPARE(window->trayShowHideText(), QString(shownAfter ? "Hide" : "Show"));
        if (menuPopsUp) {
            QTRY_COMPARE(QApplication::activePopupWidget(), window->trayMenu);
            QCOMPARE(window->trayMenu->pos(), QPoint(100, 200));
            window->trayMenu->close();
        } else {
            QVERIFY(!window->trayMenu->isVisible());
        }
    }

    // --- The exported menu ---------------------------------------------------

    // The entries keep their ids: a host that clicks an id it read before a
    // change reaches the same entry. Changes of text and visibility go out as
    // property updates, never as a new layout.
    void menuClicksKeepTheirIds()
    {
        QVERIFY(host->Start());
        MonitorInTree();
        Open();
        WaitForItem();
        uint revision = 0;
        const DBusMenuLayout first = host->MenuLayout(&revision);
        QCOMPARE(first.id, 0);
        QCOMPARE(Entries(first), QStringList({ "Hide", "Start", "Night light", "Pause until tomorrow", "", "Exit" }));
        const int showHide = first.children[0].id;
        const int startStop = first.children[1].id;
        const int exit = first.children.last().id;

        // Start, then Stop through the id read before Start changed it.
        QVERIFY(host->ClickMenu(startStop).type() == QDBusMessage::ReplyMessage);
        QTRY_VERIFY(loopOn && LoopThreadRunning());
        QTRY_VERIFY(!host->propertiesUpdated.isEmpty());
        QCOMPARE(host->propertiesUpdated.last().id, startStop);
        QCOMPARE(host->propertiesUpdated.last().properties.value("label").toString(), QString("Stop"));
        QVERIFY(host->ClickMenu(startStop).type() == QDBusMessage::ReplyMessage);
        QTRY_VERIFY(!loopOn && !LoopThreadRunning());

        // Show/Hide by its old id, twice.
        host->ClickMenu(showHide);
        QTRY_VERIFY(window->isHidden());
        host->ClickMenu(showHide);
        QTRY_VERIFY(window->isVisible());

        // With the tree emptied, Start is hidden and a click on it does nothing.
        AnswerNextQuestion("Delete All");
        window->findChild<QPushButton*>("btnDeleteAllMon")->click();
        QTRY_COMPARE(Entries(host->MenuLayout()),
                     QStringList({ "Hide", "Start (hidden)", "Night light", "Pause until tomorrow", "", "Exit" }));
        host->ClickMenu(startStop);
        QTest::qWait(50);
        QVERIFY(!loopOn);

        // Same ids, same revision, no layout signal through all of it.
        uint now = 0;
        const DBusMenuLayout last = host->MenuLayout(&now);
        QCOMPARE(now, revision);
        QCOMPARE(host->layoutUpdated, 0);
        QCOMPARE(last.children[0].id, showHide);
        QCOMPARE(last.children.last().id, exit);

        // An id the menu never had: an error for the host and a log line.
        const QDBusMessage unknown = host->ClickMenu(4711);
        QCOMPARE(unknown.type(), QDBusMessage::ErrorMessage);
        QCOMPARE(unknown.errorName(), QString("org.freedesktop.DBus.Error.InvalidArgs"));
        QVERIFY(Log().contains("]Tray menu: a click arrived for item 4711, which the menu does not have; nothing "
                               "was done.\n\n"));

        // Exit ends the program.
        QCOMPARE(seams->exits, 0);
        host->ClickMenu(exit);
        QTRY_COMPARE(seams->exits, 1);
    }

    // The other calls libdbusmenu and Plasma make before and around a click.
    void menuHousekeepingCalls()
    {
        QVERIFY(host->Start());
        Open();
        WaitForItem();
        const DBusMenuLayout layout = host->MenuLayout();
        const int exit = layout.children.last().id;

        QDBusMessage reply = host->CallMenu("AboutToShow", { 0 });
        QCOMPARE(reply.arguments().value(0).toBool(), false);
        reply = host->CallMenu(
            "GetGroupProperties",
            { QVariant::fromValue(QList<int> { exit }), QVariant::fromValue(QStringList { "label" }) });
        const DBusMenuItemList items = qdbus_cast<DBusMenuItemList>(reply.arguments().value(0));
        QCOMPARE(items.size(), 1);
        QCOMPARE(items[0].properties, QVariantMap({ { "label", "Exit" } }));
        reply = host->CallMenu("GetProperty", { exit, QString("enabled") });
        QCOMPARE(qdbus_cast<QDBusVariant>(reply.arguments().value(0)).variant().toBool(), true);

        // A group of events: the unknown id comes back, the known one acts.
        const DBusMenuEventList events { { 999, "clicked", QDBusVariant(0), 0 },
                                         { exit, "clicked", QDBusVariant(0), 0 } };
        reply = host->CallMenu("EventGroup", { QVariant::fromValue(events) });
        QCOMPARE(qdbus_cast<QList<int>>(reply.arguments().value(0)), QList<int>({ 999 }));
        QTRY_COMPARE(seams->exits, 1);
        reply = host->CallMenu("GetLayout", { 999, -1, QStringList() });
        QCOMPARE(reply.type(), QDBusMessage::ErrorMessage);
    }

    // A client flooding the menu with ids it does not have: one line, then a
    // count when the quiet time is up, then a line again.
    void unknownIdsAreLoggedSparingly()
    {
        const int quiet = DBusMenu::unknownIdQuietMs;
        DBusMenu::unknownIdQuietMs = 500;
        const auto restore = qScopeGuard([quiet] { DBusMenu::unknownIdQuietMs = quiet; });
        QVERIFY(host->Start());
        Open();
        WaitForItem();
        const QByteArray before = Log();
        for (int i = 0; i < 300; ++i)
            QCOMPARE(host->ClickMenu(5000 + i).type(), QDBusMessage::ErrorMessage);
        QByteArray added = Log().mid(before.size());
        QCOMPARE(added.count("Tray menu:"), 1);
        QVERIFY(added.contains("]Tray menu: a click arrived for item 5000, which the menu does not have; nothing was "
                               "done.\n\n"));
        QTRY_VERIFY(
            Log()
                .mid(before.size())
                .contains("]Tray menu: 299 more requests for items the menu does not have; nothing was done.\n\n"));
        host->CallMenu("GetLayout", { 999, -1, QStringList() });
        added = Log().mid(before.size());
        QCOMPARE(added.count("Tray menu:"), 3);
        QVERIFY(added.endsWith("]Tray menu: the layout was asked for item 999, which the menu does not have; nothing "
                               "was done.\n\n"));
    }

    // --- A watcher that comes late or goes ---------------------------------

    // The panel starts after the program (both at log-on): the icon moves
    // to it, and a host's click shows the hidden window.
    void watcherThatAppearsLate()
    {
        seams->Seams().trayGraceMs = 60000;
        Open({ "-start", "-hide" });
        QVERIFY(Log().contains("]No system tray found: closing the window while the loop runs hides it; starting "
                               "Rampkeeper again shows it.\n\n"));
        QVERIFY(!window->TrayIconInUse());
        QTest::qWait(200);

        QVERIFY(host->Start());
        WaitForItem();
        QTRY_VERIFY(Log().contains("]Tray icon: StatusNotifierItem (D-Bus).\n\n"));
        QVERIFY(window->TrayIconInUse());
        QCOMPARE(Entries(host->MenuLayout()),
                 QStringList({ "Show", "Stop", "Night light", "Pause until tomorrow", "", "Exit" }));
        host->CallItem("Activate", { 0, 0 });
        QVERIFY(Shown());

        // The panel quits and starts again: the item registers anew.
        host->Stop();
        QTRY_VERIFY(!window->TrayIconInUse());
        QVERIFY(host->Start());
        WaitForItem();
        QTRY_VERIFY(window->TrayIconInUse());
        QVERIFY(seams->notices.isEmpty());
        QVERIFY(loopOn);
    }

    // A watcher without a host (a panel still starting, a watcher of its
    // own): the item shows nowhere, so the icon waits for a tray elsewhere;
    // once a host registers, the icon goes to it.
    void hostThatRegistersLate()
    {
        seams->Seams().trayGraceMs = 60000;
        host->hostRegistered = false;
        QVERIFY(host->Start());
        Open({ "-start", "-hide" });
        QTRY_VERIFY(Log().endsWith("]No system tray found: closing the window while the loop runs hides it; "
                                   "starting Rampkeeper again shows it.\n\n"));
        QVERIFY(!window->TrayIconInUse());
        QTRY_VERIFY(host->items.isEmpty()); // the item left the bus

        host->RegisterHost();
        WaitForItem();
        QTRY_VERIFY(Log().endsWith("]Tray icon: StatusNotifierItem (D-Bus).\n\n"));
        QVERIFY(window->TrayIconInUse());
        QCOMPARE(Entries(host->MenuLayout()),
                 QStringList({ "Show", "Stop", "Night light", "Pause until tomorrow", "", "Exit" }));
    }

    // The watcher goes while the window is hidden and does not come back:
    // after the grace period the program says how to reach it.
    void watcherThatGoesForGood()
    {
        seams->Seams().trayGraceMs = 100;
        QVERIFY(host->Start());
        Open({ "-start", "-hide" });
        WaitForItem();
        host->Stop();
        QTRY_COMPARE(seams->notices.size(), 1);
        QVERIFY(Log().contains("]No tray icon can bring the window back: the program keeps running and keeps the "
                               "ramps loaded; starting Rampkeeper again shows the window, File > Exit ends it.\n\n"));
        QCOMPARE(seams->exits, 0);
    }

    // --- The desktop notice ---------------------------------------------------

    void noticeGoesToTheNotificationServer()
    {
        NotificationServer server;
        QVERIFY(server.Start());
        ShowDesktopNotice("Rampkeeper is still running", "Start Rampkeeper again.");
        QTRY_COMPARE(server.notices.size(), 1);
        QCOMPARE(server.notices[0].app, QString("Rampkeeper"));
        QCOMPARE(server.notices[0].summary, QString("Rampkeeper is still running"));
        QCOMPARE(server.notices[0].body, QString("Start Rampkeeper again."));
        QCOMPARE(server.notices[0].hints.value("desktop-entry").toString(), QGuiApplication::desktopFileName());
    }

    // No notification server: a window of its own says it.
    void noticeWithoutNotificationServer()
    {
        ShowDesktopNotice("Rampkeeper is still running", "Start Rampkeeper again.");
        const auto noticeWindow = [] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                if (widget->objectName() == "noticeWindow" && widget->isVisible())
                    return qobject_cast<QMessageBox*>(widget);
            }
            return static_cast<QMessageBox*>(nullptr);
        };
        QTRY_VERIFY(noticeWindow());
        QMessageBox* box = noticeWindow();
        QCOMPARE(box->windowTitle(), QString("Rampkeeper is still running"));
        QCOMPARE(box->informativeText(), QString("Start Rampkeeper again."));
        QVERIFY(!box->isModal());
        box->close();
    }
};

QTEST_MAIN(TestTray)
#include "test_tray.moc"
