#include "notice.h"

#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QSpacerItem>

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
    // A message box is as wide as its text needs, and the window manager
    // cuts a title that is wider ("Rampkeeper is still runr"): room for the
    // title in a bold face, and for the title bar's icon and buttons.
    QFont bold = box->font();
    bold.setBold(true);
    const int titleRoom = QFontMetrics(bold).horizontalAdvance(title) * 5 / 4 + 160;
    if (auto* grid = qobject_cast<QGridLayout*>(box->layout()))
        grid->addItem(new QSpacerItem(titleRoom, 0, QSizePolicy::Minimum, QSizePolicy::Fixed), grid->rowCount(), 0, 1,
                      grid->columnCount());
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
