/*
 * Tests monitor detection against a FakeDisplay installed for each test. The tests poll the active
 * monitors into LiveDisplayList, compare, copy and clear such lists, build the association Tree in
 * per-mode or Global form, add newly seen monitors, and redetect a monitor's resolutions and
 * modes. The helpers give fake monitor n the same identity as Record(n), and Shape renders a Tree
 * as text, so a whole structure is checked in one comparison. The fake counts calls and live
 * device contexts, which shows that contexts are released exactly once and that detection queries
 * the display before it takes treeLock. Settings are reset around each test, because some tests
 * change the association mode.
 */
#include "core/activitylog.h"
#include "live/livedisplays.h"
#include "loop/mythread.h"
#include "settings/appsettings.h"
#include "support/fakedisplay.h"
#include "support/testfiles.h"
#include "tree/tree.h"

#include <QtTest>

#include <atomic>
#include <thread>

#include <vector>

namespace {

using Modes = std::vector<DevModeA>;

// Takes refresh rate third and colour depth fourth, with depth defaulting to 32, while MakeMode
// takes depth before refresh. M(1920, 1080, 60, 16) is therefore a 16-bit 60 Hz mode.
DevModeA M(std::uint32_t w, std::uint32_t h, std::uint32_t hz, std::uint32_t bpp = 32, std::uint32_t flags = 0)
{
    return FakeDisplay::MakeMode(w, h, bpp, hz, flags);
}

// Id(3) is MONITOR\RKT003\{4d36e96e}\0003 once the escapes are read. AddMonitor and Record both
// use it, which ties a fake monitor to its record.
QByteArray Id(int n)
{
    return "MONITOR\\RKT00" + QByteArray::number(n) + "\\{4d36e96e}\\000" + QByteArray::number(n);
}

// Only the id, key and name are set, and DeviceName is left empty; the tests still expect
// SameMonitor to match it against polled records that name an adapter.
DisplayDeviceA Record(int n)
{
    DisplayDeviceA d;
    CopyField(d.DeviceID, Id(n).constData());
    CopyField(d.DeviceKey, ("key" + QByteArray::number(n)).constData());
    CopyField(d.DeviceString, ("Monitor " + QByteArray::number(n)).constData());
    return d;
}

// Adapter n drives monitor n (when attached) with the given modes; the current
// mode is the first.
int AddMonitor(FakeDisplay& fake, int n, const Modes& modes, bool active = true)
{
    // Adapter names are numbered from 1, so monitor 0 sits on \\.\DISPLAY1. The returned index is
    // the adapter's index for SetModes.
    const int a = fake.AddAdapter("\\\\.\\DISPLAY" + QByteArray::number(n + 1), "Adapter " + QByteArray::number(n));
    fake.AttachMonitor(a, "Monitor " + QByteArray::number(n), Id(n), "key" + QByteArray::number(n), active);
    fake.SetModes(a, modes);
    return a;
}

// "WxH: hz[name] hz ..." per resolution, "|" between them; "G[name]" for Global.
QString Shape(const Monitor& monitor)
{
    // A Global monitor shows its global profile name: "G[]" when that name is empty, and "G[none]"
    // when there is no global mode.
    if (monitor.isGlobal)
        return QStringLiteral("G[%1]").arg(monitor.globalMode ? monitor.globalMode->profileName : "none");
    QStringList resolutions;
    // Both lists begin at a head node that holds no data, hence the ->next. A resolution with no
    // modes renders as "640x480:", and an interlaced 60 Hz mode named RED renders as "60i[RED]".
    for (const Resolution* r = monitor.resolutionsHead->next.get(); r; r = r->next.get()) {
        QString text = QStringLiteral("%1x%2:").arg(r->width).arg(r->height);
        for (const Mode* m = r->modesHead->next.get(); m; m = m->next.get()) {
            text += QStringLiteral(" %1").arg(m->displayMode.dmDisplayFrequency);
            if (m->displayMode.dmDisplayFlags & displayFlagInterlaced)
                text += QLatin1Char('i');
            if (!m->profileName.isEmpty())
                text += QStringLiteral("[%1]").arg(m->profileName);
        }
        resolutions << text;
    }
    return resolutions.join(QStringLiteral(" | "));
}

// One string per monitor, in tree order, skipping the head node, so the list's size is the monitor
// count.
QStringList Shapes(const Tree& tree)
{
    QStringList shapes;
    for (const Monitor* m = tree.head()->next.get(); m; m = m->next.get())
        shapes << Shape(*m);
    return shapes;
}

// One polled entry built by hand: the number passed to Record, its current mode, and the adapter
// name written into DeviceName.
struct LiveRow
{
    int monitor;
    DevModeA mode;
    const char* adapter;
};
using LiveRows = std::vector<LiveRow>;

// Builds a LiveDisplayList without the fake. An adapter name starting with 'X' also changes
// StateFlags, so two rows can differ in adapter and flags while naming the same monitor and mode.
void Fill(LiveDisplayList& list, const LiveRows& rows)
{
    for (const LiveRow& row : rows) {
        DisplayDeviceA record = Record(row.monitor);
        CopyField(record.DeviceName, row.adapter);
        record.StateFlags = row.adapter[0] == 'X' ? 3 : 1;
        LiveDisplayEntry* entry = list.Append(record);
        CopyDisplayMode(entry->displayMode, row.mode);
    }
}

} // namespace

