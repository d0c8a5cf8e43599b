// The polling loop and its control, run as the program runs them: the loop
// thread against a display (the in-memory one, or the dummy X server when
// built with RK_LOOP_X11), a real association tree, real profile files and
// the activity log read back from disk.

#include "support/displayrig.h"
#include "support/loopfixture.h"

#include "display/display.h"
#include "loop/profilepublisher.h"
#include "support/testfiles.h"
#include "support/vcgtprofile.h"
#include "tree/loadprofile.h"

#include <QDateTime>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QScopeGuard>

#include <atomic>
#include <thread>

using namespace loopfixture;

// Associate reports its failures through QVERIFY; stop the test with it.
#define ASSOCIATE(...)                                                                                                 \
    do {                                                                                                               \
        Associate(__VA_ARGS__);                                                                                        \
        if (QTest::currentTestFailed())                                                                                \
            return;                                                                                                    \
    } while (false)

namespace {

enum class Assoc
{
    None,
    Linear,
    Red,
    Profile,
    VcgtProfile, // a display profile with its calibration only in a vcgt tag
    Null,
    NoMode, // expected lines only: a Mode-specific monitor in a mode without a Mode
};

QString NameOf(Assoc assoc)
{
    switch (assoc) {
    case Assoc::Linear:
        return QStringLiteral("LINEAR");
    case Assoc::Red:
        return QStringLiteral("RED");
    case Assoc::Null:
        return QStringLiteral("NULL");
    default:
        return QString();
    }
}

struct Attached
{
    DisplayDeviceA device;
    DevModeA mode;
};

// Open file descriptors of this process.
int OpenFileDescriptors()
{
    return static_cast<int>(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot).size());
}

// Resident memory in kB.
long ResidentKb()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLong() * 4 : -1;
}

} // namespace

class TestLoop : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void firstStartAppliesSilently();
    void modeSwitchReappliesAll();
    void preserve_data();
    void preserve();
    void reloadLoadsEveryMonitorOnce();
    void bitDepth_data();
    void bitDepth();
    void vcgtProfileLoads();
    void missingProfileComesBack();
    void attachAndDetachReapply();
    void twinMonitorsHoldTwoTints();
    void mirrorsShareOneRamp_data();
    void mirrorsShareOneRamp();
    void stopDuringSleepReturnsAtOnce();
    void stopDuringApplyPassWaitsForPass();
    void toggleOffWithLinearOnExit();
    void toggleOffKeepsRamps();
    void editProtocol();
    void keptStatusOfEachMonitor();
    void noGrowthOverManyPolls();
    void shortPeriodPausesAtTheFloor();
    void changeEndsTheWait_data();
    void changeEndsTheWait();
    void idleLockCheckIsOneRead();
    void publishedProfiles_data();
    void publishedProfiles();
    void nightLightOnTop_data();
    void nightLightOnTop();
    void nightLightLockAndHand();
    void nightLightFollowsTheClock();

private:
    QMap<int, Attached> Enumerate();
    // The ramp the monitor's table should hold: base × the factors of kelvin.
    static GammaRamp NightLit(const GammaRamp& base, int kelvin)
    {
        GammaRamp lit;
        MultiplyRamp(base, NightLightFactors(kelvin), lit);
        return lit;
    }
    // Turns the night light on (always, at kelvin) as the settings window does.
    static void NightLightAlways(int kelvin)
    {
        NightSettings.nightLight = true;
        NightSettings.nightLightSchedule = NightSchedule::Always;
        NightSettings.nightLightTemperature = kelvin;
        NightLight::Instance().TakeSettings();
        NightLightChangedByHand();
    }
    // Builds the tree for the attached monitors: association per monitor,
    // Global or Mode-specific. Profile monitors get a real profile file.
    void Associate(const QMap<int, Assoc>& assocs, bool global = true);
    // How the log names the monitor (test_loop_lines pins the form).
    QByteArray DeviceId(int monitor) { return MonitorLogName(Enumerate().value(monitor).device); }
    QByteArray Created(int monitor, const char* lead = "Created hDC: ")
    {
        return lead + QByteArray("H") + ContextLogNote(Enumerate().value(monitor).device, true) + "\n";
    }
    QByteArray Log() { return log_.Text(); }
    QString LogSince(qsizetype mark) { return Normalised(Log().mid(mark)); }
    // The log lines the apply pass writes for one monitor.
    QString ApplyLines(int monitor, Assoc assoc);
    // What the association editor does when the Mode a monitor runs in gets
    // a new association: the loop stopped, the file read, the monitor's
    // entry updated and switched at once, the loop started again.
    void StoreAssociation(const DisplayDeviceA& device, Mode* mode, const QString& name);

    std::unique_ptr<DisplayRig> rig_;
    std::unique_ptr<QTemporaryDir> dir_;
    TestLog log_;
    QMap<int, Mode*> modes_;
    QMap<int, GammaRamp> profileRamps_; // the ramp each profile monitor's Mode holds
    QString profilePath_;
    qsizetype start_ = 0; // the log's size when the tree was built (LoadProfile logs)
};

void TestLoop::initTestCase()
{
    rig_ = MakeRig();
    QVERIFY2(rig_->Problem().isEmpty(), qPrintable(rig_->Problem()));
}

// Leaves the displays as the next test program expects to find them.
void TestLoop::cleanupTestCase()
{
    ResetLoopState();
    rig_->Reset();
    rig_.reset();
}

void TestLoop::init()
{
    ResetLoopState();
    rig_->Reset();
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(log_.Open());
    modes_.clear();
    profileRamps_.clear();
    profilePath_ = dir_->filePath("Monitor.cal");
    start_ = 0;
    AppSettings.pollingPeriod = 20;
}

void TestLoop::cleanup()
{
    StopLoopThread();
    ClearDisplays(liveDisplays); // releases the contexts while the display still exists
    log_.Close();
}

QMap<int, Attached> TestLoop::Enumerate()
{
    QMap<int, Attached> found;
    LiveDisplayList list;
    PollDisplays(list);
    for (LiveDisplayEntry* e = list.first(); e; e = e->next.get()) {
        for (int i = 0; i < rig_->Capacity(); ++i) {
            if (rig_->DeviceName(i) == e->displayDevice.DeviceName)
                found.insert(i, { e->displayDevice, e->displayMode });
        }
    }
    return found;
}

void TestLoop::Associate(const QMap<int, Assoc>& assocs, bool global)
{
    const QMap<int, Attached> attached = Enumerate();
    for (auto it = assocs.begin(); it != assocs.end(); ++it) {
        QVERIFY2(attached.contains(it.key()), "monitor to associate is not attached");
        const Attached& a = attached[it.key()];
        Mode* mode = global ? AddGlobalMonitor(a.device, NameOf(it.value()))
                            : AddModeMonitor(a.device, a.mode, NameOf(it.value()));
        modes_.insert(it.key(), mode);
        if (it.value() != Assoc::Profile && it.value() != Assoc::VcgtProfile)
            continue;
        QFile file(profilePath_);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(it.value() == Assoc::Profile ? CgatsText(ProfileRamp()) : LcmsVcgtProfile(ProfileRamp()));
        file.close();
        associationTree.cursor.currentMode = mode;
        QVERIFY(LoadProfile(associationTree, profilePath_));
        QVERIFY(mode->hasFileRamp);
        profileRamps_.insert(it.key(), mode->ramp);
    }
    start_ = Log().size();
}

