// Every window on a 1920 x 1080 screen (tests/data/screens) at a scale
// factor of 2, which leaves 960 x 540 to lay out in: the ones drawn smaller keep their drawn
// size, fixed; the main window, drawn at 1156 x 646, takes what the screen
// has, can be resized up to its drawn size, and its lists and panel scroll.
// The X test checks the same of the real program under a real X server.
// Every word in every window shows whole, at scale 1 and 2, in the default
// fonts of GNOME (Cantarell 11) and Xfce ("Sans 10": DejaVu Sans).

#include "support/fakedisplay.h"
#include "support/loopfixture.h"
#include "support/windowseams.h"

#include "tree/treefile.h"
#include "ui/donate.h"
#include "ui/mainwindow.h"
#include "ui/settingswindow.h"
#include "ui/updatedialog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QFontDatabase>
#include <QLabel>
#include <QLayout>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QScopeGuard>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>

using namespace loopfixture;

namespace {

// The scale this process runs at (main below); rows for the other scale run
// in a copy of the test started at that scale.
int processScale = 2;

std::unique_ptr<QWidget> MakeWindow(const QString& window)
{
    if (window == "main")
        return std::make_unique<MainWindow>(QStringList());
    if (window == "settings")
        return std::make_unique<settings>();
    if (window == "donate")
        return std::make_unique<donate>();
    return std::make_unique<UpdateDialog>();
}

// The words of a control placed by hand that do not fit its width (what the
// control needs for them, its box or frame included), or whose line does not
// fit its height, one per line; empty when all fit. Controls in a layout get
// the room their words need from it.
QString CutWords(const QWidget& window)
{
    QStringList cut;
    for (const QWidget* child : window.findChildren<QWidget*>()) {
        if (!child->parentWidget() || child->parentWidget()->layout())
            continue;
        QString text;
        QSize needed;
        if (const auto* label = qobject_cast<const QLabel*>(child)) {
            text = label->text();
            needed = label->wordWrap() ? QSize(0, label->heightForWidth(label->width()))
                                       : QSize(label->sizeHint().width(), label->fontMetrics().height());
        } else if (const auto* button = qobject_cast<const QAbstractButton*>(child)) {
            text = button->text();
            needed = QSize(button->sizeHint().width(), button->fontMetrics().height());
            // A push button's frame is drawn inside: the words need less
            // than its least size.
            if (!qobject_cast<const QCheckBox*>(child) && !qobject_cast<const QRadioButton*>(child))
                needed.setWidth(button->fontMetrics().horizontalAdvance(QString(text).remove('&')) + 8);
        }
        if (text.isEmpty())
            continue;
        if (text.contains("  "))
            cut << QStringLiteral("%1: a double space in \"%2\"").arg(child->objectName(), text);
        if (needed.width() > child->width() || needed.height() > child->height())
            cut << QStringLiteral("%1 \"%2\": needs %3 x %4, has %5 x %6")
                       .arg(child->objectName(), text)
                       .arg(needed.width())
                       .arg(needed.height())
                       .arg(child->width())
                       .arg(child->height());
    }
    return cut.join('\n');
}

} // namespace

class TestWindowFit : public QObject
{
    Q_OBJECT

    std::unique_ptr<FakeDisplayInstall> fake;
    std::unique_ptr<WindowSeamsFixture> seams;

private slots:
    void init()
    {
        fake = std::make_unique<FakeDisplayInstall>();
        ResetLoopState();
        seams = std::make_unique<WindowSeamsFixture>();
    }

    void cleanup()
    {
        seams.reset();
        ResetLoopState();
        fake.reset();
    }

    void screenIsSmall()
    {
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        QCOMPARE(area.size(), QSize(960, 540));
    }

    void windowsFit_data()
    {
        QTest::addColumn<QString>("window");
        QTest::addColumn<QSize>("drawn");
        QTest::addColumn<bool>("fits");
        QTest::newRow("main window") << "main" << QSize(1156, 646) << false;
        QTest::newRow("settings") << "settings" << QSize(680, 433) << true;
        QTest::newRow("donate") << "donate" << QSize(400, 150) << true;
        QTest::newRow("update") << "update" << QSize(600, 77) << true;
    }

    void windowsFit()
    {
        QFETCH(QString, window);
        QFETCH(QSize, drawn);
        QFETCH(bool, fits);
        std::unique_ptr<QWidget> shown = MakeWindow(window);
        shown->show();
        QVERIFY(QTest::qWaitForWindowExposed(shown.get()));

        const QRect area = shown->screen()->availableGeometry();
        QVERIFY2(area.contains(shown->frameGeometry()), qPrintable(QDebug::toString(shown->frameGeometry())));
        auto* scroll = shown->findChild<QScrollArea*>();
        QVERIFY(scroll);
        QCOMPARE(scroll->focusPolicy(), Qt::NoFocus);
        QCOMPARE(scroll->widget()->minimumSize().width(), drawn.width());
        if (fits) {
            QCOMPARE(shown->size(), drawn);
            QCOMPARE(shown->minimumSize(), drawn);
            QCOMPARE(shown->maximumSize(), drawn);
            return;
        }
        QCOMPARE(shown->maximumSize(), drawn);
        QVERIFY(shown->minimumWidth() < area.width() / 2);
        QVERIFY(shown->width() > area.width() * 9 / 10); // the room there is, not a scrap of it
        QTRY_VERIFY(scroll->horizontalScrollBar()->maximum() > 0);
        QTRY_VERIFY(scroll->verticalScrollBar()->maximum() > 0);
    }

