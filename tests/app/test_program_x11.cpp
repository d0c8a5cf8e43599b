// The whole program against the dummy X server: a Tree.txt with a tint and a
// profile, "-start", a ramp changed behind its back, and the exit; profile
// files of every kind users have, from Tree.txt and through the editor.
#include "display/x11/x11display.h"
#include "programrun.h"
#include "ramps/gammaramp.h"
#include "support/httpserver.h"
#include "support/logindrig.h"
#include "support/testfiles.h"
#include "support/vcgtprofile.h"
#include "support/waitfor.h"
#include "support/x11tree.h"
#include "support/xtest.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QStandardPaths>

#include <cmath>
#include <functional>

#include <unistd.h>

#include <xcb/randr.h>
#include <xcb/xcb.h>

Q_DECLARE_METATYPE(GammaRamp)

namespace {

const QByteArray displayP3 = "/usr/share/color/argyll/ref/DisplayP3.icm";

// Settings with "Load linear curve by default" off: a monitor whose profile
// is refused is left as it is.
const QByteArray settingsLeavingAlone
    = "version = 10400\ndefCPAssocMode = 0\nloadLinearCurveByDefault = 0\nloadLinearCurveOnExit = 0\n"
      "lockLoadedProfiles = 1\npollingPeriod = 100\nLUTBitDepth = 0\nenableTrayIcon = 0\ncheckForUpdates = 0\n"
      "updateAvailable = 0\nrunOnStartup = 0";

// What colour-managed programs find: DUMMY0's profile and the screen's first.
struct Published
{
    QByteArray output;
    QByteArray screen;
};

Published PublishedProfiles(const QByteArray& display)
{
    xcb_connection_t* c = xcb_connect(display.constData(), nullptr);
    const Published found { ReadProfileProperty(c, "DUMMY0", "_ICC_PROFILE", XCB_ATOM_CARDINAL),
                            ReadProfileProperty(c, QByteArray(), "_ICC_PROFILE", XCB_ATOM_CARDINAL) };
    xcb_disconnect(c);
    return found;
}

// Removes what a run that did not end (a failed row) left published, so that
// the next row starts from nothing.
void RemovePublishedProfiles(const QByteArray& display)
{
    xcb_connection_t* c = xcb_connect(display.constData(), nullptr);
    const char name[] = "_ICC_PROFILE";
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr);
    if (atom) {
        xcb_delete_property(c, xcb_setup_roots_iterator(xcb_get_setup(c)).data->root, atom->atom);
        if (const std::uint32_t output = OutputId(c, "DUMMY0"))
            xcb_randr_delete_output_property(c, output, atom->atom);
        free(atom);
    }
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); // the requests are done
    xcb_disconnect(c);
}

// DUMMY0 with a ramp of another program's, which a profile that is refused
// leaves as it is. The ramp it holds then.
GammaRamp RampOfAnotherProgram(const QByteArray& display)
{
    RunXrandr(display, { "--output", "DUMMY0", "--gamma", "0.6:0.8:1.2" });
    return ServerRamp(display, "DUMMY0");
}

// A calibration block whose curve is a gamma 2.2 power law.
QByteArray ProfileWithCurve(GammaRamp& expected)
{
    QByteArray text = "ICC header bytes\nCGATS.17\nNUMBER_OF_SETS 256\nBEGIN_DATA\n";
    for (int i = 0; i < 256; ++i) {
        const double v = std::pow(i / 255.0, 2.2);
        const QByteArray value = QByteArray::number(v, 'f', 5);
        text += QByteArray::number(i) + " " + value + " " + value + " " + value + "\n";
        const auto level = static_cast<std::uint16_t>(std::floor(value.toDouble() * 65535.0 + 0.5));
        expected.red[i] = expected.green[i] = expected.blue[i] = level;
    }
    return text + "END_DATA\n";
}