QString TestLoop::ApplyLines(int monitor, Assoc assoc)
{
    QString lines = "[t]Current monitor:\n" + QString::fromLatin1(DeviceId(monitor)) + "\n" + Created(monitor);
    switch (assoc) {
    case Assoc::Linear:
        return lines + "Loading linear display calibration\n(Loaded linear gamma ramp - hDC = H)\n\n";
    case Assoc::Red:
        return lines + "Loading RED tint\n(Loaded RED tint - hDC = H)\n\n";
    case Assoc::Profile:
    case Assoc::VcgtProfile:
        return lines + "Applying color profile: " + profilePath_ + "\n(Loaded gamma ramp - hDC = H)\n\n";
    case Assoc::Null:
        return lines + "Doing nothing\n";
    case Assoc::None:
        return lines + "Mon is NULL\nLoading linear display calibration\n(Loaded linear gamma ramp - hDC = H)\n\n";
    case Assoc::NoMode:
        return lines + "Mode is NULL\nLoading linear display calibration\n(Loaded linear gamma ramp - hDC = H)\n\n";
    }
    return lines;
}

void TestLoop::StoreAssociation(const DisplayDeviceA& device, Mode* mode, const QString& name)
{
    LoopEdit edit("Stopping loop...\n", LoopEdit::Timestamped);
    associationTree.cursor.currentMode = mode;
    QVERIFY(LoadProfile(associationTree, name));
    LiveDisplayEntry* entry = FindEntry(liveDisplays, device);
    QVERIFY(entry);
    SetEntryProfile(*entry, mode->profileName);
    if (mode->hasFileRamp)
        SetEntryRamp(*entry, mode->ramp);
    edit.SwitchNow(entry);
}

// The first start (suppressChangeMessage set, as the main window starts it)
// applies every association without the change message, then stays silent.
void TestLoop::firstStartAppliesSilently()
{
    for (int i = 1; i < 4; ++i)
        rig_->Attach(i);
    ASSOCIATE({ { 0, Assoc::Linear }, { 1, Assoc::Red }, { 2, Assoc::Profile }, { 3, Assoc::Null } });
    rig_->Disturb(3);
    const GammaRamp nullMonitorRamp = rig_->DeviceRamp(3);

    suppressChangeMessage = true;
    QVERIFY(StartLoopAndWait(1));
    const qsizetype afterFirstPoll = Log().size();
    QVERIFY(WaitForPolls(5));
    QVERIFY(StopLoopThread());

    const QByteArray log = Log();
    QCOMPARE(log.size(), afterFirstPoll); // nothing after the first apply pass
    COMPARE_LOG(Normalised(log.mid(start_)),
                "Looping...\n\n" + ApplyLines(0, Assoc::Linear) + ApplyLines(1, Assoc::Red)
                    + ApplyLines(2, Assoc::Profile) + ApplyLines(3, Assoc::Null));
    QVERIFY(!suppressChangeMessage);
    QVERIFY(RampsEqual(rig_->DeviceRamp(0), BuiltInCurves.linearRamp));
    QVERIFY(RampsEqual(rig_->DeviceRamp(1), FindTint("RED")->ramp));
    QVERIFY(RampsEqual(rig_->DeviceRamp(2), profileRamps_[2]));
    QVERIFY(RampsEqual(rig_->DeviceRamp(3), nullMonitorRamp));
    QCOMPARE(liveDisplays.Count(), 4);
}

// A mode switch on one monitor re-applies every monitor, each through a newly
// created device context; the old contexts are released.
void TestLoop::modeSwitchReappliesAll()
{
    rig_->Attach(1);
    // Mode-specific: each monitor's association belongs to the mode it runs in now.
    ASSOCIATE({ { 0, Assoc::Linear }, { 1, Assoc::Red } }, false);
    QVERIFY(StartLoopAndWait(1));
    QVERIFY(LogSince(start_).startsWith("Looping...\n\n[t]Monitor, resolution, and / or mode change(s) detected.\n\n"));
    qsizetype mark = Log().size();

    rig_->SwitchMode(1); // to a mode with no Mode in the tree
    QVERIFY(WaitForPolls(2));
    COMPARE_LOG(LogSince(mark),
                "[t]Monitor, resolution, and / or mode change(s) detected.\n\n" + ApplyLines(0, Assoc::Linear)
                    + ApplyLines(1, Assoc::NoMode));
    QVERIFY(RampsEqual(rig_->DeviceRamp(1), BuiltInCurves.linearRamp));

    mark = Log().size();
    rig_->SwitchMode(1); // back
    QVERIFY(WaitForPolls(2));
    QVERIFY(StopLoopThread());
    COMPARE_LOG(LogSince(mark),
                "[t]Monitor, resolution, and / or mode change(s) detected.\n\n" + ApplyLines(0, Assoc::Linear)
                    + ApplyLines(1, Assoc::Red));
    QCOMPARE(CreatedHandles(Log()).size(), 6);
    if (rig_->OpenContexts() >= 0)
        QCOMPARE(rig_->OpenContexts(), 2);
    QVERIFY(RampsEqual(rig_->DeviceRamp(1), FindTint("RED")->ramp));
}

void TestLoop::preserve_data()
{
    QTest::addColumn<bool>("lockLoadedProfiles");
    QTest::newRow("locked") << true;
    QTest::newRow("not locked") << false;
}

// Another program's ramps are put back at the next poll with the preserving
// lines, only when lockLoadedProfiles is set; a "NULL" monitor never.
void TestLoop::preserve()
{
    QFETCH(bool, lockLoadedProfiles);
    AppSettings.lockLoadedProfiles = lockLoadedProfiles;
    for (int i = 1; i < 4; ++i)
        rig_->Attach(i);
    ASSOCIATE({ { 0, Assoc::Linear }, { 1, Assoc::Red }, { 2, Assoc::Profile }, { 3, Assoc::Null } });
    suppressChangeMessage = true;
    QVERIFY(StartLoopAndWait(1));
    const qsizetype mark = Log().size();

    QMap<int, GammaRamp> disturbed;
    for (int i = 0; i < 4; ++i) {
        rig_->Disturb(i);
        disturbed.insert(i, rig_->DeviceRamp(i));
    }
    QVERIFY(WaitForPolls(2));
    QVERIFY(StopLoopThread());

    QVERIFY(RampsEqual(rig_->DeviceRamp(3), disturbed[3]));
    if (!lockLoadedProfiles) {
        COMPARE_LOG(LogSince(mark), QString());
        for (int i = 0; i < 3; ++i)
            QVERIFY(RampsEqual(rig_->DeviceRamp(i), disturbed[i]));
        return;
    }
    const auto preserving = [&](int monitor, const QString& what, const QString& result) {
        return "[t]Preserving - Current monitor:\n" + QString::fromLatin1(DeviceId(monitor)) + "\nSetting back " + what
            + "\n(Set back " + result + " - hDC = H)\n\n";
    };
    COMPARE_LOG(LogSince(mark),
                preserving(0, "linear display calibration", "linear gamma ramp") + preserving(1, "RED tint", "RED tint")
                    + preserving(2, "color profile: " + profilePath_, "gamma ramp"));
    QVERIFY(RampsEqual(rig_->DeviceRamp(0), BuiltInCurves.linearRamp));
    QVERIFY(RampsEqual(rig_->DeviceRamp(1), FindTint("RED")->ramp));
    QVERIFY(RampsEqual(rig_->DeviceRamp(2), profileRamps_[2]));
}

