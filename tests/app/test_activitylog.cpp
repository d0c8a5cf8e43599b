/*
 * Checks the activity log writer. Each test function opens a log file of its own in a temporary
 * directory, writes events through LogEvent, and compares the file's bytes with what it expects.
 */
#include "activitylog.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <thread>

class TestActivityLog : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir dir;
    QString path;

    QByteArray Contents() const
    {
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }

private slots:
    void init()
    {
        // Naming the file after the test function gives each test an empty log.
        path = dir.filePath(QString("Log-%1.txt").arg(QTest::currentTestFunction()));
        QVERIFY(OpenActivityLog(path));
    }
    void cleanup() { CloseActivityLog(); }

    void timestampHasTheLocalDateAndTimeInBrackets()
    {
        {
            LogEvent log;
            log.Timestamp() << "Rampkeeper v1.04 launched.\n\n\n" << Flush;
        }
        const QByteArray text = Contents();
        QVERIFY2(QRegularExpression(R"(^\[\d{4}-\d\d-\d\d\.\d\d:\d\d:\d\d\]Rampkeeper v1\.04 launched\.\n\n\n$)")
                     .match(QString::fromLatin1(text))
                     .hasMatch(),
                 text.constData());
    }

    void valuesAreWrittenWithTheStreamsFormatting()
    {
        {
            LogEvent log;
            log << "a" << 'b' << -12 << 34u << 5000000000LL << LogHandle(reinterpret_cast<void*>(0x1f2e)) << ' '
                << LogHandle(nullptr) << QString("é") << Eol;
        }
        // The values run together with no separators: -12 then 34u gives "-1234", the handles
        // print in hex, and the QString comes out as UTF-8.
        QCOMPARE(Contents(), QByteArray("ab-1234" "5000000000" "0x1f2e 0x0\xc3\xa9\n"));
    }

    void unflushedTextReachesTheFileWithTheNextFlush()
    {
        {
            LogEvent log;
            log << "written by a constructor\n";
        }
        // Text that is streamed but never flushed stays out of the file until a later event
        // flushes it.
        QCOMPARE(Contents(), QByteArray());
        {
            LogEvent log;
            log << "next event" << Eol;
        }
        QCOMPARE(Contents(), QByteArray("written by a constructor\nnext event\n"));
    }

    void eventsOfTwoThreadsStayWhole()
    {
        constexpr int events = 2000;
        auto writer = [](char who) {
            for (int i = 0; i < events; ++i) {
                LogEvent log;
                log.Timestamp() << "begin " << who << "\n";
                log << "middle " << who << "\n" << Flush;
                log << "end " << who << "\n\n" << Flush;
            }
        };
        std::thread a(writer, 'A');
        std::thread b(writer, 'B');
        a.join();
        b.join();

        const QList<QByteArray> blocks = Contents().split('\n');
        // Each event is four lines: begin, middle, end, blank.
        QCOMPARE(blocks.size(), 2 * events * 4 + 1);
        for (int i = 0; i + 3 < blocks.size(); i += 4) {
            // Only the begin line is checked with endsWith, since the timestamp comes before it.
            // The middle and end lines must match exactly, which shows no other thread's line came
            // between them.
            const char who = blocks[i].back();
            QVERIFY(blocks[i].endsWith(QByteArray("begin ") + who));
            QCOMPARE(blocks[i + 1], QByteArray("middle ") + who);
            QCOMPARE(blocks[i + 2], QByteArray("end ") + who);
            QCOMPARE(blocks[i + 3], QByteArray());
        }
    }

    void aLogThatCannotBeOpenedDropsItsText()
    {
        CloseActivityLog();
        // The directory does not exist, so the open fails. The later write must then be dropped
        // without crashing.
        QVERIFY(!OpenActivityLog(dir.filePath("no/such/dir/Log.txt")));
        LogEvent log;
        log << "lost" << Eol; // must not crash
    }
};

QTEST_GUILESS_MAIN(TestActivityLog)
#include "test_activitylog.moc"
