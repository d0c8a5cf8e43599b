/*
 * Checks the three list-fill functions against a hand-built tree of two monitors, the first with
 * two resolutions and two modes. The fills read the tree's cursor to choose their parent node: the
 * monitor fill walks all monitors, the resolution fill follows the cursor's monitor, and the mode
 * fill follows the resolution the previous fill left current.
 */
#include "tree/tree.h"
#include "ui/listfill.h"

#include <QListWidget>
#include <QtTest>

namespace {

// The expected texts below show how the list labels a record: the ID's middle part and the string
// joined by " - ", then the output device.
DisplayDeviceA MonitorRecord(const char* id, const char* text)
{
    DisplayDeviceA device;
    CopyField(device.DeviceID, id);
    CopyField(device.DeviceString, text);
    return device;
}

// Every mode shares 1920x1080 at 32 bits, so only the rate tells two apart.
DevModeA ModeAt(std::uint32_t hz)
{
    DevModeA mode;
    mode.dmPelsWidth = 1920;
    mode.dmPelsHeight = 1080;
    mode.dmBitsPerPel = 32;
    mode.dmDisplayFrequency = hz;
    return mode;
}

} // namespace

class TestListFill : public QObject
{
    Q_OBJECT

private slots:
    // Each fill appends one item per node after what the list holds, and
    // leaves the tree's cursor on the last node, as the main window expects.
    void fillLists()
    {
        Tree tree;
        QListWidget widget;
        FillMonitorList(tree, widget);
        QCOMPARE(widget.count(), 0);

        Monitor* a = tree.AppendMonitor(MonitorRecord("MONITOR\\AAA\\1", "First"));
        CopyField(a->OutputDevice, "Card");
        tree.AppendResolution(1024, 768);
        tree.AppendResolution(1920, 1080);
        tree.AppendMode(ModeAt(60));
        tree.AppendMode(ModeAt(75));
        Monitor* b = tree.AppendMonitor(MonitorRecord("MONITOR\\BBB\\1", "Second"));
        CopyField(b->OutputDevice, "Card");

        // An item already present shows that the fill appends rather than clears.
        widget.addItem("kept");
        FillMonitorList(tree, widget);
        QCOMPARE(widget.count(), 3);
        QCOMPARE(widget.item(0)->text(), QStringLiteral("kept"));
        QCOMPARE(widget.item(1)->text(), QStringLiteral("AAA - First\nCard\n"));
        QCOMPARE(widget.item(2)->text(), QStringLiteral("BBB - Second\nCard\n"));
        QCOMPARE(tree.currentMonitor(), b);

        // Row 0 of monitors, row 1 of resolutions, as the main window reaches them.
        tree.ResetCursor();
        // The fill above left the cursor on b, so it is rewound to reach a.
        tree.NextMonitor();
        QListWidget resolutions;
        FillResolutionList(tree, resolutions);
        QCOMPARE(resolutions.count(), 2);
        QCOMPARE(resolutions.item(0)->text(), QStringLiteral("1024x768"));
        QCOMPARE(resolutions.item(1)->text(), QStringLiteral("1920x1080"));
        QCOMPARE(tree.currentResolution(), a->resolutionsTail);

        // The mode fill uses the resolution the previous fill left current, 1920x1080, where both
        // modes were appended.
        QListWidget modes;
        FillModeList(tree, modes);
        QCOMPARE(modes.count(), 2);
        QCOMPARE(modes.item(1)->text(), QStringLiteral("1920x1080x32 @ 75Hz"));
        QCOMPARE(tree.currentMode(), a->resolutionsTail->modesTail);
    }
};

QTEST_MAIN(TestListFill)
#include "test_listfill.moc"
