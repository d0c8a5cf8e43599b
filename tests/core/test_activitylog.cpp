/*
 * Checks the shared activity log that LogEvent objects write into: how values and timestamps are
 * formatted, and that text reaches the file only at a Flush or Eol. It checks that two threads
 * never interleave within an event, and that a LogEntry keeps several events of one thread
 * together while another thread's flushed text waits behind it without blocking. It also covers
 * the move to the .old file at the size limit, and the dropping of text when no log could be
 * opened. init opens a file named after the current test and cleanup closes it, so each test sees
 * only its own text.
 */
#include "core/activitylog.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <thread>

class TestActivityLog : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir dir;
    QString path;

    // Reopens the file on each call, so it shows only what the log has already written out.
    QByteArray Contents() const
    {
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }

private slots:
    void init()
    {
        // Naming the file after the test function keeps tests from seeing each other's text, and
        // lets theLogMovesAsideAtItsLimit predict the .old name.
        path = dir.filePath(QString("Log-%1.txt").arg(QTest::currentTestFunction()));
        QVERIFY(OpenActivityLog(path));
    }
    void cleanup() { CloseActivityLog(); }

    void timestampHasTheLocalDateAndTimeInBrackets()
    {
        {
            LogEvent log;
            // The expected form is [YYYY-MM-DD.HH:MM:SS] followed straight by the text, with no
            // space between.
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
            // Expected bytes: ab, -12, 34, 5000000000, the handles in hex with 0x (0x1f2e, then
            // 0x0 for null), é as the UTF-8 bytes C3 A9, and then Eol's line end.
            log << "a" << 'b' << -12 << 34u << 5000000000LL << LogHandle(reinterpret_cast<void*>(0x1f2e)) << ' '
                << LogHandle(nullptr) << QString("é") << Eol;
        }
        QCOMPARE(Contents(),
                 QByteArray("ab-1234"
                            "5000000000"
                            "0x1f2e 0x0\xc3\xa9\n"));
    }

    void unflushedTextReachesTheFileWithTheNextFlush()
    {
        {
            LogEvent log;
            log << "written by a constructor\n";
        }
        // Text written without a flush is kept when its LogEvent ends rather than written; the
        // next flush writes it first.
        QCOMPARE(Contents(), QByteArray());
        {
            LogEvent log;
            log << "next event" << Eol;
        }
        QCOMPARE(Contents(), QByteArray("written by a constructor\nnext event\n"));
    }

    void eventsOfTwoThreadsStayWhole()
    {
        // Each event is written in three flushes, so the other thread's lines could only land
        // between them if the event did not hold the log across those flushes.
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
            const char who = blocks[i].back();
            // Only the first line carries the timestamp, so it is matched by its end.
            QVERIFY(blocks[i].endsWith(QByteArray("begin ") + who));
            QCOMPARE(blocks[i + 1], QByteArray("middle ") + who);
            QCOMPARE(blocks[i + 2], QByteArray("end ") + who);
            QCOMPARE(blocks[i + 3], QByteArray());
        }
    }

    // An entry of several events, apart by calls that must not hold the
    // log's lock (the loop's display calls), stays whole: what another thread
    // flushes meanwhile follows it, without that thread waiting. Text of an
    // entry written without a flush is the entry's own: another thread's
    // flush does not carry it.
    void anEntryOfSeveralEventsStaysWhole()
    {
        std::atomic<int> step { 0 };
        const auto waitFor = [&](int n) {
            while (step.load() != n)
                std::this_thread::yield();
        };
        std::thread loop([&] {
            {
                const LogEntry whole;
                {
                    LogEvent log;
                    log << "Current monitor:\nID\n" << Flush;
                }
                {
                    LogEvent log;
                    log << "Loading RED tint" << Eol;
                }
                // Step 1 is reached with the entry open and two events already in the file. The
                // main thread's flush must then neither show up nor block.
                step = 1;
                waitFor(2);
                LogEvent log;
                log << "(Handed to the desktop: RED tint.icc)\n\n" << Flush;
            }
            const LogEntry whole;
            {
                LogEvent log;
                log << "Loading linear display calibration\n";
            }
            step = 3;
            waitFor(4);
            LogEvent log;
            log << "(Loaded linear gamma ramp)\n\n" << Flush;
        });
        waitFor(1);
        {
            LogEvent log;
            log << "No tray: the window stays.\n\n" << Flush;
        }
        // The main thread's event is held back while the entry is open, so only the loop's text is
        // in the file.
        QCOMPARE(Contents(), QByteArray("Current monitor:\nID\nLoading RED tint\n"));
        step = 2;
        // At step 3 the loop is inside a new entry and has only unflushed text, so "main" goes
        // straight to the file ahead of it.
        waitFor(3);
        {
            LogEvent log;
            log << "main\n" << Flush;
        }
        step = 4;
        loop.join();
        // The held event follows the first entry, "main" comes before the second entry's text, and
        // the second entry keeps its two pieces together.
        QCOMPARE(Contents(),
                 QByteArray("Current monitor:\nID\nLoading RED tint\n(Handed to the desktop: RED tint.icc)\n\n"
                            "No tray: the window stays.\n\nmain\nLoading linear display calibration\n"
                            "(Loaded linear gamma ramp)\n\n"));
    }

    // Past its limit the log moves to its ".old" name (one generation) and
    // starts again; events stay whole and in order across the two files.
    void theLogMovesAsideAtItsLimit()
    {
        // Each event is 93 bytes: 21 for the timestamp, 10 for "event NNN ", 60 x and two line
        // ends. 40 events therefore pass a 1000-byte limit several times, and the first events
        // drop out because only one .old generation is kept.
        constexpr qint64 limit = 1000;
        SetActivityLogLimit(limit);
        for (int i = 0; i < 40; ++i) {
            LogEvent log;
            log.Timestamp() << "event " << QByteArray::number(i).rightJustified(3, '0') << " " << QByteArray(60, 'x')
                            << "\n\n"
                            << Flush;
        }
        // The limit is set for the whole process, so it is restored before the next test.
        SetActivityLogLimit(defaultActivityLogLimit);
        CloseActivityLog();

        const QString oldPath = dir.filePath(QString("Log-%1.old.txt").arg(QTest::currentTestFunction()));
        QFile oldFile(oldPath);
        QVERIFY(oldFile.open(QIODevice::ReadOnly));
        const QByteArray older = oldFile.readAll();
        const QByteArray newer = Contents();
        // Each file stays within the limit, the move notice at the head of the new file included.
        QVERIFY(older.size() <= limit && newer.size() <= limit);
        // The new file begins with a separator and a timestamped notice naming the .old file,
        // followed by the first event after the move.
        static const QRegularExpression head(
            R"(^\n\n-{63}\n\n\n\[[^\]]+\]The log reached its limit of 1000 bytes; the earlier entries were )"
            R"(moved to Log-theLogMovesAsideAtItsLimit\.old\.txt\.\n\n\[)");
        QVERIFY2(head.match(QString::fromLatin1(newer)).hasMatch(), newer.constData());
        QVERIFY(newer.endsWith("event 039 " + QByteArray(60, 'x') + "\n\n"));
        // The newest events, none lost between the two files.
        static const QRegularExpression number(R"(\]event (\d{3}) x{60}\n\n)");
        QList<int> seen;
        for (const QByteArray* text : { &older, &newer }) {
            for (auto it = number.globalMatch(QString::fromLatin1(*text)); it.hasNext();)
                seen << it.next().captured(1).toInt();
        }
        // More than ten events survive, numbered without a gap and ending at 39, so no event was
        // lost at the move and order held across the two files.
        QVERIFY(seen.size() > 10);
        for (int i = 1; i < seen.size(); ++i)
            QCOMPARE(seen[i], seen[i - 1] + 1);
        QCOMPARE(seen.back(), 39);
    }

    void aLogThatCannotBeOpenedDropsItsText()
    {
        CloseActivityLog();
        // After the failed open, writing and flushing an event drops its text; cleanup closes the
        // log again.
        QVERIFY(!OpenActivityLog(dir.filePath("no/such/dir/Log.txt")));
        LogEvent log;
        log << "lost" << Eol; // must not crash
    }
};

QTEST_GUILESS_MAIN(TestActivityLog)
#include "test_activitylog.moc"