// Drives the program's windows on the test server as a user would, with
// xdotool: the pointer through XTEST, windows found by their titles. There is
// no window manager, so every window opens at 0,0.
class Desktop
{
public:
    explicit Desktop(const QByteArray& display)
        : display_(display)
    { }

    QByteArray Run(const QStringList& arguments) const
    {
        QProcess xdotool;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", QString::fromLatin1(display_));
        xdotool.setProcessEnvironment(env);
        xdotool.start(QStringLiteral("xdotool"), arguments);
        if (!xdotool.waitForFinished(10000))
            return {};
        return xdotool.readAllStandardOutput().trimmed();
    }

    // The visible window with exactly this title, waiting for it to appear.
    QByteArray Window(const QString& title, int timeoutMs = 10000) const
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMs) {
            const QByteArray found = Run({ "search", "--onlyvisible", "--name", "^" + title + "$" });
            if (!found.isEmpty())
                return found.split('\n').first();
            QTest::qWait(50);
        }
        return {};
    }

    // A click at x, y of the window's client area.
    void Click(const QByteArray& window, int x, int y, int button = 1) const
    {
        Run({ "mousemove", "--window", QString::fromLatin1(window), QString::number(x), QString::number(y) });
        Run({ "click", QString::number(button) });
        QTest::qWait(150);
    }

    void Keys(const QStringList& keys) const
    {
        Run(QStringList("key") + keys);
        QTest::qWait(150);
    }

private:
    QByteArray display_;
};

} // namespace

class TestProgramX11 : public QObject
{
    Q_OBJECT

private slots:
    void keepsTheRampsLoadedAndLeavesThemLinear()
    {
        QString error;
        const QByteArray display = XTestDisplay(24, &error);
        QVERIFY2(!display.isEmpty(), qPrintable(error));
        QVERIFY2(ResetOutputs(display, &error), qPrintable(error));
        QVERIFY2(AttachOutput(display, 1, "1024x768", &error), qPrintable(error));
        QVERIFY(SetOutputEdid(display, "DUMMY0", BuildEdid("GSM", 0x5B09, 1001, "LG ULTRAFINE", "A1")));
        QVERIFY(SetOutputEdid(display, "DUMMY1", BuildEdid("DEL", 0xA0B1, 2002, "DELL U2720Q", "B2")));

        BuildBuiltInCurves();
        X11Display x(display);
        ProgramRun run;
        GammaRamp profileRamp;
        run.WriteFile("calibration.icc", ProfileWithCurve(profileRamp));
        const QByteArray profilePath = run.FilePath("calibration.icc").toLocal8Bit();
        const QByteArray tree
            = "<v1.04>" + GlobalMonitorBlock(x, "DUMMY0", "RED") + GlobalMonitorBlock(x, "DUMMY1", profilePath);
        QVERIFY(tree.count("<Monitor>") == 2);
        run.WriteFile("Tree.txt", tree);
        run.WriteFile("Settings.txt",
                      "version = 10400\ndefCPAssocMode = 1\nloadLinearCurveByDefault = 1\n"
                      "loadLinearCurveOnExit = 1\nlockLoadedProfiles = 1\npollingPeriod = 100\n"
                      "LUTBitDepth = 0\nenableTrayIcon = 1\ncheckForUpdates = 1\nupdateAvailable = 0\n"
                      "runOnStartup = 0");

        QProcessEnvironment env;
        env.insert("DISPLAY", QString::fromLatin1(display));
        run.Start({ "-start" }, env);
        QVERIFY2(run.WaitForLog("(Loaded gamma ramp - hDC = "), run.Log().constData());
        QVERIFY(run.Log().contains("Successfully parsed color profile: " + profilePath + "\n\n"));
        QVERIFY(run.Log().contains("Loading RED tint\n"));
        QVERIFY(run.Log().contains("(Loaded RED tint - hDC = 0x"));
        QVERIFY(!run.Log().contains("Monitor, resolution, and / or mode change(s) detected."));
        QVERIFY(RampsEqual(ServerRamp(display, "DUMMY0"), BuiltInCurves.tintTable[0].ramp));
        QVERIFY(RampsEqual(ServerRamp(display, "DUMMY1"), profileRamp));

        // Another program changes a ramp: it is put back within a poll or two.
        QVERIFY(RunXrandr(display, { "--output", "DUMMY1", "--gamma", "0.5:0.7:0.9" }));
        QVERIFY2(run.WaitForLog("Setting back color profile: " + profilePath + "\n"), run.Log().constData());
        QVERIFY(run.WaitForLog("(Set back gamma ramp - hDC = "));
        QVERIFY(RampsEqual(ServerRamp(display, "DUMMY1"), profileRamp));

        run.Signal(SIGTERM);
        QVERIFY(run.WaitForExit());
        QCOMPARE(run.process.exitCode(), 0);
        const QByteArray log = run.Log();
        QVERIFY(log.contains("Application exit called.\n\nStopping loop...\n\n"));
        QVERIFY(log.contains("Loading linear gamma ramps...\n\n"));
        QCOMPARE(log.count("(Loaded linear gamma ramp - hDC = "), 2);
        QVERIFY(log.endsWith("Exiting application...\n"));
        QVERIFY(RampsEqual(ServerRamp(display, "DUMMY0"), BuiltInCurves.linearRamp));
        QVERIFY(RampsEqual(ServerRamp(display, "DUMMY1"), BuiltInCurves.linearRamp));
        QVERIFY(ResetOutputs(display));
    }

