// The update check against a real HTTP server on 127.0.0.1: what each answer
// does to the settings, the log and the next day's check, and when it reports
// a found update (start-up shows the update dialog then; tests/ui tests the
// dialog).
#include "settings/appsettings.h"
#include "support/httpserver.h"
#include "support/testfiles.h"
#include "support/testlog.h"
#include "update/updatecheck.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

class TestUpdate : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir dir;
    TestLog testLog { dir.path() };
    std::unique_ptr<UpdateCheck> check;
    std::unique_ptr<QSignalSpy> spy;

    QByteArray Log() const { return testLog.Text(); }
    QByteArray SettingsFile() const { return ReadAll(dir.filePath("Settings.txt")); }

    // Runs one check against the server and waits until its reply has been
    // handled.
    void RunCheck()
    {
        check->check();
        QTRY_VERIFY_WITH_TIMEOUT(!check->RequestPending(), 10000);
    }

    // A check whose found updates are counted by the spy.
    std::unique_ptr<UpdateCheck> MakeCheck(const QUrl& url)
    {
        auto made = std::make_unique<UpdateCheck>(url);
        spy = std::make_unique<QSignalSpy>(made.get(), &UpdateCheck::UpdateFound);
        return made;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        SetSettingsFilePath(dir.filePath("Settings.txt"));
    }

    void init()
    {
        ResetSettingsToDefaults();
        QFile::remove(dir.filePath("Settings.txt"));
        QVERIFY(testLog.Open());
    }

    void cleanup()
    {
        spy.reset();
        check.reset();
        testLog.Close();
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
        QCOMPARE(spy->count() > 0, update);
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
        QCOMPARE(spy->count(), 0);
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
        QCOMPARE(spy->count(), 1);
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
        QCOMPARE(spy->count(), 0);
        QVERIFY(!check->timer()->isActive());

        // Switched on again: a new request, answered as usual.
        server.Set(200, "1.04");
        AppSettings.checkForUpdates = true;
        RunCheck();
        QCOMPARE(server.requests, 2);
        QVERIFY(check->timer()->isActive());
    }
};

QTEST_GUILESS_MAIN(TestUpdate)
#include "test_update.moc"
