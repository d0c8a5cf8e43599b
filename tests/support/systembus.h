#pragma once

// A private D-Bus system bus for one test: dbus-daemon with a system-type
// configuration of its own, which lets anyone own and call anything, so that
// daemons (colord) and mocks (python3-dbusmock's logind, polkitd) run on it
// without touching the machine's bus. Programs the test starts reach it
// through DBUS_SYSTEM_BUS_ADDRESS; the test through Connection().

#include "support/waitfor.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

class PrivateSystemBus
{
public:
    // name: the test's connection to it (QDBusConnection's name).
    explicit PrivateSystemBus(const QString& name)
        : name_(name)
    { }
    ~PrivateSystemBus() { Stop(); }
    PrivateSystemBus(const PrivateSystemBus&) = delete;
    PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;

    // Starts the bus in folder (made when missing) and connects; false with
    // *error saying what is missing.
    bool Start(const QString& folder, QString* error)
    {
        QDir().mkpath(folder);
        const QString socket = QDir(folder).filePath(QStringLiteral("system_bus_socket"));
        address = QStringLiteral("unix:path=") + socket;
        QFile config(QDir(folder).filePath(QStringLiteral("system.conf")));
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
        // The socket's file is there a moment before dbus-daemon listens on
        // it: a connection refused then is tried again.
        QString refused;
        const bool connected = WaitFor([&] {
            const QDBusConnection connection = QDBusConnection::connectToBus(address, name_);
            if (connection.isConnected())
                return true;
            refused = connection.lastError().message();
            QDBusConnection::disconnectFromBus(name_);
            return false;
        });
        if (!connected)
            return Fail(error,
                        QFile::exists(socket) ? refused : QStringLiteral("the private system bus does not listen"));
        return true;
    }

    void Stop()
    {
        QDBusConnection::disconnectFromBus(name_);
        if (bus_.state() != QProcess::NotRunning) {
            bus_.terminate();
            if (!bus_.waitForFinished(3000))
                bus_.kill();
            bus_.waitForFinished(3000);
        }
    }

    QDBusConnection Connection() const { return QDBusConnection(name_); }

    QString address; // for DBUS_SYSTEM_BUS_ADDRESS

private:
    static bool Fail(QString* error, const QString& text)
    {
        if (error)
            *error = text;
        return false;
    }

    const QString name_;
    QProcess bus_;
};
