/*
 * Unit tests for the in-memory association tree: a list of monitors, each holding resolutions,
 * each holding modes, and each list starting at a sentinel head node. Tests build trees with the
 * Append calls, which also move the tree's cursor onto the new node, and then check identity
 * rules, record copies, searches, deletes, Global monitors, tree copies, item texts, log lines and
 * the freeing of very long lists. The shared state is tree.cursor: Find, Delete, SetGlobal and
 * Append all move it, so within a test the order of calls decides which node the next call works
 * on. The helpers build records and list frequencies or widths without moving that cursor.
 */
#include "core/activitylog.h"
#include "support/testlog.h"
#include "tree/tree.h"

#include <QtTest>

#include <cstring>
#include <vector>

namespace {

// Fills only the text fields and StateFlags. Name and flags default because the identity rows show
// that SameMonitor ignores them, so most tests pass only ID, key and string.
DisplayDeviceA Device(const char* id, const char* key, const char* text, const char* name = "", std::uint32_t flags = 0)
{
    DisplayDeviceA d;
    CopyField(d.DeviceID, id);
    CopyField(d.DeviceKey, key);
    CopyField(d.DeviceString, text);
    CopyField(d.DeviceName, name);
    d.StateFlags = flags;
    return d;
}

// Sets just the five fields that the identity rows show SameMode compares: width, height, bits per
// pixel, frequency and display flags. Every other field keeps DevModeA's default.
DevModeA ModeRecord(std::uint32_t w, std::uint32_t h, std::uint32_t bpp, std::uint32_t hz, std::uint32_t flags = 0)
{
    DevModeA m;
    m.dmPelsWidth = w;
    m.dmPelsHeight = h;
    m.dmBitsPerPel = bpp;
    m.dmDisplayFrequency = hz;
    m.dmDisplayFlags = flags;
    return m;
}

// Frequencies of the current resolution's modes, in list order.
std::vector<std::uint32_t> Frequencies(Tree& tree)
{
    std::vector<std::uint32_t> result;
    // Works on a copy of the cursor, so listing leaves tree.cursor where the test put it.
    // ResetModeCursor puts the copy on the current resolution's mode sentinel, and NextMode
    // returns false past the last mode.
    TreeCursor c = tree.cursor;
    Tree::ResetModeCursor(c);
    while (Tree::NextMode(c))
        result.push_back(c.currentMode->displayMode.dmDisplayFrequency);
    return result;
}

std::vector<std::int32_t> Widths(const Monitor& monitor)
{
    std::vector<std::int32_t> result;
    // Starts at resolutionsHead->next, which skips the sentinel head; a monitor with no
    // resolutions gives an empty vector.
    for (const Resolution* r = monitor.resolutionsHead->next.get(); r; r = r->next.get())
        result.push_back(r->width);
    return result;
}

// One monitor, one 1920x1080 resolution with modes at the given frequencies.
void BuildModes(Tree& tree, const std::vector<std::uint32_t>& hz)
{
    // Each Append places its node under the node the cursor stands on and then moves the cursor
    // onto it. The resolution therefore lands under this monitor and every mode under this
    // resolution. Names such as "p75" let tests tell modes apart by frequency.
    tree.AppendMonitor(Device("MONITOR\\ABC1234\\{x}", "key", "Generic PnP Monitor"));
    tree.AppendResolution(1920, 1080);
    for (std::uint32_t f : hz)
        tree.AppendMode(ModeRecord(1920, 1080, 32, f), QStringLiteral("p%1").arg(f));
}

} // namespace

// Lets QTest data columns and QFETCH carry these types.
Q_DECLARE_METATYPE(std::vector<std::uint32_t>)
Q_DECLARE_METATYPE(DisplayDeviceA)
Q_DECLARE_METATYPE(DevModeA)

