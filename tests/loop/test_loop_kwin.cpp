// The loop on KDE Plasma through the KWin backend, against the stand-in for
// KWin's output management (tests/support/kwincompositor): each output gets
// its association's profile with the colour profile source ICC (a tint's
// profile carries the tint as its vcgt), a mode change hands over the new
// mode's profile, another program's change is undone with lock on and left
// with lock off (and then kept at the exit), an output that comes back gets
// its profile again, and the exit gives every output its own setting back,
// also one a run that ended without giving it back recorded.

#include "support/loopfixture.h"

#include "display/display.h"
#include "display/kwin/kwindisplay.h"
#include "loop/desktopprofiles.h"
#include "support/kwincompositor/kwintest.h"
#include "support/testfiles.h"
#include "support/vcgtprofile.h"
#include "support/waitfor.h"

#include <QDir>

using namespace loopfixture;

class TestLoopKWin : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void profileAndTintReachEachOutput();
    void modeChangeHandsOverTheNewModesProfile();
    void lockUndoesAnotherProgramsChange_data();
    void lockUndoesAnotherProgramsChange();
    void outputBackGetsItsProfileAgain();
    void exitGivesEachOutputItsOwn();
    void exitWithoutTheLoopGivesAnEarlierRunsBack();
    void refusedApplyIsTriedAgain_data();
    void refusedApplyIsTriedAgain();

private:
    // The monitor on output (as the loop enumerates it) in the tree, global,
    // with the association name (a profile file read as the program reads
    // it).
    void Associate(const QByteArray& output, const QString& name);
    // The monitor on output and its current mode, as enumerated now.
    struct Seen
    {
        DisplayDeviceA device;
        DevModeA mode;
    };
    Seen Enumerated(const QByteArray& output);
    // The loop running, polling every 50 ms, after its first pass.
    bool Start(bool lock)
    {
        AppSettings.lockLoadedProfiles = lock;
        AppSettings.pollingPeriod = 50;
        suppressChangeMessage = true;
        return !QTest::currentTestFailed() && StartLoopAndWait(1);
    }
    bool ProfileBecomes(const QByteArray& output, const QByteArray& want)
    {
        return WaitFor([&] { return kwin_->Profile(output) == want; }, 5000);
    }
    QString Made(const QString& name) const { return QDir(DesktopProfileFolder()).filePath(name); }

    std::unique_ptr<KWinCompositor> kwin_;
    TestLog log_;
    QTemporaryDir data_;
    QString profile_; // an ICC profile whose vcgt is ProfileRamp()
};

void TestLoopKWin::init()
{
    ResetLoopState();
    ForgetDesktopProfileFiles();
    QVERIFY(data_.isValid());
    SetDesktopProfileFolder(data_.path());
    profile_ = data_.filePath("Monitor 1.icc");
    QVERIFY(WriteAll(profile_, LcmsVcgtProfile(ProfileRamp())));
    kwin_ = std::make_unique<KWinCompositor>();
    QVERIFY2(kwin_->Problem().isEmpty(), qPrintable(kwin_->Problem()));
    // DP-2's own setting: colour from the EDID.
    QVERIFY(kwin_->Command("add DP-1 make=Dell model=U2720Q serial=A1"));
    QVERIFY(kwin_->Command("add DP-2 make=Dell model=U2720Q serial=A2 source=2"));
    SetActiveDisplay(std::make_unique<KWinDisplay>(kwin_->Socket()));
    QVERIFY(log_.Open());
}

void TestLoopKWin::cleanup()
{
    StopLoopThread();
    ClearDisplays(liveDisplays);
    SetActiveDisplay(nullptr);
    kwin_.reset();
    SetDesktopProfileFolder(QString());
    log_.Close();
}

TestLoopKWin::Seen TestLoopKWin::Enumerated(const QByteArray& output)
{
    LiveDisplayList list;
    PollDisplays(list);
    for (const LiveDisplayEntry* entry = list.first(); entry; entry = entry->next.get()) {
        if (QByteArray(entry->displayDevice.DeviceName) == output)
            return Seen { entry->displayDevice, entry->displayMode };
    }
    qWarning() << "no monitor on" << output;
    return Seen {};
}

void TestLoopKWin::Associate(const QByteArray& output, const QString& name)
{
    Mode* mode = AddGlobalMonitor(Enumerated(output).device, name);
    if (name.startsWith('/'))
        QVERIFY(GiveProfileFile(mode, name));
}

