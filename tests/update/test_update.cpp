// The update check against a real HTTP server on 127.0.0.1: what each answer
// does to the settings, the log and the next day's check, and when it reports
// a found update (start-up shows the update dialog then; tests/ui tests the
// dialog).
#include "settings/appsettings.h"
#include "support/httpserver.h"
#include "support/testfiles.h"
#include "support/testlog.h"
#include "update/updatecheck.h"

#include <QElapsedTimer>
#include <QFile>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <memory>

namespace {

// Starts the peak below (VmHWM) afresh at the resident memory now, so that
// a peak reached earlier in the process hides no growth. False where the
// kernel does not offer it.
bool ResetPeakMemory()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    return refs.open(QIODevice::WriteOnly) && refs.write("5") == 1;
}

// The process's peak resident memory so far (VmHWM).
qint64 PeakMemoryKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// The log holds one line, a failed or given-up check.
bool IsOneFailureLine(const QByteArray& log)
{
    const QByteArray text = WithoutTimestamps(log, "[T]");
    return (text.startsWith("[T]Update check failed: ") || text.startsWith("[T]Update check given up: "))
        && text.count('\n') == 2 && text.endsWith(".\n\n");
}

} // namespace

class TestUpdate : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir dir;
    TestLog testLog { dir.path() };
    std::unique_ptr<UpdateCheck> check;
    std::unique_ptr<QSignalSpy> spy;

    QByteArray Log() const { return testLog.Text(); }
    QTcpServer plain; // failuresAreOneLogLine's server that speaks no TLS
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
        // A failure is one log line; a current answer says nothing.
        if (outcome == QLatin1String("current"))
            QCOMPARE(Log(), QByteArray());
        if (outcome == QLatin1String("failed"))
            QVERIFY2(IsOneFailureLine(Log()), Log().constData());
        if (body.size() > UpdateCheck::maxBodySize)
            QCOMPARE(WithoutTimestamps(Log(), "[T]"),
                     QByteArray("[T]Update check given up: the reply is longer than 256 bytes.\n\n"));
    }

    // The same answers framed as servers send them: chunked (an extension
    // and a trailer included), or without a length until the close.
    void framings_data()
    {
        QTest::addColumn<int>("mode");
        QTest::newRow("chunked") << int(TestHttpServer::AnswerChunked);
        QTest::newRow("until the close") << int(TestHttpServer::AnswerUnsized);
    }

    void framings()
    {
        QFETCH(int, mode);
        TestHttpServer server;
        server.Set(200, "1.05\n", TestHttpServer::Mode(mode));
        check = MakeCheck(server.Url());
        RunCheck();
        QVERIFY(AppSettings.updateAvailable);
        QCOMPARE(spy->count(), 1);
    }

    // clang-format off
    void failedRequests_data()
    {
        QTest::addColumn<int>("mode"); // -1: nothing listens
        QTest::addColumn<QByteArray>("logLine"); // after "Update check given up: "
        QTest::newRow("connection refused")  << -1 << QByteArray();
        QTest::newRow("no answer")           << int(TestHttpServer::Hold) << QByteArray();
        QTest::newRow("endless body")        << int(TestHttpServer::Endless)
                                             << QByteArray("the reply is longer than 256 bytes");
        QTest::newRow("endless chunked body") << int(TestHttpServer::EndlessChunked)
                                              << QByteArray("the reply is longer than 256 bytes");
        QTest::newRow("endless headers")     << int(TestHttpServer::EndlessHeaders)
                                             << QByteArray("the reply's headers are longer than 16384 bytes");
        QTest::newRow("endless chunk extension") << int(TestHttpServer::EndlessChunkExtension)
                                                 << QByteArray("a chunk-size line of the reply is longer than 1024 bytes");
        // Never silent long enough for the transfer timeout.
        QTest::newRow("trickle")             << int(TestHttpServer::Trickle)
                                             << QByteArray("no whole reply within 2 seconds");
    }
    // clang-format on

    // Each ends the check without an answer, and without waiting for the
    // transfer timeout where data keeps coming: a body past the cap is given
    // up as it streams, a trickle when the check's time is up.
    void failedRequests()
    {
        QFETCH(int, mode);
        QFETCH(QByteArray, logLine);
        std::unique_ptr<TestHttpServer> server = std::make_unique<TestHttpServer>();
        const QUrl url = server->Url();
        if (mode < 0)
            server.reset(); // the port is closed again
        else
            server->Set(200, "1.05", TestHttpServer::Mode(mode));
        check = MakeCheck(url);
        check->SetTransferTimeout(mode == TestHttpServer::Hold ? 500 : 20000);
        check->SetCheckTimeout(2000);
        QElapsedTimer took;
        took.start();
        RunCheck();
        QVERIFY2(took.elapsed() < (mode == TestHttpServer::Trickle ? 10000 : 5000),
                 qPrintable(QString::number(took.elapsed())));
        QVERIFY(!AppSettings.updateAvailable);
        QCOMPARE(spy->count(), 0);
        QVERIFY(!check->timer()->isActive());
        QVERIFY2(IsOneFailureLine(Log()), Log().constData());
        if (!logLine.isEmpty())
            QCOMPARE(WithoutTimestamps(Log(), "[T]"), "[T]Update check given up: " + logLine + ".\n\n");
        // Nothing more arrives later from the reply given up.
        QTest::qWait(100);
        QVERIFY2(IsOneFailureLine(Log()), Log().constData());
    }

    // clang-format off
    void floodWhileBusyStaysSmall_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QByteArray>("logLine"); // after "Update check given up: "
        QTest::newRow("chunked body")    << int(TestHttpServer::EndlessChunked)
                                         << QByteArray("the reply is longer than 256 bytes");
        QTest::newRow("headers")         << int(TestHttpServer::EndlessHeaders)
                                         << QByteArray("the reply's headers are longer than 16384 bytes");
        QTest::newRow("chunk extension") << int(TestHttpServer::EndlessChunkExtension)
                                         << QByteArray("a chunk-size line of the reply is longer than 1024 bytes");
    }
    // clang-format on

    // The server floods the reply from a thread of its own while the GUI
    // thread is busy (a slow machine, a sanitizer build): nothing may read
    // on into memory meanwhile, in the headers as in the body.
    void floodWhileBusyStaysSmall()
    {
        QFETCH(int, mode);
        QFETCH(QByteArray, logLine);
        QThread serverThread;
        QObject inThread; // the server is made and ended in the thread, through this
        inThread.moveToThread(&serverThread);
        serverThread.start();
        TestHttpServer* server = nullptr;
        QMetaObject::invokeMethod(
            &inThread, [&] { server = new TestHttpServer; }, Qt::BlockingQueuedConnection);
        const auto stop = qScopeGuard([&] {
            QMetaObject::invokeMethod(
                server, [server] { delete server; }, Qt::BlockingQueuedConnection);
            serverThread.quit();
            serverThread.wait();
        });
        QMetaObject::invokeMethod(
            server, [server, mode] { server->Set(200, "1.05", TestHttpServer::Mode(mode)); },
            Qt::BlockingQueuedConnection);
        check = MakeCheck(server->Url());
        QVERIFY(ResetPeakMemory());
        const qint64 before = PeakMemoryKiB();
        check->check();
        QTest::qWait(50); // the request goes out
        QThread::msleep(1500); // busy: no event is handled
        QTRY_VERIFY_WITH_TIMEOUT(!check->RequestPending(), 10000);
        const qint64 grown = PeakMemoryKiB() - before;
        QVERIFY2(grown < 16 * 1024, qPrintable(QString("peak memory grew by %1 KiB").arg(grown)));
        QCOMPARE(WithoutTimestamps(Log(), "[T]"), "[T]Update check given up: " + logLine + ".\n\n");
    }

    // clang-format off
    void redirects_data()
    {
        QTest::addColumn<QString>("location"); // %1: the port of the server that answers
        QTest::addColumn<bool>("followed");
        QTest::newRow("same host, another path") << "http://127.0.0.1:%1/moved/U.txt" << true;
        QTest::newRow("relative")                << "/moved/U.txt"                    << true;
        QTest::newRow("same host, another port") << "http://127.0.0.1:%1/U.txt"       << true;
        // The same machine by another name is another host.
        QTest::newRow("another host name")       << "http://localhost:%1/U.txt"       << false;
        QTest::newRow("another address")         << "http://127.0.0.2:%1/U.txt"       << false;
    }
    // clang-format on

    void redirects()
    {
        QFETCH(QString, location);
        QFETCH(bool, followed);
        TestHttpServer first;
        TestHttpServer other; // on another port
        first.Set(200, "1.05");
        other.Set(200, "1.05");
        const bool toOther = location.contains("%1") && !location.contains("/moved/");
        const QString target
            = location.contains("%1") ? location.arg((toOther ? other : first).Url().port()) : location;
        first.RedirectOnce(target.toUtf8());
        check = MakeCheck(first.Url());
        RunCheck();
        QCOMPARE(static_cast<bool>(AppSettings.updateAvailable), followed);
        QCOMPARE(first.requests + other.requests, followed ? 2 : 1);
        if (!followed) {
            QCOMPARE(WithoutTimestamps(Log(), "[T]"),
                     "[T]Update check given up: the server sent it on to " + target.toUtf8() + ", another host.\n\n");
        }
    }

    // clang-format off
    void failuresAreOneLogLine_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QByteArray>("line"); // the log's line, its start
        QTest::newRow("refused connection") << "refused" << QByteArray("[T]Update check failed: Connection refused");
        QTest::newRow("TLS with a server that speaks none") << "tls" << QByteArray("[T]Update check failed: Error during SSL handshake");
        QTest::newRow("redirect to another host") << "redirect"
                                                  << QByteArray("[T]Update check given up: the server sent it on to ");
        QTest::newRow("no version text") << "reply"
            << QByteArray("[T]Update check failed: the reply holds no newer or current version text: \"<html>?");
        QTest::newRow("not found") << "404" << QByteArray("[T]Update check failed: ");
    }
    // clang-format on

    // Every failed check is one line in the log and nothing on the
    // terminal: no debug output, and no warning of Qt's network code.
    void failuresAreOneLogLine()
    {
        QFETCH(QString, kind);
        QFETCH(QByteArray, line);
        static QStringList printed;
        printed.clear();
        const QtMessageHandler previous = qInstallMessageHandler(
            [](QtMsgType, const QMessageLogContext&, const QString& text) { printed << text; });
        const auto restore = qScopeGuard([previous] { qInstallMessageHandler(previous); });
        std::unique_ptr<TestHttpServer> server = std::make_unique<TestHttpServer>();
        QUrl url = server->Url();
        if (kind == "refused") {
            server.reset();
        } else if (kind == "tls") {
            // A server that answers a TLS hello with plain text at once.
            plain.listen(QHostAddress::LocalHost);
            QObject::connect(&plain, &QTcpServer::newConnection, &plain, [this] {
                QTcpSocket* client = plain.nextPendingConnection();
                client->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
                client->disconnectFromHost();
            });
            url = QUrl(QStringLiteral("https://127.0.0.1:%1/U.txt").arg(plain.serverPort()));
        } else if (kind == "redirect") {
            server->Set(200, "1.05");
            server->RedirectOnce(server->Url("/U.txt", "localhost").toString().toUtf8());
        } else if (kind == "reply") {
            server->Set(200, "<html>\n<body>Log in</body></html>");
        } else {
            server->Set(404, "Not here");
        }
        check = MakeCheck(url);
        RunCheck();
        QTest::qWait(100);
        plain.close();
        QVERIFY(!AppSettings.updateAvailable);
        QVERIFY2(IsOneFailureLine(Log()), Log().constData());
        QVERIFY2(WithoutTimestamps(Log(), "[T]").startsWith(line), Log().constData());
        QVERIFY2(printed.isEmpty(), qPrintable(printed.join('\n')));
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
