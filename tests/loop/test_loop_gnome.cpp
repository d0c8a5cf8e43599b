// The loop on GNOME as users run it: real mutter as the window manager of a
// dummy X server, real colord, Night Light played by python-dbusmock
// (tests/support/gnomerig.h). The association in force becomes colord's
// default for the monitor, mutter loads it into the X server's table (read
// back here as another X client reads it), Night Light works on top, nothing
// is loaded twice, a change made by another program is undone with lock on,
// the exit gives the user's own profile back, and a kill leaves no profile
// the program registered itself.

#include "support/loopfixture.h"

#include "display/display.h"
#include "display/gnome/gnomedisplay.h"
#include "display/x11/x11display.h"
#include "loop/desktopprofiles.h"
#include "profile/profile.h"
#include "support/gnomerig.h"
#include "support/testfiles.h"
#include "support/vcgtprofile.h"
#include "support/waitfor.h"
#include "support/xtest.h"

#include <QDir>
#include <QElapsedTimer>
#include <QScopeGuard>

#include <cstdlib>
#include <functional>
#include <thread>

using namespace loopfixture;

namespace {

const QString bluish = QStringLiteral("/usr/share/color/icc/colord/Bluish.icc");

// Largest difference between two ramps, over all entries.
int Distance(const GammaRamp& a, const GammaRamp& b)
{
    int most = 0;
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 256; ++i)
            most = std::max(most, std::abs(int(a[c][i]) - int(b[c][i])));
    return most;
}

// mutter computes its table from the vcgt on its own: equal within one
// 8-bit step.
constexpr int oneStep = 257;

} // namespace

class TestLoopGnome : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void profileAndTintReachTheTable();
    void profileWithoutCalibration();
    void nightLightOnTop();
    void nothingLoadedTwice();
    void lockPutsBackAChangeBehindItsBack();
    void exitGivesTheUsersOwnBack();
    void exitKeepsAChoiceMadeMeanwhile();
    void switchesGiveTheDesktopsOwnBack_data();
    void switchesGiveTheDesktopsOwnBack();
    void lateHandOverIsTaken_data();
    void lateHandOverIsTaken();
    void killedItsRegisteredProfileGoes();
    void killedRunIsTakenOver_data();
    void killedRunIsTakenOver();
    void stalledColordHoldsNoExit();
    void killedRunGivenBackWithoutHandOver();

private:
    // The X server's table of DUMMY0, as another program reads it.
    GammaRamp Table()
    {
        ScopedDeviceContext dc(reader_.get(), reader_->CreateContext("DUMMY0"));
        DeviceRampBlock block;
        GammaRamp ramp;
        if (reader_->GetGammaRamp(dc.get(), block))
            RampFromDeviceLayout(ramp, block);
        return ramp;
    }
    bool TableNear(const GammaRamp& want, int tolerance = oneStep, int timeoutMs = 5000)
    {
        return WaitFor([&] { return Distance(Table(), want) <= tolerance; }, timeoutMs);
    }
    // DUMMY0 in the tree, global, with the association name (a profile file
    // read as the program reads it).
    void Associate(const QString& name);
    // The loop keeping the association with lock on, polling every 100 ms,
    // after its first pass.
    bool StartKeeping(const QString& name)
    {
        Associate(name);
        AppSettings.lockLoadedProfiles = true;
        AppSettings.pollingPeriod = 100;
        suppressChangeMessage = true;
        return !QTest::currentTestFailed() && StartLoopAndWait(1);
    }
    QString LogSince(qsizetype mark) { return Normalised(log_.Text().mid(mark)); }

    GnomeRig rig_;
    std::unique_ptr<X11Display> reader_;
    std::unique_ptr<DisplayInterface> previous_;
    TestLog log_;
    QTemporaryDir data_;
    QString profile_; // an ICC profile whose vcgt is ProfileRamp()
    GammaRamp ownTable_; // the table of mutter's own profile, before the program
    LiveDisplayList pollList_;
};

