#pragma once

// A desktop's side of the tray and of notices on the session bus, for tests:
// a StatusNotifier watcher and host as a panel runs them, and a notification
// server. Each talks over a connection of its own and never blocks, so the
// program under test may run in the same process (its calls come back
// through the event loop) or in another.

#include "ui/tray/dbustypes.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QStringList>
#include <QVariantList>

// The watcher (org.kde.StatusNotifierWatcher) with a host registered (or,
// with hostRegistered cleared before Start, one that comes later through
// RegisterHost), and the host's calls on an item: properties, clicks, the
// exported menu.
class StatusNotifierHost : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ RegisteredStatusNotifierItems)
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ IsStatusNotifierHostRegistered)
    Q_PROPERTY(int ProtocolVersion READ ProtocolVersion)

public:
    StatusNotifierHost();
    ~StatusNotifierHost() override;

    // Claims the watcher's name, as a panel that starts; false when taken.
    bool Start();
    // Gives the name up, as a panel that quits.
    void Stop();
    // A host registers with the watcher, which says so.
    void RegisterHost();
    bool hostRegistered = true;

    QStringList RegisteredStatusNotifierItems() const { return items; }
    bool IsStatusNotifierHostRegistered() const { return hostRegistered; }
    int ProtocolVersion() const { return 0; }

    // Calls a method of the item registered first (the tray icon) and waits
    // for the answer with the event loop running.
    QDBusMessage CallItem(const QString& method, const QVariantList& arguments = {});
    QDBusMessage CallMenu(const QString& method, const QVariantList& arguments = {});
    // All properties of the item's interface, or of the menu's.
    QVariantMap ItemProperties();
    QVariantMap MenuProperties();
    // The menu's layout from the root, as a host reads it.
    DBusMenuLayout MenuLayout(uint* revision = nullptr);
    // A click on a menu entry by its id.
    QDBusMessage ClickMenu(int id);
    // Introspection XML of a path of the item's service.
    QString Introspect(const QString& path);

    // The items registered (service names), in order.
    QStringList items;
    // Signals the item and its menu sent since the item registered.
    int newIcon = 0;
    int layoutUpdated = 0;
    DBusMenuItemList propertiesUpdated;

public slots:
    void RegisterStatusNotifierItem(const QString& service);
    void RegisterStatusNotifierHost(const QString& service);

signals:
    void StatusNotifierItemRegistered(const QString& service);
    void StatusNotifierItemUnregistered(const QString& service);
    void StatusNotifierHostRegistered();
    void StatusNotifierHostUnregistered();

private slots:
    void OnNewIcon();
    void OnLayoutUpdated(uint revision, int parent);
    void OnItemsPropertiesUpdated(const DBusMenuItemList& updated, const DBusMenuItemKeysList& removed);

private:
    QDBusMessage Call(const QString& path, const QString& interface, const QString& method,
                      const QVariantList& arguments);
    QVariantMap AllProperties(const QString& path, const QString& interface);
    void Forget(const QString& service);

    QDBusConnection connection_;
    bool started_ = false;
};

// org.freedesktop.Notifications: keeps what it was asked to show.
class NotificationServer : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    NotificationServer();
    ~NotificationServer() override;
    bool Start();

    struct Notice
    {
        QString app;
        QString icon;
        QString summary;
        QString body;
        QVariantMap hints;
    };
    QList<Notice> notices;

public slots:
    uint Notify(const QString& app, uint replacesId, const QString& icon, const QString& summary, const QString& body,
                const QStringList& actions, const QVariantMap& hints, int timeout);
    QStringList GetCapabilities() { return { QStringLiteral("body") }; }
    void CloseNotification(uint id) { Q_UNUSED(id); }
    QString GetServerInformation(QString& vendor, QString& version, QString& specVersion);

private:
    QDBusConnection connection_;
    bool started_ = false;
};