// Lets LiveRows serve as a QTest data column.
Q_DECLARE_METATYPE(LiveRows)

class TestDetection : public QObject
{
    Q_OBJECT

private slots:
    // AppSettings is global and several tests set defCPAssocMode, so each test starts and ends
    // from the defaults.
    void init() { ResetSettingsToDefaults(); }
    void cleanup() { ResetSettingsToDefaults(); }

    void sameDisplays_data();
    void sameDisplays();
    void pollDisplays();
    void copyDisplaysFromGivesFreshEntries();
    void findAndSetEntry();
    void detectModeSpecific();
    void detectGlobal();
    void sharedIdentityIsLoggedOnce();
    void addNewMonitors();
    void redetectResolutions();
    void redetectModes();
    void redetectNotAttached();
    void noContextLeakOverManyPolls();
    void detectionWaitsForTreeLock();
};

// clang-format off
void TestDetection::sameDisplays_data()
{
    QTest::addColumn<LiveRows>("a");
    QTest::addColumn<LiveRows>("b");
    QTest::addColumn<bool>("same");

    // "two" is the base list, and each row below changes one thing in it.
    const DevModeA hd = M(1920, 1080, 60);
    const LiveRows two { {0, hd, "A1"}, {1, M(1280, 1024, 75), "A2"} };
    QTest::newRow("both empty") << LiveRows{} << LiveRows{} << true;
    QTest::newRow("unchanged") << two << two << true;
    // Neither the adapter's name nor its state flags count; only the monitor, its position and its
    // mode do.
    QTest::newRow("other adapter and flags, same place") << two << LiveRows{ {0, hd, "X9"}, {1, M(1280, 1024, 75), "A2"} } << true;
    QTest::newRow("refresh rate") << two << LiveRows{ {0, M(1920, 1080, 50), "A1"}, {1, M(1280, 1024, 75), "A2"} } << false;
    QTest::newRow("colour depth") << two << LiveRows{ {0, M(1920, 1080, 60, 16), "A1"}, {1, M(1280, 1024, 75), "A2"} } << false;
    QTest::newRow("resolution") << two << LiveRows{ {0, hd, "A1"}, {1, M(1024, 768, 75), "A2"} } << false;
    QTest::newRow("interlaced") << two << LiveRows{ {0, M(1920, 1080, 60, 32, displayFlagInterlaced), "A1"}, {1, M(1280, 1024, 75), "A2"} } << false;
    QTest::newRow("monitor added") << two << LiveRows{ {0, hd, "A1"}, {1, M(1280, 1024, 75), "A2"}, {2, hd, "A3"} } << false;
    QTest::newRow("monitor removed") << two << LiveRows{ {0, hd, "A1"} } << false;
    QTest::newRow("all removed") << two << LiveRows{} << false;
    QTest::newRow("other monitor") << two << LiveRows{ {0, hd, "A1"}, {2, M(1280, 1024, 75), "A2"} } << false;
    // The same monitors with the same modes in another order still differ, because entries are
    // compared position by position.
    QTest::newRow("swapped") << LiveRows{ {0, hd, "A1"}, {1, hd, "A2"} } << LiveRows{ {1, hd, "A1"}, {0, hd, "A2"} } << false;
}
// clang-format on