// After sleep the card may hold a table of its own, with no display event to
// tell: a running loop loads every monitor once at once, lock or no lock,
// without the change line; a stopped one does nothing.
void TestLoop::reloadLoadsEveryMonitorOnce()
{
    AppSettings.lockLoadedProfiles = false;
    rig_->Attach(1);
    ASSOCIATE({ { 0, Assoc::Red }, { 1, Assoc::Linear } });
    rig_->Disturb(0);
    const GammaRamp disturbed = rig_->DeviceRamp(0);
    ReloadAllMonitors("Back from sleep");
    QCOMPARE(LogSince(start_), QString());
    QVERIFY(RampsEqual(rig_->DeviceRamp(0), disturbed));

    suppressChangeMessage = true;
    QVERIFY(StartLoopAndWait(1));
    rig_->Disturb(0);
    rig_->Disturb(1);
    QVERIFY(WaitForPolls(2));
    QVERIFY(!RampsEqual(rig_->DeviceRamp(0), FindTint("RED")->ramp));
    const qsizetype mark = Log().size();
    ReloadAllMonitors("Back from sleep");
    QVERIFY(WaitForPolls(2));
    QVERIFY(StopLoopThread());
    COMPARE_LOG(LogSince(mark),
                "[t]Back from sleep: loading every monitor's calibration again.\n\n" + ApplyLines(0, Assoc::Red)
                    + ApplyLines(1, Assoc::Linear));
    QVERIFY(RampsEqual(rig_->DeviceRamp(0), FindTint("RED")->ramp));
    QVERIFY(RampsEqual(rig_->DeviceRamp(1), BuiltInCurves.linearRamp));
    QCOMPARE(liveDisplays.Count(), 2);
}

void TestLoop::bitDepth_data()
{
    QTest::addColumn<int>("depth");
    QTest::newRow("full") << 0;
    QTest::newRow("8 bits") << 8;
    QTest::newRow("10 bits") << 10;
}

// The profile ramp is loaded clamped to LUTBitDepth, and the clamped ramp is
// what the read-back is compared with (so the load is reported as loaded and
// the preserve pass keeps still).
void TestLoop::bitDepth()
{
    QFETCH(int, depth);
    AppSettings.LUTBitDepth = depth;
    ASSOCIATE({ { 0, Assoc::Profile } });
    suppressChangeMessage = true;
    QVERIFY(StartLoopAndWait(3));
    QVERIFY(StopLoopThread());

    COMPARE_LOG(LogSince(start_), "Looping...\n\n" + ApplyLines(0, Assoc::Profile));
    const GammaRamp device = rig_->DeviceRamp(0);
    QVERIFY(RampsEqual(device, Clamped(profileRamps_[0], depth)));
    const std::uint16_t lowBits = depth == 8 ? 0xFF : depth == 10 ? 0x3F : 0;
    bool anyLowBitSet = false;
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 256; ++i)
            anyLowBitSet = anyLowBitSet || (device[c][i] & lowBits);
    QVERIFY(!anyLowBitSet);
    QVERIFY(depth == 0 || !RampsEqual(device, profileRamps_[0]));
}

// A Mode associated with a profile whose calibration is only in its vcgt tag:
// the tag's 16-bit table is the ramp the device holds.
void TestLoop::vcgtProfileLoads()
{
    ASSOCIATE({ { 0, Assoc::VcgtProfile } }, false);
    QVERIFY(RampsEqual(profileRamps_[0], ProfileRamp()));
    suppressChangeMessage = true;
    QVERIFY(StartLoopAndWait(1));
    QVERIFY(StopLoopThread());

    // A file that is an ICC profile is also published for colour-managed
    // programs, where the display can.
    QString published;
    if (rig_->ProfilesUnpublished().isEmpty()) {
        published = "[t]Color profiles for color-managed programs:\nPublished " + profilePath_
            + " as _ICC_PROFILE of DUMMY0\nPublished " + profilePath_ + " as _ICC_PROFILE of the root window\n\n";
    }
    COMPARE_LOG(LogSince(start_), "Looping...\n\n" + ApplyLines(0, Assoc::VcgtProfile) + published);
    QVERIFY(RampsEqual(rig_->DeviceRamp(0), ProfileRamp()));
}

// A profile file missing when the tree was read (a drive not plugged in)
// keeps its association, which counts as none (linear by default); once the
// file is back, the next apply pass (here a mode switch) loads it.
void TestLoop::missingProfileComesBack()
{
    const Attached attached = Enumerate().value(0);
    associationTree.cursor.currentMode = AddGlobalMonitor(attached.device, QString());
    LoadSavedAssociation(associationTree, profilePath_);
    QCOMPARE(associationTree.currentMode()->profileName, profilePath_);
    QVERIFY(!associationTree.currentMode()->hasFileRamp);
    const QString head = "[t]Current monitor:\n" + QString::fromLatin1(DeviceId(0)) + "\n" + Created(0);
    rig_->Disturb(0);
    const qsizetype start = Log().size();
    suppressChangeMessage = true;
    QVERIFY(StartLoopAndWait(1));
    COMPARE_LOG(LogSince(start),
                "Looping...\n\n" + head + "Failed to open color profile: " + profilePath_
                    + "\nThe file is missing.\n\nLoading linear display calibration\n"
                      "(Loaded linear gamma ramp - hDC = H)\n\n");
    QVERIFY(RampsEqual(rig_->DeviceRamp(0), BuiltInCurves.linearRamp));

    QVERIFY(WriteAll(profilePath_, CgatsText(ProfileRamp())));
    const qsizetype mark = Log().size();
    rig_->SwitchMode(0);
    QVERIFY(WaitForPolls(3)); // the apply pass, then quiet lock checks
    QVERIFY(StopLoopThread());
    COMPARE_LOG(LogSince(mark),
                "[t]Monitor, resolution, and / or mode change(s) detected.\n\n" + head
                    + "Successfully found color profile: " + profilePath_
                    + "\nSuccessfully parsed color profile: " + profilePath_
                    + "\n\nApplying color profile: " + profilePath_ + "\n(Loaded gamma ramp - hDC = H)\n\n");
    QVERIFY(RampsEqual(rig_->DeviceRamp(0), ProfileRamp()));
    // The loop only reads; the tree's Mode is read again at the next start.
    QVERIFY(!associationTree.currentMode()->hasFileRamp);
}

void TestLoop::attachAndDetachReapply()
{
    rig_->Attach(1);
    ASSOCIATE({ { 0, Assoc::Linear }, { 1, Assoc::Red } });
    rig_->Detach(1);
    suppressChangeMessage = true;
    QVERIFY(StartLoopAndWait(1));
    COMPARE_LOG(LogSince(start_), "Looping...\n\n" + ApplyLines(0, Assoc::Linear));

    qsizetype mark = Log().size();
    rig_->Attach(1);
    QVERIFY(WaitForPolls(2));
    COMPARE_LOG(LogSince(mark),
                "[t]Monitor, resolution, and / or mode change(s) detected.\n\n" + ApplyLines(0, Assoc::Linear)
                    + ApplyLines(1, Assoc::Red));
    QVERIFY(RampsEqual(rig_->DeviceRamp(1), FindTint("RED")->ramp));

    mark = Log().size();
    rig_->Detach(1);
    QVERIFY(WaitForPolls(2));
    QVERIFY(StopLoopThread());
    COMPARE_LOG(LogSince(mark),
                "[t]Monitor, resolution, and / or mode change(s) detected.\n\n" + ApplyLines(0, Assoc::Linear));
    QCOMPARE(liveDisplays.Count(), 1);
}

