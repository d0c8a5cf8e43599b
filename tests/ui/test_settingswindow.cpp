// The settings window on the offscreen platform: change tracking, Apply, OK
// and Cancel with their log blocks and saves, each setting's side effect, and
// first-time setup.
#include "core/activitylog.h"
#include "core/loggedsave.h"
#include "loop/mythread.h"
#include "settings/appsettings.h"
#include "settings/runonstartup.h"
#include "support/fakedisplay.h"
#include "support/httpserver.h"
#include "support/loopfixture.h"
#include "support/smallfs.h"
#include "support/testfiles.h"
#include "support/windowseams.h"
#include "ui/mainwindow.h"
#include "ui/settingswindow.h"
#include "ui/updatedialog.h"
#include "ui/windowlinks.h"
#include "update/updatecheck.h"
#include "update/urls.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QScopeGuard>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

using namespace loopfixture;

class TestSettingsWindow : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir dir;
    TestLog testLog { dir.path() };
    std::unique_ptr<settings> window;
    std::unique_ptr<UpdateDialog> dialog;
    std::unique_ptr<UpdateCheck> check;
    TestHttpServer server;
    std::unique_ptr<FakeDisplayInstall> fake; // outlives liveDisplays' contexts
    WindowSeamsFixture seams;
    int& exits = seams.exits;
    bool& trayAvailable = seams.trayHost;

    QByteArray Log() const { return testLog.Text(); }
    QString settingsPath() const { return dir.filePath("Settings.txt"); }

    template <typename T = QAbstractButton> T* Child(const char* name) const
    {
        T* child = window->findChild<T*>(QLatin1String(name));
        if (!child)
            qFatal("no widget %s", name);
        return child;
    }
    // Near the left edge: a check box takes clicks on its box and text only.
    void Press(const char* name)
    {
        QAbstractButton* button = Child(name);
        QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(8, button->height() / 2));
    }
    bool ApplyEnabled() const { return Child("btnApply")->isEnabled(); }
    void TypePeriod(const QString& text) { Child<QLineEdit>("txtPollingPeriod")->setText(text); }

    void OpenWindow()
    {
        window->OpenFromMainWindow();
        QVERIFY(window->isVisible());
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        qputenv("XDG_CONFIG_HOME", dir.filePath("config").toLocal8Bit());
        SetSettingsFilePath(settingsPath());
    }

    void init()
    {
        ResetLoopState();
        QFile::remove(settingsPath());
        testLog.Close();
        exits = 0;
        trayAvailable = true;
        // Before the log opens: the window's own line (which tray it uses)
        // is not the settings window's.
        mainWindow = new MainWindow(QStringList());
        QVERIFY(testLog.Open());
        server.Set(200, "1.04");
        dialog = std::make_unique<UpdateDialog>();
        check = std::make_unique<UpdateCheck>(server.Url());
        LinkUpdateCheck(check.get(), dialog.get());
        updateCheck = check.get();
        window = std::make_unique<settings>();
        settingsDialog = window.get();
        LinkSettingsWindow(mainWindow, window.get());
    }

    void cleanup()
    {
        StopLoopThread();
        ClearDisplays(liveDisplays);
        fake.reset();
        settingsDialog = nullptr;
        updateCheck = nullptr;
        window.reset();
        check.reset();
        dialog.reset();
        delete mainWindow;
        mainWindow = nullptr;
        testLog.Close();
    }

    void form()
    {
        QCOMPARE(window->size(), QSize(680, 433));
        QCOMPARE(window->minimumSize(), QSize(680, 433));
        QCOMPARE(window->maximumSize(), QSize(680, 433));
        QCOMPARE(window->windowTitle(), QStringLiteral("Settings"));
        auto* combo = Child<QComboBox>("cmbLUTBitDepthClamp");
        QCOMPARE(combo->count(), 3);
        QCOMPARE(combo->itemText(0), QStringLiteral("8-bit"));
        QCOMPARE(combo->itemText(2), QStringLiteral("Default"));
        QCOMPARE(combo->currentIndex(), 2);
        QVERIFY(Child("radModeSpecific")->isChecked());
        QCOMPARE(Child<QLineEdit>("txtPollingPeriod")->text(), QStringLiteral("1000"));
        QVERIFY(!ApplyEnabled());
        // The longest text of the window, whole on its line.
        QAbstractButton* publish = Child("chkPublishProfileInForce");
        QCOMPARE(publish->text(), QStringLiteral("Tell color-managed programs which profile is in force"));
        QVERIFY(publish->isChecked());
        QVERIFY2(publish->sizeHint().width() <= publish->width(),
                 qPrintable(QString::number(publish->sizeHint().width())));
        // Tab goes in reading order, also with the controls on the form that
        // scrolls on a small screen.
        QStringList order;
        for (QWidget* w = Child("radGlobal"); order.size() < 30; w = w->nextInFocusChain()) {
            // A spin box's line edit hands its focus to its box.
            const bool proxy = w->focusProxy() != nullptr;
            if (window->isAncestorOf(w) && (w->focusPolicy() & Qt::TabFocus) && !proxy
                && !order.contains(w->objectName()))
                order << w->objectName();
            else if (w == Child("radGlobal"))
                break;
        }
        QCOMPARE(order,
                 QStringList({ "radGlobal",
                               "radModeSpecific",
                               "chkLoadLinearCurveByDefault",
                               "chkLoadLinearCurveOnExit",
                               "chkLockLoadedProfiles",
                               "chkPublishProfileInForce",
                               "txtPollingPeriod",
                               "cmbLUTBitDepthClamp",
                               "chkEnableTrayIcon",
                               "chkCheckForUpdates",
                               "chkStartAutomatically",
                               "chkMinimizeToTray",
                               "chkNightLight",
                               "cmbNightSchedule",
                               "timeNightFrom",
                               "timeNightTo",
                               "spnNightLatitude",
                               "spnNightLongitude",
                               "spnNightTemperature",
                               "spnNightFade",
                               "btnOK",
                               "btnCancel",
                               "btnApply" }));
    }

    void changeTracking()
    {
        OpenWindow();
        // A check box toggled twice is back where it was.
        Press("chkLockLoadedProfiles");
        QVERIFY(ApplyEnabled());
        Press("chkLockLoadedProfiles");
        QVERIFY(!ApplyEnabled());

        // Two controls changed: Apply stays until both are back.
        Press("radGlobal");
        Press("chkMinimizeToTray");
        Press("radModeSpecific");
        QVERIFY(ApplyEnabled());
        Press("chkMinimizeToTray");
        QVERIFY(!ApplyEnabled());

        // The field and the combo count their first edit; back to the value
        // in force clears it.
        TypePeriod("100");
        QVERIFY(ApplyEnabled());
        TypePeriod("1000");
        QVERIFY(!ApplyEnabled());
        Child<QComboBox>("cmbLUTBitDepthClamp")->setCurrentIndex(1);
        QVERIFY(ApplyEnabled());
        Child<QComboBox>("cmbLUTBitDepthClamp")->setCurrentIndex(2);
        QVERIFY(!ApplyEnabled());

        // A leading zero is a change that gives the same number.
        TypePeriod("01000");
        QVERIFY(ApplyEnabled());
        Press("btnApply");
        QVERIFY(!ApplyEnabled());
        QVERIFY(window->isVisible());
        QVERIFY(Log().endsWith("]Settings changed:\npollingPeriod = 1000\n"
                               "Saving Settings...\nSuccessfully saved Settings.\n\n"));
    }

    // The "Night light" section edits NightLight.txt, beside Settings.txt,
    // which keeps only its own keys; the night light takes the new schedule
    // at once.
    void nightLightSection()
    {
        const QString nightPath = dir.filePath("NightLight.txt");
        SetNightSettingsFilePath(nightPath);
        QFile::remove(nightPath);
        OpenWindow();
        Press("chkNightLight");
        QVERIFY(ApplyEnabled());
        Press("chkNightLight");
        QVERIFY(!ApplyEnabled());
        Press("chkNightLight");
        Child<QComboBox>("cmbNightSchedule")->setCurrentIndex(NightSchedule::Always);
        window->findChild<QSpinBox*>("spnNightTemperature")->setValue(3300);
        QVERIFY(!window->findChild<QWidget*>("spnNightLatitude")->isVisibleTo(window.get()));
        Press("btnApply");
        QVERIFY(!ApplyEnabled());
        QVERIFY(Log().contains("]Settings changed:\nnightLight = 1\nnightLightSchedule = 0\n"
                               "nightLightTemperature = 3300\n"));
        QFile night(nightPath);
        QVERIFY(night.open(QIODevice::ReadOnly));
        QVERIFY(night.readAll().startsWith("nightLight = 1\nnightLightSchedule = 0\nnightLightTemperature = 3300\n"));
        QFile saved(settingsPath());
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QVERIFY(!saved.readAll().contains("night"));
        NightLight::Instance().Update();
        QCOMPARE(NightLight::Instance().KelvinInForce(), 3300);
    }

    void refusedPollingPeriods_data()
    {
        QTest::addColumn<QString>("text");
        // Shorter than the loop's floor: 0 kept a core and the X server busy.
        QTest::newRow("zero") << "0";
        QTest::newRow("just below the shortest") << QString::number(minimumPollingPeriod - 1);
        QTest::newRow("negative") << "-5";
        QTest::newRow("empty") << "";
        QTest::newRow("letters") << "abc";
        QTest::newRow("digits then letters") << "12ms";
        QTest::newRow("beyond 32 bits") << "2147483648";
        QTest::newRow("far beyond") << "99999999999999999999";
    }

    void refusedPollingPeriods()
    {
        QFETCH(QString, text);
        OpenWindow();
        Press("chkLockLoadedProfiles");
        TypePeriod(text);
        QVERIFY(!ApplyEnabled());
        QVERIFY(!Child("btnOK")->isEnabled());
        QVERIFY(Child<QLineEdit>("txtPollingPeriod")->styleSheet().contains("red"));
        window->on_btnOK_pressed(); // even if it got through, nothing is applied
        QVERIFY(window->isVisible());
        QCOMPARE(static_cast<std::uint32_t>(AppSettings.pollingPeriod), 1000u);
        QVERIFY(AppSettings.lockLoadedProfiles);
        QVERIFY(!QFile::exists(settingsPath()));

        // Mended: OK applies both edits.
        TypePeriod(QString::number(minimumPollingPeriod));
        QVERIFY(Child("btnOK")->isEnabled());
        TypePeriod("250");
        QVERIFY(ApplyEnabled());
        Press("btnOK");
        QVERIFY(!window->isVisible());
        QCOMPARE(static_cast<std::uint32_t>(AppSettings.pollingPeriod), 250u);
        QVERIFY(!AppSettings.lockLoadedProfiles);
    }

    void okAppliesEverySetting()
    {
        OpenWindow();
        Press("radGlobal");
        Press("chkLoadLinearCurveByDefault");
        Press("chkLoadLinearCurveOnExit");
        Press("chkLockLoadedProfiles");
        TypePeriod("50");
        Child<QComboBox>("cmbLUTBitDepthClamp")->setCurrentIndex(1);
        Press("chkEnableTrayIcon");
        Press("chkCheckForUpdates");
        Press("chkStartAutomatically");
        Press("chkMinimizeToTray");
        Press("chkPublishProfileInForce");
        Press("btnOK");
        QVERIFY(!window->isVisible());

        const QString log = Normalised(Log());
        QVERIFY2(log.endsWith("[t]Settings changed:\ndefCPAssocMode = 0\nloadLinearCurveByDefault = 0\n"
                              "loadLinearCurveOnExit = 0\nlockLoadedProfiles = 0\npollingPeriod = 50\n"
                              "enableTrayIcon = 0\ncheckForUpdates = 0\nrunOnStartup = 3\n"
                              "publishProfileInForce = 0\nSaving Settings...\nSuccessfully saved Settings.\n\n"),
                 qPrintable(log));
        QCOMPARE(ReadAll(settingsPath()),
                 QByteArray("version = 10400\ndefCPAssocMode = 0\nloadLinearCurveByDefault = 0\n"
                            "loadLinearCurveOnExit = 0\nlockLoadedProfiles = 0\npollingPeriod = 50\n"
                            "LUTBitDepth = 10\nenableTrayIcon = 0\ncheckForUpdates = 0\nupdateAvailable = 0\n"
                            "runOnStartup = 3\npublishProfileInForce = 0"));
        QVERIFY(ReadAll(AutostartEntryPath()).contains(" -start -hide\n"));
    }

    void okWithoutChangesOnlyCloses()
    {
        OpenWindow();
        Press("btnOK");
        QVERIFY(!window->isVisible());
        QCOMPARE(Log(), QByteArray());
        QVERIFY(!QFile::exists(settingsPath()));
    }

    void cancelDropsEdits_data()
    {
        QTest::addColumn<bool>("byEscape");
        QTest::newRow("Cancel") << false;
        QTest::newRow("Escape") << true; // as in every dialog
    }

    void cancelDropsEdits()
    {
        QFETCH(bool, byEscape);
        OpenWindow();
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        Press("chkEnableTrayIcon");
        TypePeriod("5");
        if (byEscape)
            QTest::keyClick(Child<QLineEdit>("txtPollingPeriod"), Qt::Key_Escape);
        else
            Press("btnCancel");
        QVERIFY(!window->isVisible());
        QVERIFY(AppSettings.enableTrayIcon);
        QCOMPARE(Log(), QByteArray());
        OpenWindow();
        QVERIFY(Child("chkEnableTrayIcon")->isChecked());
        QCOMPARE(Child<QLineEdit>("txtPollingPeriod")->text(), QStringLiteral("1000"));
        QVERIFY(!ApplyEnabled());
        QCOMPARE(exits, 0);
    }

    void trayIconFollowsTheSetting()
    {
        OpenWindow();
        QVERIFY(mainWindow->trayIcon->IsVisible());
        Press("chkEnableTrayIcon");
        Press("btnApply");
        QVERIFY(!mainWindow->trayIcon->IsVisible());
        Press("chkEnableTrayIcon");
        Press("btnApply");
        QVERIFY(mainWindow->trayIcon->IsVisible());

        // After a hidden start the icon is the way back: it stays.
        delete mainWindow;
        mainWindow = new MainWindow(QStringList { "-hide" });
        LinkSettingsWindow(mainWindow, window.get());
        Press("chkEnableTrayIcon");
        Press("btnApply");
        QVERIFY(!AppSettings.enableTrayIcon);
        QVERIFY(mainWindow->trayIcon->IsVisible());
        QVERIFY(mainWindow->TrayIconInUse());
    }

    void updateCheckFollowsTheSetting()
    {
        AppSettings.checkForUpdates = false;
        OpenWindow();
        // Switched on: asks the server at once.
        Press("chkCheckForUpdates");
        Press("btnApply");
        QTRY_COMPARE(server.requests, 1);
        QTRY_VERIFY(check->timer()->isActive());
        // Off: the timer stops.
        Press("chkCheckForUpdates");
        Press("btnApply");
        QVERIFY(!check->timer()->isActive());

        // On again after an update was found: the dialog at once, no request.
        AppSettings.updateAvailable = true;
        Press("chkCheckForUpdates");
        Press("btnApply");
        QVERIFY(dialog->isVisible());
        QTest::qWait(50);
        QCOMPARE(server.requests, 1);
    }

    void firstTimeSetupAsksNothingBeforeOk_data()
    {
        QTest::addColumn<bool>("switchOn");
        QTest::addColumn<int>("requests");
        QTest::newRow("OK") << false << 0;
        QTest::newRow("checks switched on, OK") << true << 1;
    }

    // A new installation asks the update server nothing until the user
    // ticks the check (its tip says what is sent and where); ticked, the
    // check waits for the setup's OK, and a later start asks at once.
    void firstTimeSetupAsksNothingBeforeOk()
    {
        QFETCH(bool, switchOn);
        QFETCH(int, requests);
        const int before = server.requests;
        ShowFirstTimeSetup(window.get());
        StartUpdateChecks(check.get(), window.get());
        auto* box = window->findChild<QCheckBox*>("chkCheckForUpdates");
        QVERIFY(!box->isChecked());
        QVERIFY2(box->toolTip().contains(UpdateFileUrl().toString()) && box->toolTip().contains("nothing about your"),
                 qPrintable(box->toolTip()));
        QTest::qWait(300);
        QCOMPARE(server.requests, before);
        QVERIFY(!check->RequestPending());
        if (switchOn)
            Press("chkCheckForUpdates");
        Press("btnOK");
        QTRY_COMPARE(server.requests, before + requests);
        QTest::qWait(100);
        QCOMPARE(server.requests, before + requests);
        QVERIFY(ReadAll(settingsPath()).contains(switchOn ? "checkForUpdates = 1\n" : "checkForUpdates = 0\n"));

        // The settings file exists now: the next start asks at once (when on).
        UpdateCheck next(server.Url());
        StartUpdateChecks(&next, window.get());
        QCOMPARE(next.RequestPending(), switchOn);
    }

    void minimizeToTrayAloneWritesHide()
    {
        OpenWindow();
        Press("chkMinimizeToTray");
        Press("btnOK");
        QCOMPARE(static_cast<std::uint32_t>(AppSettings.runOnStartup), 2u);
        QVERIFY(Log().contains("\nrunOnStartup = 2\n"));
        QVERIFY(ReadAll(AutostartEntryPath()).contains("\" -hide\n"));
        OpenWindow();
        Press("chkMinimizeToTray");
        Press("btnOK");
        QVERIFY(!QFile::exists(AutostartEntryPath()));
    }

    // A program path no autostart entry can hold: the boxes come back
    // unticked, and what is saved says the program does not start at log-on.
    void unusableProgramPathUnticksTheBoxes()
    {
        SetRunOnStartupProgramForTests(QByteArray("/home/a/\xe9t\xe9/rampkeeper"));
        const auto restore = qScopeGuard([] { SetRunOnStartupProgramForTests(std::nullopt); });
        OpenWindow();
        Press("chkStartAutomatically");
        Press("chkMinimizeToTray");
        Press("btnApply");
        QVERIFY(!Child("chkStartAutomatically")->isChecked());
        QVERIFY(!Child("chkMinimizeToTray")->isChecked());
        QVERIFY(!ApplyEnabled());
        QCOMPARE(static_cast<std::uint32_t>(AppSettings.runOnStartup), 0u);
        QVERIFY(!QFile::exists(AutostartEntryPath()));
        QVERIFY2(Log().contains("\nrunOnStartup = 3\n[")
                     && Log().contains("\nrunOnStartup = 0\n\nSaving Settings...\n"),
                 Log().constData());
        QVERIFY(ReadAll(settingsPath()).contains("runOnStartup = 0"));
    }

    void bitDepthChange_data()
    {
        QTest::addColumn<bool>("loopRunning");
        QTest::newRow("loop stopped") << false;
        QTest::newRow("loop running") << true;
    }

    // A monitor holding a profile's ramp gets it again at the new depth; a
    // running loop loads it at once between its stop and restart lines.
    void bitDepthChange()
    {
        QFETCH(bool, loopRunning);
        fake = std::make_unique<FakeDisplayInstall>();
        FakeDisplay& display = **fake;
        const int adapter = display.AddAdapter("\\\\.\\DISPLAY1", "Settings Test Adapter");
        display.AttachMonitor(adapter, "Settings Test 0", "MONITOR\\SET0001", "SERIAL1");
        display.SetModes(adapter, { FakeDisplay::MakeMode(1024, 768, 32, 60) });
        LiveDisplayList list;
        PollDisplays(list);
        Mode* mode = AddGlobalMonitor(list.first()->displayDevice, QString());
        GiveFileRamp(mode, QStringLiteral("/profiles/a.icc"), ProfileRamp());
        ClearDisplays(list);
        AppSettings.pollingPeriod = 5;
        QVERIFY(StartLoopAndWait(2));
        QVERIFY(RampsEqual(display.StoredRamp(adapter), ProfileRamp()));
        if (!loopRunning)
            StopLoopThread();
        const qsizetype mark = Log().size();

        OpenWindow();
        Child<QComboBox>("cmbLUTBitDepthClamp")->setCurrentIndex(0);
        Press("btnOK");
        QCOMPARE(static_cast<std::int32_t>(AppSettings.LUTBitDepth), 8);
        QVERIFY(RampsEqual(liveDisplays.first()->ramp, Clamped(ProfileRamp(), 8)));
        QCOMPARE(LoopThreadRunning(), loopRunning);
        const QString log = Normalised(Log().mid(mark));
        if (loopRunning) {
            QVERIFY(RampsEqual(display.StoredRamp(adapter), Clamped(ProfileRamp(), 8)));
            QVERIFY2(log.startsWith("[t]Settings changed:\n[t]Stopping loop...\n"), qPrintable(log));
            QVERIFY2(log.contains("(Changed to gamma ramp - hDC = H)\n\nRestarting loop...\n"), qPrintable(log));
        } else {
            // Loaded when the loop next runs.
            QVERIFY(RampsEqual(display.StoredRamp(adapter), ProfileRamp()));
            QCOMPARE(log, QStringLiteral("[t]Settings changed:\nSaving Settings...\nSuccessfully saved Settings.\n\n"));
        }
    }

    // A save that fails (a read-only folder, a full disk) keeps the window
    // open with the reason below its buttons; the settings hold meanwhile and
    // the file keeps its old content. Mended, OK saves and closes as before.
    void failedSaveKeepsTheWindowOpen_data()
    {
        QTest::addColumn<bool>("readOnly");
        QTest::addColumn<QString>("reason");
        QTest::newRow("read-only folder") << true << "Read-only file system";
        QTest::newRow("full folder") << false << "No space left on device";
    }

    void failedSaveKeepsTheWindowOpen()
    {
        QFETCH(bool, readOnly);
        QFETCH(QString, reason);
        SmallFileSystem folder;
        QVERIFY2(folder.Problem().isEmpty(), qPrintable(folder.Problem()));
        const QString path = folder.FilePath("Settings.txt");
        const QByteArray before = ReadAll(RK_TEST_DATA_DIR "/settings/defaults.txt");
        QVERIFY(WriteAll(path, before));
        QVERIFY(readOnly ? folder.SetReadOnly(true) : folder.Fill());
        SetSettingsFilePath(path);
        const auto back = qScopeGuard([this] { SetSettingsFilePath(settingsPath()); });

        OpenWindow();
        Press("chkLockLoadedProfiles");
        Press("btnOK");
        QVERIFY(window->isVisible());
        QVERIFY(!AppSettings.lockLoadedProfiles); // in force until the program ends
        QCOMPARE(ReadAll(path), before);
        auto* problem = Child<QLabel>("lblSaveProblem");
        QVERIFY(problem->isVisible());
        QVERIFY2(problem->text().startsWith("Not saved: " + path + ": ") && problem->text().contains(reason)
                     && problem->text().endsWith(". The settings hold only until Rampkeeper ends."),
                 qPrintable(problem->text()));
        // The window grows to show it all, below the form.
        QVERIFY(window->height() > 433);
        QVERIFY(problem->geometry().top() >= Child("btnOK")->geometry().bottom());
        QVERIFY(window->rect().contains(problem->geometry()));
        QVERIFY(Log().contains("Saving Settings...\nFailed to save Settings.\n"));

        // Apply tries again, with nothing left to change.
        QVERIFY(ApplyEnabled());
        Press("btnApply");
        QVERIFY(window->isVisible() && problem->isVisible());

        QVERIFY(readOnly ? folder.SetReadOnly(false) : folder.Free());
        Press("btnOK");
        QVERIFY(!window->isVisible());
        QVERIFY(!problem->isVisible());
        QCOMPARE(window->size(), QSize(680, 433));
        QVERIFY(ReadAll(path).contains("\nlockLoadedProfiles = 0\n"));
        QVERIFY(Log().endsWith("Saving Settings...\nSuccessfully saved Settings.\n\n"));
    }

    // In first-time setup a failed save keeps the setup open: the main window
    // waits for a save that works.
    void firstTimeSetupWaitsForASave()
    {
        SmallFileSystem folder;
        QVERIFY2(folder.Problem().isEmpty(), qPrintable(folder.Problem()));
        QVERIFY(folder.SetReadOnly(true));
        SetSettingsFilePath(folder.FilePath("Settings.txt"));
        const auto back = qScopeGuard([this] { SetSettingsFilePath(settingsPath()); });
        ShowFirstTimeSetup(window.get());
        Press("btnOK");
        QVERIFY(window->isVisible() && window->InFirstTimeSetup());
        QVERIFY(Child<QLabel>("lblSaveProblem")->isVisible());
        QVERIFY(!mainWindow->isVisible());

        QVERIFY(folder.SetReadOnly(false));
        Press("btnOK");
        QVERIFY(!window->isVisible() && !window->InFirstTimeSetup());
        QVERIFY(mainWindow->isVisible());
        QVERIFY(QFile::exists(folder.FilePath("Settings.txt")));
        QCOMPARE(exits, 0);
    }

    // A copy that is not the data folder's writer says so in its main window:
    // OK applies the settings until it ends and closes, in first-time setup
    // too, instead of holding the window open for a save that cannot be.
    void readOnlyCopyClosesOnOk()
    {
        RefuseDataFileSaves("Another copy of Rampkeeper (display :1, process 42) saves in /x; this copy is read-only.");
        const auto allow = qScopeGuard([] { RefuseDataFileSaves(QString()); });
        const QByteArray before = ReadAll(settingsPath());
        for (const bool firstTime : { false, true }) {
            if (firstTime)
                ShowFirstTimeSetup(window.get());
            else
                OpenWindow();
            Press("chkLockLoadedProfiles");
            Press("btnOK");
            QVERIFY2(!window->isVisible() && !window->InFirstTimeSetup(), firstTime ? "first time" : "settings");
            QVERIFY(!window->findChild<QLabel*>("lblSaveProblem"));
        }
        QVERIFY(AppSettings.lockLoadedProfiles); // pressed twice: back where it was
        QVERIFY(mainWindow->isVisible());
        QCOMPARE(ReadAll(settingsPath()), before);
        QCOMPARE(exits, 0);
    }

    void firstTimeSetupOk()
    {
        ShowFirstTimeSetup(window.get());
        QVERIFY(window->isVisible());
        QCOMPARE(window->windowTitle(), QStringLiteral("First time setup"));
        QVERIFY(!mainWindow->isVisible());
        // Apply keeps the window in first-time mode.
        Press("chkLockLoadedProfiles");
        Press("btnApply");
        QCOMPARE(window->windowTitle(), QStringLiteral("First time setup"));
        QVERIFY(window->InFirstTimeSetup());

        QFile::remove(settingsPath());
        Press("btnOK"); // nothing pending: still saved
        QVERIFY(!window->isVisible());
        QVERIFY(QFile::exists(settingsPath()));
        QVERIFY(mainWindow->isVisible());
        QCOMPARE(window->windowTitle(), QStringLiteral("Settings"));
        QVERIFY(!window->InFirstTimeSetup());
        QCOMPARE(exits, 0);

        // Later presses of OK behave as in the normal window.
        mainWindow->hide();
        QFile::remove(settingsPath());
        OpenWindow();
        Press("btnOK");
        QVERIFY(!mainWindow->isVisible());
        QVERIFY(!QFile::exists(settingsPath()));
    }

    void firstTimeSetupGivenUp_data()
    {
        QTest::addColumn<bool>("byCancel");
        QTest::addColumn<bool>("trayIconInUse");
        QTest::newRow("cancel, tray icon") << true << true;
        QTest::newRow("cancel, no tray icon") << true << false;
        QTest::newRow("closed, tray icon") << false << true;
        QTest::newRow("closed, no tray icon") << false << false;
    }

    // Nothing is saved and the main window stays hidden; without a tray icon
    // nothing would be left to reach, so the program ends.
    void firstTimeSetupGivenUp()
    {
        QFETCH(bool, byCancel);
        QFETCH(bool, trayIconInUse);
        trayAvailable = trayIconInUse;
        ShowFirstTimeSetup(window.get());
        Press("chkLockLoadedProfiles");
        if (byCancel)
            Press("btnCancel");
        else
            window->close();
        QVERIFY(!window->isVisible());
        QVERIFY(!mainWindow->isVisible());
        QVERIFY(!QFile::exists(settingsPath()));
        QCOMPARE(exits, trayIconInUse ? 0 : 1);
    }
};

QTEST_MAIN(TestSettingsWindow)
#include "test_settingswindow.moc"