void TestDetection::sameDisplays()
{
    QFETCH(LiveRows, a);
    QFETCH(LiveRows, b);
    QFETCH(bool, same);
    LiveDisplayList x, y;
    Fill(x, a);
    Fill(y, b);
    // Checking both argument orders makes the added and removed rows test each list in turn as the
    // longer one.
    QCOMPARE(SameDisplays(x, y), same);
    QCOMPARE(SameDisplays(y, x), same);
}

void TestDetection::pollDisplays()
{
    FakeDisplayInstall fake;
    AddMonitor(*fake, 0, { M(1920, 1080, 60), M(1280, 1024, 60) });
    fake->AddAdapter("\\\\.\\DISPLAY2", "Empty adapter");
    AddMonitor(*fake, 2, { M(1024, 768, 60) }, false); // attached, not active
    AddMonitor(*fake, 3, { M(800, 600, 60) });
    // Makes monitor 0's current mode its second listed mode, 1280x1024, which the poll must report
    // in place of the first.
    fake->SetCurrentModeIndex(0, 1);

    LiveDisplayList first, second;
    PollDisplays(first);
    // The empty adapter and the attached but inactive monitor 2 are left out, which leaves
    // monitors 0 and 3.
    QCOMPARE(first.Count(), 2);
    const LiveDisplayEntry* e = first.first();
    QVERIFY(SameMonitor(e->displayDevice, Record(0)));
    QCOMPARE(QByteArray(e->displayDevice.DeviceName), QByteArray("\\\\.\\DISPLAY1")); // the adapter's name
    QCOMPARE(e->displayMode.dmPelsWidth, 1280u);
    // A freshly polled entry has no profile, no file ramp and no device context.
    QVERIFY(e->profileName.isEmpty() && !e->hasFileRamp && !e->deviceContext.get());
    QVERIFY(SameMonitor(e->next->displayDevice, Record(3)));

    PollDisplays(second);
    // Two polls of an unchanged display compare equal. Switching monitor 0 back to its 1920x1080
    // mode then makes the next poll differ.
    QVERIFY(SameDisplays(first, second));
    fake->SetCurrentModeIndex(0, 0);
    LiveDisplayList third;
    PollDisplays(third);
    QVERIFY(!SameDisplays(first, third));

    // No adapters at all: nothing.
    FakeDisplayInstall none;
    LiveDisplayList empty;
    PollDisplays(empty);
    QVERIFY(empty.IsEmpty());
}

