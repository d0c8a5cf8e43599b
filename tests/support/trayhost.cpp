/*
 * Plays the desktop's side of the session bus for tray and notification tests. StatusNotifierHost
 * exports itself as the watcher object and claims the watcher name in Start. It tracks each item
 * that registers, subscribes to that item's icon and menu signals and counts them. It drives the
 * item with method calls whose answers are awaited in a nested event loop, so an item in the same
 * process can still reply. NotificationServer exports its slots at the notifications path and
 * records each Notify call. Each instance opens its own bus connection under a unique name and
 * closes it when destroyed.
 */
#include "trayhost.h"

#include <QDBusConnectionInterface>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QEventLoop>
#include <QTimer>

namespace {

// An item is reached under the service name it registered with, at /StatusNotifierItem, and its
// menu at /MenuBar.
const QString watcherName = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString itemInterface = QStringLiteral("org.kde.StatusNotifierItem");
const QString menuInterface = QStringLiteral("com.canonical.dbusmenu");

// Waits for the answer while the event loop runs: the callee may be in this
// process, and QDBusPendingCall::waitForFinished would keep it from
// answering.
QDBusMessage Await(const QDBusPendingCall& call)
{
    QDBusPendingCallWatcher watcher(call);
    // An already finished call skips the loop entirely.
    if (!watcher.isFinished()) {
        QEventLoop loop;
        QObject::connect(&watcher, &QDBusPendingCallWatcher::finished, &loop, &QEventLoop::quit);
        // The timer caps the wait at ten seconds, so a callee that never answers cannot hang the
        // test; the watcher's reply is returned either way.
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return watcher.reply();
}

// The counter is shared by both classes, so connection names never repeat within the process: a
// first host gets "rk-test-host-1" and a server made next gets "rk-test-notifications-2".
int connections = 0;

} // namespace

StatusNotifierHost::StatusNotifierHost()
    : connection_(QDBusConnection::connectToBus(QDBusConnection::SessionBus,
                                                QStringLiteral("rk-test-host-%1").arg(++connections)))
{
    // Runs before any item registers, so the menu types named in the signal subscriptions below
    // are known by then.
    RegisterTrayDBusTypes();
}

StatusNotifierHost::~StatusNotifierHost()
{
    // Stop runs while the connection is still up, so the name, the object and each item's
    // subscriptions are withdrawn before the disconnect.
    Stop();
    QDBusConnection::disconnectFromBus(connection_.name());
}

bool StatusNotifierHost::Start()
{
    // A second Start is a no-op that reports success.
    if (started_)
        return true;
    if (!connection_.isConnected())
        return false;
    // The object is exported before the name is claimed, so a caller that sees the name finds the
    // object; if the claim fails, the object is withdrawn again so Start can be retried.
    connection_.registerObject(QStringLiteral("/StatusNotifierWatcher"), this, QDBusConnection::ExportAllContents);
    if (!connection_.registerService(watcherName)) {
        connection_.unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
        return false;
    }
    started_ = true;
    return true;
}

void StatusNotifierHost::Stop()
{
    if (!started_)
        return;
    started_ = false;
    connection_.unregisterService(watcherName);
    connection_.unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
    // The list is copied because Forget removes entries from items while the loop runs.
    const QStringList forgotten = items;
    for (const QString& service : forgotten)
        Forget(service);
}

void StatusNotifierHost::RegisterStatusNotifierItem(const QString& service)
{
    // A repeated registration is ignored and leaves the counters as they are.
    if (items.contains(service))
        return;
    items.append(service);
    // The counters restart with each new item, so they only cover signals since the latest
    // registration.
    newIcon = layoutUpdated = 0;
    propertiesUpdated.clear();
    auto* watcher = new QDBusServiceWatcher(service, connection_, QDBusServiceWatcher::WatchForUnregistration, this);
    // The watcher belongs to this object and deletes itself once the service goes.
    connect(watcher, &QDBusServiceWatcher::serviceUnregistered, this, [this, watcher](const QString& gone) {
        watcher->deleteLater();
        Forget(gone);
    });
    // These old-style connections match by the signature strings, which must equal the declared
    // slots exactly; Forget passes the same strings to undo them.
    connection_.connect(service, QStringLiteral("/StatusNotifierItem"), itemInterface, QStringLiteral("NewIcon"), this,
                        SLOT(OnNewIcon()));
    connection_.connect(service, QStringLiteral("/MenuBar"), menuInterface, QStringLiteral("LayoutUpdated"), this,
                        SLOT(OnLayoutUpdated(uint, int)));
    connection_.connect(service, QStringLiteral("/MenuBar"), menuInterface, QStringLiteral("ItemsPropertiesUpdated"),
                        this, SLOT(OnItemsPropertiesUpdated(DBusMenuItemList, DBusMenuItemKeysList)));
    // The signal is emitted before the check below, so an item that is already gone is seen as
    // registered and then unregistered.
    emit StatusNotifierItemRegistered(service);
    // An item that gave its name up while its registration was on the way
    // (shown, then hidden at once) is gone already: the watcher above never
    // hears of it. (The bus daemon answers this, not the item.)
    if (!connection_.interface()->isServiceRegistered(service).value())
        Forget(service);
}

void StatusNotifierHost::RegisterHost()
{
    // A host that arrives late flips the property and announces itself.
    hostRegistered = true;
    emit StatusNotifierHostRegistered();
}

void StatusNotifierHost::RegisterStatusNotifierHost(const QString& service)
{
    Q_UNUSED(service);
}

void StatusNotifierHost::Forget(const QString& service)
{
    // removeAll returns zero for a service that is unknown or already forgotten, so the watcher
    // callback and Stop never emit the unregistration twice.
    if (!items.removeAll(service))
        return;
    connection_.disconnect(service, QStringLiteral("/StatusNotifierItem"), itemInterface, QStringLiteral("NewIcon"),
                           this, SLOT(OnNewIcon()));
    connection_.disconnect(service, QStringLiteral("/MenuBar"), menuInterface, QStringLiteral("LayoutUpdated"), this,
                           SLOT(OnLayoutUpdated(uint, int)));
    connection_.disconnect(service, QStringLiteral("/MenuBar"), menuInterface, QStringLiteral("ItemsPropertiesUpdated"),
                           this, SLOT(OnItemsPropertiesUpdated(DBusMenuItemList, DBusMenuItemKeysList)));
    emit StatusNotifierItemUnregistered(service);
}

void StatusNotifierHost::OnNewIcon()
{
    ++newIcon;
}

void StatusNotifierHost::OnLayoutUpdated(uint revision, int parent)
{
    Q_UNUSED(revision);
    Q_UNUSED(parent);
    ++layoutUpdated;
}

void StatusNotifierHost::OnItemsPropertiesUpdated(const DBusMenuItemList& updated, const DBusMenuItemKeysList& removed)
{
    Q_UNUSED(removed);
    // Updates accumulate across signals until the next item registers.
    propertiesUpdated += updated;
}

QDBusMessage StatusNotifierHost::Call(const QString& path, const QString& interface, const QString& method,
                                      const QVariantList& arguments)
{
    // Without an item, no bus traffic happens; a local error message comes back instead.
    if (items.isEmpty())
        return QDBusMessage::createError(QStringLiteral("rk.test.NoItem"), QStringLiteral("no item registered"));
    // Calls always target the first registered item.
    QDBusMessage call = QDBusMessage::createMethodCall(items.first(), path, interface, method);
    call.setArguments(arguments);
    // The call carries its own ten-second timeout on top of Await's cap.
    return Await(connection_.asyncCall(call, 10000));
}

QDBusMessage StatusNotifierHost::CallItem(const QString& method, const QVariantList& arguments)
{
    return Call(QStringLiteral("/StatusNotifierItem"), itemInterface, method, arguments);
}

QDBusMessage StatusNotifierHost::CallMenu(const QString& method, const QVariantList& arguments)
{
    return Call(QStringLiteral("/MenuBar"), menuInterface, method, arguments);
}

QVariantMap StatusNotifierHost::AllProperties(const QString& path, const QString& interface)
{
    const QDBusMessage reply
        = Call(path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("GetAll"), { interface });
    // An empty map stands for any failure: an error reply, a timeout, or a reply without
    // arguments.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    return qdbus_cast<QVariantMap>(reply.arguments().first());
}

QVariantMap StatusNotifierHost::ItemProperties()
{
    return AllProperties(QStringLiteral("/StatusNotifierItem"), itemInterface);
}

QVariantMap StatusNotifierHost::MenuProperties()
{
    return AllProperties(QStringLiteral("/MenuBar"), menuInterface);
}

DBusMenuLayout StatusNotifierHost::MenuLayout(uint* revision)
{
    // Root id 0, depth -1 and an empty property-name list ask for the whole tree with all
    // properties.
    const QDBusMessage reply = CallMenu(QStringLiteral("GetLayout"), { 0, -1, QStringList() });
    // A proper reply carries the revision and the layout; any other shape gives an empty layout
    // and leaves *revision untouched.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2)
        return {};
    if (revision)
        *revision = reply.arguments().at(0).toUInt();
    return qdbus_cast<DBusMenuLayout>(reply.arguments().at(1));
}

QDBusMessage StatusNotifierHost::ClickMenu(int id)
{
    // The unsigned literal makes the timestamp go out as an unsigned 32-bit value, and the event
    // data is a variant wrapping 0.
    return CallMenu(QStringLiteral("Event"),
                    { id, QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(QVariant(0))), 0u });
}

