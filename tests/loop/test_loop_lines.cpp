// The exact log lines and device ramps of every load case of the apply pass,
// the preserve pass, SwitchNow, the linear load and the exit path, failures
// included, one poll at a time on the in-memory display.

#include "support/loopfixture.h"

#include "display/display.h"
#include "support/fakedisplay.h"

using namespace loopfixture;

namespace {

const char* const monitorId = "MONITOR\\RKL0100\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\0000";
// The log names it by its ID, then its connector (here the adapter's name)
// and its name, so a reader can tell which screen it is.
const char* const monitorLogName
    = "MONITOR\\RKL0100\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\0000 (\\\\.\\DISPLAY1, Loop Test 0)";
// What the handle written after "Created hDC" stands for.
const char* const contextNote = " (the handle to \\\\.\\DISPLAY1's gamma table)";
const char* const profilePath = "/profiles/Monitor 1.icc";

// What another program left in the card: no curve the program loads.
GammaRamp Foreign()
{
    GammaRamp ramp;
    for (int i = 0; i < 256; ++i) {
        ramp.red[i] = static_cast<std::uint16_t>(i * 100);
        ramp.green[i] = static_cast<std::uint16_t>(i * 150);
        ramp.blue[i] = static_cast<std::uint16_t>(i * 200);
    }
    return ramp;
}

GammaRamp RampNamed(const QString& which)
{
    if (which == "linear")
        return BuiltInCurves.linearRamp;
    if (which == "profile")
        return ProfileRamp();
    if (which == "foreign")
        return Foreign();
    return FindTint(which)->ramp;
}

} // namespace

class TestLoopLines : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void applyPass_data();
    void applyPass();
    void preservePass_data();
    void preservePass();
    void preserveSkipsUnreadableDevice();
    void switchNow_data();
    void switchNow();
    void loadLinearOnAllMonitors_data();
    void loadLinearOnAllMonitors();
    void exitPath_data();
    void exitPath();
    void loopingReachesTheFileWhateverFollows();
    void nightLitRampRefused();

private:
    // One monitor at 1024x768, in the tree as `tree` says: "global", "mode"
    // (its current mode has a Mode), "nomode" (only another mode has one) or
    // "absent". fileRamp gives the Mode the profile ramp.
    void Build(const QString& tree, const QString& name, bool fileRamp);
    QString LogSince(qsizetype mark) { return Normalised(log_.Text().mid(mark)); }
    qsizetype LogSize() { return log_.Text().size(); }

    std::unique_ptr<FakeDisplayInstall> fake_;
    TestLog log_;
    LiveDisplayList pollList_;
};

void TestLoopLines::init()
{
    ResetLoopState();
    fake_ = std::make_unique<FakeDisplayInstall>();
    const int adapter = (*fake_)->AddAdapter("\\\\.\\DISPLAY1", "Loop Test Adapter");
    (*fake_)->AttachMonitor(adapter, "Loop Test 0", monitorId, "SERIAL1000");
    (*fake_)->SetModes(adapter, { FakeDisplay::MakeMode(1024, 768, 32, 60), FakeDisplay::MakeMode(800, 600, 32, 60) });
    (*fake_)->OverwriteRamp(adapter, Foreign());
    QVERIFY(log_.Open());
}

void TestLoopLines::cleanup()
{
    StopLoopThread();
    ClearDisplays(liveDisplays);
    log_.Close();
    fake_.reset();
}

void TestLoopLines::Build(const QString& tree, const QString& name, bool fileRamp)
{
    LiveDisplayList list;
    PollDisplays(list);
    QCOMPARE(list.Count(), 1);
    const DisplayDeviceA device = list.first()->displayDevice;
    const DevModeA mode = list.first()->displayMode;
    Mode* target = nullptr;
    if (tree == "global") {
        target = AddGlobalMonitor(device, name);
    } else if (tree == "mode") {
        target = AddModeMonitor(device, mode, name);
    } else if (tree == "nomode") {
        target = AddModeMonitor(device, FakeDisplay::MakeMode(1024, 768, 32, 75), name);
    }
    if (target && fileRamp)
        GiveFileRamp(target, name, ProfileRamp());
}

