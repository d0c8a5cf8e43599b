// The GNOME backend with the real mutter and colord (tests/support/gnomerig.h):
// chosen where both run, a monitor known by the identity it has under X11,
// a profile handed to the monitor's colord device and taken back, and one
// plain line where colord is missing, goes away or has no device.

#include "core/activitylog.h"
#include "display/choosebackend.h"
#include "display/gnome/gnomedisplay.h"
#include "display/gnome/muttermonitors.h"
#include "display/x11/x11display.h"
#include "edid/edid.h"
#include "support/gnomerig.h"
#include "support/testfiles.h"
#include "support/testlog.h"
#include "support/vcgtprofile.h"
#include "support/waitfor.h"
#include "support/xtest.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTest>

#include <cmath>
#include <cstring>

#include <functional>
#include <poll.h>

namespace {

const QString dellEdid = QStringLiteral(RK_TEST_DATA_DIR "/edid/dell-1909w-normal.bin");
const QString dellDevice = QStringLiteral("xrandr-Dell Inc.-DELL 1909W-4MGYF05K48CU");
const QString virtualDevice = QStringLiteral("xrandr-MetaVendor-MetaVirtualMonitor-0x00");

// The monitor record the display enumerates for the adapter, with its current mode.
bool Monitor(DisplayInterface& display, const char* adapter, DisplayDeviceA& monitor, DevModeA& current)
{
    return display.EnumDevices(adapter, 0, monitor) && display.EnumSettings(adapter, enumCurrentSettings, current);
}

GammaRamp Gamma(double r, double g, double b)
{
    GammaRamp ramp;
    const double gamma[3] = { r, g, b };
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 256; ++i)
            ramp[c][i] = static_cast<std::uint16_t>(std::lround(65535 * std::pow(i / 255.0, gamma[c])));
    return ramp;
}

// GNOME on X11 with DUMMY0 a Dell 1909W.
GnomeRig::Options DellOnX11()
{
    GnomeRig::Options options;
    options.edid = ReadAll(dellEdid);
    return options;
}

} // namespace

class TestGnomeDisplay : public QObject
{
    Q_OBJECT

private slots:
    void connectorNames_data();
    void connectorNames();
    void connectorEdid();
    void x11Session();
    void waylandSession();
    void colordMissing();
    void colordWhereRootIsNoMountPoint();
    void colordGoesAway();
    void handOverWaitsForDevice();
    void notAuthorized();

private:
    // A profile file of the test's whose vcgt is ramp.
    QString ProfileFile(const QString& name, const GammaRamp& ramp)
    {
        const QString path = QDir(files_.path()).filePath(name);
        return WriteAll(path, LcmsVcgtProfile(ramp)) ? path : QString();
    }

    QTemporaryDir files_;
};

void TestGnomeDisplay::connectorNames_data()
{
    QTest::addColumn<QString>("mutter");
    QTest::addColumn<QString>("kernel");
    // clang-format off
    QTest::newRow("HDMI")                  << "HDMI-1"   << "HDMI-A-1";
    QTest::newRow("HDMI, two digits")      << "HDMI-12"  << "HDMI-A-12";
    QTest::newRow("HDMI-B")                << "HDMI-B-1" << "HDMI-B-1";
    QTest::newRow("None")                  << "None-1"   << "Unknown-1";
    QTest::newRow("DP")                    << "DP-2"     << "DP-2";
    QTest::newRow("eDP")                   << "eDP-1"    << "eDP-1";
    QTest::newRow("virtual")               << "Meta-0"   << "Meta-0";
    QTest::newRow("HDMI without a number") << "HDMI-"    << "HDMI-";
    // clang-format on
}

void TestGnomeDisplay::connectorNames()
{
    QFETCH(QString, mutter);
    QFETCH(QString, kernel);
    QCOMPARE(QString::fromStdString(KernelConnectorName(mutter.toStdString())), kernel);
}