void TestDetection::copyDisplaysFromGivesFreshEntries()
{
    FakeDisplayInstall fake;
    AddMonitor(*fake, 0, { M(1920, 1080, 60) });
    AddMonitor(*fake, 1, { M(1280, 1024, 75) });
    {
        LiveDisplayList target, source;
        PollDisplays(source);
        for (LiveDisplayEntry* e = source.first(); e; e = e->next.get()) {
            SetEntryProfile(*e, "/x/p.icc");
            e->deviceContext = CreateDeviceContext(e->displayDevice.DeviceName);
        }
        PollDisplays(target);
        for (LiveDisplayEntry* e = target.first(); e; e = e->next.get()) {
            SetEntryProfile(*e, "RED");
            e->deviceContext = CreateDeviceContext(e->displayDevice.DeviceName);
        }
        // Each list holds two entries with a context each, four in all, before the copy.
        QCOMPARE(fake->LiveContexts(), 4);

        CopyDisplaysFrom(target, source);
        // The copy releases target's two contexts and gives the copied entries none, while source
        // keeps its two.
        QCOMPARE(fake->LiveContexts(), 2); // target's old contexts released
        QVERIFY(SameDisplays(target, source));
        QCOMPARE(target.Count(), 2);
        for (LiveDisplayEntry* e = target.first(); e; e = e->next.get()) {
            QVERIFY(e->profileName.isEmpty());
            QVERIFY(!e->hasFileRamp);
            QVERIFY(!e->deviceContext.get());
            // Adapter names are copied, although profile, ramp and context start empty.
            QCOMPARE(QByteArray(e->displayDevice.DeviceName).left(11), QByteArray("\\\\.\\DISPLAY"));
        }
        // After the copy, current is expected on the second of the two entries.
        QCOMPARE(target.current, target.first()->next.get());

        // Clearing releases source's contexts, empties the list and moves current back to the head
        // node.
        ClearDisplays(source);
        QVERIFY(source.IsEmpty());
        QCOMPARE(source.current, source.head());
        QCOMPARE(fake->LiveContexts(), 0);
    }
    // Checked after the scope, so that both lists' destructors have run too; the fake must have
    // seen no bad release.
    QCOMPARE(fake->CallCounts().badRelease, 0);
}

void TestDetection::findAndSetEntry()
{
    LiveDisplayList list;
    Fill(list, { { 0, M(1920, 1080, 60), "A1" }, { 1, M(1920, 1080, 60), "A2" } });
    // A hit returns the entry and makes it current.
    LiveDisplayEntry* second = FindEntry(list, Record(1));
    QVERIFY(second);
    QCOMPARE(list.current, second);
    // A miss returns null.
    QCOMPARE(FindEntry(list, Record(7)), nullptr);
    QCOMPARE(list.current, list.head()); // nothing stale left current

    // hasFileRamp follows the name; exact, case-sensitive names.
    const struct
    {
        const char* name;
        bool file;
    } names[] = { { "", false },        { "LINEAR", false }, { "NULL", false },
                  { "MAGENTA", false }, { "red", true },     { "C:/x.icm", true } };
    // Of these names, only the lowercase "red" and the path give a file ramp; every name is stored
    // exactly as given.
    for (const auto& n : names) {
        SetEntryProfile(*second, QString::fromLatin1(n.name));
        QCOMPARE(second->profileName, QString::fromLatin1(n.name));
        QVERIFY2(second->hasFileRamp == n.file, n.name);
    }
    GammaRamp ramp;
    ramp.green[9] = 99;
    SetEntryProfile(*second, "NULL");
    // Setting a ramp after a name that gives no file ramp still sets hasFileRamp and stores a copy
    // of the ramp.
    SetEntryRamp(*second, ramp);
    QVERIFY(second->hasFileRamp);
    QVERIFY(RampsEqual(second->ramp, ramp));
}