// The file itself for an ICC profile, a profile of the program's own for a
// tint, and the source ICC for both, each in one configuration.
void TestLoopKWin::profileAndTintReachEachOutput()
{
    Associate("DP-1", profile_);
    Associate("DP-2", QStringLiteral("MAGENTA"));
    QVERIFY(Start(true));
    const QString tint = Made("MAGENTA tint.icc");
    QCOMPARE(kwin_->Profile("DP-1"), QFile::encodeName(profile_) + " 1");
    QCOMPARE(kwin_->Profile("DP-2"), QFile::encodeName(tint) + " 1");
    QVERIFY(RampsEqual(VcgtOf(tint), FindTint("MAGENTA")->ramp));
    QCOMPARE(kwin_->Events("set_color_profile_source"),
             (QList<QByteArray> { "set_color_profile_source 1 DP-1 1", "set_color_profile_source 2 DP-2 1" }));
    QCOMPARE(kwin_->Events("applied").size(), 2);
    const QByteArray log = log_.Text();
    QVERIFY2(log.contains("(Handed to the desktop: " + QFile::encodeName(tint) + ")\n\n"), log.constData());
    // Idle polls, lock checks included, hand nothing over again.
    QVERIFY(WaitForPolls(5));
    QCOMPARE(kwin_->Events("config").size(), 2);
}

// Per mode: KWin's mode change wakes the loop, which hands over the new
// mode's association; a mode without one gets the output's own setting back.
void TestLoopKWin::modeChangeHandsOverTheNewModesProfile()
{
    const Seen dp1 = Enumerated("DP-1");
    DevModeA small;
    QVERIFY(ActiveDisplay().EnumSettings("DP-1", 0, small));
    QCOMPARE(small.dmPelsWidth, 800u);
    {
        std::lock_guard<std::mutex> lock(treeLock);
        associationTree.AppendMonitor(dp1.device);
        associationTree.AppendResolution(1024, 768);
        QVERIFY(GiveProfileFile(associationTree.AppendMode(dp1.mode, profile_), profile_));
        associationTree.AppendResolution(800, 600);
        associationTree.AppendMode(small, QStringLiteral("RED"));
    }
    QVERIFY(Start(false));
    QCOMPARE(kwin_->Profile("DP-1"), QFile::encodeName(profile_) + " 1");
    QVERIFY(kwin_->Command("mode DP-1 800 600 60000"));
    QVERIFY(ProfileBecomes("DP-1", QFile::encodeName(Made("RED tint.icc")) + " 1"));
    QVERIFY(kwin_->Command("mode DP-1 1280 1024 60020"));
    QVERIFY(ProfileBecomes("DP-1", " 0"));
    QVERIFY(kwin_->Command("mode DP-1 1024 768 60000"));
    QVERIFY(ProfileBecomes("DP-1", QFile::encodeName(profile_) + " 1"));
}

void TestLoopKWin::lockUndoesAnotherProgramsChange_data()
{
    QTest::addColumn<QByteArray>("change");
    QTest::newRow("the path (kscreen-doctor)") << QByteArray("1 /home/u/Theirs.icc");
    QTest::newRow("the source (System Settings)") << QByteArray("2 %1");
}

// With lock on, another program's change is undone once, as soon as KWin
// says so; with lock off, it stays.
void TestLoopKWin::lockUndoesAnotherProgramsChange()
{
    QFETCH(QByteArray, change);
    change.replace("%1", QFile::encodeName(profile_));
    Associate("DP-1", profile_);
    QVERIFY(Start(true));
    const QByteArray mine = QFile::encodeName(profile_) + " 1";
    QCOMPARE(kwin_->Profile("DP-1"), mine);
    QVERIFY(kwin_->Command("foreign DP-1 " + change));
    QVERIFY(ProfileBecomes("DP-1", mine));
    QVERIFY(WaitForPolls(5));
    QCOMPARE(kwin_->Events("applied").size(), 2);
    const QByteArray log = log_.Text();
    QVERIFY2(log.contains("Preserving - Current monitor:"), log.constData());

    StopLoopThread();
    QVERIFY(Start(false));
    QVERIFY(kwin_->Command("foreign DP-1 " + change));
    QVERIFY(WaitForPolls(1)); // KWin's news wakes it
    const QByteArray theirs = kwin_->Profile("DP-1");
    QVERIFY(theirs != mine);
    QCOMPARE(kwin_->Events("applied").size(), 2);
    // Set after Rampkeeper's change, it is the output's own at the exit.
    StopLoopForExit();
    QCOMPARE(kwin_->Profile("DP-1"), theirs);
    QCOMPARE(kwin_->Events("applied").size(), 2);
}

// Unplugged and plugged in again, the monitor gets its profile again.
void TestLoopKWin::outputBackGetsItsProfileAgain()
{
    Associate("DP-2", QStringLiteral("BLUE"));
    QVERIFY(Start(false));
    const QByteArray blue = QFile::encodeName(Made("BLUE tint.icc")) + " 1";
    QCOMPARE(kwin_->Profile("DP-2"), blue);
    QVERIFY(kwin_->Command("remove DP-2"));
    QVERIFY(WaitForPolls(2));
    QVERIFY(kwin_->Command("add DP-2 make=Dell model=U2720Q serial=A2 source=2"));
    QCOMPARE(kwin_->Profile("DP-2"), QByteArray(" 2"));
    QVERIFY(ProfileBecomes("DP-2", blue));
    QCOMPARE(kwin_->Events("applied").size(), 2);
}