void TestLoopLines::applyPass_data()
{
    QTest::addColumn<QString>("tree");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("fileRamp");
    QTest::addColumn<bool>("linearDefault");
    QTest::addColumn<bool>("refuse");
    QTest::addColumn<QString>("lines"); // after "Created hDC: H\n"
    QTest::addColumn<QString>("ramp"); // what the card holds afterwards
    QTest::addColumn<QString>("state"); // what the status says of it (rampkeeper --status)

    const QString profile = QStringLiteral("Applying color profile: %1\n").arg(profilePath);
    const QString linear = "Loading linear display calibration\n(Loaded linear gamma ramp - hDC = H)\n\n";
    // clang-format off
    QTest::newRow("profile")            << "mode" << profilePath << true << true << false
        << profile + "(Loaded gamma ramp - hDC = H)\n\n" << "profile" << "loaded, verified";
    QTest::newRow("profile refused")    << "mode" << profilePath << true << true << true
        << profile + "(Failed to load gamma ramp - hDC = H)\n\n" << "foreign" << "failed to load";
    QTest::newRow("LINEAR")             << "global" << "LINEAR" << false << false << false
        << linear << "linear" << "loaded, verified";
    QTest::newRow("LINEAR refused")     << "global" << "LINEAR" << false << false << true
        << "Loading linear display calibration\n(Failed to load linear gamma ramp - hDC = H)\n\n" << "foreign"
        << "failed to load";
    QTest::newRow("NULL")               << "mode" << "NULL" << false << true << false
        << "Doing nothing\n" << "foreign" << "left alone";
    QTest::newRow("tint")               << "global" << "MAGENTA" << false << true << false
        << "Loading MAGENTA tint\n(Loaded MAGENTA tint - hDC = H)\n\n" << "MAGENTA" << "loaded, verified";
    QTest::newRow("tint refused")       << "global" << "MAGENTA" << false << true << true
        << "Loading MAGENTA tint\n(Failed to load MAGENTA tint - hDC = H)\n\n" << "foreign" << "failed to load";
    QTest::newRow("none, linear default")    << "global" << "" << false << true << false
        << linear << "linear" << "linear ramp loaded, verified";
    QTest::newRow("none, no linear default") << "global" << "" << false << false << false
        << "Doing nothing\n\n" << "foreign" << "nothing loaded (no association)";
    // A profile file that was not there when the tree was read is looked for
    // again; still missing, the association counts as none.
    const QString missing = QStringLiteral("Failed to open color profile: %1\nThe file is missing.\n\n");
    QTest::newRow("unread profile")     << "mode" << profilePath << false << false << false
        << missing.arg(profilePath) + "Doing nothing\n\n" << "foreign" << "profile not read, nothing loaded";
    QTest::newRow("unread profile, linear default") << "mode" << profilePath << false << true << false
        << missing.arg(profilePath) + linear << "linear" << "profile not read, linear ramp loaded instead";
    QTest::newRow("tint name in lower case is a file name") << "global" << "red" << false << true << false
        << missing.arg("red") + linear << "linear" << "profile not read, linear ramp loaded instead";
    QTest::newRow("not in tree")        << "absent" << "" << false << true << false << "Mon is NULL\n" + linear
        << "linear" << "linear ramp loaded, verified";
    QTest::newRow("no Mode for the current mode") << "nomode" << "RED" << false << false << false
        << "Mode is NULL\nDoing nothing\n\n" << "foreign" << "nothing loaded (no association)";
    // clang-format on
}

