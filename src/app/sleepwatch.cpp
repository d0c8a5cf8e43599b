/*
 * Follows logind on the system bus and makes the keeper reload every monitor after a wake or a
 * return to this session. Start subscribes to the manager's PrepareForSleep and begins an
 * asynchronous session lookup, by process ID first and by XDG_SESSION_ID second. Once a session
 * path is known, WatchSession subscribes to its PropertiesChanged and reads Active once. The
 * shared active_ flag is set by that first read and by every change, and a reload happens only
 * when it goes from false to true.
 */
#include "sleepwatch.h"

#include "loop/loopcontrol.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

namespace {

const QString login1 = QStringLiteral("org.freedesktop.login1");
const QString managerPath = QStringLiteral("/org/freedesktop/login1");
const QString managerInterface = QStringLiteral("org.freedesktop.login1.Manager");
const QString sessionInterface = QStringLiteral("org.freedesktop.login1.Session");
const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

} // namespace

SleepWatch::SleepWatch(QObject* parent)
    : QObject(parent)
{ }

void SleepWatch::Start()
{
    QDBusConnection bus = QDBusConnection::systemBus();
    // Without a system bus nothing is subscribed and no lookup starts.
    if (!bus.isConnected())
        return;
    // String-based: Qt D-Bus connects bus signals to slots by signature only.
    bus.connect(login1, managerPath, managerInterface, QStringLiteral("PrepareForSleep"), this,
                SLOT(PrepareForSleep(bool)));
    FindSession(true);
}

// GetSessionByPID fails for a process outside any session's cgroup (started
// by a user service); the session the environment names is the next best.
void SleepWatch::FindSession(bool byProcess)
{
    QDBusMessage call;
    if (byProcess) {
        call = QDBusMessage::createMethodCall(login1, managerPath, managerInterface, QStringLiteral("GetSessionByPID"));
        call << static_cast<uint>(QCoreApplication::applicationPid());
    } else {
        const QString id = qEnvironmentVariable("XDG_SESSION_ID");
        // With no session ID the session stays unwatched; only waking from sleep is followed.
        if (id.isEmpty())
            return;
        call = QDBusMessage::createMethodCall(login1, managerPath, managerInterface, QStringLiteral("GetSession"));
        call << id;
    }
    // The watcher is a child of this and frees itself with deleteLater once it has finished.
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::systemBus().asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, byProcess] {
        watcher->deleteLater();
        const QDBusPendingReply<QDBusObjectPath> reply = *watcher;
        // Only the lookup by process falls back. A failed GetSession ends the search, so the
        // lookups cannot loop.
        if (!reply.isError())
            WatchSession(reply.value().path());
        else if (byProcess)
            FindSession(false);
    });
}

void SleepWatch::WatchSession(const QString& path)
{
    QDBusConnection bus = QDBusConnection::systemBus();
    // PropertiesChanged comes for every interface of the session object; SessionPropertiesChanged
    // drops all but the session's own.
    bus.connect(login1, path, propertiesInterface, QStringLiteral("PropertiesChanged"), this,
                SLOT(SessionPropertiesChanged(QString, QVariantMap, QStringList)));
    // As it is now: a copy started on a terminal in the background learns it
    // is switched to.
    QDBusMessage get = QDBusMessage::createMethodCall(login1, path, propertiesInterface, QStringLiteral("Get"));
    get << sessionInterface << QStringLiteral("Active");
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(get), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
        watcher->deleteLater();
        const QDBusPendingReply<QDBusVariant> reply = *watcher;
        // If the Get fails, active_ keeps its starting value of true.
        if (!reply.isError())
            active_ = reply.value().variant().toBool();
    });
}

void SleepWatch::PrepareForSleep(bool start)
{
    // PrepareForSleep(true) comes before sleeping and reloads nothing.
    if (!start)
        ReloadAllMonitors("Back from sleep");
}

void SleepWatch::SessionPropertiesChanged(const QString& interface, const QVariantMap& changed,
                                          const QStringList& invalidated)
{
    Q_UNUSED(invalidated);
    if (interface != sessionInterface)
        return;
    // Only an Active that is sent with its new value counts; names listed in invalidated are not
    // read.
    const auto active = changed.constFind(QStringLiteral("Active"));
    if (active != changed.cend())
        SessionActive(active->toBool());
}

void SleepWatch::SessionActive(bool active)
{
    // For example, with active_ true, a change to false reloads nothing. A later change to true
    // sets cameBack, and the monitors are reloaded once. A repeated true does nothing.
    const bool cameBack = active && !active_;
    active_ = active;
    if (cameBack)
        ReloadAllMonitors("Back on this session's display");
}