// The kernel's connector folders: the connected card's EDID wins, a longer
// name that starts alike (DP-1-2, MST) is another connector, and an empty
// or missing edid file is no EDID.
void TestGnomeDisplay::connectorEdid()
{
    QTemporaryDir drm;
    const auto make = [&](const QString& entry, const QByteArray& edid, const QByteArray& status) {
        QDir().mkpath(drm.filePath(entry));
        QVERIFY(WriteAll(drm.filePath(entry + "/edid"), edid));
        QVERIFY(WriteAll(drm.filePath(entry + "/status"), status + "\n"));
    };
    make("card0-HDMI-A-1", "disconnected card", "disconnected");
    make("card1-HDMI-A-1", "connected card", "connected");
    make("card0-DP-1-2", "MST branch", "connected");
    make("card0-DP-1", "", "disconnected");
    make("card0-eDP-1", "only one", "unknown");
    const std::string root = drm.path().toStdString();
    QCOMPARE(QByteArray::fromStdString(ReadConnectorEdid(root, "HDMI-1")), QByteArray("connected card"));
    QCOMPARE(QByteArray::fromStdString(ReadConnectorEdid(root, "DP-1")), QByteArray());
    QCOMPARE(QByteArray::fromStdString(ReadConnectorEdid(root, "eDP-1")), QByteArray("only one"));
    QCOMPARE(QByteArray::fromStdString(ReadConnectorEdid(root, "DP-3")), QByteArray());
}

// GNOME on X11: the GNOME backend is chosen, lists the X server's monitors
// as the X11 backend does, and makes a profile colord's default for
// DUMMY0's device, without a second hand-over of the same file, and takes
// it back.
void TestGnomeDisplay::x11Session()
{
    GnomeRig rig;
    QVERIFY2(rig.Start(DellOnX11()), qPrintable(rig.Problem()));
    TestLog log;
    QVERIFY(log.Open());

    const GnomeProbe probe = ProbeGnome();
    QVERIFY(probe.mutter && probe.colord);
    std::unique_ptr<DisplayInterface> chosen = MakeChosenDisplay();
    QVERIFY(chosen->LoadsProfilesItself());
    DisplayDeviceA gnomeMonitor, x11Monitor;
    DevModeA gnomeMode, x11Mode;
    X11Display x11(rig.XDisplay());
    QVERIFY(Monitor(*chosen, "DUMMY0", gnomeMonitor, gnomeMode));
    QVERIFY(Monitor(x11, "DUMMY0", x11Monitor, x11Mode));
    QCOMPARE(QByteArray(gnomeMonitor.DeviceID), QByteArray(x11Monitor.DeviceID));
    QCOMPARE(QByteArray(gnomeMonitor.DeviceKey), QByteArray("4MGYF05K48CU"));
    QCOMPARE(gnomeMode.dmPelsWidth, x11Mode.dmPelsWidth);

    const QString edidProfile = rig.DefaultProfileFile();
    QVERIFY2(edidProfile.contains("/edid-"), qPrintable(edidProfile)); // mutter's own, from the EDID
    const QString profile = ProfileFile("gamma 1.8.icc", Gamma(1.8, 1.8, 1.8));
    QVERIFY(chosen->AssignProfile("DUMMY0", QFile::encodeName(profile).toStdString()));
    QCOMPARE(rig.DefaultProfileFile(), profile);
    QVERIFY(chosen->AssignedProfileHolds("DUMMY0"));
    const QByteArray id = "icc-" + QCryptographicHash::hash(ReadAll(profile), QCryptographicHash::Md5).toHex();
    QVERIFY(WaitFor([&] { return rig.MutterLog().contains("using color profile '" + id + "'"); }));
    QTest::qWait(300);
    const int updates = rig.MutterUpdates();
    QVERIFY(chosen->AssignProfile("DUMMY0", QFile::encodeName(profile).toStdString()));
    QTest::qWait(500);
    QCOMPARE(rig.MutterUpdates(), updates);
    QCOMPARE(log.Text(),
             "colord: " + QFile::encodeName(profile) + " is the default profile of device " + dellDevice.toUtf8()
                 + " (DUMMY0); mutter loads its calibration.\n");

    // A monitor colord has no device for: one plain line, nothing loaded.
    const qsizetype mark = log.Text().size();
    QVERIFY(!chosen->AssignProfile("DUMMY5", QFile::encodeName(profile).toStdString()));
    QCOMPARE(log.Text().mid(mark),
             "colord has no device for DUMMY5 yet (mutter makes one for each monitor it "
             "drives): "
                 + QFile::encodeName(profile) + " follows when it does.\n");

    chosen->RestoreDesktopProfiles();
    QCOMPARE(rig.DeviceProfileFiles(), QStringList { edidProfile });
    QVERIFY(log.Text().endsWith("colord: device " + dellDevice.toUtf8()
                                + " (DUMMY0) has its own default profile back; the profile Rampkeeper added is "
                                  "removed.\n"));
    QVERIFY(!log.Text().contains("Loaded"));
}

