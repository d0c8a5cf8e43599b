/*
 * Starts a throwaway GNOME session for tests and answers questions about it. Start builds folders
 * in a temporary directory, brings up a private system bus, an optional polkit mock, colord in its
 * own mount namespace, a Night Light mock on the test's session bus, and then mutter on a dummy X
 * server or headless on Wayland, in that order because each later part looks for the earlier ones.
 * Every child goes into processes_ in start order, and Stop ends them last-first, then restores
 * the DBUS_SYSTEM_BUS_ADDRESS and DISPLAY values the constructor saved. Queries reach colord
 * through QtDBus on the private bus or through colormgr, and the monitor layout goes through gdbus
 * text.
 */
#include "gnomerig.h"

#include "support/waitfor.h"
#include "support/xtest.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMetaType>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QThread>

#include <csignal>
#include <functional>

namespace {

// Bus names and paths shared by the colord queries and the Night Light mock below.
const QString colordService = QStringLiteral("org.freedesktop.ColorManager");
const QString nightLightService = QStringLiteral("org.gnome.SettingsDaemon.Color");
const QString nightLightPath = QStringLiteral("/org/gnome/SettingsDaemon/Color");
// python-dbusmock lives with Debian's Python, whatever python3 is first on PATH.
const QString debianPython = QStringLiteral("/usr/bin/python3");

} // namespace

// Both variables are saved before Start overwrites them, so that Stop can put back either the old
// value or the variable's absence.
GnomeRig::GnomeRig()
{
    hadSystemBus_ = qEnvironmentVariableIsSet("DBUS_SYSTEM_BUS_ADDRESS");
    savedSystemBus_ = qgetenv("DBUS_SYSTEM_BUS_ADDRESS");
    hadDisplay_ = qEnvironmentVariableIsSet("DISPLAY");
    savedDisplay_ = qgetenv("DISPLAY");
}

GnomeRig::~GnomeRig()
{
    Stop();
}

// Output and errors of the child go to one log in the rig's folder. Without a log name, the file
// is named after the program, so "/usr/bin/python3" logs to python3.log. On failure the process is
// destroyed with the unique_ptr, problem_ says why, and nullptr is returned. The returned pointer
// stays valid when processes_ grows, because the vector holds only pointers.
QProcess* GnomeRig::Spawn(const QString& program, const QStringList& arguments, const QString& logName)
{
    auto process = std::make_unique<QProcess>();
    process->setProgram(program);
    process->setArguments(arguments);
    process->setProcessChannelMode(QProcess::MergedChannels);
    process->setStandardOutputFile(dir_.filePath(logName.isEmpty() ? QFileInfo(program).fileName() + ".log" : logName));
    process->start();
    if (!process->waitForStarted(5000)) {
        problem_ = program + " did not start: " + process->errorString();
        return nullptr;
    }
    processes_.push_back(std::move(process));
    return processes_.back().get();
}