    // The card may wake from sleep with a table of its own, and a switch
    // back to this session's terminal may find another one: no display event
    // says so, and with the lock off nothing else would notice. logind's
    // PrepareForSleep(false), and the session's Active turning true, make the
    // loop load every monitor once, at once.
    void loadsAgainAfterSleep()
    {
        QString error;
        const QByteArray display = XTestDisplay(24, &error);
        QVERIFY2(!display.isEmpty(), qPrintable(error));
        QVERIFY2(ResetOutputs(display, &error), qPrintable(error));
        QVERIFY(SetOutputEdid(display, "DUMMY0", BuildEdid("GSM", 0x5B09, 1001, "LG ULTRAFINE", "A1")));
        const auto restoreOutputs = qScopeGuard([&] { ResetOutputs(display); });
        LogindRig logind;
        QVERIFY2(logind.Start(&error), qPrintable(error));
        const QString session = logind.AddSession("c7", ::getuid(), true);
        QVERIFY(!session.isEmpty());

        BuildBuiltInCurves();
        X11Display x(display);
        ProgramRun run;
        run.WriteFile("Tree.txt", "<v1.04>" + GlobalMonitorBlock(x, "DUMMY0", "RED"));
        run.WriteFile("Settings.txt",
                      "version = 10400\ndefCPAssocMode = 1\nloadLinearCurveByDefault = 1\n"
                      "loadLinearCurveOnExit = 1\nlockLoadedProfiles = 0\npollingPeriod = 100\n"
                      "LUTBitDepth = 0\nenableTrayIcon = 1\ncheckForUpdates = 0\nupdateAvailable = 0\n"
                      "runOnStartup = 0");
        QProcessEnvironment env;
        env.insert("DISPLAY", QString::fromLatin1(display));
        env.insert("DBUS_SYSTEM_BUS_ADDRESS", logind.address);
        // The mock knows no GetSessionByPID: the session the environment names.
        env.insert("XDG_SESSION_ID", "c7");
        run.Start({ "-start" }, env);
        QVERIFY2(run.WaitForLog("(Loaded RED tint - hDC = "), run.Log().constData());
        const GammaRamp& red = BuiltInCurves.tintTable[0].ramp;
        QVERIFY(RampsEqual(ServerRamp(display, "DUMMY0"), red));
        const auto redWithin = [&](int ms) {
            QElapsedTimer timer;
            timer.start();
            while (timer.elapsed() < ms) {
                if (RampsEqual(ServerRamp(display, "DUMMY0"), red))
                    return true;
                QTest::qWait(20);
            }
            return false;
        };

        // Suspending changes nothing; the card wakes with a table of its own.
        QVERIFY(logind.PrepareForSleep(true));
        QVERIFY(RunXrandr(display, { "--output", "DUMMY0", "--gamma", "0.5:0.7:0.9" }));
        QVERIFY(!redWithin(500)); // the lock is off: nobody else puts it back
        QVERIFY(logind.PrepareForSleep(false));
        QVERIFY2(redWithin(1000), run.Log().constData());
        QTest::qWait(300);
        QCOMPARE(run.Log().count("]Back from sleep: loading every monitor's calibration again.\n\n"), 1);
        QCOMPARE(run.Log().count("(Loaded RED tint - hDC = "), 2);
        QVERIFY(!run.Log().contains("Monitor, resolution, and / or mode change(s) detected."));

        // Away to another terminal, where something else sets the table, and back.
        QVERIFY(logind.SetActive(session, false));
        QVERIFY(RunXrandr(display, { "--output", "DUMMY0", "--gamma", "0.6:0.6:0.6" }));
        QVERIFY(!redWithin(500));
        QVERIFY(logind.SetActive(session, true));
        QVERIFY2(redWithin(1000), run.Log().constData());
        QTest::qWait(300);
        QCOMPARE(run.Log().count("]Back on this session's display: loading every monitor's calibration again.\n\n"), 1);
        QCOMPARE(run.Log().count("(Loaded RED tint - hDC = "), 3);

        run.Signal(SIGTERM);
        QVERIFY(run.WaitForExit());
        QCOMPARE(run.process.exitCode(), 0);
    }

