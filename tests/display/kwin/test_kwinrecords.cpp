// The KWin backend's record of each output's own colour setting
// (KWinOutputs.txt in the data folder), against the stand-in for KWin: what
// the record holds and when it goes; a record an earlier run left (it ended
// without giving the output back: here its display is dropped unrestored, as
// a kill drops the connection) given back when the next run meets the output,
// at once, at that run's exit, or not at all where the output was changed
// since; an output unplugged at the exit, given back when it is next seen;
// and a record that cannot be read, which is a line in the log, touches no
// output and is kept beside before it is replaced (a link or a FIFO in its
// place moves aside, and the run still keeps its record).

#include "display/display.h"
#include "display/kwin/kwindisplay.h"
#include "support/kwincompositor/kwintest.h"
#include "support/testfiles.h"
#include "support/testlog.h"

#include <QtTest>

#include <memory>

#include <sys/stat.h>

namespace {

const QByteArray mine = "/home/u/Mine.icc 1"; // DP-1's own setting
const QByteArray dp2Own = " 2"; // DP-2's: no file, colour from the EDID
const QByteArray dellId = "MONITOR\\Dell\\{4D36E96E-E325-11CE-BFC1-08002BE10318}\\0000";

} // namespace

class TestKWinRecords : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void recordHoldsEachOwnSettingUntilItIsBack();
    void earlierRunsRecord_data();
    void earlierRunsRecord();
    void unpluggedAtExitGetsItsOwnWhenNextSeen_data();
    void unpluggedAtExitGetsItsOwnWhenNextSeen();
    void unreadableRecordTouchesNothing_data();
    void unreadableRecordTouchesNothing();
    void recordTakesThePlaceOfALinkOrFifo_data();
    void recordTakesThePlaceOfALinkOrFifo();

private:
    // A new run of the program on the stand-in. The run before ends without
    // giving anything back, as a killed one does.
    KWinDisplay& NewRun()
    {
        SetActiveDisplay(std::make_unique<KWinDisplay>(kwin_->Socket()));
        return Display();
    }
    KWinDisplay& Display() { return static_cast<KWinDisplay&>(ActiveDisplay()); }
    QString RecordPath() const { return data_->filePath(QStringLiteral("KWinOutputs.txt")); }
    QByteArray Record() const { return ReadAll(RecordPath()); }
    QByteArray Log() const { return log_.Text(); }

    std::unique_ptr<KWinCompositor> kwin_;
    std::unique_ptr<QTemporaryDir> data_; // the data folder, new for each test
    TestLog log_;
};

void TestKWinRecords::init()
{
    data_ = std::make_unique<QTemporaryDir>();
    QVERIFY(data_->isValid());
    kwin_ = std::make_unique<KWinCompositor>();
    QVERIFY2(kwin_->Problem().isEmpty(), qPrintable(kwin_->Problem()));
    QVERIFY(kwin_->Command("add DP-1 make=Dell model=U2720Q serial=A1"));
    QVERIFY(kwin_->Command("foreign DP-1 1 /home/u/Mine.icc"));
    QVERIFY(kwin_->Command("add DP-2 make=Dell model=U2720Q serial=A2 source=2"));
    SetDisplayDataFolder(QFile::encodeName(data_->path()).toStdString());
    QVERIFY(log_.Open());
}

void TestKWinRecords::cleanup()
{
    SetActiveDisplay(nullptr);
    kwin_.reset();
    SetDisplayDataFolder(std::string());
    data_.reset();
    log_.Close();
}