void TestLoopGnome::initTestCase()
{
    GnomeRig::Options options;
    options.edid = ReadAll(QStringLiteral(RK_TEST_DATA_DIR "/edid/dell-1909w-normal.bin"));
    QVERIFY2(rig_.Start(options), qPrintable(rig_.Problem()));
    reader_ = std::make_unique<X11Display>(rig_.XDisplay());
    previous_ = SetActiveDisplay(std::make_unique<GnomeDisplay>(std::make_unique<X11Display>(rig_.XDisplay())));
    profile_ = data_.filePath("Monitor 1.icc");
    QVERIFY(WriteAll(profile_, LcmsVcgtProfile(ProfileRamp())));
    SetDesktopProfileFolder(data_.path());
    SetDisplayDataFolder(QFile::encodeName(data_.path()).toStdString());
    ownTable_ = Table();
}

void TestLoopGnome::cleanupTestCase()
{
    SetActiveDisplay(std::move(previous_));
    SetDesktopProfileFolder(QString());
    SetDisplayDataFolder(std::string());
    reader_.reset();
    rig_.Stop();
}

void TestLoopGnome::init()
{
    ResetLoopState();
    ForgetDesktopProfileFiles();
    QVERIFY(log_.Open());
}

void TestLoopGnome::cleanup()
{
    StopLoopThread();
    ActiveDisplay().RestoreDesktopProfiles();
    ClearDisplays(liveDisplays);
    rig_.SetTemperature(6500);
    log_.Close();
}

void TestLoopGnome::Associate(const QString& name)
{
    LiveDisplayList list;
    PollDisplays(list);
    QCOMPARE(list.Count(), 1);
    Mode* mode = AddGlobalMonitor(list.first()->displayDevice, name);
    if (name.startsWith('/'))
        QVERIFY(GiveProfileFile(mode, name));
}

// A profile association: colord's default for DUMMY0's device is the file
// itself, and its calibration is in the table; switched to a tint at once,
// the tint's profile is the default and the tint is in the table.
void TestLoopGnome::profileAndTintReachTheTable()
{
    Associate(profile_);
    PollOnce(pollList_);
    QCOMPARE(rig_.DefaultProfileFile(), profile_);
    QVERIFY2(TableNear(ProfileRamp()), qPrintable(QString::number(Distance(Table(), ProfileRamp()))));
    const QString device = rig_.DeviceId();
    COMPARE_LOG(LogSince(0),
                "[t]Monitor, resolution, and / or mode change(s) detected.\n\n[t]Current monitor:\n"
                    + QString::fromLatin1(MonitorLogName(liveDisplays.first()->displayDevice)) + "\nApplying color profile: "
                    + profile_ + "\ncolord: " + profile_ + " is the default profile of device " + device
                    + " (DUMMY0); mutter loads its calibration.\n(Handed to the desktop: " + profile_
                    + ")\n\n"
                    // On X11 the profile is also where X programs look for
                    // it: the output's property; the root window's is mutter's.
                    + "[t]Color profiles for color-managed programs:\nPublished " + profile_
                    + " as _ICC_PROFILE of DUMMY0\n\n");

    LiveDisplayEntry* entry = liveDisplays.first();
    SetEntryProfile(*entry, QStringLiteral("RED"));
    entry->hasFileRamp = false;
    liveDisplays.current = entry;
    SwitchNow();
    const QString tint = QDir(DesktopProfileFolder()).filePath("RED tint.icc");
    QCOMPARE(rig_.DefaultProfileFile(), tint);
    QVERIFY(TableNear(FindTint("RED")->ramp));
    // The program's profile is the only one it added to the device.
    QCOMPARE(rig_.DeviceProfileFiles().count(profile_), 1);
}

// A display profile without calibration curves is handed over as it is, and
// mutter loads none from it: the bluish table of the default before gives
// way to the linear ramp, which is what the loop holds for such a profile.
void TestLoopGnome::profileWithoutCalibration()
{
    const QString plain = data_.filePath("Display P3.icc");
    QVERIFY(WriteAll(plain, DisplayProfile(QByteArray())));
    QVERIFY(rig_.MakeDefaultElsewhere(bluish));
    QVERIFY(WaitFor([&] { return Distance(Table(), BuiltInCurves.linearRamp) > oneStep; }));
    Associate(plain);
    PollOnce(pollList_);
    QCOMPARE(rig_.DefaultProfileFile(), plain);
    QVERIFY2(TableNear(BuiltInCurves.linearRamp),
             qPrintable(QString::number(Distance(Table(), BuiltInCurves.linearRamp))));
}