class TestTreeModel : public QObject
{
    Q_OBJECT

private slots:
    void identity_data();
    void identity();
    void copyRecords();
    void emptyTree();
    void searches();
    void separateCursor();
    void deleteMode_data();
    void deleteMode();
    void deleteResolutionAndMonitor();
    void deleteAll();
    void setGlobal();
    void copies_data();
    void copies();
    void monitorItemText_data();
    void monitorItemText();
    void resolutionAndModeTexts();
    void logTexts();
    void longListsFreeIteratively();
};

// clang-format off
void TestTreeModel::identity_data()
{
    QTest::addColumn<bool>("monitor"); // true: SameMonitor on a, b; false: SameMode
    QTest::addColumn<DisplayDeviceA>("a");
    QTest::addColumn<DisplayDeviceA>("b");
    QTest::addColumn<DevModeA>("ma");
    QTest::addColumn<DevModeA>("mb");
    QTest::addColumn<bool>("same");

    // The `none` records fill the mode columns in monitor rows, where they are not used.
    const DisplayDeviceA base = Device("MONITOR\\DEL\\1", "K1", "Dell");
    const DevModeA mode = ModeRecord(1920, 1080, 32, 60);
    const DevModeA none;
    QTest::newRow("monitor equal") << true << base << base << none << none << true;
    // A different DeviceName and StateFlags still count as the same monitor. The rows after it
    // show that ID, key and string are compared byte for byte: a change of case or a trailing
    // blank makes the monitors differ.
    QTest::newRow("monitor other name/flags") << true << base << Device("MONITOR\\DEL\\1", "K1", "Dell", "\\\\.\\DISPLAY2", 1) << none << none << true;
    QTest::newRow("monitor other id") << true << base << Device("MONITOR\\DEL\\2", "K1", "Dell") << none << none << false;
    QTest::newRow("monitor other key") << true << base << Device("MONITOR\\DEL\\1", "K2", "Dell") << none << none << false;
    QTest::newRow("monitor other string") << true << base << Device("MONITOR\\DEL\\1", "K1", "dell") << none << none << false;
    QTest::newRow("monitor prefix string") << true << base << Device("MONITOR\\DEL\\1", "K1", "Dell ") << none << none << false;

    DevModeA other = mode;
    // Changes fields outside the five identity fields; the "non-identity" row expects SameMode to
    // ignore them.
    other.dmLogPixels = 96; other.dmFields = 0x5c0000; other.dmPanningWidth = 5; CopyField(other.dmDeviceName, "x");
    QTest::newRow("mode equal") << false << base << base << mode << mode << true;
    QTest::newRow("mode other non-identity fields") << false << base << base << mode << other << true;
    QTest::newRow("mode other bpp") << false << base << base << mode << ModeRecord(1920, 1080, 16, 60) << false;
    QTest::newRow("mode other width") << false << base << base << mode << ModeRecord(1280, 1080, 32, 60) << false;
    QTest::newRow("mode other height") << false << base << base << mode << ModeRecord(1920, 1200, 32, 60) << false;
    QTest::newRow("mode other frequency") << false << base << base << mode << ModeRecord(1920, 1080, 32, 75) << false;
    QTest::newRow("mode other flags") << false << base << base << mode << ModeRecord(1920, 1080, 32, 60, displayFlagInterlaced) << false;
}
// clang-format on

void TestTreeModel::identity()
{
    QFETCH(bool, monitor);
    QFETCH(DisplayDeviceA, a);
    QFETCH(DisplayDeviceA, b);
    QFETCH(DevModeA, ma);
    QFETCH(DevModeA, mb);
    QFETCH(bool, same);
    // Each pair is compared in both orders, which checks that the relation is symmetric.
    if (monitor) {
        QCOMPARE(SameMonitor(a, b), same);
        QCOMPARE(SameMonitor(b, a), same);
    } else {
        QCOMPARE(SameMode(ma, mb), same);
        QCOMPARE(SameMode(mb, ma), same);
    }
}

