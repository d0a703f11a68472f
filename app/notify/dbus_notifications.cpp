/*
 * Sends a desktop notification as one asynchronous Notify call and handles the reply later. A
 * pending-call watcher carries the caller's ifNotShown callback until the reply arrives; an error
 * runs that callback and may log a warning, while success needs nothing more.
 */
#include "notify/dbus_notifications.h"
#include "support/logging.h"

#include "notify/notify_log.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QSet>
#include <QStringList>
#include <QVariantMap>

namespace nocturo {

NOCTURO_LOGGING_CATEGORY(lcNotify, "nocturo.notify")

namespace {

const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");

}  // namespace

DBusNotifications::DBusNotifications(QDBusConnection bus) : m_bus(std::move(bus)) {}

void DBusNotifications::notify(const Notification &notification) {
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, service, QStringLiteral("Notify"));
    QVariantMap hints;
    // The desktop entry lets the service show the application's name and icon, and group.
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("local.plenor.Nocturo"));
    // The service expects a byte here; the enum order gives low 0, normal 1 and critical 2.
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(static_cast<uchar>(notification.urgency)));
    // Id 0 asks for a new notification instead of replacing one, and -1 leaves the display time to
    // the service.
    call << QStringLiteral("Nocturo") << uint(0) << QStringLiteral("local.plenor.Nocturo") << notification.summary
         << notification.body << QStringList() << hints << int(-1);
    qCDebug(lcNotify) << "notify" << notification.summary << notification.body;
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call));
    // The callback is copied, since the notification reference may be gone by then.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [ifNotShown = notification.ifNotShown](QDBusPendingCallWatcher *finished) {
        finished->deleteLater();
        const QDBusPendingReply<uint> reply = *finished;
        if (!reply.isError()) return;
        // Runs on each failure, ahead of the check that silences repeated log lines.
        if (ifNotShown) ifNotShown();
        static QSet<QString> told;
        const QString name = reply.error().name();
        if (told.contains(name)) return;
        told.insert(name);
        qCWarning(lcNotify).noquote() << "The desktop did not show a notification:" << reply.error().message();
    });
}

}  // namespace nocturo
