/*
 * Turns D-Bus signals from logind and from several screen savers into the single Qt signal
 * sessionBecameInactive. The constructor subscribes at once to the sleep and screen saver signals,
 * while the signals of the session's own object wait until LogindSessionState knows its path. The
 * slots let through only changes towards inactivity, so a session that becomes usable again is not
 * reported. Matches that the bus accepted are kept in two lists, so that they can later be removed
 * with the same arguments.
 */
#include "screen/dbus_session_notifications.h"

#include "screen/logind_session.h"

#include <QDBusConnection>

#include <optional>

namespace nocturo {

DBusSessionNotifications::DBusSessionNotifications(QObject *parent) : QObject(parent) {
    // Each match names its sender, so the bus only passes on signals from the service's owner.
    // The session's object is found without waiting on the bus; its signals are watched once known.
    const LogindSessionState &state = LogindSessionState::shared();
    // The signal is emitted only when the path changes, so a path found before this object existed
    // would never arrive this way; the next line picks that one up.
    connect(&state, &LogindSessionState::sessionPathFound, this, &DBusSessionNotifications::watchSession);
    if (state.sessionPath()) watchSession(*state.sessionPath());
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
    // The name serves as both service and interface, so only a saver that uses one name for both
    // fits this table.
    for (const auto &saver : screenSavers)
        subscribe({false, QLatin1String(saver.name), QLatin1String(saver.path), QLatin1String(saver.name),
                   QStringLiteral("ActiveChanged"), QStringLiteral("b"), SLOT(screenSaverActiveChanged(bool))});
}

DBusSessionNotifications::~DBusSessionNotifications() {
    for (std::vector<Subscription> *list : {&subscriptions, &sessionSubscriptions}) {
        for (const Subscription &s : *list) unsubscribe(s);
    }
}

void DBusSessionNotifications::watchSession(const QString &path) {
    // Both entries share one path, so the first speaks for the list. If neither match was accepted
    // the list is empty, and the same path is tried again.
    if (!sessionSubscriptions.empty() && sessionSubscriptions.front().path == path) return;
    for (const Subscription &s : sessionSubscriptions) unsubscribe(s);
    sessionSubscriptions.clear();
    subscribe(
        {true, logind::service, path, logind::sessionInterface, QStringLiteral("Lock"), {}, SLOT(sessionLocked())},
        sessionSubscriptions);
    subscribe({true, logind::service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
               QStringLiteral("PropertiesChanged"), QStringLiteral("sa{sv}as"),
               SLOT(sessionPropertiesChanged(QString, QVariantMap, QStringList))},
              sessionSubscriptions);
}

void DBusSessionNotifications::subscribe(Subscription subscription) {
    subscribe(std::move(subscription), subscriptions);
}

void DBusSessionNotifications::subscribe(Subscription subscription, std::vector<Subscription> &into) {
    QDBusConnection bus = subscription.systemBus ? QDBusConnection::systemBus() : QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    // Only accepted matches are recorded, which is what watchesSession() relies on. The move comes
    // after connect has read the fields.
    if (bus.connect(subscription.service, subscription.path, subscription.interface, subscription.name,
                    subscription.signature, this, subscription.slot))
        into.push_back(std::move(subscription));
}

void DBusSessionNotifications::unsubscribe(const Subscription &s) {
    QDBusConnection bus = s.systemBus ? QDBusConnection::systemBus() : QDBusConnection::sessionBus();
    bus.disconnect(s.service, s.path, s.interface, s.name, s.signature, this, s.slot);
}

void DBusSessionNotifications::sessionLocked() { emit sessionBecameInactive(); }

void DBusSessionNotifications::sessionPropertiesChanged(const QString &interface, const QVariantMap &changed,
                                                        const QStringList &) {
    if (interface != logind::sessionInterface) return;
    const QVariant active = changed.value(QStringLiteral("Active"));
    const QVariant locked = changed.value(QStringLiteral("LockedHint"));
    // A property missing from the map gives an invalid QVariant, which is not a bool and so counts
    // as no news. {LockedHint: true} alone emits; {Active: true} alone does not.
    const bool switchedAway = active.metaType() == QMetaType::fromType<bool>() && !active.toBool();
    const bool nowLocked = locked.metaType() == QMetaType::fromType<bool>() && locked.toBool();
    if (switchedAway || nowLocked) emit sessionBecameInactive();
}

void DBusSessionNotifications::prepareForSleep(bool starting) {
    // logind sends the same signal with false on waking up, which is ignored.
    if (starting) emit sessionBecameInactive();
}

void DBusSessionNotifications::screenSaverActiveChanged(bool active) {
    if (active) emit sessionBecameInactive();
}

}  // namespace nocturo
