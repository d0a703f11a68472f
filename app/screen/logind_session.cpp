#include "screen/logind_session.h"

#include "screen/dbus_call.h"
#include "screen/screen_awake_controller.h"

#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QVariantMap>

namespace nocturo {

namespace logind {

std::optional<QString> currentSessionPath(const QDBusConnection &systemBus) {
    if (!systemBus.isConnected()) return std::nullopt;
    const QVariant id =
        dbus::property(systemBus, service, QStringLiteral("/org/freedesktop/login1/session/auto"), sessionInterface,
                       QStringLiteral("Id"));
    if (id.metaType() != QMetaType::fromType<QString>() || id.toString().isEmpty()) return std::nullopt;
    const QDBusMessage reply =
        dbus::call(systemBus, service, managerPath, managerInterface, QStringLiteral("GetSession"), {id.toString()});
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) return std::nullopt;
    const QVariant path = reply.arguments().constFirst();
    if (path.metaType() != QMetaType::fromType<QDBusObjectPath>()) return std::nullopt;
    return path.value<QDBusObjectPath>().path();
}

}  // namespace logind

bool ScreenAwakeController::currentSessionIsActive() {
    const QDBusConnection bus = QDBusConnection::systemBus();
    const std::optional<QString> path = logind::currentSessionPath(bus);
    if (!path) return false;
    const QDBusMessage reply = dbus::call(bus, logind::service, *path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                          QStringLiteral("GetAll"), {logind::sessionInterface});
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) return false;
    const QVariantMap properties = qdbus_cast<QVariantMap>(reply.arguments().constFirst());

    // On the console: the session is the seat's foreground session.
    const QVariant active = properties.value(QStringLiteral("Active"));
    if (active.metaType() != QMetaType::fromType<bool>() || !active.toBool()) return false;
    // Login done: "opening" and "closing" sessions are not usable yet or any more.
    const QVariant state = properties.value(QStringLiteral("State"));
    if (state.metaType() != QMetaType::fromType<QString>()) return false;
    if (state.toString() != QLatin1String("active") && state.toString() != QLatin1String("online")) return false;
    const QVariant locked = properties.value(QStringLiteral("LockedHint"));
    if (locked.metaType() == QMetaType::fromType<bool>()) return !locked.toBool();
    return true;
}

}  // namespace nocturo