// GNOME on Wayland: mutter's DisplayConfig lists the virtual monitor Meta-0,
// which keeps the identity its EDID gives it under X11 where the kernel
// shows one, the monitor turned on its side is seen, and its colord device
// gets the profile, which mutter then uses.
void TestGnomeDisplay::waylandSession()
{
    GnomeRig rig;
    GnomeRig::Options options;
    options.session = GnomeRig::Session::Wayland;
    QVERIFY2(rig.Start(options), qPrintable(rig.Problem()));
    TestLog log;
    QVERIFY(log.Open());

    // What mutter says of the virtual monitor, without an EDID from the kernel.
    MutterMonitors described(QDir(files_.path()).filePath("no sysfs").toStdString());
    DisplayDeviceA monitor;
    DevModeA mode;
    QVERIFY(Monitor(described, "Meta-0", monitor, mode));
    QCOMPARE(QByteArray(monitor.DeviceString), QByteArray("MetaVirtualMonitor"));
    QCOMPARE(QByteArray(monitor.DeviceKey), QByteArray("Meta-0"));
    QCOMPARE(mode.dmPelsWidth, 1280u);
    QCOMPARE(mode.dmPelsHeight, 720u);
    QCOMPARE(mode.dmDisplayFrequency, 60u);
    QCOMPARE(mode.dmBitsPerPel, 32u);

    // With the kernel's EDID for the connector: the monitor under X11.
    QTemporaryDir drm;
    QDir().mkpath(drm.filePath("card0-Meta-0"));
    const QByteArray edid = ReadAll(dellEdid);
    QVERIFY(WriteAll(drm.filePath("card0-Meta-0/edid"), edid));
    MutterMonitors withEdid(drm.path().toStdString());
    QVERIFY(Monitor(withEdid, "Meta-0", monitor, mode));
    const MonitorIdentity x11
        = ReadEdidIdentity(reinterpret_cast<const std::uint8_t*>(edid.constData()), edid.size(), "Meta-0");
    QCOMPARE(QByteArray(monitor.DeviceID), QByteArray::fromStdString(x11.deviceId));
    QCOMPARE(QByteArray(monitor.DeviceString), QByteArray("DELL 1909W"));
    QCOMPARE(QByteArray(monitor.DeviceKey), QByteArray("4MGYF05K48CU"));

    // Turned on its side: the watch hears MonitorsChanged, the mode is seen
    // standing.
    std::unique_ptr<DisplayWatch> watch = withEdid.Watch();
    QVERIFY(watch->Descriptor() >= 0);
    watch->TakeChanges();
    QVERIFY(rig.TurnMonitor(1));
    QVERIFY(WaitFor([&] { return watch->TakeChanges(); }));
    QVERIFY(Monitor(withEdid, "Meta-0", monitor, mode));
    QCOMPARE(mode.dmPelsWidth, 720u);
    QCOMPARE(mode.dmPelsHeight, 1280u);

    // The chosen backend on Wayland hands the virtual monitor a profile.
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(QDir(rig.Folder()).filePath("runtime")));
    qputenv("WAYLAND_DISPLAY", "rk-gnome-rig");
    std::unique_ptr<DisplayInterface> chosen = MakeChosenDisplay();
    qunsetenv("WAYLAND_DISPLAY");
    QVERIFY(chosen->LoadsProfilesItself());
    QVERIFY(chosen->EnumDevices("Meta-0", 0, monitor));
    const QString profile = ProfileFile("red.icc", Gamma(1.0, 1.4, 1.4));
    QVERIFY(chosen->AssignProfile("Meta-0", QFile::encodeName(profile).toStdString()));
    QCOMPARE(rig.DefaultProfileFile(), profile);
    QVERIFY2(log.Text().contains("(Meta-0)"), log.Text().constData());
    // mutter's own word for it, with colord's ID of the file (icc-<md5>).
    const QByteArray fileId = "icc-" + QCryptographicHash::hash(ReadAll(profile), QCryptographicHash::Md5).toHex();
    QVERIFY2(WaitFor([&] {
                 return rig.MutterLog().contains("Updating device '" + virtualDevice.toUtf8()
                                                 + "' (Meta-0) using color profile '" + fileId + "'");
             }),
             rig.MutterLog().constData());
    chosen->RestoreDesktopProfiles();
    QVERIFY(rig.DeviceProfileFiles().isEmpty());
}

// mutter without colord: not the GNOME backend, and one plain line says why.
void TestGnomeDisplay::colordMissing()
{
    GnomeRig rig;
    GnomeRig::Options options = DellOnX11();
    options.colord = false;
    QVERIFY2(rig.Start(options), qPrintable(rig.Problem()));
    TestLog log;
    QVERIFY(log.Open());
    const GnomeProbe probe = ProbeGnome();
    QVERIFY(probe.mutter);
    QVERIFY(!probe.colord);
    std::unique_ptr<DisplayInterface> chosen = MakeChosenDisplay();
    QVERIFY(!chosen->LoadsProfilesItself());
    QCOMPARE(WithoutTimestamps(log.Text()),
             QByteArray("[t]GNOME's mutter runs here, but colord does not answer on "
                        "the system bus: profiles cannot be handed to GNOME.\n\n"));
}

