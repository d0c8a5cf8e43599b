#include "xembedtray.h"

#include <QGuiApplication>

XEmbedTray::XEmbedTray()
    : icon_(new QSystemTrayIcon())
{
    connect(icon_, &QSystemTrayIcon::activated, this, &Tray::Activated);
    // Qt's xcb platform says when an XEmbed tray manager comes or goes
    // (_NET_SYSTEM_TRAY_S0 taken, or its window destroyed) through the
    // signal systemTrayWindowChanged(QScreen*) of its native interface, the
    // one Qt's own icon re-embeds on. The interface's class is not in Qt's
    // public headers: it is reached as the QObject it derives from, and the
    // signal by its name. Other platforms have no such signal.
    auto* native = reinterpret_cast<QObject*>(QGuiApplication::platformNativeInterface());
    if (native && native->metaObject()->indexOfSignal("systemTrayWindowChanged(QScreen*)") >= 0) {
        // Asked once, the platform keeps track of the tray manager from then on.
        QSystemTrayIcon::isSystemTrayAvailable();
        connect(native, SIGNAL(systemTrayWindowChanged(QScreen*)), this, SLOT(TrayWindowChanged()));
    }
}

void XEmbedTray::TrayWindowChanged()
{
    emit HostChanged();
}

XEmbedTray::~XEmbedTray()
{
    delete icon_;
}

void XEmbedTray::SetIcon(const QIcon& icon)
{
    icon_->setIcon(icon);
}

QIcon XEmbedTray::Icon() const
{
    return icon_->icon();
}

void XEmbedTray::SetToolTip(const QString& text)
{
    icon_->setToolTip(text);
}

void XEmbedTray::SetMenu(QMenu* menu)
{
    icon_->setContextMenu(menu);
}

void XEmbedTray::SetVisible(bool visible)
{
    icon_->setVisible(visible);
}

bool XEmbedTray::IsVisible() const
{
    return icon_->isVisible();
}

Tray::Kind XEmbedTray::HostKind() const
{
    return QSystemTrayIcon::isSystemTrayAvailable() ? Kind::XEmbed : Kind::None;
}