void TestDetection::detectModeSpecific()
{
    FakeDisplayInstall fake;
    // Mode-specific association: one Resolution for each run of one size, and one Mode for each
    // accepted mode.
    AppSettings.defCPAssocMode = true;
    // clang-format off
    AddMonitor(*fake, 0, {
        M(1024, 768, 60, 8), M(1024, 768, 60, 16), M(1024, 768, 60, 24), // below 32 bits: never taken
        M(1024, 768, 60), M(1024, 768, 60),                            // consecutive repeat: once
        M(1024, 768, 75), M(1024, 768, 75, 16), M(1024, 768, 75),      // repeat behind a skipped mode: once
        M(1920, 1080, 60), M(1920, 1080, 60, 32, displayFlagInterlaced),
        M(1024, 768, 60),                                              // size again, not adjacent: new Resolution
        M(1280, 1024, 60)});
    AddMonitor(*fake, 1, {M(1280, 1024, 75), M(800, 600, 60)});
    // clang-format on

    Tree tree;
    // Monitor 0's twelve modes reduce as follows. The three shallow modes vanish, and the two
    // consecutive 60 Hz modes merge. The 75 Hz modes on either side of a 16-bit mode leave one 75.
    // 1920x1080 gives 60 and 60i, and the later 1024x768 and 1280x1024 each open a new Resolution,
    // four in all.
    DetectAllMonitors(tree);
    QCOMPARE(Shapes(tree),
             (QStringList { "1024x768: 60 75 | 1920x1080: 60 60i | 1024x768: 60 | 1280x1024: 60",
                            "1280x1024: 75 | 800x600: 60" }));
    const Monitor* first = tree.head()->next.get();
    QVERIFY(SameMonitor(first->displayDevice, Record(0)));
    QCOMPARE(QByteArray(first->displayDevice.DeviceName), QByteArray("\\\\.\\DISPLAY1"));
    // OutputDevice takes the adapter's description, while DeviceName takes the adapter's name.
    QCOMPARE(QByteArray(first->OutputDevice), QByteArray("Adapter 0"));
    QVERIFY(!first->isGlobal && !first->globalMode);
    // Mode records arrive whole.
    QCOMPARE(first->resolutionsHead->next->modesHead->next->displayMode.dmFields, 0x005c0000u);

    // Appends after what the tree held.
    DetectAllMonitors(tree);
    // Detecting again into a filled tree appends both monitors a second time, giving four.
    QCOMPARE(Shapes(tree).size(), 4);
}

void TestDetection::detectGlobal()
{
    FakeDisplayInstall fake;
    // Global association: an active monitor gets one Global entry and no resolutions.
    AppSettings.defCPAssocMode = false;
    AddMonitor(*fake, 0, { M(1920, 1080, 60) });
    AddMonitor(*fake, 1, { M(1920, 1080, 60) }, false);
    Tree tree;
    DetectAllMonitors(tree);
    // Monitor 1 is attached but inactive, so only monitor 0 appears; its global mode exists with
    // an empty profile name.
    QCOMPARE(Shapes(tree), QStringList { "G[]" });
    QVERIFY(tree.head()->next->resolutionsHead->next == nullptr);
    QVERIFY(!tree.head()->next->globalMode->hasFileRamp);
    QCOMPARE(fake->CallCounts().enumSettings, 0); // no modes asked for
}

// Three monitors of one identity (one model, one serial in every unit) and
// one other: a single line at detection names the three adapters.
void TestDetection::sharedIdentityIsLoggedOnce()
{
    QTemporaryDir dir;
    // The log goes to a temporary file, and the scope guard closes it even if a check below
    // returns early.
    QVERIFY(OpenActivityLog(dir.filePath("Log.txt")));
    const auto closeLog = qScopeGuard([] { CloseActivityLog(); });
    FakeDisplayInstall fake;
    AppSettings.defCPAssocMode = false;
    for (int n : { 0, 1, 2, 3 }) {
        // Re-attaches adapter n's monitor with the identity of monitor 0, or of monitor 2 when n
        // is 2. \\.\DISPLAY1, 2 and 4 thus share one identity, and \\.\DISPLAY3 keeps its own.
        const int twin = n == 2 ? 2 : 0;
        AddMonitor(*fake, n, { M(1920, 1080, 60) });
        fake->AttachMonitor(n, "Monitor " + QByteArray::number(twin), Id(twin), "key" + QByteArray::number(twin));
    }
    Tree tree;
    DetectAllMonitors(tree);
    // Each of the four adapters still yields a monitor: the shared identity is logged, not merged.
    QCOMPARE(Shapes(tree).size(), 4);
    const QByteArray log = ReadAll(dir.filePath("Log.txt"));
    QCOMPARE(log.count("share one identity"), 1);
    // The line names the adapters in order, joined by commas and a final "and". It is the last
    // line of the file and is followed by a blank line.
    QVERIFY2(log.endsWith("]Monitors on \\\\.\\DISPLAY1, \\\\.\\DISPLAY2 and \\\\.\\DISPLAY4 share one identity "
                          "(Monitor 0, key0): they share their associations.\n\n"),
             log.constData());
}

