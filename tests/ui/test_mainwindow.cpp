// The main window on the offscreen platform, against the in-memory display:
// start-up states, the association panel, the store command, the Detect and
// Delete commands and the tray menu, with the loop stopped and running. The
// tree, Tree.txt, liveDisplays, the display's ramps and the log are checked
// as the program leaves them.

#include "support/fakedisplay.h"
#include "support/loopfixture.h"
#include "support/menuchoice.h"
#include "support/testfiles.h"
#include "support/vcgtprofile.h"
#include "support/windowdriver.h"
#include "support/windowseams.h"

#include "core/loggedsave.h"
#include "display/display.h"
#include "settings/appsettings.h"
#include "tree/loadprofile.h"
#include "tree/treefile.h"
#include "ui/aboutbox.h"
#include "ui/mainwindow.h"
#include "ui/settingswindow.h"
#include "ui/windowlinks.h"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QListWidgetItem>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScopeGuard>
#include <QTimer>

#include <memory>

#include <fcntl.h>
#include <unistd.h>

using namespace loopfixture;

namespace {

const DevModeA mode60 = FakeDisplay::MakeMode(1920, 1080, 32, 60);
const DevModeA mode75 = FakeDisplay::MakeMode(1920, 1080, 32, 75);
const DevModeA mode720 = FakeDisplay::MakeMode(1280, 720, 32, 60);

DisplayDeviceA Record(int n)
{
    DisplayDeviceA d;
    const QByteArray id = "MONITOR\\RKT00" + QByteArray::number(n) + "\\{4d36e96e}\\000" + QByteArray::number(n);
    CopyField(d.DeviceID, id.constData());
    CopyField(d.DeviceKey, ("key" + QByteArray::number(n)).constData());
    CopyField(d.DeviceString, ("Monitor " + QByteArray::number(n)).constData());
    return d;
}

} // namespace

class TestMainWindow : public QObject, public WindowDriver
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;
    TestLog testLog;
    std::unique_ptr<FakeDisplayInstall> fake;
    std::unique_ptr<WindowSeamsFixture> seams;

    QString LogText() const { return testLog.Comparable(); }
    QString TreePath() const { return dir->filePath("Tree.txt"); }

    // Adapter n with monitor n attached in 1920x1080 at 60 Hz.
    int AttachFakeMonitor(int n)
    {
        const int a = (*fake)->AddAdapter("\\\\.\\DISPLAY" + QByteArray::number(n + 1), "Adapter");
        const DisplayDeviceA r = Record(n);
        (*fake)->AttachMonitor(a, r.DeviceString, r.DeviceID, r.DeviceKey);
        (*fake)->SetModes(a, { mode60, mode75, mode720 });
        return a;
    }

    void Store() { emit Button("btnAssociateProfile")->pressed(); }

    QString ProfileFile(const GammaRamp& ramp)
    {
        const QString path = dir->filePath("display.icc");
        WriteAll(path, CgatsText(ramp));
        return path;
    }

    // The entries the tray menu offers.
    QStringList TrayMenuTexts() const
    {
        QStringList texts;
        for (QAction* action : window->trayMenu->actions()) {
            if (action->isVisible())
                texts << action->text();
        }
        return texts;
    }