void TestLoopLines::applyPass()
{
    QFETCH(QString, tree);
    QFETCH(QString, name);
    QFETCH(bool, fileRamp);
    QFETCH(bool, linearDefault);
    QFETCH(bool, refuse);
    QFETCH(QString, lines);
    QFETCH(QString, ramp);
    QFETCH(QString, state);
    Build(tree, name, fileRamp);
    AppSettings.loadLinearCurveByDefault = linearDefault;
    (*fake_)->RefuseRamps(0, refuse);
    (*fake_)->ClearSetRamps();

    PollOnce(pollList_);
    QVERIFY(pollList_.IsEmpty());
    COMPARE_LOG(LogSince(0),
                "[t]Monitor, resolution, and / or mode change(s) detected.\n\n[t]Current monitor:\n"
                    + QString::fromLatin1(monitorLogName) + "\nCreated hDC: H" + contextNote + "\n" + lines);
    QVERIFY(RampsEqual((*fake_)->StoredRamp(0), RampNamed(ramp)));
    // A file ramp or a tint goes in after a linear ramp; linear goes in directly.
    const std::vector<GammaRamp> set = (*fake_)->SetRamps(0);
    if (!refuse && (ramp == "profile" || ramp == "MAGENTA")) {
        QCOMPARE(set.size(), std::size_t(2));
        QVERIFY(RampsEqual(set[0], BuiltInCurves.linearRamp));
    } else if (!refuse && ramp == "linear") {
        QCOMPARE(set.size(), std::size_t(1));
    }
    QCOMPARE(liveDisplays.first()->profileName, tree == "absent" || tree == "nomode" ? QString() : name);
    QCOMPARE(liveDisplays.first()->hasFileRamp, fileRamp);
    QCOMPARE(KeptState(), state);

    // Nothing changed and the card holds what was loaded (or, refused, the
    // preserve pass finds the difference): the second poll of an accepted
    // load is silent (a missing profile is looked for at apply passes only).
    if (!refuse) {
        const qsizetype mark = LogSize();
        PollOnce(pollList_);
        COMPARE_LOG(LogSince(mark), QString());
    }
}

void TestLoopLines::preservePass_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("fileRamp");
    QTest::addColumn<bool>("linearDefault");
    QTest::addColumn<bool>("refuse");
    QTest::addColumn<QString>("lines"); // one poll's lines
    QTest::addColumn<QString>("ramp");

    const QString head = "[t]Preserving - Current monitor:\n" + QString::fromLatin1(monitorLogName) + "\nSetting back ";
    const QString profile = head + QStringLiteral("color profile: %1\n").arg(profilePath);
    const QString linear = head + "linear display calibration\n";
    // clang-format off
    QTest::newRow("profile")         << profilePath << true << true << false
        << profile + "(Set back gamma ramp - hDC = H)\n\n" << "profile";
    QTest::newRow("profile refused") << profilePath << true << true << true
        << profile + "(Failed to set back gamma ramp - hDC = H)\n\n" << "foreign";
    QTest::newRow("LINEAR")          << "LINEAR" << false << false << false
        << linear + "(Set back linear gamma ramp - hDC = H)\n\n" << "linear";
    QTest::newRow("LINEAR refused")  << "LINEAR" << false << false << true
        << linear + "(Failed to set back linear gamma ramp - hDC = H)\n\n" << "foreign";
    QTest::newRow("tint")            << "CYAN" << false << false << false
        << head + "CYAN tint\n(Set back CYAN tint - hDC = H)\n\n" << "CYAN";
    QTest::newRow("tint refused")    << "CYAN" << false << false << true
        << head + "CYAN tint\n(Failed to set back CYAN tint - hDC = H)\n\n" << "foreign";
    QTest::newRow("NULL")            << "NULL" << false << true << false << "" << "foreign";
    QTest::newRow("none, linear default")    << "" << false << true << false
        << linear + "(Set back linear gamma ramp - hDC = H)\n\n" << "linear";
    QTest::newRow("none, no linear default") << "" << false << false << false << "" << "foreign";
    QTest::newRow("unread profile, linear default") << profilePath << false << true << false
        << linear + "(Set back linear gamma ramp - hDC = H)\n\n" << "linear";
    // clang-format on
}