void TestDetection::addNewMonitors()
{
    FakeDisplayInstall fake;
    AddMonitor(*fake, 0, { M(1920, 1080, 60), M(1920, 1080, 75) });
    AddMonitor(*fake, 1, { M(1280, 1024, 60) });

    Tree tree;
    tree.AppendMonitor(Record(0));
    tree.AppendResolution(1920, 1080);
    // Monitor 0 is known with one associated 60 Hz mode. The fake also offers 75 Hz, which
    // AddNewMonitors must not merge in.
    tree.AppendMode(M(1920, 1080, 60), "RED");
    tree.AppendMonitor(Record(5)); // known, not attached
    tree.SetGlobal(true);
    tree.currentMode()->profileName = "LINEAR";
    // Written by an older version, whose X backend called every output so.
    CopyField(tree.head()->next->OutputDevice, "X RandR output");
    CopyField(tree.tail()->OutputDevice, "X RandR output");

    {
        Tree fresh;
        DetectAllMonitors(fresh);
        // Reaches the second fresh monitor, monitor 1, and gives its first mode a profile that
        // must not reach the tree.
        fresh.head()->next->next->resolutionsHead->next->modesHead->next->profileName = "ignored";
        AddNewMonitors(tree, fresh);
    }
    // Only monitor 1 is new, and it is appended without the profile. Monitor 0 keeps only its own
    // mode, and monitor 5 stays Global.
    QCOMPARE(Shapes(tree), (QStringList { "1920x1080: 60[RED]", "G[LINEAR]", "1280x1024: 60" }));
    QCOMPARE(QByteArray(tree.tail()->OutputDevice), QByteArray("Adapter 1"));
    // The output's description is no part of a monitor's identity: a known
    // monitor is found whatever it says, and takes the fresh one.
    QCOMPARE(QByteArray(tree.head()->next->OutputDevice), QByteArray("Adapter 0"));
    // Monitor 5 is absent from fresh, so its stored description is left unchanged.
    QCOMPARE(QByteArray(tree.head()->next->next->OutputDevice), QByteArray("X RandR output"));

    // Only known monitors: unchanged.
    Tree fresh;
    DetectAllMonitors(fresh);
    AddNewMonitors(tree, fresh);
    QCOMPARE(Shapes(tree), (QStringList { "1920x1080: 60[RED]", "G[LINEAR]", "1280x1024: 60" }));

    // A monitor twice in fresh is new both times: only the monitors held before count.
    Tree twice;
    twice.AppendMonitor(Record(8));
    twice.AppendMonitor(Record(8));
    AddNewMonitors(tree, twice);
    // Both copies of Record(8) are appended, so three monitors become five.
    QCOMPARE(Shapes(tree).size(), 5);
}

