/*
 * Gives QtDBus a write and read operator for each tray structure, both handling the fields in the
 * structure's signature order, so the item, the menu and the tests share one wire format. The menu
 * layout is recursive: its children travel as variants and each is packed or unpacked by calling
 * the same operator again. RegisterTrayDBusTypes announces every structure and list alias to
 * QtDBus; the StatusNotifier tray calls it in its constructor, before any object is exported.
 */
#include "dbustypes.h"

#include <QDBusMetaType>

QDBusArgument& operator<<(QDBusArgument& arg, const SniPixmap& value)
{
    arg.beginStructure();
    // The write order here is the wire order, and the reader below must use the same order, or
    // each value lands in the wrong member.
    arg << value.width << value.height << value.bytes;
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, SniPixmap& value)
{
    arg.beginStructure();
    arg >> value.width >> value.height >> value.bytes;
    arg.endStructure();
    return arg;
}

QDBusArgument& operator<<(QDBusArgument& arg, const SniToolTip& value)
{
    arg.beginStructure();
    // The pictures go out as an array, one structure per SniPixmap through the operator above.
    arg << value.iconName << value.pixmaps << value.title << value.text;
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, SniToolTip& value)
{
    arg.beginStructure();
    arg >> value.iconName >> value.pixmaps >> value.title >> value.text;
    arg.endStructure();
    return arg;
}

QDBusArgument& operator<<(QDBusArgument& arg, const DBusMenuLayout& value)
{
    arg.beginStructure();
    arg << value.id << value.properties;
    // The children go as variants, each holding a layout of its own.
    arg.beginArray(qMetaTypeId<QDBusVariant>());
    // QVariant::fromValue relies on the Q_DECLARE_METATYPE of DBusMenuLayout, and marshalling each
    // variant calls this operator again, so a tree of any depth is written depth-first.
    for (const DBusMenuLayout& child : value.children)
        arg << QDBusVariant(QVariant::fromValue(child));
    arg.endArray();
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, DBusMenuLayout& value)
{
    arg.beginStructure();
    arg >> value.id >> value.properties;
    // Cleared first so that reading into a reused value does not keep an earlier read's children;
    // an empty array leaves the list empty.
    value.children.clear();
    arg.beginArray();
    while (!arg.atEnd()) {
        QDBusVariant child;
        arg >> child;
        const QVariant inner = child.variant();
        // A structure inside a received variant arrives as an unparsed QDBusArgument, and
        // qdbus_cast runs this operator on it. A variant holding anything else is skipped rather
        // than ending the read.
        if (inner.canConvert<QDBusArgument>())
            value.children.append(qdbus_cast<DBusMenuLayout>(inner.value<QDBusArgument>()));
    }
    arg.endArray();
    arg.endStructure();
    return arg;
}

QDBusArgument& operator<<(QDBusArgument& arg, const DBusMenuItem& value)
{
    arg.beginStructure();
    arg << value.id << value.properties;
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, DBusMenuItem& value)
{
    arg.beginStructure();
    arg >> value.id >> value.properties;
    arg.endStructure();
    return arg;
}

QDBusArgument& operator<<(QDBusArgument& arg, const DBusMenuItemKeys& value)
{
    arg.beginStructure();
    arg << value.id << value.properties;
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, DBusMenuItemKeys& value)
{
    arg.beginStructure();
    arg >> value.id >> value.properties;
    arg.endStructure();
    return arg;
}

QDBusArgument& operator<<(QDBusArgument& arg, const DBusMenuEvent& value)
{
    arg.beginStructure();
    arg << value.id << value.eventId << value.data << value.timestamp;
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, DBusMenuEvent& value)
{
    arg.beginStructure();
    arg >> value.id >> value.eventId >> value.data >> value.timestamp;
    arg.endStructure();
    return arg;
}

void RegisterTrayDBusTypes()
{
    // A function-local static is initialised only once, so every later call does nothing; this is
    // what lets each tray constructor call it.
    static const bool registered = [] {
        qDBusRegisterMetaType<SniPixmap>();
        // The list registrations let arrays of the structures, such as the IconPixmap property's
        // pictures, be marshalled as arguments and property values.
        qDBusRegisterMetaType<SniPixmapList>();
        qDBusRegisterMetaType<SniToolTip>();
        qDBusRegisterMetaType<DBusMenuLayout>();
        qDBusRegisterMetaType<DBusMenuItem>();
        qDBusRegisterMetaType<DBusMenuItemList>();
        qDBusRegisterMetaType<DBusMenuItemKeys>();
        qDBusRegisterMetaType<DBusMenuItemKeysList>();
        qDBusRegisterMetaType<DBusMenuEvent>();
        qDBusRegisterMetaType<DBusMenuEventList>();
        // QtDBus finds a slot's or signal's types by the names written in
        // its declaration: the aliases need their names known too.
        qRegisterMetaType<SniPixmapList>("SniPixmapList");
        qRegisterMetaType<DBusMenuItemList>("DBusMenuItemList");
        qRegisterMetaType<DBusMenuItemKeysList>("DBusMenuItemKeysList");
        qRegisterMetaType<DBusMenuEventList>("DBusMenuEventList");
        return true;
    }();
    Q_UNUSED(registered);
}