// Two units of one model with a placeholder serial, side by side: Detect
// makes two monitors of them, and each holds a tint of its own.
void TestLoop::twinMonitorsHoldTwoTints()
{
    rig_->Attach(1);
    rig_->MakeTwins(0, 1);
    const QMap<int, Attached> attached = Enumerate();
    QCOMPARE(attached.size(), 2);
    QCOMPARE(QByteArray(attached[0].device.DeviceID), QByteArray(attached[1].device.DeviceID));
    QCOMPARE(QByteArray(attached[0].device.DeviceString), QByteArray(attached[1].device.DeviceString));

    AppSettings.defCPAssocMode = false;
    DetectAllMonitors(associationTree);
    QVERIFY(!Log().contains("share one identity"));
    const char* const tints[2] = { "RED", "BLUE" };
    {
        std::lock_guard<std::mutex> lock(treeLock);
        int monitors = 0;
        for (const Monitor* m = associationTree.head()->next.get(); m; m = m->next.get())
            ++monitors;
        QCOMPARE(monitors, 2);
        for (int i : { 0, 1 }) {
            Monitor* monitor = associationTree.FindMonitor(attached[i].device);
            QVERIFY(monitor && monitor->globalMode);
            monitor->globalMode->profileName = tints[i];
        }
    }

    suppressChangeMessage = true;
    QVERIFY(StartLoopAndWait(1));
    QVERIFY(StopLoopThread());
    QVERIFY(RampsEqual(rig_->DeviceRamp(0), FindTint(tints[0])->ramp));
    QVERIFY(RampsEqual(rig_->DeviceRamp(1), FindTint(tints[1])->ramp));
}

void TestLoop::mirrorsShareOneRamp_data()
{
    QTest::addColumn<bool>("fromStart");
    QTest::newRow("mirrored at the start") << true;
    QTest::newRow("mirrored while the loop runs") << false;
}

// Two monitors with different associations on one gamma table (mirrored
// outputs): the first in enumeration order holds its ramp, the log says once
// that the second mirrors it, and the lock check does not fight over it.
void TestLoop::mirrorsShareOneRamp()
{
    QFETCH(bool, fromStart);
    AppSettings.lockLoadedProfiles = true;
    rig_->Attach(1);
    ASSOCIATE({ { 0, Assoc::Linear }, { 1, Assoc::Red } });
    const QString mirrorLines = "Mirrors monitor:\n" + QString::fromLatin1(DeviceId(0))
        + "\nOne gamma ramp for both - the first monitor's association holds it\n\n";
    const QString monitor1 = "[t]Current monitor:\n" + QString::fromLatin1(DeviceId(1)) + "\n";
    if (fromStart) {
        const QString why = rig_->Mirror(1, 0);
        if (!why.isEmpty())
            QSKIP(qPrintable(why));
    }
    suppressChangeMessage = true;
    QVERIFY(StartLoopAndWait(1));
    if (fromStart) {
        QVERIFY(WaitForPolls(10));
        COMPARE_LOG(LogSince(start_),
                    "Looping...\n\n" + ApplyLines(0, Assoc::Linear) + monitor1 + Created(1) + mirrorLines);
    } else {
        const qsizetype mark = Log().size();
        const QString why = rig_->Mirror(1, 0);
        if (!why.isEmpty())
            QSKIP(qPrintable(why));
        QVERIFY(WaitForPolls(10));
        COMPARE_LOG(LogSince(mark), monitor1 + mirrorLines);
    }
    QVERIFY(RampsEqual(rig_->DeviceRamp(1), BuiltInCurves.linearRamp));

    // Another program's ramp on the shared table is set back once, by the owner.
    const qsizetype mark = Log().size();
    rig_->Disturb(1);
    QVERIFY(WaitForPolls(10));
    QVERIFY(StopLoopThread());
    COMPARE_LOG(LogSince(mark),
                "[t]Preserving - Current monitor:\n" + QString::fromLatin1(DeviceId(0))
                    + "\nSetting back linear display calibration\n(Set back linear gamma ramp - hDC = H)\n\n");
    QVERIFY(RampsEqual(rig_->DeviceRamp(0), BuiltInCurves.linearRamp));
}

void TestLoop::stopDuringSleepReturnsAtOnce()
{
    AppSettings.pollingPeriod = 60000;
    QVERIFY(StartLoopAndWait(1));
    QElapsedTimer timer;
    timer.start();
    QVERIFY(StopLoopThread());
    // Generous: the wake-up is immediate (bench/ reports the real figure).
    QVERIFY2(timer.elapsed() < 1000, qPrintable(QString::number(timer.elapsed()) + " ms"));
    QVERIFY(!LoopThreadRunning());
}

// A stop asked for while an apply pass runs returns only after the pass: the
// pass is held up on treeLock (as by a detection command) while the stop is
// requested, and every monitor is still fully loaded.
void TestLoop::stopDuringApplyPassWaitsForPass()
{
    rig_->Attach(1);
    ASSOCIATE({ { 0, Assoc::Red }, { 1, Assoc::Red } });

    std::atomic<bool> holding { false };
    std::atomic<bool> stopAsked { false };
    std::atomic<bool> released { false };
    std::thread detector([&] {
        std::lock_guard<std::mutex> lock(treeLock);
        holding = true;
        while (!stopAsked)
            std::this_thread::yield();
        // Long enough that a stop which did not wait would return first.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        released = true;
    });
    while (!holding)
        std::this_thread::yield();

    suppressChangeMessage = true;
    StartLoopThread();
    // The loop is now in its first pass, stuck in the lookup of monitor 0.
    QTRY_VERIFY(Log().contains("Created hDC: "));
    stopAsked = true;
    QVERIFY(StopLoopThread());
    QVERIFY(released);
    detector.join();

    COMPARE_LOG(LogSince(start_), "Looping...\n\n" + ApplyLines(0, Assoc::Red) + ApplyLines(1, Assoc::Red));
    QVERIFY(RampsEqual(rig_->DeviceRamp(0), FindTint("RED")->ramp));
    QVERIFY(RampsEqual(rig_->DeviceRamp(1), FindTint("RED")->ramp));
}

// Switching off with loadLinearCurveOnExit set loads linear ramps into every
// monitor the tree knows (any association, NULL included), leaves unknown
// monitors alone and empties liveDisplays; switching on applies anew.
void TestLoop::toggleOffWithLinearOnExit()
{
    AppSettings.loadLinearCurveByDefault = false; // the unknown monitor is left alone by the loop too
    rig_->Attach(1);
    rig_->Attach(2);
    ASSOCIATE({ { 0, Assoc::Red }, { 1, Assoc::Null } });
    QList<bool> indicated;
    SetLoopIndicator([&](bool on) { indicated << on; });

    suppressChangeMessage = true;
    ToggleLoop();
    QVERIFY(loopOn);
    QVERIFY(WaitForPolls(2));
    rig_->Disturb(1);
    rig_->Disturb(2);
    const GammaRamp unknownMonitorRamp = rig_->DeviceRamp(2);
    const qsizetype mark = Log().size();

    suppressChangeMessage = true;
    ToggleLoop();
    QVERIFY(!loopOn);
    QVERIFY(!LoopThreadRunning());
    QCOMPARE(indicated, QList<bool>({ true, false }));
    const auto linearLoad = [&](int monitor) {
        return "Current monitor:\n" + QString::fromLatin1(DeviceId(monitor))
            + "\n" + Created(monitor, "Created hDC - ") + "Loading linear display calibration\n(Loaded linear gamma ramp - hDC = H)\n\n";
    };
    const QString stopped = LogSince(mark);
    QVERIFY2(stopped.endsWith("\n[t]Stop loop called.\nStopping loop...\n\n[t]Loading linear gamma ramps...\n\n"
                              + linearLoad(0) + linearLoad(1) + "\n"),
             qPrintable(stopped));
    QVERIFY(RampsEqual(rig_->DeviceRamp(0), BuiltInCurves.linearRamp));
    QVERIFY(RampsEqual(rig_->DeviceRamp(1), BuiltInCurves.linearRamp));
    QVERIFY(RampsEqual(rig_->DeviceRamp(2), unknownMonitorRamp));
    QVERIFY(liveDisplays.IsEmpty());

    // The next start counts as a change (the flag set by Start is consumed).
    ToggleLoop();
    QVERIFY(WaitForPolls(1));
    QVERIFY(suppressChangeMessage == false);
    QVERIFY(RampsEqual(rig_->DeviceRamp(0), FindTint("RED")->ramp));
    ToggleLoop();
}