void TestDetection::redetectResolutions()
{
    FakeDisplayInstall fake;
    AddMonitor(*fake, 0,
               { M(1920, 1080, 60), M(1920, 1080, 144), M(1024, 768, 60), M(1024, 768, 70), M(800, 600, 60),
                 M(1920, 1080, 60, 32, displayFlagInterlaced) });

    Tree tree;
    tree.AppendMonitor(Record(0));
    tree.AppendResolution(1024, 768); // no associations: rebuilt
    tree.AppendMode(M(1024, 768, 60));
    tree.AppendMode(M(1024, 768, 85));
    Resolution* hd = tree.AppendResolution(1920, 1080); // kept whole
    tree.AppendMode(M(1920, 1080, 60));
    tree.AppendMode(M(1920, 1080, 75), "RED");
    tree.currentMode()->hasFileRamp = true;
    tree.AppendResolution(1280, 1024); // associated, no longer reported: lost
    tree.AppendMode(M(1280, 1024, 60), "BLUE");
    tree.AppendMonitor(Record(1));
    tree.AppendResolution(640, 480);

    // Redetection works on the current monitor, so monitor 0 is made current first.
    tree.FindMonitor(Record(0));
    // The result follows the report's order. The held 1920x1080 takes the first run with its own
    // modes, 60 and 75[RED], not the reported 144. 1024x768 is rebuilt as 60 and 70, and 1280x1024
    // is dropped. Monitor 1's 640x480 is untouched.
    QVERIFY(RedetectResolutions(tree));
    // The second 1920x1080 run is a new, unassociated Resolution: the held one was used up.
    QCOMPARE(Shapes(tree),
             (QStringList { "1920x1080: 60 75[RED] | 1024x768: 60 70 | 800x600: 60 | 1920x1080: 60i", "640x480:" }));
    // The held Resolution object itself is reused, and its associated mode keeps its file ramp.
    QCOMPARE(tree.head()->next->resolutionsHead->next.get(), hd);
    QVERIFY(hd->modesTail->hasFileRamp);
    // resolutionsTail points at the new last Resolution, the interlaced run.
    QCOMPARE(tree.currentMonitor()->resolutionsTail->width, 1920);
    // The tail is right: appending lands at the end.
    tree.AppendResolution(1, 1);
    QVERIFY(Shape(*tree.currentMonitor()).endsWith("| 1x1:"));
}

void TestDetection::redetectModes()
{
    FakeDisplayInstall fake;
    AddMonitor(*fake, 0,
               { M(1920, 1080, 75), M(1024, 768, 60), M(1920, 1080, 60), M(1920, 1080, 60), M(1920, 1080, 144),
                 M(1920, 1080, 60, 16) });

    Tree tree;
    tree.AppendMonitor(Record(0));
    tree.AppendResolution(1024, 768);
    tree.AppendMode(M(1024, 768, 60), "GREEN");
    // After these appends, the current Resolution is 1920x1080, and that is the one RedetectModes
    // rebuilds.
    Resolution* hd = tree.AppendResolution(1920, 1080);
    Mode* sixty = tree.AppendMode(M(1920, 1080, 60), "/p/cal.icc");
    GammaRamp ramp;
    ramp.red[1] = 1234;
    // Stores the ramp on the current mode, the 60 Hz one just appended.
    tree.StoreCurrentRamp(ramp);
    tree.AppendMode(M(1920, 1080, 50), "RED"); // no longer reported: dropped
    tree.AppendMode(M(1920, 1080, 75)); // unassociated: rebuilt

    // In report order: 75 is rebuilt without a profile, the associated 60 is kept, and the second
    // 60 and the 16-bit mode are skipped. 144 is added and 50 Hz RED is dropped, while 1024x768 is
    // untouched.
    QVERIFY(RedetectModes(tree));
    QCOMPARE(Shapes(tree), QStringList { "1024x768: 60[GREEN] | 1920x1080: 75 60[/p/cal.icc] 144" });
    // The kept Mode is the same object, now second in its list, and it still holds its ramp.
    QCOMPARE(hd->modesHead->next->next.get(), sixty);
    QVERIFY(sixty->hasFileRamp);
    QCOMPARE(sixty->ramp.red[1], std::uint16_t(1234));
    QCOMPARE(hd->modesTail->displayMode.dmDisplayFrequency, 144u);
    // The current mode ends on the Resolution's last Mode.
    QCOMPARE(tree.currentMode(), hd->modesTail);

    // No modes at all reported: still true, the Resolution is left empty.
    fake->SetModes(0, {});
    QVERIFY(RedetectModes(tree));
    QVERIFY(tree.HasNoModes());
}

