#include "notice.h"

#include <QMessageBox>

#ifdef RK_DBUS_TRAY
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QGuiApplication>
#endif

namespace {

void ShowNoticeWindow(const QString& title, const QString& text)
{
    auto* box = new QMessageBox(QMessageBox::Information, title, title, QMessageBox::Ok);
    box->setInformativeText(text);
    box->setObjectName(QStringLiteral("noticeWindow"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(false);
    box->show();
}

} // namespace

void ShowDesktopNotice(const QString& title, const QString& text)
{
#ifdef RK_DBUS_TRAY
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        QDBusMessage notify = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
            QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
        QVariantMap hints;
        hints.insert(QStringLiteral("desktop-entry"), QGuiApplication::desktopFileName());
        notify << QStringLiteral("Rampkeeper") << 0u << QGuiApplication::desktopFileName() << title << text
               << QStringList() << hints << -1;
        auto* pending = new QDBusPendingCallWatcher(bus.asyncCall(notify));
        QObject::connect(pending, &QDBusPendingCallWatcher::finished, [title, text](QDBusPendingCallWatcher* done) {
            done->deleteLater();
            if (done->isError())
                ShowNoticeWindow(title, text);
        });
        return;
    }
#endif
    ShowNoticeWindow(title, text);
}
