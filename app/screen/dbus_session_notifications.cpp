#include "screen/dbus_session_notifications.h"

#include "screen/logind_session.h"

#include <QDBusConnection>

#include <optional>

namespace nocturo {

DBusSessionNotifications::DBusSessionNotifications(QObject *parent) : QObject(parent) {
    // Each match names its sender, so the bus only passes on signals from the service's owner.
    const std::optional<QString> session = logind::currentSessionPath(QDBusConnection::systemBus());
    if (session) {
        subscribe({true, logind::service, *session, logind::sessionInterface, QStringLiteral("Lock"), {},
                   SLOT(sessionLocked())});
        subscribe({true, logind::service, *session, QStringLiteral("org.freedesktop.DBus.Properties"),
                   QStringLiteral("PropertiesChanged"), QStringLiteral("sa{sv}as"),
                   SLOT(sessionPropertiesChanged(QString, QVariantMap, QStringList))});
    }
    subscribe({true, logind::service, logind::managerPath, logind::managerInterface, QStringLiteral("PrepareForSleep"),
               QStringLiteral("b"), SLOT(prepareForSleep(bool))});

    const struct {
        const char *name;
        const char *path;
    } screenSavers[] = {
        {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver"},
        {"org.freedesktop.ScreenSaver", "/ScreenSaver"},
        {"org.gnome.ScreenSaver", "/org/gnome/ScreenSaver"},
        {"org.xfce.ScreenSaver", "/org/xfce/ScreenSaver"},
    };
    for (const auto &saver : screenSavers)
        subscribe({false, QLatin1String(saver.name), QLatin1String(saver.path), QLatin1String(saver.name),
                   QStringLiteral("ActiveChanged"), QStringLiteral("b"), SLOT(screenSaverActiveChanged(bool))});
}

DBusSessionNotifications::~DBusSessionNotifications() {
    for (const Subscription &s : subscriptions) {
        QDBusConnection bus = s.systemBus ? QDBusConnection::systemBus() : QDBusConnection::sessionBus();
        bus.disconnect(s.service, s.path, s.interface, s.name, s.signature, this, s.slot);
    }
}

void DBusSessionNotifications::subscribe(Subscription subscription) {
    QDBusConnection bus = subscription.systemBus ? QDBusConnection::systemBus() : QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    if (bus.connect(subscription.service, subscription.path, subscription.interface, subscription.name,
                    subscription.signature, this, subscription.slot))
        subscriptions.push_back(std::move(subscription));
}

void DBusSessionNotifications::sessionLocked() { emit sessionBecameInactive(); }

void DBusSessionNotifications::sessionPropertiesChanged(const QString &interface, const QVariantMap &changed,
                                                        const QStringList &) {
    if (interface != logind::sessionInterface) return;
    const QVariant active = changed.value(QStringLiteral("Active"));
    const QVariant locked = changed.value(QStringLiteral("LockedHint"));
    const bool switchedAway = active.metaType() == QMetaType::fromType<bool>() && !active.toBool();
    const bool nowLocked = locked.metaType() == QMetaType::fromType<bool>() && locked.toBool();
    if (switchedAway || nowLocked) emit sessionBecameInactive();
}

void DBusSessionNotifications::prepareForSleep(bool starting) {
    if (starting) emit sessionBecameInactive();
}

void DBusSessionNotifications::screenSaverActiveChanged(bool active) {
    if (active) emit sessionBecameInactive();
}

}  // namespace nocturo