// Another program loads a ramp; the next poll puts the association back, and
// a refused restore is tried again (and logged) at every poll.
void TestLoopLines::preservePass()
{
    QFETCH(QString, name);
    QFETCH(bool, fileRamp);
    QFETCH(bool, linearDefault);
    QFETCH(bool, refuse);
    QFETCH(QString, lines);
    QFETCH(QString, ramp);
    Build("global", name, fileRamp);
    AppSettings.loadLinearCurveByDefault = linearDefault;
    PollOnce(pollList_);
    (*fake_)->OverwriteRamp(0, Foreign());
    (*fake_)->RefuseRamps(0, refuse);

    const qsizetype mark = LogSize();
    PollOnce(pollList_);
    PollOnce(pollList_);
    COMPARE_LOG(LogSince(mark), refuse ? lines + lines : lines);
    QVERIFY(RampsEqual((*fake_)->StoredRamp(0), RampNamed(ramp)));
    // The status follows the set-back: a refused one is a failed load.
    QCOMPARE(KeptState() == QLatin1String("failed to load"), refuse);

    // With lockLoadedProfiles clear nothing is read or set back.
    AppSettings.lockLoadedProfiles = false;
    (*fake_)->RefuseRamps(0, false);
    (*fake_)->OverwriteRamp(0, Foreign());
    const FakeDisplay::Counts before = (*fake_)->CallCounts();
    PollOnce(pollList_);
    QCOMPARE((*fake_)->CallCounts().getGammaRamp, before.getGammaRamp);
    QVERIFY(RampsEqual((*fake_)->StoredRamp(0), Foreign()));
}

// A device whose ramp cannot be read is skipped quietly at every poll.
void TestLoopLines::preserveSkipsUnreadableDevice()
{
    Build("global", "LINEAR", false);
    PollOnce(pollList_);
    liveDisplays.first()->deviceContext = CreateDeviceContext("\\\\.\\NOWHERE");
    const qsizetype mark = LogSize();
    const FakeDisplay::Counts before = (*fake_)->CallCounts();
    for (int i = 0; i < 3; ++i)
        PollOnce(pollList_);
    COMPARE_LOG(LogSince(mark), QString());
    QCOMPARE((*fake_)->CallCounts().setGammaRamp, before.setGammaRamp);
}

void TestLoopLines::switchNow_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("fileRamp");
    QTest::addColumn<bool>("linearDefault");
    QTest::addColumn<bool>("refuse");
    QTest::addColumn<QString>("lines"); // after "Yeah man\n"
    QTest::addColumn<QString>("ramp");

    const QString head
        = "[t]Changing Profile - Current monitor:\n" + QString::fromLatin1(monitorLogName) + "\nChanging to ";
    const QString profile = head + QStringLiteral("color profile: %1\n").arg(profilePath);
    // clang-format off
    QTest::newRow("profile")         << profilePath << true << false << false
        << profile + "(Changed to gamma ramp - hDC = H)\n\n" << "profile";
    QTest::newRow("profile refused") << profilePath << true << false << true
        << profile + "(Failed to change to gamma ramp - hDC = H)\n\n" << "foreign";
    QTest::newRow("LINEAR")          << "LINEAR" << false << false << false
        << head + "linear display calibration\n(Changed to linear gamma ramp - hDC = H)\n\n" << "linear";
    QTest::newRow("none, linear default") << "" << false << true << true
        << head + "linear display calibration\n(Failed to change to linear gamma ramp - hDC = H)\n\n" << "foreign";
    QTest::newRow("tint")            << "BLUE" << false << false << false
        << head + "BLUE tint\n(Changed to BLUE tint - hDC = H)\n\n" << "BLUE";
    QTest::newRow("tint refused")    << "BLUE" << false << false << true
        << head + "BLUE tint\n(Failed to change to BLUE tint - hDC = H)\n\n" << "foreign";
    QTest::newRow("NULL")            << "NULL" << false << true << false << "" << "foreign";
    QTest::newRow("none, no linear default") << "" << false << false << false << "" << "foreign";
    QTest::newRow("unread profile")  << profilePath << false << true << false << "" << "foreign";
    // clang-format on
}