// The exit gives each output the path and source it had before the program
// changed it; an output the program never touched is left alone.
void TestLoopKWin::exitGivesEachOutputItsOwn()
{
    QVERIFY(kwin_->Command("add DP-3"));
    QVERIFY(kwin_->Command("foreign DP-1 1 /home/u/Mine.icc"));
    QVERIFY(kwin_->Command("foreign DP-3 1 /home/u/Third.icc"));
    Associate("DP-1", QStringLiteral("LINEAR"));
    Associate("DP-2", profile_);
    Associate("DP-3", QStringLiteral("NULL"));
    QVERIFY(Start(true));
    QCOMPARE(kwin_->Profile("DP-1"), QFile::encodeName(Made("LINEAR.icc")) + " 1");
    QCOMPARE(kwin_->Profile("DP-2"), QFile::encodeName(profile_) + " 1");
    StopLoopForExit();
    QCOMPARE(kwin_->Profile("DP-1"), QByteArray("/home/u/Mine.icc 1"));
    QCOMPARE(kwin_->Profile("DP-2"), QByteArray(" 2"));
    QCOMPARE(kwin_->Profile("DP-3"), QByteArray("/home/u/Third.icc 1"));
    QVERIFY(kwin_->Events("set_icc_profile_path").size() >= 4);
    for (const QByteArray& line : kwin_->Events("set_icc_profile_path"))
        QVERIFY2(!line.contains(" DP-3 "), line.constData());
}

// A run that ended without giving DP-1 back left its record; the exit of
// the next run gives DP-1 its own setting back, also where the loop never
// ran.
void TestLoopKWin::exitWithoutTheLoopGivesAnEarlierRunsBack()
{
    SetDisplayDataFolder(QFile::encodeName(data_.path()).toStdString());
    QVERIFY(kwin_->Command("foreign DP-1 1 /home/u/Mine.icc"));
    QVERIFY(ActiveDisplay().AssignProfile("DP-1", QFile::encodeName(profile_).toStdString()));
    SetActiveDisplay(std::make_unique<KWinDisplay>(kwin_->Socket())); // the next run
    StopLoopForExit();
    SetDisplayDataFolder(std::string());
    QCOMPARE(kwin_->Profile("DP-1"), QByteArray("/home/u/Mine.icc 1"));
    QVERIFY(!QFile::exists(data_.filePath("KWinOutputs.txt")));
    const QByteArray log = log_.Text();
    QVERIFY2(log.contains("Giving the desktop its own color profiles back...\n\n"), log.constData());
    QVERIFY2(log.contains("DP-1 has its own colour setting in KWin again: the ICC profile /home/u/Mine.icc, colour "
                          "from ICC profile.\n"),
             log.constData());
}

void TestLoopKWin::refusedApplyIsTriedAgain_data()
{
    QTest::addColumn<bool>("lock");
    QTest::newRow("lock on") << true;
    QTest::newRow("lock off") << false;
}

// KWin refuses a configuration while it reconfigures an output: with lock
// on, the profile is applied again quietly and counts as loaded once KWin
// takes it, one line for the refusal and one for the success; with lock off
// it stays refused.
void TestLoopKWin::refusedApplyIsTriedAgain()
{
    QFETCH(bool, lock);
    QVERIFY(kwin_->Command("fail reconfiguring"));
    Associate("DP-1", profile_);
    QVERIFY(Start(lock));
    QCOMPARE(kwin_->Events("failed").size(), 1);
    const QByteArray mine = QFile::encodeName(profile_) + " 1";
    const QByteArray refusal
        = "KWin did not apply the colour profile " + QFile::encodeName(profile_) + " to DP-1: reconfiguring.\n";
    const QByteArray again
        = "KWin applied the colour profile " + QFile::encodeName(profile_) + " to DP-1 when asked again.";
    if (!lock) {
        QTest::qWait(1500);
        QCOMPARE(kwin_->Profile("DP-1"), QByteArray(" 0"));
        QCOMPARE(kwin_->Events("applied").size(), 0);
        QCOMPARE(KeptStateOf("DP-1"), QStringLiteral("failed to load"));
        return;
    }
    QVERIFY(ProfileBecomes("DP-1", mine));
    QVERIFY(WaitFor([] { return KeptStateOf("DP-1") == QLatin1String("taken by the desktop"); }, 3000));
    QVERIFY(WaitForPolls(5));
    QCOMPARE(kwin_->Events("applied").size(), 1);
    const QByteArray log = log_.Text();
    QCOMPARE(log.count(refusal), 1);
    QCOMPARE(log.count(again), 1);
    QCOMPARE(log.count("(Not handed"), 1);
    QVERIFY2(!log.contains("Preserving"), log.constData());
}

QTEST_GUILESS_MAIN(TestLoopKWin)
#include "test_loop_kwin.moc"