// Night Light at 4000 K warms the calibration, not the bare table: mutter
// multiplies the profile's curves by its factors (about 1.0, 0.83, 0.65),
// and the lock check does not take that for a change.
void TestLoopGnome::nightLightOnTop()
{
    Associate(profile_);
    AppSettings.lockLoadedProfiles = true;
    PollOnce(pollList_);
    QVERIFY(TableNear(ProfileRamp()));
    QVERIFY(rig_.SetTemperature(4000));
    const GammaRamp calibration = ProfileRamp();
    const auto ratio = [&](const GammaRamp& table, int c) { return double(table[c][200]) / calibration[c][200]; };
    QVERIFY2(WaitFor([&] { return ratio(Table(), 2) < 0.8; }), rig_.MutterLog().constData());
    const GammaRamp warm = Table();
    QVERIFY2(qAbs(ratio(warm, 0) - 1.0) < 0.02, qPrintable(QString::number(ratio(warm, 0))));
    QVERIFY2(ratio(warm, 1) > 0.78 && ratio(warm, 1) < 0.88, qPrintable(QString::number(ratio(warm, 1))));
    QVERIFY2(ratio(warm, 2) > 0.58 && ratio(warm, 2) < 0.72, qPrintable(QString::number(ratio(warm, 2))));

    const qsizetype mark = log_.Text().size();
    for (int i = 0; i < 5; ++i)
        PollOnce(pollList_);
    COMPARE_LOG(LogSince(mark), QString());
    QCOMPARE(Distance(Table(), warm), 0);
    QVERIFY(rig_.SetTemperature(6500));
    QVERIFY(TableNear(ProfileRamp()));
}

// The loop running with lock on for some seconds: the first pass hands the
// profile over, then nothing is handed over, written or loaded again.
void TestLoopGnome::nothingLoadedTwice()
{
    QVERIFY(StartKeeping(profile_));
    QVERIFY(TableNear(ProfileRamp()));
    QTest::qWait(500); // mutter's answer to the hand-over
    const int updates = rig_.MutterUpdates();
    const qsizetype mark = log_.Text().size();
    const std::uint64_t polls = loopThread->PollCount();
    QTest::qWait(3000);
    QVERIFY(loopThread->PollCount() > polls + 10);
    QCOMPARE(rig_.MutterUpdates(), updates);
    COMPARE_LOG(LogSince(mark), QString());
}

// Another program (colormgr, as GNOME Settings does) makes another profile
// the default: with lock on the program's comes back once, with the lines
// saying so; with lock off the change stays.
void TestLoopGnome::lockPutsBackAChangeBehindItsBack()
{
    // Bluish on the device already: making it the default again is one
    // change (adding it would be another).
    QVERIFY(rig_.MakeDefaultElsewhere(bluish));
    QVERIFY(StartKeeping(profile_));
    QCOMPARE(rig_.DefaultProfileFile(), profile_);
    const qsizetype mark = log_.Text().size();

    QVERIFY(rig_.MakeDefaultElsewhere(bluish));
    QVERIFY2(WaitFor([&] { return rig_.DefaultProfileFile() == profile_ && log_.Text().size() > mark; }),
             log_.Text().constData());
    QVERIFY(TableNear(ProfileRamp()));
    QTest::qWait(500);
    COMPARE_LOG(LogSince(mark),
                "[t]Preserving - Current monitor:\n" + QString::fromLatin1(MonitorLogName(liveDisplays.first()->displayDevice))
                    + "\nSetting back color profile: " + profile_ + "\ncolord: " + profile_
                    + " is the default profile of device " + rig_.DeviceId()
                    + " (DUMMY0); mutter loads its calibration.\n(Handed back to the desktop: " + profile_ + ")\n\n");

    StopLoopThread();
    AppSettings.lockLoadedProfiles = false;
    StartLoopThread();
    QVERIFY(rig_.MakeDefaultElsewhere(bluish));
    QTest::qWait(1500);
    QCOMPARE(rig_.DefaultProfileFile(), bluish);
}

