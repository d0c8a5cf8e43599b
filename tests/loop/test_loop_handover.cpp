// The loop on a desktop that loads calibration from a profile itself, on the
// in-memory display: which file each association hands over (the real ICC
// file, or a profile made from the ramp and written once), the exact lines
// of the apply pass, the lock check, SwitchNow and the exit, and that no
// device context is made and no table written there.

#include "support/loopfixture.h"

#include "display/display.h"
#include "loop/desktopprofiles.h"
#include "profile/profile.h"
#include "profile/rampprofile.h"
#include "support/fakedisplay.h"
#include "support/testfiles.h"
#include "support/vcgtprofile.h"

#include <QFileInfo>

#include <sys/stat.h>

using namespace loopfixture;

namespace {

const char* const monitorId = "MONITOR\\RKL0100\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\0000";
const char* const monitorLogName = "MONITOR\\RKL0100\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\0000 (DP-1, Loop Test 0)";
const QByteArray ownProfile = "/usr/share/color/icc/desktop-own.icc";

} // namespace

class TestLoopHandOver : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void applyPass_data();
    void applyPass();
    void modeChangeSwitchesProfile();
    void lockPutsBackOncePerChange();
    void switchNow_data();
    void switchNow();
    void exitGivesDesktopItsOwnBack_data();
    void exitGivesDesktopItsOwnBack();
    void madeProfilesWrittenOnce();
    void madeProfileNameTaken_data();
    void madeProfileNameTaken();
    void unwritableFolder();
    void nightLightLeftToTheDesktop();

private:
    // One monitor whose association (global, or for its first mode only
    // when perMode) is name; a file ramp when the name is a file.
    void Build(const QString& name, bool perMode = false);
    QString LogSince(qsizetype mark) { return Normalised(log_.Text().mid(mark)); }
    qsizetype LogSize() { return log_.Text().size(); }
    QString Made(const QString& name) const { return QDir(data_.path()).filePath("Profiles/" + name); }

    std::unique_ptr<FakeDisplayInstall> fake_;
    TestLog log_;
    QTemporaryDir data_;
    QString iccPath_; // an ICC profile whose vcgt is ProfileRamp()
    QString cgatsPath_; // a calibration file (CGATS text) of ProfileRamp(1)
    QString iccCgatsPath_; // an ICC profile whose calibration is only a CGATS block
    QString noCalibrationPath_; // a display profile without calibration curves
    LiveDisplayList pollList_;
};

void TestLoopHandOver::init()
{
    ResetLoopState();
    QVERIFY(data_.isValid());
    QDir(data_.path()).removeRecursively();
    QVERIFY(QDir().mkpath(data_.path()));
    SetDesktopProfileFolder(data_.path());
    iccPath_ = data_.filePath("Monitor 1.icc");
    cgatsPath_ = data_.filePath("calibration.cal");
    iccCgatsPath_ = data_.filePath("cgats inside.icm");
    noCalibrationPath_ = data_.filePath("Display P3.icc");
    QVERIFY(WriteAll(iccPath_, LcmsVcgtProfile(ProfileRamp())));
    QVERIFY(WriteAll(cgatsPath_, CgatsText(ProfileRamp(1))));
    QVERIFY(WriteAll(iccCgatsPath_, DisplayProfile(QByteArray(), CgatsText(ProfileRamp(2)))));
    QVERIFY(WriteAll(noCalibrationPath_, DisplayProfile(QByteArray())));

    fake_ = std::make_unique<FakeDisplayInstall>();
    (*fake_)->LoadProfilesItself(true);
    const int adapter = (*fake_)->AddAdapter("DP-1", "DP-1 on GNOME");
    (*fake_)->AttachMonitor(adapter, "Loop Test 0", monitorId, "SERIAL1000");
    (*fake_)->SetModes(adapter, { FakeDisplay::MakeMode(1024, 768, 32, 60), FakeDisplay::MakeMode(800, 600, 32, 60) });
    (*fake_)->SetDesktopProfile(adapter, ownProfile);
    QVERIFY(log_.Open());
}

