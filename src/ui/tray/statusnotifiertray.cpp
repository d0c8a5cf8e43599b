/*
 * Serves the tray icon as a StatusNotifierItem on the session bus and keeps its registration in
 * step with the StatusNotifierWatcher. StatusNotifierTray holds the icon, tool tip and menu;
 * StatusNotifierItemObject answers a host's property reads from it and turns the host's clicks
 * into the tray's Activated signal. Showing exports the objects, claims the bus name and registers
 * it with the watcher, and hiding withdraws all three. The watcher coming or going and hosts
 * registering or leaving all end in SetHostState, which emits HostChanged only when HostKind
 * changes.
 */
#include "statusnotifiertray.h"

#include "dbusmenu.h"

#include "core/activitylog.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QImage>
#include <QMenu>
#include <QtEndian>

namespace {

// Hosts pick the picture nearest to their panel's size.
SniPixmapList PixmapsOf(const QIcon& icon)
{
    SniPixmapList pixmaps;
    if (icon.isNull())
        return pixmaps;
    // Six square sizes; icon.pixmap may return a smaller image than asked for, so each entry takes
    // its width and height from the image, not from side.
    for (int side : { 16, 22, 24, 32, 48, 64 }) {
        QImage image = icon.pixmap(QSize(side, side), 1.0).toImage().convertToFormat(QImage::Format_ARGB32);
        if (image.isNull())
            continue;
        SniPixmap pixmap;
        pixmap.width = image.width();
        pixmap.height = image.height();
        // Four bytes per pixel, so a 16x16 picture takes 1024 bytes; the size is computed in
        // qsizetype to keep the product from overflowing int.
        pixmap.bytes.resize(static_cast<qsizetype>(image.width()) * image.height() * 4);
        auto* out = reinterpret_cast<uchar*>(pixmap.bytes.data());
        for (int y = 0; y < image.height(); ++y) {
            const auto* line = reinterpret_cast<const quint32*>(image.constScanLine(y));
            for (int x = 0; x < image.width(); ++x, out += 4)
                qToBigEndian<quint32>(line[x], out);
        }
        pixmaps.append(pixmap);
    }
    return pixmaps;
}

// Gives each tray in the process its own name suffix: with pid 4242 the first tray serves
// "org.kde.StatusNotifierItem-4242-1", a second one "-2".
int nextInstance = 1;

} // namespace

StatusNotifierItemObject::StatusNotifierItemObject(StatusNotifierTray* tray)
    : tray_(tray)
{ }

QString StatusNotifierItemObject::Id() const
{
    return QStringLiteral("rampkeeper");
}

QString StatusNotifierItemObject::Title() const
{
    return QStringLiteral("Rampkeeper");
}

SniPixmapList StatusNotifierItemObject::IconPixmap() const
{
    return tray_->Pixmaps();
}

SniToolTip StatusNotifierItemObject::ToolTip() const
{
    // Hosts show the title above the text: the first line is the title.
    SniToolTip tip;
    const QString whole = tray_->ToolTipText();
    // For "Rampkeeper\nRunning\n2 ramps" the title is "Rampkeeper" and the text "Running\n2
    // ramps"; text without a newline gives an empty text.
    tip.title = whole.section(QLatin1Char('\n'), 0, 0);
    tip.text = whole.section(QLatin1Char('\n'), 1);
    return tip;
}

void StatusNotifierItemObject::ContextMenu(int x, int y)
{
    // Hosts that do not read the exported menu ask the item to show its own.
    if (QMenu* menu = tray_->Menu())
        menu->popup(QPoint(x, y));
    // Emitted whether or not a menu is set, so the owner still learns the menu was asked for.
    emit tray_->Activated(QSystemTrayIcon::Context);
}

void StatusNotifierItemObject::Activate(int x, int y)
{
    Q_UNUSED(x);
    Q_UNUSED(y);
    emit tray_->Activated(QSystemTrayIcon::Trigger);
}

void StatusNotifierItemObject::SecondaryActivate(int x, int y)
{
    Q_UNUSED(x);
    Q_UNUSED(y);
    emit tray_->Activated(QSystemTrayIcon::MiddleClick);
}

// Scrolling over the icon is accepted and ignored.
void StatusNotifierItemObject::Scroll(int delta, const QString& orientation)
{
    Q_UNUSED(delta);
    Q_UNUSED(orientation);
}

StatusNotifierTray::StatusNotifierTray(const QDBusConnection& connection)
    : connection_(connection)
    , watcher_(
          new QDBusServiceWatcher(sni::watcherService, connection_, QDBusServiceWatcher::WatchForOwnerChange, this))
    , item_(new StatusNotifierItemObject(this))
    , serviceName_(QStringLiteral("org.kde.StatusNotifierItem-%1-%2")
                       .arg(QCoreApplication::applicationPid())
                       .arg(nextInstance++))
{
    RegisterTrayDBusTypes();
    // The item's constructor takes no parent; parenting it here makes the tray delete it.
    item_->setParent(this);
    connect(watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& newOwner) {
                // An empty new owner means the watcher left the bus; any other value means one
                // took the name, including a restarted watcher.
                if (newOwner.isEmpty())
                    WatcherGone();
                else
                    WatcherAppeared();
            });
    connection_.connect(sni::watcherService, sni::watcherPath, sni::watcherInterface,
                        QStringLiteral("StatusNotifierHostRegistered"), this, SLOT(HostRegistered()));
    connection_.connect(sni::watcherService, sni::watcherPath, sni::watcherInterface,
                        QStringLiteral("StatusNotifierHostUnregistered"), this, SLOT(HostUnregistered()));
    // The service watcher only reports changes, so a watcher already running when the tray is made
    // must be picked up here.
    if (connection_.interface() && connection_.interface()->isServiceRegistered(sni::watcherService).value())
        WatcherAppeared();
}

