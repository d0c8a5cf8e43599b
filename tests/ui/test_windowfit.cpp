// Every window on a 1920 x 1080 screen (tests/data/screens) at a scale
// factor of 2, which leaves 960 x 540 to lay out in: the ones drawn smaller keep their drawn
// size, fixed; the main window, drawn at 1156 x 646, takes what the screen
// has, can be resized up to its drawn size, and its lists and panel scroll.
// The X test checks the same of the real program under a real X server.

#include "support/fakedisplay.h"
#include "support/loopfixture.h"
#include "support/windowseams.h"

#include "ui/donate.h"
#include "ui/mainwindow.h"
#include "ui/settingswindow.h"
#include "ui/updatedialog.h"

#include <QApplication>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <functional>
#include <memory>

using namespace loopfixture;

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
        QTest::newRow("settings") << "settings" << QSize(620, 433) << true;
        QTest::newRow("donate") << "donate" << QSize(400, 150) << true;
        QTest::newRow("update") << "update" << QSize(560, 77) << true;
    }

    void windowsFit()
    {
        QFETCH(QString, window);
        QFETCH(QSize, drawn);
        QFETCH(bool, fits);
        std::unique_ptr<QWidget> shown;
        if (window == "main")
            shown = std::make_unique<MainWindow>(QStringList());
        else if (window == "settings")
            shown = std::make_unique<settings>();
        else if (window == "donate")
            shown = std::make_unique<donate>();
        else
            shown = std::make_unique<UpdateDialog>();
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
};

// The screen and the scale are set before the application is made.
int main(int argc, char* argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" RK_TEST_DATA_DIR "/screens/fhd.json");
    qputenv("QT_SCALE_FACTOR", "2");
    QApplication app(argc, argv);
    TestWindowFit test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_windowfit.moc"