void TestTreeModel::copyRecords()
{
    // Every byte of the source set, so a field left out shows as a difference.
    DevModeA source;
    std::memset(static_cast<void*>(&source), 0x5a, sizeof source);
    DevModeA target;
    CopyDisplayMode(target, source);
    DevModeA expected;
    std::memset(static_cast<void*>(&expected), 0x5a, sizeof expected);
    // The expected result: every byte copied except dmDeviceName and dmFormName, which come out
    // zeroed, and dmSize, which is set to the record's size.
    std::memset(expected.dmDeviceName, 0, sizeof expected.dmDeviceName);
    std::memset(expected.dmFormName, 0, sizeof expected.dmFormName);
    expected.dmSize = sizeof(DevModeA);
    // The record has no padding, so whole-record comparison is exact.
    QCOMPARE(std::memcmp(&target, &expected, sizeof(DevModeA)), 0);

    DisplayDeviceA device;
    // Target and source get different cb values; the check below expects the target to keep its
    // own cb of 7.
    device.cb = 7;
    DisplayDeviceA from = Device("ID", "KEY", "STRING", "NAME", 5);
    from.cb = 424;
    // A source field without its terminator is cut to width - 1.
    std::memset(from.DeviceString, 'S', sizeof from.DeviceString);
    CopyDisplayDevice(device, from);
    QCOMPARE(device.cb, 7u);
    QCOMPARE(QByteArray(device.DeviceID), QByteArray("ID"));
    QCOMPARE(QByteArray(device.DeviceKey), QByteArray("KEY"));
    QCOMPARE(QByteArray(device.DeviceName), QByteArray("NAME"));
    QCOMPARE(QByteArray(device.DeviceString), QByteArray(127, 'S'));
    QCOMPARE(device.StateFlags, 5u);
}

void TestTreeModel::emptyTree()
{
    Tree tree;
    QVERIFY(tree.HasNoMonitors());
    QVERIFY(tree.HasNoResolutions());
    QVERIFY(tree.HasNoModes());
    QCOMPARE(tree.FindMonitor(Device("a", "b", "c")), nullptr);
    // In an empty tree the cursor and the tail both stand on the head sentinel, so NextMonitor has
    // nothing to step to.
    QCOMPARE(tree.currentMonitor(), tree.head());
    QCOMPARE(tree.tail(), tree.head());
    QVERIFY(!tree.NextMonitor());

    // A new Mode: empty name, no file ramp.
    Mode mode;
    QVERIFY(mode.profileName.isEmpty());
    QVERIFY(!mode.hasFileRamp);
    Monitor monitor;
    QVERIFY(!monitor.isGlobal && !monitor.globalMode);
}