// SwitchNow loads the current entry's association directly (no linear ramp
// first) through the entry's context, without looking at the tree.
void TestLoopLines::switchNow()
{
    QFETCH(QString, name);
    QFETCH(bool, fileRamp);
    QFETCH(bool, linearDefault);
    QFETCH(bool, refuse);
    QFETCH(QString, lines);
    QFETCH(QString, ramp);
    Build("global", "NULL", false);
    PollOnce(pollList_); // the entry gets its context; NULL leaves the card alone
    AppSettings.loadLinearCurveByDefault = linearDefault;
    LiveDisplayEntry* entry = liveDisplays.first();
    SetEntryProfile(*entry, name);
    if (fileRamp)
        SetEntryRamp(*entry, ProfileRamp());
    entry->hasFileRamp = fileRamp; // a name whose file was never read has no ramp
    liveDisplays.current = entry;
    (*fake_)->RefuseRamps(0, refuse);
    (*fake_)->ClearSetRamps();

    const qsizetype mark = LogSize();
    SwitchNow();
    COMPARE_LOG(LogSince(mark), "Yeah man\n" + lines);
    QVERIFY(RampsEqual((*fake_)->StoredRamp(0), RampNamed(ramp)));
    QCOMPARE(KeptState() == QLatin1String("failed to load"), refuse);
    QVERIFY((*fake_)->SetRamps(0).size() <= 1);
}

void TestLoopLines::loadLinearOnAllMonitors_data()
{
    QTest::addColumn<QString>("tree");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("linearDefault");
    QTest::addColumn<bool>("refuse");
    QTest::addColumn<QString>("lines"); // after "Created hDC - H\n"; empty: the monitor is skipped
    QTest::addColumn<QString>("ramp");

    const QString loaded = "Loading linear display calibration\n(Loaded linear gamma ramp - hDC = H)\n\n";
    // clang-format off
    QTest::newRow("empty tree")         << "absent" << "" << true << false << "" << "foreign";
    QTest::newRow("NULL")               << "global" << "NULL" << false << false << loaded << "linear";
    QTest::newRow("tint")               << "mode" << "RED" << false << false << loaded << "linear";
    QTest::newRow("refused")            << "mode" << "RED" << false << true
        << "Loading linear display calibration\n(Failed to load linear gamma ramp - hDC = H)\n\n" << "foreign";
    QTest::newRow("none, linear default")    << "global" << "" << true << false << loaded << "linear";
    QTest::newRow("none, no linear default") << "global" << "" << false << false << "Doing nothing\n\n" << "foreign";
    QTest::newRow("no Mode, linear default") << "nomode" << "RED" << true << false << "Mode is NULL.\n" + loaded
        << "linear";
    QTest::newRow("no Mode, no linear default") << "nomode" << "RED" << false << false
        << "Mode is NULL.\nDoing nothing\n\n" << "foreign";
    // clang-format on
}

void TestLoopLines::loadLinearOnAllMonitors()
{
    QFETCH(QString, tree);
    QFETCH(QString, name);
    QFETCH(bool, linearDefault);
    QFETCH(bool, refuse);
    QFETCH(QString, lines);
    QFETCH(QString, ramp);
    Build(tree, name, false);
    AppSettings.loadLinearCurveByDefault = linearDefault;
    (*fake_)->RefuseRamps(0, refuse);
    associationTree.ResetCursor();
    const TreeCursor cursor = associationTree.cursor;

    LoadLinearOnAllMonitors();
    const QString monitor = lines.isEmpty()
        ? QString()
        : "Current monitor:\n" + QString::fromLatin1(monitorLogName) + "\nCreated hDC - H" + contextNote + "\n" + lines;
    COMPARE_LOG(LogSince(0), "[t]Loading linear gamma ramps...\n\n" + monitor + "\n");
    QVERIFY(RampsEqual((*fake_)->StoredRamp(0), RampNamed(ramp)));
    QVERIFY(liveDisplays.IsEmpty());
    QCOMPARE((*fake_)->LiveContexts(), 0);
    // The main window's place in the tree is not moved.
    QCOMPARE(associationTree.cursor.currentMonitor, cursor.currentMonitor);
    QCOMPARE(associationTree.cursor.currentMode, cursor.currentMode);
}