bool GnomeRig::Start(const Options& options)
{
    // session_ is set first, so Connector() answers for the chosen session even when a later step
    // fails.
    session_ = options.session;
    if (!dir_.isValid()) {
        problem_ = "no temporary folder";
        return false;
    }
    const QDir dir(dir_.path());
    QDir().mkpath(dir.filePath("colord"));
    QDir().mkpath(dir.filePath("home"));
    QDir().mkpath(dir.filePath("runtime"));
    // The runtime folder is made owner-only, as XDG_RUNTIME_DIR is expected to be for mutter.
    QFile::setPermissions(dir.filePath("runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    // The system bus, colord on it.
    if (!systemBus_.Start(dir.filePath("system-bus"), &problem_))
        return false;
    // Spawn sets no environment, so children inherit the test process's one. Setting the address
    // here, before colord and the mocks start, is what points them at the private bus.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", systemBus_.address.toLocal8Bit());
    if (options.polkit) {
        // A program of another user reaches the buses and the shared folder.
        QFile::setPermissions(dir_.path(), QFile::permissions(dir_.path()) | QFile::ReadOther | QFile::ExeOther);
        QDir().mkpath(SharedFolder());
        QFile::setPermissions(SharedFolder(),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther
                                  | QFile::WriteOther | QFile::ExeOther);
        if (!Spawn(debianPython, { "-m", "dbusmock", "--system", "--template", "polkitd" }, "polkit.log"))
            return false;
        // The mock is polled with a Peer Ping on the private bus until it answers, so colord,
        // started next, finds polkit already there.
        const bool up = WaitFor(
            [&] {
                QDBusInterface peer("org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                                    "org.freedesktop.DBus.Peer", systemBus_.Connection());
                return peer.call("Ping").type() == QDBusMessage::ReplyMessage;
            },
            10000);
        if (!up) {
            problem_ = "python-dbusmock's polkitd did not start";
            return false;
        }
    }
    if (options.colord && !StartColord())
        return false;

    // Night Light, before mutter, which reads it at its start.
    if (!Spawn(debianPython, { "-m", "dbusmock", nightLightService, nightLightPath, nightLightService },
               "nightlight.log"))
        return false;
    // The AddProperty call is both the readiness probe and the setup. It fails until the mock owns
    // its name on the session bus, and WaitFor stops at the first success, so Temperature is added
    // once, as a uint32 of 6500.
    const bool mock = WaitFor(
        [&] {
            QDBusInterface control(nightLightService, nightLightPath, "org.freedesktop.DBus.Mock",
                                   QDBusConnection::sessionBus());
            return control
                       .call("AddProperty", nightLightService, QStringLiteral("Temperature"),
                             QVariant::fromValue(QDBusVariant(QVariant::fromValue(6500u))))
                       .type()
                == QDBusMessage::ReplyMessage;
        },
        10000);
    if (!mock) {
        problem_ = "python-dbusmock's Night Light did not start (is python3-dbusmock installed?)";
        return false;
    }

    // mutter, with a home of the rig's: it writes profiles made from EDIDs there.
    QStringList environment = QProcessEnvironment::systemEnvironment().toStringList();
    environment << "HOME=" + dir.filePath("home") << "XDG_DATA_HOME=" + dir.filePath("home/.local/share")
                << "XDG_CONFIG_HOME=" + dir.filePath("home/.config") << "XDG_RUNTIME_DIR=" + dir.filePath("runtime")
                << "MUTTER_DEBUG=color";
    QStringList mutterArguments;
    // X11 only: the xdummy script starts a server and writes its display name into the state
    // folder's "display" file. A timeout, a nonzero exit or a missing file fails the start, with
    // the script's output in problem_.
    if (session_ == Session::X11) {
        xState_ = dir.filePath("xdummy");
        QProcess xdummy;
        xdummy.start(QStringLiteral(RK_SOURCE_DIR "/scripts/xdummy"), { "start", xState_, "24" });
        QFile displayFile(xState_ + "/display");
        if (!xdummy.waitForFinished(30000) || xdummy.exitCode() != 0 || !displayFile.open(QIODevice::ReadOnly)) {
            problem_ = "the rig's dummy X server did not start: " + QString::fromLocal8Bit(xdummy.readAll());
            return false;
        }
        xDisplay_ = displayFile.readAll().trimmed();
        // DISPLAY is set for the test process too, so code under test reaches the rig's X server.
        qputenv("DISPLAY", xDisplay_);
        QString error;
        // The outputs are reset first. DUMMY0 gets an EDID only when options.edid is not empty.
        if (!ResetOutputs(xDisplay_, &error)
            || (!options.edid.isEmpty() && !SetOutputEdid(xDisplay_, "DUMMY0", options.edid, &error))) {
            problem_ = "the rig's X server: " + error;
            return false;
        }
        environment << "DISPLAY=" + QString::fromLatin1(xDisplay_);
        mutterArguments = QStringList { "--x11", "--replace" };
    } else {
        mutterArguments = QStringList { "--headless",   "--wayland",         "--no-x11", "--wayland-display",
                                        "rk-gnome-rig", "--virtual-monitor", "1280x720" };
    }
    // mutter 43 can ask colord for the profile it made from the EDID before
    // colord offers it ("Failed to create color profile from colord
    // profile"); it then loads no profile until the monitors change. That
    // race of theirs gets one more start.
    const QByteArray lostRace = "Failed to create color profile from colord profile";
    // At most two starts. If the first mutter loads no profile and its log shows lostRace, it is
    // ended and removed, and the loop starts a second one. A second failure returns false whatever
    // the log says.
    for (int attempt = 1;; ++attempt) {
        auto mutter = std::make_unique<QProcess>();
        mutter->setProgram("mutter");
        mutter->setArguments(mutterArguments);
        mutter->setEnvironment(environment);
        mutter->setProcessChannelMode(QProcess::MergedChannels);
        // setStandardOutputFile truncates by default, so a second start's mutter.log holds only
        // the new run, and MutterLog and MutterUpdates see only it.
        mutter->setStandardOutputFile(dir.filePath("mutter.log"));
        mutter->start();
        if (!mutter->waitForStarted(5000)) {
            problem_ = "mutter did not start: " + mutter->errorString();
            return false;
        }
        mutter_ = mutter.get();
        processes_.push_back(std::move(mutter));
        // With colord, readiness is the log line of mutter's ready colord device. Without colord,
        // it is mutter's own connection line.
        const QByteArray ready = options.colord ? QByteArray("is ready") : QByteArray("Connection to org.gnome");
        if (!WaitFor([&] { return MutterLog().contains(ready); }, 40000)) {
            problem_ = "mutter did not make a ready colord device; its log:\n" + QString::fromLocal8Bit(MutterLog());
            return false;
        }
        // mutter loads the device's profile once it is ready.
        if (!options.colord || WaitFor([&] { return MutterUpdates() > 0 || session_ == Session::Wayland; }, 10000))
            return true;
        problem_ = "mutter loaded no profile; its log:\n" + QString::fromLocal8Bit(MutterLog());
        if (attempt == 2 || !MutterLog().contains(lostRace))
            return false;
        mutter_->terminate();
        if (!mutter_->waitForFinished(5000)) {
            mutter_->kill();
            mutter_->waitForFinished(2000);
        }
        // mutter was pushed last, so pop_back removes exactly this process and destroys its
        // QProcess.
        mutter_ = nullptr;
        processes_.pop_back();
    }
}

void GnomeRig::Stop()
{
    // Stopped processes are continued first. A process held by SIGSTOP does not act on SIGTERM
    // until continued, so terminate would otherwise only wait out the timeout and fall back to
    // kill.
    HoldMutter(false);
    HoldColord(false);
    // Last started first: mutter before the buses it talks on.
    for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) {
        QProcess& process = **it;
        // Processes that already ended, such as a colord stopped by StopColord, are skipped.
        if (process.state() == QProcess::NotRunning)
            continue;
        process.terminate();
        if (!process.waitForFinished(5000)) {
            process.kill();
            process.waitForFinished(2000);
        }
    }
    // Clearing destroys every QProcess, so colord_ and mutter_, which pointed into processes_, are
    // reset. A second Stop, as from the destructor, finds nothing left to end.
    processes_.clear();
    colord_ = nullptr;
    mutter_ = nullptr;
    if (!xState_.isEmpty()) {
        QProcess::execute(QStringLiteral(RK_SOURCE_DIR "/scripts/xdummy"), { "stop", xState_ });
        xState_.clear();
    }
    // The bus goes down only after every child that used it has ended.
    systemBus_.Stop();
    if (hadSystemBus_)
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", savedSystemBus_);
    else
        qunsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (hadDisplay_)
        qputenv("DISPLAY", savedDisplay_);
    else
        qunsetenv("DISPLAY");
}

QString GnomeRig::SharedFolder() const
{
    return QDir(dir_.path()).filePath("shared");
}

// Runs the command as uid and gid 65534 with no supplementary groups. For example, {"id"} becomes
// {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "id"}.
QStringList GnomeRig::Unprivileged(const QStringList& command)
{
    return QStringList { "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups" } + command;
}

QString GnomeRig::Connector() const
{
    return session_ == Session::X11 ? QStringLiteral("DUMMY0") : QStringLiteral("Meta-0");
}

QByteArray GnomeRig::MutterLog() const
{
    // Rereads the whole file on each call. A file that cannot be opened reads as empty.
    QFile file(QDir(dir_.path()).filePath("mutter.log"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

int GnomeRig::MutterUpdates() const
{
    // Counts every occurrence in the current log, so the count only grows during one mutter run.
    return static_cast<int>(MutterLog().count("COLOR: Updating device"));
}

bool GnomeRig::SetTemperature(unsigned kelvin)
{
    // Sets the mock's property on the test's session bus. The result is true only when a reply,
    // not an error, comes back.
    QDBusInterface properties(nightLightService, nightLightPath, "org.freedesktop.DBus.Properties",
                              QDBusConnection::sessionBus());
    return properties
               .call("Set", nightLightService, QStringLiteral("Temperature"),
                     QVariant::fromValue(QDBusVariant(QVariant::fromValue(kelvin))))
               .type()
        == QDBusMessage::ReplyMessage;
}

// A property of the connector's colord device, as colour-managed programs ask.
QVariant GnomeRig::DeviceProperty(const QString& connector, const QString& name)
{
    // colord is asked for the device whose XRANDR_name is the connector, falling back to the rig's
    // own connector when none is named. A missing device gives a null QVariant.
    QDBusInterface manager(colordService, "/org/freedesktop/ColorManager", colordService, systemBus_.Connection());
    const QDBusReply<QDBusObjectPath> device
        = manager.call("FindDeviceByProperty", "XRANDR_name", connector.isEmpty() ? Connector() : connector);
    if (!device.isValid())
        return {};
    QDBusInterface properties(colordService, device.value().path(), "org.freedesktop.DBus.Properties",
                              systemBus_.Connection());
    const QDBusReply<QDBusVariant> value
        = properties.call("Get", QStringLiteral("org.freedesktop.ColorManager.Device"), name);
    return value.isValid() ? value.value().variant() : QVariant();
}

QStringList GnomeRig::DeviceProfileFiles(const QString& connector)
{
    QStringList files;
    const QVariant profiles = DeviceProperty(connector, QStringLiteral("Profiles"));
    // A null property, meaning no device, casts to an empty list, so the result is then empty. A
    // profile whose Filename cannot be read adds an empty string, which keeps one entry per
    // profile.
    for (const QDBusObjectPath& profile : qdbus_cast<QList<QDBusObjectPath>>(profiles)) {
        QDBusInterface profileProperties(colordService, profile.path(), "org.freedesktop.DBus.Properties",
                                         systemBus_.Connection());
        const QDBusReply<QDBusVariant> file = profileProperties.call(
            "Get", QStringLiteral("org.freedesktop.ColorManager.Profile"), QStringLiteral("Filename"));
        files << (file.isValid() ? file.value().variant().toString() : QString());
    }
    return files;
}

QString GnomeRig::DefaultProfileFile(const QString& connector)
{
    const QStringList files = DeviceProfileFiles(connector);
    // The first file is taken as the default, as colord lists the default first.
    return files.isEmpty() ? QString() : files.first();
}

QString GnomeRig::DeviceId(const QString& connector)
{
    return DeviceProperty(connector, QStringLiteral("DeviceId")).toString();
}

QString GnomeRig::Colormgr(const QStringList& arguments, bool* ok)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start("colormgr", arguments);
    // ok is true only when colormgr finishes within 10000 ms with exit code 0. The merged output
    // is returned either way, including error text.
    const bool finished = process.waitForFinished(10000) && process.exitCode() == 0;
    if (ok)
        *ok = finished;
    return QString::fromLocal8Bit(process.readAll());
}

bool GnomeRig::MakeDefaultElsewhere(const QString& file)
{
    // The device is the rig's own connector's device, whatever file is given.
    const QString device = DeviceId();
    bool ok = false;
    const QString profile = Colormgr({ "--value-only", "find-profile-by-filename", file }, &ok).trimmed();
    if (!ok || device.isEmpty())
        return false;
    // What GNOME Settings does: add it (it may be there already), make it the default.
    Colormgr({ "device-add-profile", device, profile.section('\n', 0, 0) });
    Colormgr({ "device-make-profile-default", device, profile.section('\n', 0, 0) }, &ok);
    return ok;
}

bool GnomeRig::MakeDevice(const QString& id)
{
    bool ok = false;
    Colormgr({ "create-device", id, "normal", "display" }, &ok);
    return ok;
}

bool GnomeRig::StartColord()
{
    // /var/lib/colord gets a folder of the rig's, in a mount namespace only
    // colord lives in.
    const QString state = QDir(dir_.path()).filePath("colord");
    // The bind mount is done inside the namespace, and exec makes colord take over the shell's
    // process. unshare without --fork also keeps its own process, so the QProcess's pid is
    // colord's, and terminate, SIGSTOP and SIGCONT reach colord itself.
    const QString bind = "mount --bind '" + state + "' /var/lib/colord && exec /usr/libexec/colord";
    // "--propagation private" makes every mount from "/" down private to the
    // namespace; where "/" is not a mount point (a chroot, some containers)
    // the kernel refuses that. Then only the mount that holds
    // /var/lib/colord is made private, which works wherever it is.
    QProcess probe;
    probe.setProcessChannelMode(QProcess::MergedChannels);
    // The probe only runs "true", to learn whether private propagation is allowed here. Its output
    // is kept as the refusal text for problem_.
    probe.start("unshare", { "-m", "--propagation", "private", "true" });
    const bool privateWorks = probe.waitForFinished(10000) && probe.exitStatus() == QProcess::NormalExit
        && probe.exitCode() == 0;
    const QString refusal = privateWorks ? QString() : QString::fromLocal8Bit(probe.readAll()).trimmed();
    if (privateWorks) {
        // Spawn appends the new process, so a restart after StopColord adds an entry; the ended
        // one stays in processes_ and Stop skips it.
        colord_ = Spawn("unshare", { "-m", "--propagation", "private", "sh", "-c", bind }, "colord.log");
    } else {
        // The fallback leaves propagation as it is and makes private only the mount that holds
        // /var/lib/colord, found by findmnt -T, before the bind.
        colord_ = Spawn("unshare",
                        { "-m", "--propagation", "unchanged", "sh", "-c",
                          "mount --make-rprivate \"$(findmnt -n -o TARGET -T /var/lib/colord)\" && " + bind },
                        "colord.log");
    }
    if (!colord_)
        return false;
    const bool up = WaitFor(
        [&] {
            QDBusInterface peer(colordService, "/org/freedesktop/ColorManager", "org.freedesktop.DBus.Peer",
                                systemBus_.Connection());
            return peer.call("Ping").type() == QDBusMessage::ReplyMessage;
        },
        10000);
    if (!up) {
        // unshare's, mount's or colord's own words on why.
        QFile log(dir_.filePath("colord.log"));
        // The last three lines of colord.log are kept, but problem_ quotes them only when the
        // process has ended.
        const QString said = log.open(QIODevice::ReadOnly)
            ? QString::fromLocal8Bit(log.readAll()).trimmed().section('\n', -3)
            : QString();
        problem_ = "colord did not answer on the rig's system bus";
        if (!refusal.isEmpty())
            problem_ += "; unshare -m --propagation private was refused (" + refusal + ")";
        if (colord_->state() != QProcess::Running)
            problem_ += said.isEmpty() ? "; its start ended without a word" : "; its start said: " + said;
    }
    return up;
}

bool GnomeRig::HoldMutter(bool held)
{
    // The result is false when there is no mutter, it is not running, or the signal cannot be
    // sent. With held false it sends SIGCONT, which Stop relies on to continue a held mutter.
    return mutter_ && mutter_->state() == QProcess::Running
        && kill(static_cast<pid_t>(mutter_->processId()), held ? SIGSTOP : SIGCONT) == 0;
}

bool GnomeRig::HoldColord(bool held)
{
    return colord_ && colord_->state() == QProcess::Running
        && kill(static_cast<pid_t>(colord_->processId()), held ? SIGSTOP : SIGCONT) == 0;
}

void GnomeRig::StopColord()
{
    // colord_ is left pointing at the ended process. HoldColord then returns false by its state
    // check, and StartColord replaces the pointer.
    if (!colord_)
        return;
    colord_->terminate();
    colord_->waitForFinished(5000);
}

QString GnomeRig::MonitorsState()
{
    // QtDBus has no ready type for the configuration; gdbus gives it as text.
    QProcess state;
    state.start("gdbus",
                { "call", "--session", "-d", "org.gnome.Mutter.DisplayConfig", "-o", "/org/gnome/Mutter/DisplayConfig",
                  "-m", "org.gnome.Mutter.DisplayConfig.GetCurrentState" });
    if (!state.waitForFinished(10000) || state.exitCode() != 0)
        return {};
    // The result is empty when gdbus fails or runs past 10000 ms, which ApplyMonitors treats as
    // failure.
    return QString::fromLocal8Bit(state.readAll());
}

bool GnomeRig::ApplyMonitors(const QString& state, const QString& logicalMonitors)
{
    // The serial is gdbus's second word with its comma removed: from a state starting "(uint32 5,
    // [" it takes "5," and gives "5". The "1" that follows selects the temporary method.
    const QString serial = state.section(' ', 1, 1).remove(',');
    QProcess apply;
    apply.start("gdbus",
                { "call", "--session", "-d", "org.gnome.Mutter.DisplayConfig", "-o", "/org/gnome/Mutter/DisplayConfig",
                  "-m", "org.gnome.Mutter.DisplayConfig.ApplyMonitorsConfig", serial, "1", logicalMonitors,
                  "@a{sv} {}" });
    return !state.isEmpty() && apply.waitForFinished(10000) && apply.exitCode() == 0;
}

bool GnomeRig::TurnMonitor(unsigned transform)
{
    // Lays out one logical monitor at 0,0, scale 1.0 and primary, holding Meta-0 in its 1280x720
    // mode at 60 Hz, with the given transform. For example, transform 1 gives "uint32 1".
    return ApplyMonitors(
        MonitorsState(),
        QStringLiteral("[(0, 0, 1.0, uint32 %1, true, [('Meta-0', '1280x720@60.000', @a{sv} {})])]").arg(transform));
}

bool GnomeRig::KeepOnlyMonitor(const QString& connector)
{
    // The connector's monitor in mutter's list, and the mode marked current there.
    const QString state = MonitorsState();
    // The connector's entry starts at "(('" followed by its name. Its slice ends at the next
    // entry's start; for the last monitor indexOf gives -1, the length turns negative, and mid
    // takes the rest of the string.
    const qsizetype at = state.indexOf("(('" + connector + "'");
    if (at < 0)
        return false;
    const QString monitor = state.mid(at, state.indexOf("(('", at + 1) - at);
    // Captures the ID of the first mode in the slice whose properties start with is-current true.
    static const QRegularExpression current(
        QStringLiteral("\\('([^']+)', \\d+, \\d+, [\\d.]+, [\\d.]+, \\[[^\\]]*\\], \\{'is-current': <true>"));
    const QRegularExpressionMatch mode = current.match(monitor);
    // Applying a layout that holds only this monitor in its current mode leaves every other
    // monitor out, so mutter switches them off.
    return mode.hasMatch()
        && ApplyMonitors(state,
                         QStringLiteral("[(0, 0, 1.0, uint32 0, true, [('%1', '%2', @a{sv} {})])]")
                             .arg(connector, mode.captured(1)));
}