void TestLoopHandOver::cleanup()
{
    StopLoopThread();
    ClearDisplays(liveDisplays);
    log_.Close();
    fake_.reset();
    SetDesktopProfileFolder(QString());
}

void TestLoopHandOver::Build(const QString& name, bool perMode)
{
    LiveDisplayList list;
    PollDisplays(list);
    QCOMPARE(list.Count(), 1);
    Mode* mode = perMode ? AddModeMonitor(list.first()->displayDevice, list.first()->displayMode, name)
                         : AddGlobalMonitor(list.first()->displayDevice, name);
    if (name.startsWith('/'))
        QVERIFY(GiveProfileFile(mode, name));
}

void TestLoopHandOver::applyPass_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("refuse");
    QTest::addColumn<QString>("heading");
    QTest::addColumn<QString>("handed"); // the file in force afterwards; "own": the desktop's own
    QTest::addColumn<QString>("ramp"); // a made profile's vcgt: "profile0/1/2", a tint or "linear"
    QTest::addColumn<bool>("linearDefault");

    // clang-format off
    QTest::newRow("ICC profile: the file itself") << "icc" << false << "Applying color profile: %1\n"
        << "%1" << "" << true;
    QTest::newRow("calibration file: made profile") << "cgats" << false << "Applying color profile: %1\n"
        << "made:calibration %h.icc" << "profile1" << true;
    QTest::newRow("ICC with CGATS only: made profile") << "icccgats" << false << "Applying color profile: %1\n"
        << "made:cgats inside %h.icc" << "profile2" << true;
    // The desktop loads no curves from it, as the loop loads the linear ramp.
    QTest::newRow("display profile without calibration: the file itself") << "nocal" << false
        << "Applying color profile: %1\n" << "%1" << "" << false;
    QTest::newRow("tint") << "MAGENTA" << false << "Loading MAGENTA tint\n" << "made:MAGENTA tint.icc"
        << "MAGENTA" << true;
    QTest::newRow("LINEAR") << "LINEAR" << false << "Loading linear display calibration\n" << "made:LINEAR.icc"
        << "linear" << false;
    QTest::newRow("refused") << "RED" << true << "Loading RED tint\n" << "own" << "" << true;
    QTest::newRow("NULL") << "NULL" << false << "Doing nothing\n" << "own" << "" << true;
    QTest::newRow("none, linear default") << "" << false << "Doing nothing\n\n" << "own" << "" << true;
    QTest::newRow("none") << "" << false << "Doing nothing\n\n" << "own" << "" << false;
    // clang-format on
}

