/*
 * Serves a QMenu over D-Bus as com.canonical.dbusmenu. Actions get ids through Adopt, both at
 * construction and whenever the event filter sees ActionAdded. ids_ and actions_ map in both
 * directions, and announced_ holds what hosts were last told. Menu events only set flags and
 * schedule SendChanges for the next turn of the event loop, which sends either a new layout
 * revision or the properties that differ from announced_. Bus requests are checked with Known;
 * unknown ids are logged at a limited rate and, for bus calls, answered with an error.
 */
#include "dbusmenu.h"

#include "core/activitylog.h"

#include <QAction>
#include <QActionEvent>
#include <QActionGroup>
#include <QGuiApplication>
#include <QMenu>
#include <QTimer>

#include <utility>

DBusMenu::DBusMenu(QMenu* menu, QObject* parent)
    : QObject(parent)
    , menu_(menu)
{
    RegisterTrayDBusTypes();
    const QList<QAction*> actions = menu->actions();
    for (QAction* action : actions)
        Adopt(action);
    // Seeding announced_ with the starting properties means the first SendChanges reports only
    // what changed after construction.
    for (auto it = actions_.cbegin(); it != actions_.cend(); ++it)
        announced_.insert(it.key(), Properties(it.key()));
    // Added, removed and changed actions reach the menu as events.
    menu->installEventFilter(this);
}

QString DBusMenu::TextDirection() const
{
    return QGuiApplication::layoutDirection() == Qt::RightToLeft ? QStringLiteral("rtl") : QStringLiteral("ltr");
}

// dbusmenu marks mnemonics with "_" where Qt uses "&". A literal "_" is doubled, "&&" becomes a
// plain "&", and a single "&" becomes "_". For example, "Save && _Quit &Now" becomes "Save &
// __Quit _Now".
QString DBusMenu::Label(const QString& text)
{
    QString label;
    label.reserve(text.size());
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == QLatin1Char('_')) {
            label += QLatin1String("__");
        } else if (c == QLatin1Char('&')) {
            if (i + 1 < text.size() && text[i + 1] == QLatin1Char('&')) {
                label += QLatin1Char('&');
                ++i;
            } else {
                label += QLatin1Char('_');
            }
        } else {
            label += c;
        }
    }
    return label;
}

void DBusMenu::Adopt(QAction* action)
{
    // An action that already has an id keeps it, so adopting it again adds no second entry.
    if (ids_.contains(action))
        return;
    // nextId_ starts at 1 and only grows, so 0 stays the root and removed ids are never given out
    // again.
    const int id = nextId_++;
    ids_.insert(action, id);
    actions_.insert(id, action);
}

QVariantMap DBusMenu::Properties(int id) const
{
    QVariantMap p;
    if (id == 0) {
        p.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
        return p;
    }
    const QAction* action = actions_.value(id);
    // A removed action, or one whose QPointer was cleared when it was deleted, gives an empty map.
    if (!action)
        return p;
    if (action->isSeparator()) {
        p.insert(QStringLiteral("type"), QStringLiteral("separator"));
    } else {
        p.insert(QStringLiteral("label"), Label(action->text()));
        if (action->isCheckable()) {
            // A checkable action in an exclusive group is a radio item; any other checkable action
            // is a check mark. The state is sent as 1 or 0.
            p.insert(QStringLiteral("toggle-type"),
                     action->actionGroup() && action->actionGroup()->isExclusive() ? QStringLiteral("radio")
                                                                                   : QStringLiteral("checkmark"));
            p.insert(QStringLiteral("toggle-state"), action->isChecked() ? 1 : 0);
        }
    }
    p.insert(QStringLiteral("enabled"), action->isEnabled());
    p.insert(QStringLiteral("visible"), action->isVisible());
    return p;
}

QVariantMap DBusMenu::Filtered(const QVariantMap& properties, const QStringList& names)
{
    // An empty name list returns every property. Otherwise only the named properties the item has
    // are kept, and unknown names are dropped without error.
    if (names.isEmpty())
        return properties;
    QVariantMap kept;
    for (const QString& name : names) {
        auto it = properties.constFind(name);
        if (it != properties.cend())
            kept.insert(name, it.value());
    }
    return kept;
}