// Switching off with loadLinearCurveOnExit clear leaves every ramp and
// liveDisplays alone; switching on again finds no change and says only
// "Start loop called." and "Looping...".
void TestLoop::toggleOffKeepsRamps()
{
    AppSettings.loadLinearCurveOnExit = false;
    ASSOCIATE({ { 0, Assoc::Red } });
    suppressChangeMessage = true;
    ToggleLoop();
    QVERIFY(WaitForPolls(1));
    ToggleLoop();
    QCOMPARE(liveDisplays.Count(), 1);
    QVERIFY(RampsEqual(rig_->DeviceRamp(0), FindTint("RED")->ramp));

    const qsizetype mark = Log().size();
    suppressChangeMessage = true;
    ToggleLoop();
    QVERIFY(WaitForPolls(3));
    ToggleLoop();
    // "Looping..." goes out unflushed and reaches the file with the stop line.
    COMPARE_LOG(LogSince(mark),
                "\n[t]Start loop called.\n\nLooping...\n\n\n[t]Stop loop called.\nStopping loop...\n\n");
    QVERIFY(suppressChangeMessage); // kept until the next real change
}

// What `rampkeeper --status --json` and the window show, as the loop keeps
// it: each attached monitor's connector and name, the association, whether
// it was loaded and, where tables read back, verified. With the loop off:
// what would be in force, nothing kept. An edit's immediate switch shows at
// once, and the loop tells its listener (the window) of each change.
void TestLoop::keptStatusOfEachMonitor()
{
    AppSettings.loadLinearCurveByDefault = false;
    rig_->Attach(1);
    rig_->Attach(2);
    ASSOCIATE({ { 0, Assoc::Red }, { 1, Assoc::Null }, { 2, Assoc::None } });
    std::atomic<int> told { 0 };
    SetKeptStatusListener([&told] { ++told; });
    const auto unlisten = qScopeGuard([] { SetKeptStatusListener(nullptr); });
    const auto objects = [] {
        QMap<QString, QJsonObject> byConnector;
        const QJsonDocument json = QJsonDocument::fromJson(KeptStatusJson(CurrentKeptStatus()));
        for (const QJsonValue& value : json.array())
            byConnector.insert(value["connector"].toString(), value.toObject());
        return byConnector;
    };
    const QMap<int, Attached> attached = Enumerate();
    QStringList c;
    for (int i = 0; i < 3; ++i)
        c << QString::fromLatin1(rig_->DeviceName(i));

    QMap<QString, QJsonObject> now = objects();
    QCOMPARE(now.keys().size(), 3);
    QCOMPARE(now[c[0]]["monitor"].toString(), QString::fromLatin1(attached[0].device.DeviceString));
    QCOMPARE(now[c[0]]["association"], QJsonValue("RED"));
    QCOMPARE(now[c[1]]["association"], QJsonValue("NULL"));
    QVERIFY(now[c[2]]["association"].isNull());
    for (const QJsonObject& monitor : now) {
        QCOMPARE(monitor["loaded"], QJsonValue(false));
        QCOMPARE(monitor["kept"], QJsonValue(false));
        QCOMPARE(monitor["state"], QJsonValue("not kept (stopped)"));
    }

    loopOn = true;
    suppressChangeMessage = true;
    QVERIFY(StartLoopAndWait(1));
    QVERIFY(told > 0);
    const bool readBack = ActiveDisplay().CanReadGamma();
    now = objects();
    QCOMPARE(now[c[0]]["loaded"], QJsonValue(true));
    QCOMPARE(now[c[0]]["kept"], QJsonValue(true));
    QCOMPARE(now[c[0]]["verified"], readBack ? QJsonValue(true) : QJsonValue());
    QCOMPARE(now[c[0]]["state"], QJsonValue(readBack ? "loaded, verified" : "loaded (cannot be read back)"));
    QCOMPARE(now[c[0]]["mode"],
             QJsonValue(QString("%1x%2 @ %3 Hz")
                            .arg(attached[0].mode.dmPelsWidth)
                            .arg(attached[0].mode.dmPelsHeight)
                            .arg(attached[0].mode.dmDisplayFrequency)));
    QCOMPARE(now[c[1]]["loaded"], QJsonValue(false));
    QCOMPARE(now[c[1]]["state"], QJsonValue("left alone"));
    QCOMPARE(now[c[2]]["loaded"], QJsonValue(false));
    QCOMPARE(now[c[2]]["state"], QJsonValue("nothing loaded (no association)"));

    StoreAssociation(attached[2].device, modes_[2], QStringLiteral("BLUE"));
    now = objects();
    QCOMPARE(now[c[2]]["association"], QJsonValue("BLUE"));
    QCOMPARE(now[c[2]]["loaded"], QJsonValue(true));

    QVERIFY(StopLoopThread());
    loopOn = false;
    now = objects();
    QCOMPARE(now[c[2]]["association"], QJsonValue("BLUE"));
    for (const QJsonObject& monitor : now)
        QCOMPARE(monitor["kept"], QJsonValue(false));
}

// An edit while the loop runs: stop line, the change loaded at once through
// SwitchNow, "Restarting loop...", and a loop that finds no change after it.
// The same edit with the loop stopped logs and switches nothing.
void TestLoop::editProtocol()
{
    ASSOCIATE({ { 0, Assoc::Linear } });
    suppressChangeMessage = true;
    QVERIFY(StartLoopAndWait(1));
    const qsizetype mark = Log().size();

    const DisplayDeviceA device = Enumerate().value(0).device;
    {
        LoopEdit edit("Stopping loop...\n", LoopEdit::Timestamped);
        QVERIFY(edit.LoopWasRunning());
        QVERIFY(!LoopThreadRunning());
        modes_[0]->profileName = QStringLiteral("RED");
        LiveDisplayEntry* entry = FindEntry(liveDisplays, device);
        QVERIFY(entry);
        SetEntryProfile(*entry, QStringLiteral("RED"));
        edit.SwitchNow(entry);
    }
    QVERIFY(LoopThreadRunning());
    QVERIFY(WaitForPolls(3));
    QVERIFY(StopLoopThread());
    {
        LogEvent log;
        log << Flush; // "Looping..." is written without a flush
    }
    COMPARE_LOG(LogSince(mark),
                "[t]Stopping loop...\nYeah man\n[t]Changing Profile - Current monitor:\n"
                    + QString::fromLatin1(DeviceId(0))
                    + "\nChanging to RED tint\n(Changed to RED tint - hDC = H)\n\nRestarting loop...\n"
                      "Looping...\n\n");
    QVERIFY(RampsEqual(rig_->DeviceRamp(0), FindTint("RED")->ramp));

    const qsizetype stoppedMark = Log().size();
    {
        LoopEdit edit("Stopping loop...\n\n");
        QVERIFY(!edit.LoopWasRunning());
        SetEntryProfile(*FindEntry(liveDisplays, device), QStringLiteral("LINEAR"));
        edit.SwitchNow(FindEntry(liveDisplays, device));
    }
    QVERIFY(!LoopThreadRunning());
    COMPARE_LOG(LogSince(stoppedMark), QString());
    QVERIFY(RampsEqual(rig_->DeviceRamp(0), FindTint("RED")->ramp));
}