// Where "/" is not a mount point, unshare refuses to make it private: the
// rig's colord still starts (only its own mount is made private), and where
// nothing works the rig says unshare's own reason.
void TestGnomeDisplay::colordWhereRootIsNoMountPoint()
{
    QTemporaryDir stubs;
    const QString real = QStandardPaths::findExecutable("unshare");
    QVERIFY(!real.isEmpty());
    const auto stub = [&](bool refuseAll) {
        QVERIFY(WriteAll(stubs.filePath("unshare"),
                         "#!/bin/sh\n"
                         "case \" $* \" in *\" --propagation private \"*" + QByteArray(refuseAll ? "|*" : "")
                             + ")\n"
                               "    echo 'unshare: cannot change root filesystem propagation: Invalid argument' >&2\n"
                               "    exit 1 ;;\n"
                               "esac\n"
                               "exec "
                             + QFile::encodeName(real) + " \"$@\"\n"));
        QVERIFY(QFile::setPermissions(stubs.filePath("unshare"), QFile::ReadOwner | QFile::ExeOwner));
    };
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(stubs.path()) + ":" + path);
    const auto restore = qScopeGuard([&path] { qputenv("PATH", path); });

    stub(false);
    {
        GnomeRig rig;
        QVERIFY2(rig.Start(DellOnX11()), qPrintable(rig.Problem()));
        QVERIFY(!rig.DeviceId().isEmpty());
    }
    stub(true);
    GnomeRig rig;
    QVERIFY(!rig.Start(DellOnX11()));
    QVERIFY2(rig.Problem().contains("unshare -m --propagation private was refused (unshare: cannot change root "
                                    "filesystem propagation: Invalid argument)"),
             qPrintable(rig.Problem()));
    QVERIFY2(!rig.Problem().contains("root?"), qPrintable(rig.Problem()));
}

// colord goes (a crash, an update) while the program runs: a hand-over is
// one plain line, and when colord and mutter's device are back the wanted
// profile follows by itself.
void TestGnomeDisplay::colordGoesAway()
{
    GnomeRig rig;
    QVERIFY2(rig.Start(DellOnX11()), qPrintable(rig.Problem()));
    TestLog log;
    QVERIFY(log.Open());
    GnomeDisplay gnome(std::make_unique<X11Display>(rig.XDisplay()));
    const QString profile = ProfileFile("gamma 2.2.icc", Gamma(2.2, 2.2, 2.2));
    QVERIFY(gnome.AssignProfile("DUMMY0", QFile::encodeName(profile).toStdString()));

    rig.StopColord();
    const QString other = ProfileFile("gamma 1.6.icc", Gamma(1.6, 1.6, 1.6));
    const qsizetype mark = log.Text().size();
    QVERIFY(!gnome.AssignProfile("DUMMY0", QFile::encodeName(other).toStdString()));
    QCOMPARE(log.Text().mid(mark),
             "colord does not answer on the system bus: " + QFile::encodeName(other)
                 + " is not the profile of DUMMY0.\n");
    QVERIFY(!log.Text().contains("Loaded"));
}