// Written before the first change, with both the profile the output holds
// and the one being set while it changes (a path whose bytes would end its
// line escaped); an output's record goes once its own setting is back, and
// the file with the last one.
void TestKWinRecords::recordHoldsEachOwnSettingUntilItIsBack()
{
    NewRun();
    QVERIFY(Display().AssignProfile("DP-1", "/p/A.icc"));
    QVERIFY(Display().AssignProfile("DP-1", "/p/100%\tB.icc"));
    QVERIFY(Display().AssignProfile("DP-2", "/p/A.icc"));
    QCOMPARE(kwin_->Profile("DP-1"), QByteArray("/p/100%\tB.icc 1"));
    const QByteArray header = "Rampkeeper KWin output settings, version 1\n# Each KDE output's own colour profile from "
                              "before Rampkeeper changed it, kept until it is given back.\n";
    const QByteArray dp2 = "\noutput DP-2\nmonitor-id " + dellId
        + "\nmonitor-key A2\nmonitor-name U2720Q\nown-profile \nown-source 2\nrampkeeper-profile /p/A.icc\n";
    QCOMPARE(Record(),
             header + "\noutput DP-1\nmonitor-id " + dellId
                 + "\nmonitor-key A1\nmonitor-name U2720Q\nown-profile /home/u/Mine.icc\nown-source 1\n"
                   "rampkeeper-profile /p/100%25%09B.icc\nrampkeeper-profile /p/A.icc\n"
                 + dp2);

    QVERIFY(Display().AssignProfile("DP-1", ""));
    QCOMPARE(kwin_->Profile("DP-1"), mine);
    QCOMPARE(Record(), header + dp2);
    Display().RestoreDesktopProfiles();
    QCOMPARE(kwin_->Profile("DP-2"), dp2Own);
    QVERIFY(!QFile::exists(RecordPath()));
    QCOMPARE(QDir(data_->path()).entryList(QDir::Files), QStringList {});
}

// The run before handed DP-1 /p/A.icc (and, after a path with escapes, the
// record reads back) and ended without giving it back. What the next run
// does with DP-1 decides when its own setting comes back; an output changed
// since keeps what it has.
void TestKWinRecords::earlierRunsRecord_data()
{
    QTest::addColumn<QByteArray>("changedSince"); // another program's change after the end, or none
    QTest::addColumn<QByteArray>("next"); // the next run's profile for DP-1; "-" for none; "" leaves it alone
    QTest::addColumn<QByteArray>("during");
    QTest::addColumn<QByteArray>("afterExit");
    QTest::addColumn<int>("configurations"); // made by the next run, its exit included

    QTest::newRow("handed over again: its own at the exit")
        << QByteArray() << QByteArray("/p/B.icc") << QByteArray("/p/B.icc 1") << mine << 2;
    QTest::newRow("the same profile: nothing set until the exit")
        << QByteArray() << QByteArray("/p/A.icc") << QByteArray("/p/A.icc 1") << mine << 1;
    QTest::newRow("no association now: its own at once") << QByteArray() << QByteArray("-") << mine << mine << 1;
    QTest::newRow("left alone: its own at the exit")
        << QByteArray() << QByteArray() << QByteArray("/p/A.icc 1") << mine << 1;
    QTest::newRow("changed since: it stays")
        << QByteArray("2 /home/u/Other.icc") << QByteArray("-") << QByteArray("/home/u/Other.icc 2")
        << QByteArray("/home/u/Other.icc 2") << 0;
    QTest::newRow("changed since, then handed over: the change is its own")
        << QByteArray("2 /home/u/Other.icc") << QByteArray("/p/B.icc") << QByteArray("/p/B.icc 1")
        << QByteArray("/home/u/Other.icc 2") << 2;
}

void TestKWinRecords::earlierRunsRecord()
{
    QFETCH(QByteArray, changedSince);
    QFETCH(QByteArray, next);
    QFETCH(QByteArray, during);
    QFETCH(QByteArray, afterExit);
    QFETCH(int, configurations);
    NewRun();
    QVERIFY(Display().AssignProfile("DP-1", "/p/100%\tB.icc"));
    QVERIFY(Display().AssignProfile("DP-1", "/p/A.icc"));
    if (!changedSince.isEmpty())
        QVERIFY(kwin_->Command("foreign DP-1 " + changedSince));

    NewRun();
    const int before = kwin_->Events("config").size();
    QVERIFY(Display().HasEarlierProfilesToGiveBack());
    if (!next.isEmpty())
        QVERIFY(Display().AssignProfile("DP-1", next == "-" ? std::string() : next.toStdString()));
    QCOMPARE(kwin_->Profile("DP-1"), during);
    Display().RestoreDesktopProfiles();
    QCOMPARE(kwin_->Profile("DP-1"), afterExit);
    QCOMPARE(kwin_->Events("config").size() - before, configurations);
    QVERIFY(!QFile::exists(RecordPath()));
    const QByteArray log = Log();
    if (changedSince.isEmpty())
        QVERIFY2(log.contains("DP-1 still has the colour profile Rampkeeper gave it earlier (/p/A.icc) and did not "
                              "give back: its own setting, the ICC profile /home/u/Mine.icc, colour from ICC profile, "
                              "comes back when Rampkeeper is done with it.\n"),
                 log.constData());
    else
        QVERIFY2(log.contains("DP-1 has the ICC profile /home/u/Other.icc, colour from EDID in KWin, not the colour "
                              "profile Rampkeeper gave it before: that is its own setting now.\n"),
                 log.constData());
    // DP-2 was never touched.
    QCOMPARE(kwin_->Profile("DP-2"), dp2Own);
    for (const QByteArray& event : kwin_->Events("set_icc_profile_path"))
        QVERIFY2(!event.contains(" DP-2 "), event.constData());
}

