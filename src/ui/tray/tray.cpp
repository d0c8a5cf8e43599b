#include "tray.h"

#include "xembedtray.h"

#ifdef RK_DBUS_TRAY
#include "statusnotifiertray.h"
#endif

#include <QMenu>
#include <QPointer>

#include <functional>

namespace {

// Chooses the protocol and keeps the icon's state across a change of it: the
// StatusNotifier item while a StatusNotifier host shows it, the XEmbed icon
// otherwise. Both trays follow the desktop all along (a watcher or a host
// that comes or goes, an XEmbed tray manager that starts or ends), and the
// icon moves whenever the choice changes, either way.
//
// Qt 6.4 asks the session bus once per process whether a StatusNotifier host
// is there (the generic Unix theme keeps the answer in a function-level
// static) and every QSystemTrayIcon made afterwards uses that answer: a
// panel whose watcher comes up after the program would never get the icon,
// and re-creating the QSystemTrayIcon does not help. So the StatusNotifier
// side is ours, and the QSystemTrayIcon is made only once no host shows the
// item, when Qt's answer is no: it then only ever serves XEmbed.
class DesktopTray : public Tray
{
public:
    DesktopTray()
    {
#ifdef RK_DBUS_TRAY
        connection_ = std::make_unique<QDBusConnection>(QDBusConnection::sessionBus());
        if (connection_->isConnected()) {
            statusNotifier_ = std::make_unique<StatusNotifierTray>(*connection_);
            Join(statusNotifier_.get());
        }
#endif
        Follow();
    }

    void SetIcon(const QIcon& icon) override
    {
        icon_ = icon;
        ForEachTray([&](Tray* tray) { tray->SetIcon(icon); });
    }
    QIcon Icon() const override
    {
        return icon_;
    }
    void SetToolTip(const QString& text) override
    {
        toolTip_ = text;
        ForEachTray([&](Tray* tray) { tray->SetToolTip(text); });
    }
    void SetMenu(QMenu* menu) override
    {
        menu_ = menu;
        ForEachTray([&](Tray* tray) { tray->SetMenu(menu); });
    }
    void SetVisible(bool visible) override
    {
        visible_ = visible;
        active_->SetVisible(visible);
    }
    bool IsVisible() const override
    {
        return visible_;
    }
    Kind HostKind() const override
    {
        return active_->HostKind();
    }

private:
    void ForEachTray(const std::function<void(Tray*)>& apply)
    {
#ifdef RK_DBUS_TRAY
        if (statusNotifier_)
            apply(statusNotifier_.get());
#endif
        if (xembed_)
            apply(xembed_.get());
    }

    void Join(Tray* tray)
    {
        connect(tray, &Tray::Activated, this, [this, tray](QSystemTrayIcon::ActivationReason reason) {
            if (tray == active_)
                emit Activated(reason);
        });
        connect(tray, &Tray::HostChanged, this, [this] {
            Follow();
            emit HostChanged();
        });
    }

    Tray* Wanted()
    {
#ifdef RK_DBUS_TRAY
        if (statusNotifier_ && statusNotifier_->HostKind() != Kind::None)
            return statusNotifier_.get();
#endif
        if (!xembed_) {
            xembed_ = std::make_unique<XEmbedTray>();
            Join(xembed_.get());
            xembed_->SetToolTip(toolTip_);
            xembed_->SetIcon(icon_);
            xembed_->SetMenu(menu_);
        }
        return xembed_.get();
    }

    void Follow()
    {
        Tray* wanted = Wanted();
        if (wanted == active_)
            return;
        // The old icon leaves its tray before the new one shows.
        if (active_)
            active_->SetVisible(false);
        active_ = wanted;
        active_->SetVisible(visible_);
    }

#ifdef RK_DBUS_TRAY
    std::unique_ptr<QDBusConnection> connection_;
    std::unique_ptr<StatusNotifierTray> statusNotifier_;
#endif
    std::unique_ptr<XEmbedTray> xembed_;
    Tray* active_ = nullptr; // one of the two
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
