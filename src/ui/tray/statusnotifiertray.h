#pragma once

#include "dbustypes.h"
#include "tray.h"

#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QMenu>
#include <QPointer>

class DBusMenu;
class QDBusServiceWatcher;
class StatusNotifierTray;

// The names of the StatusNotifier protocol.
namespace sni {
inline const QString watcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
inline const QString watcherPath = QStringLiteral("/StatusNotifierWatcher");
inline const QString watcherInterface = QStringLiteral("org.kde.StatusNotifierWatcher");
inline const QString itemPath = QStringLiteral("/StatusNotifierItem");
inline const QString itemInterface = QStringLiteral("org.kde.StatusNotifierItem");
inline const QString menuPath = QStringLiteral("/MenuBar");
inline const QString menuInterface = QStringLiteral("com.canonical.dbusmenu");
} // namespace sni

// The object served at /StatusNotifierItem: the item's properties, the
// clicks a host sends, and the signals that tell hosts to read again.
class StatusNotifierItemObject : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
    Q_PROPERTY(QString Category READ Category)
    Q_PROPERTY(QString Id READ Id)
    Q_PROPERTY(QString Title READ Title)
    Q_PROPERTY(QString Status READ Status)
    Q_PROPERTY(int WindowId READ WindowId)
    Q_PROPERTY(QString IconThemePath READ Empty)
    Q_PROPERTY(QString IconName READ Empty)
    Q_PROPERTY(SniPixmapList IconPixmap READ IconPixmap)
    Q_PROPERTY(QString OverlayIconName READ Empty)
    Q_PROPERTY(SniPixmapList OverlayIconPixmap READ NoPixmaps)
    Q_PROPERTY(QString AttentionIconName READ Empty)
    Q_PROPERTY(SniPixmapList AttentionIconPixmap READ NoPixmaps)
    Q_PROPERTY(QString AttentionMovieName READ Empty)
    Q_PROPERTY(SniToolTip ToolTip READ ToolTip)
    Q_PROPERTY(bool ItemIsMenu READ ItemIsMenu)
    Q_PROPERTY(QDBusObjectPath Menu READ Menu)

public:
    explicit StatusNotifierItemObject(StatusNotifierTray* tray);

    QString Category() const { return QStringLiteral("ApplicationStatus"); }
    QString Id() const;
    QString Title() const;
    QString Status() const { return QStringLiteral("Active"); }
    int WindowId() const { return 0; }
    QString Empty() const { return QString(); }
    SniPixmapList IconPixmap() const;
    SniPixmapList NoPixmaps() const { return {}; }
    SniToolTip ToolTip() const;
    bool ItemIsMenu() const { return false; }
    QDBusObjectPath Menu() const { return QDBusObjectPath(sni::menuPath); }

public slots:
    void ContextMenu(int x, int y);
    void Activate(int x, int y);
    void SecondaryActivate(int x, int y);
    void Scroll(int delta, const QString& orientation);

signals:
    void NewTitle();
    void NewIcon();
    void NewAttentionIcon();
    void NewOverlayIcon();
    void NewToolTip();
    void NewStatus(const QString& status);

private:
    StatusNotifierTray* tray_;
};

// The tray icon as a StatusNotifierItem with its menu as com.canonical.dbusmenu
// on the session bus. While visible, the item owns the name
// "org.kde.StatusNotifierItem-<pid>-1" and is registered with the watcher,
// again whenever a watcher (re)appears; hidden, it gives the name up, which
// takes it off every host.
class StatusNotifierTray : public Tray
{
    Q_OBJECT
public:
    explicit StatusNotifierTray(const QDBusConnection& connection);
    ~StatusNotifierTray() override;

    void SetIcon(const QIcon& icon) override;
    QIcon Icon() const override { return icon_; }
    void SetToolTip(const QString& text) override;
    void SetMenu(QMenu* menu) override;
    void SetVisible(bool visible) override;
    bool IsVisible() const override { return visible_; }
    Kind HostKind() const override;

    // The bus name the item is served under while visible.
    QString ServiceName() const { return serviceName_; }
    QString ToolTipText() const { return toolTip_; }
    const SniPixmapList& Pixmaps() const { return pixmaps_; }
    QMenu* Menu() const { return menu_; }

private:
    void Export();
    void Withdraw();
    void RegisterWithWatcher();
    void WatcherAppeared();
    void WatcherGone();
    void AskWhetherHostRegistered();
    Q_SLOT void HostRegistered();
    Q_SLOT void HostUnregistered();
    void SetHostState(bool watcher, bool host);

    QDBusConnection connection_;
    QDBusServiceWatcher* watcher_;
    StatusNotifierItemObject* item_;
    DBusMenu* dbusMenu_ = nullptr;
    QPointer<QMenu> menu_;
    QString serviceName_;
    QIcon icon_;
    SniPixmapList pixmaps_;
    QString toolTip_;
    bool visible_ = false;
    bool exported_ = false;
    bool watcherPresent_ = false;
    // Until the watcher says otherwise, a watcher comes with a host (Plasma,
    // the Xfce panel, GNOME's extension all run both).
    bool hostRegistered_ = false;
};
