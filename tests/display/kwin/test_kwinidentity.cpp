// A monitor keeps its identity between X11 and KDE Plasma on Wayland: the
// same EDID, real ones from tests/data/edid, on an output of the dummy X
// server and on a device of the stand-in for KWin gives the same monitor
// record. (Connector names are the same here; on real hardware they agree
// only where the X driver names connectors as the kernel does, and only
// monitors without a real serial are told apart by them.)

#include "display/kwin/kwindisplay.h"
#include "display/x11/x11display.h"
#include "support/kwincompositor/kwintest.h"
#include "support/monitorwalk.h"
#include "support/testfiles.h"
#include "support/xtest.h"

#include <QtTest>

namespace {

QString MonitorText(DisplayInterface& display, const char* adapter)
{
    QString text = QStringLiteral("(no monitor on %1)").arg(QLatin1String(adapter));
    ForEachMonitor(display, [&](const DisplayDeviceA& a, const DisplayDeviceA& monitor, const DevModeA&, bool) {
        if (QLatin1String(a.DeviceName) == QLatin1String(adapter))
            text = QStringLiteral("%1|%2|%3")
                       .arg(QLatin1String(monitor.DeviceID), QLatin1String(monitor.DeviceString),
                            QLatin1String(monitor.DeviceKey));
    });
    return text;
}

} // namespace

class TestKWinIdentity : public QObject
{
    Q_OBJECT

private slots:
    void sameAsOnX11_data();
    void sameAsOnX11();
};

void TestKWinIdentity::sameAsOnX11_data()
{
    QTest::addColumn<QString>("file");
    const QStringList files = QDir(QStringLiteral(RK_TEST_DATA_DIR "/edid")).entryList({ "*.bin" }, QDir::Files);
    QVERIFY(files.size() >= 10);
    for (const QString& file : files)
        QTest::newRow(qPrintable(file)) << file;
}

void TestKWinIdentity::sameAsOnX11()
{
    QFETCH(QString, file);
    const QString path = QStringLiteral(RK_TEST_DATA_DIR "/edid/") + file;
    QString error;
    const QByteArray display = XTestDisplay(24, &error);
    QVERIFY2(!display.isEmpty(), qPrintable(error));
    QVERIFY2(ResetOutputs(display, &error), qPrintable(error));
    QVERIFY2(AttachOutput(display, 1, QStringLiteral("1024x768"), &error), qPrintable(error));
    QVERIFY2(SetOutputEdid(display, QStringLiteral("DUMMY1"), ReadAll(path), &error), qPrintable(error));
    X11Display x11(display);
    const QString onX11 = MonitorText(x11, "DUMMY1");

    KWinCompositor kwin;
    QVERIFY2(kwin.Problem().isEmpty(), qPrintable(kwin.Problem()));
    QVERIFY(kwin.Command("add DUMMY1 make=Other model=Other serial=Other edid=" + path.toLocal8Bit()));
    KWinDisplay kde(kwin.Socket());
    QCOMPARE(MonitorText(kde, "DUMMY1"), onX11);
    QVERIFY2(!onX11.contains("Default_Monitor"), qPrintable(onX11));
    QVERIFY2(ResetOutputs(display, &error), qPrintable(error));
}

QTEST_GUILESS_MAIN(TestKWinIdentity)
#include "test_kwinidentity.moc"
