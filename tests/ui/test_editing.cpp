// The window's tree editing against a display: Detect adds what the display
// reports, and Delete and the kind changes edit the tree, Tree.txt and a
// display in force. One source, two executables: test_editing on the
// in-memory display, test_editing_x11 on the dummy X server through the X11
// backend (support/displayrig.h).

#include "support/displayrig.h"
#include "support/loopfixture.h"
#include "support/menuchoice.h"
#include "support/testfiles.h"
#include "support/windowdriver.h"
#include "support/windowseams.h"

#include "display/display.h"
#include "tree/treefile.h"
#include "ui/mainwindow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>

#include <memory>

using namespace loopfixture;

namespace {

// A monitor as the display enumerates it now.
struct Attached
{
    DisplayDeviceA device;
    DevModeA mode;
};

QStringList Items(QListWidget* list)
{
    QStringList items;
    for (int i = 0; i < list->count(); ++i)
        items << list->item(i)->text();
    return items;
}

// Row of the list whose item text contains text, or -1.
int RowWith(QListWidget* list, const QString& text)
{
    for (int i = 0; i < list->count(); ++i)
        if (list->item(i)->text().contains(text))
            return i;
    return -1;
}

} // namespace

class TestEditing : public QObject, public WindowDriver
{
    Q_OBJECT

    std::unique_ptr<DisplayRig> rig;
    std::unique_ptr<WindowSeamsFixture> seams;
    std::unique_ptr<QTemporaryDir> dir;
    TestLog testLog;

    QString LogText() const { return testLog.Comparable(); }
    QString TreePath() const { return dir->filePath("Tree.txt"); }

    Attached Enumerated(int monitor) const
    {
        LiveDisplayList list;
        PollDisplays(list);
        for (LiveDisplayEntry* e = list.first(); e; e = e->next.get())
            if (rig->DeviceName(monitor) == e->displayDevice.DeviceName)
                return { e->displayDevice, e->displayMode };
        qWarning("monitor %d is not attached", monitor);
        return {};
    }

    // Selects row `row` of the monitors, then the resolution and mode the
    // rig's monitor runs in.
    void SelectCurrentMode(int row, int monitor)
    {
        const DevModeA mode = Enumerated(monitor).mode;
        List("listWidgetMon")->setCurrentRow(row);
        List("listWidgetRes")
            ->setCurrentRow(
                RowWith(List("listWidgetRes"), QStringLiteral("%1x%2").arg(mode.dmPelsWidth).arg(mode.dmPelsHeight)));
        List("listWidgetMode")
            ->setCurrentRow(RowWith(List("listWidgetMode"), QStringLiteral("@ %1Hz").arg(mode.dmDisplayFrequency)));
    }

    void AssociatePredefined(const QString& name)
    {
        W<QCheckBox>("chkAssociate")->setChecked(true);
        W<QRadioButton>("radPredefined")->setChecked(true);
        W<QComboBox>("cmbPredefined")->setCurrentText(name);
        emit Button("btnAssociateProfile")->pressed();
    }

private slots:
    void initTestCase()
    {
        rig = MakeRig();
        QVERIFY2(rig->Problem().isEmpty(), qPrintable(rig->Problem()));
    }

    // Leaves the displays as the next test program expects to find them.
    void cleanupTestCase()
    {
        ResetLoopState();
        rig->Reset();
        rig.reset();
    }

    void init()
    {
        rig->Reset();
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(testLog.Open());
        SetTreeFilePath(TreePath());
        ResetLoopState();
        seams = std::make_unique<WindowSeamsFixture>();
    }

    void cleanup()
    {
        window.reset();
        seams.reset();
        ResetLoopState();
        testLog.Close();
    }

    // --- Detect ------------------------------------------------------------

    // A second monitor appears: Detect adds exactly it and keeps the first
    // one's associations; two units of one model with their own serials
    // are two entries.
    void detectAddsTheNewMonitor()
    {
        Open();
        rig->MakeUnit(0, "SN-A");
        Button("btnDetectMon")->click();
        QCOMPARE(List("listWidgetMon")->count(), 1);
        SelectCurrentMode(0, 0);
        AssociatePredefined("RED");
        QVERIFY(ReadAll(TreePath()).contains("RED"));

        rig->Attach(1);
        rig->MakeUnit(1, "SN-B");
        Button("btnDetectMon")->click();
        const QStringList monitors = Items(List("listWidgetMon"));
        QCOMPARE(monitors.size(), 2);
        QVERIFY(monitors[0].contains("RKT1234 - Twin") && monitors[1].contains("RKT1234 - Twin"));
        const QByteArray tree = ReadAll(TreePath());
        QVERIFY(tree.contains("SN-A") && tree.contains("SN-B"));
        QCOMPARE(tree.count("RED"), 1);

        // Both hold their own association at once on the display.
        SelectCurrentMode(1, 1);
        AssociatePredefined("BLUE");
        QVERIFY(StartLoopAndWait());
        QVERIFY(RampsEqual(rig->DeviceRamp(0), BuiltInCurves.tintTable[0].ramp));
        QVERIFY(RampsEqual(rig->DeviceRamp(1), BuiltInCurves.tintTable[2].ramp));
    }