private slots:
    void init()
    {
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(testLog.Open());
        SetTreeFilePath(TreePath());
        fake = std::make_unique<FakeDisplayInstall>();
        ResetLoopState();
        seams = std::make_unique<WindowSeamsFixture>();
    }

    void cleanup()
    {
        window.reset();
        seams.reset();
        ResetLoopState();
        fake.reset();
        testLog.Close();
    }

    // --- Start-up ----------------------------------------------------------

    void startupStates_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("enableTrayIcon");
        QTest::addColumn<bool>("hidden");
        QTest::addColumn<bool>("loopRuns");
        QTest::addColumn<bool>("trayVisible");
        // clang-format off
        QTest::newRow("none")              << QStringList {}                    << true  << false << false << true;
        QTest::newRow("none, tray off")    << QStringList {}                    << false << false << false << false;
        QTest::newRow("-start")            << QStringList { "-start" }          << true  << false << true  << true;
        QTest::newRow("-start, tray off")  << QStringList { "-start" }          << false << false << true  << false;
        QTest::newRow("-hide, tray off")   << QStringList { "-hide" }           << false << true  << false << true;
        QTest::newRow("-start -hide")      << QStringList { "-start", "-hide" } << false << true  << true  << true;
        // clang-format on
    }

    void startupStates()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, enableTrayIcon);
        QFETCH(bool, hidden);
        QFETCH(bool, loopRuns);
        QFETCH(bool, trayVisible);

        AttachFakeMonitor(0);
        AddGlobalMonitor(Record(0), "RED");
        AppSettings.enableTrayIcon = enableTrayIcon;
        window = std::make_unique<MainWindow>(arguments);

        QCOMPARE(window->startedHidden, hidden);
        QCOMPARE(loopOn, loopRuns);
        QTRY_COMPARE(LoopThreadRunning(), loopRuns);
        QCOMPARE(window->trayIcon->IsVisible(), trayVisible);
        const QString startStop = loopRuns ? "Stop" : "Start";
        QCOMPARE(ActionStart()->iconText(), startStop);
        QVERIFY(ActionStart()->isEnabled());
        // The menu is filled before any context request (a StatusNotifier
        // tray shows it without asking).
        QCOMPARE(
            TrayMenuTexts(),
            QStringList({ hidden ? "Show" : "Hide", startStop, "Night light", "Pause until tomorrow", "", "Exit" }));
        QCOMPARE(List("listWidgetMon")->count(), 1);
        QVERIFY(Shown("btnDetectMon") && !Shown("chkAssociate") && !Shown("btnAssociateProfile"));
        QVERIFY(!Button("btnDetectRes")->isEnabled() && !Button("btnDeleteAllMode")->isEnabled());
        // Only the loop writes "Looping..." as it starts.
        QTRY_COMPARE(LogText().count("Looping...\n\n"), loopRuns ? 1 : 0);
        QCOMPARE(LogText().contains("Start loop called."), loopRuns && hidden);
    }

    // With an empty tree the Start entry is not offered, but a loop that
    // runs can always be stopped.
    void runningLoopCanAlwaysBeStopped()
    {
        Open({ "-start" });
        QCOMPARE(TrayMenuTexts(), QStringList({ "Hide", "Stop", "Night light", "Pause until tomorrow", "", "Exit" }));
        QVERIFY(ActionStart()->isEnabled());
        ActionStart()->trigger();
        QVERIFY(!loopOn);
        QCOMPARE(TrayMenuTexts(), QStringList({ "Hide", "Night light", "Pause until tomorrow", "", "Exit" }));
        QVERIFY(!ActionStart()->isEnabled());
    }

    void trayMenuStopsAndStarts()
    {
        AttachFakeMonitor(0);
        AddGlobalMonitor(Record(0), "RED");
        Open();
        const auto choose = [&](const QString& text) {
            for (QAction* action : window->trayMenu->actions())
                if (action->text() == text)
                    return action->trigger();
            QFAIL(qPrintable("no tray entry " + text));
        };
        choose("Start");
        QVERIFY(loopOn && LoopThreadRunning());
        QCOMPARE(ActionStart()->iconText(), QString("Stop"));
        QCOMPARE(window->trayIcon->Icon().cacheKey() != 0, true);
        choose("Stop");
        QVERIFY(!loopOn && !LoopThreadRunning());
        QCOMPARE(ActionStart()->iconText(), QString("Start"));
        QCOMPARE(TrayMenuTexts(), QStringList({ "Hide", "Start", "Night light", "Pause until tomorrow", "", "Exit" }));
        choose("Exit");
        QCOMPARE(seams->exits, 1);
    }

    // --- Closing, minimising, showing --------------------------------------

    void closeGoesToTrayOrEnds_data()
    {
        QTest::addColumn<bool>("enableTrayIcon");
        QTest::addColumn<bool>("trayExists");
        QTest::addColumn<bool>("toTray");
        QTest::newRow("tray icon in use") << true << true << true;
        QTest::newRow("tray icon disabled") << false << true << false;
        QTest::newRow("no system tray") << true << false << false;
    }

    void closeGoesToTrayOrEnds()
    {
        QFETCH(bool, enableTrayIcon);
        QFETCH(bool, trayExists);
        QFETCH(bool, toTray);
        AppSettings.enableTrayIcon = enableTrayIcon;
        seams->trayHost = trayExists;
        Open();
        QWidget side;
        side.show();
        window->AddSideWindow(&side);

        window->close();
        QCOMPARE(seams->exits, toTray ? 0 : 1);
        QVERIFY(seams->notices.isEmpty());
        if (toTray) {
            QTRY_VERIFY(window->isHidden());
            QVERIFY(side.isHidden());
            QCOMPARE(window->trayShowHideText(), QString("Show"));
            window->TrayIconShowHide();
            QVERIFY(window->isVisible());
            QCOMPARE(window->trayShowHideText(), QString("Hide"));
        }
        // Show/Hide never hides the window while nothing could bring it back.
        window->TrayIconShowHide();
        QCOMPARE(window->isHidden(), toTray);
        QCOMPARE(LogText().contains("No system tray found"), !trayExists);
    }

    // Without a tray icon, closing never stops a running loop: the window
    // goes, the program says once how to get it back (a second start shows
    // it), and File > Exit still ends it.
    void closingWithoutTrayKeepsARunningLoop_data()
    {
        QTest::addColumn<bool>("enableTrayIcon");
        QTest::addColumn<bool>("trayExists");
        QTest::newRow("tray icon disabled") << false << true;
        QTest::newRow("no system tray") << true << false;
    }

    void closingWithoutTrayKeepsARunningLoop()
    {
        QFETCH(bool, enableTrayIcon);
        QFETCH(bool, trayExists);
        AppSettings.enableTrayIcon = enableTrayIcon;
        seams->trayHost = trayExists;
        Open({ "-start" });
        QWidget side;
        side.show();
        window->AddSideWindow(&side);

        for (int round = 0; round < 2; ++round) {
            window->close();
            QTRY_VERIFY(window->isHidden());
            QVERIFY(side.isHidden());
            QCOMPARE(window->trayShowHideText(), QString("Show"));
            window->ShowFromElsewhere(); // what a second start does
            QVERIFY(window->isVisible());
            QCOMPARE(window->trayShowHideText(), QString("Hide"));
        }
        QCOMPARE(seams->exits, 0);
        QVERIFY(loopOn && LoopThreadRunning());
        QCOMPARE(seams->notices.size(), 1);
        QVERIFY2(seams->notices[0].contains("start Rampkeeper again to show its window; File > Exit ends it"),
                 qPrintable(seams->notices[0]));
        QCOMPARE(LogText().count("]No tray icon can bring the window back: the program keeps running and keeps "
                                 "the ramps loaded; starting Rampkeeper again shows the window, File > Exit "
                                 "ends it.\n\n"),
                 2);
        W<QAction>("actionExit")->trigger();
        QCOMPARE(seams->exits, 1);
    }

    // A start without a window waits a while for a tray (a panel starting
    // beside the program at log-on) before it gives the notice.
    void hiddenStartWithoutTray_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("trayComes");
        QTest::newRow("-start -hide, no tray") << QStringList { "-start", "-hide" } << false;
        QTest::newRow("-hide, no tray") << QStringList { "-hide" } << false;
        QTest::newRow("-start -hide, tray comes in time") << QStringList { "-start", "-hide" } << true;
    }

    void hiddenStartWithoutTray()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, trayComes);
        seams->trayHost = false;
        seams->Seams().trayGraceMs = 200;
        window = std::make_unique<MainWindow>(arguments);
        QVERIFY(window->isHidden());
        QVERIFY(LogText().contains("]No system tray found: closing the window while the loop runs hides it; "
                                   "starting Rampkeeper again shows it.\n\n"));
        if (trayComes) {
            seams->trayHost = true;
            seams->tray->TellHostChanged();
            QVERIFY(LogText().contains("]Tray icon: XEmbed.\n\n"));
        }
        QTest::qWait(400);
        QCOMPARE(seams->notices.size(), trayComes ? 0 : 1);
        QCOMPARE(LogText().contains("No tray icon can bring the window back"), !trayComes);
        QCOMPARE(loopOn, arguments.contains("-start"));
        QCOMPARE(seams->exits, 0);
    }

    // The reasons only QSystemTrayIcon gives (the StatusNotifier side is
    // test_tray's): XEmbed's double click is Trigger then DoubleClick and
    // counts once, a menu request leaves the window alone, and without a
    // tray nothing hides the window. A sequence is a list of reasons ("T"
    // Trigger, "D" DoubleClick, "C" Context).
    void trayClicks_data()
    {
        QTest::addColumn<QString>("before"); // "shown" or "hidden"
        QTest::addColumn<bool>("trayExists");
        QTest::addColumn<QString>("clicks");
        QTest::addColumn<bool>("shownAfter");
        // clang-format off
        QTest::newRow("double click hides once")    << "shown"  << true  << "T D"   << false;
        QTest::newRow("double click shows once")    << "hidden" << true  << "T D"   << true;
        QTest::newRow("menu request")               << "shown"  << true  << "C"     << true;
        QTest::newRow("no tray: click never hides") << "shown"  << false << "T"     << true;
        // clang-format on
    }

    void trayClicks()
    {
        QFETCH(QString, before);
        QFETCH(bool, trayExists);
        QFETCH(QString, clicks);
        QFETCH(bool, shownAfter);
        seams->trayHost = trayExists;
        Open();
        if (before == "hidden")
            window->hide();
        QCOMPARE(window->trayShowHideText(), QString(before == "shown" ? "Hide" : "Show"));

        for (const QString& click : clicks.split(' ')) {
            seams->tray->Click(click == "T"       ? QSystemTrayIcon::Trigger
                                   : click == "D" ? QSystemTrayIcon::DoubleClick
                                                  : QSystemTrayIcon::Context);
        }
        QCOMPARE(window->isVisible() && !window->isMinimized(), shownAfter);
        QCOMPARE(window->trayShowHideText(), QString(shownAfter ? "Hide" : "Show"));
    }

    // First-time setup stands in for the window, which is not shown: the
    // tray's entry reads "Show" during the setup and after it was given up,
    // and brings the setup forward; after OK the window is there.
    void trayEntryDuringFirstTimeSetup()
    {
        SetSettingsFilePath(dir->filePath("Settings.txt"));
        window = std::make_unique<MainWindow>(QStringList());
        settings setup;
        window->AddSideWindow(&setup, [&] { return setup.InFirstTimeSetup(); });
        LinkSettingsWindow(window.get(), &setup);
        const auto chooseShowHide = [&] { window->trayMenu->actions().first()->trigger(); };
        const auto press = [&](const char* name) { emit setup.findChild<QPushButton*>(name)->pressed(); };

        ShowFirstTimeSetup(&setup);
        QVERIFY(setup.isVisible() && window->isHidden());
        QCOMPARE(TrayMenuTexts().first(), QString("Show"));
        setup.showMinimized();
        chooseShowHide();
        QVERIFY(setup.isVisible() && !setup.isMinimized() && window->isHidden());

        press("btnCancel");
        QVERIFY(!setup.isVisible() && window->isHidden());
        QCOMPARE(TrayMenuTexts().first(), QString("Show"));
        QCOMPARE(seams->exits, 0);
        chooseShowHide(); // the setup is not done: it comes back
        QVERIFY(setup.isVisible() && window->isHidden());
        QCOMPARE(TrayMenuTexts().first(), QString("Show"));

        press("btnOK");
        QVERIFY(window->isVisible());
        QCOMPARE(TrayMenuTexts().first(), QString("Hide"));
        QVERIFY(QFile::exists(dir->filePath("Settings.txt")));
    }

    // The first window a newcomer sees lists the monitors: the setup's OK
    // detects them, as Detect does. Until then the empty list says what
    // Detect does.
    void firstStartDetectsTheMonitors()
    {
        SetSettingsFilePath(dir->filePath("Settings.txt"));
        AttachFakeMonitor(0);
        window = std::make_unique<MainWindow>(QStringList());
        settings setup;
        LinkSettingsWindow(window.get(), &setup);
        auto* hint = W<QLabel>("lblNoMonitors");
        QVERIFY(hint->text().contains("Detect adds the attached monitors"));
        QVERIFY(!hint->isHidden());

        ShowFirstTimeSetup(&setup);
        QCOMPARE(List("listWidgetMon")->count(), 0);
        emit setup.findChild<QPushButton*>("btnOK")->pressed();
        QVERIFY(window->isVisible());
        QCOMPARE(List("listWidgetMon")->count(), 1);
        QVERIFY(hint->isHidden());
        QVERIFY(ActionStart()->isEnabled());
        QCOMPARE(LogText().count("[t]Detecting new monitors, resolutions, and modes...\n"), 1);
        QVERIFY(QFile::exists(TreePath()));

        // Emptied again, the list says it again.
        List("listWidgetMon")->clear();
        QVERIFY(!hint->isHidden());
    }

    // --- The association panel ---------------------------------------------

    void panelShowsAssociation_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("fileRamp");
        QTest::addColumn<QString>("source"); // "file", "predefined" or ""
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("textStyle");
        // clang-format off
        QTest::newRow("loaded profile")  << "/p/display.icc" << true  << "file"       << 0 << "color: black";
        QTest::newRow("missing profile") << "/p/gone.icc"    << false << "file"       << 0 << "color: red";
        QTest::newRow("unread profile, file there") << RK_TEST_DATA_DIR "/profile/fixed_lf.icm" << false << "file"
                                                    << 0 << "color: red";
        QTest::newRow("NULL")            << "NULL"           << false << "predefined" << 1 << "";
        QTest::newRow("MAGENTA")         << "MAGENTA"        << false << "predefined" << 7 << "";
        QTest::newRow("nothing")         << ""               << false << ""           << 0 << "";
        // Names are compared exactly: "red" is a file name.
        QTest::newRow("lower-case tint") << "red"            << false << "file"       << 0 << "color: red";
        // clang-format on
    }

    void panelShowsAssociation()
    {
        QFETCH(QString, name);
        QFETCH(bool, fileRamp);
        QFETCH(QString, source);
        QFETCH(int, index);
        QFETCH(QString, textStyle);

        Mode* mode = AddModeMonitor(Record(0), mode60, name);
        mode->hasFileRamp = fileRamp;
        Open();
        Select(0, 0, 0);

        const bool file = source == "file";
        const bool predefined = source == "predefined";
        QVERIFY(Shown("chkAssociate"));
        QCOMPARE(W<QCheckBox>("chkAssociate")->isChecked(), !source.isEmpty());
        QCOMPARE(W<QRadioButton>("radColorProfile")->isChecked(), file);
        QCOMPARE(W<QRadioButton>("radPredefined")->isChecked(), predefined);
        QCOMPARE(Shown("radColorProfile"), !source.isEmpty());
        QCOMPARE(Shown("radPredefined"), !source.isEmpty());
        QCOMPARE(Shown("txtColorProfile"), file);
        QCOMPARE(Shown("btnColorProfileBrowse"), file);
        QCOMPARE(Shown("cmbPredefined"), predefined);
        QCOMPARE(W<QLineEdit>("txtColorProfile")->text(), file ? name : QString());
        QCOMPARE(W<QLineEdit>("txtColorProfile")->styleSheet(), textStyle);
        QCOMPARE(W<QComboBox>("cmbPredefined")->currentIndex(), index);
        QVERIFY(!Shown("btnAssociateProfile"));

        // A path whose calibration was not read is marked, with words for the
        // eye and for screen readers; an edit of the path takes the mark away.
        auto* box = W<QLineEdit>("txtColorProfile");
        const auto* mark = window->findChild<QAction*>("actUnreadProfile");
        const bool marked = file && !fileRamp;
        QCOMPARE(mark && mark->isVisible(), marked);
        if (marked) {
            const QString why = QFile::exists(name) ? "The calibration of this profile file was not read"
                                                    : "This profile file is missing. The association keeps its path; "
                                                      "until the file is back, the monitor gets the linear curve.";
            QVERIFY2(box->accessibleDescription().startsWith(why), qPrintable(box->accessibleDescription()));
            QCOMPARE(mark->toolTip(), "<p>" + box->accessibleDescription() + "</p>");
            QCOMPARE(box->toolTip(), "<p style=\"white-space:nowrap\">" + name + "</p>" + mark->toolTip());
            box->setText(name + "x");
            QVERIFY(!mark->isVisible() && box->accessibleDescription().isEmpty());
        }

        // Selecting the resolution again hides the panel; a Global monitor
        // shows its own association with the lower lists empty.
        Select(0, 0);
        List("listWidgetRes")->setCurrentRow(-1);
        List("listWidgetRes")->setCurrentRow(0);
        QVERIFY(!Shown("chkAssociate"));
        AddGlobalMonitor(Record(1), "BLUE");
        window = std::make_unique<MainWindow>(QStringList());
        Select(1);
        QCOMPARE(List("listWidgetRes")->count(), 0);
        QVERIFY(!Button("btnDeleteAllRes")->isEnabled());
        QCOMPARE(W<QComboBox>("cmbPredefined")->currentIndex(), 4);
    }

    // Beside a profile's path the panel names the profile: its description,
    // cut to fit with the whole of it in the tip. The box's tip holds the
    // whole path, and the box shows the path's end, where the file's name is.
    void panelNamesTheProfile()
    {
        const QString folder = dir->filePath("Profiles made by the calibration tool for the studio/2026-12");
        QVERIFY(QDir().mkpath(folder));
        const QString path = folder + "/Studio display & <D65>.icc";
        const char* const text = "Studio display <b>D65</b> & gamma 2.2, calibrated on 17 December 2026";
        const QString description = QString::fromLatin1(text);
        const QString descriptionTip = "<p style=\"white-space:nowrap\">" + description.toHtmlEscaped() + "</p>";
        QVERIFY(WriteAll(path, DescribedProfile({ { "en", "US", text } })));
        Mode* mode = AddModeMonitor(Record(0), mode60, QString());
        associationTree.cursor.currentMode = mode;
        QVERIFY(LoadProfile(associationTree, path)); // no calibration curves: the linear ramp
        Open();
        Select(0, 0, 0);

        auto* box = W<QLineEdit>("txtColorProfile");
        auto* label = W<QLabel>("lblProfileDescription");
        QVERIFY(Shown("lblProfileDescription"));
        QCOMPARE(label->textFormat(), Qt::PlainText);
        QCOMPARE(label->toolTip(), descriptionTip);
        QCOMPARE(label->accessibleDescription(), description);
        QVERIFY2(label->text().endsWith(QChar(0x2026)) && description.startsWith(label->text().chopped(1)),
                 qPrintable(label->text()));
        QVERIFY(label->fontMetrics().horizontalAdvance(label->text()) <= label->width());
        QCOMPARE(box->toolTip(), "<p style=\"white-space:nowrap\">" + path.toHtmlEscaped() + "</p>");
        QCOMPARE(box->styleSheet(), QString("color: black"));
        // The box works out what it shows as it paints, from its cursor.
        box->grab();
        QCOMPARE(box->cursorPosition(), path.size());
        QVERIFY(box->rect().contains(box->inputMethodQuery(Qt::ImCursorRectangle).toRect().center()));

        // A path typed or browsed to names its own profile; a missing file
        // or a calibration file names none.
        box->setText(dir->filePath("missing.icc"));
        QCOMPARE(label->text(), QString());
        QCOMPARE(label->toolTip(), QString());
        box->setText(ProfileFile(GammaRamp()));
        QCOMPARE(label->text(), QString());
        box->setText(QStringLiteral(RK_TEST_DATA_DIR "/no/such/folder/"));
        QCOMPARE(label->text(), QString());
        box->setText(path);
        QCOMPARE(label->toolTip(), descriptionTip);

        // The name goes with the path box.
        W<QRadioButton>("radPredefined")->click();
        QVERIFY(!Shown("lblProfileDescription"));
        W<QRadioButton>("radColorProfile")->click();
        QVERIFY(Shown("lblProfileDescription"));
        W<QCheckBox>("chkAssociate")->click();
        QVERIFY(!Shown("lblProfileDescription"));
        Select(0, 0);
        QVERIFY(!Shown("lblProfileDescription"));
    }

    void radioButtonsKeepOneSourceChosen()
    {
        AddModeMonitor(Record(0), mode60, QString());
        Open();
        Select(0, 0, 0);
        auto* associate = W<QCheckBox>("chkAssociate");
        auto* colorProfile = W<QRadioButton>("radColorProfile");
        auto* predefined = W<QRadioButton>("radPredefined");

        // Ticked with no source chosen: the store refuses, nothing is logged.
        associate->click();
        QVERIFY(Shown("radColorProfile") && Shown("radPredefined") && Shown("btnAssociateProfile"));
        const QString before = LogText();
        Store();
        QCOMPARE(Button("btnAssociateProfile")->styleSheet(), QString("color: red"));
        QCOMPARE(LogText(), before);

        colorProfile->click();
        QVERIFY(colorProfile->isChecked() && Shown("txtColorProfile") && !Shown("cmbPredefined"));
        QCOMPARE(Button("btnAssociateProfile")->styleSheet(), QString("color: black"));
        colorProfile->click(); // unselecting the only chosen source selects it again
        QVERIFY(colorProfile->isChecked());
        predefined->click();
        QVERIFY(!colorProfile->isChecked() && Shown("cmbPredefined") && !Shown("txtColorProfile"));
        predefined->click();
        QVERIFY(predefined->isChecked());

        associate->click();
        QVERIFY(!Shown("radColorProfile") && !Shown("cmbPredefined"));
        Store();
        QVERIFY(LogText().contains("Associating profile: (NOTHING) at:\n\nMonitor:\n"));
        QCOMPARE(Button("btnAssociateProfile")->styleSheet(), QString("color: green"));
    }

    // A cancelled file dialog keeps the path the user typed.
    void cancelledBrowseKeepsThePath()
    {
        AddModeMonitor(Record(0), mode60, "/typed/path.icc");
        Open();
        Select(0, 0, 0);
        QTimer::singleShot(50, [] {
            if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
                QCOMPARE(dialog->windowTitle(), QString("Choose Color Profile"));
                QCOMPARE(dialog->nameFilters(),
                         QStringList({ "Color Profiles (*.icc *.icm)", "Calibration Files (*.cal)" }));
                dialog->reject();
            }
        });
        Button("btnColorProfileBrowse")->click();
        QCOMPARE(W<QLineEdit>("txtColorProfile")->text(), QString("/typed/path.icc"));
    }

    // Browse opens in the folder of the path in the box, else in the user's
    // ICC folder (made when missing), with the ICC folders that exist in the
    // sidebar. HOME and the XDG folders point into the test's directory.
    void browseStartsInTheIccFolders_data()
    {
        QTest::addColumn<QString>("box"); // "$D" stands for the test's directory
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("selected");
        // clang-format off
        QTest::newRow("empty box")          << ""                        << "$D/data/icc"  << "";
        QTest::newRow("existing profile")   << "$D/profiles/a.icc"       << "$D/profiles"  << "$D/profiles/a.icc";
        QTest::newRow("file gone")          << "$D/profiles/gone.icc"    << "$D/profiles"  << "";
        QTest::newRow("folder")             << "$D/profiles"             << "$D/profiles"  << "";
        QTest::newRow("folder gone")        << "$D/nowhere/a.icc"        << "$D/data/icc"  << "";
        QTest::newRow("relative path")      << "profiles/a.icc"          << "$D/data/icc"  << "";
        QTest::newRow("built-in name")      << "RED"                     << "$D/data/icc"  << "";
        // clang-format on
    }

    void browseStartsInTheIccFolders()
    {
        QFETCH(QString, box);
        QFETCH(QString, start);
        QFETCH(QString, selected);
        const QString d = QDir(dir->path()).canonicalPath();
        const auto expand = [&d](QString text) { return text.replace("$D", d); };
        const QByteArray savedEnv[] = { qgetenv("HOME"), qgetenv("XDG_DATA_HOME"), qgetenv("XDG_DATA_DIRS") };
        qputenv("HOME", d.toLocal8Bit());
        qputenv("XDG_DATA_HOME", (d + "/data").toLocal8Bit());
        qputenv("XDG_DATA_DIRS", (d + "/system").toLocal8Bit());
        const auto restore = qScopeGuard([&] {
            qputenv("HOME", savedEnv[0]);
            qputenv("XDG_DATA_HOME", savedEnv[1]);
            qputenv("XDG_DATA_DIRS", savedEnv[2]);
        });
        for (const char* folder : { "profiles", "system/color/icc", ".color/icc" })
            QVERIFY(QDir().mkpath(d + "/" + folder));
        QVERIFY(WriteAll(d + "/profiles/a.icc", "x"));
        // The machine's own system folders count where they exist.
        QStringList sidebar { d + "/data/icc", d + "/system/color/icc", d + "/.color/icc" };
        for (const QString& system : { QString("/usr/share/color/icc"), QString("/var/lib/colord/icc") })
            if (QFileInfo(system).isDir())
                sidebar << system;
        sidebar << d;

        AddModeMonitor(Record(0), mode60, QString());
        Open();
        Select(0, 0, 0);
        W<QCheckBox>("chkAssociate")->click();
        W<QRadioButton>("radColorProfile")->click();
        W<QLineEdit>("txtColorProfile")->setText(expand(box));
        QString openedIn, preselected;
        QStringList offered, names;
        QTimer::singleShot(50, [&] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            openedIn = dialog->directory().absolutePath();
            for (const QUrl& url : dialog->sidebarUrls())
                offered << url.toLocalFile();
            // Every ICC folder's last part is "icc": the sidebar names them by path.
            if (auto* view = dialog->findChild<QAbstractItemView*>("sidebar"))
                for (int row = 0; row < view->model()->rowCount(); ++row)
                    names << view->model()->index(row, 0).data().toString();
            preselected = dialog->selectedFiles().value(0);
            dialog->reject();
        });
        Button("btnColorProfileBrowse")->click();
        QCOMPARE(openedIn, expand(start));
        QVERIFY(QFileInfo(d + "/data/icc").isDir());
        QCOMPARE(offered, sidebar);
        QStringList expectedNames;
        for (QString folder : sidebar)
            expectedNames << (folder == d                      ? "~"
                                  : folder.startsWith(d + "/") ? folder.replace(0, d.size(), "~")
                                                               : folder);
        QCOMPARE(names, expectedNames);
        if (!selected.isEmpty())
            QCOMPARE(preselected, expand(selected));
        QCOMPARE(W<QLineEdit>("txtColorProfile")->text(), expand(box));

        // A file chosen in it lands in the box.
        if (box.isEmpty()) {
            QTimer::singleShot(50, [&] {
                auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
                auto* name = dialog ? dialog->findChild<QLineEdit*>("fileNameEdit") : nullptr;
                if (name) {
                    name->setText(d + "/profiles/a.icc"); // as typed
                    QMetaObject::invokeMethod(dialog, "accept");
                }
            });
            Button("btnColorProfileBrowse")->click();
            QCOMPARE(W<QLineEdit>("txtColorProfile")->text(), d + "/profiles/a.icc");
        }
    }

    // --- Storing an association --------------------------------------------

    // The association in force on an attached monitor reaches its
    // liveDisplays entry, ramp included, whether or not the loop runs; only
    // a running loop's display is switched at once.
    void storeUpdatesTheDisplayInForce_data()
    {
        QTest::addColumn<bool>("loopRunning");
        QTest::addColumn<QString>("source"); // "profile" or a built-in name
        QTest::addColumn<int>("depth");
        QTest::addColumn<bool>("switched");
        // clang-format off
        QTest::newRow("stopped, profile")        << false << "profile" << 0 << false;
        QTest::newRow("stopped, profile, 8 bit") << false << "profile" << 8 << false;
        QTest::newRow("running, profile")        << true  << "profile" << 0 << true;
        QTest::newRow("running, profile, 8 bit") << true  << "profile" << 8 << true;
        QTest::newRow("running, RED")            << true  << "RED"     << 0 << true;
        QTest::newRow("running, NULL")           << true  << "NULL"    << 0 << false;
        // clang-format on
    }

    void storeUpdatesTheDisplayInForce()
    {
        QFETCH(bool, loopRunning);
        QFETCH(QString, source);
        QFETCH(int, depth);
        QFETCH(bool, switched);

        const int adapter = AttachFakeMonitor(0);
        AddModeMonitor(Record(0), mode60, "BLUE");
        AppSettings.LUTBitDepth = depth;
        AppSettings.lockLoadedProfiles = true;
        QVERIFY(StartLoopAndWait());
        if (!loopRunning) {
            StopLoopThread();
            // What the entry held before must not survive under the new name.
            GammaRamp marker;
            for (int i = 0; i < 256; ++i)
                marker.red[i] = marker.green[i] = marker.blue[i] = static_cast<std::uint16_t>(i % 2 ? 40000 : 7);
            SetEntryRamp(*liveDisplays.first(), marker);
        }
        const GammaRamp profileRamp = ProfileRamp(3);
        const QString name = source == "profile" ? ProfileFile(profileRamp) : source;
        GammaRamp expected = source == "profile" ? Clamped(profileRamp, depth) : BuiltInCurves.tintTable[0].ramp;

        Open();
        Select(0, 0, 0);
        if (source == "profile") {
            W<QLineEdit>("txtColorProfile")->setText(name);
            W<QRadioButton>("radColorProfile")->click();
        } else {
            W<QRadioButton>("radPredefined")->setChecked(true);
            W<QComboBox>("cmbPredefined")->setCurrentText(source);
        }
        (*fake)->ClearSetRamps();
        Store();

        QCOMPARE(Button("btnAssociateProfile")->styleSheet(), QString("color: green"));
        QCOMPARE(associationTree.head()->next->resolutionsHead->next->modesHead->next->profileName, name);
        QVERIFY(ReadAll(TreePath()).contains(name.toLocal8Bit()));
        LiveDisplayEntry* entry = liveDisplays.first();
        QCOMPARE(entry->profileName, name);
        if (source == "profile")
            QVERIFY(RampsEqual(entry->ramp, expected));
        QCOMPARE(LogText().contains("Stopping loop...\n"), loopRunning);
        QCOMPARE(LogText().contains("Restarting loop...\n"), loopRunning);
        QCOMPARE(LogText().contains("Changing Profile - Current monitor:"), switched);
        QCOMPARE(LoopThreadRunning(), loopRunning);
        if (switched)
            QVERIFY(RampsEqual((*fake)->StoredRamp(adapter), expected));

        if (!loopRunning && source == "profile") {
            // The next start sees no display change and holds the entry's
            // ramp: the stored profile's.
            QVERIFY(StartLoopAndWait(2));
            QVERIFY(RampsEqual((*fake)->StoredRamp(adapter), expected));
        }
    }

    // Paths that could not be loaded or stored are refused: red, nothing
    // stored, Tree.txt untouched, a running loop left alone.
    void unstorablePathsAreRefused_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("logged");
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("double quote") << "/p/my \"best\".icc"
                                      << "Cannot associate color profile";
        QTest::newRow("line feed") << "/p/a\nb.icc"
                                   << "Cannot associate color profile";
        QTest::newRow("missing file") << "/nonexistent/x.icc"
                                      << "Failed to open color profile";
        QTest::newRow("longer than Tree.txt holds") << "/p/" + QString(maxTreeNameBytes, QLatin1Char('x')) + ".icc"
                                                    << "Cannot associate color profile";
    }

    void unstorablePathsAreRefused()
    {
        QFETCH(QString, path);
        QFETCH(QString, logged);
        AttachFakeMonitor(0);
        AddModeMonitor(Record(0), mode60, "GREEN");
        QVERIFY(StartLoopAndWait());
        Open();
        Select(0, 0, 0);
        W<QRadioButton>("radColorProfile")->click();
        W<QLineEdit>("txtColorProfile")->setText(path);
        Store();

        QCOMPARE(Button("btnAssociateProfile")->styleSheet(), QString("color: red"));
        QCOMPARE(W<QLineEdit>("txtColorProfile")->styleSheet(), QString("color: red"));
        QCOMPARE(associationTree.head()->next->resolutionsHead->next->modesHead->next->profileName, QString("GREEN"));
        QVERIFY(!QFile::exists(TreePath()));
        QCOMPARE(liveDisplays.first()->profileName, QString("GREEN"));
        QVERIFY(LoopThreadRunning());
        if (!logged.isEmpty())
            QVERIFY(LogText().contains(logged));
        // What Tree.txt cannot hold is said where the path was chosen.
        auto* refused = window->findChild<QLabel*>("lblPathRefused");
        QCOMPARE(refused && refused->isVisible(), logged.startsWith("Cannot associate"));
        if (refused && refused->isVisible()) {
            QVERIFY2(refused->text().startsWith("Not stored: this path cannot be kept in Tree.txt. It "),
                     qPrintable(refused->text()));
            W<QLineEdit>("txtColorProfile")->setText("/p/other.icc");
            QVERIFY(!refused->isVisible());
        }
    }

    // After "Change to Global" the built-in list shows no name; storing it
    // is refused like an empty path, and a chosen name then stores.
    void blankBuiltInChoiceIsRefused()
    {
        const int adapter = AttachFakeMonitor(0);
        AddModeMonitor(Record(0), mode60, "RED");
        QVERIFY(StartLoopAndWait());
        Open();
        Select(0);
        ChooseInNextMenu("Change to Global");
        AnswerNextQuestion("Change to Global");
        emit List("listWidgetMon")->customContextMenuRequested(QPoint(5, 5));
        QCOMPARE(W<QComboBox>("cmbPredefined")->currentIndex(), -1);
        W<QCheckBox>("chkAssociate")->click();
        W<QRadioButton>("radPredefined")->click();
        const QString before = LogText();
        const QByteArray file = ReadAll(TreePath());
        (*fake)->ClearSetRamps();
        Store();

        QCOMPARE(Button("btnAssociateProfile")->styleSheet(), QString("color: red"));
        QCOMPARE(LogText(), before);
        QCOMPARE(ReadAll(TreePath()), file);
        QVERIFY(LoopThreadRunning());
        QVERIFY((*fake)->SetRamps(adapter).empty());

        W<QComboBox>("cmbPredefined")->setCurrentText("GREEN");
        Store();
        QCOMPARE(Button("btnAssociateProfile")->styleSheet(), QString("color: green"));
        QCOMPARE(associationTree.head()->next->globalMode->profileName, QString("GREEN"));
        QVERIFY(ReadAll(TreePath()).contains("GREEN"));
    }

    // A Tree.txt that cannot be written: the store is not green and the
    // window says so (the association holds until the program ends); any
    // command's failed save shows there, and the next good save clears it.
    void failedSaveShowsInTheWindow()
    {
        AttachFakeMonitor(0);
        AddModeMonitor(Record(0), mode60, "RED");
        SetTreeFilePath(dir->filePath("missing/Tree.txt"));
        Open();
        Select(0, 0, 0);
        W<QComboBox>("cmbPredefined")->setCurrentText("BLUE");
        Store();

        QCOMPARE(Button("btnAssociateProfile")->styleSheet(), QString("color: red"));
        QCOMPARE(associationTree.head()->next->resolutionsHead->next->modesHead->next->profileName, QString("BLUE"));
        QVERIFY(LogText().contains("Failed to save Tree.\n"));
        auto* problem = W<QLabel>("lblTreeSaveProblem");
        QVERIFY(problem->isVisible());
        QVERIFY2(problem->text().startsWith("Not saved: " + dir->filePath("missing/Tree.txt") + ": "),
                 qPrintable(problem->text()));
        QVERIFY(problem->text().endsWith(". The change holds only until Rampkeeper ends."));

        problem->setText(QString());
        Button("btnDetectMon")->click();
        QVERIFY(problem->isVisible() && !problem->text().isEmpty());

        SetTreeFilePath(TreePath());
        Select(0, 0, 0);
        W<QComboBox>("cmbPredefined")->setCurrentText("CYAN");
        Store();
        QCOMPARE(Button("btnAssociateProfile")->styleSheet(), QString("color: green"));
        QVERIFY(!problem->isVisible());
        QVERIFY(ReadAll(TreePath()).contains("CYAN"));
    }

    // A copy that is not the data folder's writer says so from the start;
    // its changes hold in the window and the displays but reach no file.
    void readOnlyCopySavesNothing()
    {
        AttachFakeMonitor(0);
        AddModeMonitor(Record(0), mode60, "RED");
        WriteAll(TreePath(), "as the writer saved it");
        const QString reason = "Another copy of Rampkeeper (display :1, process 42) saves in " + dir->path()
            + "; this copy is read-only.";
        RefuseDataFileSaves(reason);
        const auto allow = qScopeGuard([] { RefuseDataFileSaves(QString()); });
        Open();
        auto* notice = W<QLabel>("lblReadOnly");
        QVERIFY(notice->isVisible());
        QCOMPARE(notice->text(), reason + " Changes made here hold only until Rampkeeper ends.");

        Select(0, 0, 0);
        W<QComboBox>("cmbPredefined")->setCurrentText("BLUE");
        Store();
        Button("btnDetectMon")->click();
        QCOMPARE(associationTree.head()->next->resolutionsHead->next->modesHead->next->profileName, QString("BLUE"));
        QCOMPARE(ReadAll(TreePath()), QByteArray("as the writer saved it"));
        QVERIFY(LogText().contains("Saving Tree...\nFailed to save Tree.\n" + reason + "\n\n"));
        // Said once, not again by every command.
        QVERIFY(!window->findChild<QLabel*>("lblTreeSaveProblem"));
    }

    // A Tree.txt read only in part says so in the red line at once (which
    // line, what was wrong); the first save keeps the user's bytes beside it
    // and the line names the copy.
    void unreadTreeShowsInTheWindow()
    {
        const auto monitor = [](int n) {
            return "\n<Monitor>\nMON" + QByteArray::number(n)
                + "\nkey\nName\nOut\n<Resolution>\n1920 "
                  "1080\n<Mode>\n32\n0\n60\n\"RED\"\n</Mode>\n</Resolution>\n</Monitor>";
        };
        QByteArray text = "<v1.04>" + monitor(1) + monitor(2) + monitor(3);
        text.replace(text.indexOf("\"RED\"", text.indexOf("MON2")), 5, "\"RED");
        QVERIFY(WriteAll(TreePath(), text));
        QFile file(TreePath());
        QVERIFY(!LoadTree(file));
        Open();
        QCOMPARE(List("listWidgetMon")->count(), 2);
        auto* line = W<QLabel>("lblTreeSaveProblem");
        QVERIFY(line->isVisible());
        const QString why = TreePath()
            + ", line 28: a profile name without its closing double quote; only what "
              "comes before it is loaded.";
        QCOMPARE(line->text(),
                 "Tree.txt was not read whole: " + why
                     + " Before the first save over it, your file is kept beside it.");

        AttachFakeMonitor(0);
        Button("btnDetectMon")->click();
        const QStringList kept = QDir(dir->path()).entryList({ "Tree.unread-*.txt" }, QDir::Files);
        QCOMPARE(kept.size(), 1);
        QVERIFY(ReadAll(dir->filePath(kept[0])) == text);
        QVERIFY(ReadAll(TreePath()).contains("MONITOR\\RKT000"));
        QVERIFY(line->isVisible());
        QCOMPARE(line->text(),
                 "Tree.txt was not read whole: " + why + " Your file is kept as " + dir->filePath(kept[0]) + ".");
    }

    // A Settings.txt refused whole says so in a red line too, naming the
    // copy its first save kept: the defaults in force would otherwise pass
    // for the user's choices.
    void unreadSettingsShowInTheWindow()
    {
        const QString path = dir->filePath("Settings.txt");
        SetSettingsFilePath(path);
        const auto forget = qScopeGuard([&] { MarkReadWhole(path); });
        QVERIFY(WriteAll(path, QByteArray(64 * 1024 + 1, '#')));
        QFile file(path);
        QVERIFY(!LoadSettings(file));
        QVERIFY(SaveSettings()); // as start-up does after a failed load
        const QStringList kept = QDir(dir->path()).entryList({ "Settings.unread-*.txt" }, QDir::Files);
        QCOMPARE(kept.size(), 1);
        Open();
        auto* line = W<QLabel>("lblSettingsNotRead");
        QVERIFY(line->isVisible());
        QCOMPARE(line->text(),
                 "Settings.txt was not read whole: " + path
                     + " is larger than 65536 bytes; it is not read. Your "
                       "file is kept as "
                     + dir->filePath(kept[0])
                     + ". The settings it held that were not read are "
                       "at their defaults.");
    }

    // An association whose profile file was missing at start-up keeps its
    // path through the window's saves; put back and stored again, it loads.
    // A path that is not UTF-8 (paths are bytes) keeps its bytes throughout.
    void missingProfileKeepsItsPath_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::newRow("UTF-8") << QByteArray("display \xc3\xa9.icc");
        QTest::newRow("Latin-1") << QByteArray("display \xe9.icc");
    }

    void missingProfileKeepsItsPath()
    {
        QFETCH(QByteArray, name);
        AttachFakeMonitor(0);
        const QByteArray profile = dir->path().toUtf8() + "/" + name;
        const auto remove = qScopeGuard([&] { ::unlink(profile.constData()); }); // Qt cannot name it
        const QByteArray text = "<v1.04>\n<Monitor>\n" + QByteArray(Record(0).DeviceID) + "\nkey0\nMonitor 0\nAdapter"
            + "\n<global>\n" + profile + "\n</Monitor>";
        QVERIFY(WriteAll(TreePath(), text));
        QFile file(TreePath());
        QVERIFY(LoadTree(file));
        Open();
        Button("btnDetectMon")->click(); // a save
        QVERIFY(ReadAll(TreePath()).contains("<global>\n" + profile + "\n"));
        Select(0);
        QVERIFY(window->findChild<QAction*>("actUnreadProfile")->isVisible());

        const QByteArray cgats = CgatsText(ProfileRamp());
        const int fd = ::open(profile.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        QVERIFY(fd >= 0 && ::write(fd, cgats.constData(), cgats.size()) == cgats.size() && ::close(fd) == 0);
        Store();
        QCOMPARE(Button("btnAssociateProfile")->styleSheet(), QString("color: green"));
        QVERIFY(associationTree.head()->next->globalMode->hasFileRamp);
        QVERIFY(!window->findChild<QAction*>("actUnreadProfile")->isVisible());
        QCOMPARE(ReadAll(TreePath()), text);
    }

    // --- Status ------------------------------------------------------------

    // The status line says whether the ramps are kept and what is in force
    // on each attached monitor, and follows the loop; the lists mark the
    // attached monitor, the resolution and mode it runs in, and what holds
    // associations (bold, and in words for screen readers).
    void statusLineAndMarks()
    {
        const int adapter = AttachFakeMonitor(0); // runs mode60
        AddModeMonitor(Record(0), mode60, "RED");
        associationTree.AppendMode(mode75, "BLUE");
        associationTree.AppendResolution(1280, 720);
        associationTree.AppendMode(mode720, QString());
        AddGlobalMonitor(Record(1), QString()); // not attached
        Open();
        const auto marks = [this](const char* list) {
            QStringList all;
            for (int row = 0; row < List(list)->count(); ++row) {
                const QListWidgetItem* item = List(list)->item(row);
                all << (item->font().bold() ? "bold: " : "") + item->data(Qt::AccessibleTextRole).toString();
            }
            return all;
        };
        const auto status = [this] { return W<QLabel>("lblStatus")->text(); };
        QCOMPARE(status(), QString("Stopped: the ramps are not kept \u2014 \\\\.\\DISPLAY1: RED"));
        QCOMPARE(marks("listWidgetMon"),
                 QStringList({ "bold: RKT000 - Monitor 0, attached, 2 associations", "RKT001 - Monitor 1" }));
        Select(0);
        QCOMPARE(marks("listWidgetRes"),
                 QStringList({ "bold: 1920x1080, current resolution, 2 associations", "1280x720" }));
        Select(0, 0);
        QCOMPARE(marks("listWidgetMode"),
                 QStringList({ "bold: 1920x1080x32 @ 60Hz, current mode, associated: RED",
                               "bold: 1920x1080x32 @ 75Hz, associated: BLUE" }));

        // The loop tells the window what it loads, also after a mode change,
        // and when a load fails.
        window->StartStopCommand();
        QTRY_COMPARE(status(), QString("Keeping the ramps loaded \u2014 \\\\.\\DISPLAY1: RED"));
        QCOMPARE(seams->tray->toolTip, QString("Rampkeeper 1.04 keeps the ramps loaded\n\\\\.\\DISPLAY1: RED"));
        (*fake)->SetCurrentMode(adapter, mode75);
        QTRY_COMPARE(status(), QString("Keeping the ramps loaded \u2014 \\\\.\\DISPLAY1: BLUE"));
        QCOMPARE(marks("listWidgetMode"),
                 QStringList({ "bold: 1920x1080x32 @ 60Hz, associated: RED",
                               "bold: 1920x1080x32 @ 75Hz, current mode, associated: BLUE" }));
        (*fake)->RefuseRamps(adapter, true);
        (*fake)->SetCurrentMode(adapter, mode60);
        QTRY_COMPARE(status(), QString("Keeping the ramps loaded \u2014 \\\\.\\DISPLAY1: RED (failed to load)"));
        window->StartStopCommand();
        QCOMPARE(status(), QString("Stopped: the ramps are not kept \u2014 \\\\.\\DISPLAY1: RED"));
    }

    // --- Questions before associations go ------------------------------------

    // Every command that takes associations with it asks first, saying how
    // many go; Cancel (the default, and Escape) leaves everything as it was.
    // Without associations to lose nothing is asked.
    void deletesAskFirst_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("question");
        const QString monitor = "\u201cRKT000 - Monitor 0\u201d";
        // clang-format off
        QTest::newRow("Delete All monitors")    << "btnDeleteAllMon"
            << "Delete all monitors and their 2 associations?";
        QTest::newRow("Delete All resolutions") << "btnDeleteAllRes"
            << "Delete all resolutions of " + monitor + " and their 2 associations?";
        QTest::newRow("Delete All modes")       << "btnDeleteAllMode"
            << "Delete all modes of 1920x1080 on " + monitor + " and their 2 associations?";
        QTest::newRow("delete monitor")         << "mon:Delete"
            << "Delete the monitor " + monitor + " and its 2 associations?";
        QTest::newRow("delete resolution")      << "res:Delete"
            << "Delete the resolution 1920x1080 of " + monitor + " and its 2 associations?";
        QTest::newRow("delete mode")            << "mode:Delete"
            << "Delete the mode 1920x1080x32 @ 60Hz of " + monitor + " and its association (RED)?";
        QTest::newRow("change to Global")       << "mon:Change to Global"
            << "Change " + monitor + " to one association for all its modes?\nIts resolutions and modes go, with "
               "their 2 associations.";
        // clang-format on
    }

    void deletesAskFirst()
    {
        QFETCH(QString, command);
        QFETCH(QString, question);
        AttachFakeMonitor(0);
        AddModeMonitor(Record(0), mode60, "RED");
        associationTree.AppendMode(mode75, "BLUE");
        AddModeMonitor(Record(1), mode60, QString()); // nothing to lose
        Open();
        Select(0, 0, 0);
        const QString before = LogText();
        const auto run = [&](const QString& answer) {
            const auto asked = AnswerNextQuestion(answer);
            if (command.startsWith("btn")) {
                Button(command.toLatin1().constData())->click();
            } else {
                ChooseInNextMenu(command.section(':', 1));
                const QString list = command.section(':', 0, 0);
                emit List(list == "mon"       ? "listWidgetMon"
                              : list == "res" ? "listWidgetRes"
                                              : "listWidgetMode")
                    ->customContextMenuRequested(QPoint(5, 5));
            }
            (void)QTest::qWaitFor([&] { return asked->done; }, 5000);
            return asked;
        };
        for (const QString& cancel : { QString(), QString("Cancel") }) {
            const auto asked = run(cancel);
            QVERIFY(asked->asked);
            QVERIFY2(asked->text.contains(question), qPrintable(asked->text));
            QCOMPARE(asked->buttons.size(), 2);
            QCOMPARE(LogText(), before);
            QVERIFY(!QFile::exists(TreePath()));
            QCOMPARE(AssociationCount(*associationTree.head()->next), 2);
            QVERIFY(!associationTree.head()->next->isGlobal);
        }

        // The monitor without associations goes without a question.
        if (command == "mon:Delete") {
            Select(1);
            const auto asked = run("Delete");
            QVERIFY(!asked->asked);
            QVERIFY(!associationTree.head()->next->next);
        }
    }

    // --- Detect ------------------------------------------------------------

    void detectMonitorsAddsOnlyNewOnes()
    {
        AttachFakeMonitor(0);
        Open();
        QVERIFY(!ActionStart()->isEnabled());
        Button("btnDetectMon")->click();
        QCOMPARE(List("listWidgetMon")->count(), 1);
        QVERIFY(treeLoaded && ActionStart()->isEnabled() && Button("btnDeleteAllMon")->isEnabled());
        QVERIFY(QFile::exists(TreePath()));

        // Associate the first monitor's current mode, attach a second one.
        Select(0, 0, 0);
        QVERIFY(Button("btnDetectMode")->isEnabled());
        W<QCheckBox>("chkAssociate")->click();
        W<QRadioButton>("radPredefined")->click();
        W<QComboBox>("cmbPredefined")->setCurrentText("CYAN");
        Store();
        AttachFakeMonitor(1);
        Button("btnDetectMon")->click();
        QCOMPARE(List("listWidgetMon")->count(), 2);
        QCOMPARE(List("listWidgetMon")->currentRow(), -1);
        QVERIFY(ReadAll(TreePath()).contains("CYAN"));
        QVERIFY(LogText().contains("[t]Detecting new monitors, resolutions, and modes...\n[t]Saving Tree...\n"));

        // Detect modes keeps the associated mode and adds what appeared.
        Select(0, 0, 0);
        QCOMPARE(List("listWidgetMode")->count(), 2);
        Button("btnDetectMode")->click();
        QVERIFY(LogText().contains("Detected all modes successfully.\n\n"));
        QCOMPARE(List("listWidgetMode")->count(), 2);
        Button("btnDetectRes")->click();
        QVERIFY(LogText().contains("Detected all resolutions successfully.\n\n"));
        QCOMPARE(List("listWidgetRes")->count(), 2);
        QVERIFY(Button("btnDeleteAllRes")->isEnabled());
    }

    // A monitor unplugged after it was selected: the log says so, and the
    // lists and Tree.txt stay as they were.
    void detectResolutionsOfAnUnpluggedMonitor()
    {
        const int adapter = AttachFakeMonitor(0);
        AddModeMonitor(Record(0), mode60, "RED");
        Open();
        Select(0);
        QVERIFY(Button("btnDetectRes")->isEnabled());
        (*fake)->DetachMonitor(adapter);
        const QString before = LogText();
        Button("btnDetectRes")->click();

        const QString log = LogText().mid(before.size());
        QVERIFY2(log.startsWith("[t]Detecting all resolutions at:\nMonitor:\n"), qPrintable(log));
        QVERIFY2(log.endsWith("Failed to detect resolutions: the monitor is not attached.\n\n"), qPrintable(log));
        QVERIFY(!log.contains("successfully"));
        QVERIFY(!QFile::exists(TreePath()));
        QCOMPARE(List("listWidgetRes")->count(), 1);
        QVERIFY(Button("btnDeleteAllRes")->isEnabled());
    }

    // --- Tree editing commands ---------------------------------------------

    void deleteModeLogsWhatItDeletes()
    {
        AttachFakeMonitor(0);
        AddModeMonitor(Record(0), mode60, "RED");
        QVERIFY(StartLoopAndWait());
        Open();
        Select(0, 0, 0);
        const QString before = LogText();
        ChooseInNextMenu("Delete");
        AnswerNextQuestion("Delete");
        emit List("listWidgetMode")->customContextMenuRequested(QPoint(5, 5));
        // Up to the restart: the loop's own "Looping..." may follow at once.
        const QString restarting = QStringLiteral("Restarting loop...\n");
        const QString since = LogText().mid(before.size());
        COMPARE_LOG(since.left(since.indexOf(restarting) + restarting.size()),
                    QString("[t]Mode delete requested.\n"
                            "Stopping loop...\n"
                            "Deleting mode at:\n\nMonitor:\n"
                            "DeviceID = MONITOR\\RKT000\\{4d36e96e}\\0000\n"
                            "DeviceKey = key0\n"
                            "DeviceString = Monitor 0\n"
                            "OutputDevice = \n"
                            "\nResolution: 1920x1080\n"
                            "\nMode:\n"
                            "%1\n"
                            "Successfully deleted mode.\n\n"
                            "[t]Saving Tree...\nSuccessfully saved Tree.\n\n"
                            "Yeah man\n"
                            "[t]Changing Profile - Current monitor:\n"
                            "MONITOR\\RKT000\\{4d36e96e}\\0000 (\\\\.\\DISPLAY1, Monitor 0)\n"
                            "Changing to linear display calibration\n"
                            "(Changed to linear gamma ramp - hDC = H)\n\n"
                            "Restarting loop...\n")
                        .arg(ModeLines(mode60)));
        QCOMPARE(List("listWidgetMode")->count(), 0);
        QVERIFY(!Button("btnDeleteAllMode")->isEnabled());
    }

    // Without a current row a list's commands would act on its sentinel:
    // no menu is shown.
    void contextMenuWithoutCurrentRow()
    {
        AddModeMonitor(Record(0), mode60, "RED");
        Open();
        const auto menu = ChooseInNextMenu("Delete");
        emit List("listWidgetMon")->customContextMenuRequested(QPoint(5, 5));
        QTRY_VERIFY(menu->done);
        QVERIFY(!menu->opened);
        QVERIFY(!associationTree.HasNoMonitors());

        // A closed menu changes nothing.
        Select(0, 0, 0);
        const auto closed = ChooseInNextMenu(QString());
        emit List("listWidgetMode")->customContextMenuRequested(QPoint(5, 5));
        QVERIFY(closed->opened);
        QCOMPARE(closed->offered, QStringList("Delete"));
        QCOMPARE(List("listWidgetMode")->count(), 1);
    }

    // Keyboard use: Tab reaches every control in reading order (the lists'
    // scroll area takes no turn) and Space presses the focused button; Alt
    // and a letter open a menu or go to a list, Ctrl+Q ends the program and
    // F5 detects. (The Menu key's context menu comes from the platform; the
    // X test checks it.)
    void keyboard()
    {
        AttachFakeMonitor(0);
        AddModeMonitor(Record(0), mode60, "RED");
        Open();
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        QCOMPARE(QApplication::focusWidget(), Button("btnDetectMon"));
        Select(0, 0, 0); // every list filled, the panel shown
        Button("btnDetectMon")->setFocus();
        QStringList order;
        for (int i = 0; i < 30; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            order << QApplication::focusWidget()->objectName();
            if (order.last() == "btnDetectMon")
                break;
        }
        QCOMPARE(order,
                 QStringList({ "btnDeleteAllMon", "listWidgetMon", "btnDetectRes", "btnDeleteAllRes", "listWidgetRes",
                               "btnDetectMode", "btnDeleteAllMode", "listWidgetMode", "chkAssociate", "radColorProfile",
                               "radPredefined", "cmbPredefined", "chkKeepOutOfNightLight", "btnDetectMon" }));
        QCOMPARE(List("listWidgetMon")->currentRow(), 0);

        QTest::keyClick(window.get(), Qt::Key_O, Qt::AltModifier); // M&odes:
        QCOMPARE(QApplication::focusWidget(), List("listWidgetMode"));
        QTest::keyClick(window.get(), Qt::Key_F5); // the button presses itself visibly, then acts
        QTRY_VERIFY(LogText().contains("Detecting new monitors, resolutions, and modes..."));
        Button("btnDetectMon")->setFocus();
        const qsizetype detected = LogText().count("Detecting new monitors");
        QTest::keyClick(Button("btnDetectMon"), Qt::Key_Space);
        QCOMPARE(LogText().count("Detecting new monitors"), detected + 1);
        QCOMPARE(seams->exits, 0);
        QTest::keyClick(window.get(), Qt::Key_Q, Qt::ControlModifier);
        QCOMPARE(seams->exits, 1);
        QTest::keyClick(window.get(), Qt::Key_F, Qt::AltModifier);
        QTRY_COMPARE(QApplication::activePopupWidget(), W<QMenu>("menuSave_Tree"));
        QTest::keyClick(QApplication::activePopupWidget(), Qt::Key_Escape);
        QTRY_VERIFY(!QApplication::activePopupWidget());
    }

    // The selected monitor keeps its highlight while another control has
    // the focus, also where the desktop's colours grey out an inactive
    // selection: otherwise nothing shows which monitor the modes belong to.
    void selectionStaysVisibleWithoutFocus()
    {
        const QPalette desktop = QApplication::palette();
        const auto restore = qScopeGuard([desktop] { QApplication::setPalette(desktop); });
        QPalette greyed = desktop;
        greyed.setColor(QPalette::Inactive, QPalette::Highlight, greyed.color(QPalette::Base));
        QApplication::setPalette(greyed);
        AttachFakeMonitor(0);
        AddModeMonitor(Record(0), mode60, "RED");
        Open();
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        Select(0);
        Button("btnDetectMon")->setFocus();
        QListWidget* list = List("listWidgetMon");
        QVERIFY(!list->hasFocus());
        const QRect row = list->visualItemRect(list->item(0));
        const QImage shown = list->viewport()->grab().toImage();
        const QColor color = shown.pixelColor(row.right() - 2, row.center().y());
        QCOMPARE(color, desktop.color(QPalette::Active, QPalette::Highlight));
    }

    // Tabbing into a list makes its first row current without selecting it,
    // yet the window shows that row's resolutions and modes: the row the
    // window follows is the one highlighted, in all three lists.
    void focusingAListSelectsTheRowItFollows()
    {
        AttachFakeMonitor(0);
        AddModeMonitor(Record(0), mode60, "RED");
        Open();
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        for (const char* name : { "listWidgetMon", "listWidgetRes", "listWidgetMode" }) {
            QListWidget* list = List(name);
            QVERIFY2(list->count() > 0, name);
            list->setFocus(Qt::TabFocusReason);
            QTRY_COMPARE(list->currentRow(), 0);
            QVERIFY2(list->item(0)->isSelected(), name);
        }
    }

    // Help offers "About Rampkeeper" beside "About Qt": the version, the
    // licence and where the README is (here: the source tree the test was
    // built in; installed: share/doc/rampkeeper beside bin).
    void aboutBox()
    {
        Open();
        QStringList help;
        for (QAction* action : W<QMenu>("menuHelp")->actions())
            help << action->iconText();
        QCOMPARE(help, QStringList({ "Donate", "About Rampkeeper", "About Qt" }));

        QString title, text;
        QTimer::singleShot(50, [&] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                title = box->windowTitle();
                text = box->text();
                box->accept();
            }
        });
        W<QAction>("actionAbout")->trigger();
        QCOMPARE(title, QString("About Rampkeeper"));
        QVERIFY2(text.contains("Rampkeeper 1.04"), qPrintable(text));
        QVERIFY(text.contains("MIT licence"));
        QVERIFY(text.contains(QDir::cleanPath(RK_SOURCE_DIR "/README.md")));

        // An installed copy points to its installed README.
        QTemporaryDir prefix;
        QVERIFY(QDir().mkpath(prefix.filePath("bin")));
        QVERIFY(QDir().mkpath(prefix.filePath("share/doc/rampkeeper")));
        QVERIFY(WriteAll(prefix.filePath("share/doc/rampkeeper/README.md"), "# Rampkeeper\n"));
        QCOMPARE(ReadmeLocation(prefix.filePath("bin")), prefix.filePath("share/doc/rampkeeper/README.md"));
        QVERIFY(
            AboutText(prefix.filePath("share/doc/rampkeeper/README.md")).contains("share/doc/rampkeeper/README.md"));
        QVERIFY(AboutText(QString()).contains("README.md"));
    }

private:
    static QString ModeLines(const DevModeA& mode)
    {
        return QStringLiteral("Bits Per Pixel: %1\nDisplay Flags: %2\nDisplay Frequency: %3\n")
            .arg(mode.dmBitsPerPel)
            .arg(mode.dmDisplayFlags)
            .arg(mode.dmDisplayFrequency);
    }
};

QTEST_MAIN(TestMainWindow)
#include "test_mainwindow.moc"