void TestLoopHandOver::applyPass()
{
    QFETCH(QString, name);
    QFETCH(bool, refuse);
    QFETCH(QString, heading);
    QFETCH(QString, handed);
    QFETCH(QString, ramp);
    QFETCH(bool, linearDefault);
    const QString file = name == "icc" ? iccPath_
        : name == "cgats"              ? cgatsPath_
        : name == "icccgats"           ? iccCgatsPath_
        : name == "nocal"              ? noCalibrationPath_
                                       : name;
    Build(file);
    AppSettings.loadLinearCurveByDefault = linearDefault;
    (*fake_)->RefuseProfiles(0, refuse);

    PollOnce(pollList_);
    QString path;
    if (handed.startsWith("made:")) {
        const QStringList made = QDir(data_.filePath("Profiles")).entryList(QDir::Files);
        QCOMPARE(made.size(), 1);
        path = Made(made.first());
        const QStringList parts = handed.mid(5).split("%h");
        QStringList escaped;
        for (const QString& part : parts)
            escaped << QRegularExpression::escape(part);
        const QRegularExpression pattern("^" + escaped.join("[0-9a-f]{8}") + "$");
        QVERIFY2(pattern.match(made.first()).hasMatch(), qPrintable(made.first()));
        const GammaRamp want = ramp == "linear" ? BuiltInCurves.linearRamp
            : ramp.startsWith("profile")        ? ProfileRamp(ramp.back().digitValue())
                                                : FindTint(ramp)->ramp;
        QVERIFY(RampsEqual(VcgtOf(path), want));
    } else if (handed != "own") {
        path = QString(handed).replace("%1", file);
    }
    QString outcome;
    if (refuse)
        outcome = "(Not handed to the desktop)\n\n";
    else if (!path.isEmpty())
        outcome = "(Handed to the desktop: " + path + ")\n\n";
    COMPARE_LOG(LogSince(0),
                "[t]Monitor, resolution, and / or mode change(s) detected.\n\n[t]Current monitor:\n"
                    + QString::fromLatin1(monitorLogName) + "\n" + QString(heading).replace("%1", file) + outcome);
    QCOMPARE((*fake_)->DesktopProfile(0), path.isEmpty() ? ownProfile : QFile::encodeName(path));
    // Loaded, for the status, is the desktop taking the profile.
    QCOMPARE(KeptState(), refuse         ? QString("failed to load")
                              : path.isEmpty() ? QString("the desktop's own profile")
                                               : QString("taken by the desktop"));
    // The tables are the desktop's: not a context is made, not a ramp set.
    QCOMPARE((*fake_)->CallCounts().createContext, 0);
    QCOMPARE((*fake_)->CallCounts().setGammaRamp, 0);
    QCOMPARE((*fake_)->CallCounts().getGammaRamp, 0);

    // Nothing changed: the next polls are silent and hand nothing over.
    const qsizetype mark = LogSize();
    const std::size_t handedCount = (*fake_)->HandedProfiles(0).size();
    for (int i = 0; i < 3; ++i)
        PollOnce(pollList_);
    COMPARE_LOG(LogSince(mark), QString());
    QCOMPARE((*fake_)->HandedProfiles(0).size(), handedCount);
}

// Per mode: a mode with a profile hands it over, a mode without one gives
// the desktop its own choice back, and back again.
void TestLoopHandOver::modeChangeSwitchesProfile()
{
    Build(iccPath_, true);
    PollOnce(pollList_);
    QCOMPARE((*fake_)->DesktopProfile(0), QFile::encodeName(iccPath_));
    (*fake_)->SetCurrentModeIndex(0, 1);
    PollOnce(pollList_);
    QCOMPARE((*fake_)->DesktopProfile(0), ownProfile);
    (*fake_)->SetCurrentModeIndex(0, 0);
    PollOnce(pollList_);
    QCOMPARE((*fake_)->DesktopProfile(0), QFile::encodeName(iccPath_));
    const std::vector<QByteArray> want = { QFile::encodeName(iccPath_), QByteArray(), QFile::encodeName(iccPath_) };
    QCOMPARE((*fake_)->HandedProfiles(0), want);
}

// Another program (or the desktop's settings) changes the profile in force:
// with lock on the next poll hands it back, once per change, also when the
// desktop refuses; with lock off the change stays.
void TestLoopHandOver::lockPutsBackOncePerChange()
{
    Build(QStringLiteral("CYAN"));
    PollOnce(pollList_);
    const QByteArray mine = (*fake_)->DesktopProfile(0);
    QCOMPARE(mine, QFile::encodeName(Made("CYAN tint.icc")));

    (*fake_)->SetDesktopProfile(0, "/elsewhere/other.icc");
    qsizetype mark = LogSize();
    PollOnce(pollList_);
    PollOnce(pollList_);
    const QString head
        = "[t]Preserving - Current monitor:\n" + QString::fromLatin1(monitorLogName) + "\nSetting back CYAN tint\n";
    COMPARE_LOG(LogSince(mark), head + "(Handed back to the desktop: " + Made("CYAN tint.icc") + ")\n\n");
    QCOMPARE((*fake_)->DesktopProfile(0), mine);

    (*fake_)->RefuseProfiles(0, true);
    (*fake_)->SetDesktopProfile(0, "/elsewhere/other.icc");
    mark = LogSize();
    for (int i = 0; i < 3; ++i)
        PollOnce(pollList_);
    COMPARE_LOG(LogSince(mark), head + "(Not handed back to the desktop)\n\n");
    QCOMPARE((*fake_)->DesktopProfile(0), QByteArray("/elsewhere/other.icc"));

    (*fake_)->RefuseProfiles(0, false);
    (*fake_)->SetDesktopProfile(0, "/elsewhere/third.icc");
    AppSettings.lockLoadedProfiles = false;
    mark = LogSize();
    PollOnce(pollList_);
    COMPARE_LOG(LogSince(mark), QString());
    QCOMPARE((*fake_)->DesktopProfile(0), QByteArray("/elsewhere/third.icc"));
}