void DBusMenu::LogUnknownId(int id, const char* request)
{
    // During the quiet period, further unknown ids are only counted.
    if (unknownIdQuiet_) {
        ++unknownIdsNotLogged_;
        return;
    }
    unknownIdQuiet_ = true;
    // When the timer fires, the quiet period ends and the count gathered during it is logged.
    QTimer::singleShot(unknownIdQuietMs, this, &DBusMenu::LogUnknownIdsNotLogged);
    LogEvent log;
    log.Timestamp() << "Tray menu: " << request << " for item " << id
                    << ", which the menu does not have; nothing was done.\n\n"
                    << Flush;
}

void DBusMenu::LogUnknownIdsNotLogged()
{
    unknownIdQuiet_ = false;
    if (unknownIdsNotLogged_ == 0)
        return;
    LogEvent log;
    // std::exchange logs the count and resets it in one step, so the next period starts from zero.
    log.Timestamp() << "Tray menu: " << std::exchange(unknownIdsNotLogged_, 0)
                    << " more requests for items the menu does not have; nothing was done.\n\n"
                    << Flush;
}

void DBusMenu::UnknownId(int id, const char* request)
{
    LogUnknownId(id, request);
    // A direct call that did not come from the bus has no message to answer, so it is only logged.
    if (calledFromDBus())
        sendErrorReply(QDBusError::InvalidArgs, QStringLiteral("No menu item with id %1").arg(id));
}

uint DBusMenu::GetLayout(int parentId, int recursionDepth, const QStringList& propertyNames, DBusMenuLayout& layout)
{
    // The layout is cleared first, so an unknown id returns an empty layout with the current
    // revision.
    layout = DBusMenuLayout();
    if (!Known(parentId)) {
        UnknownId(parentId, "the layout was asked");
        return revision_;
    }
    layout.id = parentId;
    layout.properties = Filtered(Properties(parentId), propertyNames);
    // Only the root has children; a depth of 0 asks for the item alone.
    if (parentId == 0 && recursionDepth != 0 && menu_) {
        const QList<QAction*> actions = menu_->actions();
        for (QAction* action : actions) {
            // An action that is in the menu but not in ids_ is left out of the layout.
            const int id = ids_.value(action, -1);
            if (id < 0)
                continue;
            DBusMenuLayout child;
            child.id = id;
            child.properties = Filtered(Properties(id), propertyNames);
            layout.children.append(child);
            // What the host reads here becomes the baseline that later property changes are
            // compared with.
            announced_.insert(id, Properties(id));
        }
    }
    return revision_;
}

DBusMenuItemList DBusMenu::GetGroupProperties(const QList<int>& ids, const QStringList& propertyNames)
{
    QList<int> wanted = ids;
    // An empty id list asks for the root and every item.
    if (wanted.isEmpty()) {
        wanted.append(0);
        wanted.append(actions_.keys());
    }
    DBusMenuItemList items;
    for (int id : std::as_const(wanted)) {
        if (!Known(id))
            continue; // the others are still answered
        items.append({ id, Filtered(Properties(id), propertyNames) });
    }
    return items;
}

QDBusVariant DBusMenu::GetProperty(int id, const QString& name)
{
    if (!Known(id)) {
        UnknownId(id, "a property was asked");
        // An unknown id or a missing property still returns an empty string; on a bus call, the
        // error reply is sent as well.
        return QDBusVariant(QVariant(QString()));
    }
    const QVariantMap properties = Properties(id);
    if (!properties.contains(name)) {
        if (calledFromDBus())
            sendErrorReply(QDBusError::InvalidArgs, QStringLiteral("Item %1 has no property %2").arg(id).arg(name));
        return QDBusVariant(QVariant(QString()));
    }
    return QDBusVariant(properties.value(name));
}

bool DBusMenu::HandleEvent(int id, const QString& eventId)
{
    if (!Known(id))
        return false;
    // Only a click on a real item does anything. Other events on a known id still count as
    // handled, so no error is sent back.
    if (eventId != QLatin1String("clicked") || id == 0)
        return true; // hovered, opened, closed: nothing to do
    QAction* action = actions_.value(id);
    // Clicks on separators and on disabled or hidden items are accepted and ignored.
    if (!action || action->isSeparator() || !action->isEnabled() || !action->isVisible())
        return true;
    // After the reply has gone: the action may end the program.
    QMetaObject::invokeMethod(action, &QAction::trigger, Qt::QueuedConnection);
    return true;
}

