#pragma once

// A GNOME session for the tests, made of the real parts: a dummy X server of
// its own (scripts/xdummy) with mutter as its window manager, or mutter
// headless on Wayland with a virtual monitor; colord on a private system bus,
// inside a mount namespace where a folder of the rig's stands in for
// /var/lib/colord (the machine's colord database is never touched); and
// Night Light, a python-dbusmock object org.gnome.SettingsDaemon.Color with a
// Temperature, on the test's private session bus. mutter's colour choices
// (MUTTER_DEBUG=color) go to a log the test reads.
//
// The rig sets DBUS_SYSTEM_BUS_ADDRESS (and for X11 DISPLAY) for the test
// process, so that the program's own code finds the rig's buses. Everything
// it starts ends with it. Needs root (mount namespaces), as the tests run.

#include "support/systembus.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>

#include <memory>
#include <vector>

class GnomeRig
{
public:
    enum class Session
    {
        X11, // mutter --x11 on a dummy X server of the rig's, DUMMY0 with an EDID
        Wayland, // mutter --headless --wayland with one virtual monitor, Meta-0
    };
    struct Options
    {
        Session session = Session::X11;
        bool colord = true; // false: no colord on the system bus
        // polkit played by python-dbusmock, refusing every action: colord asks
        // it for callers other than root (Unprivileged()).
        bool polkit = false;
        QByteArray edid; // X11: DUMMY0's EDID (a real monitor's: mutter needs its colour data)
    };

    GnomeRig();
    ~GnomeRig();
    GnomeRig(const GnomeRig&) = delete;
    GnomeRig& operator=(const GnomeRig&) = delete;

    // Starts everything and waits until mutter's colord device for the
    // monitor is ready (or, without colord, until mutter runs). False, with
    // Problem() saying why, when a part does not come up.
    bool Start(const Options& options);
    void Stop();
    QString Problem() const { return problem_; }

    QByteArray XDisplay() const { return xDisplay_; } // ":N" (X11)
    QString Connector() const; // DUMMY0 or Meta-0
    QString Folder() const { return dir_.path(); } // a folder of the rig's, for the test's files
    // A folder every user may write to, for a program the test runs as
    // another user; and the command line that runs a program so (nobody).
    QString SharedFolder() const;
    static QStringList Unprivileged(const QStringList& command);

    // mutter's colour lines so far.
    QByteArray MutterLog() const;
    // How often mutter has loaded a device's profile into a table so far.
    int MutterUpdates() const;
    // Night Light's temperature, which mutter then applies.
    bool SetTemperature(unsigned kelvin);

    // colord, asked as colour-managed programs ask it: the file of the
    // default profile of the connector's device (empty when none), and that
    // device's profile files, default first. The connector: the rig's
    // monitor unless named.
    QString DefaultProfileFile(const QString& connector = QString());
    QStringList DeviceProfileFiles(const QString& connector = QString());
    QString DeviceId(const QString& connector = QString());
    // Another program (colormgr) makes the profile file colord's default for
    // the connector's device, adding it first where it is not on the device
    // (each of the two steps makes it the default).
    bool MakeDefaultElsewhere(const QString& file);
    // Another program (colormgr) makes a display device of that ID in
    // colord, without the XRANDR_name mutter gives its own.
    bool MakeDevice(const QString& id);
    // Holds mutter still (SIGSTOP) and lets it go on (SIGCONT): what the X
    // server says meanwhile waits for it, so a monitor plugged in while it is
    // held gets its colord device only after it goes on.
    bool HoldMutter(bool held);
    // Holds colord still (SIGSTOP): every call to it goes unanswered, as to
    // a colord that hangs; and lets it go on.
    bool HoldColord(bool held);
    // Stops colord (a crash, an update), and starts it again. mutter 43
    // does not make its devices anew when colord comes back.
    void StopColord();
    bool StartColord();
    // Wayland: turns the virtual monitor by transform (0 none, 1 90°…) as
    // GNOME Settings would, through DisplayConfig.ApplyMonitorsConfig.
    bool TurnMonitor(unsigned transform);
    // Switches every monitor but the connector's off, as GNOME Settings
    // would: on X11 mutter undoes other programs' RandR changes, and puts a
    // monitor only switched off with xrandr back on.
    bool KeepOnlyMonitor(const QString& connector);

private:
    QProcess* Spawn(const QString& program, const QStringList& arguments, const QString& logName = QString());
    QVariant DeviceProperty(const QString& connector, const QString& name);
    QString Colormgr(const QStringList& arguments, bool* ok = nullptr);
    // DisplayConfig's GetCurrentState as gdbus prints it; empty on failure.
    QString MonitorsState();
    // ApplyMonitorsConfig (temporary) of the logical monitors, in gdbus's
    // text, against the serial of state.
    bool ApplyMonitors(const QString& state, const QString& logicalMonitors);

    QTemporaryDir dir_;
    PrivateSystemBus systemBus_ { QStringLiteral("rk-gnome-rig-system") };
    QString problem_;
    Session session_ = Session::X11;
    QByteArray xDisplay_;
    QString xState_;
    std::vector<std::unique_ptr<QProcess>> processes_; // in start order
    QProcess* colord_ = nullptr;
    QProcess* mutter_ = nullptr;
    QByteArray savedSystemBus_, savedDisplay_;
    bool hadSystemBus_ = false, hadDisplay_ = false;
};
