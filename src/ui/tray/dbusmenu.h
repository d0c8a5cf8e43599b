#pragma once

#include "dbustypes.h"

#include <QDBusContext>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QPointer>

class QAction;
class QMenu;

// A QMenu served as com.canonical.dbusmenu (the menu of a StatusNotifierItem).
//
// Each action gets an id when it first joins the menu and keeps it for the
// life of the menu; ids are never reused. A host that clicks an id from a
// layout it read before a change still reaches the same entry. Changes of
// text, enabled state or visibility go out as one ItemsPropertiesUpdated per
// turn of the event loop; only an added or removed action changes the layout
// (LayoutUpdated). Item 0 is the root.
class DBusMenu : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.canonical.dbusmenu")
    Q_PROPERTY(uint Version READ Version)
    Q_PROPERTY(QString TextDirection READ TextDirection)
    Q_PROPERTY(QString Status READ Status)
    Q_PROPERTY(QStringList IconThemePath READ IconThemePath)

public:
    // The menu stays the caller's and must outlive this object.
    explicit DBusMenu(QMenu* menu, QObject* parent = nullptr);

    uint Version() const { return 3; }
    QString TextDirection() const;
    QString Status() const { return QStringLiteral("normal"); }
    QStringList IconThemePath() const { return {}; }

    // The layout's revision: raised by every added or removed action.
    uint Revision() const { return revision_; }
    // The id an action has in the exported menu, or -1.
    int IdOf(const QAction* action) const { return ids_.value(action, -1); }

    // The label text of an action as dbusmenu writes it: mnemonics with "_".
    static QString Label(const QString& text);

    // Requests for ids the menu does not have are logged one line at most
    // per this many milliseconds; the rest are counted, and the count is
    // logged when the time is up. Any client on the session bus may send
    // them, and without a limit they would push the real history out of
    // the log. Tests lower it.
    static inline int unknownIdQuietMs = 60000;

public slots:
    uint GetLayout(int parentId, int recursionDepth, const QStringList& propertyNames, DBusMenuLayout& layout);
    DBusMenuItemList GetGroupProperties(const QList<int>& ids, const QStringList& propertyNames);
    QDBusVariant GetProperty(int id, const QString& name);
    void Event(int id, const QString& eventId, const QDBusVariant& data, uint timestamp);
    QList<int> EventGroup(const DBusMenuEventList& events);
    bool AboutToShow(int id);
    QList<int> AboutToShowGroup(const QList<int>& ids, QList<int>& idErrors);

signals:
    void ItemsPropertiesUpdated(const DBusMenuItemList& updatedProps, const DBusMenuItemKeysList& removedProps);
    void LayoutUpdated(uint revision, int parent);
    void ItemActivationRequested(int id, uint timestamp);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Adopt(QAction* action);
    QVariantMap Properties(int id) const;
    static QVariantMap Filtered(const QVariantMap& properties, const QStringList& names);
    bool Known(int id) const { return id == 0 || actions_.contains(id); }
    // Handles one event; false for an unknown id.
    bool HandleEvent(int id, const QString& eventId);
    void LogUnknownId(int id, const char* request);
    void LogUnknownIdsNotLogged();
    // Logs and, for a call from the bus, answers with an error.
    void UnknownId(int id, const char* request);
    void ScheduleFlush();
    void SendChanges();

    QPointer<QMenu> menu_;
    QHash<const QAction*, int> ids_;
    QMap<int, QPointer<QAction>> actions_; // by id, in the menu's order of ids
    int nextId_ = 1;
    uint revision_ = 1;
    bool layoutChanged_ = false;
    bool flushScheduled_ = false;
    // What the hosts were last told about each item.
    QHash<int, QVariantMap> announced_;
    // Unknown ids: whether a line was logged less than unknownIdQuietMs
    // ago, and how many requests went unlogged since.
    bool unknownIdQuiet_ = false;
    int unknownIdsNotLogged_ = 0;
};