void DBusMenu::Event(int id, const QString& eventId, const QDBusVariant& data, uint timestamp)
{
    Q_UNUSED(data);
    Q_UNUSED(timestamp);
    if (!HandleEvent(id, eventId))
        UnknownId(id, "a click arrived");
}

QList<int> DBusMenu::EventGroup(const DBusMenuEventList& events)
{
    // Returns the unknown ids; the known ids in the same group are still handled.
    QList<int> errors;
    for (const DBusMenuEvent& event : events) {
        if (!HandleEvent(event.id, event.eventId)) {
            LogUnknownId(event.id, "a click arrived");
            errors.append(event.id);
        }
    }
    // Every id unknown: the call fails as a whole.
    if (!errors.isEmpty() && errors.size() == events.size() && calledFromDBus())
        sendErrorReply(QDBusError::InvalidArgs, QStringLiteral("No menu item with id %1").arg(errors.first()));
    return errors;
}

bool DBusMenu::AboutToShow(int id)
{
    // An unknown id is logged and answered with an error on the bus; for known ids the answer is
    // false, meaning the host need not refresh.
    if (!Known(id))
        UnknownId(id, "the menu was opened");
    return false; // the exported menu is always current
}

QList<int> DBusMenu::AboutToShowGroup(const QList<int>& ids, QList<int>& idErrors)
{
    // Unknown ids go into idErrors; the list of items needing an update is always empty.
    idErrors.clear();
    for (int id : ids) {
        if (!Known(id))
            idErrors.append(id);
    }
    return {};
}

bool DBusMenu::eventFilter(QObject* watched, QEvent* event)
{
    // Only the wrapped menu's events are looked at, and none is swallowed, since the base class
    // decides the return value.
    if (watched == menu_) {
        switch (event->type()) {
        case QEvent::ActionAdded: {
            Adopt(static_cast<QActionEvent*>(event)->action());
            layoutChanged_ = true;
            ScheduleFlush();
            break;
        }
        case QEvent::ActionRemoved: {
            QAction* action = static_cast<QActionEvent*>(event)->action();
            // take removes the mapping. A never-adopted action gives 0, which the id > 0 test
            // skips, so nothing is removed for it.
            const int id = ids_.take(action);
            if (id > 0) {
                actions_.remove(id);
                announced_.remove(id);
            }
            layoutChanged_ = true;
            ScheduleFlush();
            break;
        }
        // A changed action needs only its properties compared, not a new layout.
        case QEvent::ActionChanged:
            ScheduleFlush();
            break;
        default:
            break;
        }
    }
    return QObject::eventFilter(watched, event);
}

void DBusMenu::ScheduleFlush()
{
    // Every event in one turn of the event loop shares a single SendChanges.
    if (flushScheduled_)
        return;
    flushScheduled_ = true;
    // A zero timer runs SendChanges once control is back in the event loop, after the current
    // batch of menu changes.
    QTimer::singleShot(0, this, &DBusMenu::SendChanges);
}

void DBusMenu::SendChanges()
{
    flushScheduled_ = false;
    // A layout change sends only LayoutUpdated and refreshes the whole baseline, so no property
    // updates go out in the same flush.
    if (layoutChanged_) {
        layoutChanged_ = false;
        ++revision_;
        for (auto it = actions_.cbegin(); it != actions_.cend(); ++it)
            announced_.insert(it.key(), Properties(it.key()));
        emit LayoutUpdated(revision_, 0);
        return;
    }
    DBusMenuItemList updated;
    for (auto it = actions_.cbegin(); it != actions_.cend(); ++it) {
        const QVariantMap now = Properties(it.key());
        // operator[] inserts an empty map for an id that was never announced, so such an item's
        // properties always count as changed.
        QVariantMap& before = announced_[it.key()];
        if (now != before) {
            before = now;
            updated.append({ it.key(), now });
        }
    }
    // Nothing is emitted when no item changed, and the list of removed properties is always sent
    // empty.
    if (!updated.isEmpty())
        emit ItemsPropertiesUpdated(updated, {});
}
