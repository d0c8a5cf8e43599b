// The window's Detect and Delete commands against the dummy X server through
// the X11 backend: what a user builds from the window is what the server
// reports, and a delete in force changes the server's ramp at once.

#include "support/loopfixture.h"
#include "support/testfiles.h"
#include "support/windowseams.h"
#include "support/x11tree.h"
#include "support/xtest.h"

#include "display/display.h"
#include "tree/treefile.h"
#include "ui/mainwindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include <memory>

using namespace loopfixture;

namespace {

// Chooses entry in the next context menu that pops up.
void ChooseInNextMenu(const QString& entry)
{
    QTimer::singleShot(50, [entry] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu)
            return;
        for (QAction* action : menu->actions()) {
            if (action->text() == entry) {
                menu->setActiveAction(action);
                QTest::keyClick(menu, Qt::Key_Return);
                return;
            }
        }
        menu->close();
    });
}

QStringList Items(QListWidget* list)
{
    QStringList items;
    for (int i = 0; i < list->count(); ++i)
        items << list->item(i)->text();
    return items;
}

} // namespace

class TestEditingX11 : public QObject
{
    Q_OBJECT

    QByteArray display;
    std::unique_ptr<DisplayInterface> previous;
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<WindowSeamsFixture> seams;
    std::unique_ptr<MainWindow> window;

    QListWidget* List(const char* name) const { return window->findChild<QListWidget*>(name); }
    QPushButton* Button(const char* name) const { return window->findChild<QPushButton*>(name); }

    // Row of the list whose item text contains text, or -1.
    static int RowWith(QListWidget* list, const QString& text)
    {
        for (int i = 0; i < list->count(); ++i)
            if (list->item(i)->text().contains(text))
                return i;
        return -1;
    }

    void AssociatePredefined(const QString& name)
    {
        window->findChild<QCheckBox*>("chkAssociate")->setChecked(true);
        window->findChild<QRadioButton*>("radPredefined")->setChecked(true);
        window->findChild<QComboBox*>("cmbPredefined")->setCurrentText(name);
        emit Button("btnAssociateProfile")->pressed();
    }

    // Selects monitor row m, then the resolution and mode the output runs.
    void SelectCurrentMode(int monitor, const QString& resolution, const QString& mode)
    {
        List("listWidgetMon")->setCurrentRow(monitor);
        List("listWidgetRes")->setCurrentRow(RowWith(List("listWidgetRes"), resolution));
        List("listWidgetMode")->setCurrentRow(RowWith(List("listWidgetMode"), mode));
    }

private slots:
    void initTestCase()
    {
        QString error;
        display = XTestDisplay(24, &error);
        QVERIFY2(!display.isEmpty(), qPrintable(error));
        previous = SetActiveDisplay(std::make_unique<X11Display>(display));
    }

    void cleanupTestCase()
    {
        ClearDisplays(liveDisplays);
        SetActiveDisplay(std::move(previous));
    }

    void init()
    {
        QString error;
        QVERIFY2(ResetOutputs(display, &error), qPrintable(error));
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(OpenActivityLog(dir->filePath("Log.txt")));
        SetTreeFilePath(dir->filePath("Tree.txt"));
        ResetLoopState();
        seams = std::make_unique<WindowSeamsFixture>();
        seams->trayHost = false;
        window = std::make_unique<MainWindow>(QStringList());
    }

    void cleanup()
    {
        window.reset();
        seams.reset();
        ResetLoopState();
        CloseActivityLog();
    }