QString StatusNotifierHost::Introspect(const QString& path)
{
    const QDBusMessage reply
        = Call(path, QStringLiteral("org.freedesktop.DBus.Introspectable"), QStringLiteral("Introspect"), {});
    // value(0) gives an empty string when the reply has no arguments.
    return reply.arguments().value(0).toString();
}

NotificationServer::NotificationServer()
    : connection_(QDBusConnection::connectToBus(QDBusConnection::SessionBus,
                                                QStringLiteral("rk-test-notifications-%1").arg(++connections)))
{ }

NotificationServer::~NotificationServer()
{
    if (started_) {
        connection_.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
        connection_.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
    }
    QDBusConnection::disconnectFromBus(connection_.name());
}

bool NotificationServer::Start()
{
    connection_.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this, QDBusConnection::ExportAllSlots);
    // started_ tracks only the name claim; the exported object is withdrawn by the destructor's
    // disconnect in any case.
    started_ = connection_.registerService(QStringLiteral("org.freedesktop.Notifications"));
    return started_;
}

uint NotificationServer::Notify(const QString& app, uint replacesId, const QString& icon, const QString& summary,
                                const QString& body, const QStringList& actions, const QVariantMap& hints, int timeout)
{
    Q_UNUSED(replacesId);
    Q_UNUSED(actions);
    Q_UNUSED(timeout);
    notices.append({ app, icon, summary, body, hints });
    // The id is the count after appending, so the first notice gets 1 and the second 2; replacesId
    // is ignored, so a replacement adds a new notice.
    return static_cast<uint>(notices.size());
}

QString NotificationServer::GetServerInformation(QString& vendor, QString& version, QString& specVersion)
{
    // These reference parameters go back over the bus as extra return values beside the name.
    vendor = QStringLiteral("Rampkeeper tests");
    version = QStringLiteral("1");
    specVersion = QStringLiteral("1.2");
    return QStringLiteral("test notifications");
}