void TestTreeModel::searches()
{
    Tree tree;
    tree.AppendMonitor(Device("MONITOR\\A\\1", "k", "Same text"));
    tree.AppendResolution(1024, 768);
    tree.AppendMode(ModeRecord(1024, 768, 32, 60));
    tree.AppendResolution(1920, 1080);
    tree.AppendMode(ModeRecord(1920, 1080, 32, 60), "LINEAR");
    tree.AppendMode(ModeRecord(1920, 1080, 32, 75), "RED");
    // Same DeviceString as the first monitor, but a different DeviceID, so the search below must
    // tell them apart by ID. SetGlobal then applies to this monitor, because the cursor stands on
    // it.
    Monitor* second = tree.AppendMonitor(Device("MONITOR\\B\\1", "k", "Same text"));
    tree.SetGlobal(true);

    // Found: the cursor stands on the node.
    QCOMPARE(tree.FindMonitor(Device("MONITOR\\B\\1", "k", "Same text", "other", 9)), second);
    QCOMPARE(tree.currentMonitor(), second);
    // Global monitor: no resolutions to find.
    QCOMPARE(tree.FindResolution(1920, 1080), nullptr);
    // The failed search leaves the resolution cursor on the Global monitor's resolution sentinel.
    QCOMPARE(tree.currentResolution(), second->resolutionsHead.get());

    Monitor* first = tree.FindMonitor(Device("MONITOR\\A\\1", "k", "Same text"));
    QVERIFY(first);
    Resolution* big = tree.FindResolution(1920, 1080);
    QVERIFY(big);
    QCOMPARE(big->width, 1920);
    Mode* red = tree.FindMode(ModeRecord(1920, 1080, 32, 75));
    QVERIFY(red);
    QCOMPARE(red->profileName, QStringLiteral("RED"));

    // Not found: the cursor stands on the last node of the list searched.
    QCOMPARE(tree.FindMode(ModeRecord(1920, 1080, 32, 144)), nullptr);
    QCOMPARE(tree.currentMode(), red);
    // The failed FindMode left the cursor on the last mode, and the append goes after it and
    // becomes modesTail. The list then runs 60, 75, 144.
    Mode* added = tree.AppendMode(ModeRecord(1920, 1080, 32, 144), "NULL");
    QCOMPARE(tree.currentMode(), added);
    QCOMPARE(big->modesTail, added);
    QCOMPARE(Frequencies(tree), (std::vector<std::uint32_t> { 60, 75, 144 }));

    // A failed resolution search ends on the last resolution (big); a failed monitor search ends
    // on the last monitor (second).
    QCOMPARE(tree.FindResolution(800, 600), nullptr);
    QCOMPARE(tree.currentResolution(), big);
    QCOMPARE(tree.FindMonitor(Device("MONITOR\\C\\1", "k", "Same text")), nullptr);
    QCOMPARE(tree.currentMonitor(), second);

    std::int32_t w = 0, h = 0;
    // Puts the cursor back on the first monitor and its 1024x768 resolution; CurrentSize reports
    // the size of the resolution under the cursor.
    tree.FindMonitor(first->displayDevice);
    tree.FindResolution(1024, 768);
    tree.CurrentSize(w, h);
    QCOMPARE(w, 1024);
    QCOMPARE(h, 768);
}

void TestTreeModel::separateCursor()
{
    Tree tree;
    BuildModes(tree, { 60, 75 });
    tree.ResetCursor();
    // A snapshot of the tree's own cursor. The searches below go through `own` and must leave all
    // three positions unchanged.
    const TreeCursor before = tree.cursor;

    TreeCursor own;
    // FindMonitor takes the cursor as an argument but is called on the tree, which owns the
    // monitor list. FindResolution and FindMode are static and work only from the cursor's
    // position.
    QVERIFY(tree.FindMonitor(own, Device("MONITOR\\ABC1234\\{x}", "key", "Generic PnP Monitor")));
    QVERIFY(Tree::FindResolution(own, 1920, 1080));
    Mode* found = Tree::FindMode(own, ModeRecord(1920, 1080, 32, 75));
    QVERIFY(found);
    QCOMPARE(found->profileName, QStringLiteral("p75"));
    QCOMPARE(tree.cursor.currentMonitor, before.currentMonitor);
    QCOMPARE(tree.cursor.currentResolution, before.currentResolution);
    QCOMPARE(tree.cursor.currentMode, before.currentMode);
}

void TestTreeModel::deleteMode_data()
{
    QTest::addColumn<std::vector<std::uint32_t>>("modes");
    QTest::addColumn<int>("row"); // mode row to delete
    QTest::addColumn<std::vector<std::uint32_t>>("left");
    // 0 stands for the mode sentinel, whose frequency reads as 0. For example, deleting row 1 (60)
    // of 50, 60, 75 leaves the cursor on 50, the previous node, and the tail on 75. Deleting row 2
    // moves both back to 60.
    QTest::addColumn<std::uint32_t>("cursorHz"); // 0: the sentinel
    QTest::addColumn<std::uint32_t>("tailHz");

    using V = std::vector<std::uint32_t>;
    QTest::newRow("first") << V { 50, 60, 75 } << 0 << V { 60, 75 } << 0u << 75u;
    QTest::newRow("middle") << V { 50, 60, 75 } << 1 << V { 50, 75 } << 50u << 75u;
    QTest::newRow("last") << V { 50, 60, 75 } << 2 << V { 50, 60 } << 60u << 60u;
    QTest::newRow("only") << V { 60 } << 0 << V {} << 0u << 0u;
}