    // A mode added to the output shows up in Detect modes; the associated
    // mode stays with its association.
    void detectModesAddsAModeAndKeepsAssociations()
    {
        Open();
        Button("btnDetectMon")->click();
        SelectCurrentMode(0, 0);
        AssociatePredefined("GREEN");
        const int modesBefore = List("listWidgetMode")->count();

        rig->AddMode(0); // 1024x768 at 49 Hz: a size the output has, a rate it has not
        List("listWidgetRes")->setCurrentRow(-1);
        List("listWidgetRes")->setCurrentRow(RowWith(List("listWidgetRes"), "1024x768"));
        QVERIFY(Button("btnDetectMode")->isEnabled());
        Button("btnDetectMode")->click();
        QCOMPARE(List("listWidgetMode")->count(), modesBefore + 1);
        QVERIFY(RowWith(List("listWidgetMode"), "@ 49Hz") >= 0);
        const QByteArray tree = ReadAll(TreePath());
        QCOMPARE(tree.count("GREEN"), 1);
    }

    // --- Tree editing commands ---------------------------------------------

    // Deleting the mode a running monitor is in withdraws its association
    // and loads the linear ramp at once.
    void deletingTheRunningModeLoadsLinear()
    {
        AppSettings.loadLinearCurveByDefault = true;
        Open();
        Button("btnDetectMon")->click();
        QVERIFY(StartLoopAndWait());
        loopOn = true;
        SelectCurrentMode(0, 0);
        AssociatePredefined("MAGENTA");
        QVERIFY(RampsEqual(rig->DeviceRamp(0), BuiltInCurves.tintTable[5].ramp));

        ChooseInNextMenu("Delete");
        AnswerNextQuestion("Delete");
        emit List("listWidgetMode")->customContextMenuRequested(QPoint(5, 5));
        QVERIFY(RampsEqual(rig->DeviceRamp(0), BuiltInCurves.linearRamp));
        QCOMPARE(liveDisplays.first()->profileName, QString());
        QVERIFY(LoopThreadRunning());
        QVERIFY(!ReadAll(TreePath()).contains("MAGENTA"));
    }

