// Which backend the program picks, from the session it finds, in one table:
// a compositor with wlroots' gamma manager, KWin's output management (the
// stand-in), GNOME's mutter on the session bus (the real one, headless on
// Wayland, with colord), and no compositor at all (X11). The probe says what
// it found.

#include "display/choosebackend.h"
#include "display/gnome/gnomedisplay.h"
#include "display/kwin/kwindisplay.h"
#include "display/wayland/waylanddisplay.h"
#include "display/x11/x11display.h"
#include "support/gnomerig.h"
#include "support/kwincompositor/kwintest.h"
#include "support/testlog.h"
#include "support/wlcompositor/wltest.h"

#include <QtTest>

#include <memory>

class TestChooseBackend : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void chosenFromTheSession_data();
    void chosenFromTheSession();
};

// Runs after every row and clears WAYLAND_DISPLAY, so a socket name set by one row cannot reach
// the next; the "x11" row relies on the variable being absent.
void TestChooseBackend::cleanup()
{
    qunsetenv("WAYLAND_DISPLAY");
}

void TestChooseBackend::chosenFromTheSession_data()
{
    // The session column picks the setup branch in chosenFromTheSession, and chosen is the name
    // that the dynamic_cast chain there produces; gammaControl and kdeManagement are the fields
    // the probe is expected to report.
    QTest::addColumn<QString>("session");
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<bool>("gammaControl");
    QTest::addColumn<int>("kdeManagement");

    // clang-format off
    QTest::newRow("wlr gamma manager (sway, Hyprland)")   << "wlr"    << "wayland" << true  << 0;
    // In the "kwin N" rows, the text after "kwin " becomes the compositor's management version, so
    // kdeManagement always equals N; version 5 still leads to the plain wayland backend.
    QTest::newRow("KWin's management (Plasma 6.3 and later)") << "kwin 12" << "kwin" << false << 12;
    QTest::newRow("KWin's management 6 (Plasma 6.0)")     << "kwin 6"  << "kwin"   << false << 6;
    QTest::newRow("KWin's management 5: no profiles")     << "kwin 5"  << "wayland" << false << 5;
    QTest::newRow("neither (Weston)")                     << "bare"   << "wayland" << false << 0;
    QTest::newRow("mutter on the session bus (GNOME)")    << "mutter" << "gnome"   << false << 0;
    QTest::newRow("WAYLAND_DISPLAY naming nothing: X11")  << "nobody" << "x11"     << false << 0;
    QTest::newRow("X11 only")                             << "x11"    << "x11"     << false << 0;
    // clang-format on
}

void TestChooseBackend::chosenFromTheSession()
{
    QFETCH(QString, session);
    QFETCH(QString, chosen);
    QFETCH(bool, gammaControl);
    QFETCH(int, kdeManagement);
    TestLog log; // the backends' notes stay out of the test's output
    QVERIFY(log.Open());

    // Stays null in the mutter, nobody and x11 rows, which set the environment themselves or leave
    // it alone.
    std::unique_ptr<CompositorProcess> compositor;
    // Constructed for every row but started only in the mutter row.
    GnomeRig gnome;
    if (session == "wlr" || session == "bare") {
        compositor = std::make_unique<TestCompositor>(session == "wlr" ? QStringList { "DP-1:256" }
                                                                       : QStringList { "--no-gamma", "DP-1:256" });
    } else if (session.startsWith("kwin")) {
        // mid(5) drops the five characters "kwin ", so "kwin 12" passes "12" as the version.
        compositor = std::make_unique<KWinCompositor>(QStringList { "--management-version", session.mid(5) });
    } else if (session == "mutter") {
        GnomeRig::Options options;
        options.session = GnomeRig::Session::Wayland;
        QVERIFY2(gnome.Start(options), qPrintable(gnome.Problem()));
        // Wayland clients look up WAYLAND_DISPLAY inside XDG_RUNTIME_DIR, so the socket name set
        // on the next line resolves inside the rig's folder.
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(QDir(gnome.Folder()).filePath("runtime")));
        qputenv("WAYLAND_DISPLAY", "rk-gnome-rig");
    } else if (session == "nobody") {
        // A socket name that nothing listens on, so the probe reaches nothing and the choice falls
        // to X11.
        qputenv("WAYLAND_DISPLAY", "rk-test-nobody-here");
    }
    if (compositor) {
        // An empty Problem() means the compositor started; it is checked before its socket is
        // used.
        QVERIFY2(compositor->Problem().isEmpty(), qPrintable(compositor->Problem()));
        qputenv("WAYLAND_DISPLAY", compositor->Socket().c_str());
    }

    const WaylandProbe probe = ProbeWayland();
    // The probe reaches a compositor in every row except the two that have none.
    QCOMPARE(probe.reachable, session != "x11" && session != "nobody");
    QCOMPARE(probe.gammaControl, gammaControl);
    QCOMPARE(probe.kdeOutputManagement, static_cast<std::uint32_t>(kdeManagement));
    const std::unique_ptr<DisplayInterface> display = MakeChosenDisplay();
    // "another" is kept when the display is none of the four types, so the compare below fails
    // with that name.
    QString got = QStringLiteral("another");
    if (dynamic_cast<WaylandDisplay*>(display.get()))
        got = QStringLiteral("wayland");
    else if (dynamic_cast<KWinDisplay*>(display.get()))
        got = QStringLiteral("kwin");
    else if (dynamic_cast<GnomeDisplay*>(display.get()))
        got = QStringLiteral("gnome");
    else if (dynamic_cast<X11Display*>(display.get()))
        got = QStringLiteral("x11");
    QCOMPARE(got, chosen);
    // Only the kwin and gnome backends are expected to load profiles themselves.
    QCOMPARE(display->LoadsProfilesItself(), chosen == "kwin" || chosen == "gnome");
}

QTEST_GUILESS_MAIN(TestChooseBackend)
#include "test_choosebackend.moc"