    // Profile files as users have them, associated with DUMMY0 in Tree.txt
    // while "Load linear curve by default" is off, so that a refused one
    // leaves the ramp another program set: whether the program takes the
    // file, the ramp DUMMY0 holds, and what colour-managed programs find on
    // DUMMY0 and on the screen. A refused file keeps its association.
    void profileKinds_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("taken");
        QTest::addColumn<GammaRamp>("ramp"); // when taken
        QTest::addColumn<bool>("published");

        GammaRamp fromBlock;
        const QByteArray block = ProfileWithCurve(fromBlock);
        std::vector<int> entries;
        GammaRamp fromVcgt;
        for (int i = 0; i < 256; ++i) {
            entries.push_back(i * 200);
            fromVcgt.red[i] = fromVcgt.green[i] = fromVcgt.blue[i] = static_cast<std::uint16_t>(i * 200);
        }
        const QByteArray vcgt = VcgtTableTag({ entries, entries, entries }, 2);
        BuildBuiltInCurves();
        const GammaRamp none;
        // clang-format off
        QTest::newRow("calibration block only (.cal)") << block << true << fromBlock << false;
        QTest::newRow("vcgt only") << DisplayProfile(vcgt) << true << fromVcgt << true;
        QTest::newRow("both: the block wins") << DisplayProfile(vcgt, block) << true << fromBlock << true;
        QTest::newRow("neither: argyll's DisplayP3.icm") << ReadAll(QString::fromLatin1(displayP3)) << true
            << BuiltInCurves.linearRamp << true;
        QTest::newRow("a CMYK output profile") << TableProfile("prtr", "CMYK") << false << none << false;
        QTest::newRow("not a profile") << QByteArray("Monitor notes\n") << false << none << false;
        // clang-format on
    }

    void profileKinds()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, taken);
        QFETCH(GammaRamp, ramp);
        QFETCH(bool, published);
        QVERIFY2(!content.isEmpty(),
                 "profile missing: argyll's reference profiles come with the Debian package argyll");
        QString error;
        const QByteArray display = XTestDisplay(24, &error);
        QVERIFY2(!display.isEmpty(), qPrintable(error));
        QVERIFY2(ResetOutputs(display, &error), qPrintable(error));
        const auto restoreOutputs = qScopeGuard([&] {
            ResetOutputs(display);
            RemovePublishedProfiles(display);
        });
        const GammaRamp another = RampOfAnotherProgram(display);
        QCOMPARE(PublishedProfiles(display).output, QByteArray());

        ProgramRun run;
        run.WriteFile("display.icc", content);
        const QByteArray path = run.FilePath("display.icc").toLocal8Bit();
        X11Display x(display);
        const QByteArray tree = "<v1.04>" + GlobalMonitorBlock(x, "DUMMY0", path) + "\n";
        run.WriteFile("Tree.txt", tree);
        run.WriteFile("Settings.txt", settingsLeavingAlone);
        QProcessEnvironment env;
        env.insert("DISPLAY", QString::fromLatin1(display));
        run.Start({ "-start", "-hide" }, env);

        QVERIFY2(run.WaitForLog(taken ? "(Loaded gamma ramp - hDC = " : "Doing nothing\n"), run.Log().constData());
        if (published) {
            QTRY_COMPARE_WITH_TIMEOUT(PublishedProfiles(display).output, content, 5000);
            // The screen's property follows the output's in the same pass.
            QTRY_COMPARE_WITH_TIMEOUT(PublishedProfiles(display).screen, content, 2000);
        } else {
            QTest::qWait(500); // the pass that loaded the ramp publishes at its end
            QCOMPARE(PublishedProfiles(display).output, QByteArray());
            QCOMPARE(PublishedProfiles(display).screen, QByteArray());
        }
        QVERIFY(RampsEqual(ServerRamp(display, "DUMMY0"), taken ? ramp : another));
        const QByteArray log = run.Log();
        QCOMPARE(log.contains("Failed to parse color profile: " + path + "\n"), !taken);
        QCOMPARE(log.contains("Color profile " + path + " has no calibration curves: the linear ramp is loaded.\n"),
                 taken && RampsEqual(ramp, BuiltInCurves.linearRamp));

        run.Signal(SIGTERM);
        QVERIFY(run.WaitForExit());
        QCOMPARE(run.process.exitCode(), 0);
        QCOMPARE(run.ReadFile("Tree.txt"), tree);
    }

    // What a new user tries first: argyll's DisplayP3.icm, which holds no
    // calibration, associated through the editor while "Load linear curve by
    // default" is off. Nothing is refused, DUMMY0 gets the linear ramp and
    // the profile's bytes, and Tree.txt keeps the association for the next
    // start, which takes it again.
    void noCalibrationProfileThroughTheEditor()
    {
        QString error;
        const QByteArray display = XTestDisplay(24, &error);
        QVERIFY2(!display.isEmpty(), qPrintable(error));
        QVERIFY2(ResetOutputs(display, &error), qPrintable(error));
        // Room for the window at its drawn size, which is wider than 1024
        // pixels (on a smaller monitor it would fit itself and scroll).
        QVERIFY2(RunXrandr(display, { "--output", "DUMMY0", "--mode", "1920x1080" }, &error), qPrintable(error));
        const auto restoreOutputs = qScopeGuard([&] { ResetOutputs(display); });
        QVERIFY2(!QStandardPaths::findExecutable("xdotool").isEmpty(), "xdotool is missing (Debian: xdotool)");
        const QByteArray bytes = ReadAll(QString::fromLatin1(displayP3));
        QVERIFY2(!bytes.isEmpty(), "argyll's reference profiles come with the Debian package argyll");
        BuildBuiltInCurves();
        RampOfAnotherProgram(display);
        const Desktop desktop(display);

        ProgramRun run;
        X11Display x(display);
        run.WriteFile("Tree.txt", "<v1.04>" + GlobalMonitorBlock(x, "DUMMY0", "") + "\n");
        run.WriteFile("Settings.txt", settingsLeavingAlone);
        QProcessEnvironment env;
        env.insert("DISPLAY", QString::fromLatin1(display));
        env.insert("QT_QPA_PLATFORM", "xcb");
        run.Start({ "-start" }, env);
        const QByteArray main = desktop.Window("Rampkeeper v1.04 by Oltravin");
        QVERIFY2(!main.isEmpty(), run.Log().constData());
        QVERIFY2(run.WaitForLog("Doing nothing\n"), run.Log().constData());

        // The monitor, Associate, Color profile, the path typed into its
        // box, Associate Profile.
        const int top = 36;
        desktop.Click(main, 80, top + 80);
        desktop.Click(main, 908, top + 218);
        desktop.Click(main, 925, top + 268);
        desktop.Click(main, 1000, top + 300);
        desktop.Run({ "type", "--delay", "5", QString::fromLatin1(displayP3) });
        desktop.Click(main, 1015, top + 386);
        QVERIFY2(run.WaitForLog("Associating profile: \"" + displayP3 + "\" at Monitor:\n"), run.Log().constData());
        QVERIFY2(
            run.WaitForLog("Color profile " + displayP3 + " has no calibration curves: the linear ramp is loaded.\n"),
            run.Log().constData());
        QTRY_COMPARE_WITH_TIMEOUT(PublishedProfiles(display).output, bytes, 5000);
        QCOMPARE(PublishedProfiles(display).screen, bytes);
        QVERIFY(RampsEqual(ServerRamp(display, "DUMMY0"), BuiltInCurves.linearRamp));
        QVERIFY(!run.Log().contains("Failed to parse") && !run.Log().contains("Failed to open"));
        QVERIFY(run.ReadFile("Tree.txt").contains("\n<global>\n" + displayP3 + "\n"));
        run.Signal(SIGTERM);
        QVERIFY(run.WaitForExit());

        // The next start reads it from Tree.txt and loads it again.
        RampOfAnotherProgram(display);
        ProgramRun again;
        again.WriteFile("Tree.txt", run.ReadFile("Tree.txt"));
        again.WriteFile("Settings.txt", settingsLeavingAlone);
        env.insert("QT_QPA_PLATFORM", "offscreen");
        again.Start({ "-start", "-hide" }, env);
        QVERIFY2(again.WaitForLog("(Loaded gamma ramp - hDC = "), again.Log().constData());
        QVERIFY(RampsEqual(ServerRamp(display, "DUMMY0"), BuiltInCurves.linearRamp));
        QTRY_COMPARE_WITH_TIMEOUT(PublishedProfiles(display).output, bytes, 5000);
        QVERIFY(!again.Log().contains("Failed to parse") && !again.Log().contains("Failed to open"));
        again.Signal(SIGTERM);
        QVERIFY(again.WaitForExit());
        QCOMPARE(PublishedProfiles(display).output, QByteArray()); // withdrawn at the exit
    }

    // Killed, a run leaves its profiles published: the next start withdraws
    // them before anything else runs (no -start here: the loop never does),
    // and leaves a place another program has written since.
    void killedRunsProfilesAreWithdrawnAtStart()
    {
        QString error;
        const QByteArray display = XTestDisplay(24, &error);
        QVERIFY2(!display.isEmpty(), qPrintable(error));
        QVERIFY2(ResetOutputs(display, &error), qPrintable(error));
        const auto restoreOutputs = qScopeGuard([&] {
            ResetOutputs(display);
            RemovePublishedProfiles(display);
        });
        const QByteArray bytes = ReadAll(QString::fromLatin1(displayP3));
        QVERIFY2(!bytes.isEmpty(), "argyll's reference profiles come with the Debian package argyll");
        X11Display x(display);
        const QByteArray tree = "<v1.04>" + GlobalMonitorBlock(x, "DUMMY0", displayP3) + "\n";
        QProcessEnvironment env;
        env.insert("DISPLAY", QString::fromLatin1(display));

        for (const bool changedSince : { false, true }) {
            ProgramRun run;
            run.WriteFile("Tree.txt", tree);
            run.WriteFile("Settings.txt", settingsLeavingAlone);
            run.Start({ "-start", "-hide" }, env);
            QTRY_COMPARE_WITH_TIMEOUT(PublishedProfiles(display).output, bytes, 10000);
            QTRY_COMPARE_WITH_TIMEOUT(PublishedProfiles(display).screen, bytes, 2000);
            const QByteArray process = QByteArray::number(run.process.processId());
            run.Signal(SIGKILL);
            QVERIFY(run.WaitForExit());
            QCOMPARE(PublishedProfiles(display).output, bytes);
            // A colour tool sets the screen's profile after the crash.
            const QByteArray theirs = "a profile another program set";
            if (changedSince) {
                xcb_connection_t* c = xcb_connect(display.constData(), nullptr);
                const char name[] = "_ICC_PROFILE";
                auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr);
                QVERIFY(atom);
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, xcb_setup_roots_iterator(xcb_get_setup(c)).data->root,
                                    atom->atom, XCB_ATOM_CARDINAL, 8, static_cast<std::uint32_t>(theirs.size()),
                                    theirs.constData());
                free(atom);
                free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
                xcb_disconnect(c);
            }

            ProgramRun next; // a data folder of its own: the marks are on the server
            next.WriteFile("Tree.txt", tree);
            next.WriteFile("Settings.txt", settingsLeavingAlone);
            next.Start({ "-hide" }, env);
            const QByteArray ended = " (published by process " + process + ", which ended without withdrawing it)\n";
            QVERIFY2(next.WaitForLog("Withdrew _ICC_PROFILE of DUMMY0" + ended), next.Log().constData());
            QCOMPARE(PublishedProfiles(display).output, QByteArray());
            if (changedSince) {
                QVERIFY2(next.Log().contains("Left _ICC_PROFILE of the root window alone: another program changed it"
                                             + ended),
                         next.Log().constData());
                QCOMPARE(PublishedProfiles(display).screen, theirs);
                RemovePublishedProfiles(display);
            } else {
                QVERIFY2(next.Log().contains("Withdrew _ICC_PROFILE of the root window" + ended),
                         next.Log().constData());
                QCOMPARE(PublishedProfiles(display).screen, QByteArray());
            }
            QVERIFY(!next.Log().contains("Looping..."));
            next.Signal(SIGTERM);
            QVERIFY(next.WaitForExit());
            // Nothing of ours is left beside the places either: a third
            // start finds nothing to say.
            ProgramRun third;
            third.WriteFile("Settings.txt", settingsLeavingAlone);
            third.Start({ "-hide" }, env);
            QVERIFY(third.WaitForLog("runOnStartup = 0"));
            QTest::qWait(300);
            QVERIFY2(!third.Log().contains("_ICC_PROFILE"), third.Log().constData());
            third.Signal(SIGTERM);
            QVERIFY(third.WaitForExit());
        }
    }

    // A first run in an empty directory, end to end: first-time setup, OK
    // (and only then the update request), Detect, a tint associated to the
    // monitor, the loop started, the ramp read back from the server, and Exit
    // leaving linear ramps.
    void firstRunEndToEnd()
    {
        QString error;
        const QByteArray display = XTestDisplay(24, &error);
        QVERIFY2(!display.isEmpty(), qPrintable(error));
        QVERIFY2(ResetOutputs(display, &error), qPrintable(error));
        QVERIFY(SetOutputEdid(display, "DUMMY0", BuildEdid("GSM", 0x5B09, 1001, "LG ULTRAFINE", "A1")));
        // Room for the window at its drawn size, which is wider than 1024
        // pixels (on a smaller monitor it would fit itself and scroll).
        QVERIFY2(RunXrandr(display, { "--output", "DUMMY0", "--mode", "1920x1080" }, &error), qPrintable(error));
        const auto restoreOutputs = qScopeGuard([&] { ResetOutputs(display); });
        QVERIFY2(!QStandardPaths::findExecutable("xdotool").isEmpty(), "xdotool is missing (Debian: xdotool)");
        BuildBuiltInCurves();
        const Desktop desktop(display);
        // The update check asks a server of ours: this version is current.
        TestHttpServer updates;
        updates.Set(200, "1.04");

        ProgramRun run;
        QProcessEnvironment env;
        env.insert("DISPLAY", QString::fromLatin1(display));
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("RAMPKEEPER_UPDATE_URL", updates.Url().toString());
        run.Start({}, env);

        // First-time setup, alone; Global for the monitors Detect adds.
        const QByteArray setup = desktop.Window("First time setup");
        QVERIFY2(!setup.isEmpty(), run.Log().constData());
        QVERIFY(desktop.Window("Rampkeeper v1.04 by Oltravin", 0).isEmpty());
        QVERIFY(run.Log().contains("No existing Settings file found. Showing first-time settings widget.\n"));
        // Nothing is asked before the setup's OK; the check is off until the
        // user ticks it, and then the first request goes out.
        QTest::qWait(500);
        QCOMPARE(updates.requests, 0);
        desktop.Click(setup, 255, 19); // radGlobal
        desktop.Click(setup, 18, 291); // chkCheckForUpdates, unticked on a new installation
        desktop.Click(setup, 256, 401); // btnOK
        QVERIFY(WaitFor([&] { return QFile::exists(run.FilePath("Settings.txt")); }));
        QVERIFY(run.ReadFile("Settings.txt").contains("defCPAssocMode = 0\n"));
        QVERIFY(run.ReadFile("Settings.txt").contains("checkForUpdates = 1\n"));
        QTRY_COMPARE_WITH_TIMEOUT(updates.requests, 1, 10000);

        // The main window opens with the monitor detected, as Detect does.
        const QByteArray main = desktop.Window("Rampkeeper v1.04 by Oltravin");
        QVERIFY(!main.isEmpty());
        const int top = 36;
        QVERIFY2(run.WaitForLog("]Detecting new monitors, resolutions, and modes...\n"), run.Log().constData());
        QVERIFY2(run.WaitForLog("Successfully saved Tree.\n"), run.Log().constData());
        QVERIFY(run.ReadFile("Tree.txt").contains("LG ULTRAFINE"));

        // The monitor, Associate, Pre-defined, RED (two steps down from
        // LINEAR), Associate Profile.
        desktop.Click(main, 80, top + 80);
        desktop.Click(main, 908, top + 218);
        desktop.Click(main, 1038, top + 268);
        desktop.Click(main, 990, top + 301, 5);
        desktop.Click(main, 990, top + 301, 5);
        desktop.Click(main, 1015, top + 386);
        QVERIFY2(run.WaitForLog("Associating profile: \"RED\" at Monitor:\n"), run.Log().constData());
        QVERIFY(run.ReadFile("Tree.txt").contains("\n<global>\nRED\n"));

        // File > Start: the loop loads the tint.
        desktop.Click(main, 20, 8);
        desktop.Keys({ "Down", "Return" });
        QVERIFY2(run.WaitForLog("(Loaded RED tint - hDC = "), run.Log().constData());
        QVERIFY(RampsEqual(ServerRamp(display, "DUMMY0"), BuiltInCurves.tintTable[0].ramp));

        // File > Exit: linear ramps and the exit lines.
        desktop.Click(main, 20, 8);
        desktop.Keys({ "Up", "Return" }); // the last item, below the night light's
        QVERIFY(WaitFor([&] { return run.process.state() == QProcess::NotRunning; }, 15000));
        QCOMPARE(run.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.process.exitCode(), 0);
        const QByteArray log = run.Log();
        QVERIFY(log.contains("Application exit called.\n\nStopping loop...\n\n"));
        QVERIFY(log.contains("Loading linear gamma ramps...\n\n"));
        QVERIFY(log.endsWith("Exiting application...\n"));
        QVERIFY(RampsEqual(ServerRamp(display, "DUMMY0"), BuiltInCurves.linearRamp));
    }
};

QTEST_GUILESS_MAIN(TestProgramX11)
#include "test_program_x11.moc"