// 10,000 idle polls with lockLoadedProfiles on: no device context, file
// descriptor, memory or X server resource is left behind.
void TestLoop::noGrowthOverManyPolls()
{
    rig_->Attach(1);
    ASSOCIATE({ { 0, Assoc::Linear }, { 1, Assoc::Profile } });
    AppSettings.pollingPeriod = 0;
    suppressChangeMessage = true;
    QVERIFY(StartLoopAndWait(500, 60000));
    const int fds = OpenFileDescriptors();
    const long rss = ResidentKb();
    const int contexts = rig_->OpenContexts();
    const long serverResources = rig_->ServerResources();
    QVERIFY(WaitForPolls(10000, 300000));
    const int fdsAfter = OpenFileDescriptors();
    const long rssAfter = ResidentKb();
    const int contextsAfter = rig_->OpenContexts();
    const long serverResourcesAfter = rig_->ServerResources();
    QVERIFY(StopLoopThread());
    // The in-memory rig has no server (-1); a server always holds some.
    QVERIFY(serverResources == -1 || serverResources > 0);

    QCOMPARE(fdsAfter, fds);
    QCOMPARE(contextsAfter, contexts);
    QCOMPARE(serverResourcesAfter, serverResources);
    // A leak of even a few bytes per poll would show as hundreds of kB here.
    // AddressSanitizer keeps freed memory in quarantine, so resident memory
    // says nothing in its builds; LeakSanitizer checks them instead.
#if !defined(__SANITIZE_ADDRESS__)
    QVERIFY2(rssAfter - rss < 512, qPrintable(QString("resident memory grew by %1 kB").arg(rssAfter - rss)));
#else
    Q_UNUSED(rss);
    Q_UNUSED(rssAfter);
#endif
    COMPARE_LOG(LogSince(start_), "Looping...\n\n" + ApplyLines(0, Assoc::Linear) + ApplyLines(1, Assoc::Profile));
}

// A period of 0 (an older settings file may hold one) must not make a busy
// loop: the loop pauses the floor's length between passes, and says so once.
void TestLoop::shortPeriodPausesAtTheFloor()
{
    pollingPeriodFloor = minimumPollingPeriod;
    AppSettings.pollingPeriod = 0;
    AppSettings.lockLoadedProfiles = true; // every pass has work to do
    ASSOCIATE({ { 0, Assoc::Linear } });
    suppressChangeMessage = true;
    QVERIFY(StartLoopAndWait(1));
    const std::uint64_t before = loopThread->PollCount();
    QElapsedTimer clock;
    clock.start();
    QThread::msleep(1000);
    const std::uint64_t polls = loopThread->PollCount() - before;
    const qint64 elapsed = clock.elapsed();
    QVERIFY(StopLoopThread());
    // At most one pass per floor period (plus the one under way); a busy
    // loop makes thousands.
    QVERIFY2(polls <= std::uint64_t(elapsed / minimumPollingPeriod + 2), qPrintable(QString::number(polls)));
    QVERIFY(polls >= 2);
    QVERIFY(Log().contains("Looping...\n\nThe polling period of 0 ms is too short; polling every "
                           + QByteArray::number(minimumPollingPeriod) + " ms.\n\n"));
    QCOMPARE(static_cast<std::uint32_t>(AppSettings.pollingPeriod), 0u); // the setting itself is kept
}

void TestLoop::changeEndsTheWait_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("lockLoadedProfiles");
    QTest::newRow("mode") << "mode" << true;
    QTest::newRow("mode, not locked") << "mode" << false;
    QTest::newRow("other monitor (EDID swap)") << "swap" << true;
    QTest::newRow("position and mode in one burst") << "burst" << true;
}

// On a display that reports its changes, a change is applied long before a
// 10 s period ends, once, in its final state (a burst of events with passing
// layouts gives one apply pass), and a new EDID on a connected output is a
// new monitor.
void TestLoop::changeEndsTheWait()
{
    if (!rig_->ReportsChanges())
        QSKIP("the in-memory display reports no changes: the loop sees them at its next period");
    QFETCH(QString, change);
    QFETCH(bool, lockLoadedProfiles);
    AppSettings.lockLoadedProfiles = lockLoadedProfiles;
    AppSettings.pollingPeriod = 10000;
    rig_->Attach(1);
    ASSOCIATE({ { 0, Assoc::Linear }, { 1, Assoc::Red } });
    suppressChangeMessage = true;
    QVERIFY(StartLoopAndWait(1));
    QThread::msleep(200); // the first pass's own events, if any, are over
    const qsizetype mark = Log().size();
    const std::uint64_t polls = loopThread->PollCount();

    QElapsedTimer timer;
    timer.start();
    if (change == "mode")
        rig_->SwitchMode(1);
    else if (change == "swap")
        rig_->SwapMonitor(1);
    else
        rig_->MoveAndSwitchMode(1);
    // Generous bound; bench_idle reports the real delay.
    QTRY_VERIFY_WITH_TIMEOUT(loopThread->PollCount() > polls, 3000);
    QVERIFY2(timer.elapsed() < 3000, qPrintable(QString::number(timer.elapsed()) + " ms"));
    QThread::msleep(500); // a second pass for the same change would come now
    QCOMPARE(loopThread->PollCount(), polls + 1);
    QVERIFY(StopLoopThread());

    const Attached now = Enumerate().value(1);
    const QString second = change == "swap" ? ApplyLines(1, Assoc::None) : ApplyLines(1, Assoc::Red);
    COMPARE_LOG(LogSince(mark),
                "[t]Monitor, resolution, and / or mode change(s) detected.\n\n" + ApplyLines(0, Assoc::Linear)
                    + second);
    const LiveDisplayEntry* entry = liveDisplays.first()->next.get();
    QVERIFY(entry);
    QCOMPARE(QByteArray(entry->displayDevice.DeviceID), QByteArray(now.device.DeviceID));
    QVERIFY(SameMode(entry->displayMode, now.mode));
    if (change == "swap")
        QVERIFY(QByteArray(now.device.DeviceID).contains("RKS0200"));
    else
        QCOMPARE(now.mode.dmPelsWidth, 800u);
}

// On a display that reports its changes, a lock check while nothing changes
// reads the gamma tables in one round trip and enumerates nothing; another
// program's ramp is still set back.
void TestLoop::idleLockCheckIsOneRead()
{
    if (!rig_->ReportsChanges())
        QSKIP("the in-memory display reports no changes: every pass enumerates");
    AppSettings.pollingPeriod = 150;
    rig_->Attach(1);
    ASSOCIATE({ { 0, Assoc::Linear }, { 1, Assoc::Red } });
    suppressChangeMessage = true;
    QVERIFY(StartLoopAndWait(2));
    // Read just after a pass ends, while the loop sleeps.
    const auto afterNextPass = [this](std::uint64_t& polls, long long& trips) {
        const std::uint64_t last = loopThread->PollCount();
        if (!WaitForPolls(1))
            return false;
        polls = loopThread->PollCount();
        trips = rig_->RoundTrips();
        return polls == last + 1;
    };
    std::uint64_t polls0 = 0, polls1 = 0;
    long long trips0 = 0, trips1 = 0;
    QVERIFY(afterNextPass(polls0, trips0));
    for (int i = 0; i < 5; ++i)
        QVERIFY(afterNextPass(polls1, trips1));
    QCOMPARE(trips1 - trips0, static_cast<long long>(polls1 - polls0));

    const qsizetype mark = Log().size();
    rig_->Disturb(1);
    QTRY_VERIFY(RampsEqual(rig_->DeviceRamp(1), FindTint("RED")->ramp));
    QVERIFY(StopLoopThread());
    QVERIFY(LogSince(mark).contains("Setting back RED tint"));
}