    // At scale 2 the panel lies beyond the right edge: ticking Associate
    // scrolls what it showed into view.
    void tickingAssociateBringsThePanelIntoView()
    {
        QTemporaryDir dir;
        SetTreeFilePath(dir.filePath("Tree.txt"));
        const int adapter = (*fake)->AddAdapter("\\\\.\\DISPLAY1", "Adapter");
        (*fake)->AttachMonitor(adapter, "DELL 1909W", "MONITOR\\DELA002\\{4d36e96e}\\0000", "key");
        (*fake)->SetModes(adapter, { FakeDisplay::MakeMode(1440, 900, 32, 60) });
        MainWindow window { QStringList() };
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.findChild<QPushButton*>("btnDetectMon")->click();
        for (const char* list : { "listWidgetMon", "listWidgetRes", "listWidgetMode" })
            window.findChild<QListWidget*>(list)->setCurrentRow(0);
        auto* associate = window.findChild<QCheckBox*>("chkAssociate");
        auto* scroll = window.findChild<QScrollArea*>();
        QVERIFY(associate->isVisible() && !associate->isChecked());
        const auto inView = [&](const char* name) {
            auto* control = window.findChild<QWidget*>(name);
            QVERIFY2(control->isVisible(), name);
            const QRect place(control->mapTo(scroll->viewport(), QPoint(0, 0)), control->size());
            QVERIFY2(scroll->viewport()->rect().contains(place),
                     qPrintable(QStringLiteral("%1 at %2 is outside %3")
                                    .arg(name, QDebug::toString(place), QDebug::toString(scroll->viewport()->rect()))));
        };
        scroll->ensureWidgetVisible(associate); // as far as a user scrolls to reach it
        associate->click();
        inView("radColorProfile");
        inView("radPredefined");
        // Choosing the file shows its box and Browse, the way back to the
        // list scrolled out of view again in between.
        scroll->horizontalScrollBar()->setValue(0);
        window.findChild<QRadioButton*>("radColorProfile")->click();
        inView("txtColorProfile");
        inView("btnColorProfileBrowse");
        inView("radPredefined");
    }

    void wordsFit_data()
    {
        QTest::addColumn<QString>("window");
        QTest::addColumn<int>("scale");
        QTest::addColumn<QString>("family");
        QTest::addColumn<int>("points");
        for (const char* window : { "main", "settings", "donate", "update" }) {
            for (int scale : { 1, 2 }) {
                QTest::addRow("%s, scale %d, Cantarell 11", window, scale) << window << scale << "Cantarell" << 11;
                QTest::addRow("%s, scale %d, DejaVu Sans 10", window, scale) << window << scale << "DejaVu Sans" << 10;
            }
        }
    }

    void wordsFit()
    {
        QFETCH(QString, window);
        QFETCH(int, scale);
        QFETCH(QString, family);
        QFETCH(int, points);
        if (scale != processScale) {
            QProcess copy;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert("RK_FIT_SCALE", QString::number(scale));
            copy.setProcessEnvironment(env);
            copy.setProcessChannelMode(QProcess::ForwardedChannels);
            copy.start(QCoreApplication::applicationFilePath(),
                       { QStringLiteral("wordsFit:") + QString::fromUtf8(QTest::currentDataTag()) });
            QVERIFY(copy.waitForFinished(60000));
            QCOMPARE(copy.exitCode(), 0);
            return;
        }
        // The font must be there: a stand-in would measure other words.
        QVERIFY2(QFontDatabase::families().contains(family), qPrintable(family + " is missing"));
        const QFont before = QApplication::font();
        QApplication::setFont(QFont(family, points));
        auto restore = qScopeGuard([&before] { QApplication::setFont(before); });
        std::unique_ptr<QWidget> shown = MakeWindow(window);
        shown->show();
        QVERIFY(QTest::qWaitForWindowExposed(shown.get()));
        QCOMPARE(shown->devicePixelRatio(), qreal(scale));
        const QString cut = CutWords(*shown);
        QVERIFY2(cut.isEmpty(), qPrintable(cut));
    }
};

// The screen and the scale are set before the application is made.
int main(int argc, char* argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" RK_TEST_DATA_DIR "/screens/fhd.json");
    processScale = qEnvironmentVariableIntValue("RK_FIT_SCALE");
    if (processScale == 0)
        processScale = 2;
    qputenv("QT_SCALE_FACTOR", QByteArray::number(processScale));
    QApplication app(argc, argv);
    TestWindowFit test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_windowfit.moc"