    // One attached monitor whose association is in force ("RED" on its
    // current mode, or Global "RED"); each command with the loop stopped and
    // running. A deleted association in force leaves liveDisplays in both
    // cases; only a running loop's display gets the linear ramp at once.
    void editCommands_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<bool>("global");
        QTest::addColumn<bool>("loopRunning");
        QTest::addColumn<bool>("saved");
        QTest::addColumn<int>("monitorsLeft");
        for (bool running : { false, true }) {
            const char* state = running ? "running" : "stopped";
            // clang-format off
            QTest::addRow("delete all monitors, %s", state)     << "btnDeleteAllMon"         << false << running << true  << 0;
            QTest::addRow("delete all resolutions, %s", state)  << "btnDeleteAllRes"         << false << running << true  << 1;
            QTest::addRow("delete all modes, %s", state)        << "btnDeleteAllMode"        << false << running << true  << 1;
            QTest::addRow("delete monitor, %s", state)          << "mon:Delete"              << false << running << true  << 0;
            QTest::addRow("delete resolution, %s", state)       << "res:Delete"              << false << running << true  << 1;
            QTest::addRow("delete mode, %s", state)             << "mode:Delete"             << false << running << true  << 1;
            QTest::addRow("change to Global, %s", state)        << "mon:Change to Global"    << false << running << true  << 1;
            QTest::addRow("change to Mode-specific, %s", state) << "mon:Change to Mode-specific" << true << running << true  << 1;
            // clang-format on
        }
    }

    void editCommands()
    {
        QFETCH(QString, command);
        QFETCH(bool, global);
        QFETCH(bool, loopRunning);
        QFETCH(bool, saved);
        QFETCH(int, monitorsLeft);

        const Attached monitor = Enumerated(0);
        if (global) {
            AddGlobalMonitor(monitor.device, "RED");
        } else {
            AddModeMonitor(monitor.device, monitor.mode, "RED");
        }
        QVERIFY(StartLoopAndWait());
        QCOMPARE(liveDisplays.first()->profileName, QString("RED"));
        if (!loopRunning)
            StopLoopThread();
        Open();
        global ? Select(0) : Select(0, 0, 0);
        const QString before = LogText();

        if (command.startsWith("btn")) {
            const auto question = AnswerNextQuestion("Delete All");
            Button(command.toLatin1().constData())->click();
            QVERIFY(question->asked);
        } else {
            const QString list = command.section(':', 0, 0);
            const QString entry = command.section(':', 1);
            const auto menu = ChooseInNextMenu(entry);
            const auto question = AnswerNextQuestion(entry);
            QListWidget* widget = List(list == "mon"       ? "listWidgetMon"
                                           : list == "res" ? "listWidgetRes"
                                                           : "listWidgetMode");
            emit widget->customContextMenuRequested(QPoint(5, 5));
            QVERIFY(menu->opened);
            QVERIFY2(menu->offered.contains(entry), qPrintable(menu->offered.join(", ")));
            QVERIFY(question->asked);
        }

        const QString log = LogText().mid(before.size());
        int monitors = 0;
        for (const Monitor* m = associationTree.head()->next.get(); m; m = m->next.get())
            ++monitors;
        QCOMPARE(monitors, monitorsLeft);
        QCOMPARE(QFile::exists(TreePath()), saved);
        // A kind change reaches the file: a restart must not bring back the
        // old kind with its associations.
        if (command.contains("Change to")) {
            const QByteArray file = ReadAll(TreePath());
            QCOMPARE(file.contains("<global>"), !global);
            QVERIFY(!file.contains("RED"));
        }
        QCOMPARE(liveDisplays.first()->profileName, QString());
        QCOMPARE(log.contains("Stopping loop..."), loopRunning);
        QCOMPARE(log.contains("Restarting loop...\n"), loopRunning);
        QCOMPARE(log.contains("Changing to linear display calibration"), loopRunning);
        QCOMPARE(LoopThreadRunning(), loopRunning);
        if (loopRunning)
            QVERIFY(RampsEqual(rig->DeviceRamp(0), BuiltInCurves.linearRamp));
        // The loop runs on even on an empty tree, and can still be stopped.
        QCOMPARE(ActionStart()->isEnabled(), monitorsLeft > 0 || loopOn);
    }

    // The change entries switch a monitor's kind; the panel and the buttons
    // must follow, so that a later delete leaves nothing editable behind.
    void kindChangesKeepThePanelRight_data()
    {
        QTest::addColumn<bool>("startGlobal");
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("then");
        QTest::newRow("to Global, delete it") << false << "Change to Global"
                                              << "mon:Delete";
        QTest::newRow("to Mode-specific, Delete All") << true << "Change to Mode-specific"
                                                      << "btnDeleteAllMon";
    }

    void kindChangesKeepThePanelRight()
    {
        QFETCH(bool, startGlobal);
        QFETCH(QString, change);
        QFETCH(QString, then);
        const Attached monitor = Enumerated(0);
        if (startGlobal)
            AddGlobalMonitor(monitor.device, "RED");
        else
            AddModeMonitor(monitor.device, monitor.mode, "RED");
        Open();
        Select(0);
        ChooseInNextMenu(change);
        AnswerNextQuestion(change);
        emit List("listWidgetMon")->customContextMenuRequested(QPoint(5, 5));
        QCOMPARE(associationTree.head()->next->isGlobal, !startGlobal);
        QCOMPARE(Shown("chkAssociate"), !startGlobal); // a new Global association is offered

        if (then == "btnDeleteAllMon") {
            Button("btnDeleteAllMon")->click();
        } else {
            ChooseInNextMenu("Delete");
            emit List("listWidgetMon")->customContextMenuRequested(QPoint(5, 5));
        }
        QVERIFY(associationTree.HasNoMonitors());
        for (const char* name : { "chkAssociate", "radColorProfile", "radPredefined", "txtColorProfile",
                                  "btnColorProfileBrowse", "cmbPredefined", "btnAssociateProfile" })
            QVERIFY2(!Shown(name), name);
        for (const char* name : { "btnDetectRes", "btnDeleteAllRes", "btnDetectMode", "btnDeleteAllMode" })
            QVERIFY2(!Button(name)->isEnabled(), name);
    }
};

QTEST_MAIN(TestEditing)
#include "test_editing.moc"