void TestLoopHandOver::switchNow_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("lines"); // after "Yeah man\n"
    QTest::addColumn<QString>("inForce"); // "own", "icc" or a made profile's name

    const QString head = "[t]Changing Profile - Current monitor:\n" + QString::fromLatin1(monitorLogName) + "\nChanging to ";
    // clang-format off
    QTest::newRow("ICC profile") << "icc" << head + "color profile: %1\n(Handed to the desktop: %1)\n\n" << "icc";
    QTest::newRow("tint")        << "BLUE" << head + "BLUE tint\n(Handed to the desktop: %2)\n\n" << "BLUE tint.icc";
    QTest::newRow("LINEAR")      << "LINEAR" << head + "linear display calibration\n(Handed to the desktop: %2)\n\n"
        << "LINEAR.icc";
    QTest::newRow("NULL: the desktop's own back") << "NULL" << "" << "own";
    QTest::newRow("none: the desktop's own back") << "" << "" << "own";
    // clang-format on
}

// SwitchNow hands the current entry's association over at once; "NULL" and
// no association give the desktop its own choice back without a line.
void TestLoopHandOver::switchNow()
{
    QFETCH(QString, name);
    QFETCH(QString, lines);
    QFETCH(QString, inForce);
    Build(QStringLiteral("RED"));
    PollOnce(pollList_);
    QCOMPARE((*fake_)->DesktopProfile(0), QFile::encodeName(Made("RED tint.icc")));

    LiveDisplayEntry* entry = liveDisplays.first();
    if (name == "icc") {
        SetEntryProfile(*entry, iccPath_);
        SetEntryRamp(*entry, ProfileRamp());
        entry->hasFileRamp = true;
    } else {
        SetEntryProfile(*entry, name);
        entry->hasFileRamp = false;
    }
    liveDisplays.current = entry;
    const qsizetype mark = LogSize();
    SwitchNow();
    const QString made = inForce.endsWith(".icc") ? Made(inForce) : QString();
    COMPARE_LOG(LogSince(mark), "Yeah man\n" + QString(lines).replace("%1", iccPath_).replace("%2", made));
    const QByteArray want = inForce == "own" ? ownProfile
        : inForce == "icc"                   ? QFile::encodeName(iccPath_)
                                             : QFile::encodeName(made);
    QCOMPARE((*fake_)->DesktopProfile(0), want);
}

void TestLoopHandOver::exitGivesDesktopItsOwnBack_data()
{
    QTest::addColumn<bool>("running");
    QTest::addColumn<bool>("treeWasLoaded");
    QTest::addColumn<bool>("linearOnExit");
    QTest::addColumn<QString>("name");
    QTest::newRow("running, loaded tree") << true << true << true << "RED";
    QTest::newRow("stopped") << false << true << true << "RED";
    QTest::newRow("no tree loaded, linear on exit off") << true << false << false << "RED";
    QTest::newRow("nothing handed over") << true << true << true << "NULL";
}