// An output away at the exit keeps its record; the next run that sees it
// gives its own setting back, also where the monitor came back on another
// output (KWin's settings follow the monitor).
void TestKWinRecords::unpluggedAtExitGetsItsOwnWhenNextSeen_data()
{
    QTest::addColumn<QByteArray>("output");
    QTest::newRow("the same output") << QByteArray("DP-2");
    QTest::newRow("another output") << QByteArray("HDMI-A-1");
}

void TestKWinRecords::unpluggedAtExitGetsItsOwnWhenNextSeen()
{
    QFETCH(QByteArray, output);
    NewRun();
    QVERIFY(Display().AssignProfile("DP-1", "/p/A.icc"));
    QVERIFY(Display().AssignProfile("DP-2", "/p/A.icc"));
    QVERIFY(kwin_->Command("remove DP-2"));
    Display().RestoreDesktopProfiles();
    QCOMPARE(kwin_->Profile("DP-1"), mine);
    QVERIFY2(Log().contains("DP-2 is not attached: KWin keeps the colour profile Rampkeeper gave it until Rampkeeper "
                            "next sees it and gives its own back.\n"),
             Log().constData());
    QVERIFY(Record().contains("\noutput DP-2\n"));
    QVERIFY(!Record().contains("DP-1"));

    NewRun();
    // KWin gives the monitor the setting it last had.
    QVERIFY(kwin_->Command("add " + output + " make=Dell model=U2720Q serial=A2 source=2"));
    QVERIFY(kwin_->Command("foreign " + output + " 1 /p/A.icc"));
    QVERIFY(Display().AssignProfile(output.constData(), ""));
    QCOMPARE(kwin_->Profile(output), dp2Own);
    QVERIFY(!QFile::exists(RecordPath()));
}

// A record file that is not one, or not whole: a line in the log, and no
// output is touched for it. Before the first record is written over it, its
// bytes are kept beside it; a sound record in it still counts.
void TestKWinRecords::unreadableRecordTouchesNothing_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("keepsDp9"); // a sound record of an output not attached, which stays

    const QByteArray version = "Rampkeeper KWin output settings, version 1\n";
    const QByteArray dp9 = "output DP-9\nmonitor-id X\nmonitor-key 9\nmonitor-name Nine\nown-profile \n"
                           "rampkeeper-profile /p/A.icc\n";
    QTest::newRow("another program's file")
        << QByteArray("output DP-1\nown-profile /x\n")
        << QByteArray("Its first line is \"output DP-1\", not \"Rampkeeper KWin output settings, version 1\": it is "
                      "not a record this version of Rampkeeper reads.\n")
        << false;
    QTest::newRow("a later version") << QByteArray("Rampkeeper KWin output settings, version 2\n" + dp9)
                                     << QByteArray("not \"Rampkeeper KWin output settings, version 1\"") << false;
    QTest::newRow("a bad record beside a sound one")
        << version + dp9 + "output DP-1\nmonitor-id " + dellId
            + "\nmonitor-key A1\nmonitor-name U2720Q\nown-profile /x\nown-source 7\nrampkeeper-profile /home/u/"
              "Mine.icc\n"
        << QByteArray("The record of output DP-1 (line 8) is ignored: own-source 7 on line 13 is not 0, 1 or 2.\n")
        << true;
    QTest::newRow("a record cut short") << version + "output DP-1\nmonitor-id "
            + dellId << QByteArray("The record of output DP-1 (line 2) is ignored: it has no monitor-key line.\n")
                                        << false;
    QTest::newRow("a broken escape") << version + dp9 + "own-profile %4\n"
                                     << QByteArray(
                                            "The record of output DP-9 (line 2) is ignored: line 8 has a control "
                                            "byte, or a \"%\" that is not followed by a byte in hex.\n")
                                     << false;
    QTest::newRow("too large") << QByteArray(70 * 1024, 'x')
                               << QByteArray("KWinOutputs.txt is larger than 65536 bytes; it is not read.\n") << false;
}

