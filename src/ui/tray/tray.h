#pragma once

#include <QIcon>
#include <QObject>
#include <QSystemTrayIcon>

#include <memory>

class QMenu;

// One tray icon with its menu, whichever protocol the desktop's tray speaks:
// StatusNotifierItem over D-Bus (KDE Plasma, GNOME's AppIndicator extension,
// the Xfce panel, waybar) or XEmbed (trayer, older panels). The icon starts
// hidden; the menu is the caller's and outlives the tray.
class Tray : public QObject
{
    Q_OBJECT
public:
    enum class Kind
    {
        None, // nothing shows the icon now
        StatusNotifier,
        XEmbed,
    };

    ~Tray() override = default;

    virtual void SetIcon(const QIcon& icon) = 0;
    virtual QIcon Icon() const = 0;
    virtual void SetToolTip(const QString& text) = 0;
    // The menu the tray offers; set once. Its actions may change text,
    // enabled state and visibility at any time.
    virtual void SetMenu(QMenu* menu) = 0;
    virtual void SetVisible(bool visible) = 0;
    virtual bool IsVisible() const = 0;
    // Which tray would show the icon now (asks the desktop); None when no
    // tray is there.
    virtual Kind HostKind() const = 0;

signals:
    // The user clicked the icon. Trigger: a click (StatusNotifier's
    // Activate); DoubleClick: XEmbed's second click; MiddleClick: the middle
    // button (SecondaryActivate); Context: the menu was asked for.
    void Activated(QSystemTrayIcon::ActivationReason reason);
    // A tray came or went, or the icon moved to another protocol.
    void HostChanged();
};

// The desktop's tray: the StatusNotifierItem while a StatusNotifier host
// shows it (also one that appears later), XEmbed through QSystemTrayIcon
// otherwise; the icon moves between them as panels come and go.
std::unique_ptr<Tray> MakeDesktopTray();

// "StatusNotifierItem (D-Bus)", "XEmbed" or "none", for the log.
const char* TrayKindName(Tray::Kind kind);
