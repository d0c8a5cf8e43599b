#pragma once

#include "tray.h"

// The tray icon through QSystemTrayIcon, for desktops without a
// StatusNotifier host: XEmbed on X11, the notification area on Windows.
// Qt embeds a visible icon as soon as an XEmbed tray appears; on X11,
// HostChanged tells when a tray manager comes or goes.
class XEmbedTray : public Tray
{
    Q_OBJECT
public:
    XEmbedTray();
    ~XEmbedTray() override;

    void SetIcon(const QIcon& icon) override;
    QIcon Icon() const override;
    void SetToolTip(const QString& text) override;
    void SetMenu(QMenu* menu) override;
    void SetVisible(bool visible) override;
    bool IsVisible() const override;
    Kind HostKind() const override;

private:
    Q_SLOT void TrayWindowChanged();

    QSystemTrayIcon* icon_;
};