// The user's own default (here Bluish, chosen before the program ran) and
// its calibration are back after the exit, and nothing the program added
// stays with the device.
void TestLoopGnome::exitGivesTheUsersOwnBack()
{
    QVERIFY(rig_.MakeDefaultElsewhere(bluish));
    QVERIFY(WaitFor([&] { return Distance(Table(), ownTable_) > oneStep; }));
    QTest::qWait(300);
    const GammaRamp users = Table();
    const QStringList before = rig_.DeviceProfileFiles();

    Associate(QStringLiteral("CYAN"));
    treeLoaded = true;
    suppressChangeMessage = true;
    QVERIFY(StartLoopAndWait(1));
    QVERIFY(TableNear(FindTint("CYAN")->ramp));
    StopLoopForExit();
    QCOMPARE(rig_.DefaultProfileFile(), bluish);
    QCOMPARE(rig_.DeviceProfileFiles(), before);
    QVERIFY(TableNear(users, 0));
    QVERIFY(log_.Text().contains("Giving the desktop its own color profiles back...\n\ncolord: device "));
}

// The user picks another profile in GNOME Settings while the program keeps
// its own with lock on: the program's comes back while it runs, and the
// user's pick, the newest choice, is what GNOME has after the exit.
void TestLoopGnome::exitKeepsAChoiceMadeMeanwhile()
{
    QVERIFY(StartKeeping(profile_));
    QVERIFY(rig_.MakeDefaultElsewhere(bluish));
    QVERIFY(WaitFor([&] { return rig_.DefaultProfileFile() == profile_ && log_.Text().contains("Handed back"); }));
    StopLoopForExit();
    QCOMPARE(rig_.DefaultProfileFile(), bluish);
    QVERIFY(!rig_.DeviceProfileFiles().contains(profile_));
}

// Switching from one association to another: the defaults the program's own
// switches pass through are not the desktop's choice, and the exit gives
// back the default from before the program (mutter's own, from the EDID),
// whatever the program held first and whether that stays on the device.
void TestLoopGnome::switchesGiveTheDesktopsOwnBack_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    // clang-format off
    QTest::newRow("profile on the device, then a tint") << bluish     << "RED";
    QTest::newRow("profile, then a tint")               << "profile"  << "RED";
    QTest::newRow("tint, then a profile on the device") << "CYAN"     << bluish;
    // clang-format on
}

void TestLoopGnome::switchesGiveTheDesktopsOwnBack()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    if (first == QLatin1String("profile"))
        first = profile_;
    QString own;
    for (const QString& file : rig_.DeviceProfileFiles())
        own = file.contains("/edid-") ? file : own;
    QVERIFY2(!own.isEmpty(), qPrintable(rig_.DeviceProfileFiles().join(' ')));
    // Bluish on the device, below the desktop's own default.
    QVERIFY(rig_.MakeDefaultElsewhere(bluish));
    QVERIFY(rig_.MakeDefaultElsewhere(own));
    const QStringList before = rig_.DeviceProfileFiles();

    Associate(first);
    PollOnce(pollList_);
    QCOMPARE(KeptState(), QStringLiteral("taken by the desktop"));
    LiveDisplayEntry* entry = liveDisplays.first();
    SetEntryProfile(*entry, second);
    entry->hasFileRamp = second.startsWith('/');
    if (entry->hasFileRamp)
        entry->ramp = VcgtOf(second);
    liveDisplays.current = entry;
    SwitchNow();
    QCOMPARE(KeptState(), QStringLiteral("taken by the desktop"));
    QVERIFY(rig_.DefaultProfileFile() != own);
    StopLoopForExit();
    QCOMPARE(rig_.DefaultProfileFile(), own);
    QCOMPARE(rig_.DeviceProfileFiles(), before);
}

