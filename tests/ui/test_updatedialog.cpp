// The update dialog's three answers and the donate window (offscreen).
// Browser openings are caught by a URL handler.
#include "settings/appsettings.h"
#include "support/testfiles.h"
#include "support/testlog.h"
#include "support/windowseams.h"
#include "ui/donate.h"
#include "ui/mainwindow.h"
#include "ui/updatedialog.h"
#include "ui/windowlinks.h"
#include "update/updatecheck.h"
#include "update/urls.h"

#include <QDesktopServices>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

// Records the URLs the program asks the desktop to open.
class UrlRecorder : public QObject
{
    Q_OBJECT

public:
    // Filled in call order by open, duplicates kept; init empties it before each test so every
    // comparison sees only that test's openings.
    QList<QUrl> opened;

public slots:
    // QDesktopServices calls this slot by its name for http and https URLs (see initTestCase), so
    // the test records the URL and no browser starts.
    void open(const QUrl& url) { opened.append(url); }
};

// The main window lives for the whole test case, while each test gets a fresh dialog and, where it
// needs one, a fresh check; the global pointers updateCheck, updateDialog and mainWindow are
// pointed at these objects.
class TestUpdateDialog : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir dir;
    // Members are built in declaration order, so dir already exists when its path is handed to the
    // log here.
    TestLog testLog { dir.path() };
    UrlRecorder urls;
    WindowSeamsFixture seams;
    std::unique_ptr<UpdateDialog> dialog;
    std::unique_ptr<UpdateCheck> check;

    QByteArray Log() const { return testLog.Text(); }
    QByteArray SettingsFile() const { return ReadAll(dir.filePath("Settings.txt")); }

    // The check as start-up wires it: a found update shows the dialog.
    std::unique_ptr<UpdateCheck> MakeCheck(const QUrl& url)
    {
        auto made = std::make_unique<UpdateCheck>(url);
        // Needs the dialog from init, so MakeCheck may only be called inside a test.
        LinkUpdateCheck(made.get(), dialog.get());
        return made;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        // Saved settings land in the temporary folder, where SettingsFile reads them back.
        SetSettingsFilePath(dir.filePath("Settings.txt"));
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &urls, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("http"), &urls, "open");
        // Any path that would end the program fails the running test instead.
        seams.Seams().exitProgram = [] { QFAIL("the program was ended"); };
        mainWindow = new MainWindow(QStringList());
    }

    void init()
    {
        ResetSettingsToDefaults();
        // With defaults restored and the file deleted, a later check of the file sees only what
        // this test saved.
        QFile::remove(dir.filePath("Settings.txt"));
        QVERIFY(testLog.Open());
        urls.opened.clear();
        dialog = std::make_unique<UpdateDialog>();
        updateDialog = dialog.get();
        // The dialog is linked to the main window anew for each test, since each test replaces the
        // dialog.
        LinkUpdateDialog(mainWindow, dialog.get());
    }

    void cleanup()
    {
        // The globals are cleared before the objects they point to are destroyed, and the check
        // goes before the dialog it was linked to.
        updateCheck = nullptr;
        updateDialog = nullptr;
        check.reset();
        dialog.reset();
    }

    void cleanupTestCase()
    {
        delete mainWindow;
        mainWindow = nullptr;
        testLog.Close();
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    }

    void dialogYes_data()
    {
        QTest::addColumn<bool>("trayInUse");
        QTest::newRow("tray icon in use") << true;
        QTest::newRow("no tray icon") << false;
    }

    void dialogYes()
    {
        QFETCH(bool, trayInUse);
        AppSettings.enableTrayIcon = trayInUse;
        check = MakeCheck(QUrl());
        updateCheck = check.get();
        QWidget sideWindow, firstTimeSetup;
        dialog->AddSideWindow(&sideWindow);
        dialog->AddSideWindow(&firstTimeSetup, [] { return true; });
        mainWindow->show();
        sideWindow.show();
        firstTimeSetup.show();
        dialog->show();

        QTest::mouseClick(dialog->findChild<QWidget*>("btnYes"), Qt::LeftButton);
        QVERIFY(!dialog->isVisible());
        // The window goes to the tray only where the tray can bring it back.
        QCOMPARE(mainWindow->isVisible(), !trayInUse);
        QCOMPARE(mainWindow->trayShowHideText(), trayInUse ? QStringLiteral("Show") : QStringLiteral("Hide"));
        QVERIFY(!sideWindow.isVisible());
        QVERIFY(firstTimeSetup.isVisible());
        QCOMPARE(urls.opened, QList<QUrl>({ DownloadPageUrl() }));
        QVERIFY(check->timer()->isActive());
        // 86400000 ms is 24 hours, the interval of the next day's check.
        QCOMPARE(check->timer()->interval(), 86400000);
        mainWindow->hide();
    }

    void dialogRemindMeLater()
    {
        check = MakeCheck(QUrl());
        updateCheck = check.get();
        AppSettings.updateAvailable = true;
        // Two days: each day the timer's check shows the dialog again.
        check->check();
        for (int day = 0; day < 2; ++day) {
            QVERIFY(dialog->isVisible());
            QTest::mouseClick(dialog->findChild<QWidget*>("btnRemindMeLater"), Qt::LeftButton);
            QVERIFY(!dialog->isVisible());
            QVERIFY(check->timer()->isActive());
            QCOMPARE(check->timer()->interval(), 86400000);
            // A zero interval fires on the next event-loop turn, which QTRY_VERIFY drives, instead
            // of waiting a real day.
            check->timer()->start(0); // the day passes
            QTRY_VERIFY(dialog->isVisible());
        }
        // With updateAvailable already set, neither check sends a request, and no button here
        // opens a URL.
        QVERIFY(!check->RequestPending());
        QVERIFY(urls.opened.isEmpty());
    }

    void dialogNeverRemindMeAgain()
    {
        check = MakeCheck(QUrl());
        updateCheck = check.get();
        AppSettings.updateAvailable = true;
        check->remindLater();
        dialog->show();
        QTest::mouseClick(dialog->findChild<QWidget*>("btnNeverRemindMeAgain"), Qt::LeftButton);
        QVERIFY(!dialog->isVisible());
        QVERIFY(!check->timer()->isActive());
        QVERIFY(!AppSettings.checkForUpdates);
        QVERIFY(Log().endsWith("]'Never remind me again' selected for updates.\n\n"
                               "Saving Settings...\nSuccessfully saved Settings.\n\n"));
        // Only checkForUpdates changes; the earlier updateAvailable = 1 is saved along with it.
        QVERIFY(SettingsFile().contains("checkForUpdates = 0\nupdateAvailable = 1\n"));
    }

    void donateWindow()
    {
        donate window;
        QCOMPARE(window.size(), QSize(400, 150));
        QCOMPARE(window.windowTitle(), QStringLiteral("Donate"));
        labelDonate* picture = window.picture();
        QVERIFY(window.isAncestorOf(picture));
        QCOMPARE(picture->geometry(), QRect(130, 50, 147, 47));
        QCOMPARE(picture->pixmap().size(), QSize(147, 47));
        QCOMPARE(picture->cursor().shape(), Qt::PointingHandCursor);
        window.show();
        // Presses of the left, right and middle buttons each open the donation page, so three
        // equal URLs are expected.
        for (Qt::MouseButton button : { Qt::LeftButton, Qt::RightButton, Qt::MiddleButton })
            QTest::mousePress(picture, button);
        QCOMPARE(urls.opened, QList<QUrl>(3, DonationPageUrl()));
    }
};

// QTEST_MAIN builds the QApplication that the widgets and the event loop need, then runs every
// private slot as a test.
QTEST_MAIN(TestUpdateDialog)
#include "test_updatedialog.moc"
