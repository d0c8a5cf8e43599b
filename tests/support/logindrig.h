#pragma once

#include "support/systembus.h"
#include "support/waitfor.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QProcess>
#include <QTemporaryDir>

// logind for one test: a private system bus (systembus.h) and
// python3-dbusmock's logind template on it. Programs the test starts
// reach it through DBUS_SYSTEM_BUS_ADDRESS; the test steers it through the
// mock's own interface (sessions, properties, signals).
class LogindRig
{
public:
    ~LogindRig()
    {
        if (logind_.state() != QProcess::NotRunning) {
            logind_.terminate();
            if (!logind_.waitForFinished(3000))
                logind_.kill();
            logind_.waitForFinished(3000);
        }
    }

    // Starts both; false with *error saying what is missing.
    bool Start(QString* error)
    {
        if (!bus_.Start(dir_.path(), error))
            return false;
        address = bus_.address;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), address);
        logind_.setProcessEnvironment(env);
        logind_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Debian's python3, whatever python3 comes first on the PATH.
        logind_.start(QStringLiteral("/usr/bin/python3"), { "-m", "dbusmock", "--system", "--template", "logind" });
        if (!logind_.waitForStarted(5000))
            return Fail(error, QStringLiteral("/usr/bin/python3 is missing"));
        connection_ = bus_.Connection();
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
    PrivateSystemBus bus_ { QStringLiteral("logindrig") };
    QProcess logind_;
    QDBusConnection connection_ { QString() };
};