// A monitor plugged in before mutter has made its colord device: the
// hand-over finishes when mutter makes it, and from then on the status says
// the desktop took the profile, also when no pass of the loop has a reason
// to run (lock off).
void TestLoopGnome::lateHandOverIsTaken_data()
{
    // Each row a monitor mutter has never seen, on an output of its own: a
    // dummy output stays connected once attached, and mutter keeps its
    // device.
    QTest::addColumn<bool>("lock");
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("edid");
    // clang-format off
    QTest::newRow("lock on")  << true  << 1 << "aoc-2475w1-unit-a.bin";
    QTest::newRow("lock off") << false << 2 << "lg-19eb13-serialnumber.bin";
    // clang-format on
}

void TestLoopGnome::lateHandOverIsTaken()
{
    QFETCH(bool, lock);
    QFETCH(int, index);
    QFETCH(QString, edid);
    const QByteArray connector = "DUMMY" + QByteArray::number(index);
    QVERIFY(rig_.HoldMutter(true));
    auto unplug = qScopeGuard([&] {
        rig_.HoldMutter(false);
        StopLoopThread();
        // mutter 43 crashes on a monitor switched off before its colour
        // device is ready.
        const QByteArray device = rig_.DeviceId(connector).toUtf8();
        WaitFor(
            [&] { return device.isEmpty() || rig_.MutterLog().contains("Color device '" + device + "' is ready"); });
        rig_.KeepOnlyMonitor(rig_.Connector());
        WaitFor([] {
            LiveDisplayList attached;
            PollDisplays(attached);
            return attached.Count() == 1;
        });
    });
    // At a hot-plug mutter switches on every monitor still connected, the
    // earlier rows' too, at the mode it gives each: so attached, going on
    // it changes no mode, and the loop has no reason for a pass.
    // The EDID after the mode: the probe that attaching makes clears the
    // EDID of an output not yet connected.
    QString error;
    for (int i = 1; i <= index; ++i)
        QVERIFY2(AttachOutput(rig_.XDisplay(), i, QStringLiteral("2048x1536"), &error), qPrintable(error));
    QVERIFY2(SetOutputEdid(rig_.XDisplay(), connector, ReadAll(RK_TEST_DATA_DIR "/edid/" + edid), &error),
             qPrintable(error));
    LiveDisplayList list;
    PollDisplays(list);
    QCOMPARE(list.Count(), 1 + index);
    LiveDisplayEntry* plugged = list.first();
    while (plugged && connector != plugged->displayDevice.DeviceName)
        plugged = plugged->next.get();
    QVERIFY(plugged);
    QVERIFY(GiveProfileFile(AddGlobalMonitor(plugged->displayDevice, profile_), profile_));
    const auto state = [&] { return KeptStateOf(QString::fromLatin1(connector)); };

    AppSettings.lockLoadedProfiles = lock;
    AppSettings.pollingPeriod = 1000; // with lock off the next safety poll is a minute away
    suppressChangeMessage = true;
    QVERIFY(StartLoopAndWait(1));
    QCOMPARE(state(), QStringLiteral("failed to load"));
    QVERIFY(log_.Text().contains("colord has no device for " + connector + " yet"));
    QVERIFY(rig_.HoldMutter(false));
    QVERIFY2(WaitFor([&] { return rig_.DefaultProfileFile(connector) == profile_; }, 15000),
             rig_.MutterLog().constData());
    QVERIFY2(WaitFor([&] { return state() == QLatin1String("taken by the desktop"); }, 3000), log_.Text().constData());
}

// Killed, the program gives nothing back, but a profile it registered with
// colord itself (a file colord did not know) lives only as long as its
// connection: colord drops it, and the device's own default is back at once.
void TestLoopGnome::killedItsRegisteredProfileGoes()
{
    const QString own = rig_.DefaultProfileFile();
    const QStringList before = rig_.DeviceProfileFiles();
    QVERIFY(StartKeeping(profile_));
    QCOMPARE(rig_.DefaultProfileFile(), profile_);
    StopLoopThread();
    // The connection to colord goes without a word, as a killed program's does.
    SetActiveDisplay(std::make_unique<GnomeDisplay>(std::make_unique<X11Display>(rig_.XDisplay())));
    QVERIFY(WaitFor([&] { return rig_.DefaultProfileFile() == own; }));
    QCOMPARE(rig_.DeviceProfileFiles(), before);
}

void TestLoopGnome::killedRunIsTakenOver_data()
{
    QTest::addColumn<QString>("association");
    QTest::newRow("a profile colord did not know") << profile_;
    QTest::newRow("a profile colord holds") << bluish;
}