void TestKWinRecords::unreadableRecordTouchesNothing()
{
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, line);
    QFETCH(bool, keepsDp9);
    QVERIFY(WriteAll(RecordPath(), content));
    NewRun();
    // What an exit does with it: nothing.
    QCOMPARE(Display().HasEarlierProfilesToGiveBack(), keepsDp9);
    Display().RestoreDesktopProfiles();
    QVERIFY(Display().AssignProfile("DP-1", ""));
    QVERIFY(kwin_->Events("config").isEmpty());
    QCOMPARE(kwin_->Profile("DP-1"), mine);
    QCOMPARE(Record(), content);
    QVERIFY2(Log().contains(line), Log().constData());

    QVERIFY(Display().AssignProfile("DP-1", "/p/A.icc"));
    const QStringList kept = QDir(data_->path()).entryList({ "KWinOutputs.unread-*.txt" }, QDir::Files);
    QCOMPARE(kept.size(), 1);
    QCOMPARE(ReadAll(data_->filePath(kept[0])), content);
    QVERIFY(Record().startsWith("Rampkeeper KWin output settings, version 1\n"));
    QCOMPARE(Record().contains("\noutput DP-9\n"), keepsDp9);
    Display().RestoreDesktopProfiles();
    QCOMPARE(kwin_->Profile("DP-1"), mine);
    QCOMPARE(QFile::exists(RecordPath()), keepsDp9);
}

// A link where the record should be is never written through (its target,
// outside the data folder, keeps its bytes), and a FIFO is never written
// into; either moves aside as itself, and the run keeps its record in its
// place all the same.
void TestKWinRecords::recordTakesThePlaceOfALinkOrFifo_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("link to a file elsewhere") << "link";
    QTest::newRow("dangling link") << "dangling";
    QTest::newRow("FIFO") << "fifo";
}

void TestKWinRecords::recordTakesThePlaceOfALinkOrFifo()
{
    QFETCH(QString, kind);
    QTemporaryDir elsewhere;
    const QString target = elsewhere.filePath("precious");
    if (kind == "link")
        QVERIFY(WriteAll(target, "precious\n"));
    if (kind == "fifo")
        QCOMPARE(::mkfifo(QFile::encodeName(RecordPath()).constData(), 0600), 0);
    else
        QVERIFY(QFile::link(target, RecordPath()));
    NewRun();
    QVERIFY(Display().AssignProfile("DP-1", "/p/A.icc"));
    QVERIFY2(Log().contains("KWinOutputs.txt is " + QByteArray(kind == "fifo" ? "a FIFO" : "a symbolic link")
                            + ", not a regular file."),
             Log().constData());
    QVERIFY2(Record().contains("\nown-profile /home/u/Mine.icc\nown-source 1\nrampkeeper-profile /p/A.icc\n"),
             Record().constData());
    QCOMPARE(QFileInfo(RecordPath()).isSymLink(), false);
    const QStringList kept
        = QDir(data_->path()).entryList({ "KWinOutputs.unread-*.txt" }, QDir::AllEntries | QDir::System);
    QCOMPARE(kept.size(), 1);
    const QFileInfo aside(data_->filePath(kept[0]));
    QCOMPARE(aside.isSymLink(), kind != "fifo");
    if (kind != "fifo")
        QCOMPARE(aside.symLinkTarget(), target);
    QCOMPARE(QFileInfo::exists(target), kind == "link");

    Display().RestoreDesktopProfiles();
    QCOMPARE(kwin_->Profile("DP-1"), mine);
    QVERIFY(!QFileInfo(RecordPath()).exists() && !QFileInfo(RecordPath()).isSymLink());
    if (kind == "link")
        QCOMPARE(ReadAll(target), QByteArray("precious\n"));
}

QTEST_GUILESS_MAIN(TestKWinRecords)
#include "test_kwinrecords.moc"