// The exit always gives the desktop its own profiles back: a keeper that has
// quit leaves no desktop setting changed, whatever loadLinearCurveOnExit says.
// File > Stop does so only with loadLinearCurveOnExit, as it loads linear
// ramps elsewhere.
void TestLoopHandOver::exitGivesDesktopItsOwnBack()
{
    QFETCH(bool, running);
    QFETCH(bool, treeWasLoaded);
    QFETCH(bool, linearOnExit);
    QFETCH(QString, name);
    Build(name);
    treeLoaded = treeWasLoaded;
    AppSettings.loadLinearCurveOnExit = linearOnExit;
    AppSettings.pollingPeriod = 60000;
    if (running) {
        suppressChangeMessage = true;
        QVERIFY(StartLoopAndWait(1));
    } else {
        PollOnce(pollList_);
    }
    const bool handed = name != "NULL";
    QCOMPARE((*fake_)->DesktopProfile(0), handed ? QFile::encodeName(Made("RED tint.icc")) : ownProfile);

    const qsizetype mark = LogSize();
    StopLoopForExit();
    const QString log = LogSince(mark);
    QCOMPARE(log.startsWith("Stopping loop...\n\n"), running);
    QCOMPARE(log.endsWith("[t]Giving the desktop its own color profiles back...\n\n"), handed);
    QVERIFY(!log.contains("Loading linear gamma ramps"));
    QCOMPARE((*fake_)->Restores(), handed ? 1 : 0);
    QCOMPARE((*fake_)->DesktopProfile(0), ownProfile);
    QCOMPARE((*fake_)->CallCounts().setGammaRamp, 0);
}

void TestLoopHandOver::madeProfilesWrittenOnce()
{
    // File > Stop with loadLinearCurveOnExit gives the desktop its own back
    // and the next start hands the tint over again, from the same file.
    Build(QStringLiteral("GREEN"));
    AppSettings.pollingPeriod = 60000;
    suppressChangeMessage = true;
    loopOn = false;
    ToggleLoop();
    QVERIFY(WaitForPolls(1));
    const QString path = Made("GREEN tint.icc");
    QCOMPARE((*fake_)->DesktopProfile(0), QFile::encodeName(path));
    const QDateTime written = QFileInfo(path).lastModified();
    ToggleLoop();
    QCOMPARE((*fake_)->DesktopProfile(0), ownProfile);
    QCOMPARE((*fake_)->Restores(), 1);

    QTest::qSleep(20); // a rewrite would show in the file's time
    ForgetDesktopProfileFiles(); // as a new run of the program
    ToggleLoop();
    QVERIFY(WaitForPolls(1));
    QCOMPARE((*fake_)->DesktopProfile(0), QFile::encodeName(path));
    QCOMPARE(QFileInfo(path).lastModified(), written);

    // One of ours that holds another ramp (made by an earlier version) is
    // written again before it is handed over.
    StopLoopThread();
    QString reason;
    QVERIFY(WriteRampProfile(path, FindTint("RED")->ramp, QStringLiteral("Rampkeeper GREEN tint"), reason));
    ClearDisplays(liveDisplays);
    PollOnce(pollList_);
    QVERIFY(RampsEqual(VcgtOf(path), FindTint("GREEN")->ramp));
    QCOMPARE((*fake_)->DesktopProfile(0), QFile::encodeName(path));
}

// A file the program did not make under a made profile's name (the user's
// notes, another profile, a link to a file elsewhere, a FIFO) is left as it
// is, said once, and the profile gets the next free name. The file a link
// names, outside the data folder, is never written.
void TestLoopHandOver::madeProfileNameTaken_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("the user's notes") << "notes";
    QTest::newRow("another profile") << "profile";
    QTest::newRow("link to a file elsewhere") << "link";
    QTest::newRow("dangling link") << "dangling";
    QTest::newRow("FIFO") << "fifo";
}