void TestTreeModel::deleteMode()
{
    QFETCH(std::vector<std::uint32_t>, modes);
    QFETCH(int, row);
    QFETCH(std::vector<std::uint32_t>, left);
    QFETCH(std::uint32_t, cursorHz);
    QFETCH(std::uint32_t, tailHz);

    Tree tree;
    BuildModes(tree, modes);
    Resolution* resolution = tree.currentResolution();
    tree.ResetModeCursor();
    // From the sentinel, row + 1 steps reach the mode at index row; row 0 is the first mode.
    for (int i = 0; i <= row; ++i)
        QVERIFY(tree.NextMode());
    tree.DeleteCurrentMode();

    QCOMPARE(Frequencies(tree), left);
    QCOMPARE(tree.currentMode()->displayMode.dmDisplayFrequency, cursorHz);
    QCOMPARE(resolution->modesTail->displayMode.dmDisplayFrequency, tailHz);
    QCOMPARE(tree.HasNoModes(), left.empty());
    // The tail is usable: appending after the delete lands at the end.
    tree.AppendMode(ModeRecord(1920, 1080, 32, 144));
    left.push_back(144);
    QCOMPARE(Frequencies(tree), left);

    // Deleting a sentinel is a no-op.
    tree.ResetModeCursor();
    tree.DeleteCurrentMode();
    QCOMPARE(Frequencies(tree), left);
}

void TestTreeModel::deleteResolutionAndMonitor()
{
    Tree tree;
    // Monitor a has 800x600 with no modes, 1024x768 with one mode, and 1920x1080. Monitor b is
    // empty and c is Global, so the deletes below cover a last, a first, a middle, a Global and an
    // only node.
    Monitor* a = tree.AppendMonitor(Device("A", "k", "a"));
    tree.AppendResolution(800, 600);
    tree.AppendResolution(1024, 768);
    tree.AppendMode(ModeRecord(1024, 768, 32, 60));
    tree.AppendResolution(1920, 1080);
    tree.AppendMonitor(Device("B", "k", "b"));
    Monitor* c = tree.AppendMonitor(Device("C", "k", "c"));
    tree.SetGlobal(true);

    tree.FindMonitor(a->displayDevice);
    tree.FindResolution(1920, 1080);
    tree.DeleteCurrentResolution(); // the last: tail moves back
    QCOMPARE(tree.currentResolution()->width, 1024);
    // After the delete the cursor is on the previous resolution, with its mode cursor reset to
    // that resolution's sentinel.
    QCOMPARE(tree.currentMode(), tree.currentResolution()->modesHead.get());
    QCOMPARE(a->resolutionsTail, tree.currentResolution());
    tree.FindResolution(800, 600);
    tree.DeleteCurrentResolution(); // the first: cursor on the sentinel
    QCOMPARE(tree.currentResolution(), a->resolutionsHead.get());
    QCOMPARE(Widths(*a), (std::vector<std::int32_t> { 1024 }));

    tree.FindMonitor(Device("B", "k", "b"));
    tree.DeleteCurrentMonitor(); // middle
    // Deleting a middle monitor moves the cursor to the one before it and links a straight to c.
    QCOMPARE(tree.currentMonitor(), a);
    QCOMPARE(a->next.get(), c);
    tree.FindMonitor(c->displayDevice);
    tree.DeleteCurrentMonitor(); // last, Global
    QCOMPARE(tree.tail(), a);
    // Deleting the last monitor moves both the tail and the cursor back to a, with the resolution
    // cursor on a's sentinel.
    QCOMPARE(tree.currentMonitor(), a);
    QCOMPARE(tree.currentResolution(), a->resolutionsHead.get());
    tree.DeleteCurrentMonitor(); // only
    QVERIFY(tree.HasNoMonitors());
    QCOMPARE(tree.currentMonitor(), tree.head());
    tree.DeleteCurrentMonitor(); // sentinel: no-op
    QVERIFY(tree.HasNoMonitors());
}