void TestLoopLines::exitPath_data()
{
    QTest::addColumn<bool>("running");
    QTest::addColumn<bool>("treeWasLoaded");
    QTest::addColumn<bool>("linearOnExit");
    QTest::addColumn<bool>("linearLoaded");
    QTest::newRow("running, loaded tree") << true << true << true << true;
    QTest::newRow("stopped, loaded tree") << false << true << true << true;
    QTest::newRow("no tree loaded or detected") << true << false << true << false;
    QTest::newRow("linear on exit off") << false << true << false << false;
}

void TestLoopLines::exitPath()
{
    QFETCH(bool, running);
    QFETCH(bool, treeWasLoaded);
    QFETCH(bool, linearOnExit);
    QFETCH(bool, linearLoaded);
    Build("global", "RED", false);
    treeLoaded = treeWasLoaded;
    AppSettings.loadLinearCurveOnExit = linearOnExit;
    AppSettings.pollingPeriod = 60000;
    if (running) {
        suppressChangeMessage = true;
        QVERIFY(StartLoopAndWait(1));
    } else {
        PollOnce(pollList_);
    }
    QVERIFY(RampsEqual((*fake_)->StoredRamp(0), FindTint("RED")->ramp));

    const qsizetype mark = LogSize();
    StopLoopForExit();
    QVERIFY(!LoopThreadRunning());
    const QString log = LogSince(mark);
    QCOMPARE(log.startsWith("Stopping loop...\n\n"), running);
    QCOMPARE(log.contains("[t]Loading linear gamma ramps...\n\n"), linearLoaded);
    QVERIFY(RampsEqual((*fake_)->StoredRamp(0), linearLoaded ? BuiltInCurves.linearRamp : FindTint("RED")->ramp));
}

// "Looping..." reaches the file by itself: where nothing follows it (no
// monitor, a display that does not answer), no later line carries it there.
void TestLoopLines::loopingReachesTheFileWhateverFollows()
{
    (*fake_)->DetachMonitor(0);
    StartLoopThread();
    QTRY_VERIFY_WITH_TIMEOUT(log_.Text().contains("Looping...\n\n"), 5000);
    QVERIFY(StopLoopThread());
}

// A display that refuses ramps far from the identity (Windows, unless the
// system allows them) refuses the night-lit one: said once, plainly, and the
// calibration goes in without the night light; the status says 6500 K.
void TestLoopLines::nightLitRampRefused()
{
    Build("global", profilePath, true);
    (*fake_)->RefuseFarFromIdentity(0, true);
    NightSettings.nightLight = true;
    NightSettings.nightLightSchedule = NightSchedule::Always;
    NightSettings.nightLightTemperature = 2000;
    NightLight::Instance().TakeSettings();
    NightLight::Instance().Update();

    PollOnce(pollList_);
    COMPARE_LOG(LogSince(0),
                "[t]Monitor, resolution, and / or mode change(s) detected.\n\n[t]Current monitor:\n"
                    + QString::fromLatin1(monitorLogName) + "\nCreated hDC: H" + contextNote
                    + "\nApplying color profile: " + profilePath
                    + "\n[t]The display refused the night light's gamma ramp (2000 K) for monitor:\n"
                    + QString::fromLatin1(monitorLogName)
                    + "\nKeeping its calibration without the night light.\n\n(Loaded gamma ramp - hDC = H)\n\n");
    QVERIFY(RampsEqual((*fake_)->StoredRamp(0), ProfileRamp()));
    QCOMPARE(CurrentKeptStatus().monitors.at(0).temperature, 6500);

    // The lock check holds the calibration alone from then on, and a new
    // temperature does not try again.
    const qsizetype mark = LogSize();
    AppSettings.lockLoadedProfiles = true;
    PollOnce(pollList_);
    NightLight::Instance().HoldKelvin(3000);
    NightLightPass();
    COMPARE_LOG(LogSince(mark), "[t]Night light: 3000 K\n\n");
    QVERIFY(RampsEqual((*fake_)->StoredRamp(0), ProfileRamp()));
}

QTEST_GUILESS_MAIN(TestLoopLines)
#include "test_loop_lines.moc"
