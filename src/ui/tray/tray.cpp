#include "tray.h"

#include "xembedtray.h"

#ifdef RK_DBUS_TRAY
#include "statusnotifiertray.h"

#include <QDBusConnectionInterface>
#include <QDBusServiceWatcher>
#endif

#include <QMenu>
#include <QPointer>

namespace {

// Chooses the protocol and keeps the icon's state across a change of it.
//
// Qt 6.4 asks the session bus once per process whether a StatusNotifier host
// is there (the generic Unix theme keeps the answer in a function-level
// static) and every QSystemTrayIcon made afterwards uses that answer: a
// panel whose watcher comes up after the program would never get the icon,
// and re-creating the QSystemTrayIcon does not help. So the StatusNotifier
// side is ours, and QSystemTrayIcon only ever serves XEmbed.
class DesktopTray : public Tray
{
public:
    DesktopTray()
    {
#ifdef RK_DBUS_TRAY
        connection_ = std::make_unique<QDBusConnection>(QDBusConnection::sessionBus());
        if (connection_->isConnected()) {
            auto* watcher = new QDBusServiceWatcher(sni::watcherService, *connection_,
                                                    QDBusServiceWatcher::WatchForRegistration, this);
            connect(watcher, &QDBusServiceWatcher::serviceRegistered, this, &DesktopTray::UseStatusNotifier);
            if (connection_->interface() && connection_->interface()->isServiceRegistered(sni::watcherService).value())
                UseStatusNotifier();
        }
#endif
        if (!current_)
            Use(std::make_unique<XEmbedTray>());
    }

    void SetIcon(const QIcon& icon) override
    {
        icon_ = icon;
        current_->SetIcon(icon);
    }
    QIcon Icon() const override
    {
        return icon_;
    }
    void SetToolTip(const QString& text) override
    {
        toolTip_ = text;
        current_->SetToolTip(text);
    }
    void SetMenu(QMenu* menu) override
    {
        menu_ = menu;
        current_->SetMenu(menu);
    }
    void SetVisible(bool visible) override
    {
        visible_ = visible;
        current_->SetVisible(visible);
    }
    bool IsVisible() const override
    {
        return visible_;
    }
    Kind HostKind() const override
    {
        return current_->HostKind();
    }

private:
#ifdef RK_DBUS_TRAY
    void UseStatusNotifier()
    {
        if (!statusNotifier_)
            Use(std::make_unique<StatusNotifierTray>(*connection_));
    }
#endif

    void Use(std::unique_ptr<Tray> tray)
    {
        const bool switching = current_ != nullptr;
        // The old icon leaves its tray before the new one shows.
        current_.reset();
        current_ = std::move(tray);
#ifdef RK_DBUS_TRAY
        statusNotifier_ = qobject_cast<StatusNotifierTray*>(current_.get());
#endif
        connect(current_.get(), &Tray::Activated, this, &Tray::Activated);
        connect(current_.get(), &Tray::HostChanged, this, &Tray::HostChanged);
        current_->SetToolTip(toolTip_);
        current_->SetIcon(icon_);
        current_->SetMenu(menu_);
        current_->SetVisible(visible_);
        if (switching)
            emit HostChanged();
    }

    std::unique_ptr<Tray> current_;
#ifdef RK_DBUS_TRAY
    std::unique_ptr<QDBusConnection> connection_;
    StatusNotifierTray* statusNotifier_ = nullptr;
#endif
    QIcon icon_;
    QString toolTip_;
    QPointer<QMenu> menu_;
    bool visible_ = false;
};

} // namespace

std::unique_ptr<Tray> MakeDesktopTray()
{
    return std::make_unique<DesktopTray>();
}

const char* TrayKindName(Tray::Kind kind)
{
    switch (kind) {
    case Tray::Kind::StatusNotifier:
        return "StatusNotifierItem (D-Bus)";
    case Tray::Kind::XEmbed:
        return "XEmbed";
    case Tray::Kind::None:
        break;
    }
    return "none";
}