// A monitor plugged in is seen by the program and by mutter at about the same
// time; mutter makes its colord device a moment later. The hand-over that
// found no device finishes when colord announces it, woken by the watch,
// also where another call (the lock check's) read that news first.
void TestGnomeDisplay::handOverWaitsForDevice()
{
    GnomeRig rig;
    QVERIFY2(rig.Start(DellOnX11()), qPrintable(rig.Problem()));
    TestLog log;
    QVERIFY(log.Open());
    GnomeDisplay gnome(std::make_unique<X11Display>(rig.XDisplay()));
    std::unique_ptr<DisplayWatch> watch = gnome.Watch();
    QVERIFY(watch->Descriptor() >= 0);

    const QString profile = ProfileFile("gamma 2.4.icc", Gamma(2.4, 2.4, 2.4));
    QVERIFY(!gnome.AssignProfile("DUMMY1", QFile::encodeName(profile).toStdString()));
    QVERIFY(log.Text().startsWith("colord has no device for DUMMY1 yet"));
    QString error;
    QVERIFY2(SetOutputEdid(rig.XDisplay(), "DUMMY1",
                           ReadAll(QStringLiteral(RK_TEST_DATA_DIR "/edid/aoc-2475w1-unit-a.bin")), &error)
                 && AttachOutput(rig.XDisplay(), 1, QStringLiteral("1024x768"), &error),
             qPrintable(error));
    QVERIFY2(WaitFor(
                 [&] {
                     pollfd wake { watch->Descriptor(), POLLIN, 0 };
                     poll(&wake, 1, 100);
                     watch->TakeChanges();
                     return rig.DefaultProfileFile("DUMMY1") == profile;
                 },
                 15000),
             (log.Text() + rig.MutterLog()).constData());
    QVERIFY2(WithoutTimestamps(log.Text())
                 .endsWith("[t]colord: " + QFile::encodeName(profile) + " is the default profile of device "
                           + rig.DeviceId("DUMMY1").toUtf8() + " (DUMMY1); mutter loads its calibration.\n\n"),
             log.Text().constData());

    // A device whose news the lock check reads: nothing more arrives to wake
    // the watch, which has to wake by itself. (Made by colormgr, under the
    // name mutter gives a monitor without an identity: no X event with it.)
    QVERIFY(!gnome.AssignProfile("DUMMY5", QFile::encodeName(profile).toStdString()));
    const auto quiet = [&] {
        pollfd wake { watch->Descriptor(), POLLIN, 0 };
        if (poll(&wake, 1, 300) == 0)
            return true;
        watch->TakeChanges();
        return false;
    };
    QVERIFY(WaitFor(quiet, 10000));
    QVERIFY(rig.MakeDevice("xrandr-DUMMY5"));
    QVERIFY(gnome.AssignedProfileHolds("DUMMY1"));
    pollfd wake { watch->Descriptor(), POLLIN, 0 };
    QCOMPARE(poll(&wake, 1, 2000), 1);
    watch->TakeChanges();
    QVERIFY2(WithoutTimestamps(log.Text())
                 .endsWith("[t]colord: " + QFile::encodeName(profile)
                           + " is the default profile of device xrandr-DUMMY5 (DUMMY5); mutter loads its "
                             "calibration.\n\n"),
             log.Text().constData());
}

// A session colord does not trust (a caller other than root whom polkit
// refuses: an inactive or remote session): one plain line with colord's
// own words, and the desktop's profile stays. The test program runs itself
// as another user for the hand-over (main below).
void TestGnomeDisplay::notAuthorized()
{
    GnomeRig rig;
    GnomeRig::Options options = DellOnX11();
    options.polkit = true;
    QVERIFY2(rig.Start(options), qPrintable(rig.Problem()));
    const QString before = rig.DefaultProfileFile();
    const QString profile = QDir(rig.SharedFolder()).filePath("gamma 2.0.icc");
    QVERIFY(WriteAll(profile, LcmsVcgtProfile(Gamma(2.0, 2.0, 2.0))));
    const QString logPath = QDir(rig.SharedFolder()).filePath("Log.txt");
    const QStringList command
        = GnomeRig::Unprivileged({ QCoreApplication::applicationFilePath(), "--hand-over",
                                   QString::fromLatin1(rig.XDisplay()), "DUMMY0", profile, logPath });
    QProcess client;
    client.setProcessChannelMode(QProcess::ForwardedChannels);
    client.start(command.first(), command.mid(1));
    QVERIFY(client.waitForFinished(30000));
    QCOMPARE(client.exitCode(), 0);
    const QByteArray log = ReadAll(logPath);
    QVERIFY2(log.startsWith("colord refused (failed to obtain org.freedesktop.color-manager.create-profile auth): this "
                            "session is not authorized to change colour profiles: "
                            + QFile::encodeName(profile) + " is not the profile of DUMMY0.\n"),
             log.constData());
    QCOMPARE(log.count('\n'), 1);
    QCOMPARE(rig.DefaultProfileFile(), before);
}

// "--hand-over DISPLAY CONNECTOR PROFILE LOG": hands the profile over on the
// X display through GNOME and exits 0 when GNOME refused it (notAuthorized
// runs it as another user). Otherwise the tests.
int main(int argc, char* argv[])
{
    if (argc == 6 && std::strcmp(argv[1], "--hand-over") == 0) {
        OpenActivityLog(QString::fromLocal8Bit(argv[5]));
        const bool taken
            = GnomeDisplay(std::make_unique<X11Display>(QByteArray(argv[2]))).AssignProfile(argv[3], argv[4]);
        CloseActivityLog();
        return taken ? 1 : 0;
    }
    QCoreApplication app(argc, argv);
    TestGnomeDisplay test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_gnomedisplay.moc"