void TestDetection::redetectNotAttached()
{
    FakeDisplayInstall fake;
    AddMonitor(*fake, 0, { M(800, 600, 60) });
    AddMonitor(*fake, 1, { M(800, 600, 60) }, false);
    Tree tree;
    tree.AppendMonitor(Record(1)); // attached but inactive
    tree.AppendResolution(1920, 1080);
    tree.AppendMode(M(1920, 1080, 60), "RED");
    tree.AppendMonitor(Record(0));
    tree.SetGlobal(true);
    const QStringList before = Shapes(tree);

    tree.FindMonitor(Record(1));
    tree.FindResolution(1920, 1080);
    // Neither redetection runs on an inactive monitor, and both leave the tree unchanged.
    QVERIFY(!RedetectModes(tree));
    QVERIFY(!RedetectResolutions(tree));
    QCOMPARE(Shapes(tree), before);

    // A Global monitor has no resolutions to redetect, even when attached.
    tree.FindMonitor(Record(0));
    QVERIFY(!RedetectResolutions(tree));
    QVERIFY(!RedetectModes(tree));
    QCOMPARE(Shapes(tree), before);
    // Nor does the head of an empty tree.
    Tree empty;
    QVERIFY(!RedetectResolutions(empty));
    QVERIFY(!RedetectModes(empty));
    QVERIFY(empty.HasNoMonitors());
}

void TestDetection::noContextLeakOverManyPolls()
{
    FakeDisplayInstall fake;
    AddMonitor(*fake, 0, { M(1920, 1080, 60), M(1280, 1024, 60) });
    AddMonitor(*fake, 1, { M(1920, 1080, 60) });
    BuildBuiltInCurves();
    {
        // The loop's own poll: every change copies the list and makes a
        // context per entry.
        LiveDisplayList poll;
        for (int i = 0; i < 1000; ++i) {
            // Alternating the current mode makes every poll see a change. Monitor 1 leaves when i
            // % 100 is 50 and returns when it is 60.
            fake->SetCurrentModeIndex(0, i % 2);
            if (i % 100 == 50)
                fake->DetachMonitor(1);
            else if (i % 100 == 60)
                fake->AttachMonitor(1, "Monitor 1", Id(1), "key1");
            PollOnce(poll);
            // No more contexts stay live than there are polled entries, two here.
            QVERIFY(fake->LiveContexts() <= 2);
        }
        // Clears the global liveDisplays, releasing the contexts it holds, before the final count.
        ClearDisplays(liveDisplays);
        Tree tree;
        DetectAllMonitors(tree);
        tree.FindMonitor(Record(0));
        RedetectResolutions(tree);
        RedetectModes(tree);
    }
    QCOMPARE(fake->LiveContexts(), 0);
    QCOMPARE(fake->CallCounts().badRelease, 0);
    // At least one context per poll shows that every iteration really repolled.
    QVERIFY(fake->CallCounts().createContext >= 1000);
}

void TestDetection::detectionWaitsForTreeLock()
{
    FakeDisplayInstall fake;
    AddMonitor(*fake, 0, { M(1920, 1080, 60) });
    // The main thread holds treeLock, so the worker must wait once it reaches the tree.
    std::unique_lock<std::mutex> hold(treeLock);
    std::atomic<bool> done { false };
    std::thread worker([&done] {
        DetectAllMonitors(associationTree);
        done = true;
    });
    // The display is asked before the lock is taken.
    QTRY_VERIFY(fake->CallCounts().enumSettings > 0);
    // While the lock is held, the worker has neither finished nor added a monitor.
    QVERIFY(!done);
    QVERIFY(associationTree.HasNoMonitors());
    hold.unlock();
    worker.join();
    QVERIFY(done);
    QCOMPARE(Shapes(associationTree), QStringList { "1920x1080: 60" });
    // associationTree is global, so it is emptied for the tests that follow.
    associationTree.DeleteAllMonitors();
}

QTEST_GUILESS_MAIN(TestDetection)
#include "test_detection.moc"
