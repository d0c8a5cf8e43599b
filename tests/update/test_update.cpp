// The update check against a real HTTP server on 127.0.0.1, the update
// dialog's three answers and the donate window. Browser openings are caught
// by a URL handler.
#include "core/activitylog.h"
#include "settings/appsettings.h"
#include "support/httpserver.h"
#include "support/testfiles.h"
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
    QList<QUrl> opened;

public slots:
    void open(const QUrl& url) { opened.append(url); }
};

class TestUpdate : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir dir;
    UrlRecorder urls;
    WindowSeamsFixture seams;
    std::unique_ptr<UpdateDialog> dialog;
    std::unique_ptr<UpdateCheck> check;

    QByteArray Log() const { return ReadAll(dir.filePath("Log.txt")); }
    QByteArray SettingsFile() const { return ReadAll(dir.filePath("Settings.txt")); }

    // Runs one check against the server and waits until its reply has been
    // handled.
    void RunCheck()
    {
        check->check();
        QTRY_VERIFY_WITH_TIMEOUT(!check->RequestPending(), 10000);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        QVERIFY(OpenActivityLog(dir.filePath("Log.txt")));
        SetSettingsFilePath(dir.filePath("Settings.txt"));
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &urls, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("http"), &urls, "open");
        seams.Seams().exitProgram = [] { QFAIL("the program was ended"); };
        mainWindow = new MainWindow(QStringList());
    }

    void init()
    {
        ResetSettingsToDefaults();
        QFile::remove(dir.filePath("Settings.txt"));
        WriteAll(dir.filePath("Log.txt"), {});
        urls.opened.clear();
        dialog = std::make_unique<UpdateDialog>();
        updateDialog = dialog.get();
        LinkUpdateDialog(mainWindow, dialog.get());
    }

    // The check as start-up wires it: a found update shows the dialog.
    std::unique_ptr<UpdateCheck> MakeCheck(const QUrl& url)
    {
        auto made = std::make_unique<UpdateCheck>(url);
        LinkUpdateCheck(made.get(), dialog.get());
        return made;
    }

    void cleanup()
    {
        updateCheck = nullptr;
        updateDialog = nullptr;
        check.reset();
        dialog.reset();
    }

    void cleanupTestCase()
    {
        delete mainWindow;
        mainWindow = nullptr;
        CloseActivityLog();
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    }

    // clang-format off
    void answers_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("outcome"); // current, update, failed

        QTest::newRow("this version")              << 200 << QByteArray("1.04")      << "current";
        QTest::newRow("this version, line end")    << 200 << QByteArray("1.04\r\n")  << "current";
        QTest::newRow("newer")                     << 200 << QByteArray("1.05")      << "update";
        QTest::newRow("newer major, blanks")       << 200 << QByteArray(" 2\n")      << "update";
        QTest::newRow("newer, three parts")        << 200 << QByteArray("1.04.1")    << "update";
        QTest::newRow("older")                     << 200 << QByteArray("1.03")      << "failed";
        QTest::newRow("empty")                     << 200 << QByteArray()            << "failed";
        QTest::newRow("portal page")               << 200 << QByteArray("<html><body>Log in</body></html>") << "failed";
        QTest::newRow("version with text")         << 200 << QByteArray("1.05 beta") << "failed";
        QTest::newRow("longer than a version")     << 200 << QByteArray(5000, '1')   << "failed";
        QTest::newRow("not found")                 << 404 << QByteArray("1.05")      << "failed";
        QTest::newRow("server error")              << 500 << QByteArray("1.04")      << "failed";
    }
    // clang-format on

    void answers()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, outcome);
        TestHttpServer server;
        server.Set(status, body);
        check = MakeCheck(server.Url());
        RunCheck();
        QCOMPARE(server.requests, 1);

        const bool update = outcome == QLatin1String("update");
        QCOMPARE(static_cast<bool>(AppSettings.updateAvailable), update);
        QCOMPARE(dialog->isVisible(), update);
        QCOMPARE(Log().contains("Update is available.\n\n"), update);
        QCOMPARE(SettingsFile().contains("updateAvailable = 1"), update);
        // Only a current answer starts the next day's check.
        QCOMPARE(check->timer()->isActive(), outcome == QLatin1String("current"));
        if (check->timer()->isActive())
            QCOMPARE(check->timer()->interval(), 86400000);
        if (!update)
            QCOMPARE(Log(), QByteArray());
    }

    void failedRequests_data()
    {
        QTest::addColumn<int>("kind");
        QTest::newRow("connection refused") << 0;
        QTest::newRow("endless body") << 1;
        QTest::newRow("no answer within the timeout") << 2;
    }

    void failedRequests()
    {
        QFETCH(int, kind);
        std::unique_ptr<TestHttpServer> server = std::make_unique<TestHttpServer>();
        const QUrl url = server->Url();
        if (kind == 0)
            server.reset(); // the port is closed again
        else
            server->Set(200, "1.05", kind == 1 ? TestHttpServer::Endless : TestHttpServer::Hold);
        check = MakeCheck(url);
        check->SetTransferTimeout(500);
        RunCheck();
        QVERIFY(!AppSettings.updateAvailable);
        QVERIFY(!dialog->isVisible());
        QVERIFY(!check->timer()->isActive());
        QCOMPARE(Log(), QByteArray());
    }

    void foundUpdateIsShownWithoutAsking()
    {
        TestHttpServer server;
        server.Set(200, "1.04");
        check = MakeCheck(server.Url());
        AppSettings.updateAvailable = true;
        check->check();
        QVERIFY(dialog->isVisible());
        QVERIFY(!check->RequestPending());
        QVERIFY(!check->timer()->isActive());
        QTest::qWait(50);
        QCOMPARE(server.requests, 0);
    }

    void replyAfterChecksSwitchedOffIsIgnored()
    {
        TestHttpServer server;
        server.Set(200, "1.05", TestHttpServer::Hold);
        check = MakeCheck(server.Url());
        check->check();
        QTRY_COMPARE(server.requests, 1);
        AppSettings.checkForUpdates = false;
        check->stopTimer();
        server.Release();
        QTest::qWait(100);
        QVERIFY(!AppSettings.updateAvailable);
        QVERIFY(!dialog->isVisible());
        QVERIFY(!check->timer()->isActive());

        // Switched on again: a new request, answered as usual.
        server.Set(200, "1.04");
        AppSettings.checkForUpdates = true;
        RunCheck();
        QCOMPARE(server.requests, 2);
        QVERIFY(check->timer()->isActive());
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
            check->timer()->start(0); // the day passes
            QTRY_VERIFY(dialog->isVisible());
        }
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
        QVERIFY(SettingsFile().contains("checkForUpdates = 0\nupdateAvailable = 1\n"));
    }

    void donateWindow()
    {
        donate window;
        QCOMPARE(window.size(), QSize(400, 150));
        QCOMPARE(window.windowTitle(), QStringLiteral("Donate"));
        labelDonate* picture = window.picture();
        QCOMPARE(picture->parentWidget(), &window);
        QCOMPARE(picture->geometry(), QRect(130, 50, 147, 47));
        QCOMPARE(picture->pixmap().size(), QSize(147, 47));
        QCOMPARE(picture->cursor().shape(), Qt::PointingHandCursor);
        window.show();
        for (Qt::MouseButton button : { Qt::LeftButton, Qt::RightButton, Qt::MiddleButton })
            QTest::mousePress(picture, button);
        QCOMPARE(urls.opened, QList<QUrl>(3, DonationPageUrl()));
    }
};

QTEST_MAIN(TestUpdate)
#include "test_update.moc"
