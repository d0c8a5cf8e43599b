#include "xembedtray.h"

XEmbedTray::XEmbedTray()
    : icon_(new QSystemTrayIcon())
{
    connect(icon_, &QSystemTrayIcon::activated, this, &Tray::Activated);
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