StatusNotifierTray::~StatusNotifierTray()
{
    Withdraw();
}

void StatusNotifierTray::SetIcon(const QIcon& icon)
{
    icon_ = icon;
    // The pictures are rendered once per icon and cached, so each IconPixmap read returns the
    // stored list; NewIcon tells hosts to read it again.
    pixmaps_ = PixmapsOf(icon);
    emit item_->NewIcon();
}

void StatusNotifierTray::SetToolTip(const QString& text)
{
    toolTip_ = text;
    emit item_->NewToolTip();
}

void StatusNotifierTray::SetMenu(QMenu* menu)
{
    menu_ = menu;
    // The old DBusMenu goes before a new one is made; while exported, the new object replaces the
    // old one at the menu path so hosts read the new menu.
    delete dbusMenu_;
    dbusMenu_ = menu ? new DBusMenu(menu, this) : nullptr;
    if (exported_ && dbusMenu_) {
        connection_.unregisterObject(sni::menuPath);
        connection_.registerObject(sni::menuPath, dbusMenu_, QDBusConnection::ExportAllContents);
    }
}

void StatusNotifierTray::SetVisible(bool visible)
{
    // Repeated calls with the same value do nothing, so the name is not claimed or registered
    // twice.
    if (visible == visible_)
        return;
    visible_ = visible;
    if (visible) {
        Export();
        if (watcherPresent_)
            RegisterWithWatcher();
    } else {
        Withdraw();
    }
}

Tray::Kind StatusNotifierTray::HostKind() const
{
    // Both are needed: a watcher with no host that reads it shows nothing, so that counts as None.
    return watcherPresent_ && hostRegistered_ ? Kind::StatusNotifier : Kind::None;
}

void StatusNotifierTray::Export()
{
    if (exported_)
        return;
    // The objects first: a host that sees the name reads them at once.
    const auto what = QDBusConnection::ExportAllContents;
    bool ok = connection_.registerObject(sni::itemPath, item_, what);
    if (dbusMenu_)
        ok = connection_.registerObject(sni::menuPath, dbusMenu_, what) && ok;
    const bool named = ok && connection_.registerService(serviceName_);
    // Set even on failure, so a later Withdraw still unregisters whatever part did register and
    // Export is not retried on each show.
    exported_ = true;
    if (!named) {
        LogEvent log;
        log.Timestamp() << "The tray icon could not be put on the session bus (" << serviceName_ << ": "
                        << connection_.lastError().message() << ").\n\n"
                        << Flush;
    }
}

void StatusNotifierTray::Withdraw()
{
    if (!exported_)
        return;
    // Cleared before unregistering, so the destructor's call or a second hide does nothing more.
    exported_ = false;
    // Giving the name up takes the item off the watcher and every host.
    connection_.unregisterService(serviceName_);
    connection_.unregisterObject(sni::itemPath);
    connection_.unregisterObject(sni::menuPath);
}

void StatusNotifierTray::RegisterWithWatcher()
{
    QDBusMessage call = QDBusMessage::createMethodCall(sni::watcherService, sni::watcherPath, sni::watcherInterface,
                                                       QStringLiteral("RegisterStatusNotifierItem"));
    call << serviceName_;
    // Never a blocking call: the watcher may be busy starting up.
    auto* pending = new QDBusPendingCallWatcher(connection_.asyncCall(call), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* done) {
        done->deleteLater();
        if (!done->isError())
            return;
        LogEvent log;
        log.Timestamp() << "The StatusNotifier watcher did not take the tray icon: " << done->error().message()
                        << "\n\n"
                        << Flush;
    });
}

void StatusNotifierTray::WatcherAppeared()
{
    // The reply comes later and may correct the host flag set below to false.
    AskWhetherHostRegistered();
    if (visible_)
        RegisterWithWatcher();
    // Last: the news may show the item, which then registers it itself.
    SetHostState(true, true);
}

void StatusNotifierTray::WatcherGone()
{
    SetHostState(false, false);
}

void StatusNotifierTray::AskWhetherHostRegistered()
{
    QDBusMessage get
        = QDBusMessage::createMethodCall(sni::watcherService, sni::watcherPath,
                                         QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << sni::watcherInterface << QStringLiteral("IsStatusNotifierHostRegistered");
    auto* pending = new QDBusPendingCallWatcher(connection_.asyncCall(get), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* done) {
        done->deleteLater();
        QDBusPendingReply<QDBusVariant> reply = *done;
        // A watcher without the property is taken at its word: it has a host.
        if (reply.isValid() && watcherPresent_)
            SetHostState(true, reply.value().variant().toBool());
    });
}

void StatusNotifierTray::HostRegistered()
{
    if (watcherPresent_)
        SetHostState(true, true);
}

void StatusNotifierTray::HostUnregistered()
{
    // One host leaving may leave others, so the watcher is asked again instead of assuming none
    // remain.
    if (watcherPresent_)
        AskWhetherHostRegistered();
}

void StatusNotifierTray::SetHostState(bool watcher, bool host)
{
    const Kind before = HostKind();
    watcherPresent_ = watcher;
    hostRegistered_ = host;
    // For example, going from (watcher, no host) to (no watcher, no host) stays None and emits
    // nothing, while gaining a host turns None into StatusNotifier and emits.
    if (HostKind() != before)
        emit HostChanged();
}