void TestLoop::publishedProfiles_data()
{
    const QString why = rig_->ProfilesUnpublished();
    if (!why.isEmpty())
        QSKIP(qPrintable(why));
    QTest::addColumn<QStringList>("steps");
    // What colour-managed programs find afterwards on monitor 0, on monitor
    // 1, and in the screen's first and second profile: "A" and "B" the two
    // profile files, "C" another program's profile, "-" nothing.
    QTest::addColumn<QStringList>("found");

    const QStringList nothing { "-", "-", "-", "-" };
    // clang-format off
    QTest::newRow("a profile in force on one of two monitors") << QStringList {} << QStringList { "A", "-", "A", "-" };
    QTest::newRow("both, after an edit in the window") << QStringList { "edit" } << QStringList { "A", "B", "A", "B" };
    QTest::newRow("the primary output is the screen's first") << QStringList { "edit", "primary" } << QStringList { "A", "B", "B", "A" };
    QTest::newRow("mode change to a mode with another profile") << QStringList { "mode" } << QStringList { "B", "-", "B", "-" };
    QTest::newRow("a tint") << QStringList { "tint" } << nothing;
    QTest::newRow("Delete of the association") << QStringList { "edit", "delete" } << nothing;
    QTest::newRow("the setting off") << QStringList { "edit", "off", "mode" } << nothing;
    QTest::newRow("another program's property left alone") << QStringList { "foreign", "tint", "profile again" } << QStringList { "C", "-", "A", "-" };
    QTest::newRow("exit") << QStringList { "edit", "exit" } << nothing;
    QTest::newRow("larger than 16 MiB") << QStringList { "large", "primary" } << nothing;
    // clang-format on
}

// Monitor 0 runs in a Mode associated with profile A, its other mode has
// profile B, monitor 1 is linear. After the steps, the profile bytes are read
// back where colour-managed programs read them, by the test's own X client,
// and compared with the files.
void TestLoop::publishedProfiles()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, found);
    rig_->Attach(1);
    // The two modes SwitchMode alternates between (the way back may pick
    // another refresh rate than the first mode had).
    rig_->SwitchMode(0);
    const DevModeA otherMode = Enumerate().value(0).mode;
    rig_->SwitchMode(0);
    const Attached first = Enumerate().value(0);
    const DisplayDeviceA second = Enumerate().value(1).device;
    QVERIFY(!SameMode(first.mode, otherMode));

    QMap<QString, QByteArray> bytes { { "A", LcmsVcgtProfile(ProfileRamp(0)) },
                                      { "B", LcmsVcgtProfile(ProfileRamp(7)) },
                                      { "C", QByteArray(300, 'C') },
                                      { "-", QByteArray() } };
    const auto write = [&](const QString& name, const QByteArray& content) {
        const QString path = dir_->filePath(name);
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(content) == content.size() ? path : QString();
    };
    const QString pathA = write("A.icc", bytes["A"]);
    const QString pathB = write("B.icc", bytes["B"]);
    QVERIFY(!pathA.isEmpty() && !pathB.isEmpty());
    Mode* modeA = nullptr;
    Mode* modeB = nullptr;
    {
        std::lock_guard<std::mutex> lock(treeLock);
        associationTree.AppendMonitor(first.device);
        associationTree.AppendResolution(first.mode.dmPelsWidth, first.mode.dmPelsHeight);
        modeA = associationTree.AppendMode(first.mode);
        associationTree.AppendResolution(otherMode.dmPelsWidth, otherMode.dmPelsHeight);
        modeB = associationTree.AppendMode(otherMode);
    }
    Mode* linear = AddGlobalMonitor(second, QStringLiteral("LINEAR"));
    for (auto [mode, path] : { std::pair(modeA, pathA), std::pair(modeB, pathB) }) {
        associationTree.cursor.currentMode = mode;
        QVERIFY(LoadProfile(associationTree, path));
    }

    suppressChangeMessage = true;
    QVERIFY(StartLoopAndWait(1));
    const qsizetype mark = Log().size();
    QString largePath;
    for (const QString& step : steps) {
        if (step == "edit") {
            StoreAssociation(second, linear, pathB);
        } else if (step == "primary") {
            rig_->MakePrimary(1); // no monitor or mode changes: only the layout
            QThread::msleep(300);
            QVERIFY(WaitForPolls(2));
        } else if (step == "mode") {
            rig_->SwitchMode(0);
            QTRY_VERIFY(RampsEqual(rig_->DeviceRamp(0), ProfileRamp(7)));
            QVERIFY(WaitForPolls(1));
        } else if (step == "tint") {
            StoreAssociation(first.device, modeA, QStringLiteral("RED"));
        } else if (step == "profile again") {
            StoreAssociation(first.device, modeA, pathA);
        } else if (step == "delete") {
            // The main window's Delete All for monitors.
            LoopEdit edit("Stopping loop...\n\n");
            {
                std::lock_guard<std::mutex> lock(treeLock);
                associationTree.DeleteAllMonitors();
            }
            for (LiveDisplayEntry* entry = liveDisplays.first(); entry; entry = entry->next.get()) {
                SetEntryProfile(*entry, QString());
                edit.SwitchNow(entry);
            }
        } else if (step == "off") {
            AppSettings.publishProfileInForce = false;
            PublishSettingChanged();
        } else if (step == "foreign") {
            rig_->ForeignProfile(0, bytes["C"]);
            QVERIFY(WaitForPolls(3)); // lock checks meanwhile: no fight over it
        } else if (step == "exit") {
            StopLoopForExit();
        } else if (step == "large") {
            // A profile that is a valid header and calibration, padded.
            QByteArray large = LcmsVcgtProfile(ProfileRamp(3));
            large.append(QByteArray(maxPublishedProfileSize + 1 - large.size(), '\0'));
            largePath = write("large.icc", large);
            StoreAssociation(first.device, modeA, largePath);
            QVERIFY(RampsEqual(rig_->DeviceRamp(0), ProfileRamp(3))); // the calibration loads all the same
        }
        if (QTest::currentTestFailed())
            return;
    }

    QCOMPARE(rig_->MonitorProfile(0), bytes[found[0]]);
    QCOMPARE(rig_->MonitorProfile(1), bytes[found[1]]);
    QCOMPARE(rig_->ScreenProfile(0), bytes[found[2]]);
    QCOMPARE(rig_->ScreenProfile(1), bytes[found[3]]);
    const bool onScreen = found[2] != "-" || found[3] != "-";
    QCOMPARE(rig_->ScreenProfileVersion(), onScreen ? QByteArray("4") : QByteArray());
    const QString log = LogSince(mark);
    QCOMPARE(log.count("_ICC_PROFILE of DUMMY0 alone: another program changed it\n"),
             steps.contains("foreign") ? 1 : 0);
    // Said once, though the layout change looks at the places again.
    if (!largePath.isEmpty())
        QCOMPARE(log.count("Not published (larger than 16 MiB): " + largePath + "\n"), 1);
}

QTEST_GUILESS_MAIN(TestLoop)
#include "test_loop.moc"

// --- Night light -------------------------------------------------------------

void TestLoop::nightLightOnTop_data()
{
    QTest::addColumn<bool>("global");
    QTest::addColumn<int>("depth");
    QTest::newRow("Global") << true << 0;
    QTest::newRow("Mode-specific") << false << 0;
    QTest::newRow("Global, 8-bit clamp") << true << 8;
}