void TestTreeModel::deleteAll()
{
    Tree tree;
    BuildModes(tree, { 60, 75 });
    tree.DeleteAllModes();
    QVERIFY(tree.HasNoModes());
    QCOMPARE(tree.currentMode(), tree.currentResolution()->modesHead.get());
    tree.AppendResolution(800, 600);
    tree.DeleteAllResolutions();
    QVERIFY(tree.HasNoResolutions());
    QCOMPARE(tree.currentResolution(), tree.currentMonitor()->resolutionsHead.get());
    tree.AppendMonitor(Device("x", "y", "z"));
    tree.DeleteAllMonitors();
    QVERIFY(tree.HasNoMonitors());
    QCOMPARE(tree.currentMonitor(), tree.head());
    // After all monitors are deleted, the whole cursor chain rests on sentinels: the head monitor,
    // its resolution sentinel and that sentinel's mode sentinel.
    QCOMPARE(tree.currentMode(), tree.head()->resolutionsHead->modesHead.get());
    // Still a working tree.
    BuildModes(tree, { 60 });
    // The tree still works: the rebuilt single monitor is both head->next and the tail.
    QCOMPARE(tree.head()->next.get(), tree.tail());
}

void TestTreeModel::setGlobal()
{
    Tree tree;
    BuildModes(tree, { 60, 75 });
    Monitor* monitor = tree.currentMonitor();
    tree.SetGlobal(true);
    QVERIFY(monitor->isGlobal);
    QVERIFY(monitor->globalMode);
    QVERIFY(tree.HasNoResolutions());
    // SetGlobal(true) drops the monitor's resolutions and puts the mode cursor on a new globalMode
    // whose name is empty.
    QCOMPARE(tree.currentMode(), monitor->globalMode.get());
    QVERIFY(monitor->globalMode->profileName.isEmpty());

    // Global again: a fresh, empty globalMode.
    tree.currentMode()->profileName = "RED";
    // Setting Global on a monitor that is already Global replaces globalMode, so the "RED" name is
    // lost.
    tree.SetGlobal(true);
    QVERIFY(monitor->globalMode->profileName.isEmpty());

    // Turning Global off drops globalMode and leaves the monitor with no resolutions. Its cursors
    // stand on sentinels, so the next AppendResolution becomes its first resolution.
    tree.SetGlobal(false);
    QVERIFY(!monitor->isGlobal);
    QVERIFY(!monitor->globalMode);
    QVERIFY(tree.HasNoResolutions());
    QCOMPARE(tree.currentResolution(), monitor->resolutionsHead.get());
    QCOMPARE(tree.currentMode(), monitor->resolutionsHead->modesHead.get());
    tree.AppendResolution(640, 480);
    QCOMPARE(Widths(*monitor), (std::vector<std::int32_t> { 640 }));
}

void TestTreeModel::copies_data()
{
    QTest::addColumn<bool>("withNames");
    QTest::newRow("with names") << true;
    QTest::newRow("without names") << false;
}

