#pragma once

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

// logind for one test: a private system bus (dbus-daemon with a system-type
// configuration of the rig's own, which lets anyone own and call anything)
// and python3-dbusmock's logind template on it. Programs the test starts
// reach it through DBUS_SYSTEM_BUS_ADDRESS; the test steers it through the
// mock's own interface (sessions, properties, signals).
class LogindRig
{
public:
    ~LogindRig()
    {
        QDBusConnection::disconnectFromBus(QStringLiteral("logindrig"));
        for (QProcess* process : { &logind_, &bus_ }) {
            if (process->state() != QProcess::NotRunning) {
                process->terminate();
                if (!process->waitForFinished(3000))
                    process->kill();
                process->waitForFinished(3000);
            }
        }
    }

    // Starts both; false with *error saying what is missing.
    bool Start(QString* error)
    {
        const QString socket = dir_.filePath(QStringLiteral("system_bus_socket"));
        address = QStringLiteral("unix:path=") + socket;
        QFile config(dir_.filePath(QStringLiteral("system.conf")));
        if (!config.open(QIODevice::WriteOnly))
            return Fail(error, QStringLiteral("cannot write the bus configuration"));
        config.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                     " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                     "<busconfig><type>system</type><listen>"
                     + address.toUtf8()
                     + "</listen><auth>EXTERNAL</auth>\n"
                       "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                       "<allow eavesdrop=\"true\"/><allow own=\"*\"/><allow user=\"*\"/></policy></busconfig>\n");
        config.close();
        bus_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        bus_.start(QStringLiteral("dbus-daemon"), { "--config-file=" + config.fileName(), "--nofork" });
        if (!bus_.waitForStarted(5000))
            return Fail(error, QStringLiteral("dbus-daemon does not start (Debian: dbus-daemon)"));
        if (!WaitFor([&] { return QFile::exists(socket); }))
            return Fail(error, QStringLiteral("the private system bus does not listen"));

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), address);
        logind_.setProcessEnvironment(env);
        logind_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Debian's python3, whatever python3 comes first on the PATH.
        logind_.start(QStringLiteral("/usr/bin/python3"), { "-m", "dbusmock", "--system", "--template", "logind" });
        if (!logind_.waitForStarted(5000))
            return Fail(error, QStringLiteral("/usr/bin/python3 is missing"));
        connection_ = QDBusConnection::connectToBus(address, QStringLiteral("logindrig"));
        if (!connection_.isConnected())
            return Fail(error, connection_.lastError().message());
        if (!WaitFor([&] {
                return connection_.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.login1")).value();
            }))
            return Fail(error, QStringLiteral("logind's mock does not start (Debian: python3-dbusmock)"));
        return true;
    }

    // Adds a session of the user uid, active or not; its object path.
    QString AddSession(const QString& id, uint uid, bool active)
    {
        const QDBusMessage reply = Call(managerPath, QStringLiteral("AddSession"),
                                        { id, QStringLiteral("seat0"), uid, QStringLiteral("user"), active });
        return reply.arguments().value(0).toString();
    }

    // logind's PrepareForSleep(start) on the manager.
    bool PrepareForSleep(bool start)
    {
        return Call(managerPath, QStringLiteral("EmitSignal"),
                    { QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"),
                      QStringLiteral("b"),
                      QVariant::fromValue(QVariantList { QVariant::fromValue(QDBusVariant(start)) }) })
                   .type()
            == QDBusMessage::ReplyMessage;
    }

    // The session's Active property, with PropertiesChanged.
    bool SetActive(const QString& sessionPath, bool active)
    {
        return Call(sessionPath, QStringLiteral("UpdateProperties"),
                    { QStringLiteral("org.freedesktop.login1.Session"), QVariantMap { { "Active", active } } })
                   .type()
            == QDBusMessage::ReplyMessage;
    }

    QString address; // for DBUS_SYSTEM_BUS_ADDRESS

private:
    static bool Fail(QString* error, const QString& text)
    {
        if (error)
            *error = text;
        return false;
    }

    template <typename Condition> static bool WaitFor(Condition condition)
    {
        QElapsedTimer timer;
        timer.start();
        while (!condition()) {
            if (timer.elapsed() > 10000)
                return false;
            QTest::qWait(50);
        }
        return true;
    }

    QDBusMessage Call(const QString& path, const QString& method, const QVariantList& arguments)
    {
        QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.login1"), path,
                                                           QStringLiteral("org.freedesktop.DBus.Mock"), method);
        call.setArguments(arguments);
        const QDBusMessage reply = connection_.call(call, QDBus::Block, 5000);
        if (reply.type() == QDBusMessage::ErrorMessage)
            qWarning() << "logind mock:" << method << reply.errorMessage();
        return reply;
    }

    inline static const QString managerPath = QStringLiteral("/org/freedesktop/login1");
    QTemporaryDir dir_;
    QProcess bus_;
    QProcess logind_;
    QDBusConnection connection_ { QString() };
};