// Killed while its profile was the default, the program leaves traces in
// colord: a profile colord knew stays the default, and one it registered
// for the program is made the default again by colord when the next run
// registers it. The next run hands it over without a word of refusal,
// counts it as loaded, and gives the desktop its own default back at the
// exit.
void TestLoopGnome::killedRunIsTakenOver()
{
    QFETCH(QString, association);
    const QString own = rig_.DefaultProfileFile();
    const QStringList before = rig_.DeviceProfileFiles();
    QVERIFY(StartKeeping(association));
    QCOMPARE(rig_.DefaultProfileFile(), association);
    StopLoopThread();
    // The connection to colord goes without a word, as a killed program's does.
    SetActiveDisplay(std::make_unique<GnomeDisplay>(std::make_unique<X11Display>(rig_.XDisplay())));
    ForgetDesktopProfileFiles();
    ForgetKeptStatus();
    ClearDisplays(liveDisplays);

    const qsizetype mark = log_.Text().size();
    QVERIFY(StartLoopAndWait(1)); // the next run
    QCOMPARE(rig_.DefaultProfileFile(), association);
    QVERIFY2(LogSince(mark).contains("(Handed to the desktop: " + association + ")"), qPrintable(LogSince(mark)));
    QVERIFY2(!LogSince(mark).contains("refused"), qPrintable(LogSince(mark)));
    QCOMPARE(KeptState(), QStringLiteral("taken by the desktop"));
    StopLoopForExit();
    QCOMPARE(rig_.DefaultProfileFile(), own);
    if (association == profile_)
        QCOMPARE(rig_.DeviceProfileFiles(), before);
}

// colord stops answering (hung, or each call taking longer than the exit
// may) while a hand-over waits for it: the exit's calls and the one under
// way share one deadline and the exit ends by it, with a line saying what
// was not given back.
void TestLoopGnome::stalledColordHoldsNoExit()
{
    QVERIFY(StartKeeping(profile_));
    StopLoopThread();
    const QByteArray device = rig_.DeviceId().toUtf8();
    QVERIFY(rig_.HoldColord(true));
    const auto release = qScopeGuard([&] {
        ClearExitDeadline();
        rig_.HoldColord(false);
    });
    const qsizetype mark = log_.Text().size();
    // A hand-over under way, as the loop's would be.
    std::thread handOver([] { ActiveDisplay().AssignProfile("DUMMY0", QFile::encodeName(bluish).toStdString()); });
    QTest::qWait(300);
    QElapsedTimer took;
    took.start();
    StartExitDeadline(std::chrono::seconds(2));
    StopLoopForExit();
    handOver.join();
    QVERIFY2(took.elapsed() < 4000, qPrintable(QString::number(took.elapsed())));
    QVERIFY2(LogSince(mark).contains("colord did not answer before the exit's time ran out: device " + device
                                     + " (DUMMY0) did not get its own default profile back.\n"),
             qPrintable(LogSince(mark)));
}

// The next run hands the monitor nothing (the loop never runs): its exit
// still gives the device the default the killed run recorded, and the
// record goes.
void TestLoopGnome::killedRunGivenBackWithoutHandOver()
{
    const QString own = rig_.DefaultProfileFile();
    QVERIFY(StartKeeping(bluish));
    StopLoopThread();
    SetActiveDisplay(std::make_unique<GnomeDisplay>(std::make_unique<X11Display>(rig_.XDisplay())));
    QVERIFY(QFile::exists(data_.filePath("GnomeProfiles.txt")));
    ForgetDesktopProfileFiles();
    const qsizetype mark = log_.Text().size();
    StopLoopForExit();
    QCOMPARE(rig_.DefaultProfileFile(), own);
    QVERIFY2(LogSince(mark).contains("has its own default profile back, which an earlier run of Rampkeeper changed."),
             qPrintable(LogSince(mark)));
    QVERIFY(!QFile::exists(data_.filePath("GnomeProfiles.txt")));
}

QTEST_GUILESS_MAIN(TestLoopGnome)
#include "test_loop_gnome.moc"