void TestTreeModel::copies()
{
    QFETCH(bool, withNames);
    Tree source;
    Monitor* m = source.AppendMonitor(Device("MONITOR\\A\\1", "k", "a", "\\\\.\\DISPLAY1", 1));
    CopyField(m->OutputDevice, "Radeon");
    source.AppendResolution(1024, 768);
    source.AppendMode(ModeRecord(1024, 768, 32, 60), "LINEAR");
    // Gives the current mode a file ramp. The copy check below expects hasFileRamp to be false on
    // every copied mode.
    source.StoreCurrentRamp(GammaRamp {});
    QVERIFY(source.currentMode()->hasFileRamp);
    source.AppendResolution(1920, 1080);
    source.AppendMode(ModeRecord(1920, 1080, 32, 60));
    source.AppendMode(ModeRecord(1920, 1080, 32, 75), "/p/x.icc");
    source.AppendMonitor(Device("MONITOR\\B\\1", "k", "b"));
    source.SetGlobal(true);
    // This name is on the Global monitor's mode. The copy check expects the target's globalMode
    // name to be empty even when names are copied.
    source.currentMode()->profileName = "BLUE";

    Tree target;
    // With clearing on, this existing monitor must be gone after the copy, as the count of 2
    // shows.
    target.AppendMonitor(Device("old", "old", "old"));
    target.CopyTree(source, true, withNames);

    // Same shape, ramps never copied, names only when asked.
    TreeCursor s, t;
    source.ResetCursor(s);
    target.ResetCursor(t);
    int monitors = 0;
    while (Tree::NextMonitor(s)) {
        QVERIFY(Tree::NextMonitor(t));
        ++monitors;
        QVERIFY(SameMonitor(s.currentMonitor->displayDevice, t.currentMonitor->displayDevice));
        QCOMPARE(QByteArray(t.currentMonitor->displayDevice.DeviceName),
                 QByteArray(s.currentMonitor->displayDevice.DeviceName));
        QCOMPARE(QByteArray(t.currentMonitor->OutputDevice), QByteArray(s.currentMonitor->OutputDevice));
        QCOMPARE(t.currentMonitor->isGlobal, s.currentMonitor->isGlobal);
        if (s.currentMonitor->isGlobal) {
            QVERIFY(t.currentMonitor->globalMode);
            QVERIFY(t.currentMonitor->globalMode->profileName.isEmpty());
        }
        while (Tree::NextResolution(s)) {
            QVERIFY(Tree::NextResolution(t));
            QCOMPARE(t.currentResolution->width, s.currentResolution->width);
            QCOMPARE(t.currentResolution->height, s.currentResolution->height);
            while (Tree::NextMode(s)) {
                QVERIFY(Tree::NextMode(t));
                QVERIFY(SameMode(t.currentMode->displayMode, s.currentMode->displayMode));
                QCOMPARE(t.currentMode->profileName, withNames ? s.currentMode->profileName : QString());
                QVERIFY(!t.currentMode->hasFileRamp);
            }
            QVERIFY(!Tree::NextMode(t));
        }
        QVERIFY(!Tree::NextResolution(t));
    }
    QVERIFY(!Tree::NextMonitor(t));
    QCOMPARE(monitors, 2);

    // Without clearing, the copy goes after what was there.
    target.CopyTree(source, false, withNames);
    int count = 0;
    target.ResetCursor();
    while (target.NextMonitor())
        ++count;
    QCOMPARE(count, 4);
}

void TestTreeModel::monitorItemText_data()
{
    QTest::addColumn<QByteArray>("deviceId");
    QTest::addColumn<QString>("text");
    // Expected text is the part of DeviceID between its first and second backslash (or to its
    // end), then " - ", DeviceString, a newline, OutputDevice and a newline. With no backslash, or
    // two adjacent ones, that part is empty; for "MONITOR\DEL4085" it is "DEL4085".
    QTest::newRow("two backslashes") << QByteArray("MONITOR\\DEL4085\\{4d36e96e}\\0001")
                                     << "DEL4085 - Dell U2412M\nNVIDIA GeForce\n";
    QTest::newRow("one backslash") << QByteArray("MONITOR\\DEL4085") << "DEL4085 - Dell U2412M\nNVIDIA GeForce\n";
    QTest::newRow("no backslash") << QByteArray("DEL4085") << " - Dell U2412M\nNVIDIA GeForce\n";
    QTest::newRow("adjacent backslashes") << QByteArray("A\\\\B") << " - Dell U2412M\nNVIDIA GeForce\n";
    QTest::newRow("empty") << QByteArray() << " - Dell U2412M\nNVIDIA GeForce\n";
}

void TestTreeModel::monitorItemText()
{
    QFETCH(QByteArray, deviceId);
    QFETCH(QString, text);
    Tree tree;
    Monitor* m = tree.AppendMonitor(Device(deviceId.constData(), "k", "Dell U2412M"));
    CopyField(m->OutputDevice, "NVIDIA GeForce");
    QCOMPARE(tree.MonitorItemText(), text);
}