void TestLoopHandOver::madeProfileNameTaken()
{
    QFETCH(QString, kind);
    QVERIFY(QDir().mkpath(data_.filePath("Profiles")));
    const QString taken = Made("YELLOW tint.icc");
    QTemporaryDir elsewhere;
    const QString target = elsewhere.filePath("precious.icc");
    const QByteArray notes = "my notes about the yellow tint\n";
    if (kind == "notes")
        QVERIFY(WriteAll(taken, notes));
    else if (kind == "profile")
        QVERIFY(WriteAll(taken, LcmsVcgtProfile(ProfileRamp())));
    else if (kind == "fifo")
        QCOMPARE(::mkfifo(QFile::encodeName(taken).constData(), 0600), 0);
    else
        QVERIFY(QFile::link(target, taken));
    if (kind == "link")
        QVERIFY(WriteAll(target, notes));
    const QByteArray before = kind == "profile" ? LcmsVcgtProfile(ProfileRamp()) : notes;

    Build(QStringLiteral("YELLOW"));
    PollOnce(pollList_);
    ClearDisplays(liveDisplays);
    PollOnce(pollList_); // a second apply pass: said once
    const QString used = Made("YELLOW tint 2.icc");
    QCOMPARE((*fake_)->DesktopProfile(0), QFile::encodeName(used));
    QVERIFY(RampsEqual(VcgtOf(used), FindTint("YELLOW")->ramp));
    const QString line = taken
        + " is not a color profile Rampkeeper made; it is left as it is, and YELLOW tint 2.icc "
          "is used instead.\n";
    QCOMPARE(LogSince(0).count(line), 1);
    QVERIFY2(LogSince(0).contains("Loading YELLOW tint\n" + line + "(Handed to the desktop: " + used + ")\n\n"),
             qPrintable(LogSince(0)));
    const QFileInfo after(taken);
    QCOMPARE(after.isSymLink(), kind == "link" || kind == "dangling");
    if (kind == "notes" || kind == "profile")
        QCOMPARE(ReadAll(taken), before);
    if (kind == "link")
        QCOMPARE(ReadAll(target), notes);
    QCOMPARE(QFileInfo::exists(target), kind == "link");
}

// A profile that cannot be written is not handed over, and the log says why.
void TestLoopHandOver::unwritableFolder()
{
    QVERIFY(WriteAll(data_.filePath("Profiles"), "a file where the folder should be"));
    Build(QStringLiteral("YELLOW"));
    PollOnce(pollList_);
    const QString log = LogSince(0);
    QVERIFY2(log.contains("Loading YELLOW tint\nFailed to write color profile: " + Made("YELLOW tint.icc") + "\n"),
             qPrintable(log));
    QVERIFY2(log.endsWith("(Not handed to the desktop)\n\n"), qPrintable(log));
    QCOMPARE((*fake_)->DesktopProfile(0), ownProfile);
    QVERIFY((*fake_)->HandedProfiles(0).empty());
}

QTEST_GUILESS_MAIN(TestLoopHandOver)
#include "test_loop_handover.moc"

// The desktop multiplies its own night light onto the profile it was handed:
// Rampkeeper's, turned on in a file from another desktop, writes nothing,
// says nothing, and the status says 6500 K.
void TestLoopHandOver::nightLightLeftToTheDesktop()
{
    Build(QStringLiteral("CYAN"));
    NightSettings.nightLight = true;
    NightSettings.nightLightSchedule = NightSchedule::Always;
    NightLight::Instance().TakeSettings();
    PollOnce(pollList_);
    const qsizetype mark = LogSize();
    const int setBefore = (*fake_)->CallCounts().setGammaRamp;
    NightLightPass();
    PollOnce(pollList_);
    QCOMPARE(LogSince(mark), QString());
    QCOMPARE((*fake_)->CallCounts().setGammaRamp, setBefore);
    QCOMPARE((*fake_)->DesktopProfile(0), QFile::encodeName(Made("CYAN tint.icc")));
    QCOMPARE(liveDisplays.first()->heldKelvin, 6500);
}