// Every association's ramp × the night light's factors, read back from the
// table, at the first start: linear, a tint, a profile's calibration, no
// association (loadLinearCurveByDefault on); "NULL" and a monitor kept out
// keep what they have. A mode change brings calibration × night light at
// once; --status tells each monitor's temperature.
void TestLoop::nightLightOnTop()
{
    QFETCH(bool, global);
    QFETCH(int, depth);
    AppSettings.LUTBitDepth = depth;
    for (int i = 1; i < 5 && i < rig_->Capacity(); ++i)
        rig_->Attach(i);
    const bool five = rig_->Capacity() >= 5;
    QMap<int, Assoc> assocs { { 0, Assoc::Linear }, { 1, Assoc::Red }, { 2, Assoc::Profile }, { 3, Assoc::Null } };
    if (five)
        assocs.insert(4, Assoc::Linear); // kept out
    ASSOCIATE(assocs, global);
    rig_->Disturb(3);
    const GammaRamp nullRamp = rig_->DeviceRamp(3);
    if (five)
        NightLight::Instance().SetKeptOut(Enumerate().value(4).device, true);
    NightLightAlways(4000);

    suppressChangeMessage = true;
    QVERIFY(StartLoopAndWait(2));
    const auto lit = [&](const GammaRamp& base) {
        const GammaRamp product = NightLit(base, 4000);
        return depth ? Clamped(product, depth) : product;
    };
    QVERIFY(RampsEqual(rig_->DeviceRamp(0), lit(BuiltInCurves.linearRamp)));
    QVERIFY(RampsEqual(rig_->DeviceRamp(1), lit(FindTint("RED")->ramp)));
    QVERIFY(RampsEqual(rig_->DeviceRamp(2), lit(Clamped(profileRamps_[2], depth))));
    QVERIFY(RampsEqual(rig_->DeviceRamp(3), nullRamp));
    if (five)
        QVERIFY(RampsEqual(rig_->DeviceRamp(4), BuiltInCurves.linearRamp));
    QVERIFY(!RampsEqual(rig_->DeviceRamp(0), BuiltInCurves.linearRamp));

    loopOn = true; // as File > Start sets it: the status tells what is kept
    const KeptStatus status = CurrentKeptStatus();
    QVERIFY(status.monitors.size() >= 4);
    const QJsonArray json = QJsonDocument::fromJson(KeptStatusJson(status)).array();
    QMap<QString, int> temperature;
    for (const QJsonValue& v : json)
        temperature.insert(v[QStringLiteral("connector")].toString(), v[QStringLiteral("temperature")].toInt());
    QCOMPARE(temperature.value(QString::fromLatin1(rig_->DeviceName(0))), 4000);
    QCOMPARE(temperature.value(QString::fromLatin1(rig_->DeviceName(3))), 6500);
    if (five)
        QCOMPARE(temperature.value(QString::fromLatin1(rig_->DeviceName(4))), 6500);

    // A mode change: the new mode's association (none: linear) × night light.
    rig_->SwitchMode(1);
    QVERIFY(WaitForPolls(3));
    const GammaRamp afterSwitch = global ? lit(FindTint("RED")->ramp) : lit(BuiltInCurves.linearRamp);
    QVERIFY(RampsEqual(rig_->DeviceRamp(1), afterSwitch));
    QVERIFY(StopLoopThread());
}

// With lock on the loop never undoes its own night light and still undoes
// another program's change, back to the night-lit ramp. A temperature set by
// hand is in the tables within a second, without a fade and without a
// preserving line. Stopping with loadLinearCurveOnExit leaves linear ramps,
// without night light.
void TestLoop::nightLightLockAndHand()
{
    AppSettings.lockLoadedProfiles = true;
    rig_->Attach(1);
    ASSOCIATE({ { 0, Assoc::Profile }, { 1, Assoc::Red } });
    NightLightAlways(3500);
    suppressChangeMessage = true;
    QVERIFY(StartLoopAndWait(2));
    qsizetype mark = Log().size();
    QVERIFY(WaitForPolls(10));
    COMPARE_LOG(LogSince(mark), QString()); // its own night light stays
    QVERIFY(RampsEqual(rig_->DeviceRamp(0), NightLit(profileRamps_[0], 3500)));

    NightLight::Instance().HoldKelvin(2000);
    NightLightChangedByHand();
    QElapsedTimer timer;
    timer.start();
    while (!RampsEqual(rig_->DeviceRamp(1), NightLit(FindTint("RED")->ramp, 2000)) && timer.elapsed() < 1000)
        QThread::msleep(5);
    QVERIFY2(timer.elapsed() < 1000, "the held temperature took longer than a second");
    QVERIFY(RampsEqual(rig_->DeviceRamp(0), NightLit(profileRamps_[0], 2000)));
    QVERIFY(WaitForPolls(3));
    COMPARE_LOG(LogSince(mark), "[t]Night light: 2000 K\n\n");

    // Another program writes the table: set back to the night-lit ramp.
    mark = Log().size();
    rig_->Disturb(0);
    QVERIFY(WaitForPolls(3));
    QVERIFY(RampsEqual(rig_->DeviceRamp(0), NightLit(profileRamps_[0], 2000)));
    QVERIFY(LogSince(mark).contains("Setting back color profile: " + profilePath_));

    // Another program keeps changing it: said once, in one line.
    for (int i = 0; i < 4; ++i) {
        rig_->Disturb(1);
        QVERIFY(WaitForPolls(2));
    }
    QCOMPARE(Log().count("Another program keeps changing the gamma ramps"), 1);
    QVERIFY(RampsEqual(rig_->DeviceRamp(1), NightLit(FindTint("RED")->ramp, 2000)));

    AppSettings.loadLinearCurveOnExit = true;
    loopOn = true;
    ToggleLoop(); // File > Stop
    QVERIFY(RampsEqual(rig_->DeviceRamp(0), BuiltInCurves.linearRamp));
    QVERIFY(RampsEqual(rig_->DeviceRamp(1), BuiltInCurves.linearRamp));
}

// On a fixed clock: the schedule's fade reaches the tables step by step as
// the clock passes each step, and the temperature in force is read from one
// place (NightLight) with its change signal.
void TestLoop::nightLightFollowsTheClock()
{
    const QTimeZone zone("Europe/Berlin");
    std::atomic<std::int64_t> now { QDateTime(QDate(2026, 6, 10), QTime(19, 59), zone).toMSecsSinceEpoch() };
    NightLight::Instance().SetClock([&now] { return now.load(); }, zone);
    ASSOCIATE({ { 0, Assoc::Linear } });
    NightSettings.nightLight = true;
    NightSettings.nightLightSchedule = NightSchedule::Times;
    NightSettings.nightLightTemperature = 4000;
    NightLight::Instance().TakeSettings();
    std::vector<int> signalled;
    QObject::connect(
        &NightLight::Instance(), &NightLight::TemperatureChanged, this,
        [&signalled](int kelvin) { signalled.push_back(kelvin); }, Qt::DirectConnection);
    suppressChangeMessage = true;
    QVERIFY(StartLoopAndWait(2));
    QVERIFY(RampsEqual(rig_->DeviceRamp(0), BuiltInCurves.linearRamp));

    // Three steps of the fade, each as its time comes.
    now = QDateTime(QDate(2026, 6, 10), QTime(20, 0), zone).toMSecsSinceEpoch();
    for (int kelvin : { 6450, 6400, 6350 }) {
        QTRY_VERIFY_WITH_TIMEOUT(RampsEqual(rig_->DeviceRamp(0), NightLit(BuiltInCurves.linearRamp, kelvin)), 2000);
        QCOMPARE(NightLight::Instance().KelvinInForce(), kelvin);
        now = NightLight::Instance().NextChangeMs();
    }
    // A laptop that slept through the fade: the night's temperature at once.
    now = QDateTime(QDate(2026, 6, 10), QTime(23, 0), zone).toMSecsSinceEpoch();
    ReloadAllMonitors("Back from sleep");
    QTRY_VERIFY_WITH_TIMEOUT(RampsEqual(rig_->DeviceRamp(0), NightLit(BuiltInCurves.linearRamp, 4000)), 2000);
    QVERIFY(StopLoopThread());
    QObject::disconnect(&NightLight::Instance(), &NightLight::TemperatureChanged, this, nullptr);
    QCOMPARE(std::vector<int>(signalled.begin(), signalled.begin() + 3), (std::vector<int> { 6450, 6400, 6350 }));
    QCOMPARE(signalled.back(), 4000);
}