    // A second monitor appears: Detect adds exactly it and keeps the first
    // one's associations; two units of one model with their own serials
    // are two entries.
    void detectAddsTheNewMonitor()
    {
        QString error;
        QVERIFY2(SetOutputEdid(display, "DUMMY0", BuildEdid("RKT", 0x1234, 1001, "Twin", "SN-A"), &error),
                 qPrintable(error));
        Button("btnDetectMon")->click();
        QCOMPARE(List("listWidgetMon")->count(), 1);
        SelectCurrentMode(0, "1024x768", "@ 60Hz");
        AssociatePredefined("RED");
        QVERIFY(ReadAll(dir->filePath("Tree.txt")).contains("RED"));

        QVERIFY2(AttachOutput(display, 1, "1024x768", &error), qPrintable(error));
        QVERIFY2(SetOutputEdid(display, "DUMMY1", BuildEdid("RKT", 0x1234, 1002, "Twin", "SN-B"), &error),
                 qPrintable(error));
        Button("btnDetectMon")->click();
        const QStringList monitors = Items(List("listWidgetMon"));
        QCOMPARE(monitors.size(), 2);
        QVERIFY(monitors[0].contains("RKT1234 - Twin") && monitors[1].contains("RKT1234 - Twin"));
        const QByteArray tree = ReadAll(dir->filePath("Tree.txt"));
        QVERIFY(tree.contains("SN-A") && tree.contains("SN-B"));
        QCOMPARE(tree.count("RED"), 1);

        // Both hold their own association at once on the server.
        SelectCurrentMode(1, "1024x768", "@ 85Hz"); // xrandr --mode picks the highest rate
        AssociatePredefined("BLUE");
        QVERIFY(StartLoopAndWait());
        QVERIFY(RampsEqual(ServerRamp(display, "DUMMY0"), BuiltInCurves.tintTable[0].ramp));
        QVERIFY(RampsEqual(ServerRamp(display, "DUMMY1"), BuiltInCurves.tintTable[2].ramp));
    }

    // A mode added to the output shows up in Detect modes; the associated
    // mode stays with its association.
    void detectModesAddsAModeAndKeepsAssociations()
    {
        // 1024x768 at 49 Hz: a size the output has, a rate it has not.
        RunXrandr(display, { "--delmode", "DUMMY0", "rk1024x768" });
        RunXrandr(display, { "--rmmode", "rk1024x768" });
        QString error;
        QVERIFY2(
            RunXrandr(display,
                      { "--newmode", "rk1024x768", "52", "1024", "1072", "1176", "1328", "768", "771", "775", "798" },
                      &error),
            qPrintable(error));
        struct RemoveMode
        {
            QByteArray display;
            ~RemoveMode()
            {
                RunXrandr(display, { "--delmode", "DUMMY0", "rk1024x768" });
                RunXrandr(display, { "--rmmode", "rk1024x768" });
            }
        } removeMode { display };

        Button("btnDetectMon")->click();
        SelectCurrentMode(0, "1024x768", "@ 60Hz");
        AssociatePredefined("GREEN");
        const int modesBefore = List("listWidgetMode")->count();

        QVERIFY2(RunXrandr(display, { "--addmode", "DUMMY0", "rk1024x768" }, &error), qPrintable(error));
        List("listWidgetRes")->setCurrentRow(-1);
        List("listWidgetRes")->setCurrentRow(RowWith(List("listWidgetRes"), "1024x768"));
        QVERIFY(Button("btnDetectMode")->isEnabled());
        Button("btnDetectMode")->click();
        QCOMPARE(List("listWidgetMode")->count(), modesBefore + 1);
        QVERIFY(RowWith(List("listWidgetMode"), "@ 49Hz") >= 0);
        const QByteArray tree = ReadAll(dir->filePath("Tree.txt"));
        QCOMPARE(tree.count("GREEN"), 1);
    }

    // Deleting the mode a running monitor is in withdraws its association
    // and loads the linear ramp at once.
    void deletingTheRunningModeLoadsLinear()
    {
        AppSettings.loadLinearCurveByDefault = true;
        Button("btnDetectMon")->click();
        QVERIFY(StartLoopAndWait());
        loopOn = true;
        SelectCurrentMode(0, "1024x768", "@ 60Hz");
        AssociatePredefined("MAGENTA");
        QVERIFY(RampsEqual(ServerRamp(display, "DUMMY0"), BuiltInCurves.tintTable[5].ramp));

        ChooseInNextMenu("Delete");
        emit List("listWidgetMode")->customContextMenuRequested(QPoint(5, 5));
        QVERIFY(RampsEqual(ServerRamp(display, "DUMMY0"), BuiltInCurves.linearRamp));
        QCOMPARE(liveDisplays.first()->profileName, QString());
        QVERIFY(LoopThreadRunning());
        QVERIFY(!ReadAll(dir->filePath("Tree.txt")).contains("MAGENTA"));
    }
};

QTEST_MAIN(TestEditingX11)
#include "test_editing_x11.moc"