void TestTreeModel::resolutionAndModeTexts()
{
    Tree tree;
    tree.AppendMonitor(Device("a", "b", "c"));
    tree.AppendResolution(1920, 1080);
    QCOMPARE(tree.ResolutionItemText(), QStringLiteral("1920x1080"));
    tree.AppendMode(ModeRecord(1920, 1080, 32, 59));
    QCOMPARE(tree.ModeItemText(), QStringLiteral("1920x1080x32 @ 59Hz"));
    // Zero sizes and rates print as plain 0; no value is treated specially.
    tree.AppendResolution(0, 0);
    QCOMPARE(tree.ResolutionItemText(), QStringLiteral("0x0"));
    tree.AppendMode(ModeRecord(0, 0, 0, 0));
    QCOMPARE(tree.ModeItemText(), QStringLiteral("0x0x0 @ 0Hz"));
}

void TestTreeModel::logTexts()
{
    // Captures what LogEvent writes so that the exact text can be compared.
    TestLog testLog;
    QVERIFY(testLog.Open());

    Tree tree;
    Monitor* m = tree.AppendMonitor(Device("MONITOR\\DEL4085\\{x}", "SYSTEM\\Key", "Dell"));
    CopyField(m->OutputDevice, "Radeon HD");
    tree.AppendResolution(1920, 1080);
    tree.AppendMode(ModeRecord(1920, 1080, 32, 60, displayFlagInterlaced));
    {
        LogEvent log;
        tree.LogMonitor(log); // flushes on its own
    }
    QCOMPARE(testLog.Text(),
             QByteArray("DeviceID = MONITOR\\DEL4085\\{x}\nDeviceKey = SYSTEM\\Key\n"
                        "DeviceString = Dell\nOutputDevice = Radeon HD\n"));
    {
        LogEvent log;
        tree.LogResolution(log);
        tree.LogMode(log);
        // Resolution and mode lines go into one event and are flushed together.
        log << Flush;
    }
    // The width is printed signed, as "-5x3".
    tree.AppendResolution(-5, 3);
    {
        LogEvent log;
        tree.LogResolution(log);
        log << Flush;
    }
    testLog.Close();
    const QByteArray all = testLog.Text();
    // The tail shows the resolution as "WxH", then the mode's bits per pixel, display flags
    // (displayFlagInterlaced printed as 2) and frequency, and then the later resolution.
    QVERIFY(all.endsWith("1920x1080\nBits Per Pixel: 32\nDisplay Flags: 2\nDisplay Frequency: 60\n-5x3\n"));
}

void TestTreeModel::longListsFreeIteratively()
{
    // Recursive destructors would overflow the stack on lists this long.
    const int count = 200000;
    {
        Tree tree;
        for (int i = 0; i < count; ++i)
            tree.AppendMonitor(Device("a", "b", "c"));
        // Fills the last monitor with resolutions and the last resolution with modes, so the list
        // at every level is long when the tree is destroyed at the closing brace.
        tree.AppendResolution(1, 1);
        for (int i = 0; i < count; ++i)
            tree.AppendResolution(i, i);
        for (int i = 0; i < count; ++i)
            tree.AppendMode(ModeRecord(1, 1, 32, 60));
    }
    Tree tree;
    // One monitor and one resolution, with no modes yet to fill.
    BuildModes(tree, {});
    for (int i = 0; i < count; ++i)
        tree.AppendMode(ModeRecord(1, 1, 32, 60));
    // The bulk deletes also have to free long lists without deep recursion.
    tree.DeleteAllModes();
    for (int i = 0; i < count; ++i)
        tree.AppendMonitor(Device("a", "b", "c"));
    tree.DeleteAllMonitors();
    QVERIFY(tree.HasNoMonitors());
}

// Runs the tests with a non-GUI application object.
QTEST_GUILESS_MAIN(TestTreeModel)
#include "test_tree_model.moc"
